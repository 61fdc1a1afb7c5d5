#pragma once
// Synthetic two-speaker conversations for the engine's tests and benchmark.
// Speaker A is a soft low voice, speaker B a loud high one; they alternate
// with short pauses, over a faint noise floor. The generated models of
// tests/fixtures/diarize/make_models.py tell them apart by loudness.
#include <cmath>
#include <cstdint>
#include <vector>

namespace diarize::testing {

struct Turn {
  int speaker;  // 0 = A, 1 = B
  double start;
  double end;
};

struct Conversation {
  std::vector<float> samples;
  std::vector<Turn> turns;
};

inline Conversation make_conversation(double seconds, double turn_seconds = 4.0, double pause_seconds = 0.5,
                                      std::uint32_t seed = 12345) {
  Conversation c;
  const std::size_t n = static_cast<std::size_t>(seconds * 16000.0);
  c.samples.resize(n);
  std::uint32_t state = seed;
  const double two_pi = 2.0 * M_PI;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(state >> 8) / 16777216.0 * 2.0 - 1.0) * 1e-3;
    c.samples[i] = static_cast<float>(noise);
  }
  double t = 0.0;
  int speaker = 0;
  while (t < seconds) {
    const double end = std::min(seconds, t + turn_seconds);
    c.turns.push_back({speaker, t, end});
    const std::size_t a = static_cast<std::size_t>(t * 16000.0);
    const std::size_t b = static_cast<std::size_t>(end * 16000.0);
    for (std::size_t i = a; i < b; ++i) {
      const double x = static_cast<double>(i) / 16000.0;
      double v;
      if (speaker == 0) {
        v = 0.05 * (std::sin(two_pi * 220.0 * x) + 0.5 * std::sin(two_pi * 440.0 * x) +
                    0.3 * std::sin(two_pi * 660.0 * x));
      } else {
        v = 0.3 * (std::sin(two_pi * 1000.0 * x) + 0.5 * std::sin(two_pi * 2000.0 * x) +
                   0.3 * std::sin(two_pi * 3100.0 * x));
      }
      c.samples[i] += static_cast<float>(v);
    }
    t = end + pause_seconds;
    speaker = 1 - speaker;
  }
  return c;
}

}  // namespace diarize::testing
