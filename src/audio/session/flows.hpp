#pragma once
// The bodies of a recording's start and stop, and the reactions to its
// devices while it runs. The session owner's start and stop
// (start.hpp, stop.hpp) call them through `SessionFlows`, which `install`
// fills.
//
//  - Start (`start_recording_pipeline`): validates the transcription set-up
//    ("transcription-error" when it cannot work), announces
//    "recording-starting", gathers and freezes the recording's settings
//    (start snapshot), resolves the devices and starts capture through a new
//    recording manager. A failure leaves nothing running.
//  - Finishing the start (`finish_recording_start`): the truth copy, the
//    manager published as the current recording, the device-event
//    processor, the owner told that capture is live, the job pause watcher,
//    the transcription task and the transcript history listener, the
//    meeting row (with the folder the start created), "meeting-created" and
//    "recording-started" with the devices actually recording.
//  - Stop (`shutdown_recording`): the staged shutdown through the stop
//    phases, every slow step under its own budget (device monitor,
//    pipeline flush and thread, transcription drain, save), so a stop always
//    completes and reports what it had to leave running; the audio's save
//    outcome decides "saved"/"partial"/"not_saved" and the meeting row's
//    final status ("interrupted" when the audio was not saved).
//  - Devices (`device_events.cpp`): the device monitor's events, the reopen
//    of a failing track, the microphone's hot swap and fallback.
//
// The flows run on runtime workers and block (bounded). Background work
// they start (device tasks, the drain's progress ticker, a save past its
// budget, the meeting-end report) runs on threads the flows own and join
// when they are destroyed. Log target "app_lib::audio::recording_commands".
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "analytics/analytics.hpp"
#include "audio/capture/chunk.hpp"
#include "audio/devices/device_monitor.hpp"
#include "audio/session/services.hpp"
#include "audio/session/start_devices.hpp"
#include "config/feature_flags.hpp"
#include "config/records.hpp"
#include "core/channel.hpp"
#include "core/result.hpp"

namespace corvane::app {
class AppContext;
}
namespace corvane::database {
class Pool;
struct LaunchServices;
struct StopFinalizeReport;
struct PendingFinalize;
struct TranscriptSegment;
}
namespace corvane::audio::transcription {
class TranscriptionTask;
class EngineSlots;
}
namespace corvane::audio::persistence {
class TranscriptionQueueJournal;
}

