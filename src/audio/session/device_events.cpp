// Device events during a recording: the device monitor's events, the reopen
// of a track whose stream failed, and the microphone's hot swap and fallback
// onto the default input. Nothing here stops the recording; a track that
// cannot be brought back is the track supervisor's to give up.
//
// Every wait here (backoff, settle, retry) is a wait of the flows' task
// group, so destroying the flows ends them early. The current-recording
// slot's lock is taken only to move a stream in or out, and each time the
// identity of the recording is checked again: a stream opened for a
// recording that ended meanwhile is dropped, never installed into another.
#include <nlohmann/json.hpp>

#include "audio/capture/stream.hpp"
#include "audio/devices/device_monitor.hpp"
#include "audio/session/flows.hpp"
#include "audio/session/notices.hpp"
#include "audio/session/owner.hpp"
#include "audio/session/recording_manager.hpp"
#include "audio/session/recording_state.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"

namespace corvane::audio::session {

namespace {
constexpr const char* kLog = "app_lib::audio::recording_commands";
constexpr const char* kTrackLog = "app_lib::audio::track_supervisor";
// The longest the event loop stays blocked in one receive. With no events coming, it notices a
// stopping task group or an ended recording after at most about a quarter of a second.
constexpr std::chrono::milliseconds kEventPoll{250};
using capture::TrackKind;
using capture::TrackSupervisorStatus;
using devices::DeviceEvent;

constexpr const char* kManagerGone = "Recording manager not available";
// Compared as well as shown: hot_swap_microphone recognises a swap dropped for an ended recording
// by this exact text, so a prefix added on the way there would turn the drop into a retry.
constexpr const char* kRecordingChanged = "Recording changed during hot-swap";

// The event's text with every device name in it replaced by its pseudonym.
std::string pseudonymous_debug(const DeviceEvent& ev) {
  std::string text = ev.debug_text();
  for (const auto& name : {ev.device_name, ev.new_device_name}) {
    // An empty name is found at any position, so the replacement loop below would never end.
    if (name.empty()) continue;
    const auto pseudo = pseudonymize_device_name(name);
    // The search resumes behind the inserted pseudonym, so a pseudonym that happens to contain the
    // name is not replaced again. For example, a 3-character name found at 5 and replaced by 8
    // characters is searched for again from 13.
    for (auto pos = text.find(name); pos != std::string::npos; pos = text.find(name, pos + pseudo.size()))
      text.replace(pos, name.size(), pseudo);
  }
  return text;
}

// Asks the session owner about the session as a whole, while is_recording() asks one particular
// recording. The flows below need both, because a state they hold may belong to a recording that
// is no longer the current one.
bool capture_live(SessionServices& s) { return phase_word::capture_live(s.owner->word()); }

// Whether the named device is what the track records and the track delivers.
bool is_active_device(const RecordingState& state, TrackKind track, const std::string& name) {
  // A track that is already Restarting or Failed does not count as active, so the disconnect event
  // adds no second failure to one that the stream itself has reported.
  if (state.track_state(track).status != TrackSupervisorStatus::Active) return false;
  auto dev = track == TrackKind::Microphone ? state.microphone_device() : state.system_device();
  return dev && dev->name == name;
}
}  // namespace

// Runs as a task of the group, started by finish_recording_start once the manager is published. It
// holds its recording weakly, so waiting for events does not keep an ended recording's state
// alive. Slow work must not be done in this loop, as the events behind it would wait.
void RecordingFlows::process_device_events(std::shared_ptr<devices::DeviceEventChannel> channel,
                                           std::weak_ptr<RecordingState> recording) {
  CV_INFO(kLog, "[DEVICE_EVENTS] Background event processor started");
  for (;;) {
    if (tasks_.stopping()) break;
    auto ev = channel->receive(kEventPoll);
    if (!ev) {
      // The recording this processor belongs to has ended: nothing more will come for it.
      auto state = recording.lock();
      // Checked only when a receive came back empty, so events still queued at the end of a
      // recording are taken out first, and logged as ignored once capture is no longer live.
      if (!state || !state->is_recording()) break;
      continue;
    }
    if (!capture_live(*s_)) {
      CV_INFO(kLog, "[DEVICE_EVENTS] Recording stopped — ignoring event: {}", pseudonymous_debug(*ev));
      continue;
    }
    // Taken from the slot afresh for each event, and null when no recording is published. The
    // cases below have to allow for that.
    auto state = s_->slot->current_recording_state();
    if (state && state->asleep()) {
      CV_INFO(kLog, "[POWER] device event while asleep: {} (the wake check handles it)", pseudonymous_debug(*ev));
      continue;
    }
    switch (ev->kind) {
      case DeviceEvent::Kind::DeviceDisconnected: {
        const bool mic = ev->device_type == devices::MonitoredDeviceType::Microphone;
        CV_INFO(kLog, "[DEVICE_EVENTS] Device disconnected: '{}' ({})", pseudonymize_device_name(ev->device_name),
                devices::to_string(ev->device_type));
        // Leaves only the switch; the loop goes on with the next event.
        if (!state) break;
        const TrackKind track = mic ? TrackKind::Microphone : TrackKind::System;
        // Reported before the fallback task is spawned. Losing a device that the track is not
        // recording, such as a second microphone, reports nothing.
        if (is_active_device(*state, track, ev->device_name))
          state->report_track_failure(track, capture::AudioError::DeviceDisconnected);
        // Only the microphone has another device to move to; a lost system output is left to
        // reopen_system, which opens the same recorded device again. The fallback is spawned even
        // when no failure was reported, and checks for itself whether the microphone has already
        // left this device.
        if (mic) {
          std::weak_ptr<RecordingFlows> self = weak_from_this();
          // A task of its own, because the fallback sleeps and may open a stream twice. The name
          // is copied, as the event is gone by the next turn of the loop, and the flows are held
          // weakly until the task runs.
          tasks_.spawn([self, name = ev->device_name, state] {
            auto f = self.lock();
            if (!f) return;
            // A failed fallback is passed on only while the track still waits for a stream. If a
            // reopen has brought it back meanwhile, or it has been given up, there is nothing to
            // report.
            if (f->fallback_to_default_input(name, state) == FallbackOutcome::FallbackFailed &&
                state->track_state(TrackKind::Microphone).status == TrackSupervisorStatus::Restarting)
              state->report_track_failure(TrackKind::Microphone, capture::AudioError::StreamFailed);
          });
        }
        break;
      }
      case DeviceEvent::Kind::DeviceReconnected:
        CV_INFO(kLog, "[DEVICE_EVENTS] Device reconnected: '{}' ({}) — staying on current mic",
                pseudonymize_device_name(ev->device_name), devices::to_string(ev->device_type));
        break;
      case DeviceEvent::Kind::DeviceListChanged:
        CV_DEBUG(kLog, "[DEVICE_EVENTS] Device list changed");
        break;
      case DeviceEvent::Kind::DefaultInputDeviceChanged:
        CV_DEBUG(kLog, "[DEVICE_EVENTS] Default input changed to '{}' — ignored (mid-recording switching disabled)",
                 pseudonymize_device_name(ev->new_device_name));
        break;
      case DeviceEvent::Kind::DefaultOutputDeviceChanged: {
        // The system track keeps recording the output it opened on.
        CV_WARN(kLog, "[DEVICE_EVENTS] Default output changed to '{}' — system audio keeps recording the output it started on",
                pseudonymize_device_name(ev->new_device_name));
        // What plays on the new output (the other side of a call, once a
        // headset is plugged in) is not recorded: the user is told at once.
        auto recorded = state ? state->system_device() : nullptr;
        // With the track on output A, a change of default to B gives a notice, and a change back
        // to A gives none.
        if (recorded && recorded->name != ev->new_device_name && s_->events)
          emit_recording_notice(*s_->events, output_moved_notice(recorded->name, ev->new_device_name));
        break;
      }
      case DeviceEvent::Kind::DefaultRoleChanged:
        CV_DEBUG(kLog, "[DEVICE_EVENTS] Default device for {} changed",
                 ev->role == devices::DefaultRole::Microphone ? "CommunicationsInput" : "CommunicationsOutput");
        break;
    }
  }
  CV_INFO(kLog, "[DEVICE_EVENTS] Background event processor stopped (channel closed)");
}

// Returns at once, so the caller does not sit through the backoff. Once the task group is
// stopping, spawn drops the task and no reopen happens.
void RecordingFlows::reopen_track(std::weak_ptr<RecordingState> state, TrackKind track) {
  std::weak_ptr<RecordingFlows> self = weak_from_this();
  tasks_.spawn([self, state = std::move(state), track] {
    if (auto f = self.lock()) f->track_reopen(state, track);
  });
}

// One reopen attempt, from the wait for its turn to the report of its result. It does not loop
// over attempts: a failure goes to report_track_failure, and the attempt number is read from the
// track's state. Because each wait can outlast the recording or the track's Restarting status,
// both are looked at again before anything is opened.
void RecordingFlows::track_reopen(std::weak_ptr<RecordingState> weak, TrackKind track) {
  // 1. The recording must be the current one (it may not be published yet).
  std::shared_ptr<RecordingState> state;
  // A stream can fail before finish_recording_start has published the manager, so a state that is
  // not yet in the slot is polled for as long as it still records.
  for (;;) {
    state = weak.lock();
    if (!state) return;
    if (s_->slot->current_recording_state() == state) break;
    if (!state->is_recording()) {
      state->clear_awaiting_reopen(track);
      return;
    }
    if (!tasks_.wait_for(d_.budgets.owner_publish_poll)) return;
  }
  // 2-3. The backoff of this attempt.
  auto counters = state->track_state(track);
  // This is a copy, good for the attempt number only; the status is read again after the waits. An
  // attempt count of 0 is raised to 1, so the backoff function is not asked for attempt 0.
  if (counters.status != TrackSupervisorStatus::Restarting) return;
  if (!tasks_.wait_for(d_.budgets.reopen_wait(std::max<std::uint32_t>(counters.attempt, 1)))) return;
  // 4. Not while the machine sleeps.
  while (state->asleep() && state->is_recording())
    if (!tasks_.wait_for(d_.budgets.asleep_poll)) return;
  // 5.
  if (state->track_state(track).status != TrackSupervisorStatus::Restarting || !state->is_recording() ||
      !capture_live(*s_))
    return;
  state->clear_awaiting_reopen(track);

  // 6. Reopen: none means reopened or done quietly.
  std::optional<std::string> error;
  // Three results are possible. With quiet set, nothing is logged or reported, because another
  // swap is at work, the track is over or the fallback has settled it. With an error, a failure is
  // reported. With neither, this attempt installed a stream itself.
  bool quiet = false;
  if (track == TrackKind::System) {
    if (auto reopened = reopen_system(state); !reopened)
      error = reopened.error().message;
    else
      quiet = *reopened == Reopen::Quiet;
  } else {
    auto device = state->microphone_device();
    if (!device) {
      error = "no microphone recorded";
    } else {
      bool expected = false;
      // The flag is shared with fallback_to_default_input, so that only one of the two takes and
      // installs microphone streams at a time. Finding it set means the other is already working
      // on this track.
      if (!mic_swap_in_progress_.compare_exchange_strong(expected, true)) {
        quiet = true;
      } else {
        auto swapped = swap_microphone_stream(device->name, state);
        // Has to be cleared before the fallback below, which claims the same flag itself. Were it
        // still set, the fallback would return NotAttempted and a second input would never be
        // tried.
        mic_swap_in_progress_.store(false);
        if (!swapped) {
          if (state->track_state(TrackKind::Microphone).status == TrackSupervisorStatus::Failed || !state->is_recording()) {
            quiet = true;
          } else {
            CV_WARN(kLog, "[TRACK] mic reopen of '{}' failed: {} - falling back to the default input",
                    pseudonymize_device_name(device->name), swapped.error().message);
            // When the failing microphone is itself the default input, the fallback finds the same
            // name twice and returns FallbackFailed. The error of the swap is then reported as
            // this attempt's failure.
            auto fb = fallback_to_default_input(device->name, state);
            if (fb == FallbackOutcome::Switched || fb == FallbackOutcome::AlreadyMoved)
              quiet = true;
            else
              error = swapped.error().message;
          }
        }
      }
    }
  }
  // 7.
  if (quiet) return;
  if (!error) {
    CV_INFO(kTrackLog, "[TRACK] {} reopened; waiting for its first packet", capture::track_label(track));
    return;
  }
  CV_WARN(kTrackLog, "[TRACK] {} reopen failed: {}", capture::track_label(track), *error);
  // Asked again because the stop may have begun during the open; a failure then is only logged.
  if (capture_live(*s_)) state->report_track_failure(track, capture::AudioError::StreamFailed);
}

// Holds back an open until the sound server answers, at most for about server_wait. It reports
// nothing: after a timeout the caller opens anyway and gets the real error. The deadline is looked
// at only after a failed ask, so there is at least one ask, and the last may begin shortly after
// the deadline.
void RecordingFlows::wait_for_sound_server(RecordingManager& manager) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + d_.budgets.server_wait;
  bool stood_still = false;  // an answer took long, or never came: the server was stopped, not gone
  for (;;) {
    const auto asked = Clock::now();
    const bool answered = manager.sound_server_answers(d_.budgets.server_answer).ok();
    // Once set, it stays set, so a quick answer after a slow one still leads to the catch-up wait.
    // If server_slow were 1000 ms, asks of 1200 ms and then 20 ms would wait, while two of 20 ms
    // would not.
    stood_still = stood_still || Clock::now() - asked >= d_.budgets.server_slow;
    if (answered) break;
    // Not there (restarting) or not answering: the open that follows fails with the reason.
    if (Clock::now() >= until || !tasks_.wait_for(d_.budgets.server_poll)) return;
  }
  if (!stood_still) return;
  CV_INFO(kLog, "[TRACK] the sound server stood still: waiting {} ms for it to catch up before the open",
          d_.budgets.server_catch_up.count());
  tasks_.wait_for(d_.budgets.server_catch_up);
}

