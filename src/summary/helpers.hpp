#pragma once
// Small helpers of the summary service: context windows by provider and
// model, the checks of a generated summary, the meeting title in it, the
// stored summary value, automatic meeting titles and the meeting's local
// date. Pure (the date reads the local time zone); safe on any thread.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "summary/provider.hpp"

namespace corvane::summary {

// The model's context window in tokens, from fixed rules on the lower-cased
// model name and the kind (Ollama, the built-in engine and the hosted
// service: 32768; Claude: 200000).
std::uint32_t model_context_window(LLMProvider kind, std::string_view model);

// Whether some line, trimmed, is text: not empty, not a "#" heading or ">"
// quote, and not the text line of a heading underlined with "=" or "-".
bool has_substantive_content(std::string_view markdown);

// The title of the first line that is longer than one character and begins
// with "# " (every leading "# " removed, trimmed; possibly empty); none
// without such a line.
std::optional<std::string> extract_title_from_markdown(std::string_view markdown);
// The markdown without that title line: what stood before it is kept, what
// follows it loses its leading white space. Fails with "Summary generation
// failed: no content after title extraction" when only white space is left.
// A markdown without a title line comes back unchanged.
[[nodiscard]] Result<std::string> strip_summary_title(std::string_view markdown);

// {"markdown", "partial": {"done", "total"} when done < total, "truncated": true when cut off}.
nlohmann::ordered_json build_summary_result(std::string_view markdown, std::int64_t done, std::int64_t total, bool truncated);

// "Meeting 4", "Meeting 2025-01-31_09-05-07" or "New Meeting · 9:05 AM"
// (whole title, case-sensitive).
bool is_default_meeting_title(std::string_view title);

// The local calendar date ("%Y-%m-%d") of an RFC 3339 time with offset;
// none when the text does not read.
std::optional<std::string> local_meeting_date(std::string_view timestamp);

}  // namespace corvane::summary
