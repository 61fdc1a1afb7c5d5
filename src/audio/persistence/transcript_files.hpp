#pragma once
// The transcript files of a meeting folder: "transcripts.json" (the
// envelope {version "1.0", last_updated, total_segments, segments}, indented
// two spaces, no trailing newline) and "transcripts.txt" (a reading copy:
// "Transcript: <title>", "Date: <local %Y-%m-%d %H:%M>", an empty line, then
// "[mm:ss] text" per segment).
//
// Whole-file writers commit through a temporary sibling (".transcripts.json.tmp",
// ".transcripts.txt.tmp"). `TranscriptFileWriter` keeps both files of a
// running recording current segment by segment at a cost that does not grow
// with the transcript: a new segment is written in place of the envelope's
// closing lines and appended to the text file; an edit of a segment already
// written rewrites the whole file. A power cut inside an in-place write
// leaves a torn tail: readers repair it (`database::read_folder_transcripts`)
// and the launch rebuild mends the files on disk (`repair_transcript_files`).
// Blocking file I/O: call from a worker or the caller's thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "database/records.hpp"

namespace corvane::audio::persistence {

namespace fs = std::filesystem;
using database::TranscriptSegment;
using database::WordTiming;

inline constexpr const char* kTranscriptsJson = "transcripts.json";
inline constexpr const char* kTranscriptsTxt = "transcripts.txt";

// "last_updated" for the instant `at`: UTC to the millisecond, always three
// digits of them, so the running writer can update it in place.
std::string last_updated_text(std::chrono::system_clock::time_point at);
// The text of transcripts.json for `segments` stamped `last_updated`.
std::string transcripts_json_text(const std::vector<TranscriptSegment>& segments, const std::string& last_updated);
// Writes transcripts.json (also for an empty list); the atomic write's error.
Status write_transcripts_json(const fs::path& folder, const std::vector<TranscriptSegment>& segments);
// The same, logged as the import and retranscription writers log it.
Status write_folder_transcripts_json(const fs::path& folder, const std::vector<TranscriptSegment>& segments);

// "[mm:ss]" below an hour, "[hh:mm:ss]" from it (hours may grow); a missing,
// negative or not-a-number start reads as 0.
std::string transcript_time_label(std::optional<double> start_seconds);

// What "Date: " shows for a meeting's start time: the local time of a valid
// RFC 3339 text; for an invalid one, the text itself (`keep_invalid`, the
// recording's files) or the current local time (import and retranscription);
// the current local time when there is none.
std::string transcript_date_text(const std::optional<std::string>& rfc3339, bool keep_invalid);

// The whole text of transcripts.txt.
std::string transcripts_txt_text(const std::string& title, const std::string& date_text,
                                 const std::vector<TranscriptSegment>& segments);
// Writes transcripts.txt for import and retranscription; nothing (and
// success) for an empty list. `date_rfc3339` falls back to now when invalid.
Status write_transcripts_txt(const fs::path& folder, const std::string& title, const std::string& date_rfc3339,
                             const std::vector<TranscriptSegment>& segments);

// transcripts.txt cut back to its last whole line (a power cut inside an
// append leaves part of a line, or zeros); none when it needs nothing.
std::optional<std::string> repair_torn_transcripts_txt(std::string_view text);
// Mends both files of a folder left by a crash: a torn transcripts.json is
// committed as the reader's repair reads it, a torn transcripts.txt is cut
// back to its last whole line. True when a file was mended; an Io error when
// a mended file could not be written (the torn one then stays).
Result<bool> repair_transcript_files(const fs::path& folder);

// Moves word timings measured against an audio window that starts
// `offset_ms` into the recording onto the recording's timeline:
// (offset + round(t x 1000)) / 1000 for start and end. Words with a start or
// end that is not finite, or negative, are dropped (and logged).
std::vector<WordTiming> offset_words_to_recording_relative(std::vector<WordTiming> words, std::uint64_t offset_ms);

// One transcribed segment as a recording holds it.
struct HeldTranscriptSegment {
  std::string id;            // "seg_<sequence id>"
  std::string text;
  std::string display_time;  // the update's local wall-clock text (not written)
  std::string timestamp;     // RFC 3339
  std::optional<std::string> speaker;
  std::optional<std::vector<WordTiming>> words;
  double audio_start_time = 0;
  double audio_end_time = 0;
  double duration = 0;
  std::uint64_t sequence_id = 0;
  float confidence = 0;  // not written
};
TranscriptSegment to_transcript_segment(const HeldTranscriptSegment& s);

// The header of a recording's transcripts.txt.
struct TranscriptHeader {
  std::optional<std::string> meeting_name;  // "Untitled Meeting" when absent
  std::optional<std::string> created_at;    // RFC 3339
};

// Keeps one recording's two files current. Not thread-safe: the caller
// serialises calls (the recording saver holds its segment lock).
class TranscriptFileWriter {
 public:
  explicit TranscriptFileWriter(fs::path folder);
  ~TranscriptFileWriter();
  TranscriptFileWriter(const TranscriptFileWriter&) = delete;
  TranscriptFileWriter& operator=(const TranscriptFileWriter&) = delete;

  // Where the list changed since the previous call: its last element was
  // added, or the element at `index` was replaced; none: write it whole.
  struct Change {
    bool appended = false;
    std::size_t index = 0;
  };

  // transcripts.json for the whole list (which `change` describes).
  // "Failed to write transcripts.json: {error}" on failure.
  Status write_json(const std::vector<HeldTranscriptSegment>& segments, std::optional<Change> change);
  // transcripts.txt; nothing for an empty list.
  // "Failed to write transcripts.txt: {error}" on failure.
  Status write_txt(const TranscriptHeader& header, const std::vector<HeldTranscriptSegment>& segments,
                   std::optional<Change> change);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::audio::persistence
