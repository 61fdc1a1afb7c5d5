#pragma once
// What the two speech processors share: cutting their input into 480-sample
// frames (30 ms at 16 kHz), the zero-padded last frame at a flush, handing
// out their finished segments, and creating their Silero session.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "audio/capture/vad/silero.hpp"
#include "audio/capture/vad/speech_segment.hpp"
#include "core/result.hpp"

namespace corvane::audio::capture::vad::frames {

inline constexpr std::size_t kFrame = 480;
inline constexpr std::uint32_t kVadRate = 16000;

// Appends `samples` (at 16 kHz) to `buffer` and runs `frame_fn` on every
// whole frame; consumed frames leave the buffer, a failed frame included.
template <class FrameFn>
Status run_frames(std::vector<float>& buffer, std::span<const float> samples, FrameFn&& frame_fn) {
  buffer.insert(buffer.end(), samples.begin(), samples.end());
  std::size_t used = 0;
  Status st = ok_status();
  while (st && buffer.size() - used >= kFrame) {
    st = frame_fn(std::span<const float>(buffer.data() + used, kFrame));
    used += kFrame;
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
  return st;
}

// The rest of `buffer` as one frame padded with zeros (the buffer is emptied).
inline std::vector<float> take_padded_frame(std::vector<float>& buffer) {
  std::vector<float> last(kFrame, 0.0f);
  std::copy(buffer.begin(), buffer.end(), last.begin());
  buffer.clear();
  return last;
}

inline std::vector<SpeechSegment> take_all(std::deque<SpeechSegment>& queue) {
  std::vector<SpeechSegment> out;
  out.reserve(queue.size());
  for (auto& s : queue) out.push_back(std::move(s));
  queue.clear();
  return out;
}

// A 16 kHz session with the processors' pads (300 ms before, 400 ms after);
// fails with "Failed to create VAD session: {}".
inline Result<std::unique_ptr<SileroVadSession>> make_session(std::uint32_t redemption_ms, std::uint64_t min_speech_ms,
                                                              float positive, float negative, bool keep_speech_audio) {
  SileroVadConfig sc;
  sc.redemption = std::chrono::milliseconds(redemption_ms);
  sc.min_speech = std::chrono::milliseconds(min_speech_ms);
  sc.sample_rate = kVadRate;
  sc.positive_threshold = positive;
  sc.negative_threshold = negative;
  sc.keep_speech_audio = keep_speech_audio;
  sc.quiet_floor = kQuietFloorRms;  // a channel is silent much of a meeting: no model run on what cannot be speech
  auto session = SileroVadSession::with_embedded_model(sc);
  if (!session) return Error::failed("Failed to create VAD session: " + session.error().message);
  return session;
}

}  // namespace corvane::audio::capture::vad::frames
