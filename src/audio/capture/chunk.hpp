#pragma once
// The unit of audio that leaves the capture pipeline: 16 kHz mono samples
// with their place on the recording's timeline. Speech segments go to
// transcription; mixed and per-track audio go to the recording savers over
// channels the saver creates (core/channel.hpp).
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::audio::capture {

// A captured source of a recording. Serialised "mic" / "system".
enum class TrackKind : std::uint8_t { Microphone = 0, System = 1 };

inline std::string_view track_label(TrackKind k) { return k == TrackKind::Microphone ? "mic" : "system"; }
// The form used in device, rate and live-queue log lines.
inline std::string_view track_display(TrackKind k) { return k == TrackKind::Microphone ? "Microphone" : "System"; }

// Error kinds of the audio layer; the text of a kind is its name.
enum class AudioError : std::uint8_t {
  DeviceDisconnected = 0,
  StreamFailed,
  ProcessingFailed,
  TranscriptionFailed,
  ChannelClosed,
  InitializationFailed,
  ConfigurationError,
  PermissionDenied,
  BufferOverflow,
  SampleRateUnsupported,
  StreamOpenTimedOut,
};

inline std::string_view audio_error_name(AudioError e) {
  static constexpr std::string_view kNames[] = {
      "DeviceDisconnected",   "StreamFailed",       "ProcessingFailed", "TranscriptionFailed",
      "ChannelClosed",        "InitializationFailed", "ConfigurationError", "PermissionDenied",
      "BufferOverflow",       "SampleRateUnsupported", "StreamOpenTimedOut"};
  return kNames[static_cast<std::uint8_t>(e)];
}

struct PipelineChunk {
  std::vector<float> samples;        // mono
  std::optional<std::string> label;  // "mic" / "system" for labelled speech; absent otherwise
  double timestamp = 0.0;            // seconds: capture time on input, timeline start for speech
  std::uint64_t chunk_id = 0;        // consecutive from 0 for a recording's speech chunks
  std::uint32_t sample_rate = 16000;
  TrackKind source = TrackKind::Microphone;
  // Input: when the capture side handed the chunk over, in seconds on the
  // steady clock; 0 when unknown (the pipeline then takes when it got it).
  double handed_over = 0.0;

  // The eleven highest ids are control markers, not audio.
  static constexpr std::uint64_t kFirstMarkerId = std::numeric_limits<std::uint64_t>::max() - 10;
  static constexpr std::uint64_t kFlushMarkerId = std::numeric_limits<std::uint64_t>::max();
  bool is_marker() const { return chunk_id >= kFirstMarkerId; }

  static PipelineChunk flush_marker() {
    PipelineChunk c;
    c.chunk_id = kFlushMarkerId;
    return c;
  }
};

}  // namespace corvane::audio::capture
