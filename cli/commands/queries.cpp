// version, health, whoami, search, the meeting commands and `transcript get`.
#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <ctime>

#include "cli/commands/commands.hpp"
#include "core/paths.hpp"
#include "core/records.hpp"
#include "core/time_format.hpp"
#include "core/unicode_text.hpp"

namespace corvane::cli::commands {

using json = nlohmann::ordered_json;

// Needs no gateway. Quiet mode drops the program name and leaves the bare version for scripts.
std::string render_version(const OutputMode& mode) {
  if (mode.json) return compact(json{{"version", kVersion}});
  if (mode.quiet) return kVersion;
  return std::string("corvane-pro ") + kVersion;
}

// Does not go through print_answer, which prints nothing in quiet mode; here the quiet form is the
// empty text from render_value plus its line feed.
int run_health(const GatewayClient& client, const OutputMode& mode) {
  auto answer = get_json(url_of(client, "/health"), client.token, client.timeout_secs);
  if (!answer) return report_client_error(mode, answer.error());
  if (mode.json)
    print_json_value(*answer);
  else
    print_out(render_value(mode, *answer));  // quiet human mode prints an empty line
  return 0;
}

std::string render_whoami(const json& answer) {
  // Scopes that are not strings are skipped, and a missing list leaves the text after "scopes: "
  // empty. The list is joined first and cleaned once as a whole, since the separator holds nothing
  // that line_text replaces.
  return "token_id: " + shown_field(answer, "token_id") +
         "\nscopes: " + line_text(join(json_string_items(member(answer, "scopes")), ", "));
}

int run_whoami(const GatewayClient& client, const OutputMode& mode) {
  return get_and_print(client, mode, "/v1/whoami", render_whoami);
}

// A stored time as people read it: "2026-12-19 14:49" in the local time
// zone; a text that is no RFC 3339 time as it came.
std::string local_time_text(const std::string& stored) {
  // "2026-12-19T13:49:00Z" becomes "2026-12-19 14:49" in a zone one hour ahead of UTC. Because
  // other text comes back unchanged, callers must still clean the result before they place it in a
  // line.
  const auto t = parse_rfc3339(stored);
  if (!t) return stored;
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(*t));
  std::tm local{};
  char out[32];
  // localtime_r fills the caller's own struct, not a shared static one. A null or a zero length
  // means that no usable text was made, so the stored form is returned instead.
  if (!::localtime_r(&secs, &local) || std::strftime(out, sizeof out, "%Y-%m-%d %H:%M", &local) == 0) return stored;
  return out;
}

std::string render_search_results(const json& answer) {
  const json& results = member(answer, "results");
  // A missing or malformed list reads the same as an empty one.
  if (!results.is_array() || results.empty()) return "no results";
  std::vector<std::string> lines;
  for (const auto& r : results)
    lines.push_back(fmt::format("[{}] {} ({}): {}", shown_field(r, "meeting_id"), shown_field(r, "title"),
                                line_text(local_time_text(str_field(r, "timestamp"))), shown_field(r, "match_context")));
  return join(lines, "\n");
}

int run_search(const GatewayClient& client, const OutputMode& mode, const std::string& query) {
  // The query is free text; put in raw, a space would break the URL and a "#" would cut it short.
  return get_and_print(client, mode, "/v1/search?q=" + encode_path_segment(query), render_search_results);
}

std::string render_meetings_table(const json& answer) {
  std::vector<std::vector<std::string>> rows;
  const json& meetings = member(answer, "meetings");
  // Without a list of meetings the table is just its header row. The cells go in uncleaned because
  // render_table passes each one through line_text.
  if (meetings.is_array())
    for (const auto& m : meetings)
      rows.push_back({str_field(m, "id"), str_field(m, "title"), local_time_text(str_field(m, "created_at")),
                      local_time_text(str_field(m, "updated_at"))});
  return render_table({"ID", "TITLE", "CREATED_AT", "UPDATED_AT"}, rows);
}

