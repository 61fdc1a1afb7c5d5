#pragma once
// 80-bin log mel filterbank features of 16 kHz mono audio (25 ms frames every
// 10 ms, per-span mean normalisation), as the speaker-embedding models take.
#include <array>
#include <span>
#include <vector>

namespace diarize {

inline constexpr int kFbankBins = 80;
inline constexpr int kFbankFrameLength = 400;
inline constexpr int kFbankFrameShift = 160;
inline constexpr int kFbankPowerBins = 257;

using FbankRow = std::array<float, kFbankBins>;

// Frames of the span; empty when it is shorter than one frame (400 samples).
std::vector<FbankRow> compute_fbank(std::span<const float> samples);

// The 80 triangular mel filters, each with one weight per power bin (257).
std::vector<std::vector<float>> build_mel_banks();

}  // namespace diarize
