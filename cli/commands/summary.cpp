// The summary commands: get, set, regenerate and wait.
#include <fmt/format.h>

#include <algorithm>

#include "cli/commands/commands.hpp"

namespace corvane::cli::commands {

using json = nlohmann::ordered_json;

namespace {
// The gateway waits at most 60 s on a summary operation.
constexpr std::uint64_t kSummaryWaitCap = 60;

// Keeps an unset option in the request body as null instead of dropping its key.
json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
}  // namespace

// Builds the text for both `summary get` and `summary set`: three fixed lines, then whatever
// warning, error and summary the answer carries.
std::string render_summary(const json& answer) {
  std::vector<std::string> lines = {"meeting_id: " + shown_field(answer, "meeting_id"),
                                    "status: " + shown_field(answer, "status"),
                                    "updated_at: " + shown_field(answer, "updated_at")};
  if (answer.is_object()) {
    // Only the JSON boolean true brings the warning; the string "true" or the number 1 does not
    // compare equal to it.
    if (member(answer, "regeneration_failed") == json(true))
      lines.push_back("warning: the last regeneration failed; the previous summary was restored");
    if (answer.contains("error") && answer["error"].is_string()) lines.push_back("error: " + line_text(answer["error"].get<std::string>()));
    if (answer.contains("result")) {
      // The stored summary is Markdown (as text, or under `markdown`); any
      // other shape is shown as the JSON it is.
      const json& result = answer["result"];
      const json& markdown = result.is_string() ? result : member(result, "markdown");
      if (markdown.is_string()) {
        // Line ends are cut from the tail of a copy, so "Text\n\n" is shown as "Text"; line breaks
        // inside the Markdown stay.
        std::string md = markdown.get<std::string>();
        while (!md.empty() && (md.back() == '\n' || md.back() == '\r')) md.pop_back();
        // The empty entry turns into a blank line between the fields and the Markdown once the
        // lines are joined.
        lines.emplace_back();
        lines.push_back(std::move(md));
      } else {
        lines.push_back("result:");
        lines.push_back(pretty(result));
      }
    }
  }
  return join(lines, "\n");
}

int run_summary(const GatewayClient& client, const OutputMode& mode, const std::string& sub, const Args& args) {
  const std::string summary_path = "/v1/meetings/" + encode_path_segment(args.id) + "/summary";
  if (sub == "get") return get_and_print(client, mode, summary_path, render_summary);
  if (sub == "set") {
    auto text = text_or_file(args.text, args.file);
    // Input that cannot be obtained ends the command before a request is sent, so the stored
    // summary stays as it was.
    if (!text) return report_failure(mode, text.error().message);
    auto answer = put_json(url_of(client, summary_path), client.token, json{{"text", *text}}, client.timeout_secs);
    if (!answer) return report_client_error(mode, answer.error());
    return print_answer(mode, *answer, render_summary);
  }
  if (sub == "regenerate") {
    const json body = {{"language", text_or_null(args.language)},
                       {"model", text_or_null(args.model)},
                       {"model_name", text_or_null(args.model_name)},
                       {"template_id", text_or_null(args.template_id)}};
    auto answer = post_json(url_of(client, summary_path + "/regenerate"), client.token, body, client.timeout_secs);
    if (!answer) return report_client_error(mode, answer.error());
    // The command ends with the process_id and does not wait for the new summary; waiting is a
    // subcommand of its own.
    return print_answer(mode, *answer, [](const json& a) { return "process_id: " + shown_field(a, "process_id"); });
  }
  // wait
  const std::uint64_t seconds = std::min(args.wait_timeout, kSummaryWaitCap);
  // The route takes milliseconds: a wait of 90 s is first cut to 60 and goes out as
  // timeout_ms=60000. Capping before multiplying also keeps a huge argument from overflowing.
  const std::string path = fmt::format("{}/operations/{}/wait?timeout_ms={}", summary_path,
                                       encode_path_segment(args.operation_id), seconds * 1000);
  // Passes the capped value, because wait_for_event derives its HTTP time limit from it: 60 gives
  // 65 s, still beyond the gateway's own wait.
  return wait_for_event(client, mode, path, seconds);
}

}  // namespace corvane::cli::commands
