#pragma once
// The continuous speech detector: segments straight from the Silero
// session's transitions (its padded speech audio between a start and the
// following end), no smoothing of its own. The detector of import and
// retranscription, and the live pipeline's fallback. One owner thread.
// Log target "app_lib::audio::vad::continuous".
//
// Also here: the thresholds of the offline paths, read from vad_config.json.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/capture/vad/silero.hpp"
#include "audio/capture/vad/speech_segment.hpp"

namespace corvane::audio::capture::vad {

class ContinuousVadProcessor final : public SpeechDetector {
 public:
  // Creates the Silero session with the embedded model; fails with
  // "Failed to create VAD session: {}". `keep_samples` off: boundaries only,
  // for a caller that reads the audio elsewhere: the same segments (start,
  // end, confidence, order) with no samples, and neither the processor nor
  // its session holds the audio of an open speech, so memory stays flat
  // however long a speech runs.
  [[nodiscard]] static Result<std::unique_ptr<ContinuousVadProcessor>> create(std::uint32_t input_rate,
                                                                             std::uint32_t redemption_ms,
                                                                             float positive_threshold,
                                                                             float negative_threshold,
                                                                             std::uint64_t min_speech_ms,
                                                                             bool keep_samples = true);
  // With a session of the caller's (tests).
  ContinuousVadProcessor(std::uint32_t input_rate, std::unique_ptr<VadSession> session, bool keep_samples = true);
  ~ContinuousVadProcessor() override;

  // On an error, the segments this call had already finished stay queued and
  // come out with the next successful call.
  [[nodiscard]] Result<std::vector<SpeechSegment>> process_audio(std::span<const float> samples) override;
  // Runs the last partial frame (zero-padded) and force-ends an open speech
  // (confidence 0.8): its audio is the session's padded audio of that speech,
  // so the segment starts where its audio starts.
  [[nodiscard]] Result<std::vector<SpeechSegment>> flush() override;
  std::uint64_t input_samples_seen() const override;
  bool speaking() const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The live defaults used when vad_config.json gives no thresholds.
inline constexpr float kDefaultSpeechThreshold = 0.3f;
inline constexpr float kDefaultSilenceThreshold = 0.2f;

// The Silero thresholds of batch work (positive, negative), read anew from
// vad_config.json on every call; the live defaults when the file is absent,
// unreadable or not JSON.
struct VadThresholds {
  float positive = kDefaultSpeechThreshold;
  float negative = kDefaultSilenceThreshold;
};
VadThresholds batch_vad_thresholds();

}  // namespace corvane::audio::capture::vad
