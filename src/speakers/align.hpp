#pragma once
// Word-level speaker alignment: which speaker turn each word of a transcript
// row belongs to, and the per-row rewrite plans built from it (a row whose
// words belong to several speakers is cut into pieces, each with the part of
// the row's text its words were written with). Pure functions over borrowed
// inputs; any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speakers/types.hpp"

namespace corvane::speakers {

struct AttributedWord {
  WordTiming word;
  std::optional<std::size_t> segment;  // index into the segments
  std::optional<std::string> label;    // that segment's speaker key
};

// Words closer than this (end to next start) form one run.
inline constexpr double kRunGapSeconds = 0.15;
// A word that overlaps no turn goes to a turn at most this far away.
inline constexpr double kNearestTurnSeconds = 0.25;

std::vector<AttributedWord> align_words_to_segments(const std::vector<DiarizedSegment>& segments,
                                                    const std::vector<WordTiming>& words);
RowPlan build_row_plan(const TranscriptRow& row, const std::vector<DiarizedSegment>& segments,
                       const std::vector<PersistSpeakerInput>& speakers);
std::vector<RowPlan> build_row_plans(const std::vector<TranscriptRow>& rows,
                                     const std::vector<DiarizedSegment>& segments,
                                     const std::vector<PersistSpeakerInput>& speakers);
// The text a row's words were written in, cut where the words divide into
// consecutive groups of `group_sizes` words (in order; words beyond the sum
// belong to the last group): the part each group was written with, its
// punctuation and capitals as written. Words and text are matched letter by
// letter, case, punctuation and spacing aside, so a word list that spells a
// stretch differently ("12%" beside "twelve percent") still cuts the text
// near the right place. Every token of the text (white space apart) goes to
// exactly one group, in order, so the groups' texts joined by spaces read as
// the text; a group may get none.
std::vector<std::string> cut_text_at_words(std::string_view text, const std::vector<std::string_view>& words,
                                           const std::vector<std::size_t>& group_sizes);

// Gives every row the supplied words whose midpoint lies in [start, end)
// (none for a row without both times or with start >= end), replacing its own.
std::vector<TranscriptRow> with_supplied_words(std::vector<TranscriptRow> rows, const std::vector<WordTiming>& words);

}  // namespace corvane::speakers
