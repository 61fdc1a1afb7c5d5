#pragma once
// A captured source of a recording (the microphone or the system output) as
// a track: its capture rings, its thread "corvane-track", its live queue and
// its timing records.
//
// `spawn_track_thread` is called by the capture stream just before it opens
// the device stream. The thread wakes every 5 ms, drains every packet the
// device callback wrote into the rings, and turns each into mono 16 kHz
// float samples (a persistent resampler when the device runs at another
// rate). It sends them to the truth feed and to the live queue (towards the
// pipeline), records anchors, pauses, resumes, rate changes and gaps that
// place every sample in time, watches the microphone for stalls (3 s without
// a packet: a track failure) and digital silence (5 s of exact zeros: a
// warning), and handles the stream's errors, which the sound server's
// callbacks only hand over.
//
// Audio that cannot be converted is never passed on at the device rate: it
// is counted (`TrackEventLog::unconverted_samples`), recorded as a `Gap`
// with cause `Unconverted` and logged.
//
// Dropping the last reference to the handle stops the thread and waits for
// it at most 3 s (a thread stuck beyond that is let go), then stops the live
// branch.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "audio/capture/chunk.hpp"
#include "audio/capture/live_queue.hpp"
#include "audio/capture/resample.hpp"
#include "audio/capture/ring.hpp"
#include "audio/capture/stream_error.hpp"
#include "audio/capture/truth_feed.hpp"
#include "core/result.hpp"

namespace corvane::audio::capture {

class TrackRecording;

struct TrackSpec {
  std::string device_name;  // for log lines (pseudonymised) and the live branch
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  TrackKind kind = TrackKind::Microphone;
};

// Seams for tests; the defaults serve the program.
struct TrackOptions {
  std::function<std::chrono::steady_clock::time_point()> now;  // the stall watch's clock
  std::function<Result<std::unique_ptr<BlockResampler>>(std::uint32_t rate)> make_resampler;
  std::function<Result<std::vector<float>>(std::span<const float> mono, std::uint32_t rate)> one_shot;
  std::chrono::milliseconds join_timeout{3000};
};

inline constexpr std::size_t kResamplerBlock = 512;            // input frames per persistent-resampler call
inline constexpr std::chrono::milliseconds kTrackPoll{5};
inline constexpr std::chrono::seconds kStallAfter{3};
inline constexpr std::uint32_t kZeroRunSeconds = 5;
inline constexpr std::chrono::seconds kLiveWarnEvery{10};

// Shared by the handle, the thread and the stream's callbacks.
class TrackEventLog {
 public:
  static constexpr std::size_t kMaxEvents = 200'000;
  explicit TrackEventLog(TruthFeedHandle truth) : truth_(std::move(truth)) {}

  // Sends the event to the truth feed, then lists it unless the list is full.
  void record(const TrackEvent& event);
  std::vector<TrackEvent> events() const;
  const TruthFeedHandle& truth() const { return truth_; }

  std::atomic<std::uint64_t> last_capture_ns{0};      // latest packet taken while recording
  std::atomic<std::uint64_t> xruns{0};                // overruns the stream reported
  std::atomic<std::uint64_t> paused_frames{0};        // device frames discarded while paused
  std::atomic<std::uint64_t> unconverted_samples{0};  // device-rate mono samples lost to a failed conversion
  std::atomic<bool> stop{false};
  std::atomic<bool> stream_started{false};       // the device stream plays: arms the first-packet timer
  std::atomic<bool> health_checks_armed{true};   // enables the zero-sample and sound checks

 private:
  mutable std::mutex mu_;
  std::vector<TrackEvent> events_;  // guarded by mu_
  TruthFeedHandle truth_;
};

class TrackHandle {
 public:
  ~TrackHandle();
  TrackHandle(const TrackHandle&) = delete;
  TrackHandle& operator=(const TrackHandle&) = delete;

  TrackKind kind() const { return kind_; }
  const std::string& device_name() const { return device_name_; }

  // The capture stream takes the rings' writer once; later calls fail with
  // "Capture ring was already taken".
  Result<CaptureRingWriter> take_ring_writer();

  TrackEventLog& events() { return *events_; }
  const std::shared_ptr<TrackEventLog>& event_log() const { return events_; }
  LiveQueue& live_queue() { return *live_; }
  // The device's current rate; the thread follows a change of it.
  std::atomic<std::uint32_t>& rate_cell() { return *rate_; }
  // Samples the capture rings could not take.
  std::uint64_t dropped_samples() const { return stats_->dropped_samples.load(std::memory_order_relaxed); }
  const std::shared_ptr<CaptureRingStats>& ring_stats() const { return stats_; }

  // From the sound server's thread. An overrun only bumps a counter; an
  // error is queued for the track thread, which handles it within a poll.
  void note_xrun() noexcept;
  void note_stream_error(StreamError error);

  // Stops the thread and waits for it at most the join time-out; a thread
  // that does not finish in time is let go with a warning. Idempotent.
  void join();
  bool has_thread() const;

  struct Shared;  // what the thread and the handle share

 private:
  friend std::shared_ptr<TrackHandle> spawn_track_thread(TrackSpec, std::shared_ptr<TrackRecording>,
                                                         const LiveBranchStarter&, TrackOptions);
  TrackHandle() = default;
  TrackKind kind_ = TrackKind::Microphone;
  std::string device_name_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<TrackEventLog> events_;
  std::shared_ptr<LiveQueue> live_;
  std::shared_ptr<std::atomic<std::uint32_t>> rate_;
  std::shared_ptr<CaptureRingStats> stats_;
  std::unique_ptr<LiveBranch> live_branch_;
  struct Join;
  std::unique_ptr<Join> join_;  // guarded by join_mu_
  mutable std::mutex join_mu_;
  std::mutex writer_mu_;
  std::unique_ptr<CaptureRingWriter> writer_;  // guarded by writer_mu_
  std::chrono::milliseconds join_timeout_{3000};
};

// Builds the track (rings, live queue, truth-feed attachment, event log),
// starts its live branch and its thread. Never fails: a thread that cannot
// start leaves a handle without one (its rings then fill and count drops).
std::shared_ptr<TrackHandle> spawn_track_thread(TrackSpec spec, std::shared_ptr<TrackRecording> recording,
                                                const LiveBranchStarter& live_branch, TrackOptions options = {});

// The 16 kHz output position of device frame `frame` under a base (frame,
// position, rate): base position + round-half-up((frame - base frame) x
// 16000 / rate), in 128-bit arithmetic; frames before the base map to it.
std::uint64_t output_position(std::uint64_t frame, std::uint64_t base_frame, std::uint64_t base_position,
                              std::uint32_t base_rate);

// Monotonic clock in nanoseconds (the clock capture instants are on).
std::uint64_t monotonic_ns();

}  // namespace corvane::audio::capture
