// The recording session's command table, its managed state and the hooks it
// fills for the power watcher and the database's finalisation.
#include "app_api/active_work.hpp"
#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "audio/devices/devices_state.hpp"
#include "audio/session/abandoned_tasks.hpp"
#include "audio/session/active_recording.hpp"
#include "audio/session/commands.hpp"
#include "audio/session/flows.hpp"
#include "audio/session/notices.hpp"
#include "audio/session/owner.hpp"
#include "audio/session/recording_state.hpp"
#include "audio/session/services.hpp"
#include "audio/session/session_record.hpp"
#include "audio/session/stop.hpp"
#include "core/runtime.hpp"
#include "database/launch_services.hpp"

namespace corvane::app {

namespace {

namespace session = audio::session;
namespace devices = audio::devices;

// After the heartbeat summary, before the job drain and the engines' release.
constexpr int kAbandonedTranscriptionExit = exit_order::kHeartbeat + 50;
constexpr int kAbandonedTranscriptionWaitMs = 2000;

devices::SleepOutcome to_sleep_outcome(session::SleepEntry e) {
  switch (e) {
    case session::SleepEntry::NoRecording: return devices::SleepOutcome::NotRecording;
    case session::SleepEntry::SleepPauseOff: return devices::SleepOutcome::Off;
    case session::SleepEntry::AlreadyAsleep: return devices::SleepOutcome::AlreadyAsleep;
    case session::SleepEntry::PausedForSleep: return devices::SleepOutcome::Paused;
    case session::SleepEntry::PauseRefused: return devices::SleepOutcome::KeptUserPause;
  }
  return devices::SleepOutcome::NotRecording;
}

// The sleep and wake watcher reaches the running recording's state. Sleep
// and wake are measured on the wall clock: the monotonic clock stands still
// while the computer sleeps.
devices::PowerHooks power_hooks(std::shared_ptr<session::SessionServices> s) {
  devices::PowerHooks h;
  h.has_recording = [s] { return s->slot->get() != nullptr; };
  h.is_asleep = [s] {
    auto state = s->slot->current_recording_state();
    return state && state->asleep();
  };
  h.session_stopping = [s] {
    return session_phase_code(s->owner->word()) == static_cast<std::uint8_t>(SessionPhase::Stopping);
  };
  h.begin_sleep = [s](std::chrono::steady_clock::time_point) {
    auto state = s->slot->current_recording_state();
    if (!state) return devices::SleepOutcome::NotRecording;
    return to_sleep_outcome(state->enter_sleep(std::chrono::system_clock::now()));
  };
  h.end_sleep = [s](std::chrono::steady_clock::time_point) -> std::optional<devices::WakeReport> {
    auto state = s->slot->current_recording_state();
    if (!state) return std::nullopt;
    auto wake = state->run_wake_steps(std::chrono::system_clock::now());
    if (!wake) return std::nullopt;
    devices::WakeReport r;
    r.replayed_tracks = wake->replayed.size();
    r.slept = std::chrono::duration_cast<std::chrono::seconds>(wake->slept.value_or(std::chrono::nanoseconds{0}));
    r.kept_paused = wake->kept_paused;
    return r;
  };
  h.emit_notice = [s](const devices::RecordingNotice& n) {
    if (s->events) session::emit_recording_notice(*s->events, n);
  };
  h.refresh_tray_later = [s] {
    if (s->shell.refresh_tray_soon) s->shell.refresh_tray_soon();
  };
  h.stop_for_shutdown = [s] {
    session::stop_for_exit(*s, "the computer is shutting down", kExitDrainWindow,
                           std::chrono::steady_clock::now() + kExitStopBound);
  };
  return h;
}

}  // namespace

void register_audio_session(AppContext& ctx) {
  namespace cmd = session::commands;
  auto services = session::SessionServices::make_default(ctx.events_ptr());
  services->app_data_dir = ctx.app_data_dir();
  services->spawn = [&ctx](std::function<void()> task) { ctx.runtime().post(std::move(task)); };
  services->recordings_root = [&ctx] {
    auto launch = ctx.states().get<database::LaunchServices>();
    return launch ? launch->recordings_root() : database::LaunchServices{}.recordings_root();
  };
  ctx.states().manage(services);
  session::install_program_flows(ctx, services);  // the start and stop bodies, the gateway's recording start
  if (auto work = ctx.states().get<ActiveWork>())
    work->stop_recording_for_exit = [services](std::string_view why, std::chrono::milliseconds drain_window,
                                               std::chrono::steady_clock::time_point deadline) {
      return session::stop_for_exit(*services, why, drain_window, deadline);
    };

  // The session record keeps the meetings deleted during this run and the
  // meeting being recorded; the app's wiring hands them to the database's
  // finalisation (database::LaunchServices).
  if (auto devs = ctx.states().get<devices::AudioDevicesState>(); devs && devs->power) {
    devs->power->watcher().set_hooks(power_hooks(services));
    // A shutdown waits for the stop of a running recording: logind's delay
    // inhibitor is held from the start's end to the stop's end.
    std::weak_ptr<devices::PowerWatch> power = devs->power;
    auto& flows = services->flows;
    if (flows.finish_recording_start)
      flows.finish_recording_start = [inner = flows.finish_recording_start, power](
                                         const std::shared_ptr<session::StartedRecording>& started,
                                         const session::SessionStartArgs& args) -> Status {
        if (auto p = power.lock()) p->hold_shutdown(true);
        auto finished = inner(started, args);
        if (!finished)
          if (auto p = power.lock()) p->hold_shutdown(false);
        return finished;
      };
    if (flows.shutdown_recording)
      flows.shutdown_recording = [inner = flows.shutdown_recording, power](const std::string& save_path) {
        auto stopped = inner(save_path);
        if (auto p = power.lock()) p->hold_shutdown(false);
        return stopped;
      };
  }

  ctx.add_command({"start_recording", Mode::Async, cmd::start_recording});
  ctx.add_command({"start_recording_with_devices", Mode::Async, cmd::start_recording_with_devices});
  ctx.add_command({"start_recording_with_devices_and_meeting", Mode::Async, cmd::start_recording_with_devices_and_meeting});
  ctx.add_command({"stop_recording", Mode::Async, cmd::stop_recording});
  ctx.add_command({"show_recording_overlay", Mode::Async, cmd::show_recording_overlay});
  ctx.add_command({"pause_recording", Mode::Async, cmd::pause_recording});
  ctx.add_command({"resume_recording", Mode::Async, cmd::resume_recording});
  ctx.add_command({"is_recording_paused", Mode::Async, cmd::is_recording_paused});
  ctx.add_command({"is_recording", Mode::Async, cmd::is_recording});
  ctx.add_command({"get_recording_state", Mode::Async, cmd::get_recording_state});
  ctx.add_command({"get_recording_meeting_id", Mode::Async, cmd::get_recording_meeting_id});
  ctx.add_command({"get_recording_meeting_name", Mode::Async, cmd::get_recording_meeting_name});
  ctx.add_command({"get_meeting_folder_path", Mode::Async, cmd::get_meeting_folder_path});
  ctx.add_command({"get_transcript_history", Mode::Async, cmd::get_transcript_history});
  ctx.add_command({"get_active_audio_output", Mode::Async, cmd::get_active_audio_output});
  ctx.add_command({"read_saved_transcripts", Mode::Async, cmd::read_saved_transcripts});
  ctx.add_command({"get_meeting_folder_path_from_metadata", Mode::Async, cmd::get_meeting_folder_path_from_metadata});
  ctx.add_command({"recover_audio_from_checkpoints", Mode::Async, cmd::recover_audio_from_checkpoints});
  ctx.add_command({"set_recording_meeting_name", Mode::Async, cmd::set_recording_meeting_name});
  ctx.add_command({"read_audio_file", Mode::Sync, cmd::read_audio_file});
  ctx.add_command({"get_unique_file_path", Mode::Sync, cmd::get_unique_file_path});

  // A transcription task a stop left running (its worker inside a slow
  // engine call) gets a short time to end; a step still waiting at its limit
  // makes the program end without destructors under it.
  ctx.add_exit_step({kAbandonedTranscriptionExit, "abandoned transcription",
                     [](AppContext&) {
                       session::wait_for_abandoned_transcription();
                       return true;
                     },
                     kAbandonedTranscriptionWaitMs});
}

}  // namespace corvane::app
