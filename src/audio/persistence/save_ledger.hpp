#pragma once
// The save ledger and the reliability report of a recording.
//
// Each saver channel ("mixed", "mic", "sys", "aec") keeps a `SaveCounters`
// (save_counters.hpp) that the incremental saver updates after every
// checkpoint encode; it then hands the outcome to the ledger (`SaveLedger`,
// which writes the "[SAVE]" line through a per-channel limiter). When the recording has stopped and its audio is
// final, `save_reliability_metrics` judges every channel: how long the
// meeting lasted, what the saver received and saved, what was lost and how
// much of the loss no known cause (late start, capture gaps, pauses)
// explains; it logs "[SAVE_LOSS]", "[SAVE_SUMMARY]" and the queue
// high-water lines and keeps the result as the process-wide latest report.
//
// Counters are atomics written by the saver and read without a lock; the
// report is built after the savers stopped.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/persistence/capture_gaps.hpp"
#include "audio/persistence/metrics.hpp"
#include "audio/persistence/queue_monitor.hpp"
#include "audio/persistence/save_counters.hpp"

namespace corvane::audio::persistence {

enum class SaveChannel : std::uint8_t { Mixed = 0, Mic = 1, Sys = 2, Aec = 3 };
inline std::string_view save_channel_name(SaveChannel c) { return save_channel_name(static_cast<std::uint8_t>(c)); }

enum class SaveStatus : std::uint8_t { Ok = 0, Failed = 1, Empty = 2, Disabled = 3 };
std::string_view save_status_name(SaveStatus s);  // "ok", "failed", "empty", "disabled"

inline constexpr std::size_t kEncodeBuckets = SaveCounters::kEncodeBuckets;
// Bucket of an encode time: the bit length of the milliseconds, at most 31.
std::size_t encode_bucket(std::uint64_t ms);

struct SaveSummary {
  std::uint64_t received = 0, first_audio_ms = 0, saved = 0, counted_gap = 0, checkpoints = 0, failed = 0;
  std::uint64_t p50_ms = 0, p95_ms = 0, max_ms = 0, final_ms = 0, merge_ms = 0;
  std::uint32_t sample_rate = 0;
  bool finished = false, save_failed = false;
};

std::uint64_t encode_time_percentile(const std::array<std::atomic<std::uint64_t>, kEncodeBuckets>& histogram,
                                     double q, std::uint64_t max_ms);
SaveSummary snapshot_save_counters(const SaveCounters& c);

// Writes "[SAVE] ..." lines: debug for a good checkpoint encoded within 5 s,
// otherwise warning through a per-channel limiter of 10 s.
class SaveLedger {
 public:
  static constexpr std::uint64_t kSlowEncodeMs = 5000;
  static constexpr std::uint64_t kLimiterMs = 10'000;
  SaveLedger();
  // The line that was written, if any.
  std::optional<LogLine> record_checkpoint_result(const CheckpointResult& r, std::uint64_t now_ms);
  // What the incremental saver is given (writes through `save_ledger()`).
  static CheckpointLedger process_ledger();

 private:
  std::array<LogLimiter, 4> limiters_;
};
SaveLedger& save_ledger();

struct TrackReliability {
  std::optional<double> capture_gap_s, startup_s;
  std::uint64_t received = 0, saved = 0, counted = 0;
  double wall_s = 0, paused_s = 0, received_s = 0, saved_s = 0, counted_gap_s = 0;
  double pre_saver_s = 0, in_saver_s = 0, loss_s = 0, loss_pct = 0, judged_s = 0;
  std::uint64_t checkpoints = 0, failed = 0, enc_p50_ms = 0, enc_p95_ms = 0, enc_max_ms = 0, enc_final_ms = 0,
                merge_ms = 0;
  bool warn = false;
  SaveChannel channel = SaveChannel::Mixed;
  SaveStatus status = SaveStatus::Disabled;
};

struct ReliabilityReport {
  std::array<TrackReliability, 4> tracks;  // mixed, mic, sys, aec
  LogLines lines;
};

// Seconds between the recording start and a source's start, none when either is unknown.
std::optional<double> channel_start_latency(std::optional<std::uint64_t> recording_start_ms,
                                            std::optional<std::uint64_t> source_start_ms);
// One channel judged; `summary` none means the channel has no saver.
TrackReliability judge_track(SaveChannel channel, double wall_s, double paused_s,
                             const std::optional<SaveSummary>& summary, const std::optional<CaptureGapStats>& capture,
                             std::optional<double> startup_s);
LogLine format_save_loss_line(const TrackReliability& t);

// What the recording state gives the report.
struct RecordingTimes {
  std::optional<std::pair<double, double>> frozen;  // (wall_s net of pauses, paused_s) stored at the stop
  double live_wall_s = 0, live_paused_s = 0;
  std::optional<std::uint64_t> start_ms;  // the recording start on the metrics clock
};

struct ReliabilityInputs {
  RecordingTimes times;
  std::vector<std::pair<SaveChannel, SaveSummary>> savers;
  std::optional<CaptureGapStats> mic, sys;
  std::pair<QueueSnapshot, std::optional<QueueSnapshot>> queues;
};
// The report and its lines (not logged).
ReliabilityReport build_reliability_report(const ReliabilityInputs& in);

// At the stop, after the audio is final: gathers the capture statistics of
// `recording` and the queue marks, logs the report and keeps it as the latest.
ReliabilityReport save_reliability_metrics(const RecordingId& recording, const RecordingTimes& times,
                                           const std::vector<std::pair<SaveChannel, const SaveCounters*>>& savers,
                                           std::optional<std::uint64_t> tx_backlog);
std::optional<ReliabilityReport> latest_reliability_report();

}  // namespace corvane::audio::persistence