std::string render_meeting(const json& answer) {
  return fmt::format("id: {}\ntitle: {}\ncreated_at: {}\nupdated_at: {}", shown_field(answer, "id"),
                     shown_field(answer, "title"), line_text(local_time_text(str_field(answer, "created_at"))),
                     line_text(local_time_text(str_field(answer, "updated_at"))));
}

namespace {

// "0:06", "12:34", "1:02:03": where in the recording a line starts.
std::string recording_offset(double seconds) {
  // The cast drops the fraction, so 6.9 gives "0:06". The value must be finite and not negative,
  // which render_transcript checks, because converting NaN or -5 to an unsigned type is undefined.
  const auto whole = static_cast<std::uint64_t>(seconds);
  // Minutes are taken modulo 60 after the division: 3723 seconds are 1 hour, 62 % 60 = 2 minutes
  // and 3 seconds, shown as "1:02:03".
  const std::uint64_t h = whole / 3600, m = whole / 60 % 60, s = whole % 60;
  return h > 0 ? fmt::format("{}:{:02}:{:02}", h, m, s) : fmt::format("{}:{:02}", m, s);
}

// The name a line's speaker goes by: the label the gateway gives it, else
// its channel's name, else the speaker value as stored.
std::string speaker_name(const json& segment) {
  const std::string label = str_field(segment, "speaker_display_name");
  // A label of blanks alone counts as none and falls through to the channel. If the speaker is
  // missing too, the result is empty and render_transcript leaves the name out.
  if (!text::trim(label).empty()) return label;
  const std::string speaker = str_field(segment, "speaker");
  if (speaker == "mic") return "Microphone";
  if (speaker == "system") return "System";
  return std::string(text::trim(speaker));
}

}  // namespace

std::string render_transcript(const json& answer) {
  std::string out = fmt::format("{} ({})", shown_field(answer, "title"), shown_field(answer, "meeting_id"));
  const json& segments = member(answer, "segments");
  if (!segments.is_array()) return out;
  for (const auto& s : segments) {
    // The offset into the recording; the wall-clock timestamp only when a
    // line has no offset.
    const json& start = member(s, "audio_start_time");
    // A null, a string or a negative number falls back to the timestamp, and that may be empty as
    // well. Zero is a valid offset and gives "0:00".
    std::string when = start.is_number() && std::isfinite(start.get<double>()) && start.get<double>() >= 0
                           ? recording_offset(start.get<double>())
                           : shown_field(s, "timestamp");
    const std::string speaker = line_text(speaker_name(s));
    std::string line = when;
    // Each part adds a blank only if something stands before it, so a missing time or speaker
    // leaves no gap: "0:06 Microphone: hello", "Microphone: hello" or just "hello".
    if (!speaker.empty()) line += (line.empty() ? "" : " ") + speaker + ":";
    line += (line.empty() ? "" : " ") + shown_field(s, "text");
    out += "\n" + line;
  }
  return out;
}

int run_transcript_get(const GatewayClient& client, const OutputMode& mode, const std::string& id) {
  CallOptions whole_meeting;
  // A transcript holds a whole meeting, so this call sets its own limit on the answer's size, as
  // the JSON export does.
  whole_meeting.max_answer_bytes = kMaxMeetingAnswerBytes;
  return get_and_print(client, mode, "/v1/meetings/" + encode_path_segment(id) + "/transcript", render_transcript,
                       whole_meeting);
}

