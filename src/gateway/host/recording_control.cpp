/*
 * Builds the closures through which the gateway starts, stops, pauses and observes the recording
 * session. Start and stop decide synchronously whether the request is acceptable, answer at once,
 * and leave the slow work to start_task and stop_task, handed over through run. Acceptance rests
 * on the session owner: a start needs its ticket, a stop its claim and its phase word. The outcome
 * of the background work reaches the log and the usage events, not the caller who asked.
 */
#include "gateway/host/recording_control.hpp"

#include "audio/capture/engine_gate.hpp"
#include "audio/session/commands.hpp"
#include "audio/session/gateway_start.hpp"
#include "audio/session/owner.hpp"
#include "audio/session/session_record.hpp"
#include "audio/session/start.hpp"
#include "audio/session/stop.hpp"
#include "core/log.hpp"
#include "core/process_flags.hpp"
#include "core/redact.hpp"

namespace corvane::gateway::host {

namespace {
constexpr const char* kLog = "app_lib::gateway::recording_control";

using audio::session::SessionServices;
using RcError = RecordingControlError;

// Value of one digit, so 'f' gives 15; nothing for any other character, a hyphen included.
std::optional<int> hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return std::nullopt;  // upper case is not canonical
}

// Usage events carry fixed reason codes only: the texts may hold device or meeting names.
void report(const RecordingControlDeps& d, const char* name, bool ok, const char* reason,
            std::optional<bool> still_recording = std::nullopt) {
  if (!d.track_event) return;
  std::map<std::string, std::string> props{{"outcome", ok ? "ok" : "error"}};
  if (still_recording) props["still_recording"] = *still_recording ? "true" : "false";
  // The reason is read only on failure, which is why a successful start may pass a null pointer.
  if (!ok) props["reason"] = reason;
  d.track_event(name, props);
}

// Second half of a start, run once the ticket is granted. The arguments are taken by value because
// the request they came from may be gone by then.
void start_task(const RecordingControlDeps& d, audio::session::SessionStartArgs args, std::string meeting_id,
                std::optional<std::string> label) {
  SessionServices& s = *d.session;
  // The wait ends when the engine is free or its bound has passed; the start
  // goes on either way.
  if (auto workers = d.workers ? d.workers() : nullptr)
    audio::capture::wait_for_local_engine_idle(*workers, d.engine_wait, d.engine_poll);
  auto started = audio::session::run_start_after_ticket(s, args);
  if (!started) {
    CV_WARN(kLog, "gateway recording_control: recording start failed: {}", started.error().message);
    report(d, "recording_start_result", false, "start_failed");
    return;
  }
  // From here on capture is live, so a notice or overlay that fails is only logged: neither ends
  // the recording nor changes the reported outcome.
  if (d.started_notice) {
    if (auto shown = d.started_notice(label); !shown)
      CV_WARN(kLog, "gateway recording_control: failed to show recording-started notification: {}",
              shown.error().message);
  }
  if (d.show_overlay) {
    if (auto shown = d.show_overlay(); !shown)
      CV_WARN(kLog, "gateway recording_control: failed to show recording overlay: {}", shown.error().message);
  }
  CV_INFO(kLog, "gateway recording start: capture is live for {}", meeting_id);
  report(d, "recording_start_result", true, nullptr);
}

// Second half of a stop. The notice is shown only after a stop that succeeded, while the usage
// event is sent either way.
void stop_task(const RecordingControlDeps& d) {
  audio::session::StopOptions options;
  options.completion_event = "recording-stop-complete";
  options.completion_payload = true;
  options.focus_main_window = false;
  auto stopped = audio::session::stop_recording_session(*d.session, StartOrigin::Api, options);
  bool ok = true;
  if (!stopped) {
    CV_WARN(kLog, "gateway recording_control: recording stop failed: {}", stopped.error().message);
    ok = false;
  } else if (d.stopped_notice) {
    if (auto shown = d.stopped_notice(); !shown)
      CV_WARN(kLog, "gateway recording_control: failed to show recording-stopped notification: {}",
              shown.error().message);
  }
  // Read after the stop attempt, so that the event tells whether capture outlived a failed stop.
  const bool still = audio::session::phase_word::capture_live(d.session->owner->word());
  report(d, "recording_stop_result", ok, "stop_failed", still);
}

// Without a spawn function the task runs inside the caller, and start or stop then answers only
// after the work has ended.
void run(const RecordingControlDeps& d, std::function<void()> task) {
  if (d.spawn) d.spawn(std::move(task));
  else task();
}

// Sorts a failed pause or resume into Conflict, when the session's state forbids it, and Internal
// for the rest.
StatusOf<RcError> pause_outcome(const Status& st) {
  if (st) return Unit{};
  auto o = audio::session::recording_control_outcome(st);
  return RcError{o.state_conflict ? RcError::Kind::Conflict : RcError::Kind::Internal, o.error};
}
}  // namespace

