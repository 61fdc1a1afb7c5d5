#pragma once
// A whole audio file decoded into memory: what the audio decoder
// (audio/persistence/decoder.hpp) gives the import and retranscription
// jobs, and what the batch conversion to 16 kHz (capture/resample.hpp) and
// the spill buffers (capture/spill.hpp) take.
#include <cstdint>
#include <vector>

namespace corvane::audio::capture {

struct DecodedAudio {
  std::vector<float> samples;  // channels interleaved
  double duration_secs = 0.0;  // frames / sample_rate
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

}  // namespace corvane::audio::capture
