#pragma once
// Process-wide flags telling that a track's speech can no longer be
// attributed to it: while a track's flag is set, its speech chunks carry no
// label. The echo-cancellation joiner latches them when one side keeps
// starving, and the pipeline sets both when channel mode was asked for but
// its detectors could not start (with the "vad unavailable" companion). The
// transcription side clears them at the start of every recording and reads
// them when it labels segments.
#include <atomic>
#include <optional>
#include <string>

#include "audio/capture/chunk.hpp"

namespace corvane::audio::capture {

inline std::atomic<bool> mic_channel_degraded{false};
inline std::atomic<bool> system_channel_degraded{false};
inline std::atomic<bool> mic_degraded_vad_unavailable{false};
inline std::atomic<bool> system_degraded_vad_unavailable{false};

// Clears all four (each recording's start).
inline void reset_channel_flags() {
  mic_channel_degraded = false;
  system_channel_degraded = false;
  mic_degraded_vad_unavailable = false;
  system_degraded_vad_unavailable = false;
}

// "mic" / "system", or nothing while that track is degraded.
inline std::optional<std::string> channel_label_for_source(TrackKind source) {
  const bool degraded = source == TrackKind::Microphone ? mic_channel_degraded.load() : system_channel_degraded.load();
  if (degraded) return std::nullopt;
  return std::string(track_label(source));
}

}  // namespace corvane::audio::capture
