#pragma once
// What a capture track needs of the recording it belongs to. The session's
// recording state implements it (one object per recording, shared by the
// streams and track threads of that recording); tests use a fake.
//
// The switches and per-track stamps are read and written by the track
// threads on every packet, so they must be lock-free. The supervision calls
// run the track's `TrackSupervisor` (capture/supervisor.hpp) under the
// recording's own lock and emit "recording-track-status" after releasing it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "audio/capture/chunk.hpp"
#include "audio/capture/supervisor.hpp"

namespace corvane::audio::capture {

class TruthFeed;
struct CaptureStats;

// Stamps a track thread writes for every packet, without any lock.
struct TrackLiveness {
  std::atomic<std::uint64_t> last_capture_ns{0};      // capture instant of the latest packet (monotonic ns)
  std::atomic<std::uint64_t> last_packet_wall_ms{0};  // wall-clock ms of the latest packet (at least 1)
  std::atomic<bool> zero_run_flag{false};             // set while a 5 s run of exact zeros was reported
};

class TrackRecording {
 public:
  virtual ~TrackRecording() = default;

  // Switches of the recording.
  virtual bool is_recording() const = 0;
  virtual bool is_paused() const = 0;
  virtual bool asleep() const = 0;                   // between a sleep pause and the next full wake
  virtual std::uint64_t wake_generation() const = 0;  // incremented at each wake

  // Wall-clock start of the capture, and of the recording in ms (absent before them).
  virtual std::optional<std::chrono::system_clock::time_point> capture_started_at() const = 0;
  virtual std::optional<std::uint64_t> started_at_wall_ms() const = 0;

  virtual TrackLiveness& liveness(TrackKind track) = 0;
  // The recording-wide count of samples the live queues dropped.
  virtual std::shared_ptr<std::atomic<std::uint64_t>> live_drop_counter() = 0;
  virtual std::shared_ptr<TruthFeed> truth_feed() = 0;

  // Supervision, called on the track thread (and the stream-error path) of
  // the reporting track. A failure report: after Stop only logged, during a
  // sleep deferred to the wake, while the track awaits a granted restart a
  // non-fatal one is absorbed; otherwise the supervisor decides and the
  // event is emitted and handed to the restart handler, which must reopen
  // the stream from a task of its own (stopping a stream joins its track
  // thread, so it cannot be done on that thread).
  virtual void report_track_failure(TrackKind track, AudioError kind) = 0;
  // A restarting track delivered its first packet after `gap_ms`.
  virtual std::optional<TrackStatusEvent> track_recovered_gap(TrackKind track, std::uint64_t gap_ms) = 0;
  // A track delivered a non-zero sample (acts only on a failed track).
  virtual std::optional<TrackStatusEvent> track_resumed(TrackKind track) = 0;
  virtual TrackCounters track_counters(TrackKind track) const = 0;
  // The system track's first sound in this recording: runs the recording's
  // one-shot callback on the first call, nothing later.
  virtual void take_stream_flag() = 0;

  // A capture stream of this recording was armed (its owner stored it):
  // register its statistics with the reliability metrics.
  virtual void capture_stream_armed(TrackKind /*track*/, std::uint32_t /*sample_rate*/, std::uint16_t /*channels*/,
                                    const std::shared_ptr<CaptureStats>& /*stats*/) {}
};

}  // namespace corvane::audio::capture
