#pragma once
// Helpers of the recording persistence tests: synthetic audio, fake FFmpeg
// scripts, and decoding a file back with the real FFmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "audio/persistence/ffmpeg.hpp"
#include "audio/persistence/mp4.hpp"
#include "support/test_support.hpp"

namespace corvane::audio::persistence::test {

namespace fs = std::filesystem;
using corvane::test::TempDir;

inline constexpr std::uint32_t kRate = 16000;
inline constexpr double kPi = 3.14159265358979323846;

// Samples [first, first + n) of a sine of `hz` at amplitude `amp`.
inline std::vector<float> tone(double hz, std::uint64_t first, std::size_t n, double amp = 0.25) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(amp * std::sin(2.0 * kPi * hz * static_cast<double>(first + i) / kRate));
  return out;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

// An executable shell script standing in for FFmpeg. `$out` holds the last
// argument without its "file:" prefix.
inline fs::path fake_ffmpeg(const fs::path& dir, const std::string& body) {
  fs::path p = dir / "fake-ffmpeg";
  write_text(p, "#!/bin/sh\nfor a in \"$@\"; do out=\"$a\"; done\nout=\"${out#file:}\"\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

inline FfmpegLocator locator(std::optional<fs::path> p) {
  return [p] { return p; };
}

// The real FFmpeg (without one, the test skips, or fails under the test
// services: see CORVANE_REQUIRE).
#define REQUIRE_FFMPEG() CORVANE_REQUIRE(::corvane::audio::persistence::ffmpeg_path(), "ffmpeg")

// Decodes `file` to mono f32 samples at 16 kHz with the real FFmpeg.
inline std::vector<float> decode_samples(const fs::path& file) {
  auto r = corvane::test::run_process({ffmpeg_path()->string(), "-v", "error", "-i", "file:" + file.string(), "-f",
                                       "f32le", "-ac", "1", "-ar", "16000", "pipe:1"},
                                      {}, 120000);
  std::vector<float> out(r.out.size() / sizeof(float));
  std::memcpy(out.data(), r.out.data(), out.size() * sizeof(float));
  return out;
}

// The largest RMS difference, over 100 ms windows, between decoded samples
// and the tone that was fed: small everywhere when nothing is shifted, lost
// or doubled; a gap or a doubled stretch at a junction shows at once.
inline double worst_window_error(const std::vector<float>& decoded, double hz, std::uint64_t n) {
  constexpr std::size_t kWindow = 1600;
  auto expected = tone(hz, 0, n);
  double worst = 0;
  for (std::size_t w = 0; w + kWindow <= n; w += kWindow) {
    double sum = 0;
    for (std::size_t i = w; i < w + kWindow; ++i) {
      double d = (i < decoded.size() ? decoded[i] : 0.0f) - expected[i];
      sum += d * d;
    }
    worst = std::max(worst, std::sqrt(sum / kWindow));
  }
  return worst;
}

// An AAC file holding exactly the `n` samples of the tone that was fed: its
// declared length within a millisecond or two, and every window of its
// decoded audio on the tone.
inline void expect_gapless(const fs::path& file, double hz, std::uint64_t n) {
  ASSERT_TRUE(fs::exists(file)) << file;
  auto declared = mp4_duration_seconds(file);
  ASSERT_TRUE(declared) << file;
  EXPECT_NEAR(*declared, static_cast<double>(n) / kRate, 0.002) << file;
  auto decoded = decode_samples(file);
  // The decoder leaves the padding of the last AAC frame; the edit list hides it from players.
  EXPECT_GE(decoded.size(), n) << file;
  EXPECT_LT(decoded.size(), n + 1024) << file;
  EXPECT_LT(worst_window_error(decoded, hz, n), 0.015) << file;  // plain AAC coding error is ~0.006
}

}  // namespace corvane::audio::persistence::test
