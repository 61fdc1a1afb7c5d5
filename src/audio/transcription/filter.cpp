/*
 * Screens one transcript line at a time: emptiness, confidence, known phrases and repeats are
 * tested in that order, and the first failure names the reason. Only a line that passes every test
 * enters the memory of recent lines, so a rejected one pushes nothing out.
 */
#include "audio/transcription/filter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/unicode_text.hpp"

namespace corvane::audio::transcription {

namespace {

constexpr std::array<std::string_view, 20> kHallucinationPhrases = {
    "you",   "thank you", "thanks for watching", "please subscribe", "like and subscribe", "music playing",
    "applause", "laughter", "...", "♪", "♫", "bye", "bye bye", "goodbye", "the end",
    "ご視聴ありがとうございました", "視聴ありがとうございました", "字幕", "字幕by", "감사합니다"};

// The marks trim_end_text strips from the end of a text.
constexpr std::array<std::string_view, 10> kTrailingMarks = {"!", ",", ".", ";", "?", "！", "，", "？", "、", "。"};

// The phrases pass through the same normalisation as the lines, so both sides compare alike. "..."
// becomes an empty string here, which is why a line of marks only, such as "?!", is rejected as a
// pattern.
const std::vector<std::string>& normalised_phrases() {
  static const std::vector<std::string> phrases = [] {
    std::vector<std::string> out;
    for (auto p : kHallucinationPhrases) out.push_back(trim_end_text(p));
    return out;
  }();
  return phrases;
}

}  // namespace

std::string trim_end_text(std::string_view text) {
  std::string_view t = text::trim(text);
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (auto mark : kTrailingMarks) {
      if (t.ends_with(mark)) {
        t.remove_suffix(mark.size());
        stripped = true;
        break;
      }
    }
  }
  return text::to_lower(t);
}

Result<std::string, Rejection> SegmentFilter::check(std::string_view text, std::optional<float> confidence) {
  const std::string t(text::trim(text));
  if (t.empty()) return Rejection{"empty text"};
  // A missing confidence passes, and so does exactly 0.3.
  if (confidence && *confidence < kMinConfidence)
    return Rejection{fmt::format("low confidence: {:.2f} < {:.2f}", *confidence, kMinConfidence)};
  const std::string normalised = trim_end_text(t);
  const auto& phrases = normalised_phrases();
  if (std::find(phrases.begin(), phrases.end(), normalised) != phrases.end())
    return Rejection{"hallucination pattern"};
  // Unlike the phrase test, this key keeps its punctuation: "Okay." and "okay" count as different
  // lines.
  std::string key = text::to_lower(t);
  if (std::find(recent_.begin(), recent_.end(), key) != recent_.end())
    return Rejection{"duplicate of recent emission"};
  recent_.push_back(std::move(key));
  while (recent_.size() > kMaxRecent) recent_.pop_front();
  return t;
}

}  // namespace corvane::audio::transcription
