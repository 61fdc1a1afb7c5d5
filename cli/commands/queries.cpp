// version, health, whoami, search, the meeting commands and `transcript get`.
#include <fmt/format.h>
#include <unistd.h>

#include "cli/commands/commands.hpp"
#include "core/paths.hpp"
#include "core/unicode_text.hpp"

namespace corvane::cli::commands {

using json = nlohmann::ordered_json;

std::string render_version(const OutputMode& mode) {
  if (mode.json) return compact(json{{"version", kVersion}});
  if (mode.quiet) return kVersion;
  return std::string("corvane-pro ") + kVersion;
}

int run_health(const GatewayClient& client, const OutputMode& mode) {
  auto answer = get_json(url_of(client, "/health"), client.token, client.timeout_secs);
  if (!answer) return report_client_error(mode, answer.error());
  print_out(render_value(mode, *answer));  // quiet human mode prints an empty line
  return 0;
}

std::string render_whoami(const json& answer) {
  return "token_id: " + str_field(answer, "token_id") + "\nscopes: " +
         join(json_string_items(answer.is_object() ? answer.value("scopes", json()) : json()), ", ");
}

int run_whoami(const GatewayClient& client, const OutputMode& mode) {
  return get_and_print(client, mode, "/v1/whoami", render_whoami);
}

std::string render_search_results(const json& answer) {
  const json results = answer.is_object() ? answer.value("results", json()) : json();
  if (!results.is_array() || results.empty()) return "no results";
  std::vector<std::string> lines;
  for (const auto& r : results)
    lines.push_back(fmt::format("[{}] {} ({}): {}", str_field(r, "meeting_id"), str_field(r, "title"),
                                str_field(r, "timestamp"), str_field(r, "match_context")));
  return join(lines, "\n");
}

int run_search(const GatewayClient& client, const OutputMode& mode, const std::string& query) {
  return get_and_print(client, mode, "/v1/search?q=" + encode_path_segment(query), render_search_results);
}

std::string render_meetings_table(const json& answer) {
  std::vector<std::vector<std::string>> rows;
  const json meetings = answer.is_object() ? answer.value("meetings", json()) : json();
  if (meetings.is_array())
    for (const auto& m : meetings)
      rows.push_back({str_field(m, "id"), str_field(m, "title"), str_field(m, "created_at"), str_field(m, "updated_at")});
  return render_table({"ID", "TITLE", "CREATED_AT", "UPDATED_AT"}, rows);
}

std::string render_meeting(const json& answer) {
  return fmt::format("id: {}\ntitle: {}\ncreated_at: {}\nupdated_at: {}", str_field(answer, "id"),
                     str_field(answer, "title"), str_field(answer, "created_at"), str_field(answer, "updated_at"));
}

std::string render_transcript(const json& answer) {
  std::string out = fmt::format("{} ({})", str_field(answer, "title"), str_field(answer, "meeting_id"));
  const json segments = answer.is_object() ? answer.value("segments", json()) : json();
  if (!segments.is_array()) return out;
  for (const auto& s : segments) {
    std::string speaker = "unknown";
    const std::string display = str_field(s, "speaker_display_name");
    if (!text::trim(display).empty())
      speaker = display;
    else if (s.is_object() && s.contains("speaker") && s["speaker"].is_string())
      speaker = s["speaker"].get<std::string>();
    out += fmt::format("\n[{}] {}: {}", str_field(s, "timestamp"), speaker, str_field(s, "text"));
  }
  return out;
}

int run_transcript_get(const GatewayClient& client, const OutputMode& mode, const std::string& id) {
  return get_and_print(client, mode, "/v1/meetings/" + encode_path_segment(id) + "/transcript", render_transcript);
}

namespace {

int meetings_list(const GatewayClient& client, const OutputMode& mode, const Args& args) {
  std::vector<std::string> parts;
  if (args.limit) parts.push_back("limit=" + std::to_string(*args.limit));
  if (args.offset) parts.push_back("offset=" + std::to_string(*args.offset));
  const std::string path = parts.empty() ? "/v1/meetings" : "/v1/meetings?" + join(parts, "&");
  return get_and_print(client, mode, path, render_meetings_table);
}

int meetings_export(const GatewayClient& client, const OutputMode& mode, const Args& args) {
  const std::string url = url_of(client, "/v1/meetings/" + encode_path_segment(args.id) +
                                             "/export?format=" + encode_path_segment(args.format));
  if (args.format == "json") {
    auto answer = get_json(url, client.token, client.timeout_secs);
    if (!answer) return report_client_error(mode, answer.error());
    return print_answer(mode, *answer, [](const json& a) { return pretty(a); });
  }
  auto body = get_text(url, client.token, client.timeout_secs);
  if (!body) return report_client_error(mode, body.error());
  if (mode.json)
    print_out(compact(json{{"body", *body}, {"format", args.format}}));
  else if (!mode.quiet)
    print_out(*body);
  return 0;
}

int meetings_delete(const GatewayClient& client, const OutputMode& mode, const Args& args) {
  if (!args.yes && ::isatty(0) == 0)
    return report_failure(mode, fmt::format("deleting meeting {} is destructive and standard input is not a terminal: "
                                            "re-run with --yes to confirm",
                                            args.id));
  std::string path = "/v1/meetings/" + encode_path_segment(args.id);
  if (args.delete_files) path += "?delete_files=true";
  auto done = delete_path(url_of(client, path), client.token, client.timeout_secs);
  if (!done) return report_client_error(mode, done.error());
  return print_answer(mode, nullptr, [&](const json&) {
    return fmt::format("meeting {} {}", args.id,
                       args.delete_files ? "deleted, with its recording files" : "deleted (recording files retained)");
  });
}

int meetings_speaker_labels(const GatewayClient& client, const OutputMode& mode, const Args& args) {
  json labels;
  try {
    labels = json::parse(args.labels);
  } catch (const json::exception& e) {
    return report_failure(mode, std::string("invalid --labels JSON: ") + e.what());
  }
  auto answer = put_json(url_of(client, "/v1/meetings/" + encode_path_segment(args.id) + "/speaker-labels"),
                         client.token, json{{"labels", labels}}, client.timeout_secs);
  if (!answer) return report_client_error(mode, answer.error());
  return print_answer(mode, *answer,
                      [&](const json&) { return "speaker labels updated for meeting " + args.id; });
}

}  // namespace

int run_meetings(const GatewayClient& client, const OutputMode& mode, const std::string& sub, const Args& args) {
  const std::string meeting_path = "/v1/meetings/" + encode_path_segment(args.id);
  if (sub == "list") return meetings_list(client, mode, args);
  if (sub == "get") return get_and_print(client, mode, meeting_path, render_meeting);
  if (sub == "export") return meetings_export(client, mode, args);
  if (sub == "rename") {
    auto answer = patch_json(url_of(client, meeting_path), client.token, json{{"title", args.title}}, client.timeout_secs);
    if (!answer) return report_client_error(mode, answer.error());
    return print_answer(mode, *answer, render_meeting);
  }
  if (sub == "delete") return meetings_delete(client, mode, args);
  return meetings_speaker_labels(client, mode, args);
}

}  // namespace corvane::cli::commands
