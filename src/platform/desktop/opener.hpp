#pragma once
// Opening URLs and folders with the user's default programs through GIO
// (never a shell): the program's one opener. The desktop program hands it to
// the areas that show folders or links; window-free runs have none and the
// commands say so. Any thread.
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
