#pragma once
// Path masking for texts sent to gateway clients.
#include <optional>
#include <string>
#include <string_view>

namespace corvane::gateway {

// Replaces the user-name part of the first home-folder path ("/Users/",
// "/home/", "\Users\", tried in that order) with "~"; nothing when none occurs.
std::optional<std::string> redact_home_path(std::string_view text);
// The last component of a path ("/" and "\" both separate).
std::string path_file_name(std::string_view path);
// One word of a free text: home paths masked, other paths cut to file names.
std::string redact_path_word(std::string_view word);
// Applies redact_path_word to each piece between single spaces, a path
// written with spaces in it taken as one piece (it runs to the last piece
// with a separator before the next path or a piece ending with ':').
std::string redact_message_paths(std::string_view text);
// The same pieces with no path left at all: each path as its last
// component, a word naming a home folder too.
std::string message_file_names(std::string_view text);

}  // namespace corvane::gateway
