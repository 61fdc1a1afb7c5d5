// The meeting routes: list, read, rename and delete meetings, read their
// transcripts, label their speakers, export them, and search the
// transcripts. A meeting outside the caller's meeting scope answers exactly
// like a missing one (404); the list and the search filter by the scope in
// SQL before paging, so a scoped caller learns nothing of other meetings
// (not even through short pages).
#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "audio/persistence/channel_labels.hpp"
#include "config/records_json.hpp"
#include "core/log.hpp"
#include "core/records.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"
#include "database/folder_path.hpp"
#include "database/repositories/meeting.hpp"
#include "database/repositories/meeting_speakers.hpp"
#include "database/repositories/transcript.hpp"
#include "database/sql.hpp"
#include "database/text.hpp"
#include "gateway/api/dto.hpp"
#include "gateway/path_redaction.hpp"
#include "gateway/routes/common.hpp"
#include "gateway/routes/handlers.hpp"
#include "gateway/routes/meetings.hpp"
#include "gateway/search_answers.hpp"

namespace corvane::gateway::routes {

namespace {
constexpr const char* kLog = "app_lib::gateway::routes::meetings";
constexpr std::size_t kMaxTitleChars = 500;

std::int64_t sql_int(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

// The allow-list as the JSON array that json_each() reads.
std::string scope_ids_json(const MeetingScope& scope) {
  nlohmann::ordered_json ids = nlohmann::ordered_json::array();
  for (const auto& id : scope.ids) ids.push_back(id);
  return ids.dump();
}

GatewayError db_failure(const database::DbError& e) { return GatewayError::internal(e.text()); }

std::optional<std::string> opt_text_at(const database::Statement& st, int i) {
  if (st.is_null(i)) return std::nullopt;
  return st.text_at(i);
}

// Number of Unicode scalar values of UTF-8 text.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string export_label(const std::optional<std::string>& speaker, const std::optional<std::string>& display) {
  if (display) return *display;
  if (speaker) return *speaker;
  return "unknown";
}

// A value of one line of a rendered export (the title, a segment's time,
// label or text): each line break it holds (CR LF, CR, LF, VT, FF, NEL and
// the Unicode line and paragraph separators) and each tab becomes a blank, so
// that one segment stays one line whatever its text, and no text can pass for
// a line of its own, another segment or a heading; every other control or
// invisible format character (an escape sequence that moves the cursor up
// and clears a line, a backspace, a direction override) becomes U+FFFD, so
// that a saved export shown in a terminal draws nothing over its real lines.
std::string one_line(std::string_view text) { return text::shown_text(text, text::Breaks::Blank); }

// A summary's text keeps its own lines and tabs; nothing else of its
// controls reaches the export.
std::string summary_lines(std::string_view text) { return text::shown_text(text, text::Breaks::Kept); }

std::string segment_line(const api::TranscriptSegmentDto& s) {
  return "[" + one_line(s.timestamp) + "] " + one_line(export_label(s.speaker, s.speaker_display_name)) + ": " +
         one_line(s.text);
}

// The text of a stored summary result for the rendered exports.
std::string summary_result_to_text(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "\n" : "") + summary_result_to_text(v[i]);
    return out;
  }
  if (v.is_object()) {
    auto md = v.find("markdown");
    if (md != v.end() && md->is_string()) return md->get<std::string>();
    std::string out;
    bool first = true;
    const nlohmann::ordered_json sorted = with_sorted_keys(v);
    for (auto it = sorted.begin(); it != sorted.end(); ++it) {  // ascending byte order of the names
      if (it.key() == "MeetingName" || it.key() == "_section_order" || it.key() == "summary_json") continue;
      out += (first ? "" : "\n") + it.key() + ": " + (it->is_string() ? it->get<std::string>() : it->dump());
      first = false;
    }
    return out;
  }
  return v.dump();
}
}  // namespace

