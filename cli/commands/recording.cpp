// The recording commands: start, stop, pause, resume, status and wait.
#include <fmt/format.h>

#include "cli/commands/commands.hpp"

namespace corvane::cli::commands {

using json = nlohmann::ordered_json;

// Builds the text for `recording status`. The state line is there for every answer; the other two
// appear only when the answer is an object that holds them as strings, so a null active_meeting_id
// adds no line.
std::string render_recording_state(const json& answer) {
  std::string out = "state: " + shown_field(answer, "state");
  for (const char* key : {"active_meeting_id", "last_error"}) {
    if (answer.is_object() && answer.contains(key) && answer[key].is_string())
      out += fmt::format("\n{}: {}", key, line_text(answer[key].get<std::string>()));
  }
  return out;
}

namespace {

// How long `recording start` follows the start it asked for: the program
// answers at once and starts in the background (waiting for its speech
// engine, loading a model).
constexpr std::uint64_t kStartOutcomeSeconds = 60;

// After the gateway took the start: its outcome, so that a start that fails
// is never reported as one that happened.
int follow_start(const GatewayClient& client, const OutputMode& mode, const json& accepted) {
  const std::string path = fmt::format("/v1/recording/wait?until=started&timeout={}", kStartOutcomeSeconds);
  // The HTTP call gets 65 s for a wait of 60 s, which leaves the gateway time to send its own
  // timeout event. With equal limits the run could end in a client error instead.
  auto stream = get_text(url_of(client, path), client.token, kStartOutcomeSeconds + 5);
  if (!stream) return report_client_error(mode, stream.error());
  const auto event = first_named_event(*stream);
  const std::string name = event ? event->name : std::string();
  // What gets printed is the answer to the start request, not the event that confirmed it.
  if (name == "recording.started") return print_answer(mode, accepted, [](const json&) { return "recording started"; });
  if (name == "recording.failed") {
    // The event is present here, since the name was read from it. When its data has no message,
    // the colon and the reason are left out.
    const json data = parse_json_or_null(event->data);
    const std::string why = str_field(data, "message");
    return report_failure(mode, "the recording did not start" + (why.empty() ? std::string() : ": " + why));
  }
  if (name == "timeout") {
    print_error(mode, fmt::format("the recording has not started within {} s; it may still be starting "
                                  "(see 'corvane-pro recording status')",
                                  kStartOutcomeSeconds));
    // Gives exit status 2, so a script can tell a wait that ran out from a failed start.
    return wait_exit_status(name);
  }
  if (name == "access_ended") {
    print_error(mode, "the start was sent, but this key may no longer follow it: " + event->data);
    return wait_exit_status(name);
  }
  // A stream without a named event leaves the name empty and ends here, so an unconfirmed start is
  // reported as a failure.
  return report_failure(mode, "the start was sent, but its outcome is unknown: the wait ended without an event");
}

}  // namespace

int run_recording(const GatewayClient& client, const OutputMode& mode, const std::string& sub, const Args& args) {
  if (sub == "status") return get_and_print(client, mode, "/v1/recording", render_recording_state);
  if (sub == "wait") {
    const std::string path = fmt::format("/v1/recording/wait?until={}&timeout={}", encode_path_segment(args.until),
                                         args.wait_timeout);
    return wait_for_event(client, mode, path, args.wait_timeout);
  }
  if (sub == "start") {
    // An option that was not given goes out as an explicit null, so the body has the same three
    // keys in each start request.
    auto text_or_null = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
    const json body = {{"meeting_name", text_or_null(args.meeting_name)},
                       {"mic_device_name", text_or_null(args.mic)},
                       {"system_device_name", text_or_null(args.system)}};
    auto accepted = post_json(url_of(client, "/v1/recording/start"), client.token, body, client.timeout_secs);
    if (!accepted) return report_client_error(mode, accepted.error());
    return follow_start(client, mode, *accepted);
  }
  if (sub == "stop") {
    auto answer = post_json(url_of(client, "/v1/recording/stop"), client.token, json::object(), client.timeout_secs);
    if (!answer) return report_client_error(mode, answer.error());
    // An idle state in the answer means there was nothing to stop. That is worded differently but
    // still printed as an answer, not as an error.
    return print_answer(mode, *answer, [](const json& a) {
      return str_field(a, "state") == "idle" ? std::string("nothing was recording") : std::string("stopping recording");
    });
  }
  if (sub == "pause") return post_and_report(client, mode, "/v1/recording/pause", json::object(), "recording paused");
  // Whatever was not matched above ends up as a resume, so a new subcommand needs its own branch
  // before this line.
  return post_and_report(client, mode, "/v1/recording/resume", json::object(), "recording resumed");
}

}  // namespace corvane::cli::commands
