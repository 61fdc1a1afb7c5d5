#pragma once
// What transcription needs from the rest of the program, passed in as plain
// values and functions: the local engine slots, the event stream, the reader
// of the stored configuration, the active recording's diarization flag and
// the user's language preference.
//
// `TranscriptionContext` is the area's managed state: the transcription area
// registers it (with the engine slots) before the settings and engine areas
// register, and they fill their parts through its setters.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/transcription/engine.hpp"
#include "audio/transcription/openai_compatible.hpp"
#include "audio/transcription/presets.hpp"
#include "core/event_sink.hpp"
#include "core/result.hpp"

namespace corvane::audio::transcription {

// The stored transcription configuration: nothing when none is stored, an
// error when it cannot be read (callers then use the default).
using ConfigReader = std::function<Result<std::optional<TranscriptConfig>>()>;

// The language preference that lets the engine detect the language.
inline constexpr const char* kAutoLanguage = "auto";

struct TranscriptionServices {
  std::shared_ptr<EngineSlots> engines;
  std::shared_ptr<EventSink> events;
  ConfigReader read_config;                     // unset: nothing stored
  std::function<bool()> recording_diarization;  // the active recording's snapshot flag; unset: false
  std::chrono::milliseconds remote_timeout = kTranscriptionRequestTimeout;
  std::function<std::string()> language_preference;  // the user's chosen language; unset: "auto"

  Result<std::optional<TranscriptConfig>> config() const {
    if (!read_config) return std::optional<TranscriptConfig>{};
    return read_config();
  }
  bool diarization() const { return recording_diarization && recording_diarization(); }
  std::string language() const { return language_preference ? language_preference() : std::string(kAutoLanguage); }
};

class TranscriptionContext {
 public:
  TranscriptionContext(std::shared_ptr<EngineSlots> engines, std::shared_ptr<EventSink> events)
      : engines_(std::move(engines)), events_(std::move(events)) {}

  // The settings area: reads transcript_settings, the provider's key and
  // transcription_config.json into a TranscriptConfig.
  void set_config_reader(ConfigReader reader) {
    std::lock_guard lk(mu_);
    read_config_ = std::move(reader);
  }
  // The app core: the user's transcription language preference.
  void set_language_preference(std::function<std::string()> read) {
    std::lock_guard lk(mu_);
    language_preference_ = std::move(read);
  }
  const std::shared_ptr<EngineSlots>& engines() const { return engines_; }

  TranscriptionServices services() const {
    std::lock_guard lk(mu_);
    // The diarization flag is the recording's own: the session sets it on the
    // services of each recording's task.
    return {engines_, events_, read_config_, {}, kTranscriptionRequestTimeout, language_preference_};
  }

 private:
  std::shared_ptr<EngineSlots> engines_;
  std::shared_ptr<EventSink> events_;
  mutable std::mutex mu_;
  ConfigReader read_config_;                          // guarded by mu_
  std::function<std::string()> language_preference_;  // guarded by mu_
};

}  // namespace corvane::audio::transcription
