// The event-stream waits shared by `summary wait`, `recording wait` and
// `jobs wait`: each gateway wait route answers with one event and closes.
#include "cli/commands/commands.hpp"
#include "core/unicode_text.hpp"

namespace corvane::cli::commands {

using json = nlohmann::ordered_json;

namespace {

// Events that end a wait because what was awaited failed: the wait ended,
// but a script must not read it as success.
bool is_failure_event(const std::string& name) {
  return name == "job.failed" || name == "recording.failed" || name == "recording.stop_failed" || name == "failed" ||
         name == "interrupted";
}

}  // namespace

std::optional<StreamEvent> first_named_event(const std::string& stream) {
  std::optional<std::string> name;
  std::vector<std::string> data;
  std::size_t start = 0;
  while (start <= stream.size()) {
    const auto nl = stream.find('\n', start);
    std::string line = stream.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (nl == std::string::npos) break;  // the text's end, not a blank line
      if (name) break;
      data.clear();
    } else if (line.rfind("event:", 0) == 0) {
      name = std::string(text::trim(std::string_view(line).substr(6)));
    } else if (line.rfind("data:", 0) == 0) {
      data.emplace_back(text::trim(std::string_view(line).substr(5)));
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (!name) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < data.size(); ++i) joined += (i ? "\n" : "") + data[i];
  return StreamEvent{*name, joined};
}

int wait_exit_status(const std::string& event_name) {
  if (event_name == "timeout") return 2;
  if (event_name == "access_ended") return 4;
  if (is_failure_event(event_name)) return 1;
  return 0;
}

int wait_for_event(const GatewayClient& client, const OutputMode& mode, const std::string& path,
                   std::uint64_t wait_seconds) {
  auto body = get_text(url_of(client, path), client.token, wait_seconds + 5);
  if (!body) {
    const auto hint = reachability_hint(body.error());
    if (!hint || mode.json) {
      print_error(mode, hint.value_or(body.error().text()));
    } else {
      // The error's line, then what to do about it on a line of its own.
      const auto end = hint->find('\n');
      print_error(mode, hint->substr(0, end));
      if (end != std::string::npos) print_err(hint->substr(end + 1));
    }
    return exit_status_for(body.error());
  }
  auto event = first_named_event(*body);
  if (!event) return report_failure(mode, "the wait ended without an event");
  if (mode.json) {
    const json data = parse_json_or_null(event->data);
    print_json(compact(json{{"data", data}, {"event", event->name}}));
  } else if (!mode.quiet) {
    const auto trimmed = text::trim(event->data);
    // The event's name on one line, its data (one JSON text) on the next.
    print_out(trimmed.empty() || trimmed == "{}" ? line_text(event->name)
                                                 : line_text(event->name) + "\n" + line_text(event->data));
  }
  return wait_exit_status(event->name);
}

}  // namespace corvane::cli::commands
