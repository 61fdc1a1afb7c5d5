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
// The arguments as the log may show them. An argument that reads as a URL
// once tabs, line breaks and surrounding spaces are removed (a scheme and a
// colon) never brings its query, fragment or credentials along: a corvanepro
// link becomes "corvanepro://" with its host and path, any other URL is
// redacted. Other arguments are copied unchanged.
std::vector<std::string> safe_args_for_log(const std::vector<std::string>& args);
// Debug notation of a list: ["a", "b"].
std::string debug_list(const std::vector<std::string>& items);

}  // namespace corvane::desktop
