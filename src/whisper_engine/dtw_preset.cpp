/*
 * Picks the attention heads for DTW word times from a model's name, checks them against the
 * decoder's shape, and turns timed tokens into words. A mode from dtw_mode_for_model has to pass
 * dtw_mode_misfit before a context may use it. After decoding, build_word_timings makes the words
 * and reconcile_word_timings adjusts their number to the cleaned text. The functions share no
 * changing state; besides their results they write log warnings, and
 * suppress_early_timestamp_logits changes the caller's logits in place.
 */
#include "whisper_engine/dtw_preset.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/log.hpp"
#include "core/unicode_text.hpp"
#include "whisper_engine/text.hpp"

namespace corvane::whisper_engine {

namespace {

constexpr const char* kDtwLog = "app_lib::whisper_engine::dtw_preset";
constexpr const char* kEngineLog = "app_lib::whisper_engine::whisper_engine";
// whisper.cpp's time unit: 10 ms.
constexpr double kSecondsPerTick = 0.01;
// Timestamp tokens after the first that the early-timestamp rule blocks (0.02 s .. 0.14 s).
constexpr std::int32_t kBlockedEarlyTimestamps = 7;

bool contains_any(const std::string& s, std::initializer_list<std::string_view> pieces) {
  for (auto p : pieces)
    if (s.find(p) != std::string::npos) return true;
  return false;
}

// Vertical tab is not in the set, unlike in std::isspace.
bool is_ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The text decoders of the models the presets were found in: every head of a
// preset lies inside them.
constexpr TextDecoderShape kTinyDecoder{4, 6};
constexpr TextDecoderShape kBaseDecoder{6, 8};
constexpr TextDecoderShape kSmallDecoder{12, 12};
constexpr TextDecoderShape kMediumDecoder{24, 16};
constexpr TextDecoderShape kLargeDecoder{32, 20};

TextDecoderShape preset_decoder(DtwPreset p) {
  switch (p) {
    case DtwPreset::TinyEn:
    case DtwPreset::Tiny: return kTinyDecoder;
    case DtwPreset::BaseEn:
    case DtwPreset::Base: return kBaseDecoder;
    case DtwPreset::SmallEn:
    case DtwPreset::Small: return kSmallDecoder;
    case DtwPreset::MediumEn:
    case DtwPreset::Medium: return kMediumDecoder;
    case DtwPreset::LargeV1:
    case DtwPreset::LargeV2:
    case DtwPreset::LargeV3: return kLargeDecoder;
  }
  // A value outside the enumerators asks for the largest shape, so dtw_mode_misfit refuses it on
  // smaller decoders.
  return kLargeDecoder;
}

}  // namespace

std::string_view to_string(DtwPreset p) {
  // Indexed by the enumerator's value: order and count must follow DtwPreset, which has 11
  // entries.
  static constexpr std::array<std::string_view, 11> names = {"TinyEn",   "Tiny",   "BaseEn",  "Base",
                                                             "SmallEn",  "Small",  "MediumEn", "Medium",
                                                             "LargeV1",  "LargeV2", "LargeV3"};
  return names[static_cast<std::size_t>(p)];
}

std::string debug_text(const DtwMode& mode) {
  if (const auto* p = std::get_if<DtwPreset>(&mode)) return fmt::format("Preset({})", to_string(*p));
  std::string out = "CustomHeads([";
  const auto& heads = std::get<std::vector<AlignmentHead>>(mode);
  for (std::size_t i = 0; i < heads.size(); ++i)
    out += fmt::format("{}({}, {})", i ? ", " : "", heads[i].text_layer, heads[i].head);
  return out + "])";
}

const std::vector<AlignmentHead>& large_v3_turbo_heads() {
  // Pairs are zero-based layer and head. The highest, (3, 14), needs 4 layers and 15 heads to pass
  // dtw_mode_misfit.
  static const std::vector<AlignmentHead> heads = {{2, 4}, {2, 11}, {3, 3}, {3, 6}, {3, 11}, {3, 14}};
  return heads;
}

std::optional<DtwPreset> dtw_preset_for_model(std::string_view model_name) {
  const std::string n = text::ascii_lower(model_name);
  // The first match wins, so narrow names come before wide ones. "ggml-base.en.bin" contains
  // "base" too and would get the multilingual preset if that were tested first.
  if (contains_any(n, {"tiny.en", "tiny-en", "ggml-tiny.en"})) return DtwPreset::TinyEn;
  if (contains_any(n, {"base.en", "base-en", "ggml-base.en"})) return DtwPreset::BaseEn;
  if (contains_any(n, {"small.en", "small-en", "ggml-small.en"})) return DtwPreset::SmallEn;
  if (contains_any(n, {"medium.en", "medium-en", "ggml-medium.en"})) return DtwPreset::MediumEn;
  // Must stay ahead of the large-v3 test: "large-v3-turbo" contains "large-v3" but has a much
  // shorter decoder than the preset's heads assume.
  if (contains_any(n, {"distil", "turbo", "large-v3-turbo"})) return std::nullopt;
  if (contains_any(n, {"large-v3", "largev3", "ggml-large-v3"})) return DtwPreset::LargeV3;
  if (contains_any(n, {"large-v2", "largev2", "ggml-large-v2"})) return DtwPreset::LargeV2;
  if (contains_any(n, {"large-v1", "largev1", "ggml-large-v1"})) return DtwPreset::LargeV1;
  // A large model without a recognised version number is treated as v2.
  if (contains_any(n, {"large"})) return DtwPreset::LargeV2;
  if (contains_any(n, {"tiny"})) return DtwPreset::Tiny;
  if (contains_any(n, {"base"})) return DtwPreset::Base;
  if (contains_any(n, {"small"})) return DtwPreset::Small;
  if (contains_any(n, {"medium"})) return DtwPreset::Medium;
  return std::nullopt;
}

std::optional<DtwMode> dtw_mode_for_model(std::string_view model_name) {
  const std::string n = text::ascii_lower(model_name);
  // Tested before the preset lookup, because "distil-medium.en" would match "medium.en" there and
  // get heads of the undistilled model.
  if (n.find("distil") != std::string::npos) return std::nullopt;
  // Needs the full name: one with just "turbo" goes on to the lookup, which returns nothing for
  // it.
  if (n.find("large-v3-turbo") != std::string::npos) return DtwMode{large_v3_turbo_heads()};
  if (auto p = dtw_preset_for_model(model_name)) return DtwMode{*p};
  return std::nullopt;
}

std::optional<std::string> dtw_mode_misfit(const DtwMode& mode, const TextDecoderShape& shape) {
  if (const auto* p = std::get_if<DtwPreset>(&mode)) {
    const TextDecoderShape need = preset_decoder(*p);
    // Larger decoders pass as well. Tiny needs 4 layers and 6 heads, so it fits a decoder of 6 and
    // 8, whereas Base does not fit one of 4 and 6.
    if (shape.layers >= need.layers && shape.heads >= need.heads) return std::nullopt;
    return fmt::format(
        "the {} alignment heads need a text decoder of at least {} layers and {} heads; the model has {} layers and "
        "{} heads",
        to_string(*p), need.layers, need.heads, shape.layers, shape.heads);
  }
  // The first head outside the decoder ends the check and is named in the message; an empty list
  // fits.
  for (const auto& h : std::get<std::vector<AlignmentHead>>(mode)) {
    if (h.text_layer >= 0 && h.text_layer < shape.layers && h.head >= 0 && h.head < shape.heads) continue;
    return fmt::format("the alignment head ({}, {}) is outside the model's text decoder of {} layers and {} heads",
                       h.text_layer, h.head, shape.layers, shape.heads);
  }
  return std::nullopt;
}

std::vector<WordTiming> build_word_timings(const std::vector<TimedToken>& tokens,
                                           const std::vector<std::string>& texts, std::int32_t eot_id) {
  std::vector<WordTiming> words;
  const std::size_t n = std::min(tokens.size(), texts.size());
  std::string buffer;
  double word_start = 0;
  double previous = std::numeric_limits<double>::quiet_NaN();
  bool any_taken = false;
  std::size_t fallbacks = 0;

  auto close_word = [&] {
    std::string_view w = text::trim(buffer);
    if (!w.empty() && any_taken) {
      // A word ends at the time of its last token. DTW times can run backwards, and max keeps the
      // end from preceding the start: start 0.50 with a last token at 0.48 ends at 0.50.
      const double end = std::isnan(previous) ? word_start : std::max(word_start, previous);
      words.push_back(WordTiming{std::string(w), word_start, end, std::nullopt});
    }
    buffer.clear();
  };

  for (std::size_t i = 0; i < n; ++i) {
    const auto& tok = tokens[i];
    const std::string& t = texts[i];
    // Tokens skipped here and on the next test leave `previous` alone, so a closing timestamp
    // token does not stretch the last word.
    if (tok.id >= eot_id) continue;
    if (t.size() >= 2 && t.compare(0, 2, "<|") == 0) continue;
    double time = 0;
    if (tok.t_dtw >= 0) {
      time = static_cast<double>(tok.t_dtw) * kSecondsPerTick;
    } else {
      ++fallbacks;
      time = static_cast<double>(std::max<std::int64_t>(tok.t0, 0)) * kSecondsPerTick;
    }
    // Leading whitespace marks a new word; other tokens continue the current one. " Hel", "lo", "
    // you" at ticks 10, 20, 45 give "Hello" from 0.10 to 0.20 and "you" from 0.45 to 0.45.
    const bool starts_word = !t.empty() && is_ascii_space(t.front());
    if (starts_word && !buffer.empty()) {
      close_word();
      word_start = time;
    } else if (!any_taken) {
      word_start = time;
    }
    std::size_t skip = 0;
    while (skip < t.size() && is_ascii_space(t[skip])) ++skip;
    buffer.append(t, skip);
    previous = time;
    any_taken = true;
  }
  // No later token closes the last word, so it is closed here.
  close_word();
  if (fallbacks > 0)
    CV_WARN(kDtwLog, "transcription.word_timestamps.degraded_count.whisper: {} tokens fell back from t_dtw to t0",
            fallbacks);
  return words;
}

std::vector<WordTiming> reconcile_word_timings(std::vector<WordTiming> timings, std::string_view cleaned_text) {
  if (timings.empty()) return timings;
  const auto cleaned = split_words(cleaned_text);
  const std::size_t t = timings.size();
  const std::size_t w = cleaned.size();
  // Just the counts are compared, so the timings keep their own spelling even where the cleaned
  // text differs.
  if (t == w) return timings;
  if (w == 0) {
    CV_WARN(kEngineLog,
            "FIX-PK2: cleaned transcript empty but {} word timing(s) present; dropping all "
            "[transcription.word_timestamps.reconciled.whisper]",
            t);
    return {};
  }
  if (w > t) {
    CV_WARN(kEngineLog,
            "FIX-PK2: {} word timing(s) vs {} cleaned word(s); padding {} placeholder(s) "
            "[transcription.word_timestamps.reconciled.whisper]",
            t, w, w - t);
    // Taken before the list grows. With 2 timings ending at 1.5 s and 4 cleaned words, entries 3
    // and 4 run from 1.5 to 1.5. The first 2 keep their times and take the cleaned words by
    // position.
    const double last_end = timings.back().endSec;
    for (std::size_t i = 0; i < t; ++i) timings[i].word = std::string(cleaned[i]);
    for (std::size_t i = t; i < w; ++i) timings.push_back(WordTiming{std::string(cleaned[i]), last_end, last_end, {}});
    return timings;
  }
  CV_WARN(kEngineLog,
          "FIX-PK2: {} word timing(s) vs {} cleaned word(s); trimming trailing {} "
          "[transcription.word_timestamps.reconciled.whisper]",
          t, w, t - w);
  // The remaining entries keep both their words and times: 5 timings against 3 cleaned words lose
  // the last 2.
  timings.resize(w);
  return timings;
}

void suppress_early_timestamp_logits(float* logits, std::int32_t n_vocab, std::int32_t token_beg) {
  if (!logits || n_vocab < 1 || token_beg < 0) return;
  // token_beg itself stays possible, so a segment may still start at 0.00 s. With token_beg 100
  // and n_vocab 105, the ids 101 to 104 are blocked.
  for (std::int32_t id = token_beg + 1; id <= token_beg + kBlockedEarlyTimestamps && id < n_vocab; ++id)
    logits[id] = -std::numeric_limits<float>::infinity();
}

}  // namespace corvane::whisper_engine
