#pragma once
// The error of one chunk's transcription: the remote client returns it, the
// worker wraps a local engine's failure in it and reports it to the user.
// Header-only; the display texts are shown to users unchanged.
#include <cstdint>
#include <string>

#include "core/result.hpp"

namespace corvane::audio::transcription {

// The minimum reported with AudioTooShort for an empty chunk.
inline constexpr std::uint64_t kMinimumChunkSamples = 1600;

struct TranscriptionError {
  enum class Kind : std::uint8_t { ModelNotLoaded, AudioTooShort, EngineFailed, EngineTimeout, UnsupportedLanguage };
  Kind kind = Kind::EngineFailed;
  std::string detail;         // EngineFailed / EngineTimeout: the message; UnsupportedLanguage: the code
  std::uint64_t samples = 0;  // AudioTooShort
  std::uint64_t minimum = 0;  // AudioTooShort

  static TranscriptionError model_not_loaded() { return {Kind::ModelNotLoaded, {}, 0, 0}; }
  static TranscriptionError audio_too_short(std::uint64_t samples, std::uint64_t minimum) {
    return {Kind::AudioTooShort, {}, samples, minimum};
  }
  static TranscriptionError engine_failed(std::string message) { return {Kind::EngineFailed, std::move(message), 0, 0}; }
  // Displays like EngineFailed; the kind tells a time-out apart.
  static TranscriptionError engine_timeout(std::string message) {
    return {Kind::EngineTimeout, std::move(message), 0, 0};
  }
  static TranscriptionError unsupported_language(std::string code) {
    return {Kind::UnsupportedLanguage, std::move(code), 0, 0};
  }

  bool is(Kind k) const { return kind == k; }

  // The display text.
  std::string message() const {
    switch (kind) {
      case Kind::ModelNotLoaded: return "No transcription model is loaded";
      case Kind::AudioTooShort:
        return "Audio too short: " + std::to_string(samples) + " samples (minimum " + std::to_string(minimum) + ")";
      case Kind::EngineFailed:
      case Kind::EngineTimeout: return "Transcription engine failed: " + detail;
      case Kind::UnsupportedLanguage: return "Language '" + detail + "' is not supported by this provider";
    }
    return detail;
  }
};

template <class T>
using TxResult = Result<T, TranscriptionError>;

}  // namespace corvane::audio::transcription
