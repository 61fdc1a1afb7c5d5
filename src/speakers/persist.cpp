/*
 * Writes a diarization to a meeting's speakers and transcript rows in one transaction, and loads
 * the rows and assignments that plans start from. load_transcript_rows stamps each row with a
 * revision string; persist_diarization_result compares it with the stored rows before it writes
 * anything. Speakers are written first, because the rows need their database ids, which the ids
 * map holds by run-local id. Rows are then updated in place or split into pieces, the user's edits
 * are put back, and dangling assignments are cleared last.
 */
#include "speakers/persist.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/log.hpp"
#include "core/record_reader.hpp"
#include "core/redact.hpp"
#include "database/repositories/meeting_speakers.hpp"
#include "database/sql.hpp"
#include "database/text.hpp"
#include "speakers/user_edits.hpp"

namespace corvane::speakers {

namespace {

using database::Statement;
using json = nlohmann::ordered_json;

constexpr const char* kLog = "app_lib::audio::diarization::service::persist";
constexpr double kPreviewSeconds = 5.0;

// The columns a row's revision is made of, at positions 1-8 after the id.
constexpr const char* kRowColumns =
    "id, transcript, timestamp, audio_start_time, audio_end_time, duration, speaker, words, "
    "assigned_meeting_speaker_id, sequence_id";
// Positions in kRowColumns, with the id at 0; both lists must change together. Position 8, the
// user's assignment, has no name because only revision_of reads it, and position 9 lies outside
// the revision.
constexpr int kColText = 1, kColTimestamp = 2, kColStart = 3, kColEnd = 4, kColDuration = 5, kColSpeaker = 6,
              kColWords = 7, kColSequence = 9;

Error db_error(const database::DbError& e) { return Error::failed(e.text()); }

// Joins columns 1 to 8 into a string that is compared for equality. The marker before each value
// keeps NULL and empty text apart: NULL gives \x01\x1f, an empty text \x02\x1f. The detected
// speaker is not among the columns, so a change to it alone leaves the revision as it was.
std::string revision_of(const Statement& st) {
  std::string out;
  for (int i = 1; i <= 8; ++i) {
    if (st.is_null(i)) {
      out += '\x01';
    } else {
      out += '\x02';
      out += st.text_at(i);
    }
    out += '\x1f';
  }
  return out;
}

std::optional<double> opt_real(const Statement& st, int i) {
  if (st.is_null(i)) return std::nullopt;
  return st.double_at(i);
}
std::optional<std::string> opt_text(const Statement& st, int i) {
  if (st.is_null(i)) return std::nullopt;
  return st.text_at(i);
}

// What a split piece copies of its parent row.
struct Snapshot {
  // Only compared with the plan's revision; the fields below are what the pieces copy.
  std::string revision;
  std::string timestamp;
  std::optional<double> start, end, duration;
  std::optional<std::string> speaker;
  std::optional<std::int64_t> sequence_id;
};

// Pads the ordinal to at least four digits: parent "t1" and ordinal 3 give "t1#c0003". Ordinals
// must differ within a row, or two pieces would share an id.
std::string piece_id(const std::string& parent, std::uint64_t ordinal) {
  return fmt::format("{}#c{:04}", parent, ordinal);
}

// Writes one speaker of the run as a roster row and returns its database id. With `id` given the
// row takes that id, so assignments pointing at it stay valid; otherwise the id comes from the
// insert.
database::Result<std::int64_t> insert_speaker(database::Connection& c, const std::string& meeting_id,
                                              const PersistSpeakerInput& s, std::optional<std::int64_t> id,
                                              const std::vector<DiarizedSegment>& segments) {
  namespace ms = database::meeting_speakers;
  const auto preview = speaker_preview_window(s.speaker_key, segments);
  ms::NewMeetingSpeaker row;
  row.meeting_id = meeting_id;
  row.source_cluster_key = s.speaker_key;
  row.display_order = s.display_order;
  row.placeholder_label = s.default_label;
  row.bound_profile_id = s.bound_profile_id;
  row.binding_source = s.manual_binding ? "manual" : "auto";
  if (!s.embedding.empty()) row.embedding = s.embedding;
  if (preview) {
    row.preview_start_seconds = preview->first;
    row.preview_end_seconds = preview->second;
  }
  if (!id) return ms::insert_meeting_speaker(c, row);
  CORVANE_CHECK(ms::insert_meeting_speaker_with_id(c, *id, row));
  return *id;
}

// For statements whose single placeholder is the meeting id.
database::Status exec(database::Connection& c, const char* sql, const std::string& meeting_id) {
  CORVANE_TRY(st, c.prepare(sql));
  st.bind_all(meeting_id);
  CORVANE_CHECK(st.execute());
  return database::ok_status();
}

}  // namespace

Result<std::vector<TranscriptRow>> load_transcript_rows(const PoolPtr& pool, const std::string& meeting_id,
                                                        bool with_words) {
  auto conn = pool->acquire();
  if (!conn) return db_error(conn.error());
  auto st = (*conn)->prepare(std::string("SELECT ") + kRowColumns +
                             " FROM transcripts WHERE meeting_id = ? ORDER BY (audio_start_time IS NULL), "
                             "audio_start_time ASC, id ASC");
  if (!st) return db_error(st.error());
  st->bind_all(meeting_id);
  std::vector<TranscriptRow> rows;
  for (;;) {
    auto has = st->step();
    if (!has) return db_error(has.error());
    if (!*has) break;
    TranscriptRow r;
    r.id = st->text_at(0);
    r.start = opt_real(*st, kColStart);
    r.end = opt_real(*st, kColEnd);
    r.text = st->text_at(kColText);
    if (with_words) r.words = parse_words_json(opt_text(*st, kColWords));
    // Covers the stored words text even when with_words is false, so a change to the words is
    // noticed in either case.
    r.revision = revision_of(*st);
    rows.push_back(std::move(r));
  }
  return rows;
}

// Rows without an assignment are left out, so a missing id means none. persist_diarization_result
// uses the map when it splits a row, since the pieces are new rows.
Result<CarriedAssignments> load_assignments(const PoolPtr& pool, const std::string& meeting_id) {
  auto conn = pool->acquire();
  if (!conn) return db_error(conn.error());
  auto st = (*conn)->prepare("SELECT id, assigned_meeting_speaker_id FROM transcripts WHERE meeting_id = ?");
  if (!st) return db_error(st.error());
  st->bind_all(meeting_id);
  CarriedAssignments out;
  for (;;) {
    auto has = st->step();
    if (!has) return db_error(has.error());
    if (!*has) break;
    if (!st->is_null(1)) out[st->text_at(0)] = st->int_at(1);
  }
  return out;
}

Result<SpeakerIdMap> persist_diarization_result(const PoolPtr& pool, const std::string& meeting_id,
                                                const std::vector<PersistSpeakerInput>& speakers,
                                                const std::vector<DiarizedSegment>& segments,
                                                const std::vector<RowPlan>& plans, const CarriedAssignments& carried,
                                                const PersistOptions& options) {
  auto tx = database::Transaction::begin(pool);
  if (!tx) return db_error(tx.error());
  auto& c = tx->conn();
  {
    auto st = c.prepare("SELECT 1 FROM meetings WHERE id = ?");
    if (!st) return db_error(st.error());
    st->bind_all(meeting_id);
    auto has = st->step();
    if (!has) return db_error(has.error());
    if (!*has)
      return Error::not_found(fmt::format("meeting {} no longer exists; refusing to persist orphaned diarization",
                                          meeting_id));
  }

  // The rows as they are now, read inside the transaction: the plans must
  // still describe every one of them.
  std::map<std::string, Snapshot> snapshot;
  {
    auto st = c.prepare(std::string("SELECT ") + kRowColumns + " FROM transcripts WHERE meeting_id = ?");
    if (!st) return db_error(st.error());
    st->bind_all(meeting_id);
    for (;;) {
      auto has = st->step();
      if (!has) return db_error(has.error());
      if (!*has) break;
      Snapshot s;
      s.revision = revision_of(*st);
      s.timestamp = st->text_at(kColTimestamp);
      s.start = opt_real(*st, kColStart);
      s.end = opt_real(*st, kColEnd);
      s.duration = opt_real(*st, kColDuration);
      s.speaker = opt_text(*st, kColSpeaker);
      if (!st->is_null(kColSequence)) s.sequence_id = st->int_at(kColSequence);
      snapshot.emplace(st->text_at(0), std::move(s));
    }
  }
  const auto changed = [&] {
    return Error::conflict(
        fmt::format("the transcript of meeting {} changed while its speakers were being assigned", meeting_id));
  };
  // The size test catches rows added since planning; the loop below catches rows deleted or
  // edited. With three plans and a fourth row inserted meanwhile, 4 != 3 ends in a conflict.
  if (snapshot.size() != plans.size()) return changed();
  for (const auto& p : plans) {
    auto it = snapshot.find(p.transcript_id);
    if (it == snapshot.end() || it->second.revision != p.revision) return changed();
  }

  // Read before the deletes below, since the old ids are needed afterwards.
  auto existing = database::meeting_speakers::cluster_speaker_ids(c, meeting_id);
  if (!existing) return db_error(existing.error());
  // A new result replaces the diarized speakers: what the user did to them
  // and to the lines is read first and given back to the matching speakers
  // and lines below, in this transaction.
  std::optional<UserEdits> edits;
  if (!options.keep_existing_speakers) {
    CORVANE_TRY(read, read_user_edits(c, meeting_id));
    edits = std::move(read);
  }

  SpeakerIdMap ids;
  if (options.keep_existing_speakers) {
    std::set<std::string> keys;
    for (const auto& s : speakers) keys.insert(s.speaker_key);
    // Only speakers whose key is absent from the new result go. With A and B on the roster and B
    // and C in the result, A is deleted, B stays and C is inserted below.
    for (const auto& [key, id] : *existing) {
      if (keys.count(key)) continue;
      auto st = c.prepare("DELETE FROM meeting_speakers WHERE id = ?");
      if (!st) return db_error(st.error());
      st->bind_all(id);
      if (auto r = st->execute(); !r) return db_error(r.error());
    }
  } else if (auto r = database::meeting_speakers::delete_cluster_speakers(c, meeting_id); !r) {
    return db_error(r.error());
  }
  // Clears every row first, so a row whose plan is empty, and is skipped below, ends with no
  // detected speaker instead of an earlier one.
  if (auto r = exec(c, "UPDATE transcripts SET detected_meeting_speaker_id = NULL WHERE meeting_id = ?", meeting_id);
      !r)
    return db_error(r.error());

  for (const auto& s : speakers) {
    auto prev = existing->find(s.speaker_key);
    // The stored row is not written, yet its id must still enter the map: detected_of fails for a
    // local id it cannot find.
    if (options.keep_existing_speakers && prev != existing->end()) {
      ids[s.local_speaker_id] = prev->second;
      continue;
    }
    std::optional<std::int64_t> id;
    // When results are replaced, the old row is gone by now, so a speaker with the same cluster
    // key takes over its id and references by id still hold.
    if (prev != existing->end()) id = prev->second;
    auto inserted = insert_speaker(c, meeting_id, s, id, segments);
    if (!inserted) return db_error(inserted.error());
    ids[s.local_speaker_id] = *inserted;
  }

  // A piece without a speaker gives an empty value, stored as NULL. A local id missing from `ids`
  // is an error, so the plans may name only speakers in the list passed with them.
  auto detected_of = [&](const RowPiece& piece) -> Result<std::optional<std::int64_t>> {
    if (!piece.local_speaker_id) return std::optional<std::int64_t>();
    auto it = ids.find(*piece.local_speaker_id);
    if (it == ids.end())
      return Error::failed(
          fmt::format("plan referenced unknown local speaker {} for meeting {}", *piece.local_speaker_id, meeting_id));
    return std::optional<std::int64_t>(it->second);
  };

  for (const auto& plan : plans) {
    if (plan.pieces.empty()) {
      CV_WARN(kLog, "row-rewrite skipped empty plan for transcript {} (meeting {})", plan.transcript_id, meeting_id);
      continue;
    }
    // A row that stays whole is updated under its own id, and its text, times and assignment are
    // not touched. When the piece has no word with text, the words column is left out of the
    // update, so the stored timings survive.
    if (plan.pieces.size() == 1) {
      CORVANE_TRY(detected, detected_of(plan.pieces.front()));
      const auto words = encode_words_json(plan.pieces.front().words);
      auto st = words ? c.prepare("UPDATE transcripts SET detected_meeting_speaker_id = ?, words = ? WHERE id = ? AND "
                                  "meeting_id = ?")
                      : c.prepare("UPDATE transcripts SET detected_meeting_speaker_id = ? WHERE id = ? AND meeting_id = ?");
      if (!st) return db_error(st.error());
      if (words)
        st->bind_all(detected, *words, plan.transcript_id, meeting_id);
      else
        st->bind_all(detected, plan.transcript_id, meeting_id);
      if (auto r = st->execute(); !r) return db_error(r.error());
      continue;
    }
    // A split deletes the parent and inserts its pieces under new ids. The parent's values come
    // from the snapshot, as the row can no longer be read after the delete.
    auto parent = snapshot.find(plan.transcript_id);
    if (parent == snapshot.end())
      return Error::failed(fmt::format("row-rewrite parent {} absent for meeting {}", plan.transcript_id, meeting_id));
    {
      auto st = c.prepare("DELETE FROM transcripts WHERE id = ? AND meeting_id = ?");
      if (!st) return db_error(st.error());
      st->bind_all(plan.transcript_id, meeting_id);
      if (auto r = st->execute(); !r) return db_error(r.error());
    }
    std::optional<std::int64_t> assigned;
    if (auto it = carried.find(plan.transcript_id); it != carried.end()) assigned = it->second;
    for (const auto& piece : plan.pieces) {
      CORVANE_TRY(detected, detected_of(piece));
      const auto words = encode_words_json(piece.words);
      // A piece spans from its first word to its last, so the words must be in time order. Words
      // running from 12.0 to 14.5 give a duration of 2.5; a piece without words takes the parent's
      // bounds.
      const auto start = piece.words.empty() ? parent->second.start : std::optional<double>(piece.words.front().startSec);
      const auto end = piece.words.empty() ? parent->second.end : std::optional<double>(piece.words.back().endSec);
      // A piece's duration is its own length (the parent's when a bound is unknown).
      auto duration = parent->second.duration;
      if (start && end) duration = std::max(0.0, *end - *start);
      // Every piece keeps its row's sequence id: the row is still the one the
      // transcript files and the recovery know by that id.
      auto st = c.prepare(
          "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration, "
          "speaker, detected_meeting_speaker_id, assigned_meeting_speaker_id, words, sequence_id) VALUES (?, ?, ?, ?, "
          "?, ?, ?, ?, ?, ?, ?, ?)");
      if (!st) return db_error(st.error());
      st->bind_all(piece_id(plan.transcript_id, piece.ordinal), meeting_id, piece.text, parent->second.timestamp, start,
                   end, duration, parent->second.speaker, detected, assigned, words, parent->second.sequence_id);
      if (auto r = st->execute(); !r) return db_error(r.error());
    }
  }

  // Runs once the new speakers and pieces exist, as the edits are matched to them, and before the
  // clean-up below, so an assignment set here is checked as well.
  if (edits) CORVANE_CHECK(reapply_user_edits(c, meeting_id, *edits));

  // An assignment may name a speaker that was deleted above; it is set to NULL. The test looks at
  // the speaker's id and meeting, not at a cluster key, so speakers the user created pass while
  // their row exists.
  if (auto r = exec(c,
                    "UPDATE transcripts SET assigned_meeting_speaker_id = NULL WHERE meeting_id = ? AND "
                    "assigned_meeting_speaker_id IS NOT NULL AND NOT EXISTS ( SELECT 1 FROM meeting_speakers WHERE "
                    "meeting_speakers.id = transcripts.assigned_meeting_speaker_id AND meeting_speakers.meeting_id = "
                    "transcripts.meeting_id )",
                    meeting_id);
      !r)
    return db_error(r.error());

  if (options.before_commit) CORVANE_CHECK(options.before_commit());
  if (auto r = tx->commit(); !r) return db_error(r.error());

  const auto referenced = referenced_speakers(plans);
  // Counts rows, not pieces: a row split in three with one attributed piece adds 1.
  std::uint64_t attributed = 0;
  for (const auto& p : plans)
    if (std::any_of(p.pieces.begin(), p.pieces.end(), [](const RowPiece& x) { return x.local_speaker_id.has_value(); }))
      ++attributed;
  CV_INFO(kLog, "[diarization-persist] meeting={} attributed={}/{} orphan_clusters={}", meeting_id, attributed,
          plans.size(), count_orphan_clusters(speakers, referenced));
  return ids;
}

// One entry that fails to convert discards the whole list, because the partly filled vector is
// lost with the exception. The caller gets no error, so a row with bad words still loads.
std::vector<WordTiming> parse_words_json(const std::optional<std::string>& text) {
  if (!text) return {};
  try {
    return rec::read_text(*text, [](const json& v) {
      if (!v.is_array()) rec::fail_type(v, "a sequence");
      std::vector<WordTiming> out;
      out.reserve(v.size());
      for (const auto& w : v) out.push_back(w.get<WordTiming>());
      return out;
    });
  } catch (const std::exception& e) {
    CV_WARN(kLog, "parse_words_json: malformed transcripts.words, dropping per-word timings for this row: {}",
            e.what());
    return {};
  }
}

std::optional<std::string> encode_words_json(const std::vector<WordTiming>& words) {
  // An empty list also ends here, as none_of is true for it. One word with text is enough to write
  // them all, including those without.
  if (std::none_of(words.begin(), words.end(), [](const WordTiming& w) { return !w.word.empty(); })) return std::nullopt;
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Keys keep the order they are set in, so the same words give the same text; revision_of
    // compares that text, not the parsed values.
    nlohmann::ordered_json o;
    o["word"] = words[i].word;
    o["startSec"] = rec::float_value(words[i].startSec);
    o["endSec"] = rec::float_value(words[i].endSec);
    if (words[i].confidence) o["confidence"] = rec::float_value(rec::f32_as_f64(*words[i].confidence));
    if (i) out += ',';
    out += o.dump();
  }
  out += ']';
  return out;
}

