/*
 * Turns the text a transcription service sends back into typed records, and one HTTP exchange into
 * a transcript or an error. The readers report malformed JSON as an error value instead of
 * throwing, which lets the interpretation of a success body try the detailed form, then the
 * minimal one, then plain text. Each successful path also records how many words came back and
 * whether usable word timings were lacking. Error statuses are settled before the body is read as
 * a transcript.
 */
#include "audio/transcription/reply.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "audio/transcription/telemetry.hpp"
#include "core/log.hpp"
#include "core/record_reader.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"

namespace corvane::audio::transcription {

namespace {

using json = nlohmann::ordered_json;
constexpr const char* kTarget = "app_lib::audio::transcription::batch::openai_compatible";
constexpr std::size_t kErrorExcerptChars = 200;

constexpr std::string_view kRateLimited =
    "Rate limited by the transcription provider: too many requests. Please wait a minute and try again.";
constexpr std::string_view kAuthFailed = "Authentication failed: invalid API key";
constexpr std::string_view kEmptyBody = "Empty response from transcription API";
constexpr std::string_view kHtmlBody =
    "Received HTML instead of transcription. The API server may be behind a proxy or down for maintenance.";
// Answers that are neither of the service's forms nor text: kept as a line
// they would put bytes or half a JSON reply into the transcript.
constexpr std::string_view kNotText = "Unreadable response from transcription API: it is not UTF-8 text";
constexpr std::string_view kBrokenJson =
    "Unreadable response from transcription API: its JSON is cut short or is not a transcription";

template <class T, class F>
std::vector<T> read_list(const json& v, F item) {
  // An element that breaks a rule throws out of the loop, so one bad entry fails the whole list
  // rather than being skipped.
  if (!v.is_array()) rec::fail_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(item(e));
  return out;
}

TranscriptionSegment read_segment(const json& v) {
  rec::ObjectReader r(v, "TranscriptionSegment",
                      {"text", "start", "end", "avg_logprob", "compression_ratio", "no_speech_prob"});
  TranscriptionSegment s;
  s.text = r.req("text", rec::read_string);
  s.start = r.req("start", rec::read_f64);
  s.end = r.req("end", rec::read_f64);
  s.avg_logprob = r.opt("avg_logprob", rec::read_f64);
  s.compression_ratio = r.opt("compression_ratio", rec::read_f64);
  s.no_speech_prob = r.opt("no_speech_prob", rec::read_f64);
  return s;
}

TranscriptionWord read_word(const json& v) {
  rec::ObjectReader r(v, "TranscriptionWord", {"word", "start", "end"});
  TranscriptionWord w;
  w.word = r.req("word", rec::read_string);
  // Timings are optional for a word but required for a segment: a word without them is dropped
  // later, while a segment without them makes the detailed reading fail.
  w.start = r.opt("start", rec::read_f64);
  w.end = r.opt("end", rec::read_f64);
  return w;
}

// Runs one reader over the text; a broken rule becomes the error message.
template <class F>
auto read_text(std::string_view text, F reader) -> Result<decltype(reader(std::declval<const json&>()))> {
  // Exceptions of the record rules and of the JSON library end here as error values;
  // parse_transcription_response depends on that to move on to the next form.
  try {
    return rec::read_text(text, reader);
  } catch (const RecordError& e) {
    return Error::invalid(e.what());
  } catch (const json::exception& e) {
    return Error::invalid(e.what());
  }
}

// Mean of the segments' scores weighted by their lengths; only segments with
// avg_logprob count.
std::optional<float> reply_confidence(const std::vector<TranscriptionSegment>& segments) {
  double weight_sum = 0;
  double score_sum = 0;
  for (const auto& s : segments) {
    if (!s.avg_logprob) continue;
    // The floor keeps a segment of zero or negative length from getting a zero or negative weight.
    const double w = std::max(s.end - s.start, 0.001);
    // Maps a log probability of -2 or less to 0 and of 0 or more to 1, linearly between. A segment
    // of 3 s at -0.5 scores 0.75 and one of 1 s at -1.5 scores 0.25, so the reply gets (2.25 +
    // 0.25) / 4 = 0.625.
    float score = static_cast<float>((std::min(std::max(*s.avg_logprob, -2.0), 0.0) + 2.0) * 0.5);
    score = std::clamp(score, 0.0f, 1.0f);
    weight_sum += w;
    score_sum += static_cast<double>(score) * w;
  }
  // No segment carried a score, which is reported as unknown rather than as zero confidence.
  if (weight_sum <= 0) return std::nullopt;
  return static_cast<float>(score_sum / weight_sum);
}

}  // namespace

Result<VerboseTranscriptionResponse> read_verbose_response(std::string_view text) {
  return read_text(text, [](const json& v) {
    rec::ObjectReader r(v, "VerboseTranscriptionResponse", {"text", "segments", "words", "language", "duration"});
    VerboseTranscriptionResponse out;
    // This is the one required field. A body of just {"text": "hi"} is therefore accepted here,
    // with empty lists.
    out.text = r.req("text", rec::read_string);
    out.segments = r.opt("segments", [](const json& x) { return read_list<TranscriptionSegment>(x, read_segment); })
                       .value_or(std::vector<TranscriptionSegment>{});
    out.words = r.opt("words", [](const json& x) { return read_list<TranscriptionWord>(x, read_word); })
                    .value_or(std::vector<TranscriptionWord>{});
    out.language = r.opt("language", rec::read_string);
    out.duration = r.opt("duration", rec::read_f64);
    return out;
  });
}

Result<SimpleResponse> read_simple_response(std::string_view text) {
  return read_text(text, [](const json& v) {
    rec::ObjectReader r(v, "SimpleResponse", {"text"});
    return SimpleResponse{r.req("text", rec::read_string)};
  });
}

Result<ModelsResponse> read_models_response(std::string_view text) {
  return read_text(text, [](const json& v) {
    rec::ObjectReader r(v, "ModelsResponse", {"data"});
    ModelsResponse out;
    out.ids = read_list<std::string>(r.need("data"), [](const json& e) {
      rec::ObjectReader entry(e, "ModelEntry", {"id"});
      return entry.req("id", rec::read_string);
    });
    return out;
  });
}

bool is_transcription_model_id(std::string_view id) {
  static constexpr std::array<std::string_view, 7> kKeep = {"whisper", "audio",    "transcri", "speech",
                                                            "stt",     "parakeet", "canary"};
  static constexpr std::array<std::string_view, 7> kDropPrefixes = {"chatgpt-", "o1-",  "o3-",  "o4-",
                                                                    "dall-e",   "tts-", "text-"};
  const std::string lower = text::to_lower(id);
  auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  // An id must first contain one of the speech terms, then survive the prefix rules.
  // "text-to-speech" contains "speech" but falls to the "text-" prefix; "gpt-4o-audio-preview"
  // contains "audio" but fails the stricter gpt- rule, which "gpt-4o-transcribe" passes. Prefixes
  // count at the start alone, so "openai/whisper-1" is kept.
  if (std::none_of(kKeep.begin(), kKeep.end(), has)) return false;
  for (auto prefix : kDropPrefixes)
    if (lower.starts_with(prefix)) return false;
  if (lower.starts_with("gpt-")) return has("transcri") || has("whisper");
  return true;
}

std::string redacted_error_excerpt(std::string_view body) {
  // The limit counts characters and is converted to a byte length, so that the cut does not split
  // a multi-byte character.
  const std::string_view head = body.substr(0, text::prefix_bytes_for_chars(body, kErrorExcerptChars));
  return redact_secrets(redact_urls(head));
}

TxResult<EngineTranscript> parse_transcription_response(long status, std::string_view body) {
  // These two statuses have to be tested before the general check for 400 and above, which would
  // otherwise catch them.
  if (status == 429) return TranscriptionError::engine_failed(std::string(kRateLimited));
  if (status == 401) return TranscriptionError::engine_failed(std::string(kAuthFailed));
  if (status >= 400)
    return TranscriptionError::engine_failed("API error (HTTP " + std::to_string(status) +
                                             "): " + redacted_error_excerpt(body));

  if (auto verbose = read_verbose_response(body)) {
    EngineTranscript out;
    out.text = std::string(text::trim(verbose->text));
    out.confidence = reply_confidence(verbose->segments);
    const std::size_t total = verbose->words.size();
    std::vector<WordTiming> kept;
    for (const auto& w : verbose->words)
      if (w.start && w.end) kept.push_back({w.word, *w.start, *w.end, std::nullopt});
    // With 10 words of which 2 lack an end time, 8 are kept, 2 are reported as dropped, and the
    // telemetry total is still 10. If none is kept, `out.words` stays as constructed and the reply
    // counts as degraded, but the text is still returned.
    const std::size_t dropped = total - kept.size();
    if (dropped > 0) CV_WARN(kTarget, "openai-compat: dropped {}/{} words with missing start/end timing", dropped, total);
    if (!kept.empty()) {
      out.words = std::move(kept);
    } else {
      count_word_timestamps_degraded(kBatchTelemetryLabel,
                                     "verbose_json response contained no usable word timestamps; degraded to text-only");
    }
    count_word_timestamps_total(kBatchTelemetryLabel, total);
    CV_DEBUG(kTarget, "Parsed verbose response: {} chars, {} segments, {} words, confidence: {}", out.text.size(),
             verbose->segments.size(), total,
             out.confidence ? fmt::format("Some({})", *out.confidence) : std::string("None"));
    return out;
  }

  // Reached when the detailed reading failed, for example because a segment has no start time. The
  // text can still be used, so the bad extras cost the timings and the confidence but not the
  // transcript.
  if (auto simple = read_simple_response(body)) {
    EngineTranscript out;
    out.text = std::string(text::trim(simple->text));
    CV_DEBUG(kTarget, "Parsed simple JSON response: {} chars", out.text.size());
    count_word_timestamps_degraded(kBatchTelemetryLabel,
                                   "plain JSON response (no verbose_json); word timestamps unavailable");
    count_word_timestamps_total(kBatchTelemetryLabel, 0);
    return out;
  }

  const std::string_view t = text::trim(body);
  // The empty check comes first because front() below needs at least one character.
  if (t.empty()) return TranscriptionError::engine_failed(std::string(kEmptyBody));
  if (!text::is_valid_utf8(t)) return TranscriptionError::engine_failed(std::string(kNotText));
  if (t.front() == '{' || t.front() == '[') return TranscriptionError::engine_failed(std::string(kBrokenJson));
  // The longest marker, "<!doctype", has 9 characters, so 16 bytes are enough and a long
  // transcript is not lowercased as a whole. A shorter body is simply taken entire.
  const std::string lower = text::ascii_lower(t.substr(0, 16));
  if (lower.starts_with("<html") || lower.starts_with("<!doctype") || lower.starts_with("<head"))
    return TranscriptionError::engine_failed(std::string(kHtmlBody));
  CV_DEBUG(kTarget, "Treating response as plain text: {} chars", t.size());
  count_word_timestamps_degraded(kBatchTelemetryLabel, "plain text response; word timestamps unavailable");
  count_word_timestamps_total(kBatchTelemetryLabel, 0);
  EngineTranscript out;
  out.text = std::string(t);
  return out;
}

}  // namespace corvane::audio::transcription
