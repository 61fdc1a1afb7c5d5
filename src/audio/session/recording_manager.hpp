#pragma once
// The recording manager: owns everything one recording opens — the
// recording saver (meeting folder, savers, transcript files), the capture
// streams of both tracks on the recording's own sound-server connection,
// the pipeline thread, the device monitor, the recording state and the
// resource registry — and the truth writer once the start has finished.
//
// The start flow creates one per start, fills in the session details and
// calls `start_recording`; a failed start undoes what it started (no saver,
// pipeline or stream is left running, and a meeting folder the start made
// and nothing was written into is removed). Once started, the manager is
// published as the current recording (active_recording.hpp); the stop flow
// takes it back and walks it down with the stop operations below, each
// bounded in time, then `stop_and_save`. Dropping the manager tears down
// whatever is left, microphone first.
//
// Threads: `start_recording`, the stop operations and `stop_and_save` come
// from the start and stop flows, one at a time, and block (bounded): call
// them from the flows, never from a capture thread. The stream operations of
// the device tasks (`take_stream`, `install_*`) may come from any thread;
// the streams' mutex is held only to move a stream in or out, never while a
// stream is stopped or opened. Log target "app_lib::audio::recording_manager".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture/pipeline.hpp"
#include "audio/capture/stream.hpp"
#include "audio/capture/track.hpp"
#include "audio/devices/device_monitor.hpp"
#include "audio/persistence/ffmpeg.hpp"
#include "audio/persistence/recording_saver.hpp"
#include "audio/persistence/truth_writer.hpp"
#include "audio/session/active_recording.hpp"
#include "audio/session/recording_state.hpp"
#include "audio/session/services.hpp"
#include "audio/session/start_snapshot.hpp"
#include "config/records.hpp"
#include "core/result.hpp"

namespace corvane::platform::pulse {
class PulseClient;
}

namespace corvane::audio::session {

namespace fs = std::filesystem;

struct ManagerOptions {
  // "recording-saved" and the recording notices of the saver and the pipeline.
  std::shared_ptr<EventSink> events;
  // The recording's own connection to the sound server.
  std::function<Result<std::shared_ptr<platform::pulse::PulseClient>>()> connect;
  capture::PipelineFactories pipeline;
  capture::TrackOptions track;
  // Where the device monitor lists devices, given the value of the
  // `device_observer` flag in the recording's start snapshot (none without
  // one); unset: the recording runs without a monitor.
  std::function<std::shared_ptr<devices::MonitorDeviceSource>(const std::optional<std::string>& device_observer)>
      monitor_source;
  devices::MonitorTimings monitor_timings;
  persistence::FfmpegLocator ffmpeg = persistence::default_ffmpeg_locator();
  std::function<fs::path()> default_recordings_root;
  // Free bytes of a folder's volume (the savers' disk probe); unset: no probe.
  std::function<std::optional<std::uint64_t>(const fs::path&)> free_space;
  RecordingState::Clock clock = RecordingState::real_clock();
  // Longest wait for the pipeline thread when it is stopped.
  std::chrono::milliseconds pipeline_join{std::chrono::seconds(10)};

  // The sound server, the process catalogue's device monitor, the free-space probe.
  static ManagerOptions system(std::shared_ptr<EventSink> events);
};

class RecordingManager final : public ActiveRecording, public std::enable_shared_from_this<RecordingManager> {
 public:
  static std::shared_ptr<RecordingManager> create(ManagerOptions options);
  ~RecordingManager() override;
  RecordingManager(const RecordingManager&) = delete;
  RecordingManager& operator=(const RecordingManager&) = delete;

  // ---- session details, filled by the start flow before the start ----
  void set_meeting_name(std::string name);
  void set_recordings_root(fs::path root);
  void set_meeting_id(std::string id);
  // The snapshot's feature flags go into the recording state (track_restart,
  // mixer_sample_clock, sleep_pause: true unless the snapshot holds false)
  // and the truth writer's switch (`truth_writer`: false unless true).
  void adopt_start_snapshot(std::shared_ptr<const StartSnapshot> snapshot);
  std::shared_ptr<const StartSnapshot> start_snapshot() const;
  bool truth_writer_enabled() const { return truth_writer_.load(); }

  // Starts the saver and the pipeline, then the streams (the microphone
  // first: its failure fails the start; a system stream that cannot open
  // only marks that track failed) and the device monitor. The receiving end
  // of the speech channel, or the error; on an error nothing is left running.
  [[nodiscard]] Result<Receiver<capture::PipelineChunk>> start_recording(
      std::optional<devices::AudioDevice> microphone, std::optional<devices::AudioDevice> system, bool auto_save,
      std::optional<config::SpeakerIdentificationConfig> speaker_identification);