RouteResult<api::TranscriptResponse> build_transcript_response(const GatewayState& state,
                                                               const database::MeetingDetails& meeting) {
  api::TranscriptResponse t;
  t.meeting_id = meeting.id;
  t.title = meeting.title;
  std::vector<std::optional<std::int64_t>> chosen;
  bool any = false;
  for (const auto& e : meeting.transcripts) {
    t.segments.push_back(api::transcript_segment_dto_from_entry(e));
    std::optional<std::int64_t> id = e.assigned_meeting_speaker_id ? e.assigned_meeting_speaker_id
                                                                    : e.detected_meeting_speaker_id;
    if (id && *id == -1) id.reset();
    any = any || id.has_value();
    chosen.push_back(id);
  }
  std::map<std::int64_t, std::string> roster;
  if (any) {
    CORVANE_TRY(pool, pool_of(state));
    auto labels = database::meeting_speakers::list_speaker_labels(pool, meeting.id);
    if (!labels) return db_failure(labels.error());
    roster = std::move(*labels);
  }
  // A segment without a roster name is named by its channel: the names the
  // meeting gives its channels, read once and only when a segment needs them.
  std::optional<audio::persistence::ChannelLabels> channels;
  for (std::size_t i = 0; i < t.segments.size(); ++i) {
    auto& seg = t.segments[i];
    if (chosen[i]) {
      auto it = roster.find(*chosen[i]);
      if (it != roster.end() && !database::is_blank(it->second)) {
        seg.speaker_display_name = it->second;
        continue;
      }
    }
    if (seg.speaker != "mic" && seg.speaker != "system") continue;
    if (!channels) {
      CORVANE_TRY(pool, pool_of(state));
      auto folder = database::meetings::fetch_meeting_folder_path(pool, meeting.id);
      if (!folder) return db_failure(folder.error());
      const std::filesystem::path root = state.host().recordings_root();
      channels = audio::persistence::meeting_channel_labels(
          *folder ? database::resolve_stored_folder(**folder, root) : std::nullopt);
    }
    seg.speaker_display_name = channels->of(seg.speaker);
  }
  return t;
}

std::string render_export_markdown(const api::TranscriptResponse& t, const std::optional<nlohmann::ordered_json>& summary) {
  std::string out = "# " + one_line(t.title) + "\n\n";
  if (summary) out += "## Summary\n\n" + summary_lines(summary_result_to_text(*summary)) + "\n\n";
  out += "## Transcript\n\n";
  for (const auto& s : t.segments) out += "- " + segment_line(s) + "\n";
  return out;
}

std::string render_export_text(const api::TranscriptResponse& t, const std::optional<nlohmann::ordered_json>& summary) {
  std::string out = one_line(t.title) + "\n\n";
  if (summary) out += "SUMMARY\n" + summary_lines(summary_result_to_text(*summary)) + "\n\n";
  out += "TRANSCRIPT\n";
  for (const auto& s : t.segments) out += segment_line(s) + "\n";
  return out;
}

HttpResponse list_meetings(GatewayState& state, HttpRequest& req) {
  CORVANE_TRY(q, query_of(req));
  CORVANE_TRY(page, page_of(q));
  CORVANE_TRY(scope, caller_scope(state, req));
  CORVANE_TRY(pool, pool_of(state));
  const bool scoped = scope.kind == MeetingScope::Kind::AllowList;
  const std::string filter = scoped ? " WHERE id IN (SELECT value FROM json_each(?))" : "";
  auto conn = pool->acquire();
  if (!conn) return db_failure(conn.error());
  api::OJson meetings = api::OJson::array();
  {
    auto st = (*conn)->prepare("SELECT id, title, created_at, updated_at, status FROM meetings" + filter +
                               " ORDER BY created_at DESC, id LIMIT ? OFFSET ?");
    if (!st) return db_failure(st.error());
    int i = 1;
    if (scoped) st->bind(i++, scope_ids_json(scope));
    st->bind(i++, sql_int(page.limit));
    st->bind(i++, sql_int(page.offset));
    for (;;) {
      auto row = st->step();
      if (!row) return db_failure(row.error());
      if (!*row) break;
      api::MeetingDto m{st->text_at(0), st->text_at(1), api::rfc3339_utc(st->text_at(2)),
                        api::rfc3339_utc(st->text_at(3)), opt_text_at(*st, 4).value_or("completed")};
      meetings.push_back(api::to_json(m));
    }
  }
  std::int64_t total = 0;
  {
    auto st = (*conn)->prepare("SELECT COUNT(*) FROM meetings" + filter);
    if (!st) return db_failure(st.error());
    if (scoped) st->bind(1, scope_ids_json(scope));
    auto row = st->step();
    if (!row) return db_failure(row.error());
    if (*row) total = st->int_at(0);
  }
  api::OJson out = api::OJson::object();
  out["meetings"] = std::move(meetings);
  out["total"] = static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0));
  out["limit"] = page.limit;
  out["offset"] = page.offset;
  return HttpResponse::json(out);
}

