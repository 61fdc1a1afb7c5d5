#pragma once
// The on-disk formats of a recording's truth copy, for every reader and
// writer of the program:
//
// - the truth WAV, one per track ("audio_truth_<track>.wav"): a 60-byte
//   header with the program's own "ctt1" chunk, then 16 kHz mono signed
//   16-bit samples; both size fields hold 0xFFFFFFFF while it grows, so a
//   reader takes the data from byte 60 to the end of the file;
// - the anchors journal beside it ("audio_truth_<track>.anchors"): a 32-byte
//   header (magic "CTTANCH1") and 32-byte records that tie WAV sample
//   positions to the capture clock and mark pauses, rate changes, track
//   events and lost audio;
// - "truth-session.json": what the session was and where its files lie.
//
// All numbers are little-endian. Pure functions except `write_truth_session`.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture/chunk.hpp"
#include "audio/capture/truth_feed.hpp"
#include "core/result.hpp"

namespace corvane::audio::persistence {

namespace fs = std::filesystem;

inline constexpr std::size_t kTruthWavHeaderBytes = 60;
inline constexpr std::size_t kAnchorsHeaderBytes = 32;
inline constexpr std::size_t kAnchorRecordBytes = 32;
inline constexpr std::uint32_t kTruthSampleRate = 16000;
inline constexpr std::uint32_t kTruthBytesPerSecond = 32000;
inline constexpr const char* kTruthSessionFile = "truth-session.json";

// A track's number inside the truth files is its `TrackKind` value (0 mic,
// 1 system); its name in file names is `track_label` ("mic", "system").
using capture::TrackKind;
// "audio_truth_mic.wav", "audio_truth_system.anchors", ...
std::string truth_wav_name(TrackKind t);
std::string truth_anchors_name(TrackKind t);

// The 60-byte truth WAV header carrying `value` (48 bits) in its own chunk;
// every file this program writes carries 1.
std::array<std::uint8_t, kTruthWavHeaderBytes> truth_wav_header(std::uint64_t value);
std::array<std::uint8_t, kAnchorsHeaderBytes> anchors_header(TrackKind track);
// A truth WAV sample of a float sample: clamped to [-1, 1], scaled by 32767
// and rounded half away from zero; NaN is 0.
std::int16_t truth_pcm16(float x);

enum class AnchorKind : std::uint8_t {
  Clock = 1,         // A capture time (ns), B device frame counter, C 16 kHz position
  Pause = 2,         // A capture time, C 16 kHz position
  Resume = 3,        // A capture time, C 16 kHz position
  RateChange = 4,    // A capture time, B new rate | previous rate << 32, C 16 kHz position
  TrackEvent = 5,    // detail = event code + 1, A and B the event's values (a gap: its two instants)
  Loss = 6,          // detail = cause (1 feed queue full, 2 write failed), B samples lost
  SourceChange = 7,  // a new producer was bound to the track
};
inline constexpr std::uint8_t kLossQueueFull = 1;
inline constexpr std::uint8_t kLossWriteFailed = 2;

struct AnchorRecord {
  std::uint8_t kind = 0;
  std::uint8_t detail = 0;
  std::uint32_t index = 0;  // WAV sample index of the first sample after the record
  std::uint64_t a = 0, b = 0, c = 0;
  bool operator==(const AnchorRecord&) const = default;
};
std::array<std::uint8_t, kAnchorRecordBytes> encode_anchor_record(const AnchorRecord& r);
// The journal record of a truth feed item at WAV sample index `index`
// (saturated to 32 bits); none for samples, which go to the WAV.
std::optional<AnchorRecord> anchor_record_of(const capture::TruthItem& item, std::uint64_t index);
// A journal body (whole records) into records; one record of an unknown kind
// fails the whole body with "record {index} has an unknown kind {kind}".
Result<std::vector<AnchorRecord>> decode_anchor_records(std::span<const std::uint8_t> body);

struct ParsedJournal {
  std::vector<AnchorRecord> records;
  std::size_t trailing = 0;  // bytes of a torn last record
  TrackKind track = TrackKind::Microphone;
};
Result<ParsedJournal> anchors_journal_parse(std::span<const std::uint8_t> bytes);

// The capture time of the first WAV sample, from the first clock anchor
// (A − index × 10^9 / 16000 ns); none without a clock anchor.
std::optional<double> first_sample_time_ns(const std::vector<AnchorRecord>& records);

// Every character other than an ASCII letter, digit or "-" becomes one "_".
std::string truth_folder_key(std::string_view key);

enum class TruthPlace : std::uint8_t { RecordingFolder = 0, Staging = 1, Temporary = 2 };
std::string_view truth_place_name(TruthPlace p);  // "RecordingFolder", "Staging", "Temporary"
std::optional<TruthPlace> truth_place_from_name(std::string_view name);

struct TruthSession {
  int version = 1;
  std::string session_key;  // lower-case hyphenated UUID text
  std::optional<std::string> meeting_id;
  std::optional<std::string> recording_folder;  // display text
  std::string truth_dir;                        // display text
  TruthPlace place = TruthPlace::Staging;
  std::string started_at;  // RFC 3339 UTC ending in +00:00
  std::string clock = "qpc";
};
// The file's text: two-space indent, keys in order, no trailing newline.
std::string serialize_truth_session(const TruthSession& s);
Result<TruthSession> parse_truth_session(std::string_view text);
// Writes "truth-session.json" through "truth-session.json.tmp" (flushed,
// renamed); returns its path.
Result<fs::path> write_truth_session(const fs::path& folder, const TruthSession& s);
Result<TruthSession> read_truth_session(const fs::path& folder);

// The text of a path for files and logs (invalid UTF-8 replaced).
std::string display_path(const fs::path& p);

}  // namespace corvane::audio::persistence
