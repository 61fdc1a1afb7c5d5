#pragma once
// The small decisions an import or a retranscription takes: how long audio
// must be, which words belong to which transcribed unit, where a span
// retranscription cuts the stored transcript and which speech it transcribes,
// what of the stored rows stays and how old and new rows are merged, which new speaker a label the user
// gave carries over to, and how engine output becomes stored segments.
//
// Pure functions (apart from a few log lines and the clock read for segment
// time stamps); any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture/vad/speech_segment.hpp"
#include "core/result.hpp"
#include "database/records.hpp"

namespace corvane::imports {

using database::TranscriptSegment;
using database::WordTiming;

// 4000 samples (250 ms at 16 kHz) or more; else "{label} is too short for
// speech detection and transcription. Minimum duration is 250ms (received
// about {ms}ms)."
[[nodiscard]] Status check_min_speech_duration(std::size_t samples, const std::string& label);

// A transcribed unit: its text and span in milliseconds of the recording.
struct TranscribedUnit {
  std::string text;
  double start_ms = 0.0;
  double end_ms = 0.0;
  float confidence = 0.0f;
};

// Gives every word (recording seconds) to exactly one unit: the unit whose
// [start, end) holds the word's start (the later one on a shared boundary or
// an overlap), else the nearest unit, so no word is lost. One entry per unit,
// none when it got no word; all none when there are no words.
std::vector<std::optional<std::vector<WordTiming>>> assign_words_to_segments(const std::vector<WordTiming>& words,
                                                                            const std::vector<TranscribedUnit>& units);

// Stored segments for the units ("transcript-" + UUID v4 ids, trimmed text,
// the time now in RFC 3339 "+00:00", seconds), with the word lists moved in;
// the two lists must be of equal length. Sequence ids are numbered from
// `first_sequence_id` in unit order.
std::vector<TranscriptSegment> build_transcript_segments(const std::vector<TranscribedUnit>& units,
                                                         std::vector<std::optional<std::vector<WordTiming>>> words,
                                                         std::uint64_t first_sequence_id);

// ---- span retranscription ----

using audio::capture::vad::SpeechSegment;

// Where a retranscription from a time divides the stored transcript: every
// stored word before `at` stays, once; the new run's words from `at` on
// replace the rest. `at` is the span start moved back until no stored word
// straddles it and no stored row without word times does (that row is
// transcribed again whole). The new speech starts at `speech_from`: up to
// 0.5 s before `at`, so the engine hears the first word whole, but never
// before the end of a word (or a row without words) that stays.
struct SpanCut {
  double at = 0.0;
  double speech_from = 0.0;
  bool operator==(const SpanCut&) const = default;
};
// `stored`: every stored form of the transcript (the library's rows and the
// folder's entries), read alike.
SpanCut plan_span_cut(double span_start_s, const std::vector<TranscriptSegment>& stored);
// What of a stored row stays before a cut that plan_span_cut made for it:
// the row whole when it ends by the cut or has no times; nothing when it
// starts at or after the cut, or when its words before the cut were written
// with no text; else the row up to the cut: its words before the cut, the
// part of its text they were written with, its end at the last of them.
std::optional<TranscriptSegment> keep_before_cut(TranscriptSegment row, double at);

// Drops the speech that ends by `from_s` (seconds); cuts the front of a
// segment that straddles it.
std::vector<SpeechSegment> trim_speech_segments_to_span(std::vector<SpeechSegment> segments, double from_s);
// Success with speech, or with a span start before the end of the audio (the
// span then has nothing new); else "No speech detected in audio file".
[[nodiscard]] Status ensure_speech_detected(std::size_t count, std::optional<double> span_start_s,
                                            double duration_seconds);
// Whether at least half of `row`'s span lies inside the union of the spans
// of `existing` (rows with both times); a row without a positive span never
// is.
bool is_covered_by_existing(const TranscriptSegment& row, const std::vector<TranscriptSegment>& existing);
// The kept old rows and the new rows in one list by start time; old before
// new on equal starts; an old row without a start keeps its place after the
// row it followed.
std::vector<TranscriptSegment> merge_segments_by_start(std::vector<TranscriptSegment> kept,
                                                       const std::vector<TranscriptSegment>& fresh);

// ---- the cancel code of a retranscription's speaker step ----
// "retranscription_diarization_cancelled" for exactly "Retranscription cancelled".
std::optional<std::string> retranscription_cancel_code(const std::string& error);

// ---- the engine ----

enum class LocalEngine { Whisper, Parakeet };
// whisper/localwhisper -> Whisper, parakeet -> Parakeet (trimmed, ASCII case
// folded); none for anything else.
std::optional<LocalEngine> local_engine_kind(const std::string& provider);

}  // namespace corvane::imports
