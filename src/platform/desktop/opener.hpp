#pragma once
// Opening URLs and folders with the user's default programs through GIO
// (never a shell). The program's one opener: a library of its own
// (corvane_platform_opener, GIO only) so that window-free runs open folders
// the same way as the desktop program. Any thread.
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace corvane::desktop {

// Opens an http(s) or mailto URL in the default program. Other schemes are
// refused (InvalidInput).
[[nodiscard]] Status open_url(std::string_view url);
// Opens a folder (or reveals a file's folder) in the file manager.
[[nodiscard]] Status open_folder(const std::filesystem::path& path);

}  // namespace corvane::desktop
