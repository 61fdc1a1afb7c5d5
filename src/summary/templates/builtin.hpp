#pragma once
// The seven summary templates built into the program, as markdown texts.
// They are always served from these texts, never from a file, and can be
// neither overwritten nor deleted. Constant data; safe on any thread.
#include <array>
#include <optional>
#include <string_view>

namespace corvane::summary::templates {

// The built-in ids in table order (the order they are written at start-up).
inline constexpr std::array<std::string_view, 7> kBuiltinTemplateIds = {
    "daily_standup",  "standard_meeting",           "standard_meeting_lean", "project_sync",
    "retrospective",  "sales_marketing_client_call", "psychiatric_session"};

// The template a summary request that names none uses.
inline constexpr std::string_view kDefaultTemplateId = "daily_standup";
// The one template the list marks as recommended.
inline constexpr std::string_view kRecommendedTemplateId = "standard_meeting";

// Exact, case-sensitive comparison with the seven ids.
bool is_builtin_template(std::string_view id);
// The built-in markdown text of `id`, or none for any other id.
std::optional<std::string_view> builtin_template_markdown(std::string_view id);

}  // namespace corvane::summary::templates