// Works in two short sections under the slot lock, taking the old stream out and putting the new
// one in, with the slow stop and open between them. If the open fails, the track is left without a
// stream until a later attempt.
Result<RecordingFlows::Reopen> RecordingFlows::reopen_system(const std::shared_ptr<RecordingState>& state) {
  auto device = state->system_device();
  if (!device) return Error::not_found("no system device recorded");
  // One system reopen per recording at a time: a second one gives way.
  if (!state->try_begin_system_reopen()) return Reopen::Quiet;
  // Declared only after the claim succeeded, so a call that gave way does not end the other one's
  // reopen. It covers the early error returns below as well.
  struct Release {
    RecordingState& s;
    ~Release() { s.end_system_reopen(); }
  } release{*state};

  std::shared_ptr<RecordingManager> manager;
  std::unique_ptr<capture::AudioStream> old;
  CORVANE_CHECK(s_->slot->with_locked([&](ActiveRecording* rec) -> Status {
    // Gives null both for an empty slot and for a recording of another type, so one check covers
    // the two.
    auto* m = dynamic_cast<RecordingManager*>(rec);
    if (!m) return Error::conflict(kManagerGone);
    if (!m->recording_state()->is_recording()) return Error::conflict("Recording stopped - aborting system reopen");
    if (m->recording_state() != state) return Error::conflict(kRecordingChanged);
    // Shared ownership keeps the manager alive after the lock is released, when its capture
    // context is used for the open.
    manager = std::static_pointer_cast<RecordingManager>(m->shared_from_this());
    old = manager->take_stream(TrackKind::System);
    return ok_status();
  }));
  // Null is normal here: an earlier attempt may have taken the stream and then failed to open a
  // new one.
  if (old) {
    CV_INFO(kLog, "Stopping system stream for reopen");
    capture::stop_stream_for_device(std::move(old));
  }
  CV_INFO(kLog, "[TRACK] reopening the system stream on '{}' (lock released)", pseudonymize_device_name(device->name));
  wait_for_sound_server(*manager);
  auto stream = capture::AudioStream::create(manager->capture_context(), *device, TrackKind::System);
  if (!stream) return Error::failed("Failed to create the system stream: " + stream.error().message);
  CORVANE_CHECK(s_->slot->with_locked([&](ActiveRecording* rec) -> Status {
    if (!rec) return Error::conflict("Recording manager gone during the system reopen");
    if (rec->recording_state() != state) return Error::conflict(kRecordingChanged);
    // Moved from only after both checks have passed; otherwise the new stream stays in this
    // function and is dropped on return.
    manager->install_system_stream(std::move(*stream));
    return ok_status();
  }));
  return Reopen::Reopened;
}

