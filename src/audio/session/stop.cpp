/*
 * Stops a recording on request, and drives that same stop to an end when the program exits.
 * stop_recording_session announces the stop and calls inner_stop, which asks the owner first and
 * runs the shutdown flow unless the owner reports a stop or a start in progress. The result then
 * selects the events: nothing for a duplicate, a no-op event, a completion event or a failure
 * event. stop_for_exit polls the owner's phase and calls the same path, while a helper thread cuts
 * the transcription wait short.
 */
#include "audio/session/stop.hpp"

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/session/owner.hpp"
#include "audio/session/start.hpp"
#include "audio/session/stop_phase.hpp"
#include "audio/transcription/drain.hpp"
#include "core/process_flags.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/texts.hpp"

namespace corvane::audio::session {

namespace {
constexpr const char* kLog = "app_lib::audio::session_owner::stop";
constexpr std::chrono::milliseconds kCompletionDelay{50};
constexpr std::chrono::milliseconds kPoll{100};  // the exit's look at the session

Status emit(SessionServices& s, std::string_view name, const nlohmann::ordered_json& payload) {
  // Without an event sink this reports success, so callers treat the event as sent.
  return s.events ? s.events->deliver(name, payload) : ok_status();
}

void track_noop(SessionServices& s, std::string_view reason) {
  if (!s.track_event) return;
  // The callback and the reason are copied into the task, which may run after this call has
  // returned; a captured string_view could dangle by then.
  s.run_detached([track = s.track_event, reason = std::string(reason)] {
    track("recording_stop_noop", {{"reason", reason}});
  });
}

Result<StopResult> inner_stop(SessionServices& s, StartOrigin origin, const StopOptions& options) {
  // Checked before the owner is asked, so this failure leaves the owner's phase as it was and a
  // running capture goes on.
  if (s.app_data_dir.empty()) return Error::unavailable("Failed to get app data dir: the app data folder is unknown");
  const std::string save_path = (s.app_data_dir / stop_save_file_name(std::chrono::system_clock::now())).string();
  CV_INFO(kLog, "Generated save path: {}", redact_for_log(save_path));

  if (options.focus_main_window && s.shell.focus_main_window) {
    if (auto st = s.shell.focus_main_window())
      CV_INFO(kLog, "Main window focused");
    else
      CV_WARN(kLog, "Failed to focus main window: {}", st.error().message);
  }

  StopResult out{save_path, {}};
  const auto r = s.owner->dispatch(SessionCommand::stop(origin));
  switch (r.outcome) {
    case OwnerOutcome::AlreadyStopping:
      CV_INFO(kLog, "A stop is already in flight; ignoring this duplicate stop request ({})", debug_text(origin));
      track_noop(s, "already_stopping");
      out.outcome.no_op = StopNoOpReason::AlreadyStopping;
      break;
    case OwnerOutcome::StartInProgress:
      CV_INFO(kLog, "A Start is still in progress; refusing this Stop ({})", debug_text(origin));
      track_noop(s, "start_in_progress");
      out.outcome.no_op = StopNoOpReason::StartInProgress;
      break;
    // Every other outcome reaches the flow, refusals included. The flow itself then says whether
    // there was something to stop: an empty optional means a real stop, a reason means a no-op.
    default: {
      CV_INFO(kLog, "Calling stop_recording command...");
      Result<std::optional<StopNoOpReason>> body = Error::unavailable("The recording stop flow is not available");
      if (s.flows.shutdown_recording) {
        try {
          body = s.flows.shutdown_recording(save_path);
        } catch (const std::exception& e) {
          body = Error::failed(std::string("Recording stop failed: ") + e.what());
        }
      }
      if (!body) {
        // The owner must not stay Stopping after a stop body that did not
        // run or did not end: close the stop (refused when it was closed).
        s.owner->dispatch(SessionCommand::of(SessionCommand::Kind::StopFinished));
        return std::move(body).error();
      }
      out.outcome.no_op = *body;
      break;
    }
  }

  // The order of these branches matters. A duplicate must stay silent, because a no-op event or
  // StopComplete sent here would tell listeners that the stop still in flight is over.
  if (out.outcome.no_op == StopNoOpReason::AlreadyStopping) {
    CV_INFO(kLog, "Stop was a no-op ({}); a real stop owns the latch, emitting nothing", debug_text(*out.outcome.no_op));
  } else if (out.outcome.no_op) {
    CV_INFO(kLog, "Stop was a no-op ({}); emitting recording-stop-noop (no save)", debug_text(*out.outcome.no_op));
    if (auto sent = emit(s, "recording-stop-noop", true); !sent)
      CV_ERROR(kLog, "Failed to emit recording-stop-noop event: {}", sent.error().message);
  } else {
    if (options.completion_event) {
      s.wait(kCompletionDelay);
      const auto& name = *options.completion_event;
      if (auto sent = emit(s, name, options.completion_payload.value_or(nlohmann::ordered_json(true))))
        CV_INFO(kLog, "Emitted {} event", name);
      else
        CV_ERROR(kLog, "Failed to emit {} event: {}", name, sent.error().message);
    }
    // Entered after the completion event, also when that event could not be delivered or none was
    // asked for.
    enter_stop_phase(StopPhase::StopComplete);
  }
  CV_INFO(kLog, "Recording stop handler finished");
  return out;
}
}  // namespace

std::string stop_save_file_name(std::chrono::system_clock::time_point now) {
  // The name has a resolution of one second: 14:05:09 local time gives "T14-05-09", and two calls
  // within the same second give the same name.
  return format_local_time(now, "recording-%Y-%m-%dT%H-%M-%S.wav");
}

Result<StopResult> stop_recording_session(SessionServices& s, StartOrigin origin, StopOptions options) {
  CV_INFO(kLog, "Stopping recording through the session owner ({})", debug_text(origin));
  if (origin != StartOrigin::MainWindow && origin != StartOrigin::Sidebar && origin != StartOrigin::DeepLink) {
    if (auto sent = emit(s, "recording-stop-initiated", true); !sent)
      CV_ERROR(kLog, "Failed to emit recording-stop-initiated event: {}", sent.error().message);
  }
  auto r = inner_stop(s, origin, options);
  if (r) return r;
  // Read after inner_stop has returned, so it reflects a StopFinished sent for a failed body. It
  // is true when the stop failed before reaching the owner and capture is still live.
  const bool still_recording = phase_word::capture_live(s.owner->word());
  nlohmann::ordered_json payload = {{"message", r.error().message}, {"still_recording", still_recording}};
  if (auto sent = emit(s, "recording-stop-failed", payload))
    CV_INFO(kLog, "Emitted recording-stop-failed event (still_recording={})", still_recording);
  else
    CV_ERROR(kLog, "Failed to emit recording-stop-failed event: {}", sent.error().message);
  return r;
}

void reissue_auto_stop(SessionServices& s) {
  CV_INFO(kLog, "[SESSION_OWNER] re-issuing the auto-stop refused while the recording was starting");
  // Detection is not among the origins exempt from the announcement, so a re-issued stop emits
  // "recording-stop-initiated" as well.
  auto r = stop_recording_session(s, StartOrigin::Detection,
                                  StopOptions{"recording-stop-complete", nlohmann::ordered_json(true), true});
  if (!r) CV_ERROR(kLog, "[SESSION_OWNER] the re-issued auto-stop failed: {}", r.error().message);
}

namespace {
SessionPhase phase_of(const SessionServices& s) { return static_cast<SessionPhase>(session_phase_code(s.owner->word())); }
}  // namespace

bool stop_for_exit(SessionServices& s, std::string_view why, std::chrono::milliseconds drain_window,
                   std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  const auto busy = [&s] {
    // One reading serves all three comparisons. Separate readings could miss a phase that changes
    // between them, such as Starting turning into Recording.
    const auto p = phase_of(s);
    return p == SessionPhase::Starting || p == SessionPhase::Recording || p == SessionPhase::Stopping;
  };
  if (!busy()) return true;
  CV_INFO(kLog, "[EXIT] {}: the recording stops before the program ends (the transcription wait ends after {} ms)",
          why, drain_window.count());

  // Ends the stop's wait for the transcription once the window has passed,
  // also when that wait begins later (a slow flush) or belongs to a stop
  // already in flight.
  struct Ender {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto ender = std::make_shared<Ender>();
  // The thread shares ownership of the Ender and takes its end time by value, counted from this
  // call and not from the moment the stop starts.
  std::thread drain_ender([ender, until = Clock::now() + drain_window] {
    std::unique_lock lk(ender->mu);
    // Returns true only when done was set, so a stop that finishes within the window never has its
    // transcription cut. The predicate also absorbs spurious wakeups.
    if (ender->cv.wait_until(lk, until, [&] { return ender->done; })) return;
    bool told = false;
    while (!ender->done) {
      // Repeated every 100 ms because a single request could come before there is a wait to end.
      // With a window of 8,000 ms and a wait that begins at 9 s, the requests made from 8 s on
      // continue until one meets it. The flag keeps the warning to one line.
      if (transcription::request_drain_end() && !told) {
        CV_WARN(kLog, "[EXIT] the transcription wait is ended for the exit; the rest stays untranscribed");
        told = true;
      }
      ender->cv.wait_for(lk, kPoll, [&] { return ender->done; });
    }
  });

  bool settled = false;  // nothing of a stop runs any more
  bool failed = false;
  // Each round acts on a fresh phase: Starting and Stopping are waited out, Recording is stopped
  // from here. A start under way at the first look is therefore stopped once it becomes a
  // recording.
  while (Clock::now() < deadline) {
    const auto phase = phase_of(s);
    if (phase == SessionPhase::Recording) {
      auto r = stop_recording_session(s, StartOrigin::Shutdown,
                                      StopOptions{"recording-stop-complete", nlohmann::ordered_json(true), false});
      // Success does not settle the loop by itself, since the result may be a no-op for a stop
      // owned by another caller; the next round's phase decides. A failure ends the loop without a
      // second attempt.
      if (!r) {
        CV_ERROR(kLog, "[EXIT] the recording's stop failed: {}", r.error().message);
        settled = failed = true;
        break;
      }
    } else if (phase != SessionPhase::Starting && phase != SessionPhase::Stopping) {
      settled = true;  // idle, settling, or an owner that can no longer stop
      // A poisoned owner counts as settled, because no stop runs, but also as failed, so the final
      // log line does not claim that the recording was stopped.
      failed = phase == SessionPhase::Poisoned;
      break;
    }
    std::this_thread::sleep_for(kPoll);  // a start or another stop is under way
  }
  {
    // Set under the mutex so that the change cannot fall between the helper's predicate check and
    // its sleep, where the notification would be lost.
    std::lock_guard lk(ender->mu);
    ender->done = true;
  }
  ender->cv.notify_all();
  // A joinable std::thread must be joined before it is destroyed, or the program terminates. The
  // notification wakes the helper early: a stop that ends after 3 s does not wait for the rest of
  // a 20 s window.
  drain_ender.join();
  if (settled && !failed)
    CV_INFO(kLog, "[EXIT] the recording is stopped");
  else
    CV_ERROR(kLog, "[EXIT] the recording is not stopped; the next launch recovers it from what was saved");
  return settled;
}

}  // namespace corvane::audio::session
