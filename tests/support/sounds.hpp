#pragma once
// Where a track holds sound: the level of a stretch of samples, the sounds
// of a 16 kHz mono track (10 ms windows over a loudness threshold, joined
// over short pauses) and their description for a failure message, and a
// saved audio file decoded to such a track by ffmpeg. Header-only.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace corvane::test {

inline double rms_of(std::span<const float> v) {
  if (v.empty()) return 0.0;
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s / static_cast<double>(v.size()));
}

// A stretch of sound in a track: where it starts and ends (seconds) and how
// much of it is loud.
struct Sound {
  double start = 0, end = 0, loud_s = 0;
};

// The sounds of a track: 10 ms windows louder than `threshold` RMS, joined
// over quieter stretches shorter than `bridge_s`.
inline std::vector<Sound> sounds(std::span<const float> x, double threshold = 0.02, double bridge_s = 1.25) {
  std::vector<Sound> out;
  constexpr std::size_t w = 160;
  for (std::size_t at = 0; at + w <= x.size(); at += w) {
    if (rms_of(x.subspan(at, w)) < threshold) continue;
    const double t = static_cast<double>(at) / 16000.0;
    if (out.empty() || t - out.back().end > bridge_s) out.push_back({t, t, 0});
    out.back().end = t + 0.01;
    out.back().loud_s += 0.01;
  }
  return out;
}

inline std::string describe(const std::vector<Sound>& v) {
  std::string out;
  char line[96];
  for (const auto& s : v) {
    std::snprintf(line, sizeof line, "[%.2f-%.2f s, %.2f s loud] ", s.start, s.end, s.loud_s);
    out += line;
  }
  return out;
}

// An audio file's first channel mix as 16 kHz mono float samples (ffmpeg);
// empty when it cannot be decoded.
inline std::vector<float> decoded_track(const std::filesystem::path& file) {
  auto r = run_process({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-ac", "1", "-ar", "16000", "-f",
                        "f32le", "-"},
                       {}, 120000);
  if (r.exit_code != 0) return {};
  std::vector<float> out(r.out.size() / sizeof(float));
  std::memcpy(out.data(), r.out.data(), out.size() * sizeof(float));
  return out;
}

}  // namespace corvane::test
