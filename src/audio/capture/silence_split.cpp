/*
 * Walks a long segment from its start, setting a target a given length ahead, measuring the
 * loudness of overlapping windows around it and cutting by the quietest. Each cut is where the
 * next piece starts, so the pieces join without a gap or a repeat. The loop ends when the rest
 * fits the target length or a cut reaches the last sample.
 */
#include "audio/capture/silence_split.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/log.hpp"

namespace corvane::audio::capture {

namespace {

constexpr const char* kTarget = "app_lib::audio::common";
constexpr std::size_t kSearchRadius = 48'000;  // 3 s each side of a target
constexpr std::size_t kMinPiece = 16'000;      // 1 s before any cut
constexpr std::size_t kWindow = 1'600;         // 100 ms
constexpr std::size_t kStep = 160;             // 10 ms
constexpr std::size_t kExtension = 16'000;     // 1 s past a loud target
constexpr float kSilenceRms = 0.02f;

vad::SpeechSegment piece(const vad::SpeechSegment& seg, std::size_t from, std::size_t to, double ms_per_sample,
                         bool last) {
  vad::SpeechSegment p;
  p.samples.assign(seg.samples.begin() + static_cast<std::ptrdiff_t>(from),
                   seg.samples.begin() + static_cast<std::ptrdiff_t>(to));
  p.start_ms = seg.start_ms + ms_per_sample * static_cast<double>(from);
  // The last piece takes the segment's own end time, so rounding in the multiplication cannot
  // shift it.
  p.end_ms = last ? seg.end_ms : seg.start_ms + ms_per_sample * static_cast<double>(to);
  p.confidence = seg.confidence;
  return p;
}

}  // namespace

std::vector<vad::SpeechSegment> find_silence_split(const vad::SpeechSegment& seg, std::size_t a) {
  const std::size_t n = seg.samples.size();
  std::vector<vad::SpeechSegment> out;
  if (n <= a || a == 0) {
    out.push_back(seg);
    return out;
  }
  // The guard above leaves n greater than a nonzero a, so the divisor is not zero; 400,000 samples
  // over 25,000 ms give 0.0625 ms each.
  const double w = (seg.end_ms - seg.start_ms) / static_cast<double>(n);
  std::size_t u = 0;
  for (;;) {
    if (n - u <= a) {
      out.push_back(piece(seg, u, n, w, true));
      return out;
    }
    const std::size_t t = u + a;
    // Sizes are unsigned, hence the tests before subtracting. With u = 0, a = 400,000 and n =
    // 1,000,000, windows start at 352,000 and must end by 448,000.
    const std::size_t first = std::max(t > kSearchRadius ? t - kSearchRadius : 0, u + kMinPiece);
    const std::size_t e = std::min(n > kWindow ? n - kWindow : 0, t + kSearchRadius);
    std::size_t c = t;
    float best = std::numeric_limits<float>::max();
    for (std::size_t s = first; s + kWindow <= e; s += kStep) {
      float sum = 0.0f;
      for (std::size_t k = s; k < s + kWindow; ++k) sum += seg.samples[k] * seg.samples[k];
      const float r = std::sqrt(sum / static_cast<float>(kWindow));
      if (r < best) {
        best = r;
        c = s + kWindow / 2;
      }
    }
    std::size_t cut;
    if (best <= kSilenceRms) {
      CV_DEBUG(kTarget, "Splitting at silence boundary: sample {} (RMS={:.4f})", c, best);
      cut = c;
    } else {
      CV_DEBUG(kTarget, "No silence found near target (best RMS={:.4f}), splitting with overlap at sample {}", best, c);
      // c is the centre of the quietest window, or the target itself when no window fitted; either
      // way the cut lies past u, so the loop advances.
      cut = std::min(n, c + kExtension);
    }
    out.push_back(piece(seg, u, cut, w, cut == n));
    if (cut >= n) return out;
    u = cut;
  }
}

}  // namespace corvane::audio::capture
