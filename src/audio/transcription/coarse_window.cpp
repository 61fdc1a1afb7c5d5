/*
 * Plans long audio windows from speech spans and maps them to sample ranges. `plan_coarse_windows`
 * clamps and sorts the spans, merges neighbours into regions and remembers where spans begin;
 * `split_region` then cuts each region, preferably at those points. Everything is in seconds until
 * `window_sample_range` converts to 16 kHz indices. Speaker labels play no part in the plan.
 */
#include "audio/transcription/coarse_window.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/log.hpp"
#include "core/unicode_text.hpp"

namespace corvane::audio::transcription {

namespace {
constexpr const char* kTarget = "app_lib::audio::transcription::coarse_window";
constexpr double kRate = 16000.0;
constexpr double kMinLen = 0.001;

std::size_t sample_index(double seconds, std::size_t n) {
  const double i = std::round(seconds * kRate);  // halves away from zero
  // Written as a negation so that NaN lands here along with zero and negatives. The upper bound is
  // also tested before the cast, because converting an out-of-range double to an integer is
  // undefined.
  if (!(i > 0)) return 0;
  if (i >= static_cast<double>(n)) return n;
  return static_cast<std::size_t>(i);
}
}  // namespace

bool coarse_windowing_enabled() {
  const char* raw = std::getenv("CORVANE_MT3_COARSE_WINDOWING");
  if (!raw) return true;
  const std::string v = text::ascii_lower(text::trim(raw));
  // Any other value, even a misspelt one, leaves windowing on.
  return !(v == "0" || v == "false" || v == "no");
}

void split_region(double a, double b, const std::vector<double>& cuts, const CoarseWindowConfig& config,
                  std::vector<CoarseWindow>& out) {
  if (!(b - a > 0)) return;
  if (b - a <= config.max_len) {
    out.push_back({a, b});
    return;
  }
  // The 1 ms floor lets the loop advance even with zero or negative lengths configured, and keeps
  // the clamp's lower bound no greater than its upper one.
  const double max = std::max(config.max_len, kMinLen);
  const double target = std::clamp(config.target_len, kMinLen, max);
  double g = a;
  // With the default config, region [0, 70] and cuts 22, 28 and 50: the first pass wants 30 and
  // picks 28, the second wants 58 and picks 50, and the remaining 20 s form the last window. The
  // result is [0, 28], [28, 50], [50, 70].
  while (b - g > max) {
    const double want = g + target;
    const double lo = std::max(want - config.snap_tolerance, g);
    // Capping at `g + max` keeps a snapped window within the longest length, so when target equals
    // maximum a cut can only move earlier.
    const double hi = std::min(want + config.snap_tolerance, g + max);
    double cut = want;
    double best = std::numeric_limits<double>::infinity();
    for (double c : cuts) {
      if (c > lo && c <= hi && std::abs(c - want) < best) {  // equal distance: the earlier point stays
        best = std::abs(c - want);
        cut = c;
      }
    }
    out.push_back({g, cut});
    g = cut;
  }
  if (b > g) out.push_back({g, b});
}

std::vector<CoarseWindow> plan_coarse_windows(const std::vector<SpeakerSpan>& spans, double total_duration,
                                              const CoarseWindowConfig& config) {
  std::vector<CoarseWindow> kept;
  for (const auto& s : spans) {
    double start = std::max(s.start, 0.0);
    double end = std::max(s.end, 0.0);
    if (!std::isnan(total_duration)) {
      start = std::min(start, total_duration);
      end = std::min(end, total_duration);
    }
    // Drops spans emptied by the clamping, and those with a NaN bound, since the comparison is
    // then false.
    if (end > start) kept.push_back({start, end});
  }
  // The merge below compares each span only with the current region, which needs ascending starts.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) { return x.start < y.start; });

  std::vector<CoarseWindow> windows;
  if (kept.empty()) return windows;
  double region_start = kept[0].start;
  double region_end = kept[0].end;
  std::vector<double> cuts;
  for (std::size_t i = 1; i < kept.size(); ++i) {
    const double gap = kept[i].start - region_end;
    // With a region ending at 10 and a 2 s bridge, a span starting at 11.5 joins and becomes a cut
    // point, while one starting at 13 opens a new region. Overlapping spans have a negative gap
    // and join.
    if (gap > config.bridge_gap || std::isnan(gap)) {
      split_region(region_start, region_end, cuts, config, windows);
      region_start = kept[i].start;
      region_end = kept[i].end;
      cuts.clear();
      continue;
    }
    if (kept[i].start > region_start) cuts.push_back(kept[i].start);
    // A span lying inside the region must not shorten it.
    if (kept[i].end > region_end) region_end = kept[i].end;
  }
  // The loop closes a region only when the next one opens, so the last is closed here.
  split_region(region_start, region_end, cuts, config, windows);
  return windows;
}

std::optional<SampleRange> window_sample_range(const CoarseWindow& w, std::size_t total) {
  const std::size_t first = sample_index(w.start, std::numeric_limits<std::size_t>::max());
  // The end is limited to the recording: with 32000 samples, a window from 1.0 to 2.5 s covers
  // [16000, 32000).
  const std::size_t last = sample_index(w.end, total);
  if (first >= last) return std::nullopt;
  return SampleRange{first, last};
}

}  // namespace corvane::audio::transcription