// Replaces the microphone stream once, without retry or events. It does not claim
// mic_swap_in_progress_ itself: track_reopen and fallback_to_default_input set it before they get
// here. The old stream is stopped before the new one opens, so a failed open leaves the track
// without a stream, and a later call simply finds none to stop.
Status RecordingFlows::swap_microphone_stream(const std::string& device_name,
                                              const std::shared_ptr<RecordingState>& state) {
  // 1-4. Take the old stream out under the slot lock.
  std::shared_ptr<RecordingManager> manager;
  std::unique_ptr<capture::AudioStream> old;
  // The sense is the reverse of a Status: a text is the reason for refusing, and no value means
  // the stream was taken.
  auto refused = s_->slot->with_locked([&](ActiveRecording* rec) -> std::optional<std::string> {
    auto* m = dynamic_cast<RecordingManager*>(rec);
    if (!m) return std::string(kManagerGone);
    if (!m->recording_state()->is_recording()) return std::string("Recording stopped — aborting mic hot-swap");
    if (m->recording_state() != state) return std::string(kRecordingChanged);
    manager = std::static_pointer_cast<RecordingManager>(m->shared_from_this());
    old = manager->take_stream(TrackKind::Microphone);
    return std::nullopt;
  });
  if (refused) return Error::conflict(*refused);
  // 5. Stopped without the lock.
  if (old) {
    CV_INFO(kLog, "Stopping microphone stream for hot-swap");
    capture::stop_stream_for_device(std::move(old));
    CV_INFO(kLog, "Microphone stream stopped for hot-swap");
  }
  tasks_.wait_for(d_.budgets.swap_settle);
  wait_for_sound_server(*manager);
  // 7-8. The new stream.
  CV_INFO(kLog, "[HOT_SWAP] Creating new mic stream for '{}' (lock released)", pseudonymize_device_name(device_name));
  // Built from the name alone, without looking it up; a device that is not there shows up as a
  // failed create.
  const devices::AudioDevice wanted{device_name, devices::DeviceType::Input};
  auto stream = capture::AudioStream::create(manager->capture_context(), wanted, TrackKind::Microphone);
  if (!stream) return Error::unavailable("Failed to create mic stream: " + stream.error().message);
  // 9-10. Installed only into the same recording.
  std::optional<std::string> output;
  // Asked before the lock is taken, so the query does not hold up others who need the slot. If it
  // fails, the swap goes on with no output name.
  if (auto o = default_output_device(d_.devices)) output = o->name;
  auto installed = s_->slot->with_locked([&](ActiveRecording* rec) -> std::optional<std::string> {
    if (!rec) return std::string("Recording manager gone during hot-swap");
    if (rec->recording_state() != state) return std::string(kRecordingChanged);
    // Read in a statement of its own, because the stream is moved in the next call and the order
    // in which arguments are evaluated is not fixed.
    const auto listed = (*stream)->device();
    manager->install_microphone_stream(std::move(*stream), listed, output);
    return std::nullopt;
  });
  if (installed) return Error::conflict(*installed);  // the new stream is dropped with `stream`
  CV_INFO(kLog, "[HOT_SWAP] Mic hot-swap to '{}' completed", pseudonymize_device_name(device_name));
  return ok_status();
}

