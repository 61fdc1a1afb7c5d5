#pragma once
// Capture gap tracking: per captured track of a recording, how much audio
// the device failed to deliver against what its rate promises, how long the
// stream took to start, how long it lived and what was lost after it
// reported an error.
//
// The capture stream owns a `CaptureStats` and writes it lock-free from
// its threads. Each time a stream is installed for a track, the recording
// registers it here (`register_stream`); a device swap within the same
// recording carries the track's totals over. The heartbeat sweeps every 5 s
// (`sweep`) and retires the trackers at its summary (`flush`); the save
// record reads the figures (`stats_for`). The gap of a track is all the
// audio its rate promises from its first stream's start-up to the end of the
// capture that no stream delivered, the time between a failed stream and its
// replacement (or the end) included. Every operation gathers its log
// lines under the registry lock and writes them after releasing it.
//
// One registry per process (`capture_gaps()`); tests build their own.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/capture/capture_stats.hpp"
#include "audio/capture/chunk.hpp"
#include "audio/persistence/metrics.hpp"

namespace corvane::audio::persistence {

// The statistics a capture stream writes (times on the metrics clock).
using capture::CaptureStats;

struct CaptureGapStats {
  double gap_total_s = 0;
  double delivered_s = 0;
  double lifetime_s = 0;
  std::uint64_t startup_base_ms = 0;
  double startup_s = 0;
  double dead_s = 0;
  // Of gap_total_s, what fell while the recording was paused (a sleep whose
  // devices delivered nothing): audio meant not to be recorded.
  double paused_gap_s = 0;
  std::uint8_t track = 0;  // 1 when the track may be idle (system audio): its gaps are idle time
};

// The payload of "recording-track-status".
struct TrackStatusPayload {
  std::string track;   // "mic" / "system"
  std::string state;   // "restarting" / "recovered" / "failed"
  std::string reason;  // "recovered", "resumed", "open_failed" or an error text
  std::optional<std::uint64_t> gap_ms;  // with "recovered" only
};
// {"track", "state", "reason", "gap_ms"} in that order.
void to_json(nlohmann::ordered_json& j, const TrackStatusPayload& p);

// A recording, compared by identity only.
using RecordingId = std::weak_ptr<const void>;

class CaptureGapRegistry {
 public:
  static constexpr std::uint64_t kGapLimiterMs = 10'000;
  static constexpr std::uint64_t kIdleLimiterMs = 240'000;
  static constexpr double kMinGrowthS = 0.05;

  CaptureGapRegistry();
  ~CaptureGapRegistry();

  // A stream was installed for `track` of `recording`. Trackers of another
  // recording are retired first; their summary lines are logged and returned.
  LogLines register_stream(const RecordingId& recording, capture::TrackKind track, std::shared_ptr<CaptureStats> counters,
                           std::uint32_t sample_rate, std::uint16_t channels);
  // The capture of `recording` stopped at `now_ms`: a track whose stream
  // failed and was not replaced is without sound until then, not after.
  void end_capture(const RecordingId& recording, std::uint64_t now_ms);
  // `recording` was paused, or resumed, at `now_ms`: what its tracks' gaps
  // grow by meanwhile is kept apart (paused_gap_s).
  void set_paused(const RecordingId& recording, bool paused, std::uint64_t now_ms);
  // The figures of `track` at `now_ms` when it belongs to `recording`.
  std::optional<CaptureGapStats> stats_for(const RecordingId& recording, capture::TrackKind track,
                                           std::uint64_t now_ms) const;
  // The five-second check.
  LogLines sweep(std::uint64_t now_ms);
  // Retires the trackers of the finished recording (those opened no later
  // than `disarm_requested_at_ms`) and logs their summaries.
  LogLines flush(std::uint64_t now_ms, std::uint64_t disarm_requested_at_ms);

  struct Tracker;  // one track's figures; internal

 private:
  mutable std::mutex mu_;
  std::array<std::unique_ptr<Tracker>, 2> slots_;  // guarded by mu_
};

CaptureGapRegistry& capture_gaps();

}  // namespace corvane::audio::persistence
