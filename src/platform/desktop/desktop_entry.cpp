#include "platform/desktop/desktop_entry.hpp"

#include <glib.h>

#include "core/atomic_file.hpp"
#include "core/paths.hpp"

namespace corvane::desktop {
namespace fs = std::filesystem;

// One argument of an Exec line, as the desktop entry must hold it. Three
// layers, innermost first: the Exec quoting (double quotes, with ", `, $ and
// \ escaped by a backslash); the escapes of every string value (a backslash
// doubled, and a line break, a tab or a carriage return written as \n, \t,
// \r, so that a path holding one stays on its own line and cannot start a key
// of its own); and a literal % doubled, so that it is not taken for a field
// code.
static std::string quote_exec_arg(const std::string& s) {
  std::string out = "\"";
  auto put = [&out](char c) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  };
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') put('\\');
    put(c);
  }
  out += '"';
  return out;
}

std::string desktop_entry_text(const fs::path& exec_path) {
  std::string t;
  t += "[Desktop Entry]\n";
  t += "Type=Application\n";
  t += std::string("Name=") + kProductName + "\n";
  t += "Comment=Record, transcribe and summarise meetings\n";
  t += "Exec=" + quote_exec_arg(exec_path.string()) + " %u\n";
  t += "Terminal=false\n";
  t += std::string("Icon=") + kBundleId + "\n";
  t += "Categories=AudioVideo;Audio;Recorder;\n";
  t += "MimeType=x-scheme-handler/corvanepro;\n";
  t += "StartupNotify=true\n";
  t += std::string("StartupWMClass=") + kBundleId + "\n";
  t += "X-GNOME-UsesNotifications=true\n";
  return t;
}

static std::optional<fs::path> xdg_dir(const char* var, const char* rel) {
  if (const char* v = std::getenv(var); v && *v == '/') return fs::path(v);
  auto h = home_dir();
  if (!h) return std::nullopt;
  return *h / rel;
}

Status install_desktop_entry(const fs::path& exec_path, bool handle_links) {
  auto data = xdg_dir("XDG_DATA_HOME", ".local/share");
  auto config = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!data || !config) return Error::unavailable("cannot resolve the home folder");
  fs::path apps = *data / "applications";
  // An installed program names itself through the entry its package
  // installed; a per-user one beside it would be a second launcher.
  const bool installed = installed_desktop_entry().has_value();
  if (installed) {
    std::error_code ec;
    fs::remove(apps / kDesktopFileName, ec);
  } else {
    CORVANE_CHECK(create_private_dirs(apps, 0755));
    if (auto written = write_file_atomically(apps / kDesktopFileName, desktop_entry_text(exec_path),
                                             {.mode = 0644, .create_parent = false});
        !written)
      return Error::io("cannot write " + std::string(kDesktopFileName) + ": " + written.error().message);
  }
  if (!handle_links) return Unit{};

  CORVANE_CHECK(create_private_dirs(*config, 0700));
  fs::path mimeapps = *config / "mimeapps.list";
  GKeyFile* kf = g_key_file_new();
  GError* gerr = nullptr;
  if (fs::exists(mimeapps) &&
      !g_key_file_load_from_file(kf, mimeapps.c_str(), G_KEY_FILE_KEEP_COMMENTS, &gerr)) {
    std::string text = std::string("cannot read mimeapps.list: ") + gerr->message;
    g_error_free(gerr);
    g_key_file_free(kf);
    return Error::io(std::move(text));
  }
  const std::string entry = installed ? std::string(kBundleId) + ".desktop" : std::string(kDesktopFileName);
  g_key_file_set_string(kf, "Default Applications", "x-scheme-handler/corvanepro", entry.c_str());
  gsize len = 0;
  gchar* text = g_key_file_to_data(kf, &len, nullptr);
  auto written = write_file_atomically(mimeapps, std::string_view(text, len), {.mode = 0644});
  g_free(text);
  g_key_file_free(kf);
  if (!written) return Error::io("cannot write mimeapps.list: " + written.error().message);
  return Unit{};
}

}  // namespace corvane::desktop
