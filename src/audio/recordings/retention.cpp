// The audio retention sweep, its preview and its confirmation.
#include <sys/stat.h>

#include <chrono>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "audio/recordings/retention.hpp"

#include "audio/recordings/deletion.hpp"
#include "audio/recordings/folders.hpp"
#include "audio/recordings/preferences.hpp"
#include "audio/recordings/services.hpp"
#include "core/log.hpp"
#include "core/process_flags.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"
#include "database/repositories/meeting.hpp"
#include "database/sql.hpp"
#include "database/text.hpp"

namespace corvane::recordings {

namespace {
constexpr const char* kLog = "app_lib::audio::recordings_location::retention";
using json = nlohmann::ordered_json;
using database::TimePoint;

struct Candidate {
  std::string id;
  std::string title;
  std::optional<std::string> folder_path;
  TimePoint created_at;
};

Result<std::vector<Candidate>> load_retention_candidates(const PoolPtr& pool, bool only_unpurged) {
  auto conn = pool->acquire();
  if (!conn) return Error::failed(conn.error().text());
  auto st = (*conn)->prepare(only_unpurged
                                 ? "SELECT id, title, folder_path, created_at FROM meetings WHERE audio_purged_at IS NULL"
                                 : "SELECT id, title, folder_path, created_at FROM meetings");
  if (!st) return Error::failed(st.error().text());
  std::vector<Candidate> out;
  std::uint64_t undated = 0;
  while (true) {
    auto more = st->step();
    if (!more) return Error::failed(more.error().text());
    if (!*more) break;
    auto id = st->text(0);
    if (!id) continue;
    Candidate c;
    c.id = *id;
    auto title = st->opt_text(1);
    c.title = title && *title ? **title : "";
    auto folder = st->opt_text(2);
    if (folder && *folder && !(*folder)->empty()) c.folder_path = **folder;
    auto created = st->opt_text(3);
    std::optional<TimePoint> t;
    if (created && *created) t = database::parse_datetime(**created);
    if (!t) {
      CV_WARN(kLog, "retention: meeting {} has a missing/unparseable created_at; skipping (never over-purge)", c.id);
      ++undated;
      continue;
    }
    c.created_at = *t;
    out.push_back(std::move(c));
  }
  if (undated > 0)
    CV_WARN(kLog, "retention: {} meeting(s) left alone for a missing/unparseable created_at", undated);
  return out;
}

std::string redact_folder_for_log(const std::optional<fs::path>& p) {
  return p ? redact_for_log(p->string()) : std::string("<no folder recorded>");
}

bool lstat_ok(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

Result<std::unordered_set<std::string>> inside_set(const PoolPtr& pool, const fs::path& root) {
  CORVANE_TRY(list, list_meetings_for_delete(pool, root));
  std::unordered_set<std::string> ids;
  for (const auto& r : list) ids.insert(r.meeting_id);
  return ids;
}

bool older_than(TimePoint now, TimePoint created, std::uint32_t days) {
  auto period = std::chrono::seconds(static_cast<std::int64_t>(days) * 86400);
  return now - created > std::chrono::duration_cast<std::chrono::nanoseconds>(period);
}

// Stamps audio_purged_at. A meeting deleted meanwhile changes no row: its
// audio is gone all the same, so that is no failure.
Status stamp_purged(const PoolPtr& pool, const std::string& id) {
  auto conn = pool->acquire();
  if (!conn) return Error::failed(conn.error().text());
  auto st = (*conn)->prepare("UPDATE meetings SET audio_purged_at = ? WHERE id = ?");
  if (!st) return Error::failed(st.error().text());
  st->bind_all(database::rfc3339(database::now_utc()), id);
  if (auto n = st->execute(); !n) return Error::failed(n.error().text());
  return Unit{};
}

void purge_and_mark(const PoolPtr& pool, const fs::path& root, const std::string& id, const std::string& label,
                    RetentionSweepReport& report, const std::optional<fs::path>& folder) {
  if (folder) {
    auto r = purge_meeting_audio(*folder, root);
    if (!r) {
      ++report.audio_purge_failed;
      CV_WARN(kLog, "{}: audio purge failed for meeting {}: {}", label, id, r.error().message);
      return;
    }
    if (!*r) {
      ++report.audio_purge_failed;
      CV_WARN(kLog, "{}: audio purge for meeting {} was incomplete; leaving unstamped so a future sweep retries", label,
              id);
      return;
    }
  }
  if (auto stamped = stamp_purged(pool, id); !stamped) {
    ++report.audio_purge_failed;
    CV_WARN(kLog, "{}: audio purged for meeting {} but stamping audio_purged_at failed: {}", label, id,
            stamped.error().message);
    return;
  }
  ++report.audio_purged;
}

bool delete_rows(const PoolPtr& pool, const std::string& id, RetentionSweepReport& report) {
  auto r = database::meetings::delete_meeting(pool, id);
  std::string err;
  if (!r)
    err = "failed to delete meeting row: " + r.error().text();
  else if (!*r)
    err = "meeting row not found or already deleted";
  if (!err.empty()) {
    ++report.whole_meeting_failed;
    CV_WARN(kLog, "retention: whole-meeting purge failed for meeting {}: {}", id, err);
    return false;
  }
  ++report.deleted;
  return true;
}
}  // namespace

void purge_meeting_audio_and_mark(const PoolPtr& pool, const fs::path& root, const std::string& meeting_id,
                                  const std::string& label, RetentionSweepReport& report, const fs::path& folder) {
  purge_and_mark(pool, root, meeting_id, label, report, folder);
}

json report_to_json(const RetentionSweepReport& r) {
  return json{{"audioPurgeFailed", r.audio_purge_failed}, {"audioPurged", r.audio_purged},
              {"meetingsRemoved", r.deleted},              {"skippedAbsent", r.skipped_absent},
              {"skippedOutsideRoot", r.skipped_outside_root}, {"wholeMeetingFailed", r.whole_meeting_failed}};
}

Result<bool> purge_meeting_audio(const fs::path& folder, const fs::path& root) {
  CORVANE_CHECK(validate_delete_target(folder, root, false));
  std::error_code ec;
  if (!fs::exists(fs::status(folder, ec)) || ec) return false;
  fs::directory_iterator it(folder, ec);
  if (ec) return Error::io(ec.message());
  bool failed = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      CV_WARN(kLog, "retention: failed to read a directory entry in {}: {}", redact_for_log(folder.string()),
              ec.message());
      failed = true;
      break;
    }
    auto name = it->path().filename().string();
    // A name that is not UTF-8 cannot be matched against the audio names
    // safely: it stays, and the purge counts as incomplete.
    if (!text::is_valid_utf8(name)) {
      failed = true;
      continue;
    }
    if (!is_audio_artifact(name)) continue;
    std::error_code e2;
    auto st = fs::symlink_status(it->path(), e2);
    if (fs::is_directory(st))
      fs::remove_all(it->path(), e2);  // never follows links inside
    else
      fs::remove(it->path(), e2);  // a link is removed as a link
    if (e2) {
      CV_WARN(kLog, "retention: failed to remove {}: {}", redact_for_log(it->path().string()), e2.message());
      failed = true;
    }
  }
  return !failed;
}

