#pragma once
// The echo-cancelled microphone track of an interrupted meeting, made again
// from its truth tracks: the raw microphone conditioned as its live branch
// conditions it (high-pass filter, loudness normaliser), then cleared of the
// system track's echo by the same canceller the pipeline runs, each
// microphone sample paired with the system sample captured at the same
// moment. The result is as long as the microphone track and starts where it
// starts. Blocking (file work and the canceller): the launch rebuild's thread.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/result.hpp"

namespace corvane::audio::persistence {

namespace fs = std::filesystem;

// Writes the echo-cancelled microphone track as a truth-format WAV at `out`.
// `system_offset`: where the system track starts relative to the
// microphone's, in samples (positive: later); none without a system track.
Status write_echo_cancelled_mic(const fs::path& mic_wav, const std::optional<fs::path>& system_wav,
                                std::int64_t system_offset, const fs::path& out);

}  // namespace corvane::audio::persistence
