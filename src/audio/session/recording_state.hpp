#pragma once
// The recording state: the shared record of what one recording is doing
// right now. Its recording manager creates it and holds it for its whole
// life; the capture streams and track threads, the live branches, the
// pipeline, the saver and the stall re-check hold shares of it.
//
// It holds the switches (recording, paused, asleep), the two capture
// devices, the pipeline's input sender, the two sinks through which failures
// reach the user interface, the supervision of both tracks, the clock marks
// of the recording and pause durations, the sleep bookkeeping, the settings
// snapshot of the start and the copies of three feature flags. It is the
// `TrackRecording` of its capture tracks (capture/track_recording.hpp).
//
// Track failures (`report_track_failure`) are decided here: a restart within
// the supervisor's budget (the runtime-error sink then reopens the stream
// from a task of its own), a failed track, or, when both tracks failed and
// neither delivers, the stop of the recording. Each sort of failure is
// reported once per recording (first failure of a track, first session
// audio error, first pipeline loss); later ones only log at Debug.
//
// Locks: each guarded member has its own mutex, held only for the read or
// update; nesting follows final_durations -> capture_started -> pause_started
// -> total_paused, and pipeline_sender -> pipeline_feed. No lock is held
// while another Part is called, except that each sink runs under its own
// lock (a sink must not replace itself). Switches and counters are atomics;
// the track threads write their delivery stamps without a lock.
// Log target "app_lib::audio::recording_state".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture/chunk.hpp"
#include "audio/capture/supervisor.hpp"
#include "audio/capture/track_recording.hpp"
#include "audio/devices/device_types.hpp"
#include "core/channel.hpp"
#include "core/result.hpp"

namespace corvane::audio::session {

using capture::AudioError;
using capture::PipelineChunk;
using capture::TrackKind;
using capture::TrackStatusEvent;
using SystemClock = std::chrono::system_clock;

// The user message of an error kind ("Audio device was disconnected", ...).
std::string_view user_message(AudioError kind);

// What a failure report hands to the runtime-error sink with its kind.
struct RuntimeErrorReport {
  std::optional<TrackStatusEvent> status;  // the status this failure produced
  bool stopping = false;                   // the recording stops because of it
  bool first = false;                      // first report of its sort
  std::optional<TrackKind> track;          // none: no single track
  bool operator==(const RuntimeErrorReport&) const = default;
};
using RuntimeErrorSink = std::function<void(AudioError, const RuntimeErrorReport&)>;
using TrackStatusSink = std::function<void(const TrackStatusEvent&)>;

// The settings the recording's provider and diarization were locked with.
struct RecordingSettingsSnapshot {
  std::string provider;
  SystemClock::time_point locked_at;
  bool diarization_enabled = false;
  bool operator==(const RecordingSettingsSnapshot&) const = default;
};

// What `enter_sleep` did.
enum class SleepEntry : std::uint8_t {
  NoRecording = 0,
  SleepPauseOff = 1,
  AlreadyAsleep = 2,
  PausedForSleep = 3,
  PauseRefused = 4,  // as a rule: the user had paused already
};

struct WakeOutcome {
  std::vector<TrackKind> replayed;                // tracks whose deferred error was replayed, microphone first
  std::optional<std::chrono::nanoseconds> slept;  // none: no sleep time, or the wake is earlier
  bool kept_paused = false;                       // the sleep's pause is still in force
};

struct PipelineFeedStats {
  std::uint64_t chunks_sent = 0;
  std::uint64_t second_counter = 0;  // only `reset` touches it
  std::optional<std::chrono::steady_clock::time_point> last_send;
};

class RecordingState final : public capture::TrackRecording, public std::enable_shared_from_this<RecordingState> {
 public:
  // The clocks and the sleep of the stall re-check (tests drive them).
  struct Clock {
    std::function<std::chrono::steady_clock::time_point()> steady;
    std::function<SystemClock::time_point()> wall;
    std::function<void(std::chrono::milliseconds)> sleep;  // the re-check thread's waits
  };
  static Clock real_clock();

  static std::shared_ptr<RecordingState> create(Clock clock = real_clock());
  ~RecordingState() override;
  RecordingState(const RecordingState&) = delete;
  RecordingState& operator=(const RecordingState&) = delete;

  // ---- lifecycle ----
  // A recording starts: new truth-feed generation, switches and marks set,
  // fresh supervision. Leaves the pause totals, devices, sender and sinks.
  void begin_recording();
  // Stopped: durations frozen, switches off, sender and device references
  // dropped, truth feed finished, sleep marks cleared.
  void stop_recording();
  // The manager is dropped: stop, then everything back to a fresh record
  // (sinks included, so no later failure reaches the interface).
  void reset();

  // ---- pause, sleep and wake ----
  [[nodiscard]] Status pause();   // "Cannot pause when not recording" / "Recording is already paused"
  [[nodiscard]] Status resume();  // "Cannot resume when not recording" / "Recording is not paused"
  SleepEntry enter_sleep(SystemClock::time_point sleep_at);
  std::optional<WakeOutcome> run_wake_steps(SystemClock::time_point wake_at);