Result<RetentionSweepReport> run_retention_sweep(const PoolPtr& pool, const fs::path& root, std::uint32_t days,
                                                 RetentionMode mode, bool recording_in_progress) {
  if (recording_in_progress) return Error::conflict("Cannot run the retention sweep while a recording is in progress");
  RetentionSweepReport report;
  std::error_code ec;
  if (!fs::exists(fs::status(root, ec)) || ec) {
    CV_WARN(kLog, "retention sweep skipped: recordings_root not present (volume offline?): {}",
            redact_path_for_log(root));
    return report;
  }
  auto now = database::now_utc();
  CORVANE_TRY(cands, load_retention_candidates(pool, mode == RetentionMode::AudioOnly));
  CORVANE_TRY(ids, inside_set(pool, root));
  for (const auto& c : cands) {
    if (!older_than(now, c.created_at, days)) continue;
    if (!ids.count(c.id) || !c.folder_path) {
      ++report.skipped_outside_root;
      continue;
    }
    fs::path folder = resolve_stored_folder(*c.folder_path, root);
    // A folder that cannot be seen is only counted: it may have been moved
    // by hand or sit under another root, so it is never a reason to delete
    // the meeting's rows.
    if (!lstat_ok(folder)) {
      ++report.skipped_absent;
      CV_WARN(kLog, "retention: skipping meeting {} - its recordings folder is not observable: {}", c.id,
              redact_folder_for_log(folder));
      continue;
    }
    if (mode == RetentionMode::WholeMeeting) {
      if (auto removed = delete_recording_folder(folder, root, false); !removed) {
        ++report.whole_meeting_failed;
        CV_WARN(kLog, "retention: whole-meeting purge failed for meeting {}: {}", c.id, removed.error().message);
        continue;
      }
      delete_rows(pool, c.id, report);
    } else {
      purge_and_mark(pool, root, c.id, "retention", report, folder);
    }
  }
  return report;
}

