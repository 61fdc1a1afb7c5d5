#pragma once
// Opening URLs and folders with the user's default programs (never a shell).
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::desktop {

// Opens an http(s) or mailto URL in the default program. Other schemes are
// refused with an error.
bool open_url(std::string_view url, std::string* error);
// Opens a folder (or reveals a file's folder) in the file manager.
bool open_folder(const std::filesystem::path& path, std::string* error);

}  // namespace corvane::desktop