// Tries the swap twice and tells the user interface how it ended: one mic-device-switched on
// success, or one mic-swap-failed after the second failure. A swap dropped because its recording
// ended emits neither. The events carry the plain device name, while the log lines carry the
// pseudonym.
Status RecordingFlows::hot_swap_microphone(const std::string& device_name, const std::shared_ptr<RecordingState>& state) {
  CV_INFO(kLog, "[HOT_SWAP] Starting mic hot-swap to '{}'", pseudonymize_device_name(device_name));
  // Decides whether a retry makes sense. The message covers a slot that now holds another
  // recording, and the state covers this recording having stopped.
  auto ended = [&](const Error& e) { return e.message == kRecordingChanged || !state->is_recording(); };
  auto first = swap_microphone_stream(device_name, state);
  if (first) {
    CV_INFO(kLog, "[HOT_SWAP] Mic switched to '{}'", pseudonymize_device_name(device_name));
    emit("mic-device-switched", {{"device_name", device_name}});
    return ok_status();
  }
  if (ended(first.error())) {
    CV_WARN(kLog, "[HOT_SWAP] Mic swap dropped: {} - its recording ended", first.error().message);
    return first;
  }
  CV_WARN(kLog, "[HOT_SWAP] First attempt failed: {} — retrying in 500ms", first.error().message);
  tasks_.wait_for(d_.budgets.swap_retry);
  // Starts again from the slot checks, since the recording may have ended during the wait.
  auto second = swap_microphone_stream(device_name, state);
  if (second) {
    CV_INFO(kLog, "[HOT_SWAP] Mic switched to '{}' on retry", pseudonymize_device_name(device_name));
    emit("mic-device-switched", {{"device_name", device_name}});
    return ok_status();
  }
  if (ended(second.error())) {
    CV_WARN(kLog, "[HOT_SWAP] Mic swap retry dropped: {} - its recording ended", second.error().message);
    return second;
  }
  CV_ERROR(kLog, "[HOT_SWAP] Mic swap failed after retry: {}", second.error().message);
  emit("mic-swap-failed", {{"device_name", device_name}, {"error", second.error().message}});
  return second;
}

