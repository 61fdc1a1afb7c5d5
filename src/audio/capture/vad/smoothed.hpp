#pragma once
// The smoothed (two-layer) speech detector of the live pipeline: the Silero
// session gives a speech verdict, and a second layer smooths it over 480-
// sample frames (30 ms at 16 kHz) with an onset count, a hangover count, a
// prefill ring that recovers the audio just before a confirmed onset, and a
// cap on a segment's length (666 frames, about 20 s). It cuts the audio into
// `SpeechSegment`s (confidence 0.9) whose times are those of their first
// frame, however large the blocks the caller passes. One owner thread (the
// pipeline's).
// Log target "app_lib::audio::vad::smoothed".
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/capture/vad/silero.hpp"
#include "audio/capture/vad/speech_segment.hpp"

namespace corvane::audio::capture::vad {

struct SmoothedVadConfig {
  std::uint64_t prefill_frames = 14;
  std::uint64_t onset_frames = 1;
  std::uint64_t hangover_frames = 14;
  float speech_threshold = 0.3f;   // the session's positive threshold
  float silence_threshold = 0.2f;  // the session's negative threshold
  bool operator==(const SmoothedVadConfig&) const = default;
};

enum class SmoothedVadState { Idle, OnsetDetection, Speech, Hangover };

// The detector's input conversion, shared with the continuous processor:
// a centred 5-sample moving average, then linear interpolation to 16 kHz.
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t input_rate);

class SmoothedVadProcessor final : public SpeechDetector {
 public:
  static constexpr std::uint64_t kMaxSegmentFrames = 666;  // 666 x 30 ms = 19.98 s

  // Creates the Silero session with the embedded model; fails with
  // "Failed to create VAD session: {}".
  [[nodiscard]] static Result<std::unique_ptr<SmoothedVadProcessor>> create(std::uint32_t input_rate,
                                                                           std::uint32_t redemption_ms,
                                                                           const SmoothedVadConfig& config);
  // With a session of the caller's (tests).
  SmoothedVadProcessor(std::uint32_t input_rate, const SmoothedVadConfig& config, std::unique_ptr<VadSession> session);
  ~SmoothedVadProcessor() override;

  [[nodiscard]] Result<std::vector<SpeechSegment>> process_audio(std::span<const float> samples) override;
  [[nodiscard]] Result<std::vector<SpeechSegment>> flush() override;
  std::uint64_t input_samples_seen() const override;
  bool speaking() const override;
  std::optional<double> open_speech_start_ms() const override;
  SmoothedVadState state() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::audio::capture::vad
