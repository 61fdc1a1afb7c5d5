#include "audio/capture/echo_gate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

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
// The canceller's trace: 10 ms frames at 16 kHz, 32 s of them (a segment
// is at most 20 s long and the gate looks back at most 10 s further).
constexpr std::size_t kTraceFrame = 160;
constexpr std::size_t kTraceFrames = 3200;
constexpr double kTraceFrameMs = 10.0;
// Echo comes back at most this late (the devices' buffers, the room).
constexpr std::uint64_t kMaxEchoDelayFrames = 30;
// The envelopes' floor, as a mean square per sample (-70 dB), and the
// variance below which an envelope is flat (nothing to correlate).
constexpr double kEnvelopeFloor = 1e-7;
constexpr double kMinEnvelopeVariance = 1e-12;
// Under the far end, a microphone segment is its echo when the canceller
// let less than this share of the microphone's energy through (an echo it
// has learnt comes out 20 dB and more down), or when the microphone's
// loudness followed the far end's this closely (the envelopes' correlation:
// echo, also where a changed echo path leaves some of it, 0.9 and more).
// The user speaking over the far end measured a kept share of 0.64 to 0.98
// and likeness up to 0.34 with a headset, and 0.12 to 0.54 kept, 0.2 to
// 0.65 likeness over speakers with an echo up to as loud as the voice; an
// echo louder than the voice by 6 dB and more is judged as echo.
constexpr double kVoiceKeptShare = 0.05;
constexpr double kEchoLikeness = 0.75;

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

bool keep_mic_segment(const vad::SpeechSegment& seg, const std::deque<Span>& spans, std::optional<double> open_start,
                      const CancellerTrace& canceller) {
  double total = 0.0;
  for (float x : seg.samples) total += static_cast<double>(x) * x;
  double ratio = 0.0;
  Span under{0.0, 0.0};  // the far-end span holding the largest share
  auto weigh = [&](Span span) {
    const double share = share_in(seg, total, span);
    if (share <= ratio) return;
    ratio = share;
    under = span;
  };
  for (auto [s, e] : spans) weigh({s, e + kEchoTailMs});
  if (open_start) weigh({*open_start, std::numeric_limits<double>::infinity()});
  const double duration = std::max(seg.end_ms - seg.start_ms, kMinDurationMs);
  if (ratio >= kOverlapThreshold) {
    const double from = std::isnan(under.first) ? seg.start_ms : std::max(under.first, seg.start_ms);
    const double to = std::isnan(under.second) ? seg.end_ms : std::min(under.second, seg.end_ms);
    const auto heard = canceller.heard(from, to);
    if (heard && heard->in > kSilentEnergy) {
      const double kept = heard->out / heard->in;
      if (kept >= kVoiceKeptShare && heard->far_likeness < kEchoLikeness) {
        CV_DEBUG(kTarget,
                 "[CHANNEL_ECHO_GATE] Preserving mic segment ({:.0f} ms @ {:.0f}) — overlap ratio {:.2f}, but not the "
                 "far end's echo: the canceller kept {:.2f} of it, likeness to the far end {:.2f}",
                 duration, seg.start_ms, ratio, kept, heard->far_likeness);
        return true;
      }
      CV_DEBUG(kTarget,
               "[CHANNEL_ECHO_GATE] Dropping mic segment ({:.0f} ms @ {:.0f}) — overlap ratio {:.2f} >= threshold "
               "{:.2f}, the far end's echo: the canceller kept {:.3f} of it, likeness to the far end {:.2f}",
               duration, seg.start_ms, ratio, kOverlapThreshold, kept, heard->far_likeness);
      return false;
    }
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

CancellerTrace::CancellerTrace() : in_(kTraceFrames, 0.0f), out_(kTraceFrames, 0.0f), far_(kTraceFrames, 0.0f) {}

void CancellerTrace::record(std::span<const float> in, std::span<const float> out, std::span<const float> far) {
  const std::size_t n = std::min(in.size(), out.size());
  for (std::size_t i = 0; i < n; ++i) {
    part_in_ += static_cast<double>(in[i]) * in[i];
    part_out_ += static_cast<double>(out[i]) * out[i];
    if (i < far.size()) part_far_ += static_cast<double>(far[i]) * far[i];
    if (++part_samples_ < kTraceFrame) continue;
    const std::size_t slot = static_cast<std::size_t>(frames_ % kTraceFrames);
    in_[slot] = static_cast<float>(part_in_);
    out_[slot] = static_cast<float>(part_out_);
    far_[slot] = static_cast<float>(part_far_);
    ++frames_;
    part_in_ = part_out_ = part_far_ = 0.0;
    part_samples_ = 0;
  }
}

std::optional<CancellerTrace::Heard> CancellerTrace::heard(double from_ms, double to_ms) const {
  if (!(to_ms > from_ms) || !(from_ms >= 0.0)) return std::nullopt;
  const double first = std::ceil(from_ms / kTraceFrameMs), end = std::ceil(to_ms / kTraceFrameMs);
  if (!(end > first) || end > static_cast<double>(frames_)) return std::nullopt;
  const auto a = static_cast<std::uint64_t>(first), b = static_cast<std::uint64_t>(end);
  if (frames_ - a > kTraceFrames) return std::nullopt;
  Heard h;
  for (std::uint64_t f = a; f < b; ++f) {
    h.in += in_[f % kTraceFrames];
    h.out += out_[f % kTraceFrames];
  }
  // The envelopes in log energy (a level change is a shift, not a scale),
  // floored at the room's hiss so silence on both sides does not count.
  const std::uint64_t oldest = frames_ > kTraceFrames ? frames_ - kTraceFrames : 0;
  auto level = [](float frame_energy) {
    return std::log10(static_cast<double>(frame_energy) / static_cast<double>(kTraceFrame) + kEnvelopeFloor);
  };
  // Each frame's level once: the microphone's over the span, the far end's
  // from the longest delay before it (frames no longer held as silence).
  constexpr std::size_t kLead = kMaxEchoDelayFrames;
  const std::size_t frames = static_cast<std::size_t>(b - a);
  std::vector<double> mic(frames), far(frames + kLead);
  double sm = 0, smm = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    mic[i] = level(in_[(a + i) % kTraceFrames]);
    sm += mic[i];
    smm += mic[i] * mic[i];
  }
  for (std::size_t j = 0; j < far.size(); ++j)
    far[j] = a + j >= oldest + kLead ? level(far_[(a + j - kLead) % kTraceFrames]) : std::log10(kEnvelopeFloor);
  const double n = static_cast<double>(frames);
  double best = 0.0;
  for (std::size_t lag = 0; lag <= kLead; ++lag) {
    double sf = 0, sff = 0, smf = 0;
    for (std::size_t i = 0; i < frames; ++i) {
      const double m = mic[i], x = far[i + kLead - lag];
      sf += x;
      sff += x * x;
      smf += m * x;
    }
    const double cov = smf / n - sm / n * sf / n;
    const double var = (smm / n - sm / n * sm / n) * (sff / n - sf / n * sf / n);
    if (var > kMinEnvelopeVariance) best = std::max(best, cov / std::sqrt(var));
  }
  h.far_likeness = best;
  return h;
}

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
                      keep_mic_segment(batch[i].segment, history.system_spans, open_system_start_ms, history.canceller);
    if (!keep) continue;
    if (kept != i) batch[kept] = std::move(batch[i]);
    ++kept;
  }
  const std::size_t dropped = batch.size() - kept;
  batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(kept), batch.end());
  return dropped;
}

}  // namespace corvane::audio::capture
