/*
 * Turns engine output into stored transcript rows and joins a span's new rows to the stored ones.
 * For new text, assign_words_to_segments returns one entry per unit and build_transcript_segments
 * consumes that list index by index. For a span, plan_span_cut chooses the cut, using
 * keep_before_cut to see which words would stay, and its speech_from is the kind of value
 * trim_speech_segments_to_span takes. The functions share no mutable state, so order matters only
 * through the values passed on. Stored rows and words are in seconds, units and speech segments in
 * milliseconds, hence the factors of 1000.
 */
#include "imports/routines.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/time_format.hpp"
#include "core/unicode_text.hpp"
#include "speakers/align.hpp"

namespace corvane::imports {

namespace {
constexpr const char* kLog = "app_lib::audio::retranscription";
constexpr std::size_t kMinSpeechSamples = 4000;
// The new speech of a span starts this much before its cut, where no kept word lies.
constexpr double kSpanLeadIn = 0.5;

std::string now_rfc3339() {
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return format_rfc3339_utc(now, "+00:00");
}

}  // namespace

Status check_min_speech_duration(std::size_t samples, const std::string& label) {
  if (samples >= kMinSpeechSamples) return ok_status();
  // 1600 samples give 100 ms. Only counts below 4000 get here, so the value is at most 250 and the
  // clamp on the next line does not change it.
  const double ms = std::round(static_cast<double>(samples) / 16000.0 * 1000.0);
  const auto whole = static_cast<std::uint64_t>(std::min(ms, static_cast<double>(UINT32_MAX)));
  return Error::invalid(fmt::format(
      "{} is too short for speech detection and transcription. Minimum duration is 250ms (received about {}ms).",
      label, whole));
}

std::vector<std::optional<std::vector<WordTiming>>> assign_words_to_segments(
    const std::vector<WordTiming>& words, const std::vector<TranscribedUnit>& units) {
  std::vector<std::optional<std::vector<WordTiming>>> out(units.size());
  if (words.empty() || units.empty()) return out;
  for (const auto& w : words) {
    const double t = w.start_sec;
    std::optional<std::size_t> home;
    // The unit that holds the word; the later one on a shared boundary.
    for (std::size_t i = 0; i < units.size(); ++i) {
      const double a = units[i].start_ms / 1000.0, b = units[i].end_ms / 1000.0;
      // Units 0-2000 ms and 1500-3000 ms both hold a word at 1.6 s; the second wins because its
      // start is later. With equal starts, >= lets the later index win.
      if (a <= t && t < b && (!home || units[i].start_ms >= units[*home].start_ms)) home = i;
    }
    // Else the nearest unit: a word the engine placed between two units is
    // kept with its neighbour rather than dropped.
    if (!home) {
      double best = std::numeric_limits<double>::infinity();
      for (std::size_t i = 0; i < units.size(); ++i) {
        const double a = units[i].start_ms / 1000.0, b = units[i].end_ms / 1000.0;
        // The word lies outside this unit, so it is either before the start or at or after the
        // end. The strict comparison below keeps the earlier unit on a tie: a word at 1.5 s
        // between units 0-1 s and 2-3 s goes to the first.
        const double gap = t < a ? a - t : t - b;
        if (gap < best) {
          best = gap;
          home = i;
        }
      }
    }
    if (!home) continue;  // only when every span is not a number
    // The list is created with its first word, so an empty optional still means that the unit got
    // none.
    if (!out[*home]) out[*home].emplace();
    out[*home]->push_back(w);
  }
  return out;
}

std::vector<TranscriptSegment> build_transcript_segments(const std::vector<TranscribedUnit>& units,
                                                         std::vector<std::optional<std::vector<WordTiming>>> words,
                                                         std::uint64_t first_sequence_id) {
  std::vector<TranscriptSegment> out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    TranscriptSegment s;
    s.id = "transcript-" + uuid_v4();
    s.text = std::string(text::trim(units[i].text));
    s.timestamp = now_rfc3339();
    const double a = units[i].start_ms / 1000.0;
    const double b = units[i].end_ms / 1000.0;
    s.audio_start_time = a;
    s.audio_end_time = b;
    s.duration = b - a;
    // Three units from 10 on get 10, 11 and 12. A unit whose text trims to nothing still takes a
    // row and a number.
    s.sequence_id = first_sequence_id + i;
    if (i < words.size()) s.words = std::move(words[i]);
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

struct Extent {
  double lo, hi;
};

// The stretch a stored row takes on the time line: its own times and its words'.
std::optional<Extent> extent_of(const TranscriptSegment& row) {
  std::optional<Extent> e;
  auto widen = [&](double lo, double hi) {
    if (!e) e = Extent{lo, hi};
    e->lo = std::min(e->lo, lo);
    e->hi = std::max(e->hi, hi);
  };
  // A row with only one of its two times adds nothing here; its extent then comes from its words
  // alone, or is empty without any.
  if (row.audio_start_time && row.audio_end_time) widen(*row.audio_start_time, *row.audio_end_time);
  if (row.words)
    for (const auto& w : *row.words) widen(w.start_sec, w.end_sec);
  return e;
}

// Words that can cut the row's text: at least one of them was written with text.
bool words_carry_text(const TranscriptSegment& row) {
  return row.words && std::any_of(row.words->begin(), row.words->end(),
                                  [](const WordTiming& w) { return !text::trim(w.word).empty(); });
}

}  // namespace

SpanCut plan_span_cut(double span_start_s, const std::vector<TranscriptSegment>& stored) {
  double at = span_start_s;
  // Each pass can only move the cut back, to a row's or a word's start:
  // a cut moved into another row or word is looked at again.
  for (;;) {
    // Example: the start is 10 s, row A spans 8-12 s without words, row B spans 5-9 s with a word
    // at 7.5-8.5 s. The first pass moves the cut to 8, the second to 7.5, the third finds nothing
    // to move. The loop ends because each move goes strictly back to one of finitely many starts.
    double moved = at;
    for (const auto& row : stored) {
      const auto e = extent_of(row);
      // Strict on both sides: a cut exactly on a row's edge does not split it.
      if (!e || !(e->lo < at && at < e->hi)) continue;
      if (!words_carry_text(row)) {
        moved = std::min(moved, e->lo);
        continue;
      }
      for (const auto& w : *row.words)
        if (w.start_sec < at && at < w.end_sec) moved = std::min(moved, w.start_sec);
    }
    if (!(moved < at)) break;
    at = moved;
  }
  // A cut at 10 s starts the speech at 9.5 s. A cut at 0.2 s gives -0.3, which trims nothing from
  // speech that starts at 0 or later.
  SpanCut cut{at, at - kSpanLeadIn};
  for (const auto& row : stored) {
    auto kept = keep_before_cut(row, at);
    if (!kept) continue;
    // If the last kept word ends at 9.8 s, the speech for a cut at 10 s starts there and not at
    // 9.5, or that word would be transcribed twice. Only ends up to the cut count, so speech_from
    // cannot pass it.
    if (const auto e = extent_of(*kept); e && e->hi <= at) cut.speech_from = std::max(cut.speech_from, e->hi);
  }
  return cut;
}

std::optional<TranscriptSegment> keep_before_cut(TranscriptSegment row, double at) {
  const auto e = extent_of(row);
  if (!e || e->hi <= at) return row;
  if (e->lo >= at) return std::nullopt;
  // A row the cut passes through without words to cut it at stays whole: a
  // cut made for this row never does that (see plan_span_cut).
  if (!words_carry_text(row)) return row;
  std::vector<WordTiming> kept;
  for (const auto& w : *row.words)
    if (w.start_sec < at) kept.push_back(w);
  if (kept.empty()) return std::nullopt;
  std::vector<std::string_view> texts;
  for (const auto& w : *row.words) texts.emplace_back(w.word);
  // The counts split all the words in two groups, {3, 2} when three of five stay, and only the
  // first group's text is used. The views in texts point into row.words, so that list must stay in
  // place until this call is done.
  auto text =
      std::move(speakers::cut_text_at_words(row.text, texts, {kept.size(), row.words->size() - kept.size()})[0]);
  if (text::trim(text).empty()) return std::nullopt;
  // Starting from the row's own start keeps the new end from falling before it. A row from 5 s
  // whose kept words end at 5.8 and 7.3 s now ends at 7.3 s.
  double end = row.audio_start_time.value_or(kept.front().start_sec);
  for (const auto& w : kept) end = std::max(end, w.end_sec);
  row.text = std::move(text);
  row.audio_end_time = end;
  if (row.audio_start_time) row.duration = end - *row.audio_start_time;
  row.words = std::move(kept);
  return row;
}

std::vector<SpeechSegment> trim_speech_segments_to_span(std::vector<SpeechSegment> segments, double from_s) {
  const double cut = from_s * 1000.0;
  std::vector<SpeechSegment> kept;
  for (auto& s : segments) {
    if (!(s.end_ms > cut)) continue;
    if (s.start_ms < cut) {
      const double n = static_cast<double>(s.samples.size());
      // A segment of 9000-11000 ms with 32000 samples and a cut at 9500 ms loses 32000 * 500 /
      // 2000 = 8000 samples from its front.
      double drop = std::round(n * (cut - s.start_ms) / (s.end_ms - s.start_ms));
      // clamp would let a NaN through, and converting a NaN to an integer is undefined behaviour.
      if (std::isnan(drop)) drop = 0;
      drop = std::clamp(drop, 0.0, n);
      s.samples.erase(s.samples.begin(), s.samples.begin() + static_cast<std::ptrdiff_t>(drop));
      s.start_ms = cut;
    }
    kept.push_back(std::move(s));
  }
  return kept;
}

Status ensure_speech_detected(std::size_t count, std::optional<double> span_start_s, double duration_seconds) {
  if (count >= 1) return ok_status();
  if (span_start_s && *span_start_s < duration_seconds) return ok_status();
  CV_WARN(kLog, "No speech detected in audio");
  return Error::not_found("No speech detected in audio file");
}

namespace {
// IEEE 754 total order of 64-bit floats (negative zero before positive zero).
bool total_less(double a, double b) {
  // For a negative number the shifted sign gives a mask of all bits but the sign, so larger
  // magnitudes sort lower. Unlike plain <, this also orders NaN, which a sort needs to stay well
  // defined.
  auto key = [](double v) {
    auto bits = std::bit_cast<std::int64_t>(v);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  };
  return key(a) < key(b);
}
}  // namespace

bool is_covered_by_existing(const TranscriptSegment& row, const std::vector<TranscriptSegment>& existing) {
  if (!row.audio_start_time || !row.audio_end_time) return false;
  const double lo = *row.audio_start_time, hi = *row.audio_end_time;
  if (!(hi > lo)) return false;
  std::vector<std::pair<double, double>> spans;
  for (const auto& e : existing)
    if (e.audio_start_time && e.audio_end_time) {
      const double a = std::max(lo, *e.audio_start_time), b = std::min(hi, *e.audio_end_time);
      if (b > a) spans.emplace_back(a, b);
    }
  // The sweep below counts overlaps once and needs the spans by start. For a row of 10-20 s and
  // existing rows of 8-13 s and 12-15 s, the clipped spans add 3 and 2 seconds; 5 * 2 >= 10, so
  // the row counts as covered.
  std::sort(spans.begin(), spans.end());
  double covered = 0, reach = lo;
  for (const auto& [a, b] : spans) {
    const double from = std::max(a, reach);
    if (b > from) covered += b - from;
    reach = std::max(reach, b);
  }
  return covered * 2 >= hi - lo;
}

std::vector<TranscriptSegment> merge_segments_by_start(std::vector<TranscriptSegment> kept,
                                                       const std::vector<TranscriptSegment>& fresh) {
  std::vector<TranscriptSegment> incoming(fresh.begin(), fresh.end());
  std::stable_sort(incoming.begin(), incoming.end(), [](const auto& x, const auto& y) {
    return total_less(x.audio_start_time.value_or(0.0), y.audio_start_time.value_or(0.0));
  });
  std::vector<TranscriptSegment> out;
  out.reserve(kept.size() + incoming.size());
  std::size_t j = 0;
  for (auto& row : kept) {
    // An untimed old row is not placed by time: it stays after the row it followed.
    if (row.audio_start_time) {
      // Kept starts 1 and 4 with new starts 3 and 4 give 1, 3, 4 (old), 4 (new). The kept rows are
      // not sorted here, so they must arrive in order; a new row without a start counts as 0.
      while (j < incoming.size() && total_less(incoming[j].audio_start_time.value_or(0.0), *row.audio_start_time))
        out.push_back(incoming[j++]);
    }
    out.push_back(std::move(row));
  }
  while (j < incoming.size()) out.push_back(incoming[j++]);
  return out;
}

std::optional<std::string> retranscription_cancel_code(const std::string& error) {
  if (error == "Retranscription cancelled") return std::string("retranscription_diarization_cancelled");
  return std::nullopt;
}

std::optional<LocalEngine> local_engine_kind(const std::string& provider) {
  const std::string n = text::ascii_lower(text::trim(provider));
  if (n == "whisper" || n == "localwhisper") return LocalEngine::Whisper;
  if (n == "parakeet") return LocalEngine::Parakeet;
  return std::nullopt;
}

}  // namespace corvane::imports
