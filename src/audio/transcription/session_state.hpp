#pragma once
// Per-recording transcription state that the worker, the stop flow and the
// UI read without holding any object of the recording. Process-wide, zeroed
// at every recording start by reset_transcription_session_state (drain.hpp),
// which also clears the capture side's channel flags; the queued count and
// the active flag are CHUNKS_QUEUED and TRANSCRIPTION_ACTIVE (progress.hpp).
//
// Whether a track's speaker identification is degraded, and why, is the
// capture pipeline's to say (audio/capture/channel_flags.hpp); the worker
// reads it and announces each degraded track once per recording. All members
// are atomics (sequentially consistent); no two of them change together, so
// readers may see a mix of values around a reset.
#include <atomic>
#include <cstdint>

#include "audio/capture/channel_flags.hpp"
#include "audio/capture/chunk.hpp"
#include "audio/transcription/progress.hpp"

namespace corvane::audio::transcription {

struct TranscriptionSessionState {
  std::atomic<std::uint64_t> sequence{0};  // next sequence_id of a "transcript-update"
  std::atomic<bool> speech_detected{false};  // "speech-detected" already emitted
  std::atomic<bool> mic_reported{false};     // "speaker-id-degraded" emitted for the microphone
  std::atomic<bool> system_reported{false};  // ... and for the system track

  std::atomic<bool>& reported(capture::TrackKind t) {
    return t == capture::TrackKind::Microphone ? mic_reported : system_reported;
  }
};

inline TranscriptionSessionState& transcription_session_state() {
  static TranscriptionSessionState state;
  return state;
}

// The capture side's flags, read through one name each.
inline bool speaker_id_degraded(capture::TrackKind t) {
  return t == capture::TrackKind::Microphone ? capture::mic_channel_degraded.load()
                                             : capture::system_channel_degraded.load();
}
// True: channel mode could not be used ("channel_mode_unavailable"); false:
// the echo canceller's reference starved ("aec_reference_starved").
inline bool degraded_by_channel_mode(capture::TrackKind t) {
  return t == capture::TrackKind::Microphone ? capture::mic_degraded_vad_unavailable.load()
                                             : capture::system_degraded_vad_unavailable.load();
}

}  // namespace corvane::audio::transcription