namespace corvane::audio::session {

namespace fs = std::filesystem;
class RecordingManager;
class UntranscribedTally;

// The transcription provider and model a recording starts with.
struct TranscriptChoice {
  std::string provider;
  std::optional<std::string> model;
};

// What the stop reports about a finished meeting (the usage event "meeting_ended").
using MeetingEndMetrics = analytics::MeetingEndReport;

// The time limits of the flows (tests shorten them).
struct FlowBudgets {
  std::chrono::milliseconds flush{5000};
  std::chrono::milliseconds drain_per_chunk{30'000};
  std::chrono::milliseconds drain_minimum{600'000};
  // The drain's minimum when the pipeline was left running: its speech
  // channel never closes, so only what is already queued can still come.
  std::chrono::milliseconds drain_after_stuck_pipeline{30'000};
  std::chrono::milliseconds save{300'000};
  std::chrono::milliseconds truth_finish{10'000};
  // The meeting's rows at the end of the stop: how long a database that
  // another program holds locked is waited for, then how often a finalisation
  // left pending is tried again while the program runs.
  std::chrono::milliseconds database_wait{15'000};
  std::chrono::milliseconds pending_finalize_retry{10'000};
  std::chrono::milliseconds config_read{30'000};
  std::chrono::milliseconds metrics_step{30'000};
  std::chrono::milliseconds progress_tick{500};
  std::chrono::milliseconds owner_publish_poll{50};
  std::chrono::milliseconds asleep_poll{250};
  // The wait before reopen attempt n (capture::restart_backoff: 0.5 s doubling to 8 s).
  std::function<std::chrono::milliseconds(std::uint32_t)> reopen_wait;
  // Before a reopen opens the new stream it asks the sound server for its
  // devices (each ask at most `server_answer`, again every `server_poll`,
  // for at most `server_wait`). A server that answered only after
  // `server_slow`, or not at all, had stood still and catches up on the time
  // it missed once it runs, which a stream opened at once would take for
  // audio of its own: the open waits `server_catch_up` first.
  std::chrono::milliseconds server_answer{3000};
  std::chrono::milliseconds server_poll{100};
  std::chrono::milliseconds server_wait{10'000};
  std::chrono::milliseconds server_slow{1000};
  std::chrono::milliseconds server_catch_up{1500};
  std::chrono::milliseconds swap_settle{50};
  std::chrono::milliseconds swap_retry{500};
  std::chrono::milliseconds fallback_settle{150};
  std::chrono::milliseconds fallback_requery{300};
};

// What the flows read and start in the other areas; the program's are
// wired at start (register.cpp, app wiring). Unset members skip their step
// as noted.
struct FlowDeps {
  // ---- configuration: each read may fail, and the flow falls back ----
  std::function<Result<bool>()> diarization_enabled;                // unset: off
  std::function<Status(bool diarization)> validate_transcription;   // the pre-recording check; unset: passes
  std::function<Result<bool>()> auto_save;                          // recording preferences; unset: on
  std::function<fs::path()> recordings_root;
  std::function<Result<config::SpeakerIdentificationConfig>()> speaker_identification;
  std::function<Result<std::optional<TranscriptChoice>>()> transcript_config;  // unset: none stored
  std::function<Result<config::CustomWordsConfigData>()> custom_words;
  std::function<std::optional<std::string>()> language;  // the language preference
  std::function<config::FeatureFlags()> feature_flags;    // read live at the stop (core_finalize)

  // ---- devices and capture ----
  DeviceDirectory devices = DeviceDirectory::system();
  std::function<std::shared_ptr<RecordingManager>()> new_manager;

  // ---- after capture is live ----
  std::optional<fs::path> local_data_dir;  // the truth copy's staging; unset: no truth copy
  // The meeting database; null while it is not open (a start is then refused).
  std::function<std::shared_ptr<database::Pool>()> database;
  // What the meeting row's final state at the stop consults (the recently
  // deleted meetings, analytics); null: the defaults.
  std::shared_ptr<const database::LaunchServices> launch;
  std::function<void()> reset_transcription;  // the per-recording transcription counters
  // The recording's transcription task on the speech channel, reporting the
  // segments it leaves untranscribed to `add_untranscribed`; unset or null: none.
  std::function<std::shared_ptr<transcription::TranscriptionTask>(Receiver<capture::PipelineChunk>,
                                                                  std::function<void(std::uint64_t)> add_untranscribed)>
      start_transcription;
  std::function<void()> job_pause_watcher;  // unset: background jobs are not paused (warned)
  // Registers a handler for "transcript-update" (the ordered payload); the
  // returned function unregisters it. Unset: live segments are not kept.
  std::function<std::function<void()>(std::function<void(const nlohmann::ordered_json&)>)> listen_transcript_updates;
  // Unloads the local model of a provider ("parakeet": Parakeet, any other: Whisper).
  std::function<void(const std::string& provider)> unload_model;
  // The summary model configuration (provider, model), for the meeting-end report.
  std::function<Result<std::pair<std::string, std::string>>()> summary_model;
  // The usage event of a finished meeting, blocking for its send (the stop
  // bounds the wait): an error when it could not be recorded. Unset: not reported.
  std::function<Status(const MeetingEndMetrics&)> meeting_ended;

  FlowBudgets budgets;
};

// A recording between the start of its capture and the end of its start.
class StartedRecording {
 public:
  std::shared_ptr<RecordingManager> manager;
  // The devices actually recording, microphone first ("No Microphone" /
  // "No System Audio" for a track without a device).
  std::pair<std::string, std::string> device_names;
  Receiver<capture::PipelineChunk> speech;
};

// Threads the flows start and do not wait for; joined at destruction. A
// task may hold the last share of the flows, which then end on that task's
// own thread: the stop lets that one thread go (it ends as its task
// returns) and joins the others. What the threads touch after their task
// lives in a block they share, so it outlives the group.
class TaskGroup {
 public:
  ~TaskGroup();
  void spawn(std::function<void()> task);
  // Wakes every waiting task (their waits return early) and joins them.
  void stop();
  // Waits `d` unless the group is stopping; false when it is.
  bool wait_for(std::chrono::milliseconds d);
  bool stopping() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<bool> done;    // guarded by Shared::mu
    std::shared_ptr<bool> let_go;  // guarded by Shared::mu: the exit waits for it
  };
  struct Shared {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;     // guarded by mu
    std::list<Entry> threads;  // guarded by mu
  };
  void reap_locked();
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

class RecordingFlows : public std::enable_shared_from_this<RecordingFlows> {
 public:
  RecordingFlows(std::shared_ptr<SessionServices> services, FlowDeps deps);
  ~RecordingFlows();
  RecordingFlows(const RecordingFlows&) = delete;
  RecordingFlows& operator=(const RecordingFlows&) = delete;

  // Fills the services' flows with this object's bodies (held weakly).
  void install();

  [[nodiscard]] Result<std::shared_ptr<StartedRecording>> start_recording_pipeline(const SessionStartArgs& args);
  [[nodiscard]] Status finish_recording_start(const std::shared_ptr<StartedRecording>& started,
                                              const SessionStartArgs& args);
  [[nodiscard]] Result<std::optional<StopNoOpReason>> shutdown_recording(const std::string& save_path);

  // ---- devices (device_events.cpp) ----
  enum class FallbackOutcome : std::uint8_t { Switched = 0, AlreadyMoved = 1, NotAttempted = 2, FallbackFailed = 3 };
  // The monitor's events until its channel closes or the recording ends.
  void process_device_events(std::shared_ptr<devices::DeviceEventChannel> channel,
                             std::weak_ptr<RecordingState> recording);
  void reopen_track(std::weak_ptr<RecordingState> state, capture::TrackKind track);
  [[nodiscard]] Status swap_microphone_stream(const std::string& device_name,
                                              const std::shared_ptr<RecordingState>& state);
  [[nodiscard]] Status hot_swap_microphone(const std::string& device_name, const std::shared_ptr<RecordingState>& state);
  FallbackOutcome fallback_to_default_input(const std::string& lost_device,
                                            const std::shared_ptr<RecordingState>& state);
  // A fatal runtime error stops and saves the recording (origin FatalError).
  void stop_after_runtime_error();

  const FlowDeps& deps() const { return d_; }
  SessionServices& services() { return *s_; }
  TaskGroup& tasks() { return tasks_; }

 private:
  struct DrainOutcome;
  void emit(std::string_view name, const nlohmann::ordered_json& payload);
  void emit_progress(std::string_view stage, std::string_view message, int progress);
  std::shared_ptr<RecordingManager> current_manager() const;
  void insert_recording_row(const std::shared_ptr<RecordingManager>& manager, const std::optional<std::string>& id);
  // The name of a meeting started without one: the library's next numbered
  // title, or (without a library to ask) the readable time.
  std::string untitled_meeting_name();
  DrainOutcome drain_transcription(bool pipeline_left_running);
  void report_transcript_kept(const std::optional<database::StopFinalizeReport>& finalized, std::size_t held,
                              bool core_finalize);
  // The library did not take the meeting at the stop: the user is told,
  // and a pending finalisation is tried again in the background.
  void report_library_refusal(std::shared_ptr<database::Pool> pool, const database::StopFinalizeReport& finalized,
                              std::vector<database::TranscriptSegment> held);
  // The audio of a meeting whose folder the stop made for its raw tracks,
  // rebuilt there in the background.
  void rebuild_after_stop(std::shared_ptr<database::Pool> pool, std::string meeting_id);
  // A recording that recorded nothing leaves no meeting: its row and the
  // folder its start made go (the row first; a row that cannot go keeps
  // its folder, and the next launch's reconciliation settles both).
  void forget_empty_meeting(const std::optional<std::string>& meeting_id, const std::optional<fs::path>& folder);
  // Unregisters the "transcript-update" listener; whether one was registered.
  bool detach_listener();
  void start_meeting_end_report(MeetingEndMetrics metrics);
  void track_reopen(std::weak_ptr<RecordingState> weak, capture::TrackKind track);
  // How a reopen ended when it did not fail: the stream is back, or another
  // reopen of the track was under way and this one gave way to it.
  enum class Reopen : std::uint8_t { Reopened, Quiet };
  Result<Reopen> reopen_system(const std::shared_ptr<RecordingState>& state);
  // Between a stream's stop and its successor's open (see FlowBudgets).
  void wait_for_sound_server(RecordingManager& manager);

  std::shared_ptr<SessionServices> s_;
  FlowDeps d_;
  TaskGroup tasks_;

  std::mutex task_mu_;
  std::shared_ptr<transcription::TranscriptionTask> task_;  // guarded by task_mu_
  std::shared_ptr<persistence::TranscriptionQueueJournal> journal_;  // guarded by task_mu_
  std::shared_ptr<UntranscribedTally> tally_;               // the running task's; guarded by task_mu_
  std::mutex listener_mu_;
  std::function<void()> unlisten_;  // guarded by listener_mu_
  std::atomic<bool> mic_swap_in_progress_{false};
};

// Before a recording's transcription starts: the Whisper engine's
// per-recording state (prompt, detected language, counters) is cleared,
// whatever the provider; logged when there is no Whisper engine yet.
void reset_whisper_for_recording(const transcription::EngineSlots& engines);
// After the drain: the local model of the recording's provider is unloaded.
// Exactly "parakeet" is the Parakeet engine; any other text (or none) the
// Whisper engine.
void unload_recording_model(const transcription::EngineSlots& engines, const std::string& provider);

// The program's flows (its configuration, database, transcription, jobs,
// events and the gateway's recording start), installed into `services` and
// managed by the context.
std::shared_ptr<RecordingFlows> install_program_flows(app::AppContext& ctx, std::shared_ptr<SessionServices> services);
// The program's "transcript-update" subscription on its event hub, in the
// form of FlowDeps::listen_transcript_updates (a sink that is no hub
// delivers none).
std::function<std::function<void()>(std::function<void(const nlohmann::ordered_json&)>)> transcript_updates_of(
    std::shared_ptr<EventSink> events);

// "Meeting " and the local time "%Y-%m-%d_%H-%M-%S".
std::string default_meeting_title(std::chrono::system_clock::time_point now);
// The readable form of the automatic title ("New Meeting · 2:05 PM"): the
// name of a meeting started without one when the library cannot number it
// (RecordingFlows::untitled_meeting_name), and of a row written without a name.
std::string new_meeting_title(std::chrono::system_clock::time_point now);
// Whether the live diarization precompute may run (CORVANE_DISABLE_LIVE_PRECOMPUTE
// "1" or "true", trimmed, any case, switches it off).
bool live_precompute_allowed(bool auto_save, bool diarization_enabled);

}  // namespace corvane::audio::session
