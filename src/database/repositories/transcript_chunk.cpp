/*
 * Stores the text and settings of a meeting's summary run with a single upsert keyed on
 * meeting_id, so a later run overwrites the row of the earlier one instead of adding a second.
 */
#include "database/repositories/transcript_chunk.hpp"

#include "core/log.hpp"
#include "database/text.hpp"

namespace corvane::database::transcript_chunks {

Status save_transcript_data(Connection& conn, const std::string& meeting_id, const std::string& text,
                            const std::string& model, const std::string& model_name, std::int32_t chunk_size,
                            std::int32_t overlap) {
  CV_INFO("app_lib::database::repositories::transcript_chunk",
          "Saving transcript data to transcript_chunks for meeting_id: {}", meeting_id);
  auto now = rfc3339(now_utc());
  // The conflict clause needs a unique or primary key on meeting_id; without one SQLite rejects
  // the statement. Each other column is taken from the new values, so created_at holds the time of
  // the latest save, not of the first.
  CORVANE_TRY(
      st, conn.prepare("\n            INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, "
                       "chunk_size, overlap, created_at)"
                       "\n            VALUES (?, ?, ?, ?, ?, ?, ?)"
                       "\n            ON CONFLICT(meeting_id) DO UPDATE SET"
                       "\n                transcript_text = excluded.transcript_text,"
                       "\n                model = excluded.model,"
                       "\n                model_name = excluded.model_name,"
                       "\n                chunk_size = excluded.chunk_size,"
                       "\n                overlap = excluded.overlap,"
                       "\n                created_at = excluded.created_at"
                       "\n            "));
  // Values bind by position, so their order must follow the column list above.
  st.bind_all(meeting_id, text, model, model_name, chunk_size, overlap, now);
  CORVANE_CHECK(st.execute());
  return ok_status();
}

}  // namespace corvane::database::transcript_chunks
