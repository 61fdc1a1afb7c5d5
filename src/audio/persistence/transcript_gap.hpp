#pragma once
// Transcript gaps: the stretches of a meeting whose speech was never
// transcribed, because its transcription failed while recording or because
// the drain after the stop was ended by the user or ran out of time. The
// stop flow records each gap in the meeting's metadata.json
// ("transcript_gaps", every gap kept); the meeting view reads them back with
// the dismissal kept in the meeting row. File work blocks: call from a worker.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "database/records.hpp"

namespace corvane::audio::persistence {

struct TranscriptGap {
  double start_s = 0;  // start of the earliest untranscribed chunk (player timeline)
  double end_s = 0;    // end of the latest
  double speech_s = 0; // sum of their lengths
  std::uint64_t chunks = 0;
  std::string reason;  // kGapEndedByUser, kGapTimedOut, kGapTranscriptionFailed or kGapInterrupted
};

inline constexpr const char* kGapEndedByUser = "ended_by_user";
// The recording ended without its stop (a kill, a crash) before these
// chunks were transcribed.
inline constexpr const char* kGapInterrupted = "interrupted";
inline constexpr const char* kGapTimedOut = "timed_out";
// The engine or the service failed on these chunks while recording.
inline constexpr const char* kGapTranscriptionFailed = "transcription_failed";

// Logs "[TX_GAP] start_s={:.2f} end_s={:.2f} speech_s={:.1f} chunks={}" and
// returns the gap.
TranscriptGap log_transcript_gap(double start_s, double end_s, double speech_s, std::uint64_t chunks,
                                 std::string reason);

// Adds the gap to "transcript_gaps" of the folder's metadata.json as
// {at, chunks, clock "player", end_s, reason, speech_s, start_s} (not-finite
// numbers as null), keeping the gaps recorded before. True when written,
// false without metadata.json; the in-place update's errors otherwise.
Result<bool> record_transcript_gaps(const std::filesystem::path& meeting_folder, const TranscriptGap& gap,
                                    const std::string& at);
// The same for several gaps, added in their order in one update of the file.
Result<bool> record_transcript_gaps(const std::filesystem::path& meeting_folder, std::span<const TranscriptGap> gaps,
                                    const std::string& at);

struct GapTranscription {
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> language;
};

struct TranscriptGapInfo {
  std::vector<TranscriptGap> gaps;
  std::optional<GapTranscription> transcription;
  std::optional<std::string> dismissed_at;  // from the meeting row
};

// A stored entry: numbers start_s, end_s, speech_s, a non-negative integer
// chunks and a string reason; none otherwise.
std::optional<TranscriptGap> parse_transcript_gap_entry(const nlohmann::ordered_json& entry);
// The valid gaps and the live transcription settings of the folder's
// metadata.json; a missing or unreadable file reads as nothing. Never fails.
TranscriptGapInfo read_transcript_gap_info(const std::filesystem::path& meeting_folder);
// {"gaps":[{"startS","endS","speechS","chunks","reason"}],"transcription":{...}|null,"dismissedAt":...|null}
std::string serialize_transcript_gap_info(const TranscriptGapInfo& info);

// The speech a running recording has sent to transcription, kept beside the
// meeting's files (".transcription-queue"), so that a run that ends without
// its stop (a kill, a crash, a power cut) leaves behind which speech was
// never transcribed: the next start records it as the meeting's transcript
// gaps (`untranscribed_in_queue`). The stop records its own gaps and removes
// the file. One line per speech chunk, in queue order: "<start_s> <end_s>
// <chunks finished before it>\n", appended (no sync: a killed process loses
// nothing of it; a power cut its last second or so). Written from the
// transcription intake's thread; any thread may remove it.
class TranscriptionQueueJournal {
 public:
  // None when the file cannot be made (the recording goes on without it).
  static std::shared_ptr<TranscriptionQueueJournal> open(const std::filesystem::path& meeting_folder);
  ~TranscriptionQueueJournal();
  TranscriptionQueueJournal(const TranscriptionQueueJournal&) = delete;
  TranscriptionQueueJournal& operator=(const TranscriptionQueueJournal&) = delete;
  void queued(double start_s, double end_s, std::uint64_t finished_before);
  void remove();

 private:
  TranscriptionQueueJournal(std::filesystem::path file, int fd) : file_(std::move(file)), fd_(fd) {}
  std::mutex mu_;
  std::filesystem::path file_;
  int fd_ = -1;  // guarded by mu_
};
inline constexpr const char* kTranscriptionQueueFile = ".transcription-queue";

// The stretches of a folder's queue journal that were never transcribed,
// each a gap of `reason`: the chunks from the last one known finished on
// that no segment of `segments` overlaps, runs of consecutive ones together.
// None without a journal (or when it is unreadable: nothing is invented).
std::vector<TranscriptGap> untranscribed_in_queue(const std::filesystem::path& meeting_folder,
                                                  std::span<const database::TranscriptSegment> segments,
                                                  const std::string& reason);

// The end of a killed run's audio that its queue journal never reached:
// the phrase under way at the kill was never queued. From the last moment
// transcribed, queued or already a gap (`gaps`) to `audio_s`, the end of
// the meeting's rebuilt audio, as a gap of `reason` (its speech the whole
// stretch, its chunks 0). None without a journal, or when that stretch is
// shorter than `kMinUntranscribedTailS`.
inline constexpr double kMinUntranscribedTailS = 1.0;
std::optional<TranscriptGap> untranscribed_tail(const std::filesystem::path& meeting_folder,
                                                std::span<const database::TranscriptSegment> segments,
                                                std::span<const TranscriptGap> gaps, double audio_s,
                                                const std::string& reason);

}  // namespace corvane::audio::persistence