HttpResponse get_meeting(GatewayState& state, HttpRequest& req) {
  const std::string id = path_param(req, "id");
  CORVANE_CHECK(require_meeting_in_scope(state, req, id));
  CORVANE_TRY(meeting, load_route_meeting(state, id));
  return HttpResponse::json(api::to_json(api::meeting_dto_from_record(meeting)));
}

HttpResponse rename_meeting(GatewayState& state, HttpRequest& req) {
  auto body = read_json_as<std::string>(req, {"RenameMeetingRequest", {"title"}},
                                        [](const nlohmann::ordered_json& j) { return require_string(j, "title"); });
  if (!body) return body.error();
  const std::string& title = *body;
  if (database::is_blank(title)) return GatewayError::bad_request("title must not be empty");
  if (char_count(title) > kMaxTitleChars) return GatewayError::bad_request("title too long (max 500 characters)");
  const std::string id = path_param(req, "id");
  CORVANE_CHECK(require_meeting_in_scope(state, req, id));
  CORVANE_CHECK(ensure_no_import_in_progress(state, id, "rename"));
  CORVANE_TRY(pool, pool_of(state));
  auto changed = database::meetings::update_meeting_title(pool, id, title);
  if (!changed) return db_failure(changed.error());
  if (!*changed) return GatewayError::not_found();
  CORVANE_TRY(meeting, load_route_meeting(state, id));
  return HttpResponse::json(api::to_json(api::meeting_dto_from_record(meeting)));
}

HttpResponse delete_meeting_handler(GatewayState& state, HttpRequest& req) {
  const std::string id = path_param(req, "id");
  CORVANE_TRY(q, query_of(req));
  CORVANE_TRY(delete_files, q.boolean("delete_files"));
  CORVANE_CHECK(require_meeting_in_scope(state, req, id));
  const GatewayHost& host = state.host();
  if (host.recording.is_busy())
    return GatewayError::conflict("cannot delete a meeting while a recording is active or just finished; retry shortly");
  CORVANE_CHECK(ensure_no_import_in_progress(state, id, "delete"));
  if (host.cancel_summary(id)) CV_INFO(kLog, "gateway delete: cancelled in-flight summary for meeting {}", id);
  CORVANE_TRY(pool, pool_of(state));
  // An id that matches no row touches nothing: no folder, and no entry in the
  // recently-deleted set (recording ids are predictable; such an entry would
  // make the finalisation of a later recording of that id skip it).
  auto folder = database::meetings::fetch_meeting_folder_path(pool, id);
  if (!folder) {
    CV_WARN(kLog, "gateway delete: could not retrieve folder path for {}: {}; keeping DB row", id,
            folder.error().text());
    return GatewayError::internal("could not determine the recording folder for meeting " + id + ": " +
                                  folder.error().text());
  }
  {
    auto exists = database::meetings::get_meeting_title(pool, id);
    if (!exists) return db_failure(exists.error());
    if (!*exists) return GatewayError::not_found();
  }
  // The folder is marked deleted before the rows go, and removed (when asked)
  // only after they went: a failure up to the row deletion takes the mark
  // back and loses nothing; a folder whose removal fails afterwards stays
  // marked, so nothing brings the meeting back.
  std::optional<std::filesystem::path> resolved;
  if (*folder && !database::is_blank(**folder)) {
    const std::filesystem::path stored(**folder);
    resolved = stored.is_absolute() ? stored : host.recordings_root() / stored;
  }
  // With its files, the folder must pass the deletion rules before anything
  // changes: a refused folder keeps its meeting, so no files are orphaned.
  if (resolved && delete_files.value_or(false)) {
    if (auto removable = host.check_meeting_folder_removable(*resolved, id); !removable) {
      if (removable.error().kind != ErrorKind::CodedConflict) return removable.error();
      CV_WARN(kLog, "gateway delete: keeping meeting {}: its folder {} cannot be removed: {}", id,
              redact_path_for_log(*resolved), redact_for_log(removable.error().message));
      return GatewayError::coded_conflict(
          "folder_not_removable", "meeting " + id + " was not deleted: its recording folder cannot be removed (" +
                                      redact_message_paths(removable.error().message) +
                                      "); the meeting and its files are unchanged");
    }
  }
  host.mark_recently_deleted(id);
  bool marked_folder = false;
  if (resolved) {
    auto marked = host.mark_folder_deleted(*resolved, true);
    if (!marked) {
      host.unmark_recently_deleted(id);
      if (marked.error().kind == ErrorKind::CodedConflict)
        return GatewayError::coded_conflict(marked.error().code,
                                            "meeting " + id + " was not deleted (it and its files are unchanged): "
                                            "its recording folder cannot be marked deleted: " +
                                                redact_message_paths(marked.error().message));
      return GatewayError::internal("could not mark the kept recording folder deleted: " + marked.error().message);
    }
    marked_folder = *marked;
  }
  auto deleted = database::meetings::delete_meeting(pool, id);
  if (!deleted || !*deleted) {
    // The rows stay (or were never there): take back what this request did.
    host.unmark_recently_deleted(id);
    if (marked_folder) {
      if (auto cleared = host.mark_folder_deleted(*resolved, false); !cleared)
        CV_WARN(kLog, "[TOMBSTONE] could not clear the tombstone of {} after the row was kept: {}",
                redact_path_for_log(*resolved), cleared.error().message);
    }
    if (!deleted) return db_failure(deleted.error());
    return GatewayError::not_found();
  }
  if (resolved && delete_files.value_or(false)) {
    if (auto st = host.delete_meeting_folder(*resolved, id); !st) {
      CV_WARN(kLog, "gateway delete: meeting {} deleted, but its folder {} could not be removed: {}; it stays marked "
              "deleted", id, redact_path_for_log(*resolved), redact_for_log(st.error().message));
      // The meeting is gone, so the same request again finds nothing to do:
      // the answer says what is left and where, and is not worth retrying.
      // Paths as the user finds them, with the home folder's owner masked.
      auto shown = [](const std::string& text) { return redact_home_path(text).value_or(text); };
      return GatewayError::coded_conflict(
          "folder_left", "meeting " + id + " was deleted, but its recording folder could not be removed (" +
                             shown(st.error().message) + "); what is left of it is in " +
                             shown(resolved->string()) + ": remove that folder yourself");
    }
  }
  return empty_ok();
}

