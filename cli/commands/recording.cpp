// The recording commands: start, stop, pause, resume, status and wait.
#include <fmt/format.h>

#include "cli/commands/commands.hpp"

namespace corvane::cli::commands {

using json = nlohmann::ordered_json;

std::string render_recording_state(const json& answer) {
  std::string out = "state: " + str_field(answer, "state");
  for (const char* key : {"active_meeting_id", "last_error"}) {
    if (answer.is_object() && answer.contains(key) && answer[key].is_string())
      out += fmt::format("\n{}: {}", key, answer[key].get<std::string>());
  }
  return out;
}

int run_recording(const GatewayClient& client, const OutputMode& mode, const std::string& sub, const Args& args) {
  if (sub == "status") return get_and_print(client, mode, "/v1/recording", render_recording_state);
  if (sub == "wait") {
    const std::string path = fmt::format("/v1/recording/wait?until={}&timeout={}", encode_path_segment(args.until),
                                         args.wait_timeout);
    return wait_for_event(client, mode, path, args.wait_timeout);
  }
  if (sub == "start") {
    auto text_or_null = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
    const json body = {{"meeting_name", text_or_null(args.meeting_name)},
                       {"mic_device_name", text_or_null(args.mic)},
                       {"system_device_name", text_or_null(args.system)}};
    return post_and_report(client, mode, "/v1/recording/start", body, "recording started");
  }
  if (sub == "stop") {
    auto answer = post_json(url_of(client, "/v1/recording/stop"), client.token, json::object(), client.timeout_secs);
    if (!answer) return report_client_error(mode, answer.error());
    return print_answer(mode, *answer, [](const json& a) {
      return str_field(a, "state") == "idle" ? std::string("nothing was recording") : std::string("stopping recording");
    });
  }
  if (sub == "pause") return post_and_report(client, mode, "/v1/recording/pause", json::object(), "recording paused");
  return post_and_report(client, mode, "/v1/recording/resume", json::object(), "recording resumed");
}

}  // namespace corvane::cli::commands
