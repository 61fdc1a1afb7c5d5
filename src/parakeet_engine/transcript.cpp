#include "parakeet_engine/transcript.hpp"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "core/log.hpp"
#include "core/unicode_text.hpp"

namespace corvane::parakeet_engine {

namespace {

constexpr const char* kLog = "app_lib::parakeet_engine::model";
// Word times use the float frame length widened to double.
constexpr double kFrameSecondsWide = static_cast<double>(kFrameSeconds);

// A white-space character at the start, or one not followed by a word
// character (dropped); one followed by a word character (group 1: kept as a
// single space). Alternatives are tried left to right at each position.
const icu::RegexPattern& spacing_pattern() {
  static std::once_flag once;
  static std::unique_ptr<icu::RegexPattern> pattern;
  std::call_once(once, [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse{};
    pattern.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(R"(\A\s|\s\B|(\s)\b)"), 0, parse, status));
    // A fixed pattern: failing to compile it is a build fault, not a run-time condition.
    if (U_FAILURE(status)) std::abort();
  });
  return *pattern;
}

double frame_start(std::uint64_t frame) { return static_cast<double>(frame) * kFrameSecondsWide; }

}  // namespace

std::string clean_spacing(const std::string& raw) {
  const icu::UnicodeString in = icu::UnicodeString::fromUTF8(raw);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(spacing_pattern().matcher(in, status));
  if (U_FAILURE(status)) return raw;
  icu::UnicodeString out;
  int32_t copied = 0;
  while (m->find(status) && U_SUCCESS(status)) {
    const int32_t start = m->start(status);
    const int32_t end = m->end(status);
    out.append(in, copied, start - copied);
    if (m->start(1, status) >= 0) out.append(UChar(0x20));
    copied = end;
  }
  out.append(in, copied, in.length() - copied);
  std::string result;
  out.toUTF8String(result);
  return result;
}

ParakeetTranscript assemble_transcript(const std::vector<EmittedToken>& emitted,
                                       const std::vector<std::string>& vocab) {
  ParakeetTranscript t;
  // Pieces and frames stay paired: one entry per token that has a piece.
  std::vector<std::pair<const std::string*, std::uint64_t>> pieces;
  pieces.reserve(emitted.size());
  std::string raw;
  for (const auto& e : emitted) {
    if (e.id < 0 || static_cast<std::size_t>(e.id) >= vocab.size()) continue;
    const std::string& piece = vocab[static_cast<std::size_t>(e.id)];
    pieces.emplace_back(&piece, e.frame);
    raw += piece;
    t.tokens.push_back(piece);
    t.timestamps.push_back(static_cast<float>(e.frame) * kFrameSeconds);
  }
  t.text = clean_spacing(raw);

  // Words from the pieces: a piece that begins with white space starts a new word.
  std::vector<WordTiming> words;
  std::string current;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  auto close = [&] {
    words.push_back(WordTiming{current, frame_start(first), frame_start(last + 1), std::nullopt});
    current.clear();
  };
  for (const auto& [piece, frame] : pieces) {
    std::string_view p = *piece;
    if (p.empty()) continue;
    std::size_t pos = 0;
    const bool starts_with_space = text::is_unicode_space(text::next_code_point(p, pos));
    // Strip the leading white space.
    std::size_t cut = 0;
    while (cut < p.size()) {
      std::size_t next = cut;
      if (!text::is_unicode_space(text::next_code_point(p, next))) break;
      cut = next;
    }
    p.remove_prefix(cut);
    if (p.empty()) continue;
    if (starts_with_space && !current.empty()) close();
    if (current.empty()) first = frame;
    current.append(p);
    last = frame;
  }
  if (!current.empty()) close();
  t.words = reconcile_words_to_text(std::move(words), t.text);
  return t;
}

std::vector<WordTiming> reconcile_words_to_text(std::vector<WordTiming> words, const std::string& text) {
  const auto text_words = text::split_words(text);
  const std::size_t m = text_words.size();
  const std::size_t k = words.size();
  if (m == k) return words;
  CV_WARN(kLog, "parakeet word/text reconcile: {} word timings vs {} text tokens; realigning to text", k, m);
  std::vector<WordTiming> out;
  out.reserve(m);
  for (std::size_t j = 0; j < m; ++j) {
    WordTiming w{std::string(text_words[j]), 0.0, 0.0, std::nullopt};
    if (k > 0) {
      const std::size_t a = j * k / m;
      const std::size_t b = std::min(std::max((j + 1) * k / m, a + 1), k);
      const double start = words[std::min(a, k - 1)].startSec;
      const double end_of_last = words[b - 1].endSec;
      w.startSec = start;
      w.endSec = std::isnan(start) ? end_of_last : std::max(start, end_of_last);
    }
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace corvane::parakeet_engine
