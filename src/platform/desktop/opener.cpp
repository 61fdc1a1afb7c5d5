#include "platform/desktop/opener.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>

namespace corvane::desktop {

static bool launch(const char* uri, std::string* error) {
  GError* gerr = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &gerr)) {
    if (error) *error = gerr ? gerr->message : "cannot open";
    if (gerr) g_error_free(gerr);
    return false;
  }
  return true;
}

bool open_url(std::string_view url, std::string* error) {
  std::string u(url);
  std::string lower = u.substr(0, std::min<std::size_t>(u.size(), 8));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0 && lower.rfind("mailto:", 0) != 0) {
    if (error) *error = "Only http, https and mailto links can be opened";
    return false;
  }
  return launch(u.c_str(), error);
}

bool open_folder(const std::filesystem::path& path, std::string* error) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::is_directory(path, ec) ? path : path.parent_path();
  if (!std::filesystem::is_directory(dir, ec)) {
    if (error) *error = "Folder does not exist";
    return false;
  }
  gchar* uri = g_filename_to_uri(dir.c_str(), nullptr, nullptr);
  if (!uri) {
    if (error) *error = "Invalid folder path";
    return false;
  }
  bool ok = launch(uri, error);
  g_free(uri);
  return ok;
}

}  // namespace corvane::desktop
