#include "audio/capture/echo_gate.hpp"

#include <algorithm>
#include <cmath>

#include "core/log.hpp"

namespace corvane::audio::capture {

namespace {

constexpr const char* kTarget = "app_lib::audio::echo_gate";
constexpr double kOverlapThreshold = 0.5;
constexpr double kTailHoldoffMs = 100.0;
constexpr double kMinDurationMs = 1.0;
constexpr double kHorizonMs = 10'000.0;

bool keep_mic_segment(const vad::SpeechSegment& seg, bool system_active, const std::deque<std::pair<double, double>>& spans,
                      std::optional<double> last_system_end) {
  const double start = seg.start_ms, end = seg.end_ms;
  const double duration = std::max(end - start, kMinDurationMs);
  if (system_active) {
    CV_DEBUG(kTarget, "[CHANNEL_ECHO_GATE] Dropping mic segment ({:.0f} ms @ {:.0f}) — system VAD currently active",
             duration, start);
    return false;
  }
  double ratio = 0.0;
  for (auto [s, e] : spans) {
    if (std::isnan(s)) s = start;
    if (std::isnan(e)) e = end;
    const double overlap = std::min(e, end) - std::max(s, start);
    ratio = std::max(ratio, std::max(overlap, 0.0) / duration);
  }
  if (ratio >= kOverlapThreshold) {
    CV_DEBUG(kTarget, "[CHANNEL_ECHO_GATE] Dropping mic segment ({:.0f} ms @ {:.0f}) — overlap ratio {:.2f} >= threshold {:.2f}",
             duration, start, ratio, kOverlapThreshold);
    return false;
  }
  if (last_system_end && start >= *last_system_end && start - *last_system_end < kTailHoldoffMs) {
    CV_DEBUG(kTarget,
             "[CHANNEL_ECHO_GATE] Dropping mic segment ({:.0f} ms @ {:.0f}) — within AEC3 tail holdoff ({:.0f}ms after "
             "system end at {:.0f}ms)",
             duration, start, start - *last_system_end, *last_system_end);
    return false;
  }
  if (ratio > 0.0)
    CV_DEBUG(kTarget, "[CHANNEL_ECHO_GATE] Preserving mic segment ({:.0f} ms @ {:.0f}) — overlap ratio {:.2f} < threshold {:.2f}",
             duration, start, ratio, kOverlapThreshold);
  return true;
}

}  // namespace

std::size_t echo_gate_filter_segments(EchoGateHistory& history, std::vector<vad::ChannelSegment>& batch,
                                      bool system_active) {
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
    history.system_spans.emplace_back(c.segment.start_ms, c.segment.end_ms);
  }
  // Kept segments move forward in the same storage.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const bool keep = batch[i].source == TrackKind::System ||
                      keep_mic_segment(batch[i].segment, system_active, history.system_spans, history.last_system_end_ms);
    if (!keep) continue;
    if (kept != i) batch[kept] = std::move(batch[i]);
    ++kept;
  }
  const std::size_t dropped = batch.size() - kept;
  batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(kept), batch.end());
  return dropped;
}

}  // namespace corvane::audio::capture
