#pragma once
// What the recording session reaches of the rest of the program, gathered
// in one managed state object (AppContext::states()) that the session area
// registers and the owners of the other pieces fill once at start:
//
//  - `SessionFlows`: the bodies of the start and stop (start pipeline,
//    finishing the start, the staged shutdown) and the background tasks a
//    runtime error starts (reopen a track, stop and save). The start and
//    stop flows fill them; unset, a start or stop fails with a clear text.
//  - `SessionShell`: tray, overlay, notifications and the main window.
//    Unset members mean the facility is not there in this run (window-free
//    runs, tests); the callers skip them.
//  - the process-wide session owner, session record and recording slot
//    (tests point these at their own).
//
// Members are written during start-up (registration and start-up steps) and
// only read afterwards.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "audio/capture/chunk.hpp"
#include "core/event_sink.hpp"
#include "core/records.hpp"
#include "core/result.hpp"

namespace corvane::audio::session {

class ActiveRecording;
class CurrentRecordingSlot;
class RecordingSessionInfo;
class RecordingState;
class SessionOwner;

// The start flow's context between capture start and finishing the start;
// defined by the start flow, opaque here.
class StartedRecording;

// A start as every origin hands it to the session.
struct SessionStartArgs {
  std::optional<std::uint64_t> detection_generation;
  std::optional<std::string> meeting_name;
  std::optional<std::string> started_by;  // the client that asked (gateway starts)
  // Absent: no selection (the default devices). Present: (microphone, system-audio), each possibly absent.
  std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> devices;
  std::optional<std::chrono::steady_clock::time_point> intent_at;
  StartOrigin origin{};
};

using corvane::StartOrigin;
using corvane::StopNoOpReason;  // why a stop changed nothing (core/records.hpp)
using corvane::StopOutcome;     // {"outcome":"stopped"} / {"outcome":"no_op","reason":...}

struct StopOptions {
  std::optional<std::string> completion_event;      // emitted after a real stop
  std::optional<nlohmann::ordered_json> completion_payload;  // true when absent
  bool focus_main_window = false;
};

// What a stop achieved, with the save path it generated.
struct StopResult {
  std::string save_path;
  StopOutcome outcome;
};

struct SessionFlows {
  // Starts capture for a granted start; the context for `finish_recording_start`,
  // or the error text. On an error nothing is left running.
  std::function<Result<std::shared_ptr<StartedRecording>>(const SessionStartArgs&)> start_recording_pipeline;
  // Turns live capture into a running recording; it confirms the start to the
  // owner (`confirm_start_succeeded`) and re-issues a pending auto-stop.
  std::function<Status(const std::shared_ptr<StartedRecording>&, const SessionStartArgs&)> finish_recording_start;
  // The staged shutdown with `save_path`; it sends CaptureReleased and
  // StopFinished to the owner. The no-op reason (NotRecording when nothing
  // ran) or the error text.
  std::function<Result<std::optional<StopNoOpReason>>(const std::string& save_path)> shutdown_recording;
  // Background tasks a runtime error starts (run on the runtime by the caller).
  std::function<void(std::weak_ptr<RecordingState>, capture::TrackKind)> reopen_track_stream;
  std::function<void()> stop_after_runtime_error;
};

struct SessionShell {
  std::function<void()> refresh_tray_soon;  // waits 100 ms, then rebuilds the tray menu
  std::function<Status()> show_recording_overlay;
  // The recording notices are queued: the answer says whether the notice was
  // queued; with `say_shown` the line that it was shown comes once it was.
  std::function<Status(const std::optional<std::string>& meeting_name, bool say_shown)>
      show_recording_started_notification;
  std::function<Status(bool say_shown)> show_recording_stopped_notification;
  std::function<Status()> focus_main_window;  // the window labelled "main"
  // A start through a UI start command was refused (with the detection
  // generation it carried, and why): the tray and a meeting offer that asked
  // the front end for a recording stop waiting for it. Unset: nobody waits.
  std::function<void(std::optional<std::uint64_t> detection_generation, const std::string& why)> start_refused;
};

// What meeting detection says about a new recording's origin: the tracked
// application it is bound to (when the start carries the current detection
// generation), the current generation and the application detection tracks.
struct OriginBinding {
  std::optional<std::string> bound;
  std::optional<std::uint64_t> current_generation;
  std::optional<std::string> tracked;
};

// Meeting detection's part in a recording (the app's wiring fills it; unset
// members: no detection in this run).
struct SessionDetection {
  // The detection binding of a new recording, for the generation its start carries.
  std::function<OriginBinding(std::optional<std::uint64_t> generation)> binding_for_start;
  // After a real stop: the tracking ends, and a recording started from an
  // offer lets the detector offer the applications still in a meeting.
  std::function<void()> recording_stopped;
  // A stop while nothing recorded.
  std::function<void()> stop_while_idle;
};

// Recording-time diarization staging of one recording (the speaker
// diarization service's, through the app's wiring).
struct LiveStaging {
  // A window of mixed audio; called on the pipeline thread, never waits.
  std::function<void(capture::PipelineChunk)> push;
  // Once, at the stop, after the pipeline exited: files the staged work
  // under the meeting folder (none: it is dropped).
  std::function<void(const std::optional<std::filesystem::path>& meeting_folder)> seal;
};

struct SessionServices {
  std::shared_ptr<EventSink> events;
  SessionOwner* owner = nullptr;           // the program's owner unless a test sets its own
  RecordingSessionInfo* session = nullptr;
  CurrentRecordingSlot* slot = nullptr;
  SessionFlows flows;
  SessionShell shell;
  SessionDetection detection;
  std::filesystem::path app_data_dir;       // where stop save paths are generated
  std::function<void(std::function<void()>)> spawn;  // a detached task on the runtime; unset: run inline
  std::function<void(std::chrono::milliseconds)> sleep;  // the short waits of the stop (50 ms)
  // The local engine wait before a UI start (bounded by its argument); the
  // app's wiring points it at the capture engine gate with the job manager's
  // WorkerControl. Unset: no wait.
  std::function<void(std::chrono::milliseconds)> wait_for_engine_idle;
  // Usage analytics, fire and forget (the app's wiring: the database's
  // LaunchServices). Unset: nothing tracked.
  std::function<void(const std::string&, const std::map<std::string, std::string>&)> track_event;
  // The stored summary model (provider, model) that the meeting-end report
  // names (the app's wiring: the settings store; an error when none is
  // stored). Unset: reported as "unknown".
  std::function<Result<std::pair<std::string, std::string>>()> summary_model;
  // The recordings folder.
  std::function<std::filesystem::path()> recordings_root;
  // Starts the staging of a recording about to begin, or says why it cannot
  // (missing models, ...). Unset: no staging in this run.
  std::function<Result<LiveStaging>()> start_live_staging;

  // The defaults: the program's owner, record and slot, real sleeps, inline
  // tasks.
  static std::shared_ptr<SessionServices> make_default(std::shared_ptr<EventSink> events);
  void run_detached(std::function<void()> task) const;
  void wait(std::chrono::milliseconds d) const;
};

}  // namespace corvane::audio::session
