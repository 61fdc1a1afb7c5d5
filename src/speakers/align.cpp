#include "speakers/align.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/unicode_text.hpp"

namespace corvane::speakers {

namespace {

bool takes_part(const DiarizedSegment& s) { return s.start && s.end && !(*s.end < *s.start); }

double overlap(double a0, double a1, double b0, double b1) { return std::min(a1, b1) - std::max(a0, b0); }

// The segment that overlaps [start, end] longest (the first on equal
// overlaps), else the nearest one within the tolerance (the first on equal
// distances), else none.
std::optional<std::size_t> by_overlap_or_nearest(const std::vector<DiarizedSegment>& segs, double start, double end,
                                                 bool try_overlap) {
  std::optional<std::size_t> best;
  double best_overlap = 0.0;
  if (try_overlap) {
    for (std::size_t i = 0; i < segs.size(); ++i) {
      if (!takes_part(segs[i])) continue;
      const double o = overlap(start, end, *segs[i].start, *segs[i].end);
      if (o > 0.0 && o > best_overlap) {
        best_overlap = o;
        best = i;
      }
    }
    if (best) return best;
  }
  double best_distance = 0.0;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (!takes_part(segs[i])) continue;
    const double d = *segs[i].start > end ? *segs[i].start - end : start - *segs[i].end;
    if (!(d <= kNearestTurnSeconds)) continue;
    if (!best || d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}

// The segment with the largest intersection over union with the span.
std::optional<std::size_t> by_iou(const std::vector<DiarizedSegment>& segs, double start, double end) {
  std::optional<std::size_t> best;
  double best_ratio = 0.0;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (!takes_part(segs[i])) continue;
    const double o = overlap(start, end, *segs[i].start, *segs[i].end);
    const double u = std::max(end, *segs[i].end) - std::min(start, *segs[i].start);
    if (!(o > 0.0) || !(u > 0.0)) continue;
    const double r = o / u;
    if (!best || r > best_ratio) {
      best = i;
      best_ratio = r;
    }
  }
  return best;
}

// The letter match compares at most this many letter pairs between the
// stretches where words and text differ (about 4 MB of table); beyond it the
// stretch is divided in proportion.
constexpr std::size_t kMaxMatchCells = 1u << 20;

using Match = std::pair<std::size_t, std::size_t>;  // a letter of the words, the same letter of the text

// Letters of `a` and `b` paired by a longest common subsequence, ascending in
// both. Equal beginnings and endings pair directly; only the stretch between
// them is compared cell by cell.
std::vector<Match> matched_letters(const std::u32string& a, const std::u32string& b) {
  std::vector<Match> out;
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) out.emplace_back(head, head), ++head;
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  const std::size_t n = a.size() - head - tail, m = b.size() - head - tail;
  if (n > 0 && m > 0 && (n + 1) * (m + 1) <= kMaxMatchCells) {
    // best[i][j]: the longest common subsequence of a[head+i..] and b[head+j..] (within the middle).
    std::vector<std::uint32_t> best((n + 1) * (m + 1), 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return best[i * (m + 1) + j]; };
    for (std::size_t i = n; i-- > 0;)
      for (std::size_t j = m; j-- > 0;)
        at(i, j) = a[head + i] == b[head + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    for (std::size_t i = 0, j = 0; i < n && j < m;) {
      if (a[head + i] == b[head + j]) {
        out.emplace_back(head + i, head + j);
        ++i, ++j;
      } else if (at(i + 1, j) >= at(i, j + 1)) {
        ++i;
      } else {
        ++j;
      }
    }
  }
  for (std::size_t k = tail; k-- > 0;) out.emplace_back(a.size() - 1 - k, b.size() - 1 - k);
  return out;
}

// Where in the text's letters the boundary before letter `p` of the words
// lies: beside its matched neighbours, in proportion between them.
double text_position(std::size_t p, const std::vector<Match>& matches, std::size_t na, std::size_t nb) {
  auto after =
      std::lower_bound(matches.begin(), matches.end(), p, [](const Match& m, std::size_t v) { return m.first < v; });
  const double a0 = after == matches.begin() ? 0.0 : static_cast<double>(std::prev(after)->first + 1);
  const double b0 = after == matches.begin() ? 0.0 : static_cast<double>(std::prev(after)->second + 1);
  const double a1 = after == matches.end() ? static_cast<double>(na) : static_cast<double>(after->first);
  const double b1 = after == matches.end() ? static_cast<double>(nb) : static_cast<double>(after->second);
  if (!(a1 > a0)) return b0;
  return b0 + (static_cast<double>(p) - a0) * (b1 - b0) / (a1 - a0);
}

}  // namespace

std::vector<std::string> cut_text_at_words(std::string_view text, const std::vector<std::string_view>& words,
                                           const std::vector<std::size_t>& group_sizes) {
  std::vector<std::string> out(std::max<std::size_t>(group_sizes.size(), 1));
  struct Token {
    std::size_t begin, end;  // bytes of the text
    double at;               // its place among the text's letters
  };
  std::u32string text_letters;
  std::vector<Token> tokens;
  for (std::string_view t : text::split_words(text)) {
    const auto letters = text::letters_and_digits_folded(t);
    const auto first = static_cast<double>(text_letters.size());
    text_letters += letters;
    // A token of punctuation alone ("-", "...") stays with the words before it.
    const double at = letters.empty() ? first - 0.5 : first + static_cast<double>(letters.size()) / 2.0;
    const auto begin = static_cast<std::size_t>(t.data() - text.data());
    tokens.push_back({begin, begin + t.size(), at});
  }
  std::u32string word_letters;
  std::vector<std::size_t> word_ends;  // letters of the words up to and with each word
  for (std::string_view w : words) {
    word_letters += text::letters_and_digits_folded(w);
    word_ends.push_back(word_letters.size());
  }
  const auto matches = matched_letters(word_letters, text_letters);
  // The boundary after each group but the last, in the text's letters.
  std::vector<double> cuts;
  std::size_t taken = 0;
  for (std::size_t g = 0; g + 1 < group_sizes.size(); ++g) {
    taken = std::min(taken + group_sizes[g], words.size());
    if (word_letters.empty()) {
      // Words without letters say nothing about the text: divide it by their count.
      cuts.push_back(words.empty() ? 0.0
                                   : static_cast<double>(text_letters.size()) * static_cast<double>(taken) /
                                         static_cast<double>(words.size()));
    } else {
      cuts.push_back(
          text_position(taken == 0 ? 0 : word_ends[taken - 1], matches, word_letters.size(), text_letters.size()));
    }
  }
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> spans(out.size());
  for (const auto& t : tokens) {
    const auto g =
        static_cast<std::size_t>(std::count_if(cuts.begin(), cuts.end(), [&](double c) { return c <= t.at; }));
    auto& span = spans[g];
    if (!span) span.emplace(t.begin, t.end);
    span->second = t.end;
  }
  for (std::size_t g = 0; g < out.size(); ++g)
    if (spans[g]) out[g] = std::string(text.substr(spans[g]->first, spans[g]->second - spans[g]->first));
  return out;
}

std::vector<AttributedWord> align_words_to_segments(const std::vector<DiarizedSegment>& segments,
                                                    const std::vector<WordTiming>& words) {
  std::vector<AttributedWord> out;
  out.reserve(words.size());
  std::size_t i = 0;
  while (i < words.size()) {
    // One run: words whose gap to the previous word is at most 0.15 s.
    std::size_t j = i + 1;
    while (j < words.size() && !(words[j].startSec - words[j - 1].endSec > kRunGapSeconds)) ++j;
    const double span_start = words[i].startSec;
    double span_end = words[i].startSec;
    for (std::size_t k = i; k < j; ++k) span_end = std::max({span_end, words[k].startSec, words[k].endSec});
    for (std::size_t k = i; k < j; ++k) {
      const WordTiming& w = words[k];
      std::optional<std::size_t> seg;
      if (w.endSec > w.startSec) {
        seg = by_overlap_or_nearest(segments, w.startSec, w.endSec, true);
      } else if (span_end > span_start) {
        seg = by_iou(segments, span_start, span_end);
      } else if (span_end == span_start) {
        seg = by_overlap_or_nearest(segments, span_start, span_start, false);
      }
      AttributedWord a{w, seg, std::nullopt};
      if (seg) a.label = segments[*seg].speaker_key;
      out.push_back(std::move(a));
    }
    i = j;
  }
  return out;
}

RowPlan build_row_plan(const TranscriptRow& row, const std::vector<DiarizedSegment>& segments,
                       const std::vector<PersistSpeakerInput>& speakers) {
  RowPlan plan{row.id, {}, row.revision};
  if (!row.start || !row.end || !(*row.start < *row.end)) {
    plan.pieces.push_back(RowPiece{});
    return plan;
  }
  std::vector<WordTiming> words = row.words;
  // Pieces take their text from their words: words without text cannot
  // carry the row's text into pieces, so such a row is attributed whole and
  // keeps its own text.
  const bool words_carry_text =
      std::any_of(words.begin(), words.end(), [](const WordTiming& w) { return !w.word.empty(); });
  if (!words_carry_text) words.assign(1, WordTiming{"", *row.start, *row.end, std::nullopt});
  const auto attributed = align_words_to_segments(segments, words);
  for (std::size_t k = 0; k < attributed.size(); ++k) {
    const auto& a = attributed[k];
    if (k == 0 || a.segment != attributed[k - 1].segment) {
      RowPiece piece;
      piece.speaker_key = a.label;
      piece.ordinal = plan.pieces.size();
      if (a.label) {
        for (const auto& s : speakers) {
          if (s.speaker_key == *a.label || s.default_label == *a.label) {
            piece.local_speaker_id = s.local_speaker_id;
            break;
          }
        }
      }
      plan.pieces.push_back(std::move(piece));
    }
    plan.pieces.back().words.push_back(a.word);
  }
  // The row's text is what the service wrote; the words only say where it divides.
  std::vector<std::string_view> texts;
  std::vector<std::size_t> sizes;
  for (const auto& w : words) texts.emplace_back(w.word);
  for (const auto& piece : plan.pieces) sizes.push_back(piece.words.size());
  auto cut = cut_text_at_words(row.text, texts, sizes);
  for (std::size_t k = 0; k < plan.pieces.size(); ++k) plan.pieces[k].text = std::move(cut[k]);
  return plan;
}

std::vector<RowPlan> build_row_plans(const std::vector<TranscriptRow>& rows,
                                     const std::vector<DiarizedSegment>& segments,
                                     const std::vector<PersistSpeakerInput>& speakers) {
  std::vector<RowPlan> plans;
  plans.reserve(rows.size());
  for (const auto& r : rows) plans.push_back(build_row_plan(r, segments, speakers));
  return plans;
}

std::vector<TranscriptRow> with_supplied_words(std::vector<TranscriptRow> rows, const std::vector<WordTiming>& words) {
  for (auto& r : rows) {
    r.words.clear();
    if (!r.start || !r.end || !(*r.start < *r.end)) continue;
    for (const auto& w : words) {
      const double mid = (w.startSec + w.endSec) / 2.0;
      if (*r.start <= mid && mid < *r.end) r.words.push_back(w);
    }
  }
  return rows;
}

}  // namespace corvane::speakers
