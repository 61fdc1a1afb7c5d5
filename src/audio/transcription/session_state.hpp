#pragma once
// Per-recording transcription state that the capture pipeline, the worker,
// the stop flow and the UI read without holding any object of the recording.
// Process-wide, zeroed at every recording start by
// reset_transcription_session_state (drain.hpp); the queued count and the
// active flag are core's CHUNKS_QUEUED and TRANSCRIPTION_ACTIVE.
//
// Header-only so that the capture pipeline can latch a degraded track
// without linking the transcription area. All members are atomics
// (sequentially consistent); no two of them change together, so readers may
// see a mix of values around a reset.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "audio/capture/chunk.hpp"

namespace corvane::audio::transcription {

struct TranscriptionSessionState {
  std::atomic<std::uint64_t> sequence{0};  // next sequence_id of a "transcript-update"
  std::atomic<bool> speech_detected{false};  // "speech-detected" already emitted

  // Speaker identification degraded on a track (the pipeline latches these);
  // the reason flag is true for "channel_mode_unavailable", false for
  // "aec_reference_starved"; `*_reported`: "speaker-id-degraded" was emitted.
  std::atomic<bool> mic_degraded{false};
  std::atomic<bool> system_degraded{false};
  std::atomic<bool> mic_channel_mode_unavailable{false};
  std::atomic<bool> system_channel_mode_unavailable{false};
  std::atomic<bool> mic_reported{false};
  std::atomic<bool> system_reported{false};

  std::atomic<bool>& degraded(capture::TrackKind t) {
    return t == capture::TrackKind::Microphone ? mic_degraded : system_degraded;
  }
  std::atomic<bool>& channel_mode_unavailable(capture::TrackKind t) {
    return t == capture::TrackKind::Microphone ? mic_channel_mode_unavailable : system_channel_mode_unavailable;
  }
  std::atomic<bool>& reported(capture::TrackKind t) {
    return t == capture::TrackKind::Microphone ? mic_reported : system_reported;
  }
};

inline TranscriptionSessionState& transcription_session_state() {
  static TranscriptionSessionState state;
  return state;
}

// Called by the pipeline (channel mode unusable: `channel_mode_unavailable`
// true) and the echo-cancellation joiner (reference starved: false). A track
// that is already degraded keeps its first reason until the next reset.
inline void latch_speaker_id_degraded(capture::TrackKind track, bool channel_mode_unavailable) {
  static std::mutex latch_mu;  // two latchers of one track: the first reason stays
  std::lock_guard lk(latch_mu);
  auto& s = transcription_session_state();
  if (s.degraded(track).load()) return;
  s.channel_mode_unavailable(track).store(channel_mode_unavailable);  // the reason first: readers of the flag see it
  s.degraded(track).store(true);
}

}  // namespace corvane::audio::transcription