namespace {

int meetings_list(const GatewayClient& client, const OutputMode& mode, const Args& args) {
  std::vector<std::string> parts;
  // Tests whether the option was given, not its value, so an explicit offset of 0 is still sent. A
  // limit of 20 and an offset of 40 give "/v1/meetings?limit=20&offset=40".
  if (args.limit) parts.push_back("limit=" + std::to_string(*args.limit));
  if (args.offset) parts.push_back("offset=" + std::to_string(*args.offset));
  const std::string path = parts.empty() ? "/v1/meetings" : "/v1/meetings?" + join(parts, "&");
  return get_and_print(client, mode, path, render_meetings_table);
}

// The format decides how the body is read. "json" is parsed, then printed compact with --json and
// indented otherwise; other formats are fetched as plain text and not parsed.
int meetings_export(const GatewayClient& client, const OutputMode& mode, const Args& args) {
  const std::string url = url_of(client, "/v1/meetings/" + encode_path_segment(args.id) +
                                             "/export?format=" + encode_path_segment(args.format));
  if (args.format == "json") {
    CallOptions whole_meeting;
    whole_meeting.max_answer_bytes = kMaxMeetingAnswerBytes;
    auto answer = get_json(url, client.token, client.timeout_secs, whole_meeting);
    if (!answer) return report_client_error(mode, answer.error());
    return print_answer(mode, *answer, [](const json& a) { return pretty(a); });
  }
  auto body = get_text(url, client.token, client.timeout_secs);
  if (!body) return report_client_error(mode, body.error());
  // Text in another format is no JSON value, so --json wraps it as a string beside the name of its
  // format.
  if (mode.json)
    print_json(compact(json{{"body", *body}, {"format", args.format}}));
  else if (!mode.quiet)
    print_out(*body);
  return 0;
}

int meetings_delete(const GatewayClient& client, const OutputMode& mode, const Args& args) {
  // Comes before any request, so a script or pipe that lacks --yes deletes nothing.
  if (!args.yes && ::isatty(0) == 0)
    return report_failure(mode, fmt::format("deleting meeting {} is destructive and standard input is not a terminal: "
                                            "re-run with --yes to confirm",
                                            args.id));
  std::string path = "/v1/meetings/" + encode_path_segment(args.id);
  if (args.delete_files) path += "?delete_files=true";
  auto done = delete_path(url_of(client, path), client.token, client.timeout_secs);
  if (!done) return report_client_error(mode, done.error());
  // The nullptr becomes a JSON null, so --json prints null after a deletion. The human text
  // reports what was asked for, taken from the arguments.
  return print_answer(mode, nullptr, [&](const json&) {
    return fmt::format("meeting {} {}", args.id,
                       args.delete_files ? "deleted, with its recording files" : "deleted (recording files retained)");
  });
}

int meetings_speaker_labels(const GatewayClient& client, const OutputMode& mode, const Args& args) {
  // Parsed here so that malformed input is a local failure with status 1 and never reaches the
  // gateway. The parsed value is nested as JSON, not as a string: {"a":"b"} is sent as
  // {"labels":{"a":"b"}}.
  auto labels = parse_json_bounded(args.labels);
  if (!labels) return report_failure(mode, "invalid --labels JSON: " + labels.error().message);
  auto answer = put_json(url_of(client, "/v1/meetings/" + encode_path_segment(args.id) + "/speaker-labels"),
                         client.token, json{{"labels", std::move(*labels)}}, client.timeout_secs);
  if (!answer) return report_client_error(mode, answer.error());
  return print_answer(mode, *answer,
                      [&](const json&) { return "speaker labels updated for meeting " + args.id; });
}

}  // namespace

// The last line takes every name not matched above it as the speaker-labels command, so a new
// subcommand needs its own test before that line.
int run_meetings(const GatewayClient& client, const OutputMode& mode, const std::string& sub, const Args& args) {
  const std::string meeting_path = "/v1/meetings/" + encode_path_segment(args.id);
  if (sub == "list") return meetings_list(client, mode, args);
  if (sub == "get") return get_and_print(client, mode, meeting_path, render_meeting);
  if (sub == "export") return meetings_export(client, mode, args);
  if (sub == "rename") {
    auto answer = patch_json(url_of(client, meeting_path), client.token, json{{"title", args.title}}, client.timeout_secs);
    if (!answer) return report_client_error(mode, answer.error());
    // Shows the meeting as the gateway returned it, in the same form as "get", and not the title
    // that was sent.
    return print_answer(mode, *answer, render_meeting);
  }
  if (sub == "delete") return meetings_delete(client, mode, args);
  return meetings_speaker_labels(client, mode, args);
}

}  // namespace corvane::cli::commands
