#pragma once
// The speech detector of channel mode: one smoothed detector on the
// microphone track (after echo cancellation) and one on the system track,
// so that every segment is known to come from one side. The pipeline
// creates it, runs each joined microphone/system pair through it and
// flushes it at stop. One owner thread (the pipeline's).
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/capture/chunk.hpp"
#include "audio/capture/vad/smoothed.hpp"
#include "audio/capture/vad/speech_segment.hpp"

namespace corvane::audio::capture::vad {

// A segment and the track whose detector produced it.
struct ChannelSegment {
  SpeechSegment segment;
  TrackKind source = TrackKind::Microphone;
};

class ChannelVadProcessor {
 public:
  // Two smoothed detectors with the same arguments; the first failure is
  // returned (a detector already made is released).
  [[nodiscard]] static Result<std::unique_ptr<ChannelVadProcessor>> create(std::uint32_t sample_rate,
                                                                          std::uint32_t redemption_ms,
                                                                          const SmoothedVadConfig& config);
  ChannelVadProcessor(std::unique_ptr<SpeechDetector> mic, std::unique_ptr<SpeechDetector> system);

  // Microphone first, then system; segments ordered by start (stable, so a
  // microphone segment precedes a system one with the same start). A
  // microphone error is returned before the system samples are run. On an
  // error, segments already finished stay and come out with the next call.
  [[nodiscard]] Result<std::vector<ChannelSegment>> process(std::span<const float> mic, std::span<const float> system);
  [[nodiscard]] Result<std::vector<ChannelSegment>> flush();

  const SpeechDetector& mic() const { return *mic_; }
  const SpeechDetector& system() const { return *system_; }

 private:
  std::unique_ptr<SpeechDetector> mic_;
  std::unique_ptr<SpeechDetector> system_;
  std::vector<ChannelSegment> pending_;
};

}  // namespace corvane::audio::capture::vad