  // ---- devices, pipeline, sinks, settings ----
  std::shared_ptr<const devices::AudioDevice> microphone_device() const;
  std::shared_ptr<const devices::AudioDevice> system_device() const;
  void set_microphone_device(std::shared_ptr<const devices::AudioDevice> device);
  void set_system_device(std::shared_ptr<const devices::AudioDevice> device);
  void set_pipeline_sender(Sender<PipelineChunk> sender);
  // Dropped while paused (ok); "Audio pipeline not ready - no sender
  // available"; "Failed to send audio chunk" when the pipeline is gone. The
  // chunk's capture instant goes on as the recording's active time (less
  // the pauses before it); a chunk captured in a pause is dropped too.
  [[nodiscard]] Status send_to_pipeline(PipelineChunk chunk);
  void set_runtime_error_sink(RuntimeErrorSink sink);
  void set_track_status_sink(TrackStatusSink sink);
  void set_settings_snapshot(RecordingSettingsSnapshot snapshot);
  std::optional<RecordingSettingsSnapshot> settings_snapshot() const;
  // The copies of the feature flags `track_restart`, `mixer_sample_clock`, `sleep_pause`.
  void set_feature_switches(bool track_restart, bool mixer_sample_clock, bool sleep_pause);
  bool track_restart() const { return track_restart_.load(); }
  bool mixer_sample_clock() const { return mixer_sample_clock_.load(); }
  bool sleep_pause() const { return sleep_pause_.load(); }
  // Fired once by the system track's first sound (take_stream_flag).
  void set_system_resume_hook(std::function<void()> hook);
  // Called, with no lock held, when the recording pauses (true) and resumes (false).
  void set_pause_hook(std::function<void(bool paused)> hook);
  // Called when a capture stream of this recording is armed.
  void set_stream_armed_hook(
      std::function<void(TrackKind, std::uint32_t, std::uint16_t, const std::shared_ptr<capture::CaptureStats>&)> hook);

  // ---- durations (seconds) ----
  PipelineFeedStats pipeline_feed_stats() const;
  std::optional<std::uint64_t> capture_start_ms() const;  // on the process clock
  std::optional<double> elapsed_since_start_secs() const;
  double total_pause_secs() const;
  std::optional<double> current_pause_secs() const;
  std::optional<double> recording_duration() const;  // elapsed minus every pause
  void freeze_durations();
  std::optional<std::pair<double, double>> final_durations() const;  // (active, paused)

  // ---- failures ----
  void track_open_failed(TrackKind track);
  void clear_awaiting_reopen(TrackKind track);
  // The system-reopen flag, taken by compare-and-swap so that two system
  // reopens of this recording never overlap; false when one holds it.
  bool try_begin_system_reopen() {
    bool expected = false;
    return system_reopen_.compare_exchange_strong(expected, true);
  }
  void end_system_reopen() { system_reopen_.store(false); }
  capture::TrackCounters track_state(TrackKind track) const { return track_counters(track); }
  bool both_tracks_failed() const;
  // The live branch could not feed the pipeline.
  void pipeline_lost(AudioError kind);
  // A failure of the recording as a whole that does not stop it.
  void session_audio_error(AudioError kind);
  void publish_track_status(const TrackStatusEvent& status);
  void report_runtime_error(AudioError kind, const RuntimeErrorReport& report);
  std::int32_t failure_reports() const { return failure_reports_.load(); }
  std::optional<AudioError> last_failure_kind() const;
  // The stall re-check thread is running (tests).
  bool stall_recheck_running() const;

  // ---- TrackRecording ----
  bool is_recording() const override { return is_recording_.load(); }
  bool is_paused() const override { return is_paused_.load(); }
  bool asleep() const override { return asleep_.load(); }
  bool paused_by_sleep() const { return paused_by_sleep_.load(); }
  std::uint64_t wake_generation() const override { return wake_generation_.load(); }
  std::optional<SystemClock::time_point> capture_started_at() const override;
  std::optional<std::uint64_t> started_at_wall_ms() const override;
  capture::TrackLiveness& liveness(TrackKind track) override { return liveness_[index(track)]; }
  std::shared_ptr<std::atomic<std::uint64_t>> live_drop_counter() override { return live_drops_; }
  std::shared_ptr<capture::TruthFeed> truth_feed() override { return truth_feed_; }
  void report_track_failure(TrackKind track, AudioError kind) override;
  std::optional<TrackStatusEvent> track_recovered_gap(TrackKind track, std::uint64_t gap_ms) override;
  std::optional<TrackStatusEvent> track_resumed(TrackKind track) override;
  capture::TrackCounters track_counters(TrackKind track) const override;
  void take_stream_flag() override;
  void capture_stream_armed(TrackKind track, std::uint32_t sample_rate, std::uint16_t channels,
                            const std::shared_ptr<capture::CaptureStats>& stats) override;

