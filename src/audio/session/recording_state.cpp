/*
 * Holds the live state of one recording: its running, paused and asleep flags, its time
 * bookkeeping, the sender into the pipeline and the failure state of both tracks. Chunks go
 * through `send_to_pipeline`, which takes the pauses booked by `resume` out of their timestamps.
 * Track errors go through `report_track_failure` to a supervisor per track, then to the status and
 * runtime error sinks; when both tracks have failed, the recording stops at once or after a
 * delayed re-check on its own thread. `begin_recording` comes first: pausing, resuming and
 * entering sleep are refused without a running recording. Separate mutexes guard small groups of
 * fields.
 */
#include "audio/session/recording_state.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "audio/capture/truth_feed.hpp"
#include "core/process_clock.hpp"
#include "core/log.hpp"

namespace corvane::audio::session {

namespace {
constexpr const char* kLog = "app_lib::audio::recording_state";
constexpr const char* kTrackLog = "app_lib::audio::recording_state::track";

using capture::TrackRestartStatus;
using capture::TrackSupervisorStatus;

// How long the re-check lets a stream prove itself after both tracks failed, before it decides
// whether to stop.
constexpr std::chrono::milliseconds kRecheckFirstWait{3000};
constexpr std::chrono::milliseconds kRecheckSleepStep{250};
// One sleep step more than the first wait (3000 + 250). `run_wake_steps` stamps tracks that had
// delivered with the wake time, so those stamps need time to age or to be replaced by real
// packets.
constexpr std::chrono::milliseconds kRecheckAfterWake{3250};

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string_view label(TrackKind t) { return capture::track_label(t); }
std::string_view name(AudioError e) { return capture::audio_error_name(e); }
TrackKind other(TrackKind t) { return t == TrackKind::Microphone ? TrackKind::System : TrackKind::Microphone; }
}  // namespace

std::string_view user_message(AudioError kind) {
  switch (kind) {
    case AudioError::DeviceDisconnected: return "Audio device was disconnected";
    case AudioError::StreamFailed: return "Audio stream encountered an error";
    case AudioError::ProcessingFailed: return "Audio processing failed";
    case AudioError::TranscriptionFailed: return "Speech transcription failed";
    case AudioError::ChannelClosed: return "Audio channel was closed unexpectedly";
    case AudioError::InitializationFailed: return "Failed to initialize audio system";
    case AudioError::ConfigurationError: return "Audio configuration error";
    case AudioError::PermissionDenied: return "Microphone permission denied";
    case AudioError::BufferOverflow: return "Audio buffer overflow";
    case AudioError::SampleRateUnsupported: return "Audio sample rate not supported";
    case AudioError::StreamOpenTimedOut: return "The audio device did not start in time";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new enumerator lacks its text.
  return "Audio stream encountered an error";
}

// Durations use the steady clock, which does not jump when the system time is set; packet stamps
// and sleep instants use the wall clock. The sleep function is part of the clock, so the waits of
// the re-check can be replaced too.
RecordingState::Clock RecordingState::real_clock() {
  return {[] { return std::chrono::steady_clock::now(); }, [] { return SystemClock::now(); },
          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

// The state has to live in a `shared_ptr`: `spawn_stall_recheck` takes its own share through
// `weak_from_this` and starts no re-check without one.
std::shared_ptr<RecordingState> RecordingState::create(Clock clock) {
  return std::shared_ptr<RecordingState>(new RecordingState(std::move(clock)));
}

RecordingState::RecordingState(Clock clock) : clock_(std::move(clock)), truth_feed_(capture::TruthFeed::create()) {}

RecordingState::~RecordingState() { join_recheck(); }

std::uint64_t RecordingState::wall_ms() const {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall().time_since_epoch()).count();
  // Never 0, because a packet stamp of 0 means that the track has not delivered anything yet.
  return ms < 1 ? 1 : static_cast<std::uint64_t>(ms);
}

// ---- lifecycle ----

void RecordingState::begin_recording() {
  // Opened before the flag turns true, so that a thread which sees the recording running finds the
  // feed already open.
  truth_feed_->open();
  is_recording_.store(true);
  {
    std::lock_guard lk(final_mu_);
    // `freeze_durations` keeps the first result it stored, so an old one left here would become
    // the result of this recording as well.
    final_.reset();
  }
  {
    std::lock_guard lk(started_mu_);
    started_ = clock_.steady();
    started_ms_ = process_clock_ms();
    started_wall_ = clock_.wall();
  }
  failure_reports_.store(0);
  session_error_reported_.store(false);
  pipeline_lost_reported_.store(false);
  reset_supervision();
  clear_resume_hook();
  live_drops_->store(0);
  {
    std::lock_guard lk(kind_mu_);
    last_kind_.reset();
  }
  clear_sleep_marks();
}

// Called by the stop flow and also from the failure paths, so it may run twice for one recording;
// the second call keeps the durations frozen by the first. It takes many of the state's mutexes in
// turn, so the caller must hold none of them.
void RecordingState::stop_recording() {
  // Must come before the pause start is cleared below, or a recording stopped during a pause would
  // count that pause as active time.
  freeze_durations();
  is_recording_.store(false);
  is_paused_.store(false);
  {
    std::lock_guard lk(pause_mu_);
    pause_started_.reset();
  }
  {
    std::lock_guard lk(sender_mu_);
    // From here `send_to_pipeline` answers unavailable. The lock waits for a send in progress, so
    // no chunk loses its sender halfway.
    sender_.reset();
  }
  {
    std::lock_guard lk(mic_mu_);
    mic_.reset();
  }
  {
    std::lock_guard lk(system_mu_);
    system_.reset();
  }
  truth_feed_->finish();
  clear_resume_hook();
  clear_sleep_marks();
  CV_INFO(kLog, "Recording stopped, device references cleared");
}

void RecordingState::reset() {
  stop_recording();
  {
    std::lock_guard lk(kind_mu_);
    last_kind_.reset();
  }
  {
    std::lock_guard lk(runtime_sink_mu_);
    runtime_sink_ = nullptr;
  }
  {
    std::lock_guard lk(status_sink_mu_);
    status_sink_ = nullptr;
  }
  {
    std::lock_guard lk(feed_mu_);
    feed_ = {};
  }
  {
    std::lock_guard lk(final_mu_);
    // `stop_recording` above may just have frozen the durations; they go as well, so that a reset
    // state reports none.
    final_.reset();
  }
  {
    std::lock_guard lk(started_mu_);
    started_.reset();
    started_ms_.reset();
    started_wall_.reset();
  }
  {
    std::lock_guard lk(pause_mu_);
    pause_started_.reset();
  }
  {
    std::lock_guard lk(total_mu_);
    // The total feeds the durations and the list shifts chunk timestamps. Both must describe the
    // same pauses, so they are changed together under one lock.
    total_paused_ = std::chrono::nanoseconds::zero();
    pauses_.clear();
  }
  {
    std::lock_guard lk(snapshot_mu_);
    snapshot_.reset();
  }
  failure_reports_.store(0);
  track_restart_.store(true);
  mixer_sample_clock_.store(true);
  session_error_reported_.store(false);
  pipeline_lost_reported_.store(false);
  reset_supervision();
}

void RecordingState::reset_supervision() {
  std::lock_guard lk(supervision_mu_);
  for (auto kind : {TrackKind::Microphone, TrackKind::System}) {
    // A fresh supervisor with zeroed stamps: `delivered_recently` reads 0 as no delivery, and
    // `run_wake_steps` leaves such a track unstamped.
    supervision_[index(kind)] = TrackSupervision(kind);
    liveness_[index(kind)].last_capture_ns.store(0);
    liveness_[index(kind)].last_packet_wall_ms.store(0);
  }
}

void RecordingState::clear_sleep_marks() {
  // With this flag down `run_wake_steps` returns at once, so a wake that arrives after a stop does
  // nothing.
  asleep_.store(false);
  paused_by_sleep_.store(false);
  std::lock_guard lk(sleep_mu_);
  sleep_started_.reset();
}

void RecordingState::clear_resume_hook() {
  // Declared before the lock and therefore destroyed after it: whatever the hook captured is
  // released with the mutex free.
  std::function<void()> dropped;
  std::lock_guard lk(resume_hook_mu_);
  resume_hook_fired_ = false;
  dropped = std::move(resume_hook_);
  // A moved-from `std::function` has an unspecified value, so it is emptied explicitly for the
  // later test of the hook.
  resume_hook_ = nullptr;
}

// ---- pause, sleep and wake ----

Status RecordingState::pause() {
  if (!is_recording_.load()) return Error::conflict("Cannot pause when not recording");
  // Of two concurrent pauses only one wins the exchange; the other gets the conflict and cannot
  // overwrite the start of the pause.
  bool expected = false;
  if (!is_paused_.compare_exchange_strong(expected, true)) return Error::conflict("Recording is already paused");
  {
    std::lock_guard lk(pause_mu_);
    pause_started_ = clock_.steady();
  }
  CV_INFO(kLog, "Recording paused");
  call_pause_hook(true);
  return ok_status();
}

void RecordingState::set_pause_hook(std::function<void(bool)> hook) {
  std::lock_guard lk(pause_hook_mu_);
  pause_hook_ = std::move(hook);
}

void RecordingState::call_pause_hook(bool paused) {
  // Copied under the lock and called without it, so the hook may call back into the state or
  // replace itself.
  std::function<void(bool)> hook;
  {
    std::lock_guard lk(pause_hook_mu_);
    hook = pause_hook_;
  }
  if (hook) hook(paused);
}

Status RecordingState::resume() {
  if (!is_recording_.load()) return Error::conflict("Cannot resume when not recording");
  if (!is_paused_.load()) return Error::conflict("Recording is not paused");
  std::optional<std::chrono::steady_clock::time_point> began;
  {
    std::lock_guard lk(pause_mu_);
    // Taking the instant out ensures that a pause is booked once, even when two resumes run
    // together. If a stop has already cleared it, nothing is booked.
    began = std::exchange(pause_started_, std::nullopt);
  }
  if (began) {
    const auto length = clock_.steady() - *began;
    {
      std::lock_guard lk(total_mu_);
      total_paused_ += std::chrono::duration_cast<std::chrono::nanoseconds>(length);
      // The start is kept in seconds since the steady clock's epoch, the scale on which
      // `send_to_pipeline` compares the capture instants.
      pauses_.push_back({seconds(began->time_since_epoch()), seconds(length)});
    }
    CV_INFO(kLog, "Recording resumed after pause of {:.2f}s", seconds(length));
  }
  // Cleared only once the pause is in `pauses_`: a chunk let through earlier would miss the shift
  // and leave a hole in the timeline.
  is_paused_.store(false);
  call_pause_hook(false);
  // The user can resume before the wake is announced. Running the steps here replays the deferred
  // errors now, and the later wake finds `asleep_` false and returns none.
  if (asleep_.load()) {
    CV_INFO(kLog, "[POWER] resumed by the user while asleep: running the wake steps");
    (void)run_wake_steps(clock_.wall());
  }
  return ok_status();
}

SleepEntry RecordingState::enter_sleep(SystemClock::time_point sleep_at) {
  if (!is_recording_.load()) return SleepEntry::NoRecording;
  if (!sleep_pause_.load()) return SleepEntry::SleepPauseOff;
  // A repeated sleep notice stops here and does not move the sleep's start.
  if (asleep_.exchange(true)) return SleepEntry::AlreadyAsleep;
  {
    std::lock_guard lk(sleep_mu_);
    sleep_started_ = sleep_at;
  }
  // Refused for instance when the user had already paused. `asleep_` stays set, so track errors
  // are still deferred, but `paused_by_sleep_` stays false and the wake does not take the user's
  // pause for its own.
  if (!pause()) return SleepEntry::PauseRefused;
  paused_by_sleep_.store(true);
  return SleepEntry::PausedForSleep;
}

std::optional<WakeOutcome> RecordingState::run_wake_steps(SystemClock::time_point wake_at) {
  std::optional<AudioError> deferred[2];
  {
    // `report_track_failure` tests `asleep_` and stores a deferred error under this same mutex. An
    // error is therefore either collected here or handled as live afterwards; none falls in
    // between.
    std::lock_guard lk(supervision_mu_);
    if (!asleep_.load()) return std::nullopt;
    for (auto kind : {TrackKind::Microphone, TrackKind::System}) {
      auto& entry = supervision_[index(kind)];
      entry.supervisor.reset_budget();
      deferred[index(kind)] = std::exchange(entry.deferred, std::nullopt);
      auto& live = liveness_[index(kind)];
      // Without the new stamp, a track that delivered right up to an hour's sleep would look an
      // hour silent on waking. A track that never delivered keeps its 0.
      if (live.last_packet_wall_ms.load() != 0) {
        live.last_packet_wall_ms.store(wall_ms());
        live.last_capture_ns.store(0);
      }
    }
    // Raised before `asleep_` falls, so a thread that sees the recording awake also sees the new
    // generation.
    wake_generation_.fetch_add(1);
    asleep_.store(false);
  }
  WakeOutcome out;
  // The exchange comes first so that the mark is used up in either case. The wake does not resume
  // by itself: true means the sleep's own pause still stands.
  out.kept_paused = paused_by_sleep_.exchange(false) && is_paused_.load();
  std::optional<SystemClock::time_point> slept_at;
  {
    std::lock_guard lk(sleep_mu_);
    slept_at = std::exchange(sleep_started_, std::nullopt);
  }
  // A sleep from 10:00 to 10:30 gives 30 minutes. If the wall clock was set back in between, the
  // length stays unset instead of negative.
  if (slept_at && wake_at >= *slept_at) out.slept = wake_at - *slept_at;
  for (auto kind : {TrackKind::Microphone, TrackKind::System}) {
    const auto& d = deferred[index(kind)];
    if (!d) continue;
    // Replayed only after the mutex is free and `asleep_` is false: the call takes that mutex
    // itself and would otherwise defer the error again. A timed-out open is replayed as a plain
    // stream failure.
    report_track_failure(kind, *d == AudioError::StreamOpenTimedOut ? AudioError::StreamFailed : *d);
    out.replayed.push_back(kind);
  }
  return out;
}

// ---- devices, pipeline, sinks, settings ----

std::shared_ptr<const devices::AudioDevice> RecordingState::microphone_device() const {
  // The caller gets its own share, which stays valid after `stop_recording` drops this one.
  std::lock_guard lk(mic_mu_);
  return mic_;
}

std::shared_ptr<const devices::AudioDevice> RecordingState::system_device() const {
  std::lock_guard lk(system_mu_);
  return system_;
}

void RecordingState::set_microphone_device(std::shared_ptr<const devices::AudioDevice> device) {
  std::lock_guard lk(mic_mu_);
  mic_ = std::move(device);
}

void RecordingState::set_system_device(std::shared_ptr<const devices::AudioDevice> device) {
  std::lock_guard lk(system_mu_);
  system_ = std::move(device);
}

void RecordingState::set_pipeline_sender(Sender<PipelineChunk> sender) {
  std::lock_guard lk(sender_mu_);
  sender_ = std::move(sender);
}

Status RecordingState::send_to_pipeline(PipelineChunk chunk) {
  if (is_paused_.load()) return ok_status();  // audio of a pause is dropped
  // The pipeline's timeline is the recording's active time: the pauses
  // before a chunk's capture come out of its capture instant, so that a
  // pause is no hole in it. A chunk captured in a pause (handed over once
  // the pause ended) is audio of the pause.
  if (chunk.timestamp > 0.0) {
    // The timestamp marks the chunk's end, so its length is taken off: 4800 samples at 48000 Hz
    // ending at 12.5 s began at 12.4 s. A sample rate of 0 counts as no length, which avoids the
    // division.
    const double first = chunk.timestamp - (chunk.sample_rate ? static_cast<double>(chunk.samples.size()) /
                                                                    static_cast<double>(chunk.sample_rate)
                                                              : 0.0);
    double before = 0;
    {
      std::lock_guard lk(total_mu_);
      // With a pause from 100 s lasting 20 s, a chunk starting at 130 s moves back by 20 s, one
      // starting at 110 s is dropped as a success, and one starting at 95 s stays as it is. Only
      // the start decides, so a chunk that runs into a pause is kept whole.
      for (const auto& p : pauses_) {
        if (first >= p.start_s + p.length_s)
          before += p.length_s;
        else if (first >= p.start_s)
          return ok_status();
      }
    }
    // The floor keeps the result above 0, since a timestamp of 0 or less is treated above as
    // having no capture instant.
    chunk.timestamp = std::max(chunk.timestamp - before, 1e-9);
  }
  std::lock_guard lk(sender_mu_);
  if (!sender_.valid()) return Error::unavailable("Audio pipeline not ready - no sender available");
  if (!sender_.send(std::move(chunk))) return Error::failed("Failed to send audio chunk");
  // Taken while `sender_mu_` is held, so no code may take the two in the opposite order. Only
  // chunks that were really sent are counted.
  std::lock_guard feed(feed_mu_);
  ++feed_.chunks_sent;
  feed_.last_send = clock_.steady();
  return ok_status();
}

void RecordingState::set_runtime_error_sink(RuntimeErrorSink sink) {
  // Outlives the lock, so the replaced sink is destroyed after the mutex is released.
  RuntimeErrorSink old;
  std::lock_guard lk(runtime_sink_mu_);
  old = std::exchange(runtime_sink_, std::move(sink));
}

void RecordingState::set_track_status_sink(TrackStatusSink sink) {
  TrackStatusSink old;
  std::lock_guard lk(status_sink_mu_);
  old = std::exchange(status_sink_, std::move(sink));
}

void RecordingState::set_settings_snapshot(RecordingSettingsSnapshot snapshot) {
  std::lock_guard lk(snapshot_mu_);
  snapshot_ = std::move(snapshot);
}

std::optional<RecordingSettingsSnapshot> RecordingState::settings_snapshot() const {
  std::lock_guard lk(snapshot_mu_);
  return snapshot_;
}

void RecordingState::set_feature_switches(bool track_restart, bool mixer_sample_clock, bool sleep_pause) {
  track_restart_.store(track_restart);
  mixer_sample_clock_.store(mixer_sample_clock);
  sleep_pause_.store(sleep_pause);
}

// Set it after `begin_recording`, which clears any hook. It fires at most once, from
// `take_stream_flag`.
void RecordingState::set_system_resume_hook(std::function<void()> hook) {
  std::lock_guard lk(resume_hook_mu_);
  resume_hook_ = std::move(hook);
}

void RecordingState::set_stream_armed_hook(
    std::function<void(TrackKind, std::uint32_t, std::uint16_t, const std::shared_ptr<capture::CaptureStats>&)> hook) {
  std::lock_guard lk(armed_hook_mu_);
  armed_hook_ = std::move(hook);
}

// ---- durations ----

PipelineFeedStats RecordingState::pipeline_feed_stats() const {
  std::lock_guard lk(feed_mu_);
  return feed_;
}

std::optional<std::uint64_t> RecordingState::capture_start_ms() const {
  std::lock_guard lk(started_mu_);
  return started_ms_;
}

std::optional<double> RecordingState::elapsed_since_start_secs() const {
  std::lock_guard lk(started_mu_);
  if (!started_) return std::nullopt;
  return seconds(clock_.steady() - *started_);
}

double RecordingState::total_pause_secs() const {
  std::lock_guard lk(total_mu_);
  return seconds(total_paused_);
}

std::optional<double> RecordingState::current_pause_secs() const {
  if (!is_paused_.load()) return std::nullopt;
  // `pause` raises the flag before it stores the start, so for a moment there may be a pause
  // without an instant; that reads as none.
  std::lock_guard lk(pause_mu_);
  if (!pause_started_) return std::nullopt;
  return seconds(clock_.steady() - *pause_started_);
}

// Elapsed time less finished pauses less the open one: 100 s with 20 s of past pauses and 5 s into
// a new one gives 75 s. The clock runs on after a stop; the settled figures are in
// `final_durations`.
std::optional<double> RecordingState::recording_duration() const {
  const auto elapsed = elapsed_since_start_secs();
  if (!elapsed) return std::nullopt;
  return *elapsed - total_pause_secs() - current_pause_secs().value_or(0.0);
}

void RecordingState::freeze_durations() {
  // Held while the start, pause and total mutexes are taken one after another, so code holding one
  // of those must not take this one.
  std::lock_guard lk(final_mu_);
  if (final_) return;
  std::optional<double> elapsed;
  {
    std::lock_guard started(started_mu_);
    if (!started_) return;
    elapsed = seconds(clock_.steady() - *started_);
  }
  double paused = 0;
  {
    std::lock_guard pause(pause_mu_);
    if (pause_started_) paused = seconds(clock_.steady() - *pause_started_);
  }
  paused += total_pause_secs();
  // Active time first, then paused time. Stopped at 100 s with 20 s of finished pauses and one
  // open since 90 s, it stores 70 and 30.
  final_ = std::make_pair(*elapsed - paused, paused);
}

std::optional<std::pair<double, double>> RecordingState::final_durations() const {
  std::lock_guard lk(final_mu_);
  return final_;
}

std::optional<SystemClock::time_point> RecordingState::capture_started_at() const {
  std::lock_guard lk(started_mu_);
  return started_wall_;
}

std::optional<std::uint64_t> RecordingState::started_at_wall_ms() const {
  std::lock_guard lk(started_mu_);
  if (!started_wall_) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(started_wall_->time_since_epoch()).count();
  // A start before 1970 gives 0 rather than a huge wrapped number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// ---- failures ----

bool RecordingState::delivered_recently(TrackKind track) const {
  const std::uint64_t stamp = liveness_[index(track)].last_packet_wall_ms.load();
  if (stamp == 0) return false;
  const std::uint64_t now = wall_ms();
  // A stamp ahead of the clock, after the system time was set back, counts as just delivered; the
  // unsigned difference would wrap otherwise.
  const std::uint64_t since = now > stamp ? now - stamp : 0;
  return since < static_cast<std::uint64_t>(kDeliveryWindow.count());
}

// Sorts an error by the state of the recording: ignored after the stop, deferred while asleep,
// only reported when `track_restart_` is off, and otherwise given to the track's supervisor. The
// decision is made under `supervision_mu_`, but the sinks and the stop run after it is released,
// because they may need the same mutex.
void RecordingState::report_track_failure(TrackKind track, AudioError kind) {
  failure_reports_.fetch_add(1);
  if (!is_recording_.load()) {
    CV_DEBUG(kTrackLog, "[TRACK] {} error after Stop ignored: {}", label(track), name(kind));
    return;
  }
  {
    std::lock_guard lk(supervision_mu_);
    if (asleep_.load()) {
      CV_INFO(kTrackLog, "[POWER] {} error while asleep, deferred to the wake: {}", label(track), name(kind));
      // One slot per track: several errors during a sleep are replayed as a single report,
      // normally the latest.
      auto& deferred = supervision_[index(track)].deferred;
      // A permission refusal is never replaced by a later, milder error.
      if (!(deferred && *deferred == AudioError::PermissionDenied)) deferred = kind;
      return;
    }
  }
  if (!track_restart_.load()) {
    CV_WARN(kTrackLog, "[TRACK] {} error reason={} (track_restart off: logged only)", label(track), name(kind));
    bool first = false;
    {
      std::lock_guard lk(supervision_mu_);
      // True for the first error of this track only, so the sink can tell it from repeats.
      first = !std::exchange(supervision_[index(track)].failed_before, true);
    }
    report_runtime_error(kind, {std::nullopt, false, first, track});
    return;
  }

  std::optional<TrackStatusEvent> status;
  bool first = false, both_failed = false, stop_now = false;
  {
    std::lock_guard lk(supervision_mu_);
    auto& entry = supervision_[index(track)];
    const auto& sup = entry.supervisor;
    // While a reopen is pending, further errors do not reach the supervisor, so one break does not
    // count several times. A fatal kind always gets through.
    const bool absorbed =
        sup.status() == TrackSupervisorStatus::Restarting && sup.restart_pending() && !capture::is_fatal(kind);
    if (!absorbed) status = entry.supervisor.on_error(kind, clock_.steady());
    const bool newly_failed = status && status->state == TrackRestartStatus::Failed;
    first = !std::exchange(entry.failed_before, true);
    // Tied to the change into the failed state, so it holds for the track that fails second and
    // not again for its later errors.
    both_failed = newly_failed && supervision_[0].supervisor.status() == TrackSupervisorStatus::Failed &&
                  supervision_[1].supervisor.status() == TrackSupervisorStatus::Failed;
    // The other track may be marked failed while its stream still delivers. In that case the
    // recording goes on and the re-check decides later.
    stop_now = both_failed && !delivered_recently(other(track));
  }
  if (!status) {
    CV_DEBUG(kTrackLog, "Audio error on the {} track, already failed or waiting for its reopen: {}", label(track),
             name(kind));
    return;
  }
  publish_track_status(*status);
  if (stop_now) {
    CV_ERROR(kTrackLog, "[TRACK] both tracks failed, stopping recording");
    // Stopped before the report, so that the sink finds the recording ended and its durations
    // frozen.
    stop_recording();
  }
  report_runtime_error(kind, {status, stop_now, first, track});
  // The re-check starts only once the failure is reported, so that its own
  // report (the stop) can never reach the sink ahead of the failure.
  if (both_failed && !stop_now) spawn_stall_recheck(kind, track);
}

// The supervisor decides under the lock whether the track's status changes; no value means there
// is nothing to announce. `track_resumed` and `track_open_failed` work the same way.
std::optional<TrackStatusEvent> RecordingState::track_recovered_gap(TrackKind track, std::uint64_t gap_ms) {
  std::optional<TrackStatusEvent> status;
  {
    std::lock_guard lk(supervision_mu_);
    status = supervision_[index(track)].supervisor.on_recovered(gap_ms);
  }
  if (status) publish_track_status(*status);
  return status;
}

std::optional<TrackStatusEvent> RecordingState::track_resumed(TrackKind track) {
  std::optional<TrackStatusEvent> status;
  {
    std::lock_guard lk(supervision_mu_);
    status = supervision_[index(track)].supervisor.on_resumed();
  }
  if (status) publish_track_status(*status);
  return status;
}

void RecordingState::track_open_failed(TrackKind track) {
  std::optional<TrackStatusEvent> status;
  {
    std::lock_guard lk(supervision_mu_);
    status = supervision_[index(track)].supervisor.on_open_failed();
  }
  if (status) publish_track_status(*status);
}

// Once the mark is gone, `report_track_failure` no longer absorbs this track's errors.
void RecordingState::clear_awaiting_reopen(TrackKind track) {
  std::lock_guard lk(supervision_mu_);
  supervision_[index(track)].supervisor.clear_restart_pending();
}

capture::TrackCounters RecordingState::track_counters(TrackKind track) const {
  std::lock_guard lk(supervision_mu_);
  return supervision_[index(track)].supervisor.counters();
}

bool RecordingState::both_tracks_failed() const {
  std::lock_guard lk(supervision_mu_);
  return supervision_[0].supervisor.status() == TrackSupervisorStatus::Failed &&
         supervision_[1].supervisor.status() == TrackSupervisorStatus::Failed;
}

// The first loss stops the recording, so later feed errors arrive when none is running. Testing
// the reported flag first keeps them on the quiet path below instead of raising them as session
// errors.
void RecordingState::pipeline_lost(AudioError kind) {
  // While the truth writer runs the audio is still kept: not fatal.
  if (!pipeline_lost_reported_.load() && (!is_recording_.load() || truth_feed_->writer_running())) {
    session_audio_error(kind);
    return;
  }
  // Counted only past the branch above, since `session_audio_error` does its own counting.
  failure_reports_.fetch_add(1);
  if (pipeline_lost_reported_.exchange(true)) {
    CV_DEBUG(kLog, "Pipeline feed error (the loss is already reported): {}", name(kind));
    return;
  }
  CV_ERROR(kLog, "[PIPELINE] the audio pipeline is gone and no truth writer runs: stopping and saving");
  stop_recording();
  report_runtime_error(kind, {std::nullopt, true, true, std::nullopt});
}

void RecordingState::session_audio_error(AudioError kind) {
  failure_reports_.fetch_add(1);
  if (session_error_reported_.exchange(true)) {
    CV_DEBUG(kLog, "Session audio error (already reported): {}", name(kind));
    return;
  }
  CV_WARN(kLog, "Session audio error, recording continues: {}", name(kind));
  report_runtime_error(kind, {std::nullopt, false, true, std::nullopt});
}

void RecordingState::publish_track_status(const TrackStatusEvent& status) {
  // The sink runs under this mutex: calls come one at a time, and replacing the sink waits for a
  // running call. A sink that sets a new one from inside its own call would deadlock.
  std::lock_guard lk(status_sink_mu_);
  if (status_sink_) status_sink_(status);
}

void RecordingState::report_runtime_error(AudioError kind, const RuntimeErrorReport& report) {
  {
    std::lock_guard lk(kind_mu_);
    // Stored before the sink is called, so `last_failure_kind` already answers with this error
    // inside it.
    last_kind_ = kind;
  }
  // Held during the call, so the sink must not call `reset`, replace itself or cause another
  // runtime report on the same thread.
  std::lock_guard lk(runtime_sink_mu_);
  if (runtime_sink_) runtime_sink_(kind, report);
}

std::optional<AudioError> RecordingState::last_failure_kind() const {
  std::lock_guard lk(kind_mu_);
  return last_kind_;
}

void RecordingState::take_stream_flag() {
  std::function<void()> hook;
  {
    std::lock_guard lk(resume_hook_mu_);
    if (resume_hook_fired_) return;
    // Marked and emptied under the lock, so that with streams calling in together one of them gets
    // the hook; it is then called with the mutex free.
    resume_hook_fired_ = true;
    hook = std::exchange(resume_hook_, nullptr);
  }
  if (hook) hook();
}

void RecordingState::capture_stream_armed(TrackKind track, std::uint32_t sample_rate, std::uint16_t channels,
                                          const std::shared_ptr<capture::CaptureStats>& stats) {
  decltype(armed_hook_) hook;
  {
    std::lock_guard lk(armed_hook_mu_);
    hook = armed_hook_;
  }
  if (hook) hook(track, sample_rate, channels, stats);
}

// ---- the stall re-check ----

bool RecordingState::stall_recheck_running() const { return recheck_running_->load(); }

void RecordingState::spawn_stall_recheck(AudioError kind, TrackKind track) {
  // The thread carries this share, so the state cannot be destroyed under a re-check that is still
  // waiting.
  std::shared_ptr<RecordingState> self = weak_from_this().lock();
  if (!self) {
    CV_WARN(kTrackLog, "[TRACK] both tracks failed; no re-check (state not shared)");
    return;
  }
  std::lock_guard lk(recheck_mu_);
  if (recheck_running_->load()) return;  // the running one decides for both
  // Assigning to a joinable `std::thread` ends the process, so the old one is joined first. The
  // wait is short, as its flag is already down.
  if (recheck_.joinable()) recheck_.join();  // a finished one
  // Raised before the thread exists, so `stall_recheck_running` is true as soon as this function
  // returns.
  recheck_running_->store(true);
  try {
    recheck_ = std::thread([self = std::move(self), kind, track, running = recheck_running_]() mutable {
      // Thread names are at most 15 characters.
      pthread_setname_np(pthread_self(), "track-stall-rec");
      self->stall_recheck(kind, track);
      running->store(false);
      self.reset();  // may be the last share: the record ends on this thread
    });
  } catch (const std::system_error& e) {
    // Lowered again, or the flag would block every later re-check.
    recheck_running_->store(false);
    CV_WARN(kTrackLog, "[TRACK] both tracks failed; re-check not started: {}", e.what());
  }
}

void RecordingState::stall_recheck(AudioError kind, TrackKind track) {
  clock_.sleep(kRecheckFirstWait);
  // A sleep would make both tracks look silent. The check waits until the wake, or until a stop,
  // and then gives the streams a new period to deliver.
  if (asleep_.load() && is_recording_.load()) {
    while (asleep_.load() && is_recording_.load()) clock_.sleep(kRecheckSleepStep);
    clock_.sleep(kRecheckAfterWake);
  }
  if (!is_recording_.load()) return;
  // One track may have recovered during the wait, and one working track is enough to go on.
  if (!both_tracks_failed()) return;
  if (delivered_recently(TrackKind::Microphone) || delivered_recently(TrackKind::System)) {
    CV_INFO(kTrackLog, "[TRACK] both tracks failed, a stream still delivers: recording continues");
    return;
  }
  CV_ERROR(kTrackLog, "[TRACK] both tracks failed and no stream delivers, stopping recording");
  stop_recording();
  // Reports the stop but not a first failure, because `report_track_failure` has already reported
  // the error that led here.
  report_runtime_error(kind, {std::nullopt, true, false, track});
}

void RecordingState::join_recheck() {
  std::lock_guard lk(recheck_mu_);
  if (!recheck_.joinable()) return;
  // A thread cannot join itself, and destroying a joinable one ends the process, so each case
  // needs its own way out.
  if (recheck_.get_id() == std::this_thread::get_id())
    recheck_.detach();  // the re-check dropped the last share: it is ending anyway
  else
    recheck_.join();
}

}  // namespace corvane::audio::session
