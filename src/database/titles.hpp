#pragma once
// Meeting title rules: automatic titles, their readable form, the placeholder.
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

}  // namespace corvane::database