  // A track delivers when it delivered within this window.
  static constexpr std::chrono::milliseconds kDeliveryWindow{3000};

 private:
  explicit RecordingState(Clock clock);
  static std::size_t index(TrackKind t) { return t == TrackKind::Microphone ? 0 : 1; }
  std::uint64_t wall_ms() const;
  bool delivered_recently(TrackKind track) const;
  void clear_sleep_marks();
  void reset_supervision();
  void clear_resume_hook();
  void spawn_stall_recheck(AudioError kind, TrackKind track);
  void stall_recheck(AudioError kind, TrackKind track);
  void join_recheck();

  Clock clock_;
  std::atomic<bool> is_recording_{false}, is_paused_{false}, asleep_{false}, paused_by_sleep_{false};
  std::atomic<std::uint64_t> wake_generation_{0};
  std::atomic<std::int32_t> failure_reports_{0};
  std::atomic<bool> session_error_reported_{false}, pipeline_lost_reported_{false};
  std::atomic<bool> system_reopen_{false};
  std::atomic<bool> track_restart_{true}, mixer_sample_clock_{true}, sleep_pause_{true};

  mutable std::mutex mic_mu_;
  std::shared_ptr<const devices::AudioDevice> mic_;  // guarded by mic_mu_
  mutable std::mutex system_mu_;
  std::shared_ptr<const devices::AudioDevice> system_;  // guarded by system_mu_
  mutable std::mutex sender_mu_;
  Sender<PipelineChunk> sender_;  // guarded by sender_mu_
  mutable std::mutex runtime_sink_mu_;
  RuntimeErrorSink runtime_sink_;  // guarded by runtime_sink_mu_
  mutable std::mutex status_sink_mu_;
  TrackStatusSink status_sink_;  // guarded by status_sink_mu_

  // Supervision, all under supervision_mu_.
  struct TrackSupervision {
    explicit TrackSupervision(TrackKind k) : supervisor(k) {}
    capture::TrackSupervisor supervisor;
    bool failed_before = false;
    std::optional<AudioError> deferred;  // kept only while asleep
  };
  mutable std::mutex supervision_mu_;
  TrackSupervision supervision_[2] = {TrackSupervision(TrackKind::Microphone), TrackSupervision(TrackKind::System)};
  capture::TrackLiveness liveness_[2];  // the track threads' stamps (atomics)

  std::mutex resume_hook_mu_;
  std::function<void()> resume_hook_;  // guarded by resume_hook_mu_
  bool resume_hook_fired_ = false;     // guarded by resume_hook_mu_
  std::mutex pause_hook_mu_;
  std::function<void(bool)> pause_hook_;  // guarded by pause_hook_mu_
  void call_pause_hook(bool paused);
  std::mutex armed_hook_mu_;
  std::function<void(TrackKind, std::uint32_t, std::uint16_t, const std::shared_ptr<capture::CaptureStats>&)>
      armed_hook_;  // guarded by armed_hook_mu_

  mutable std::mutex feed_mu_;
  PipelineFeedStats feed_;  // guarded by feed_mu_

  mutable std::mutex final_mu_;
  std::optional<std::pair<double, double>> final_;  // guarded by final_mu_
  mutable std::mutex started_mu_;
  std::optional<std::chrono::steady_clock::time_point> started_;  // guarded by started_mu_
  std::optional<std::uint64_t> started_ms_;                       // guarded by started_mu_
  std::optional<SystemClock::time_point> started_wall_;           // guarded by started_mu_
  mutable std::mutex pause_mu_;
  std::optional<std::chrono::steady_clock::time_point> pause_started_;  // guarded by pause_mu_
  mutable std::mutex total_mu_;
  std::chrono::nanoseconds total_paused_{0};  // guarded by total_mu_
  // The finished pauses, on the capture clock (the steady clock's seconds,
  // as chunks carry their capture instants).
  struct PauseSpan {
    double start_s = 0, length_s = 0;
  };
  std::vector<PauseSpan> pauses_;  // guarded by total_mu_
  mutable std::mutex snapshot_mu_;
  std::optional<RecordingSettingsSnapshot> snapshot_;  // guarded by snapshot_mu_
  mutable std::mutex sleep_mu_;
  std::optional<SystemClock::time_point> sleep_started_;  // guarded by sleep_mu_
  mutable std::mutex kind_mu_;
  std::optional<AudioError> last_kind_;  // guarded by kind_mu_

  std::shared_ptr<capture::TruthFeed> truth_feed_;
  std::shared_ptr<std::atomic<std::uint64_t>> live_drops_ = std::make_shared<std::atomic<std::uint64_t>>(0);

  // The stall re-check thread ("track-stall-recheck"), one at a time.
  mutable std::mutex recheck_mu_;
  std::thread recheck_;  // guarded by recheck_mu_
  std::shared_ptr<std::atomic<bool>> recheck_running_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace corvane::audio::session
