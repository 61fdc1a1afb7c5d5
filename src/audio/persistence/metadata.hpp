#pragma once
// metadata.json of a meeting folder: the folder's own description of the
// meeting, so that it can be rebuilt, repaired, relabelled or recognised as
// deleted from the folder alone.
//
// Two kinds of writes, both through the one metadata writer
// (metadata_file.hpp: per-folder lock, no links, atomic commit):
// - full writes of the recording saver's `MeetingMetadata` (keys in record
//   order, absent optional keys left out); keys that other writers added to
//   the file meanwhile (labels, review state, gaps, tombstone, truth seal)
//   are kept after the record's own;
// - in-place updates that parse the file, change some keys and write it back
//   (keys then come out sorted at every level, and `version` becomes "1.1").
// All calls block on file I/O: run them on a worker or a thread of the
// caller's, not on a capture thread.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/persistence/metadata_file.hpp"
#include "core/result.hpp"

namespace corvane::audio::persistence {

namespace fs = std::filesystem;

struct MetadataDevices {
  std::optional<std::string> microphone;
  std::optional<std::string> system_audio;
};

// What transcribed the meeting live.
struct MetadataTranscription {
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> language;
  bool word_timings = false;  // the live transcript carries word timings (known at the stop)
  bool custom_words_enabled = false;
  std::vector<std::string> custom_words;  // the custom words' texts, in file order
};

// A feature flag in force; `source` is "ManagedPolicy", "EnterpriseConfig",
// "LocalFile", "EnvOverride" or "Default".
struct MetadataFlag {
  std::string name;
  std::string source;
};

// How the recording was captured.
struct MetadataCapture {
  std::optional<bool> channel_mode;  // the speaker identification setting; none when it was unreadable
  bool live_transcription = false;   // the pipeline's speech detector ran
  std::vector<MetadataFlag> flags;
};

struct MeetingMetadata {
  std::string version = kMetadataVersion;
  std::optional<std::string> meeting_id;
  std::optional<std::string> meeting_name;
  std::string created_at;                   // RFC 3339, +00:00
  std::optional<std::string> completed_at;  // null while recording
  std::optional<double> duration_seconds;   // null while recording (and when not finite)
  MetadataDevices devices;
  std::string audio_file;  // "audio.mp4", or "" when audio saving is off
  std::string transcript_file = "transcripts.json";
  std::uint32_t sample_rate = 16000;
  std::string status = "recording";  // "recording" / "completed"
  std::optional<std::string> audio_mic_file;
  std::optional<std::string> audio_system_file;
  std::optional<std::string> audio_mic_post_aec_file;
  std::optional<std::string> host_label;
  std::optional<std::string> guest_label;
  std::optional<std::string> session_key;
  std::optional<MetadataTranscription> transcription;
  std::optional<MetadataCapture> capture;
};

// Writes `m` whole to metadata.json in `folder` (see the header comment for
// the keys other writers added). Io error on failure; the previous file then
// stays.
Status write_metadata_file(const fs::path& folder, const MeetingMetadata& m);

}  // namespace corvane::audio::persistence
