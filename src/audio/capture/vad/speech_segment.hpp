#pragma once
// One finished speech of a speech detector, and the detector interface the
// pipeline and the offline paths drive.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/result.hpp"

namespace corvane::audio::capture::vad {

struct SpeechSegment {
  std::vector<float> samples;  // mono, 16 kHz
  double start_ms = 0.0;       // on the detector's own input timeline
  double end_ms = 0.0;
  float confidence = 0.0f;
};

// A speech detector fed with consecutive audio: the smoothed processor, the
// continuous processor, or a test's stand-in. One owner thread.
class SpeechDetector {
 public:
  virtual ~SpeechDetector() = default;
  // The segments these samples complete (at the detector's input rate).
  [[nodiscard]] virtual Result<std::vector<SpeechSegment>> process_audio(std::span<const float> samples) = 0;
  // Ends the stream: the segment still open, if any.
  [[nodiscard]] virtual Result<std::vector<SpeechSegment>> flush() = 0;
  // Input samples of all successful process_audio calls.
  virtual std::uint64_t input_samples_seen() const = 0;
  // Inside a speech (for the smoothed processor: Speech or Hangover).
  virtual bool speaking() const = 0;
  // Where the speech still going on began (ms on the input timeline, as its
  // segment's start will be); none outside a speech or when not known.
  virtual std::optional<double> open_speech_start_ms() const { return std::nullopt; }
};

}  // namespace corvane::audio::capture::vad
