#pragma once
// The post-filter of live transcript lines: drops empty text, low engine
// confidence, the phrases speech models invent over silence, and repeats of
// the last few accepted lines. One per worker, used from that worker's
// thread only.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane::audio::transcription {

// Surrounding white space removed, then trailing ! , . ; ? ！ ， ？ 、 。
// stripped repeatedly, then Unicode lower-casing. (The gateway's meeting
// routes compare texts the same way.)
std::string trim_end_text(std::string_view text);

// Why the filter dropped a line.
struct Rejection {
  std::string reason;
};

class SegmentFilter {
 public:
  static constexpr std::size_t kMaxRecent = 5;
  static constexpr float kMinConfidence = 0.3f;

  // The accepted text (trimmed), or the reason for dropping it: "empty text",
  // "low confidence: 0.29 < 0.30", "hallucination pattern" or "duplicate of
  // recent emission". An accepted text is remembered (lower-cased).
  [[nodiscard]] Result<std::string, Rejection> check(std::string_view text, std::optional<float> confidence);

 private:
  std::deque<std::string> recent_;  // oldest first
};

}  // namespace corvane::audio::transcription
