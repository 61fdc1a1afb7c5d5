#pragma once
// The echo canceller of channel mode: removes from the microphone track the
// echo of what the system track played, with an AEC3-design canceller
// (webrtc-audio-processing) on 10 ms frames, one capture and one render
// channel at the same rate. Owned and called by the pipeline thread only;
// its frame buffers are allocated once and reused.
// Log target "app_lib::audio::aec".
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/result.hpp"

namespace corvane::audio::capture::aec {

// What the pipeline asks of an echo canceller (its tests use stand-ins).
class EchoCanceller {
 public:
  virtual ~EchoCanceller() = default;
  // The echo-cancelled microphone samples, exactly as many as given.
  virtual std::vector<float> process(std::span<const float> mic, std::span<const float> system) = 0;
};

class AecProcessor final : public EchoCanceller {
 public:
  // "Failed to create AEC3: {}" when the canceller cannot be made.
  [[nodiscard]] static Result<std::unique_ptr<AecProcessor>> create(std::uint32_t sample_rate);
  ~AecProcessor() override;

  // The echo-cancelled microphone samples, exactly as many as given. The
  // system span is the render input of the same frames (silence where it is
  // short or empty): the canceller gets a render frame for every microphone
  // frame. A frame the canceller rejects passes through unchanged; output is
  // clamped to [-1, 1], NaN becomes 0.
  std::vector<float> process(std::span<const float> mic, std::span<const float> system) override;

  std::uint32_t frame_size() const;

 private:
  AecProcessor();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::audio::capture::aec