HttpResponse get_transcript(GatewayState& state, HttpRequest& req) {
  const std::string id = path_param(req, "id");
  CORVANE_CHECK(require_meeting_in_scope(state, req, id));
  CORVANE_TRY(meeting, load_meeting_unless_recording(state, id));
  CORVANE_TRY(transcript, build_transcript_response(state, meeting));
  HttpResponse r = HttpResponse::text(200, api::transcript_response_text(transcript));
  r.headers.set("Content-Type", "application/json");
  return r;
}

HttpResponse set_speaker_labels(GatewayState& state, HttpRequest& req) {
  const std::string id = path_param(req, "id");
  CORVANE_CHECK(require_meeting_in_scope(state, req, id));
  CORVANE_TRY(meeting, load_meeting_unless_recording(state, id));
  (void)meeting;
  CORVANE_CHECK(ensure_no_import_in_progress(state, id, "set_speaker_labels"));
  // Parsed only now, whatever its content type: a guard's refusal comes
  // first. A failure answers the reader's words and their place in the body.
  auto body = config::from_json_text<config::SpeakerLabelsRequest>(req.body);
  if (!body) return GatewayError::invalid_request(body.error().message);
  std::vector<SpeakerLabel> labels;
  for (auto& [key, name] : body->labels) labels.push_back({key, std::move(name)});
  if (auto st = state.host().apply_speaker_labels(id, labels); !st) return st.error();
  return empty_ok();
}

