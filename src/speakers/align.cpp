#include "speakers/align.hpp"

#include <algorithm>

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

}  // namespace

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
    RowPiece& piece = plan.pieces.back();
    piece.words.push_back(a.word);
    if (!a.word.word.empty()) {
      if (!piece.text.empty()) piece.text += ' ';
      piece.text += a.word.word;
    }
  }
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
