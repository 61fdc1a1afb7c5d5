/*
 * Estimates token counts from character weights and uses them to cut a transcript into overlapping
 * chunks and to group partial summaries into batches. Sums are kept in hundredths of a token and
 * rounded up only at the end, so budgets given in tokens are multiplied by 100 before they are
 * compared with raw weights. The functions share no state.
 */
#include "summary/chunking.hpp"

#include "core/log.hpp"
#include "core/unicode_text.hpp"

namespace corvane::summary {

namespace {
constexpr const char* kLog = "app_lib::summary::processor";
constexpr std::uint64_t kHundredths = 100;

// Three ASCII characters weigh 105 and count as 2 tokens; two weigh 70 and count as 1.
std::uint64_t round_up_tokens(std::uint64_t hundredths) { return (hundredths + kHundredths - 1) / kHundredths; }
}  // namespace

std::uint32_t char_token_weight(char32_t c) {
  if (c < 0x80) return 35;
  if (c >= 0x0590 && c <= 0x06FF) return 175;
  if (c >= 0x0900 && c <= 0x0E7F) return 225;
  return 100;
}

std::uint64_t estimate_tokens(std::string_view text) {
  std::uint64_t sum = 0;
  for (std::size_t pos = 0; pos < text.size();) sum += char_token_weight(text::next_code_point(text, pos));
  return round_up_tokens(sum);
}

std::uint64_t estimate_reply_tokens(std::string_view text) {
  constexpr std::uint32_t kAsciiReplyWeight = 25;
  std::uint64_t sum = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = text::next_code_point(text, pos);
    sum += c < 0x80 ? kAsciiReplyWeight : char_token_weight(c);
  }
  return round_up_tokens(sum);
}

std::vector<std::string> chunk_text(std::string_view text, std::uint64_t chunk_size, std::uint64_t overlap) {
  CV_INFO(kLog, "Chunking text with token-based chunk_size: {} and overlap: {}", chunk_size, overlap);
  std::vector<std::string> chunks;
  if (text.empty() || chunk_size == 0) return chunks;
  if (chunk_size >= estimate_tokens(text)) {
    CV_INFO(kLog, "Text is shorter than chunk size, returning as a single chunk.");
    chunks.emplace_back(text);
    return chunks;
  }
  // Characters with their weights and byte offsets (offset[n] is the end).
  std::vector<char32_t> chars;
  std::vector<std::uint32_t> weight;
  std::vector<std::size_t> offset;
  for (std::size_t pos = 0; pos < text.size();) {
    offset.push_back(pos);
    chars.push_back(text::next_code_point(text, pos));
    weight.push_back(char_token_weight(chars.back()));
  }
  offset.push_back(text.size());
  const std::size_t n = chars.size();
  const std::uint64_t window_budget = chunk_size * kHundredths;
  const std::uint64_t overlap_budget = overlap * kHundredths;

  std::size_t start = 0;
  while (start < n) {
    std::size_t end = start;
    std::uint64_t sum = 0;
    while (end < n && sum + weight[end] <= window_budget) sum += weight[end++];
    const bool overflow = end < n;
    std::size_t chunk_end = end;
    if (overflow) {
      std::size_t boundary = 0;
      // k is one past the space, so the chunk keeps the ". " it ends with. A boundary is at least
      // 1, which leaves 0 free to mean none found.
      for (std::size_t k = end; k > start + 1 && !boundary; --k)
        if (chars[k - 2] == '.' && chars[k - 1] == ' ') boundary = k;
      for (std::size_t k = end; k > start && !boundary; --k)
        if (chars[k - 1] == ' ') boundary = k;
      if (boundary) chunk_end = boundary;
    }
    // With chunk_size 1 the budget is 100, and a character of weight 225 does not fit; taking it
    // anyway keeps the loop moving.
    if (chunk_end == start) chunk_end = start + 1;  // a character heavier than the whole budget
    chunks.emplace_back(text.substr(offset[start], offset[chunk_end] - offset[start]));
    // Without this stop the overlap would step back from the end and emit ever shorter copies of
    // the tail.
    if (!overflow && chunk_end == n) break;
    std::size_t next = chunk_end;
    std::uint64_t added = 0;
    while (next - 1 > start && added + weight[next - 1] <= overlap_budget) added += weight[--next];
    start = next;
  }
  CV_INFO(kLog, "Created {} chunks from text", chunks.size());
  return chunks;
}

std::vector<std::string> pack_summary_batches(const std::vector<std::string>& summaries, std::uint64_t budget,
                                              std::string_view separator) {
  std::vector<std::string> batches;
  std::string current;
  const std::uint64_t separator_tokens = estimate_tokens(separator);
  for (const auto& s : summaries) {
    if (current.empty()) {
      current = s;
    } else if (estimate_tokens(current) + separator_tokens + estimate_tokens(s) > budget) {
      batches.push_back(std::move(current));
      current = s;
    } else {
      current.append(separator).append(s);
    }
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

}  // namespace corvane::summary
