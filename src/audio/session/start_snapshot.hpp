#pragma once
// The settings a recording keeps from its start to its stop, whatever the
// user changes meanwhile: the start flow offers them once per start, the
// session owner freezes them with the feature flags of that moment under the
// start's session key (owner.hpp, `start_snapshot`), and the recording reads
// them back from there. Immutable once built; shared by reference.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/feature_flags.hpp"

namespace corvane::audio::session {

// A 128-bit random key (UUID version 4) drawn for each start.
using SessionKey = std::array<std::uint8_t, 16>;

// The recording settings the start flow chooses (its layout is the start
// flow's; add members here as it needs them).
struct RecordingSettings {
  std::string provider;  // the transcription provider, first member by contract
  std::optional<std::string> model;
  std::optional<std::string> language;  // the language preference copied at the start
  bool diarization_enabled = false;
  bool custom_words_enabled = false;
  std::vector<std::string> custom_words;  // the word texts of the custom-words file, in file order
  bool speaker_identification = false;
};

// What the start flow hands to `SessionOwner::start_snapshot`.
struct StartSnapshotRequest {
  RecordingSettings settings;
  std::optional<bool> diarization_gate;
  std::uint8_t speaker_identification = 2;  // 0 off, 1 on, 2 unknown (configuration unreadable)
};

struct StartSnapshot {
  StartSnapshotRequest request;
  config::FeatureFlags flags;  // as loaded when the snapshot was built
  SessionKey session_key{};
};

}  // namespace corvane::audio::session
