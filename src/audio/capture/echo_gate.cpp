#include "audio/capture/echo_gate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/log.hpp"

namespace corvane::audio::capture {

namespace {

constexpr const char* kTarget = "app_lib::audio::echo_gate";
constexpr double kOverlapThreshold = 0.5;
constexpr double kMinDurationMs = 1.0;
constexpr double kHorizonMs = 10'000.0;
// Far-end sound still reaches the microphone this long after the far end
// went quiet (the echo path's delay, the room, the canceller's tail).
constexpr double kEchoTailMs = 200.0;
// A system segment's loud part: its 30 ms frames within 26 dB of its
// loudest (the detector's pre-roll and hangover around it are quiet).
constexpr std::size_t kFrame = 480;
constexpr double kLoudShare = 0.05;
// Below this energy a segment holds nothing to weigh: its length is used.
constexpr double kSilentEnergy = 1e-9;

using Span = std::pair<double, double>;

// Where sample `i` of a segment lies, in ms: the samples spread evenly over
// the segment's span.
struct SampleTimes {
  double start, step;
  // The first sample at or after `t`, within [0, n].
  std::size_t first_at(double t, std::size_t n) const {
    const double i = std::ceil((t - start) / step - 0.5);
    if (!(i > 0)) return 0;
    return i >= static_cast<double>(n) ? n : static_cast<std::size_t>(i);
  }
};

Span loud_part(const vad::SpeechSegment& seg) {
  const std::size_t n = seg.samples.size();
  if (n == 0 || !(seg.end_ms > seg.start_ms)) return {seg.start_ms, seg.end_ms};
  const std::size_t frames = (n + kFrame - 1) / kFrame;
  auto mean_square = [&](std::size_t f) {
    const std::size_t from = f * kFrame, to = std::min(n, from + kFrame);
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(seg.samples[i]) * seg.samples[i];
    return sum / static_cast<double>(to - from);
  };
  double peak = 0.0;
  for (std::size_t f = 0; f < frames; ++f) peak = std::max(peak, mean_square(f));
  if (peak <= kSilentEnergy) return {seg.start_ms, seg.end_ms};
  const double floor = peak * kLoudShare * kLoudShare;  // the share is of the RMS
  std::size_t first = 0, last = frames - 1;
  while (mean_square(first) < floor) ++first;
  while (mean_square(last) < floor) --last;
  const double step = (seg.end_ms - seg.start_ms) / static_cast<double>(n);
  return {seg.start_ms + static_cast<double>(first * kFrame) * step,
          seg.start_ms + static_cast<double>(std::min(n, (last + 1) * kFrame)) * step};
}

// The share of the segment lying in the span: of its energy, or of its
// length when it holds no sound.
double share_in(const vad::SpeechSegment& seg, double total_energy, Span span) {
  const double start = seg.start_ms, end = seg.end_ms;
  double s = span.first, e = span.second;
  if (std::isnan(s)) s = start;
  if (std::isnan(e)) e = end;
  const std::size_t n = seg.samples.size();
  if (total_energy <= kSilentEnergy || !(end > start) || n == 0) {
    const double duration = std::max(end - start, kMinDurationMs);
    return std::max(std::min(e, end) - std::max(s, start), 0.0) / duration;
  }
  const SampleTimes at{start, (end - start) / static_cast<double>(n)};
  const std::size_t from = at.first_at(s, n), to = at.first_at(e, n);
  double inside = 0.0;
  for (std::size_t i = from; i < to; ++i) inside += static_cast<double>(seg.samples[i]) * seg.samples[i];
  return inside / total_energy;
}

bool keep_mic_segment(const vad::SpeechSegment& seg, const std::deque<Span>& spans, std::optional<double> open_start) {
  double total = 0.0;
  for (float x : seg.samples) total += static_cast<double>(x) * x;
  double ratio = 0.0;
  for (auto [s, e] : spans) ratio = std::max(ratio, share_in(seg, total, {s, e + kEchoTailMs}));
  if (open_start) ratio = std::max(ratio, share_in(seg, total, {*open_start, std::numeric_limits<double>::infinity()}));
  const double duration = std::max(seg.end_ms - seg.start_ms, kMinDurationMs);
  if (ratio >= kOverlapThreshold) {
    CV_DEBUG(kTarget, "[CHANNEL_ECHO_GATE] Dropping mic segment ({:.0f} ms @ {:.0f}) — overlap ratio {:.2f} >= threshold {:.2f}",
             duration, seg.start_ms, ratio, kOverlapThreshold);
    return false;
  }
  if (ratio > 0.0)
    CV_DEBUG(kTarget, "[CHANNEL_ECHO_GATE] Preserving mic segment ({:.0f} ms @ {:.0f}) — overlap ratio {:.2f} < threshold {:.2f}",
             duration, seg.start_ms, ratio, kOverlapThreshold);
  return true;
}

}  // namespace

std::size_t echo_gate_filter_segments(EchoGateHistory& history, std::vector<vad::ChannelSegment>& batch,
                                      std::optional<double> open_system_start_ms) {
  std::optional<double> earliest_mic;
  for (const auto& c : batch) {
    if (c.source != TrackKind::Microphone || std::isnan(c.segment.start_ms)) continue;
    if (!earliest_mic || c.segment.start_ms < *earliest_mic) earliest_mic = c.segment.start_ms;
  }
  const double horizon = earliest_mic ? *earliest_mic - kHorizonMs : history.last_system_end_ms.value_or(0.0) - kHorizonMs;
  while (!history.system_spans.empty() && history.system_spans.front().second < horizon) history.system_spans.pop_front();
  for (const auto& c : batch) {
    if (c.source != TrackKind::System) continue;
    if (!history.last_system_end_ms || *history.last_system_end_ms < c.segment.end_ms)
      history.last_system_end_ms = c.segment.end_ms;
    history.system_spans.push_back(loud_part(c.segment));
  }
  // Kept segments move forward in the same storage.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const bool keep = batch[i].source == TrackKind::System ||
                      keep_mic_segment(batch[i].segment, history.system_spans, open_system_start_ms);
    if (!keep) continue;
    if (kept != i) batch[kept] = std::move(batch[i]);
    ++kept;
  }
  const std::size_t dropped = batch.size() - kept;
  batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(kept), batch.end());
  return dropped;
}

}  // namespace corvane::audio::capture