Status ensure_recordings_folder_available(const PoolPtr& pool, const fs::path& root) {
  std::error_code ec;
  if (fs::exists(fs::status(root, ec)) && !ec) return Unit{};
  CORVANE_TRY(list, list_meetings_for_delete(pool, root));
  if (!list.empty())
    return Error::unavailable("The recordings folder is not available (offline or moved). Reconnect it and try again.");
  return Unit{};
}

json retention_config_to_json(const RecordingPreferences& p) {
  return json{{"enabledDays", p.audio_retention_days ? json(*p.audio_retention_days) : json(nullptr)},
              {"mode", std::string(retention_mode_name(p.retention_mode))},
              {"needsPreview", retention_needs_preview(p)}};
}

Result<json> compute_retention_preview(const PoolPtr& pool, const RecordingPreferences& prefs) {
  if (!prefs.audio_retention_days) return Error::invalid("retention is not enabled");
  fs::path root(prefs.recordings_root);
  CORVANE_CHECK(ensure_recordings_folder_available(pool, root));
  auto now = database::now_utc();
  CORVANE_TRY(cands, load_retention_candidates(pool, prefs.retention_mode == RetentionMode::AudioOnly));
  CORVANE_TRY(ids, inside_set(pool, root));
  json meetings = json::array();
  std::uint64_t skipped = 0, untranscribed = 0;
  auto conn = pool->acquire();
  if (!conn) return Error::failed(conn.error().text());
  for (const auto& c : cands) {
    if (!older_than(now, c.created_at, *prefs.audio_retention_days)) continue;
    if (!ids.count(c.id)) {
      ++skipped;
      continue;
    }
    auto st = (*conn)->prepare(
        "SELECT COUNT(*) FROM transcripts WHERE meeting_id = ? AND (TRIM(COALESCE(transcript, '')) != '' OR "
        "TRIM(COALESCE(summary, '')) != '')");
    if (!st) return Error::failed(st.error().text());
    st->bind(1, c.id);
    auto row = st->step();
    if (!row) return Error::failed(row.error().text());
    bool has = *row && st->int_at(0) > 0;
    if (!has) ++untranscribed;
    meetings.push_back(json{{"createdAt", database::rfc3339(c.created_at)},
                            {"hasTranscriptOrSummary", has},
                            {"id", c.id},
                            {"title", c.title}});
  }
  return json{{"count", meetings.size()},
              {"days", *prefs.audio_retention_days},
              {"meetings", meetings},
              {"mode", std::string(retention_mode_name(prefs.retention_mode))},
              {"settingKey", retention_setting_key(*prefs.audio_retention_days, prefs.retention_mode)},
              {"skippedOutsideRootCount", skipped},
              {"untranscribedCount", untranscribed}};
}

namespace {
std::vector<std::pair<std::string, std::string>> outcome_props(RetentionMode mode, std::uint32_t days, bool success,
                                                               const RetentionSweepReport& r, std::int64_t ms) {
  return {{"op", "launch_retention_sweep"},
          {"mode", std::string(retention_mode_name(mode))},
          {"days", std::to_string(days)},
          {"success", success ? "true" : "false"},
          {"audioPurged", std::to_string(r.audio_purged)},
          {"deleted", std::to_string(r.deleted)},
          {"audioPurgeFailed", std::to_string(r.audio_purge_failed)},
          {"skippedOutsideRoot", std::to_string(r.skipped_outside_root)},
          {"skippedAbsent", std::to_string(r.skipped_absent)},
          {"wholeMeetingFailed", std::to_string(r.whole_meeting_failed)},
          {"durationMs", std::to_string(ms)}};
}
}  // namespace

