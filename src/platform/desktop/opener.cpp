/*
 * Passes links and folders to GIO's default handler, after limiting links to three schemes and
 * turning a folder path into a file URI.
 */
#include "platform/desktop/opener.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace corvane::desktop {

static Status launch(const char* uri) {
  GError* gerr = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &gerr)) {
    std::string text = gerr ? gerr->message : "cannot open";
    if (gerr) g_error_free(gerr);
    return Error::unavailable(std::move(text));
  }
  return Unit{};
}

Status open_url(std::string_view url) {
  std::string u(url);
  std::string lower = u.substr(0, std::min<std::size_t>(u.size(), 8));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0 && lower.rfind("mailto:", 0) != 0)
    return Error::invalid("Only http, https and mailto links can be opened");
  return launch(u.c_str());
}

Status open_folder(const std::filesystem::path& path) {
  std::error_code ec;
  // A file, or a path that does not exist, falls back to its parent: "/a/b.wav" opens "/a".
  std::filesystem::path dir = std::filesystem::is_directory(path, ec) ? path : path.parent_path();
  if (!std::filesystem::is_directory(dir, ec)) return Error::not_found("Folder does not exist");
  gchar* uri = g_filename_to_uri(dir.c_str(), nullptr, nullptr);
  if (!uri) return Error::invalid("Invalid folder path");
  auto opened = launch(uri);
  g_free(uri);
  return opened;
}

}  // namespace corvane::desktop
