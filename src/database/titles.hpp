#pragma once
// Meeting title rules: automatic titles, their readable form, the placeholder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::database {

inline constexpr std::string_view kPlaceholderPrefix = "[Recording] ";

// "New Meeting · 2:05 PM" for "Meeting 25_03_07_14_05_09" and
// "Meeting 2025-03-07_14-05-09"; none for every other title.
std::optional<std::string> humanize_legacy_meeting_title(std::string_view title);
// The humanised title when there is one, else the title unchanged.
std::string humanize_meeting_title(std::string title);

// The title a meeting started without one gets: "Meeting 1", "Meeting 2",
// ... It names no time (the library shows the meeting's date and time beside
// it), and its number is one above the highest the library holds, so two
// meetings started in the same minute never share a title.
std::string numbered_meeting_title(std::uint64_t n);
// N of a title "Meeting N" (N a decimal without leading zeros, 1 or more); none otherwise.
std::optional<std::uint64_t> numbered_meeting_title_number(std::string_view title);

}  // namespace corvane::database
