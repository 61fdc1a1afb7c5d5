#include "imports/speaker_labels.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/event_sink.hpp"
#include "core/log.hpp"
#include "database/repositories/meeting_speakers.hpp"
#include "database/sql.hpp"
#include "imports/folder_files.hpp"
#include "imports/routines.hpp"
#include "jobs/worker_control.hpp"

namespace corvane::imports {

namespace {
constexpr const char* kLog = "app_lib::audio::retranscription";
constexpr auto kBridgePoll = std::chrono::milliseconds(50);

// The row's embedding: none when it has none; an undecodable one is reported.
Result<std::optional<std::vector<float>>> row_embedding(const database::meeting_speakers::MeetingSpeakerRow& row) {
  if (!row.embedding && !row.embedding_dim) return std::optional<std::vector<float>>{};
  if (!row.embedding || !row.embedding_dim) return Error::invalid("Embedding blob/dimension mismatch");
  CORVANE_TRY(values, decode_embedding_blob(*row.embedding, *row.embedding_dim));
  return std::optional<std::vector<float>>(std::move(values));
}
}  // namespace

std::vector<UserSpeakerLabel> snapshot_user_speaker_labels(const std::shared_ptr<database::Pool>& pool,
                                                           const std::string& meeting_id) {
  namespace ms = database::meeting_speakers;
  if (!pool) return {};
  auto rows = ms::list_by_meeting(pool, meeting_id);
  if (!rows) {
    CV_WARN(kLog, "FX-T7 snapshot failed (Failed to snapshot meeting speakers: {}); renamed labels will not be preserved",
            rows.error().text());
    return {};
  }
  auto stats = ms::get_meeting_speaker_stats(pool, meeting_id);
  if (!stats) {
    CV_WARN(kLog,
            "FX-T7 snapshot failed (Failed to snapshot effective speaker counts: {}); renamed labels will not be "
            "preserved",
            stats.error().text());
    return {};
  }
  std::vector<UserSpeakerLabel> out;
  for (const auto& row : *rows) {
    if (is_default_speaker_label(row.placeholder_label)) continue;
    auto it = stats->find(row.id);
    if (it == stats->end() || it->second.segment_count < 1) continue;
    UserSpeakerLabel l{row.id, row.placeholder_label, row.display_order, std::nullopt};
    auto e = row_embedding(row);
    if (e) {
      l.embedding = std::move(*e);
    } else {
      CV_WARN(kLog, "FX-T7 snapshot: speaker {} has undecodable embedding ({}); treating as no-centroid", row.id,
              e.error().message);
    }
    out.push_back(std::move(l));
  }
  return out;
}

RemapCounts remap_speaker_labels(const std::shared_ptr<database::Pool>& pool, const std::string& meeting_id,
                                 const std::vector<UserSpeakerLabel>& snapshot, bool diarization_enabled) {
  namespace ms = database::meeting_speakers;
  if (!diarization_enabled) {
    CV_INFO(kLog,
            "FX-T7 re-map skipped for meeting {}: speaker diarization disabled, leaving retranscribed rows unattributed "
            "while preserving roster",
            meeting_id);
    return {};
  }
  if (snapshot.empty()) return {};
  const RemapCounts all_dropped{0, snapshot.size()};
  if (!pool) return all_dropped;
  auto roster = ms::list_by_meeting(pool, meeting_id);
  if (!roster) {
    CV_WARN(kLog, "FX-T7 re-map skipped (failed to load new roster): {}", roster.error().text());
    return all_dropped;
  }
  std::vector<MatchCandidate> candidates;
  for (const auto& row : *roster) {
    auto e = row_embedding(row);
    if (!e) {
      CV_WARN(kLog, "FX-T7 re-map: new speaker {} has undecodable embedding ({}); skipping it as a match target",
              row.id, e.error().message);
      continue;
    }
    if (*e && !(*e)->empty()) candidates.push_back({row.id, std::move(**e)});
  }
  struct Claim {
    std::int64_t old_id, old_order, new_id;
    double score;
  };
  std::vector<Claim> claims;
  for (const auto& old : snapshot) {
    if (!old.embedding) {
      CV_WARN(kLog, "FX-T7 re-map: old speaker {} has no centroid; keeping the new default label", old.id);
      continue;
    }
    if (auto m = best_speaker_match(*old.embedding, candidates)) {
      claims.push_back({old.id, old.display_order, m->id, m->score});
    } else {
      CV_WARN(kLog, "FX-T7 re-map: old speaker {} did not confidently match any new cluster; keeping the new default label",
              old.id);
    }
  }
  std::stable_sort(claims.begin(), claims.end(), [](const Claim& a, const Claim& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.old_order != b.old_order) return a.old_order < b.old_order;
    return a.old_id < b.old_id;
  });
  std::map<std::int64_t, std::int64_t> assigned;  // old id -> new id
  std::set<std::int64_t> taken;
  for (const auto& c : claims) {
    if (taken.count(c.new_id)) continue;
    taken.insert(c.new_id);
    assigned.emplace(c.old_id, c.new_id);
  }
  auto txn = database::Transaction::begin(pool);
  if (!txn) {
    CV_WARN(kLog, "FX-T7 re-map skipped (tx begin failed): {}", txn.error().text());
    return all_dropped;
  }
  RemapCounts counts;
  const std::string now = metadata_time_now();
  for (const auto& old : snapshot) {
    auto it = assigned.find(old.id);
    if (it == assigned.end()) {
      ++counts.dropped;
      continue;
    }
    auto st = txn->conn().prepare("UPDATE meeting_speakers SET placeholder_label = ?, updated_at = ? WHERE id = ?");
    database::Status done = st ? database::Status(Unit{}) : database::Status(st.error());
    std::int64_t changed = 0;
    if (done) {
      st->bind_all(old.label, now, it->second);
      auto ran = st->execute();
      if (ran) changed = *ran;
      else done = ran.error();
    }
    if (!done) {
      CV_WARN(kLog, "FX-T7 re-map: failed to restore label on new speaker {}: {}", it->second, done.error().text());
      ++counts.dropped;
    } else if (changed == 0) {
      // The speaker row is gone: nothing was restored.
      CV_WARN(kLog, "FX-T7 re-map: new speaker {} no longer exists; label not restored", it->second);
      ++counts.dropped;
    } else {
      ++counts.restored;
    }
  }
  if (auto c = txn->commit(); !c) {
    CV_WARN(kLog, "FX-T7 re-map: follow-on tx commit failed: {}", c.error().text());
    return all_dropped;
  }
  CV_INFO(kLog, "FX-T7 re-map for meeting {}: restored {} renamed label(s), dropped {} label(s)", meeting_id,
          counts.restored, counts.dropped);
  return counts;
}

