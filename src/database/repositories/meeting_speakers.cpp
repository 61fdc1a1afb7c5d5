/*
 * Stores and reads the speakers of a meeting in SQLite, and applies a reviewed set of renames and
 * merges to them. Full-row reads share one SELECT text and go through decode, while both inserts
 * fill their parameters through bind_new, so a new column has to be added in all of these places.
 * A transcript line counts for its assigned speaker if it has one, otherwise for its detected one,
 * and the statistics and the merges both rely on that rule. Functions taking a Connection can run
 * inside the caller's transaction; those taking a pool borrow a connection for the length of the
 * call.
 */
#include "database/repositories/meeting_speakers.hpp"

#include <cstring>

#include "database/text.hpp"

namespace corvane::database::meeting_speakers {

namespace {
// Ends with a newline so that a WHERE clause can be appended directly. decode looks columns up by
// name, so their order here is free, but each name it asks for has to stay in the list.
constexpr const char* kSelectColumns =
    "SELECT id, meeting_id, source_cluster_key, display_order, placeholder_label,\n"
    "       bound_profile_id, binding_source, embedding, embedding_dim, created_at, updated_at,\n"
    "       preview_start_seconds, preview_end_seconds\n"
    "FROM meeting_speakers\n";

// COALESCE picks the assigned speaker before the detected one: a line detected as 5 and assigned
// to 7 counts for 7 only. Lines with neither are left out. SUM skips lines whose start or end time
// is NULL and gives NULL when no line has both, which the outer COALESCE turns into 0.0; such
// lines still add to segment_count.
constexpr const char* kStats =
    "SELECT\n"
    "    COALESCE(assigned_meeting_speaker_id, detected_meeting_speaker_id) AS speaker_id,\n"
    "    COUNT(*) AS segment_count,\n"
    "    COALESCE(SUM(audio_end_time - audio_start_time), 0.0) AS total_duration\n"
    "FROM transcripts\n"
    "WHERE meeting_id = ?\n"
    "  AND COALESCE(assigned_meeting_speaker_id, detected_meeting_speaker_id) IS NOT NULL\n"
    "GROUP BY speaker_id";

// Reads every column into a local first and fills the row only once all reads have succeeded, so
// the first column that fails ends the call with its error and no partly filled row gets out.
Result<MeetingSpeakerRow> decode(const Statement& st) {
  MeetingSpeakerRow r;
  CORVANE_TRY(id, st.int64("id"));
  CORVANE_TRY(mid, st.text("meeting_id"));
  CORVANE_TRY(key, st.opt_text("source_cluster_key"));
  CORVANE_TRY(order, st.int64("display_order"));
  CORVANE_TRY(label, st.text("placeholder_label"));
  CORVANE_TRY(profile, st.opt_int64("bound_profile_id"));
  CORVANE_TRY(source, st.text("binding_source"));
  CORVANE_TRY(emb, st.opt_blob("embedding"));
  CORVANE_TRY(dim, st.opt_int64("embedding_dim"));
  CORVANE_TRY(created, st.text("created_at"));
  CORVANE_TRY(updated, st.text("updated_at"));
  CORVANE_TRY(ps, st.opt_real("preview_start_seconds"));
  CORVANE_TRY(pe, st.opt_real("preview_end_seconds"));
  r.id = id;
  r.meeting_id = std::move(mid);
  r.source_cluster_key = std::move(key);
  r.display_order = order;
  r.placeholder_label = std::move(label);
  r.bound_profile_id = profile;
  r.binding_source = std::move(source);
  r.embedding = std::move(emb);
  r.embedding_dim = dim;
  r.created_at = std::move(created);
  r.updated_at = std::move(updated);
  r.preview_start_seconds = ps;
  r.preview_end_seconds = pe;
  return r;
}

// Packs each float as four bytes, lowest byte first, whatever the byte order of the machine, so
// stored embeddings stay readable across platforms. 1.0f has the bits 0x3F800000 and is stored as
// 00 00 80 3F.
Blob embedding_bytes(const std::vector<float>& v) {
  Blob b(v.size() * 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint32_t bits;
    // Copying the bits avoids reading a float through an integer pointer, which C++ does not
    // allow.
    std::memcpy(&bits, &v[i], 4);
    for (int k = 0; k < 4; ++k) b[i * 4 + k] = static_cast<std::uint8_t>(bits >> (8 * k));
  }
  return b;
}

// Binds twelve consecutive parameters beginning at `first`, in the column order of the two INSERT
// statements. With first = 1 they take 1 to 12; with first = 2 they take 2 to 13 and leave 1 for
// the id. Changing the order here means changing both statements.
void bind_new(Statement& st, int first, const NewMeetingSpeaker& s) {
  std::optional<Blob> emb;
  std::optional<std::int64_t> dim;
  // The blob and its dimension are set together or not at all. The dimension counts floats, not
  // bytes: 256 floats give a dimension of 256 and a blob of 1024 bytes.
  if (s.embedding) {
    emb = embedding_bytes(*s.embedding);
    dim = static_cast<std::int64_t>(s.embedding->size());
  }
  // Read once, so that created_at and updated_at of a new row are identical.
  auto now = rfc3339(now_utc());
  const int i = first;
  st.bind(i, s.meeting_id);
  st.bind(i + 1, s.source_cluster_key);
  st.bind(i + 2, s.display_order);
  st.bind(i + 3, s.placeholder_label);
  st.bind(i + 4, s.bound_profile_id);
  st.bind(i + 5, s.binding_source);
  st.bind(i + 6, emb);
  st.bind(i + 7, dim);
  st.bind(i + 8, now);
  st.bind(i + 9, now);
  st.bind(i + 10, s.preview_start_seconds);
  st.bind(i + 11, s.preview_end_seconds);
}
}  // namespace

// The id breaks ties between speakers with the same display_order, which keeps the list in a
// stable order. A meeting without speakers gives an empty vector, not an error.
Result<std::vector<MeetingSpeakerRow>> list_by_meeting(Connection& conn, const std::string& meeting_id) {
  CORVANE_TRY(st,
              conn.prepare(std::string(kSelectColumns) + "WHERE meeting_id = ?\nORDER BY display_order ASC, id ASC"));
  st.bind_all(meeting_id);
  std::vector<MeetingSpeakerRow> out;
  for (;;) {
    CORVANE_TRY(has, st.step());
    if (!has) break;
    CORVANE_TRY(r, decode(st));
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<MeetingSpeakerRow>> list_by_meeting(const PoolPtr& pool, const std::string& meeting_id) {
  CORVANE_TRY(c, pool->acquire());
  return list_by_meeting(c.get(), meeting_id);
}

// A speaker to whom no line counts has no entry in the map, so callers have to treat a missing id
// as zero segments.
Result<std::map<std::int64_t, SpeakerSegmentStats>> get_meeting_speaker_stats(Connection& conn,
                                                                              const std::string& meeting_id) {
  CORVANE_TRY(st, conn.prepare(kStats));
  st.bind_all(meeting_id);
  std::map<std::int64_t, SpeakerSegmentStats> out;
  for (;;) {
    CORVANE_TRY(has, st.step());
    if (!has) break;
    CORVANE_TRY(id, st.int64("speaker_id"));
    CORVANE_TRY(n, st.int64("segment_count"));
    CORVANE_TRY(d, st.real("total_duration"));
    out[id] = {n, d};
  }
  return out;
}

Result<std::map<std::int64_t, SpeakerSegmentStats>> get_meeting_speaker_stats(const PoolPtr& pool,
                                                                              const std::string& meeting_id) {
  CORVANE_TRY(c, pool->acquire());
  return get_meeting_speaker_stats(c.get(), meeting_id);
}

// Reads by position: column 0 is the id and column 1 the label, as listed in the SELECT.
Result<std::map<std::int64_t, std::string>> list_speaker_labels(const PoolPtr& pool, const std::string& meeting_id) {
  CORVANE_TRY(c, pool->acquire());
  CORVANE_TRY(st, c->prepare("SELECT id, placeholder_label FROM meeting_speakers WHERE meeting_id = ?"));
  st.bind_all(meeting_id);
  std::map<std::int64_t, std::string> out;
  for (;;) {
    CORVANE_TRY(has, st.step());
    if (!has) break;
    CORVANE_TRY(id, st.int64(0));
    CORVANE_TRY(label, st.text(1));
    out[id] = std::move(label);
  }
  return out;
}

// An unknown id is not an error: it gives an empty optional, and errors are left for database
// failures.
Result<std::optional<MeetingSpeakerRow>> find_meeting_speaker(const PoolPtr& pool, std::int64_t speaker_id) {
  CORVANE_TRY(c, pool->acquire());
  CORVANE_TRY(st, c->prepare(std::string(kSelectColumns) + "WHERE id = ?"));
  st.bind_all(speaker_id);
  CORVANE_TRY(has, st.step());
  if (!has) return std::optional<MeetingSpeakerRow>();
  CORVANE_TRY(r, decode(st));
  return std::optional<MeetingSpeakerRow>(std::move(r));
}

// COUNT(*) yields one row even when nothing matches, so the result of step() needs no check for a
// missing row. An unknown id and an id from another meeting both give false.
Result<bool> speaker_belongs_to_meeting(const PoolPtr& pool, const std::string& meeting_id, std::int64_t speaker_id) {
  CORVANE_TRY(c, pool->acquire());
  CORVANE_TRY(st, c->prepare("SELECT COUNT(*) FROM meeting_speakers WHERE id = ? AND meeting_id = ?"));
  st.bind_all(speaker_id, meeting_id);
  CORVANE_CHECK(st.step());
  CORVANE_TRY(n, st.int64(0));
  return n > 0;
}

// One above the highest order in use; gaps are not filled. Orders 0, 1 and 4 give 5, and a meeting
// without speakers gives -1 + 1 = 0.
Result<std::int64_t> next_display_order(const PoolPtr& pool, const std::string& meeting_id) {
  CORVANE_TRY(c, pool->acquire());
  CORVANE_TRY(st, c->prepare("SELECT COALESCE(MAX(display_order), -1) AS max_display_order FROM meeting_speakers WHERE "
                             "meeting_id = ?"));
  st.bind_all(meeting_id);
  CORVANE_CHECK(st.step());
  CORVANE_TRY(n, st.int64("max_display_order"));
  return n + 1;
}

// Returns the id SQLite gave the new row. That id is kept per connection, so it has to be read on
// the same connection and before another insert there.
Result<std::int64_t> insert_meeting_speaker(Connection& conn, const NewMeetingSpeaker& s) {
  CORVANE_TRY(st,
              conn.prepare("INSERT INTO meeting_speakers (\n"
                           "    meeting_id, source_cluster_key, display_order, placeholder_label,\n"
                           "    bound_profile_id, binding_source, embedding, embedding_dim, created_at, updated_at,\n"
                           "    preview_start_seconds, preview_end_seconds\n"
                           ")\n"
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  bind_new(st, 1, s);
  CORVANE_CHECK(st.execute());
  return conn.last_insert_rowid();
}

// For a caller that has to keep a known id. The id takes parameter 1, which shifts the shared
// parameters up by one.
Status insert_meeting_speaker_with_id(Connection& conn, std::int64_t id, const NewMeetingSpeaker& s) {
  CORVANE_TRY(st,
              conn.prepare("INSERT INTO meeting_speakers (\n"
                           "    id, meeting_id, source_cluster_key, display_order, placeholder_label,\n"
                           "    bound_profile_id, binding_source, embedding, embedding_dim, created_at, updated_at,\n"
                           "    preview_start_seconds, preview_end_seconds\n"
                           ")\n"
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  st.bind(1, id);
  bind_new(st, 2, s);
  CORVANE_CHECK(st.execute());
  return ok_status();
}

// Maps cluster key to speaker id. Rows without a key are filtered out in the query, which is why
// the key can be read as plain text below.
Result<std::map<std::string, std::int64_t>> cluster_speaker_ids(Connection& conn, const std::string& meeting_id) {
  CORVANE_TRY(st, conn.prepare(
                      "SELECT id, source_cluster_key FROM meeting_speakers WHERE meeting_id = ? AND source_cluster_key "
                      "IS NOT NULL"));
  st.bind_all(meeting_id);
  std::map<std::string, std::int64_t> out;
  for (;;) {
    CORVANE_TRY(has, st.step());
    if (!has) break;
    CORVANE_TRY(key, st.text("source_cluster_key"));
    CORVANE_TRY(id, st.int64("id"));
    out[std::move(key)] = id;
  }
  return out;
}

// Removes only the speakers that came with a cluster key; those whose key is NULL stay.
Status delete_cluster_speakers(Connection& conn, const std::string& meeting_id) {
  CORVANE_TRY(st, conn.prepare("DELETE FROM meeting_speakers WHERE meeting_id = ? AND source_cluster_key IS NOT NULL"));
  st.bind_all(meeting_id);
  CORVANE_CHECK(st.execute());
  return ok_status();
}

Status update_placeholder_label(Connection& conn, std::int64_t speaker_id, const std::string& label) {
  CORVANE_TRY(st, conn.prepare("UPDATE meeting_speakers\n"
                               "SET placeholder_label = ?,\n"
                               "    updated_at = ?\n"
                               "WHERE id = ?"));
  st.bind_all(label, rfc3339(now_utc()), speaker_id);
  CORVANE_CHECK(st.execute());
  return ok_status();
}

// Reads the speakers and statistics on the transaction's own connection, so the validator judges
// the same state that the updates then change. Every failure returns before commit().
StatusOf<SpeakerReviewError> commit_speaker_review(const PoolPtr& pool, const std::string& meeting_id,
                                                   const SpeakerChanges& changes,
                                                   const SpeakerReviewValidator& validate) {
  auto db_error = [](const DbError& e) { return SpeakerReviewError{std::nullopt, e}; };
  auto tx = Transaction::begin(pool);
  if (!tx) return db_error(tx.error());
  auto roster = list_by_meeting(tx->conn(), meeting_id);
  // The only path that sets roster_unread, which lets the caller tell a failed read of the
  // speakers from a later database error.
  if (!roster) return SpeakerReviewError{std::nullopt, roster.error(), true};
  auto stats = get_meeting_speaker_stats(tx->conn(), meeting_id);
  if (!stats) return db_error(stats.error());
  // An empty validator skips the check. A refusal is handed back unchanged, before any write.
  if (validate) {
    if (auto valid = validate(meeting_id, changes, *roster, *stats); !valid) return valid.error();
  }
  auto now = rfc3339(now_utc());
  // Renames find their row by meeting and cluster key, not by id, and store the name without
  // surrounding white space.
  for (const auto& r : changes.renames) {
    auto st = tx->conn().prepare(
        "UPDATE meeting_speakers SET placeholder_label = ?, updated_at = ? WHERE meeting_id = ? AND "
        "source_cluster_key = ?");
    if (!st) return db_error(st.error());
    st->bind_all(std::string(trim_unicode(r.display_name)), now, meeting_id, r.cluster_key);
    if (auto e = st->execute(); !e) return db_error(e.error());
  }
  // Merges run in list order and see each other's results: 3 into 5 followed by 5 into 8 leaves
  // the lines of 3 with 8. Only the assigned id is written; the detected id and the source's own
  // speaker row stay as they are.
  for (const auto& m : changes.merges) {
    for (std::int64_t source : m.sources) {
      auto st = tx->conn().prepare(
          "UPDATE transcripts SET assigned_meeting_speaker_id = ? WHERE meeting_id = ? AND "
          "COALESCE(assigned_meeting_speaker_id, detected_meeting_speaker_id) = ?");
      if (!st) return db_error(st.error());
      st->bind_all(m.target, meeting_id, source);
      auto n = st->execute();
      if (!n) return db_error(n.error());
      // A source without lines means the review no longer matches the transcript, so the whole
      // review is given up. Listing a source twice ends here too, since the first pass has already
      // moved its lines to another target.
      if (*n == 0) return SpeakerReviewError{std::string("stale_merge_source"), std::nullopt};
    }
  }
  if (auto c = tx->commit(); !c) return db_error(c.error());
  return Unit{};
}

}  // namespace corvane::database::meeting_speakers