// Turns of 10 to 13 and 20 to 28 seconds give (20, 25): the second is longer, and its 8 seconds
// are capped at 5.
std::optional<std::pair<double, double>> speaker_preview_window(const std::string& speaker_key,
                                                                const std::vector<DiarizedSegment>& segments) {
  const DiarizedSegment* best = nullptr;
  for (const auto& s : segments) {
    // Writing the test as !(end > start) also drops turns with a NaN bound, which would upset the
    // length comparison below.
    if (!s.speaker_key || *s.speaker_key != speaker_key || !s.start || !s.end || !(*s.end > *s.start)) continue;
    if (!best || (*s.end - *s.start) >= (*best->end - *best->start)) best = &s;
  }
  if (!best) return std::nullopt;
  return std::pair{*best->start, *best->start + std::min(*best->end - *best->start, kPreviewSeconds)};
}

std::uint64_t count_orphan_clusters(const std::vector<PersistSpeakerInput>& speakers,
                                    const std::set<std::int64_t>& referenced) {
  return static_cast<std::uint64_t>(std::count_if(speakers.begin(), speakers.end(), [&](const PersistSpeakerInput& s) {
    return !referenced.count(s.local_speaker_id);
  }));
}

// Pieces without a speaker are passed over, and a speaker named by several pieces appears once.
std::set<std::int64_t> referenced_speakers(const std::vector<RowPlan>& plans) {
  std::set<std::int64_t> out;
  for (const auto& p : plans)
    for (const auto& piece : p.pieces)
      if (piece.local_speaker_id) out.insert(*piece.local_speaker_id);
  return out;
}

}  // namespace corvane::speakers