// ---------------------------------------------------------------- stop bridge

StopBridge::StopBridge(std::shared_ptr<jobs::WorkerControl> workers, bool import_kind,
                       std::shared_ptr<std::atomic<bool>> work) {
  thread_ = std::thread([this, workers = std::move(workers), import_kind, work = std::move(work)] {
    const auto& f = workers->of(import_kind ? jobs::JobKind::Import : jobs::JobKind::Retranscription);
    while (!quit_.load()) {
      if (f.cancel_requested.load()) {
        cancel_seen_.store(true);
        work->store(true);
        return;
      }
      if (f.pause_requested.load()) {
        pause_seen_.store(true);
        work->store(true);
        return;
      }
      if (work->load()) return;
      std::this_thread::sleep_for(kBridgePoll);
    }
  });
}

StopBridge::~StopBridge() { stop(); }

void StopBridge::stop() {
  quit_.store(true);
  if (thread_.joinable()) thread_.join();
}

// ---------------------------------------------------------------- reports

void emit_diarization_degraded(const ImportServices& services, const std::string& meeting_id,
                               const std::string& reason) {
  if (services.speakers.emit_degraded) {
    services.speakers.emit_degraded(meeting_id, reason);
    return;
  }
  if (services.events) services.events->emit("diarization-degraded", {{"meetingId", meeting_id}, {"reason", reason}});
}

void DiarizationReport::finish(DiarizationUsage::Status status, std::string reason,
                               std::optional<std::uint64_t> speakers, std::optional<std::uint64_t> rows) {
  if (sent_) return;
  sent_ = true;
  usage_.status = status;
  usage_.reason = std::move(reason);
  usage_.speaker_count = speakers;
  usage_.assigned_rows = rows;
  if (services_.track_diarization) services_.track_diarization(usage_);
}

void DiarizationReport::finish_with(const DiarizeSummary& s) {
  using S = DiarizationUsage::Status;
  if (s.speaker_count > 0) {
    const bool loss = s.total_embeddings > 0 &&
                      static_cast<double>(s.rejected_embeddings) / static_cast<double>(s.total_embeddings) > 0.2;
    finish(loss ? S::Degraded : S::Success, loss ? "partial_embedding_loss" : "completed", s.speaker_count,
           s.assigned_rows);
    return;
  }
  if (s.artifact_present) {
    finish(S::Degraded, "no_speakers_found", s.speaker_count, s.assigned_rows);
    return;
  }
  finish(S::Success, "completed", s.speaker_count, s.assigned_rows);
}

}  // namespace corvane::imports