HttpResponse export_meeting(GatewayState& state, HttpRequest& req) {
  const std::string id = path_param(req, "id");
  CORVANE_TRY(q, query_of(req));
  CORVANE_CHECK(require_meeting_in_scope(state, req, id));
  const std::optional<std::string> format = q.text("format");
  std::string normalised = format.value_or("json");
  if (normalised == "markdown") normalised = "md";
  if (normalised == "text") normalised = "txt";
  CORVANE_TRY(meeting, load_meeting_unless_recording(state, id));
  CORVANE_TRY(summary, read_summary_dto(state, id));
  if (normalised != "json" && normalised != "md" && normalised != "txt")
    return GatewayError::bad_request("unsupported export format '" + format.value_or("") +
                                     "'; expected md, txt, or json");
  CORVANE_TRY(transcript, build_transcript_response(state, meeting));
  if (normalised == "json") {
    api::OJson out = api::OJson::object();
    out["meeting"] = api::to_json(api::meeting_dto_from_record(meeting));
    out["transcript"] = api::to_json(transcript);
    if (summary) out["summary"] = api::to_json(*summary);
    std::string text;
    try {
      text = out.dump(2);
    } catch (const nlohmann::ordered_json::exception& e) {
      return GatewayError::internal(std::string("export serialisation failed: ") + e.what());
    }
    HttpResponse r = HttpResponse::text(200, std::move(text));
    r.headers.set("Content-Type", "application/json");
    return r;
  }
  const std::optional<nlohmann::ordered_json> result = summary ? summary->result : std::nullopt;
  HttpResponse r = HttpResponse::text(
      200, normalised == "md" ? render_export_markdown(transcript, result) : render_export_text(transcript, result));
  r.headers.set("Content-Type", normalised == "md" ? "text/markdown; charset=utf-8" : "text/plain; charset=utf-8");
  return r;
}

// What a search answer depends on besides the library: the phrase, the
// page and the caller's meetings, each part with its length before it.
static std::string search_answer_key(const std::string& text, const Page& page, const MeetingScope& scope) {
  std::string key;
  auto part = [&key](std::string_view p) {
    key += std::to_string(p.size());
    key += ':';
    key += p;
  };
  part(text);
  part(std::to_string(page.limit));
  part(std::to_string(page.offset));
  part(scope.kind == MeetingScope::Kind::AllowList ? "some" : "all");
  if (scope.kind == MeetingScope::Kind::AllowList)
    for (const auto& id : scope.ids) part(id);
  return key;
}

HttpResponse search_transcripts(GatewayState& state, HttpRequest& req) {
  CORVANE_TRY(q, query_of(req));
  const std::string text = q.text("q").value_or("");
  if (database::is_blank(text)) return GatewayError::bad_request("the search query parameter 'q' must not be empty");
  CORVANE_TRY(page, page_of(q));
  CORVANE_TRY(scope, caller_scope(state, req));
  CORVANE_TRY(pool, pool_of(state));
  auto answer = [](std::string body) {
    HttpResponse r = HttpResponse::text(200, std::move(body));
    r.headers.set("Content-Type", "application/json");
    return r;
  };
  // The same question on an unchanged library has the answer it had.
  const std::string key = search_answer_key(text, page, scope);
  std::optional<std::uint64_t> epoch;
  bool claimed = false;
  if (state.search_answers) {
    epoch = state.search_answers->epoch();
    if (epoch) {
      auto found = state.search_answers->find(key, *epoch);
      if (found.body) return answer(*found.body);
      claimed = found.claimed;
    }
  }
  // A claim this search cannot fulfil goes back, so that the searches
  // waiting for it run their own.
  struct Unclaim {
    SearchAnswers* answers;
    const std::string& key;
    std::uint64_t epoch;
    bool& claimed;
    ~Unclaim() {
      if (claimed) answers->release(key, epoch);
    }
  } unclaim{state.search_answers.get(), key, epoch.value_or(0), claimed};
  database::transcripts::SegmentSearch search;
  search.text = text;
  if (scope.kind == MeetingScope::Kind::AllowList)
    search.meetings = std::vector<std::string>(scope.ids.begin(), scope.ids.end());
  search.by_audio_start = true;
  search.page = std::pair{sql_int(page.limit), sql_int(page.offset)};
  auto conn = pool->acquire();
  if (!conn) return db_failure(conn.error());
  auto hits = database::transcripts::find_transcript_segments(**conn, search);
  if (!hits) return db_failure(hits.error());
  std::vector<api::SearchResultDto> results;
  results.reserve(hits->size());
  for (auto& h : *hits)
    results.push_back({std::move(h.meeting_id), std::move(h.title), std::move(h.text), std::move(h.timestamp),
                       h.audio_start_time});
  std::string body = api::search_response_text(results);
  if (claimed) {
    state.search_answers->keep(key, *epoch, body);
    claimed = false;
  }
  return answer(std::move(body));
}

}  // namespace corvane::gateway::routes
