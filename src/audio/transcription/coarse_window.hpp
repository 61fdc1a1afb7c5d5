#pragma once
// Coarse windows for import and retranscription: instead of sending every
// speech span to the engine on its own, long windows of about 30 s are
// planned over the speech, bridging short pauses and cutting preferably where
// a new span begins, and the recording's 16 kHz samples are cut into one
// chunk per window. Pure apart from one log line.
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane::audio::transcription {

struct SpeakerSpan {
  std::optional<std::string> speaker;
  double start = 0;  // seconds on the recording's time line
  double end = 0;
};

struct CoarseWindowConfig {
  double target_len = 30.0;      // preferred window length, s
  double max_len = 30.0;         // longest window, s
  double bridge_gap = 2.0;       // longest pause bridged into one region, s
  double snap_tolerance = 10.0;  // how far a cut may move to land on a span start, s
};

struct CoarseWindow {
  double start = 0;
  double end = 0;
  bool operator==(const CoarseWindow&) const = default;
};

// CORVANE_MT3_COARSE_WINDOWING: unset means on; "0", "false" or "no"
// (trimmed, any case) mean off.
bool coarse_windowing_enabled();

std::vector<CoarseWindow> plan_coarse_windows(const std::vector<SpeakerSpan>& spans, double total_duration,
                                              const CoarseWindowConfig& config);
// Appends the windows of the region [a, b] with its ascending cut points.
void split_region(double a, double b, const std::vector<double>& cuts, const CoarseWindowConfig& config,
                  std::vector<CoarseWindow>& out);
// The samples a window covers in a recording of `total` 16 kHz samples,
// [first, last) with halves rounded away from zero; none when it holds none.
struct SampleRange {
  std::size_t first = 0;
  std::size_t last = 0;
  bool operator==(const SampleRange&) const = default;
};
std::optional<SampleRange> window_sample_range(const CoarseWindow& window, std::size_t total);

}  // namespace corvane::audio::transcription
