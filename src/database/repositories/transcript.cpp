/*
 * Stores a meeting's transcript segments in SQLite, then searches, edits and classifies them.
 * Inserts share one row writer, while sequence ids or, failing those, overlapping time spans
 * decide whether a segment is already stored. Searches turn the query into an escaped LIKE
 * pattern, take candidates from a search index where one can answer, and cut the hits down to
 * snippets; one of them also covers meeting titles and speaker names. Edits that change a row also
 * mark the meeting's transcript as changed. Functions that take a Connection open no transaction
 * of their own, while those that take a pool acquire their connection or transaction themselves.
 */
#include "database/repositories/transcript.hpp"
#include "database/repositories/meeting.hpp"
#include "database/search_index.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "audio/persistence/channel_labels.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "database/folder_path.hpp"
#include "database/text.hpp"

namespace fs = std::filesystem;

namespace corvane::database::transcripts {

namespace {
constexpr const char* kLog = "app_lib::database::repositories::transcript";
// 2^63, the first value that no longer fits the signed 64-bit integer the id is stored as.
constexpr std::uint64_t kMaxSeq = 1ULL << 63;

// The form in which a sequence id is stored and compared. An id of 2^63 or more counts as absent,
// because the cast would turn it negative; such a segment is inserted with a NULL sequence_id and
// is treated by the merge as having no id.
std::optional<std::int64_t> stored_sequence(const TranscriptSegment& s) {
  if (!s.sequence_id || *s.sequence_id >= kMaxSeq) return std::nullopt;
  return static_cast<std::int64_t>(*s.sequence_id);
}
}  // namespace

// Reads by column name, so a query may order its columns freely but must select each one named
// here. The values are fetched before the row is filled, and the first column that fails to read
// ends the decoding with its error, so no half-filled row gets out.
Result<TranscriptRow> decode_transcript_row(const Statement& st) {
  TranscriptRow r;
  CORVANE_TRY(id, st.text("id"));
  CORVANE_TRY(mid, st.text("meeting_id"));
  CORVANE_TRY(text, st.text("transcript"));
  CORVANE_TRY(ts, st.text("timestamp"));
  CORVANE_TRY(summary, st.opt_text("summary"));
  CORVANE_TRY(actions, st.opt_text("action_items"));
  CORVANE_TRY(keys, st.opt_text("key_points"));
  CORVANE_TRY(start, st.opt_real("audio_start_time"));
  CORVANE_TRY(end, st.opt_real("audio_end_time"));
  CORVANE_TRY(dur, st.opt_real("duration"));
  CORVANE_TRY(speaker, st.opt_text("speaker"));
  CORVANE_TRY(det, st.opt_int64("detected_meeting_speaker_id"));
  CORVANE_TRY(ass, st.opt_int64("assigned_meeting_speaker_id"));
  CORVANE_TRY(words, st.opt_text("words"));
  r.id = std::move(id);
  r.meeting_id = std::move(mid);
  r.transcript = std::move(text);
  r.timestamp = std::move(ts);
  r.summary = std::move(summary);
  r.action_items = std::move(actions);
  r.key_points = std::move(keys);
  r.audio_start_time = start;
  r.audio_end_time = end;
  r.duration = dur;
  r.speaker = std::move(speaker);
  r.detected_meeting_speaker_id = det;
  r.assigned_meeting_speaker_id = ass;
  r.words = std::move(words);
  return r;
}

// Takes the row by value so that its strings can be moved out. The meeting id, summary, action
// items and key points are dropped, and the words are decoded from their stored text only when the
// row has some.
MeetingTranscript to_meeting_transcript(TranscriptRow row) {
  MeetingTranscript t;
  t.id = std::move(row.id);
  t.text = std::move(row.transcript);
  t.timestamp = std::move(row.timestamp);
  t.audio_start_time = row.audio_start_time;
  t.audio_end_time = row.audio_end_time;
  t.duration = row.duration;
  t.speaker = std::move(row.speaker);
  t.detected_meeting_speaker_id = row.detected_meeting_speaker_id;
  t.assigned_meeting_speaker_id = row.assigned_meeting_speaker_id;
  if (row.words) t.words = decode_words(*row.words);
  return t;
}

// The one place that writes a new transcript row. The id is freshly generated on each call, so
// inserting the same segment twice gives two rows; keeping duplicates out is the caller's job.
// Missing words and an unusable sequence id are bound as empty optionals.
static Result<std::string> insert_row(Connection& conn, const std::string& meeting_id, const TranscriptSegment& s) {
  CORVANE_TRY(
      st,
      conn.prepare("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, "
                   "duration, speaker, words, sequence_id)\n         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  std::optional<std::string> words;
  if (s.words) words = encode_words(*s.words);
  std::string id = "transcript-" + uuid_v4();
  st.bind_all(id, meeting_id, s.text, s.timestamp, s.audio_start_time, s.audio_end_time, s.duration, s.speaker, words,
              stored_sequence(s));
  CORVANE_CHECK(st.execute());
  return id;
}

Result<std::int64_t> insert_transcript_segment(Connection& conn, const std::string& meeting_id,
                                               const TranscriptSegment& segment) {
  CORVANE_CHECK(insert_row(conn, meeting_id, segment));
  return conn.changes();
}

// Collects what the presence checks need in one pass. A row adds its sequence id only when it has
// one, and a span only when both times are set, so the two lists can differ in length and their
// positions do not correspond.
static Result<StoredSpans> read_stored(Connection& conn, const std::string& meeting_id, std::size_t* rows) {
  CORVANE_TRY(
      st, conn.prepare("SELECT sequence_id, audio_start_time, audio_end_time FROM transcripts WHERE meeting_id = ?"));
  st.bind_all(meeting_id);
  StoredSpans s;
  std::size_t n = 0;
  for (;;) {
    CORVANE_TRY(has, st.step());
    if (!has) break;
    ++n;
    CORVANE_TRY(seq, st.opt_int64(0));
    CORVANE_TRY(a, st.opt_real(1));
    CORVANE_TRY(b, st.opt_real(2));
    if (seq) s.sequence_ids.push_back(*seq);
    if (a && b) s.spans.emplace_back(*a, *b);
  }
  // True only when no row lacked a time: three rows of which one has no end give two spans, hence
  // false. A meeting without rows gives 0 == 0, hence true.
  s.all_timed = s.spans.size() == n;
  if (rows) *rows = n;
  return s;
}

// Picks the candidates in one of three ways, depending on the stored rows, and inserts them only
// afterwards. The candidates point into `segments`, which outlives them.
Result<std::uint64_t> insert_missing_transcript_segments(Connection& conn, const std::string& meeting_id,
                                                         const std::vector<TranscriptSegment>& segments) {
  std::size_t rows = 0;
  CORVANE_TRY(stored, read_stored(conn, meeting_id, &rows));
  std::vector<const TranscriptSegment*> candidates;
  if (rows > 0 && stored.sequence_ids.empty()) {
    // Rows stored before sequence ids existed cannot be matched by id; keep
    // the segments their time spans do not already cover.
    CV_INFO(kLog, "[FINALIZE] legacy_rows_without_sequence_id meeting={}", meeting_id);
    for (const auto& s : segments) {
      // The id list is passed empty because no stored row has one, so time alone decides. Only New
      // is taken: when a stored row lacks a time, the answer is at best Unproven and nothing is
      // added, which avoids duplicating speech that row may hold.
      if (classify_disk_segment(s, {}, stored.spans, stored.all_timed) == SegmentPresence::New) candidates.push_back(&s);
    }
  } else if (rows == 0) {
    // With nothing stored there is nothing to compare against, so the whole list goes in,
    // including segments without an id and repeats within the list.
    for (const auto& s : segments) candidates.push_back(&s);
  } else {
    // Seeding the set with the stored ids lets one insert test cover both a stored id and a repeat
    // within the list. With 1 and 2 stored, incoming 2, 3, 3 adds a single row for 3. A segment
    // without a usable id is left out, since nothing here could show that it is missing.
    std::set<std::int64_t> seen(stored.sequence_ids.begin(), stored.sequence_ids.end());
    for (const auto& s : segments) {
      auto seq = stored_sequence(s);
      if (seq && seen.insert(*seq).second) candidates.push_back(&s);
    }
  }
  // The first failed insert returns its error and leaves the rows before it in place, unless the
  // caller runs this inside a transaction and rolls back.
  for (const auto* s : candidates) CORVANE_CHECK(insert_row(conn, meeting_id, *s));
  return static_cast<std::uint64_t>(candidates.size());
}

// Compares the segments only with each other, not with rows already stored, so running it again on
// the same meeting stores them again. Segments without a usable sequence id cannot be recognised
// as repeats and are all inserted.
Result<std::uint64_t> insert_transcript_segments(Connection& conn, const std::string& meeting_id,
                                                 const std::vector<TranscriptSegment>& segments) {
  std::set<std::int64_t> seen;
  std::uint64_t n = 0;
  for (const auto& s : segments) {
    auto seq = stored_sequence(s);
    if (seq && !seen.insert(*seq).second) continue;
    CORVANE_CHECK(insert_row(conn, meeting_id, s));
    ++n;
  }
  return n;
}

// Finds the match in the lower-cased text but cuts the original, so that letter case survives.
// Positions are carried over as character counts, because lower-casing can change how many bytes a
// character takes and a byte offset could then split one.
std::string build_search_snippet(const std::string& text, const std::string& query) {
  std::string lt = unicode_lower(text);
  std::string lq = unicode_lower(query);
  auto pos = lt.find(lq);
  // Without a match the snippet is the start of the text, up to 200 characters, with no dots to
  // show the cut.
  if (pos == std::string::npos) return text.substr(0, char_offset(text, 200));
  std::size_t m = char_count(std::string_view(lt).substr(0, pos));
  std::size_t q = char_count(lq);
  // Keeps 100 characters on either side of the match. A 5-character match at character 250 gives s
  // = 150 and e = 355, with dots in front, and behind if the text is longer than 355. A match at
  // 40 gives s = 0 and no leading dots; the test also keeps the unsigned subtraction from
  // wrapping.
  std::size_t s = m > 100 ? m - 100 : 0;
  std::size_t e = m + q + 100;
  std::size_t bs = char_offset(text, s);
  std::size_t be = char_offset(text, e);
  std::string out;
  if (s > 0) out += "...";
  out += text.substr(bs, be - bs);
  if (char_count(text) > e) out += "...";
  return out;
}

std::string like_pattern(const std::string& query) {
  std::string lower = unicode_lower(query);
  std::string out = "%";
  // Going byte by byte is sound for UTF-8, as these three ASCII characters never occur inside a
  // multi-byte one. "50%_a" becomes "%50\%\_a%". An empty query becomes "%%", which matches any
  // text, so the searches turn blank queries away first.
  for (char c : lower) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

Result<std::vector<SegmentHit>> find_transcript_segments(Connection& c, const SegmentSearch& search) {
  std::vector<SegmentHit> out;
  if (is_blank(search.text)) return out;
  // The pattern goes through CAST: SQLite prepares a statement whose LIKE
  // pattern is a bare parameter anew whenever a value is bound to it (it may
  // plan a prefix range from the value), which would undo the connection's
  // cache of prepared statements on every search.
  const std::string pattern = like_pattern(search.text);
  // No phrase means the index cannot answer this text; the readiness check is then skipped and the
  // full scan runs.
  const auto phrase = transcript_search_phrase(search.text);
  const bool indexed = phrase && transcript_search_index_ready(c);
  std::string sql = indexed ? "SELECT m.id, m.title, t.transcript, t.timestamp, t.audio_start_time\n"
                              "             FROM transcripts_search s\n"
                              "             JOIN transcripts t ON t.rowid = s.rowid\n"
                              "             JOIN meetings m ON m.id = t.meeting_id\n"
                              "             WHERE transcripts_search MATCH ?\n"
                              "             AND LOWER(t.transcript) LIKE CAST(? AS TEXT) ESCAPE '\\'"
                            : "SELECT m.id, m.title, t.transcript, t.timestamp, t.audio_start_time\n"
                              "             FROM meetings m\n"
                              "             JOIN transcripts t ON m.id = t.meeting_id\n"
                              "             WHERE LOWER(t.transcript) LIKE CAST(? AS TEXT) ESCAPE '\\'";
  // The ids travel as one JSON array in a single parameter, so the SQL stays the same however many
  // there are and the prepared statement can be reused. An empty list matches no meeting, unlike
  // an unset one, which leaves out the filter.
  if (search.meetings) sql += "\n             AND m.id IN (SELECT value FROM json_each(?))";
  // Without an order of its own the scan returns the segments in rowid
  // order; the index is asked for the same.
  if (search.by_audio_start) sql += "\n             ORDER BY t.audio_start_time, t.id";
  else if (indexed) sql += "\n             ORDER BY s.rowid";
  if (search.page) sql += "\n             LIMIT ? OFFSET ?";
  CORVANE_TRY(st, c.prepare(sql));
  // Parameters are numbered by their place in the SQL, so the binds must follow the order in which
  // the clauses were appended: phrase, pattern, meetings, limit, offset. A new clause needs its
  // bind at the matching place.
  int at = 1;
  if (indexed) st.bind(at++, *phrase);
  st.bind(at++, pattern);
  if (search.meetings) st.bind(at++, nlohmann::ordered_json(*search.meetings).dump());
  if (search.page) {
    st.bind(at++, search.page->first);
    st.bind(at++, search.page->second);
  }
  for (;;) {
    CORVANE_TRY(has, st.step());
    if (!has) break;
    SegmentHit hit;
    CORVANE_TRY(id, st.text(0));
    CORVANE_TRY(title, st.text(1));
    CORVANE_TRY(text, st.text(2));
    CORVANE_TRY(ts, st.text(3));
    CORVANE_TRY(start, st.opt_real(4));
    hit.meeting_id = std::move(id);
    hit.title = std::move(title);
    hit.text = std::move(text);
    hit.timestamp = std::move(ts);
    hit.audio_start_time = start;
    out.push_back(std::move(hit));
  }
  return out;
}

// The UI's form of the hits: the text cut to the match and its surroundings.
static std::vector<TranscriptSearchResult> with_snippets(std::vector<SegmentHit> hits, const std::string& query) {
  std::vector<TranscriptSearchResult> out;
  out.reserve(hits.size());
  for (auto& h : hits)
    out.push_back({std::move(h.meeting_id), std::move(h.title), build_search_snippet(h.text, query),
                   std::move(h.timestamp), h.audio_start_time});
  return out;
}

// The meetings whose title contains `query` (`pattern` as like_pattern
// makes of it), newest first: one hit each, the title as its context.
// Candidates come from the title index when it is ready and can answer the
// query, each kept only when its LIKE test holds, so the rows are exactly
// those of the scan of every title (which runs otherwise).
static Result<std::vector<TranscriptSearchResult>> title_search(Connection& c, const std::string& query,
                                                                const std::string& pattern) {
  const auto phrase = transcript_search_phrase(query);
  const bool indexed = phrase && meeting_title_search_index_ready(c);
  CORVANE_TRY(st, c.prepare(indexed ? "SELECT m.id, m.title, m.created_at FROM meeting_titles_search s\n"
                                      "             JOIN meetings m ON m.rowid = s.rowid\n"
                                      "             WHERE meeting_titles_search MATCH ?\n"
                                      "             AND LOWER(m.title) LIKE CAST(? AS TEXT) ESCAPE '\\'\n"
                                      "             ORDER BY m.created_at DESC, m.id"
                                    : "SELECT id, title, created_at FROM meetings\n"
                                      "             WHERE LOWER(title) LIKE CAST(? AS TEXT) ESCAPE '\\'\n"
                                      "             ORDER BY created_at DESC, id"));
  int at = 1;
  if (indexed) st.bind(at++, *phrase);
  st.bind(at++, pattern);
  std::vector<TranscriptSearchResult> out;
  for (;;) {
    CORVANE_TRY(has, st.step());
    if (!has) break;
    TranscriptSearchResult r;
    CORVANE_TRY(id, st.text(0));
    CORVANE_TRY(title, st.text(1));
    CORVANE_TRY(created, st.text(2));
    r.id = std::move(id);
    // Copied before the next line moves the string away; the other way round the context would
    // lose its text.
    r.match_context = title;
    r.title = std::move(title);
    r.timestamp = std::move(created);
    r.kind = SearchHitKind::Title;
    out.push_back(std::move(r));
  }
  return out;
}

// Searches segment text only, without titles or speaker names. A blank query is answered before a
// connection is taken.
Result<std::vector<TranscriptSearchResult>> search_transcripts_paged(const PoolPtr& pool, const std::string& query,
                                                                     std::int64_t limit, std::int64_t offset) {
  if (is_blank(query)) return std::vector<TranscriptSearchResult>{};
  CORVANE_TRY(c, pool->acquire());
  SegmentSearch search;
  search.text = query;
  search.by_audio_start = true;
  search.page = std::pair{limit, offset};
  CORVANE_TRY(hits, find_transcript_segments(*c, search));
  return with_snippets(std::move(hits), query);
}

// Gathers hits in a fixed order: titles, segment text, diarized speakers, channel names. An error
// in the first two fails the call, while one in the speaker steps is logged and costs only that
// step's hits. The groups are neither sorted together nor merged, so one meeting can appear in
// several.
Result<std::vector<TranscriptSearchResult>> search_transcripts_with_speakers(const PoolPtr& pool,
                                                                             const std::string& query,
                                                                             bool speaker_search,
                                                                             const fs::path& recordings_root) {
  if (is_blank(query)) return std::vector<TranscriptSearchResult>{};
  // The query matches literally: % and _ are escaped as in the paged search.
  std::string pattern = like_pattern(query);
  // Used for the names compared in C++. It is trimmed, while the pattern keeps any spaces around
  // the query.
  std::string needle = unicode_lower(std::string(trim_unicode(query)));
  std::vector<TranscriptSearchResult> out;
  {
    // The enclosing block ends this connection handle's life before the speaker steps acquire
    // their own, so the call does not hold two at once.
    CORVANE_TRY(c, pool->acquire());
    CORVANE_TRY(titles, title_search(*c, query, pattern));
    CORVANE_TRY(hits, find_transcript_segments(*c, SegmentSearch{query, std::nullopt, false, std::nullopt}));
    out = std::move(titles);
    for (auto& hit : with_snippets(std::move(hits), query)) out.push_back(std::move(hit));
  }
  if (!speaker_search) return out;

  // The speaker hits join the answer only when every row read: a row that
  // fails costs the whole step, never a part of it.
  std::vector<TranscriptSearchResult> speaker_hits;
  // A lambda, so that CORVANE_TRY returns from this step and not from the whole search. In its
  // query an assigned speaker outranks the detected one, EXISTS drops speakers left without a
  // line, and the LEFT JOIN keeps those not bound to a profile. The two subqueries give the
  // timestamp and start time by which the hit is placed, ordered by audio start.
  auto diarized = [&]() -> Status {
    CORVANE_TRY(c, pool->acquire());
    CORVANE_TRY(
        st, c->prepare("SELECT ms.meeting_id, m.title, ms.placeholder_label, sp.display_name,\n"
                       "    (SELECT t.timestamp FROM transcripts t\n"
                       "        WHERE t.meeting_id = ms.meeting_id\n"
                       "        AND COALESCE(t.assigned_meeting_speaker_id, t.detected_meeting_speaker_id) = ms.id\n"
                       "        ORDER BY t.audio_start_time ASC LIMIT 1),\n"
                       "    (SELECT t.audio_start_time FROM transcripts t\n"
                       "        WHERE t.meeting_id = ms.meeting_id\n"
                       "        AND COALESCE(t.assigned_meeting_speaker_id, t.detected_meeting_speaker_id) = ms.id\n"
                       "        ORDER BY t.audio_start_time ASC LIMIT 1)\n"
                       "    FROM meeting_speakers ms\n"
                       "    JOIN meetings m ON m.id = ms.meeting_id\n"
                       "    LEFT JOIN speaker_profiles sp ON sp.id = ms.bound_profile_id\n"
                       "    WHERE (LOWER(ms.placeholder_label) LIKE ? ESCAPE '\\' OR LOWER(COALESCE(sp.display_name, "
                       "'')) LIKE ? ESCAPE '\\')\n"
                       "    AND EXISTS (\n"
                       "        SELECT 1 FROM transcripts t\n"
                       "        WHERE t.meeting_id = ms.meeting_id\n"
                       "        AND COALESCE(t.assigned_meeting_speaker_id, t.detected_meeting_speaker_id) = ms.id\n"
                       "    )"));
    st.bind_all(pattern, pattern);
    for (;;) {
      CORVANE_TRY(has, st.step());
      if (!has) break;
      CORVANE_TRY(mid, st.text(0));
      CORVANE_TRY(title, st.text(1));
      CORVANE_TRY(placeholder, st.text(2));
      CORVANE_TRY(display, st.opt_text(3));
      CORVANE_TRY(ts, st.opt_text(4));
      CORVANE_TRY(start, st.opt_real(5));
      // Shows the name that matched. With placeholder "Speaker 2" and profile "Anna", the query
      // "ann" gives "Speaker: Anna", while "speaker" gives "Speaker: Speaker 2".
      std::string label = placeholder;
      if (display && unicode_lower(*display).find(needle) != std::string::npos) label = *display;
      speaker_hits.push_back(
          {std::move(mid), std::move(title), "Speaker: " + label, ts.value_or(""), start, SearchHitKind::Speaker});
    }
    return ok_status();
  };
  if (auto r = diarized(); !r) {
    CV_WARN(kLog, "Diarization speaker search failed, skipping: {}", r.error().text());
  } else {
    for (auto& hit : speaker_hits) out.push_back(std::move(hit));
  }

  // One meeting's lines that have no diarized speaker, summed up by channel.
  struct ChannelRow {
    std::string id, title;
    std::optional<std::string> folder;
    std::optional<double> mic_start, sys_start;
    std::int64_t mic_count = 0, sys_count = 0;
    std::optional<std::string> first_ts;
  };
  std::vector<ChannelRow> rows;
  // Takes only lines with neither an assigned nor a detected speaker, as the step above answers
  // for the others. The query cannot filter by name, because the names come from the channel
  // labels looked up below, so it returns each meeting with such lines. A CASE without ELSE yields
  // NULL, which MIN and COUNT ignore; that keeps the two channels apart within one group.
  auto channel = [&]() -> Status {
    CORVANE_TRY(c, pool->acquire());
    CORVANE_TRY(st,
                c->prepare("SELECT m.id, m.title, m.folder_path,\n"
                           "    MIN(CASE WHEN t.speaker = 'mic' THEN t.audio_start_time END),\n"
                           "    MIN(CASE WHEN t.speaker = 'system' THEN t.audio_start_time END),\n"
                           "    COUNT(CASE WHEN t.speaker = 'mic' THEN 1 END),\n"
                           "    COUNT(CASE WHEN t.speaker = 'system' THEN 1 END),\n"
                           "    MIN(t.timestamp)\n"
                           "    FROM meetings m\n"
                           "    JOIN transcripts t ON t.meeting_id = m.id\n"
                           "    WHERE t.speaker IN ('mic', 'system')\n"
                           "    AND COALESCE(t.assigned_meeting_speaker_id, t.detected_meeting_speaker_id) IS NULL\n"
                           "    GROUP BY m.id, m.title, m.folder_path"));
    for (;;) {
      CORVANE_TRY(has, st.step());
      if (!has) break;
      ChannelRow r;
      CORVANE_TRY(id, st.text(0));
      CORVANE_TRY(title, st.text(1));
      CORVANE_TRY(folder, st.opt_text(2));
      CORVANE_TRY(ms, st.opt_real(3));
      CORVANE_TRY(ss, st.opt_real(4));
      CORVANE_TRY(mc, st.int64(5));
      CORVANE_TRY(sc, st.int64(6));
      CORVANE_TRY(ts, st.opt_text(7));
      r.id = std::move(id);
      r.title = std::move(title);
      r.folder = std::move(folder);
      r.mic_start = ms;
      r.sys_start = ss;
      r.mic_count = mc;
      r.sys_count = sc;
      r.first_ts = std::move(ts);
      rows.push_back(std::move(r));
    }
    return ok_status();
  };
  // Rows read before the failure are dropped, while the hits gathered by the earlier steps are
  // still returned.
  if (auto r = channel(); !r) {
    CV_WARN(kLog, "Channel-label speaker search failed, skipping: {}", r.error().text());
    return out;
  }
  // Runs after the lambda has let go of its connection, so none is held during the label lookups.
  for (const auto& r : rows) {
    const auto labels = audio::persistence::meeting_channel_labels(
        r.folder ? resolve_stored_folder(*r.folder, recordings_root) : std::nullopt);
    const std::string& host = labels.mic;
    const std::string& guest = labels.system;
    // A label counts only if the meeting has lines on that channel. If both labels match, the
    // meeting gives two hits, each with its own channel's start time but sharing the earliest
    // timestamp of the two.
    if (r.mic_count > 0 && unicode_lower(host).find(needle) != std::string::npos)
      out.push_back({r.id, r.title, "Speaker: " + host, r.first_ts.value_or(""), r.mic_start, SearchHitKind::Channel});
    if (r.sys_count >= 1 && unicode_lower(guest).find(needle) != std::string::npos)
      out.push_back({r.id, r.title, "Speaker: " + guest, r.first_ts.value_or(""), r.sys_start, SearchHitKind::Channel});
  }
  return out;
}

// Applies the updates in one transaction: either all take effect or none. `sql` must take text,
// line id and meeting id in that order. An id that does not belong to the meeting matches no row
// and adds 0 to the total without being an error. `speaker` only chooses the log wording.
static Result<std::uint64_t> edit_rows(const PoolPtr& pool, const std::string& meeting_id,
                                       const std::vector<TextUpdate>& updates, const char* sql, bool speaker) {
  CORVANE_TRY(tx, Transaction::begin(pool));
  std::uint64_t total = 0;
  for (const auto& u : updates) {
    // The lambda catches the error of prepare or execute in `r`; a plain CORVANE_TRY would leave
    // the function before the log line and the explicit rollback.
    auto r = [&]() -> Result<std::int64_t> {
      CORVANE_TRY(st, tx.conn().prepare(sql));
      st.bind_all(u.text, u.id, meeting_id);
      return st.execute();
    }();
    if (!r) {
      if (speaker) {
        CV_ERROR(kLog, "Failed to update speaker for transcript {} in meeting {}: {}", u.id, meeting_id, r.error().text());
      } else {
        CV_ERROR(kLog, "Failed to update transcript {} for meeting {}: {}", u.id, meeting_id, r.error().text());
      }
      // If the rollback fails too, its error is returned in place of the update's.
      CORVANE_CHECK(tx.rollback());
      return r.error();
    }
    total += static_cast<std::uint64_t>(*r);
  }
  // Marked inside the same transaction, so that edited lines and the change mark are committed
  // together. When no row matched, the meeting stays unmarked.
  if (total > 0) {
    if (auto marked = meetings::mark_transcript_changed(tx.conn(), meeting_id); !marked) {
      CORVANE_CHECK(tx.rollback());
      return marked.error();
    }
  }
  if (speaker) {
    CV_INFO(kLog, "Updated speaker for {} transcript segments in meeting {}", total, meeting_id);
  } else {
    CV_INFO(kLog, "Updated {} transcript segments for meeting {}", total, meeting_id);
  }
  CORVANE_CHECK(tx.commit());
  return total;
}

Result<std::uint64_t> update_transcript_texts(const PoolPtr& pool, const std::string& meeting_id,
                                              const std::vector<TextUpdate>& updates) {
  return edit_rows(pool, meeting_id, updates, "UPDATE transcripts SET transcript = ? WHERE id = ? AND meeting_id = ?",
                   false);
}

// Here TextUpdate::text carries the new speaker value, not transcript text. Only the speaker
// column changes; the assigned and detected speaker ids stay as they are.
Result<std::uint64_t> update_transcript_speakers(const PoolPtr& pool, const std::string& meeting_id,
                                                 const std::vector<TextUpdate>& updates) {
  return edit_rows(pool, meeting_id, updates, "UPDATE transcripts SET speaker = ? WHERE id = ? AND meeting_id = ?",
                   true);
}

// Without a speaker_id the column becomes NULL, and the speaker search then falls back to the
// detected speaker.
Result<std::uint64_t> set_assigned_meeting_speaker(const PoolPtr& pool, const std::string& meeting_id,
                                                   const std::string& transcript_id,
                                                   std::optional<std::int64_t> speaker_id) {
  CORVANE_TRY(c, pool->acquire());
  CORVANE_TRY(st, c->prepare("UPDATE transcripts SET assigned_meeting_speaker_id = ? WHERE id = ? AND meeting_id = ?"));
  st.bind_all(speaker_id, transcript_id, meeting_id);
  CORVANE_TRY(changed, st.execute());
  if (changed > 0) CORVANE_CHECK(meetings::mark_transcript_changed(*c, meeting_id));
  return static_cast<std::uint64_t>(changed);
}

// Tells whether insert_missing_transcript_segments would match this meeting by id. False covers
// both a meeting without rows and one whose rows all lack a sequence id.
Result<bool> has_sequenced_transcript_rows(const PoolPtr& pool, const std::string& meeting_id) {
  CORVANE_TRY(c, pool->acquire());
  CORVANE_TRY(st, c->prepare("SELECT 1 FROM transcripts WHERE meeting_id = ? AND sequence_id IS NOT NULL LIMIT 1"));
  st.bind_all(meeting_id);
  return st.step();
}


// Tries the sequence id first and then the share of the segment's time that stored spans cover. An
// id that is not found does not settle the matter: the segment can still be Stored by time.
SegmentPresence classify_disk_segment(const TranscriptSegment& segment, const std::vector<std::int64_t>& stored_ids,
                                      const std::vector<std::pair<double, double>>& spans, bool all_timed) {
  auto seq = stored_sequence(segment);
  if (seq && std::find(stored_ids.begin(), stored_ids.end(), *seq) != stored_ids.end()) return SegmentPresence::Stored;
  // Without a positive length there is no share to measure. Writing the test as a negated "greater
  // than" also sends NaN times here.
  if (!segment.audio_start_time || !segment.audio_end_time || !(*segment.audio_end_time > *segment.audio_start_time))
    return SegmentPresence::Unproven;
  double s = *segment.audio_start_time, e = *segment.audio_end_time;
  std::vector<std::pair<double, double>> kept;
  for (const auto& [a, b] : spans) {
    // Cuts the span down to the segment, so that audio outside it does not count; spans that
    // merely touch it or miss it are dropped.
    double cs = std::max(a, s), ce = std::min(b, e);
    if (ce > cs) kept.emplace_back(cs, ce);
  }
  std::sort(kept.begin(), kept.end());
  // Sweeps the sorted pieces and counts overlapping parts once. For a segment from 10 to 20 and
  // spans 8-13, 12-14 and 19-25, the pieces are 10-13, 12-14 and 19-20. They add 3, then 1 (from
  // 13 to 14), then 1, so covered is 5. The sort is needed because the cursor only moves forward.
  double cursor = s, covered = 0;
  for (const auto& [a, b] : kept) {
    double add = b - std::max(a, cursor);
    if (add > 0) covered += add;
    cursor = std::max(cursor, b);
  }
  // Half is enough: 5 of 10 seconds gives 10 >= 10, hence Stored, while 4.5 would not do.
  if (2 * covered >= e - s) return SegmentPresence::Stored;
  // A stored row without times may hold this very speech, so New is claimed only when each row's
  // span could be checked.
  return all_timed ? SegmentPresence::New : SegmentPresence::Unproven;
}

// Reads the stored rows once and judges each segment against them, writing nothing. The result
// keeps the input order and holds copies of the segments, which are not compared with each other.
// The row count lets the caller recognise a meeting with nothing stored, where timed segments come
// out as New and untimed ones as Unproven.
Result<std::pair<std::size_t, std::vector<std::pair<SegmentPresence, TranscriptSegment>>>> classify_disk_segments(
    Connection& conn, const std::string& meeting_id, const std::vector<TranscriptSegment>& segments) {
  std::size_t rows = 0;
  CORVANE_TRY(stored, read_stored(conn, meeting_id, &rows));
  std::vector<std::pair<SegmentPresence, TranscriptSegment>> out;
  out.reserve(segments.size());
  for (const auto& s : segments)
    out.emplace_back(classify_disk_segment(s, stored.sequence_ids, stored.spans, stored.all_timed), s);
  return std::make_pair(rows, std::move(out));
}

}  // namespace corvane::database::transcripts
