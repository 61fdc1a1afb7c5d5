// The front end's whole-transcript save.
#include <map>

#include "core/log.hpp"
#include "core/redact.hpp"
#include "database/launch_services.hpp"
#include "database/repositories/transcript.hpp"
#include "database/text.hpp"

namespace corvane::database::transcripts {

namespace {
constexpr const char* kLog = "app_lib::database::repositories::transcript";

// Either link may be empty on its own; a row with neither is not kept.
struct SpeakerLinks {
  std::optional<std::int64_t> detected, assigned;
};
}  // namespace

// One transaction covers the meeting upsert, the removal of old rows and the inserts, so a failure
// at any step leaves the stored transcript as it was. An empty segment list updates the meeting
// only and keeps its stored rows.
Result<std::string> save_transcript(const PoolPtr& pool, const std::string& meeting_id, const std::string& title,
                                    const std::vector<TranscriptSegment>& segments,
                                    const std::optional<std::string>& folder_path, const LaunchServices& services) {
  // Must come before the upsert, which would insert a deleted meeting anew. The caller gets its id
  // back just as after a real save.
  if (services.recently_deleted(meeting_id)) {
    CV_INFO(kLog, "save_transcript: refusing to resurrect recently-deleted meeting {}; dropping the late save",
            meeting_id);
    return meeting_id;
  }
  std::string id = meeting_id;
  // The generated id reaches the caller only through the return value; each call with a blank id
  // creates another meeting.
  if (is_blank(id)) {
    CV_WARN(kLog,
            "save_transcript called with empty meeting_id; falling back to UUID. This is a bug in the caller - PR-276 "
            "R12/R13.");
    id = "meeting-" + uuid_v4();
  }
  CORVANE_TRY(tx, Transaction::begin(pool));
  // If the rollback fails too, its error is the one returned; the callers below log the first
  // error beforehand.
  auto fail = [&](const DbError& e) -> Result<std::string> {
    if (auto rb = tx.rollback(); !rb) return rb.error();
    return e;
  };
  {
    auto now = rfc3339(now_utc());
    // The lambda catches the early returns of the macros, so that an error reaches the log and the
    // rollback below instead of leaving the function.
    auto r = [&]() -> Status {
      // For an existing meeting, a title of only spaces trims to '' and keeps the stored title, a
      // NULL folder_path keeps the stored path, and created_at stays as it was.
      CORVANE_TRY(st,
                  tx.conn().prepare(
                      "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, ?, ?, ?, ?) "
                      "ON CONFLICT(id) DO UPDATE SET title = CASE WHEN TRIM(excluded.title) <> '' THEN "
                      "excluded.title ELSE meetings.title END, updated_at = excluded.updated_at, folder_path = "
                      "COALESCE(excluded.folder_path, meetings.folder_path)"));
      st.bind_all(id, title, now, now, folder_path);
      CORVANE_CHECK(st.execute());
      return ok_status();
    }();
    if (!r) {
      CV_ERROR(kLog, "Failed to create meeting '{}': {}", redacted_title(title), r.error().text());
      return fail(r.error());
    }
    CV_INFO(kLog, "Successfully created/updated meeting with id: {}", id);
  }
  // Speaker assignments of the rows being replaced, by row id and by
  // sequence id, so that a save of the front end's copy keeps them.
  std::map<std::string, SpeakerLinks> by_row;
  std::map<std::int64_t, SpeakerLinks> by_seq;
  if (!segments.empty()) {
    auto r = [&]() -> Status {
      CORVANE_TRY(
          st, tx.conn().prepare("SELECT id, sequence_id, detected_meeting_speaker_id, assigned_meeting_speaker_id FROM "
                                "transcripts WHERE meeting_id = ?"));
      st.bind_all(id);
      for (;;) {
        CORVANE_TRY(has, st.step());
        if (!has) break;
        CORVANE_TRY(rid, st.text(0));
        CORVANE_TRY(seq, st.opt_int64(1));
        CORVANE_TRY(det, st.opt_int64(2));
        CORVANE_TRY(ass, st.opt_int64(3));
        // Skipping these keeps an unassigned row from overwriting the links of another row with
        // the same sequence id.
        if (!det && !ass) continue;
        by_row[rid] = {det, ass};
        if (seq) by_seq[*seq] = {det, ass};
      }
      // Has to follow the loop above: the links exist only in these rows until they are copied
      // into the maps.
      CORVANE_TRY(del, tx.conn().prepare("DELETE FROM transcripts WHERE meeting_id = ?"));
      del.bind_all(id);
      CORVANE_CHECK(del.execute());
      return ok_status();
    }();
    if (!r) {
      CV_ERROR(kLog, "Failed to replace existing transcript rows for meeting {}: {}", id, r.error().text());
      return fail(r.error());
    }
  }
  for (const auto& s : segments) {
    auto r = [&]() -> Status {
      CORVANE_CHECK(insert_transcript_segment(tx.conn(), id, s));
      const SpeakerLinks* links = nullptr;
      // The row id wins over the sequence id. If stored row "a" had sequence 7 and assigned
      // speaker 3, an incoming segment "b" with sequence 7 misses by_row and still gets speaker 3
      // through by_seq.
      if (auto it = by_row.find(s.id); it != by_row.end()) {
        links = &it->second;
      } else if (s.sequence_id && *s.sequence_id < (1ULL << 63)) {
        // The bound checked before this cast keeps the value within the signed key's range; 2^63
        // itself would not fit.
        if (auto jt = by_seq.find(static_cast<std::int64_t>(*s.sequence_id)); jt != by_seq.end()) links = &jt->second;
      }
      if (links) {
        CORVANE_TRY(st, tx.conn().prepare(
                            "UPDATE transcripts SET detected_meeting_speaker_id = ?, assigned_meeting_speaker_id = ? "
                            "WHERE rowid = ?"));
        // Relies on the segment's row being the last insert on this connection; another insert in
        // between would send the links to the wrong row.
        st.bind_all(links->detected, links->assigned, tx.conn().last_insert_rowid());
        CORVANE_CHECK(st.execute());
      }
      return ok_status();
    }();
    if (!r) {
      CV_ERROR(kLog, "Failed to save transcript segment for meeting {}: {}", id, r.error().text());
      return fail(r.error());
    }
  }
  CV_INFO(kLog, "Successfully saved {} transcript segments for meeting {}", segments.size(), id);
  CORVANE_CHECK(tx.commit());
  return id;
}

}  // namespace corvane::database::transcripts