void run_launch_retention_sweep(const PreferencesStore& store, const PoolPtr& pool, const StorageServices& services) {
  auto loaded = store.load_for_deletion();
  if (!loaded) {
    CV_WARN(kLog, "retention: failed to load preferences, skipping launch sweep: {}", loaded.error().message);
    return;
  }
  const auto& prefs = *loaded;
  if (!prefs.audio_retention_days) return;
  if (retention_needs_preview(prefs)) {
    CV_INFO(kLog, "retention: days/mode changed since last consent; waiting for the UI preview/confirm before sweeping");
    return;
  }
  auto slot = ExclusiveStorageOp::try_acquire(StorageOpKind::Retention);
  if (!slot) {
    CV_INFO(kLog, "retention: deferred launch sweep - a recordings transfer/delete is already in progress");
    return;
  }
  auto days = *prefs.audio_retention_days;
  services.track("recordings_destructive_op_attempt", {{"op", "launch_retention_sweep"},
                                                       {"mode", std::string(retention_mode_name(prefs.retention_mode))},
                                                       {"days", std::to_string(days)}});
  auto start = std::chrono::steady_clock::now();
  auto r = run_retention_sweep(pool, prefs.recordings_root, days, prefs.retention_mode, is_recording_in_progress());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!r) {
    auto props = outcome_props(prefs.retention_mode, days, false, {}, ms);
    props.emplace_back("error_code", "launch_retention_sweep_failed");
    services.track("recordings_destructive_op_outcome", props);
    CV_INFO(kLog, "retention: launch sweep skipped: {}", r.error().message);
    return;
  }
  const auto& rep = *r;
  services.track(
      "recordings_destructive_op_outcome",
      outcome_props(prefs.retention_mode, days, rep.audio_purge_failed == 0 && rep.whole_meeting_failed == 0, rep, ms));
  if (!rep.all_zero())
    CV_INFO(kLog,
            "retention: launch sweep purged audio for {} meeting(s), removed {} meeting(s), {} incomplete audio "
            "purge(s) left for retry, {} skipped (audio outside current folder), {} whole-meeting purge failure(s)",
            rep.audio_purged, rep.deleted, rep.audio_purge_failed, rep.skipped_outside_root, rep.whole_meeting_failed);
}

Result<json> confirm_retention_sweep(const PreferencesStore& store, const PoolPtr& pool, bool confirm,
                                     const std::string& setting_key, const StorageServices& services) {
  if (!confirm) return Error::invalid("retention sweep requires explicit confirmation");
  CORVANE_TRY(prefs, store.load_for_deletion());
  if (!prefs.audio_retention_days) return Error::invalid("retention is not enabled");
  auto key = retention_setting_key(*prefs.audio_retention_days, prefs.retention_mode);
  if (key != setting_key)
    return Error::conflict("Retention settings changed since the preview. Review the preview again.");
  CORVANE_CHECK(ensure_recordings_folder_available(pool, prefs.recordings_root));
  // Whatever holds the flag (a transfer, a delete-all, an import or another
  // sweep), the answer is the same.
  auto slot = ExclusiveStorageOp::try_acquire(StorageOpKind::Retention);
  if (!slot) return Error::conflict("A recordings transfer is in progress. Try again in a moment.");
  if (services.background_busy())
    return Error::conflict(
        "Cannot delete recordings while a background import, re-transcription or diarization is running. Try again "
        "once it finishes.");
  CORVANE_TRY(report, run_retention_sweep(pool, prefs.recordings_root, *prefs.audio_retention_days,
                                          prefs.retention_mode, is_recording_in_progress()));
  // Record the consent on the current record (only if the setting is still
  // the one that was swept), so no other field is reverted.
  auto saved = store.update([&](RecordingPreferences& cur) -> Status {
    if (cur.audio_retention_days && retention_setting_key(*cur.audio_retention_days, cur.retention_mode) == key)
      cur.retention_ack = key;
    return Unit{};
  });
  // The deletions stay done; without the consent the launch sweep keeps
  // waiting, and the user is told so instead of being told all went well.
  if (!saved) return saved.error();
  return report_to_json(report);
}

}  // namespace corvane::recordings