// The length is checked first: 3 for the prefix plus 36 for the UUID makes 39, so the loop works
// on a text of known size.
std::optional<std::array<std::uint8_t, 16>> parse_capture_session_key(const std::string& key) {
  // cs- + 8-4-4-4-12 lower-case hex digits.
  if (key.size() != 39 || key.compare(0, 3, "cs-") != 0) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::size_t byte = 0;
  for (std::size_t i = 3; i < key.size();) {
    const std::size_t pos = i - 3;
    // Positions count from after the prefix. The groups before the hyphens hold 8, 4, 4 and 4
    // digits, which puts the hyphens at 8, 13, 18 and 23; since the groups are even, a digit pair
    // never straddles one.
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
      if (key[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto hi = hex(key[i]), lo = i + 1 < key.size() ? hex(key[i + 1]) : std::nullopt;
    if (!hi || !lo || byte >= out.size()) return std::nullopt;
    // Two digits make one byte: "7f" gives 7 * 16 + 15 = 127.
    out[byte++] = static_cast<std::uint8_t>(*hi * 16 + *lo);
    i += 2;
  }
  if (byte != out.size()) return std::nullopt;
  return out;
}

RecordingControl make_recording_control(RecordingControlDeps deps) {
  // One immutable copy of the dependencies, shared by the closures and the tasks they spawn, so a
  // task still running keeps it alive after the RecordingControl is gone.
  auto d = std::make_shared<const RecordingControlDeps>(std::move(deps));
  RecordingControl rc;

  rc.start = [d](const RecordingStartRequest& req) -> Result<std::string, RcError> {
    SessionServices& s = *d->session;
    // Only a definite "not present" refuses the start. A missing lookup counts as present, and a
    // failed enumeration is logged and passed over. The check comes before the ticket, so a
    // refusal here leaves no start in flight.
    if (req.mic_device_name) {
      auto present = d->devices.input_present ? d->devices.input_present(*req.mic_device_name) : Result<bool>(true);
      if (!present)
        CV_WARN(kLog, "mic device enumeration failed ({}); skipping presence check for requested device '{}'",
                present.error().message, pseudonymize_device_name(*req.mic_device_name));
      else if (!*present)
        return RcError{RcError::Kind::DeviceNotFound, *req.mic_device_name};
    }
    // The owner decides between competing starts. The ticket is the meeting id, which is what the
    // caller gets back while capture is still being set up.
    auto ticket = s.owner->begin_start(StartOrigin::Api, std::nullopt);
    if (!ticket) return RcError{RcError::Kind::Conflict, ticket.error().message};
    const std::string meeting_id = *ticket;
    audio::session::SessionStartArgs args;
    args.origin = StartOrigin::Api;
    args.meeting_name = req.meeting_name;
    args.started_by = req.client_name;
    args.devices = std::make_pair(req.mic_device_name, req.system_device_name);
    auto label = audio::session::notification_label(req.meeting_name, req.client_name);
    run(*d, [d, args, meeting_id, label] { start_task(*d, args, meeting_id, label); });
    return meeting_id;
  };

  // Answers whether a stop is under way, and names the capture session when this call was the one
  // that claimed it.
  rc.stop = [d](const std::optional<std::string>& key) -> Result<StopOutcome, RcError> {
    namespace pw = audio::session::phase_word;
    SessionServices& s = *d->session;
    const auto word = s.owner->word();
    // A start that was granted but does not capture yet is refused with its own kind, so the
    // caller can tell it from a conflict.
    if (pw::start_in_flight(word) && !pw::capture_live(word)) return RcError{RcError::Kind::StartInProgress, {}};
    std::optional<audio::session::SessionKey> expected;
    if (key) {
      auto parsed = parse_capture_session_key(*key);
      // A key that does not parse cannot name the current recording, so it gets the same conflict
      // answer as a key of another session.
      if (!parsed)
        return RcError{RcError::Kind::Conflict,
                       "stop targets capture session " + *key + ", which is no longer the current recording"};
      expected = *parsed;
    }
    // Without a key, expected stays empty and the stop is not tied to one particular session.
    auto claim = s.owner->claim_api_session(expected);
    if (claim.mismatch)
      return RcError{RcError::Kind::Conflict,
                     "stop targets capture session " + key.value_or("") + ", which is no longer the current recording"};
    std::optional<std::string> claimed;
    // A repeated stop claims nothing new: it is still accepted below while the session is live or
    // stopping, but carries no key.
    if (claim.newly_claimed && claim.session_key) claimed = "cs-" + audio::session::to_string(*claim.session_key);
    // The word is read afresh because the session may have moved on since the first read. If it is
    // by now neither live, starting nor stopping, the answer is false and no task is started.
    const auto now = s.owner->word();
    const bool stopping = session_phase_code(now) == static_cast<std::uint8_t>(SessionPhase::Stopping);
    if (!pw::capture_live(now) && !pw::start_in_flight(now) && !stopping) return StopOutcome{false, std::nullopt};
    run(*d, [d] { stop_task(*d); });
    return StopOutcome{true, claimed};
  };

  rc.pause = [d]() { return pause_outcome(audio::session::pause_recording(*d->session)); };
  rc.resume = [d]() { return pause_outcome(audio::session::resume_recording(*d->session)); };

  // The owner's word and clock (the program's owner publishes SESSION_PHASE).
  rc.is_busy = [d] { return d->session->owner->busy(); };
  rc.is_recording_meeting = [d](const std::string& id) { return d->session->owner->is_recording_meeting(id); };
  rc.snapshot = [d] {
    namespace pw = audio::session::phase_word;
    RecordingSnapshot snap;
    const auto word = d->session->owner->word();
    // The first match wins: stopping hides paused, and paused hides recording. When none matches,
    // the state keeps the default of RecordingSnapshot.
    if (session_phase_code(word) == static_cast<std::uint8_t>(SessionPhase::Stopping)) snap.state = "stopping";
    else if (audio::session::recording_is_paused(*d->session)) snap.state = "paused";
    else if (pw::capture_live(word)) snap.state = "recording";
    else if (pw::start_in_flight(word)) snap.state = "starting";
    // A recorder that an error left unusable until the program restarts is
    // reported as such, never as an idle one that could start.
    else if (session_phase_code(word) == static_cast<std::uint8_t>(SessionPhase::Poisoned)) snap.state = "broken";
    // Taken from the same word as the phase tests above, so a change in between cannot make them
    // disagree. The meeting id and the last error are separate reads.
    snap.capture_live = pw::capture_live(word);
    snap.active_meeting_id = d->session->session->active_meeting_id();
    snap.last_error = d->session->owner->last_error();
    return snap;
  };
  return rc;
}

}  // namespace corvane::gateway::host