// Moves the microphone from a lost device to the system's default input. Callers must tell the
// outcomes apart: NotAttempted means that nothing was tried here, AlreadyMoved that the microphone
// records another device, and FallbackFailed that no swap succeeded.
RecordingFlows::FallbackOutcome RecordingFlows::fallback_to_default_input(const std::string& lost,
                                                                          const std::shared_ptr<RecordingState>& state) {
  const auto pseudo = pseudonymize_device_name(lost);
  if (!capture_live(*s_)) {
    CV_INFO(kLog, "[MIC_FALLBACK] Not recording — skipping fallback for '{}'", pseudo);
    return FallbackOutcome::NotAttempted;
  }
  // With "A" lost and the microphone already on "B", there is nothing to do. A state without a
  // microphone device passes this check and goes on to the default input.
  if (auto mic = state->microphone_device(); mic && mic->name != lost) {
    CV_INFO(kLog, "[MIC_FALLBACK] Mic already moved off '{}' — skipping fallback", pseudo);
    return FallbackOutcome::AlreadyMoved;
  }
  bool expected = false;
  if (!mic_swap_in_progress_.compare_exchange_strong(expected, true)) {
    CV_INFO(kLog, "[MIC_FALLBACK] Swap already in progress — skipping fallback for '{}'", pseudo);
    return FallbackOutcome::NotAttempted;
  }
  // Keeps the flag through the settle waits and both swap attempts, and clears it on each way out.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{mic_swap_in_progress_};

  CV_INFO(kLog, "[MIC_FALLBACK] Starting fallback from disconnected device '{}'", pseudo);
  tasks_.wait_for(d_.budgets.fallback_settle);
  // For failures before the swap begins. A failure inside hot_swap_microphone does not go through
  // here, as that method emits its own event and the user would be told twice.
  auto fail = [&](const std::string& error) {
    emit("mic-swap-failed", {{"device_name", lost}, {"error", error}});
    return FallbackOutcome::FallbackFailed;
  };
  auto def = default_input_device(d_.devices);
  if (!def) {
    CV_ERROR(kLog, "[MIC_FALLBACK] Failed to query default input device: {}", def.error().message);
    return fail("Failed to query default input: " + def.error().message);
  }
  // The system can name the lost device as default for a moment after it is gone. With "A" lost,
  // answers of "A" and then "B" lead to a swap to "B"; "A" both times ends the fallback without
  // opening anything.
  if (def->name == lost) {
    CV_WARN(kLog, "[MIC_FALLBACK] Default input still reports disconnected device '{}' — retrying after 300ms", pseudo);
    tasks_.wait_for(d_.budgets.fallback_requery);
    def = default_input_device(d_.devices);
    if (!def) {
      CV_ERROR(kLog, "[MIC_FALLBACK] Failed to re-query default input device: {}", def.error().message);
      return fail("Failed to re-query default input: " + def.error().message);
    }
    if (def->name == lost) {
      CV_ERROR(kLog, "[MIC_FALLBACK] Default input still '{}' after retry — aborting fallback", pseudo);
      return fail("System default input still reports disconnected device after retry");
    }
  }
  CV_INFO(kLog, "[MIC_FALLBACK] Falling back '{}' → '{}'", pseudo, pseudonymize_device_name(def->name));
  // Also fails when the recording ended during the swap. Both callers look at the track or the
  // session again before they report a failure.
  if (auto st = hot_swap_microphone(def->name, state); !st) {
    CV_ERROR(kLog, "[MIC_FALLBACK] Fallback swap failed: {}", st.error().message);
    return FallbackOutcome::FallbackFailed;
  }
  CV_INFO(kLog, "[MIC_FALLBACK] Fallback complete: now recording via '{}'", pseudonymize_device_name(def->name));
  return FallbackOutcome::Switched;
}

}  // namespace corvane::audio::session