  // ---- reading ----
  std::shared_ptr<RecordingState> recording_state() const override { return state_; }
  std::optional<std::string> meeting_title() const override;
  void set_meeting_title(std::string title) override;
  std::optional<fs::path> meeting_folder() const override;
  std::vector<TranscriptHistorySegment> transcript_segments() const override;
  std::optional<std::string> meeting_id() const;
  fs::path recordings_root() const;
  bool auto_save() const { return auto_save_.load(); }
  std::size_t active_streams() const;
  // The saver, shared so that segments arriving after the stop still reach
  // the meeting's transcript files.
  std::shared_ptr<persistence::RecordingSaver> saver() const { return saver_; }
  // The monitor's event channel, once: the device-event processor takes it.
  std::shared_ptr<devices::DeviceEventChannel> take_device_events();

  // ---- live diarization staging (set before the start, sealed at the stop) ----
  void set_live_staging(LiveStaging staging);
  // The seal of the staging set for this recording, once (unset without one).
  std::function<void(const std::optional<fs::path>&)> take_live_staging_seal();

  // ---- the truth copy (started and finished by the flows) ----
  void set_truth(persistence::TruthStarted started);
  std::optional<persistence::TruthStarted> take_truth();

  // ---- stream replacement (device tasks) ----
  // The capture context of this recording's streams, on the recording's
  // connection to the sound server. A connection the server ended (it was
  // restarted) is made anew first, so that the reopened streams record on
  // the server that came back; while none can be made, the old one stands
  // and the reopen fails on it.
  capture::CaptureContext capture_context();
  // Whether the sound server answers a device listing within `limit` (on the
  // recording's connection, made anew when the server ended it).
  Status sound_server_answers(std::chrono::milliseconds limit);
  std::unique_ptr<capture::AudioStream> take_stream(capture::TrackKind track);
  // Stores and arms the new microphone stream, tells the monitor the new
  // names and records the device in the recording state.
  void install_microphone_stream(std::unique_ptr<capture::AudioStream> stream, devices::AudioDevice device,
                                 std::optional<std::string> output_name);
  void install_system_stream(std::unique_ptr<capture::AudioStream> stream);

  // ---- the stop, in the stop flow's order ----
  // Stops the device monitor (bounded by its own wait); false when there was none.
  bool stop_device_monitor();
  void stop_all_streams();
  // Sends the flush marker and waits up to `limit` for the pipeline's
  // answer. Sent: false when the pipeline's input is already closed.
  enum class Flush { Acknowledged, TimedOut, NotSent };
  Flush flush_pipeline(std::chrono::milliseconds limit);
  // Marks the recording stopped (the state's pipeline sender goes), lets the
  // manager's input go and waits for the pipeline thread, at most
  // `pipeline_join`: its outcome, or none when it is left to end on its own.
  std::optional<Status> end_pipeline();
  // Releases the registry with the scope "stop"; the leaked entries' lines.
  std::vector<std::string> release_resources();
  // Stops the saver with the recording's duration and stores the
  // reliability metrics. The final audio path, none when no audio was
  // saved, or the saver's error (every saver failure is reported).
  [[nodiscard]] Result<std::optional<std::string>> stop_and_save();
  // Whether the main (mixed) track's saver recorded a failed save.
  bool main_track_save_failed() const;

 private:
  explicit RecordingManager(ManagerOptions options);
  struct Activity;
  void undo_start(const std::optional<fs::path>& folder_before);
  Status begin_recording_state();
  Status start_pipeline(persistence::SaverPipelineStart ps);

  ManagerOptions options_;
  std::shared_ptr<RecordingState> state_;
  std::shared_ptr<Activity> activity_;  // the queue monitor's view of the state
  std::shared_ptr<capture::ResourceRegistry> registry_;
  std::unique_ptr<capture::SessionResourceGuard> registry_guard_;
  // The connection of the recording's streams to the sound server.
  std::shared_ptr<platform::pulse::PulseClient> sound_server();
  std::mutex reconnect_mu_;  // one reconnection at a time; held only while connecting
  mutable std::mutex pulse_mu_;
  std::shared_ptr<platform::pulse::PulseClient> pulse_;  // guarded by pulse_mu_
  std::shared_ptr<persistence::RecordingSaver> saver_;
  std::unique_ptr<capture::AudioPipelineManager> pipeline_;
  std::unique_ptr<devices::DeviceMonitor> monitor_;
  std::atomic<bool> auto_save_{true};
  std::atomic<bool> truth_writer_{false};

  mutable std::mutex streams_mu_;
  std::unique_ptr<capture::AudioStreamManager> streams_;  // guarded by streams_mu_

  mutable std::mutex mu_;
  std::optional<std::string> meeting_name_;  // guarded by mu_
  std::optional<std::string> meeting_id_;    // guarded by mu_
  fs::path recordings_root_;                 // guarded by mu_
  std::shared_ptr<const StartSnapshot> snapshot_;  // guarded by mu_
  std::optional<config::SpeakerIdentificationConfig> speaker_;  // guarded by mu_
  std::shared_ptr<devices::DeviceEventChannel> device_events_;  // guarded by mu_
  std::optional<persistence::TruthStarted> truth_;               // guarded by mu_
  LiveStaging live_staging_;                                     // guarded by mu_
};

}  // namespace corvane::audio::session
