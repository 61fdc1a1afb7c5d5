#pragma once
// What a second launch of the program hands to the running one.
#include <string>
#include <string_view>
#include <vector>

namespace corvane::desktop {

// The text without its tab, line feed and carriage return characters.
std::string strip_line_breaks(std::string_view text);
// Whether an argument is a `corvanepro:` link: after removing tabs and line
// breaks and skipping leading characters up to the space, it starts with the
// scheme and a colon in any letter case.
bool is_deep_link_argument(std::string_view arg);
// The arguments with every corvanepro URL cut to scheme, host and path, so
// that queries (which may carry tokens) never reach the log.
std::vector<std::string> safe_args_for_log(const std::vector<std::string>& args);
// Debug notation of a list: ["a", "b"].
std::string debug_list(const std::vector<std::string>& items);

}  // namespace corvane::desktop
