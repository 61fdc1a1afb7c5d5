/*
 * Carries a recording start from the user's request to a started recording or an error.
 * start_recording_session waits for the engine, asks the owner for the start and hands over to
 * run_start_after_ticket, which relies on that grant having been given. The body runs the two flow
 * steps in order and sends a failure of either through report_start_failure. The owner's phase is
 * the state they share: whether it accepts StartFailed decides whether a failure is announced. The
 * text and time helpers keep no state.
 */
#include "audio/session/start.hpp"

#include <ctime>

#include <nlohmann/json.hpp>

#include <type_traits>

#include "audio/session/owner.hpp"
#include "audio/session/session_record.hpp"
#include "core/log.hpp"

namespace corvane::audio::session {

namespace {
constexpr const char* kLog = "app_lib::audio::session_owner::start";

// Fails the owner's start when the body ends, however it ends: no attempt
// leaves the owner Starting or the start-in-flight bit raised. After a
// success or a reported failure the owner refuses it (WrongPhase) and it
// only lowers that bit.
class StartGuard {
 public:
  explicit StartGuard(SessionOwner& owner) : owner_(owner) {}
  // A destructor is noexcept by default, so an exception that escaped dispatch here would
  // terminate the program.
  ~StartGuard() {
    try {
      owner_.dispatch(SessionCommand::of(SessionCommand::Kind::StartFailed));
    } catch (...) {
    }
  }
  StartGuard(const StartGuard&) = delete;
  StartGuard& operator=(const StartGuard&) = delete;

 private:
  SessionOwner& owner_;
};

// A flow step's exception is that step's failure, not the caller's crash.
template <class F>
auto guarded(const char* step, F&& f) -> decltype(f()) {
  // The return type is the step's own, so the same helper serves the pipeline's Result and the
  // finishing step's Status; both can be built from an Error.
  try {
    return f();
  } catch (const std::exception& e) {
    return Error::failed(std::string(step) + " failed: " + e.what());
  }
}
}  // namespace

std::string first_line(const std::string& text) {
  const auto nl = text.find('\n');
  if (nl == std::string::npos) return text;
  std::string line = text.substr(0, nl);
  // "disk full\r\nretry" is cut to "disk full\r" and then to "disk full". The empty check covers a
  // text that begins with a newline, where back() would be undefined.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string format_local_time(std::chrono::system_clock::time_point t, const char* pattern) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[256];
  // strftime returns 0 when the text and its terminator do not fit, so an overlong result becomes
  // an empty string and the unset buffer is never read.
  return std::string(buf, std::strftime(buf, sizeof buf, pattern, &local));
}

std::chrono::steady_clock::time_point intent_from_wall_ms(std::uint64_t intent_ms, std::uint64_t wall_now_ms,
                                                          std::chrono::steady_clock::time_point steady_now) {
  using Steady = std::chrono::steady_clock;
  static_assert(std::is_same_v<Steady::duration, std::chrono::nanoseconds>);
  const std::uint64_t age_ms = wall_now_ms > intent_ms ? wall_now_ms - intent_ms : 0;
  // How far the clock can go back from now, counted without overflow.
  const auto now_ns = static_cast<std::uint64_t>(steady_now.time_since_epoch().count());
  const auto min_ns = static_cast<std::uint64_t>(Steady::time_point::min().time_since_epoch().count());
  // Unsigned subtraction wraps to the true distance even though the minimum is negative. With the
  // clock at 1,000 s the room is 9,223,373,036,854 ms; a smaller age can be multiplied by
  // 1,000,000 below without overflow.
  const std::uint64_t room_ms = (now_ns - min_ns) / 1'000'000;
  if (age_ms >= room_ms) return Steady::time_point::min();
  // May wrap below zero on purpose: at a clock of 5 s, an age of 8,000 ms becomes -3 s once cast
  // back to signed.
  const std::uint64_t at_ns = now_ns - age_ms * 1'000'000;
  return Steady::time_point(Steady::duration(static_cast<std::int64_t>(at_ns)));
}

Result<std::shared_ptr<StartedRecording>> start_recording_session(SessionServices& s, SessionStartArgs args) {
  const auto entry = s.owner->clock_now();
  if (s.wait_for_engine_idle) s.wait_for_engine_idle(kEngineIdleWait);
  // The staleness test measures the user's wait before this command, not the engine wait.
  if (args.intent_at) {
    // An intent 2 s old at entry is still about 2 s old after a 40 s engine wait, instead of 42 s.
    // The bound is tested by subtraction, because adding first could overflow; an intent too close
    // to the maximum stays unshifted.
    const auto waited = s.owner->clock_now() - entry;
    if (args.intent_at->time_since_epoch() <= std::chrono::steady_clock::duration::max() - waited)
      *args.intent_at += waited;
  }
  auto ticket = s.owner->begin_start(args.origin, args.intent_at);
  if (!ticket) return std::move(ticket).error();
  return run_start_after_ticket(s, args);
}

Result<std::shared_ptr<StartedRecording>> run_start_after_ticket(SessionServices& s, const SessionStartArgs& args) {
  // Declared first so that it is destroyed on every return path, after the failure report has had
  // its chance to be the StartFailed that the owner accepts.
  StartGuard guard(*s.owner);
  Result<std::shared_ptr<StartedRecording>> started = Error::unavailable("The recording start flow is not available");
  if (s.flows.start_recording_pipeline)
    started = guarded("Recording start", [&] { return s.flows.start_recording_pipeline(args); });
  Status finished = ok_status();
  if (started) {
    if (s.flows.finish_recording_start)
      finished = guarded("Recording start", [&] { return s.flows.finish_recording_start(*started, args); });
    else
      finished = Error::unavailable("The recording start flow is not available");
  }
  if (!started || !finished) {
    Error e = !started ? started.error() : finished.error();
    // Read before the token is taken below, so the report and the cleanup name the same meeting.
    const auto meeting_id = s.session->active_meeting_id();
    report_start_failure(s, e.message, meeting_id);
    if (meeting_id) s.session->take_matching_token(*meeting_id);
    return e;
  }
  return std::move(started).value();
}

void report_start_failure(SessionServices& s, const std::string& text, const std::optional<std::string>& meeting_id) {
  const auto r = s.owner->dispatch(SessionCommand::of(SessionCommand::Kind::StartFailed));
  if (r.outcome != OwnerOutcome::Accepted) return;  // no live start: nothing to tell
  const std::string line = first_line(text);
  // Kept before the check for an event sink, so the last error is recorded even when nobody can be
  // told.
  s.owner->note_error(line);
  nlohmann::ordered_json payload = {{"meetingId", meeting_id ? nlohmann::ordered_json(*meeting_id) : nlohmann::ordered_json(nullptr)},
                            {"message", line}};
  if (!s.events) return;
  if (auto sent = s.events->deliver("recording-error", payload); !sent)
    CV_WARN(kLog, "[SESSION_OWNER] failed to emit recording-error: {}", sent.error().message);
}

}  // namespace corvane::audio::session
