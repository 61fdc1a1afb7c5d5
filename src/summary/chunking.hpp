#pragma once
// Token budgets without a tokenizer: the token estimate of the summary code
// (every prompt-size rule uses it), the estimate of a built-in engine's
// reply, the cutting of a
// long transcript into overlapping chunks that fit a budget, and the packing
// of partial summaries into merge batches. Pure; linear in the input.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::summary {

// Weight of one character in hundredths of a token: 35 for ASCII, 175 for
// U+0590-U+06FF, 225 for U+0900-U+0E7F, 100 for every other code point.
std::uint32_t char_token_weight(char32_t c);
// The weighted sum rounded up to whole tokens; 0 for the empty text.
std::uint64_t estimate_tokens(std::string_view text);
// The same for what the built-in engine generated: ASCII weighs 25
// hundredths there (about four characters a token), the rest as above.
std::uint64_t estimate_reply_tokens(std::string_view text);

// Chunks of at most `chunk_size` tokens in text order, each ending after
// the last ". " or else the last space of its window where there is one;
// the next chunk repeats at most `overlap` tokens of the previous one's
// end. Empty for an empty text or a zero chunk size; the whole text as one
// chunk when it fits. Every chunk holds at least one character.
std::vector<std::string> chunk_text(std::string_view text, std::uint64_t chunk_size, std::uint64_t overlap);

// Consecutive summaries joined by `separator` into batches whose estimate
// stays within `budget` (a summary over the budget is a batch of its own).
std::vector<std::string> pack_summary_batches(const std::vector<std::string>& summaries, std::uint64_t budget,
                                              std::string_view separator);

}  // namespace corvane::summary
