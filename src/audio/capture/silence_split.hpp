#pragma once
// Cuts a long speech segment into pieces of about a target length, each cut
// placed in the quietest 100 ms near its target so that no word is cut in
// half. Import and retranscription split segments longer than 400,000
// samples (25 s at 16 kHz) this way before transcribing the pieces in order.
// Log target "app_lib::audio::common".
#include <cstddef>
#include <vector>

#include "audio/capture/vad/speech_segment.hpp"

namespace corvane::audio::capture {

// The pieces in time order, covering the segment's samples exactly once;
// times follow the samples linearly and every piece keeps the confidence.
std::vector<vad::SpeechSegment> find_silence_split(const vad::SpeechSegment& segment, std::size_t target_len);

}  // namespace corvane::audio::capture
