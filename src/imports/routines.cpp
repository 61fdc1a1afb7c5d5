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

namespace corvane::imports {

namespace {
constexpr const char* kLog = "app_lib::audio::retranscription";
constexpr std::size_t kMinSpeechSamples = 4000;
constexpr double kSpanLeadIn = 0.5;

std::string now_rfc3339() {
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return format_rfc3339_utc(now, "+00:00");
}

}  // namespace

Status check_min_speech_duration(std::size_t samples, const std::string& label) {
  if (samples >= kMinSpeechSamples) return ok_status();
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
      if (a <= t && t < b && (!home || units[i].start_ms >= units[*home].start_ms)) home = i;
    }
    // Else the nearest unit: a word the engine placed between two units is
    // kept with its neighbour rather than dropped.
    if (!home) {
      double best = std::numeric_limits<double>::infinity();
      for (std::size_t i = 0; i < units.size(); ++i) {
        const double a = units[i].start_ms / 1000.0, b = units[i].end_ms / 1000.0;
        const double gap = t < a ? a - t : t - b;
        if (gap < best) {
          best = gap;
          home = i;
        }
      }
    }
    if (!home) continue;  // only when every span is not a number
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
    s.sequence_id = first_sequence_id + i;
    if (i < words.size()) s.words = std::move(words[i]);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<SpeechSegment> trim_speech_segments_to_span(std::vector<SpeechSegment> segments, double span_start_s) {
  const double cut = (span_start_s - kSpanLeadIn) * 1000.0;
  std::vector<SpeechSegment> kept;
  for (auto& s : segments) {
    if (!(s.end_ms > cut)) continue;
    if (s.start_ms < cut) {
      const double n = static_cast<double>(s.samples.size());
      double drop = std::round(n * (cut - s.start_ms) / (s.end_ms - s.start_ms));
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

bool is_mostly_covered(const TranscriptSegment& row, const std::vector<std::pair<double, double>>& intervals) {
  if (!row.audio_start_time || !row.audio_end_time) return false;
  const double t0 = *row.audio_start_time, t1 = *row.audio_end_time;
  if (!(t1 > t0)) return false;
  std::vector<std::pair<double, double>> clipped;
  for (const auto& [a, b] : intervals) {
    const double s = std::max(a, t0), e = std::min(b, t1);
    if (e > s) clipped.emplace_back(s, e);
  }
  std::stable_sort(clipped.begin(), clipped.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  double cursor = t0, sum = 0.0;
  for (const auto& [s, e] : clipped) {
    const double low = std::max(s, cursor);
    if (e > low) {
      sum += e - low;
      cursor = e;
    }
  }
  return 2.0 * sum >= t1 - t0;
}

namespace {
// IEEE 754 total order of 64-bit floats (negative zero before positive zero).
bool total_less(double a, double b) {
  auto key = [](double v) {
    auto bits = std::bit_cast<std::int64_t>(v);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  };
  return key(a) < key(b);
}
}  // namespace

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
