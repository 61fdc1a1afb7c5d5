#pragma once
// The settings and model parameters that clustering and the timelines read
// from a loaded segmentor.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "diarize/plda.hpp"

namespace diarize {

struct SegmentorParams {
  std::optional<std::uint64_t> num_speakers;  // requested speaker count
  double stride = 1.0;                        // seconds between per-signal windows
  double min_duration_off = 0.0;              // longest gap filled, seconds
  std::uint64_t median_filter_frames = 0;
  double min_speaker_prior = 1e-7;
  float ahc_threshold = 0.65f;
  float fa = 0.07f;
  float fb = 0.8f;
  float onset_threshold = 0.5f;
  PldaParams plda;         // psi cleared
  std::vector<float> phi;  // the fixed VBx table
};

// The fixed 128-value VBx between-speaker variance table, descending.
std::span<const float> phi_table();

}  // namespace diarize
