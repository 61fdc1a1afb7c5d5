/*
 * Finds the desktop entry that belongs to an executable name, and turns an icon into a PNG data
 * URI. The search walks the application directories in order, ranks every entry it reads against
 * the lower-cased name and carries one best candidate from directory to directory, stopping early
 * at the strongest rank. The icon half is independent: it takes an icon string, such as the one an
 * entry holds, loads it from a file or the icon theme, scales it and encodes it. Nothing is cached
 * between calls, and a failed lookup gives an empty optional.
 */
#include "platform/appinfo/app_info.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"

namespace corvane::platform::appinfo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::detection::platform::icons";
constexpr const char* kGroup = "Desktop Entry";
// Entries of one directory level below applications/ are found too (their
// desktop id joins the folder name with "-"); deeper trees are rare.
constexpr int kMaxDepth = 2;

// Works byte by byte; the cast matters because std::tolower is undefined for negative char values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A null or empty `value` selects `fallback`. Empty segments are dropped, so "/a::/b:" gives "/a"
// and "/b".
std::vector<fs::path> split_paths(const char* value, const char* fallback) {
  std::string text = value && *value ? value : fallback;
  std::vector<fs::path> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(':', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The program an Exec= line starts: its first word, past an "env" with its
// assignments; the file name only.
std::string exec_program(const std::string& exec) {
  gint argc = 0;
  gchar** argv = nullptr;
  // On failure, such as an unclosed quote or an empty line, argv is not set, so there is nothing
  // to free.
  if (!g_shell_parse_argv(exec.c_str(), &argc, &argv, nullptr)) return {};
  std::string out;
  int i = 0;
  // For "env LANG=C /usr/bin/foo %U" this skips "env" and "LANG=C", and the result is "foo".
  if (i < argc && fs::path(argv[i]).filename() == "env") {
    ++i;
    while (i < argc && (argv[i][0] == '-' || std::string_view(argv[i]).find('=') != std::string_view::npos)) ++i;
  }
  if (i < argc) out = fs::path(argv[i]).filename().string();
  g_strfreev(argv);
  return out;
}

// A lower rank is a stronger match; 0 from match_rank means no match and is never stored here.
struct Candidate {
  int rank = 0;  // 1: file name, 2: window class, 3: program
  DesktopEntry entry;
};

// A missing key reads as "", the same as an empty one.
std::string key_string(GKeyFile* kf, const char* key) {
  gchar* v = g_key_file_get_string(kf, kGroup, key, nullptr);
  std::string out = v ? v : "";
  g_free(v);
  return out;
}

// The rank at which `file` matches `wanted` (lower-cased), or 0.
int match_rank(const fs::path& file, const std::string& wanted, GKeyFile* kf) {
  std::string id = lower(file.stem().string());
  if (id == wanted) return 1;
  // Reverse-domain ids match by their last part: "org.gnome.Nautilus.desktop" has the id
  // "org.gnome.nautilus" and matches "nautilus".
  if (auto dot = id.rfind('.'); dot != std::string::npos && id.substr(dot + 1) == wanted) return 1;
  // An absent key gives "", which cannot match because find_desktop_entry refuses an empty name.
  if (lower(key_string(kf, "StartupWMClass")) == wanted) return 2;
  if (lower(exec_program(key_string(kf, "Exec"))) == wanted) return 3;
  std::string try_exec = key_string(kf, "TryExec");
  if (!try_exec.empty() && lower(fs::path(try_exec).filename().string()) == wanted) return 3;
  return 0;
}

void scan(const fs::path& dir, int depth, const std::string& wanted, std::optional<Candidate>& best) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A directory that is absent or unreadable simply adds no entries.
  if (ec) return;
  std::vector<fs::path> files;
  std::vector<fs::path> subdirs;
  for (const auto& e : it) {
    if (e.is_directory(ec)) {
      subdirs.push_back(e.path());
    } else if (e.path().extension() == ".desktop") {
      files.push_back(e.path());
    }
  }
  // Directory iteration order is unspecified; sorting makes the winner among equal ranks
  // repeatable.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    if (best && best->rank == 1) return;
    GKeyFile* kf = g_key_file_new();
    // An unreadable file or one marked Hidden is passed over; a missing Hidden key reads as false.
    if (!g_key_file_load_from_file(kf, f.c_str(), G_KEY_FILE_NONE, nullptr) ||
        g_key_file_get_boolean(kf, kGroup, "Hidden", nullptr)) {
      g_key_file_free(kf);
      continue;
    }
    int rank = match_rank(f, wanted, kf);
    // The strict comparison lets the first entry found keep a tie, so earlier directories win. A
    // rank 3 from the user's folder still gives way to a rank 1 from a system folder.
    if (rank != 0 && (!best || rank < best->rank)) {
      Candidate c;
      c.rank = rank;
      c.entry.id = f.stem().string();
      gchar* name = g_key_file_get_locale_string(kf, kGroup, "Name", nullptr, nullptr);
      c.entry.name = name ? name : "";
      g_free(name);
      c.entry.icon = key_string(kf, "Icon");
      best = std::move(c);
    }
    g_key_file_free(kf);
  }
  // The top directory is depth 0 and its subfolders are depth 1, where 1 + 1 reaches kMaxDepth and
  // the descent ends.
  if (depth + 1 >= kMaxDepth) return;
  std::sort(subdirs.begin(), subdirs.end());
  for (const auto& d : subdirs) scan(d, depth + 1, wanted, best);
}

// The caller keeps ownership of `pixbuf`; only a scaled copy made here is released here.
std::optional<std::string> png_data_uri(GdkPixbuf* pixbuf, int size) {
  GdkPixbuf* scaled = pixbuf;
  // The output is exactly size by size: an image loaded as 32x16 for size 32 is stretched to
  // 32x32.
  if (gdk_pixbuf_get_width(pixbuf) != size || gdk_pixbuf_get_height(pixbuf) != size)
    scaled = gdk_pixbuf_scale_simple(pixbuf, size, size, GDK_INTERP_BILINEAR);
  if (!scaled) return std::nullopt;
  gchar* buffer = nullptr;
  gsize length = 0;
  GError* err = nullptr;
  const bool saved = gdk_pixbuf_save_to_buffer(scaled, &buffer, &length, "png", &err, nullptr);
  if (scaled != pixbuf) g_object_unref(scaled);
  if (!saved) {
    CV_TRACE(kTarget, "Could not encode the icon as PNG: {}", err ? err->message : "unknown error");
    if (err) g_error_free(err);
    return std::nullopt;
  }
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(buffer), length);
  std::string out = std::string("data:image/png;base64,") + b64;
  g_free(b64);
  g_free(buffer);
  return out;
}

}  // namespace

// The user's directory comes first, and this order decides ties in the search. An empty
// XDG_DATA_HOME counts as unset.
std::vector<fs::path> application_dirs() {
  std::vector<fs::path> out;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && *data_home) {
    out.push_back(fs::path(data_home) / "applications");
  } else if (auto home = home_dir()) {
    out.push_back(*home / ".local/share/applications");
  }
  for (const auto& d : split_paths(std::getenv("XDG_DATA_DIRS"), "/usr/local/share:/usr/share"))
    out.push_back(d / "applications");
  return out;
}

std::optional<DesktopEntry> find_desktop_entry(std::string_view executable) {
  const std::string wanted = lower(executable);
  if (wanted.empty()) return std::nullopt;
  std::optional<Candidate> best;
  for (const auto& dir : application_dirs()) {
    scan(dir, 0, wanted, best);
    if (best && best->rank == 1) break;
  }
  if (!best) {
    CV_TRACE(kTarget, "No desktop entry for {}", redact_for_log(executable));
    return std::nullopt;
  }
  return best->entry;
}

std::optional<std::string> icon_data_uri(const std::string& icon, int size) {
  if (icon.empty() || size <= 0) return std::nullopt;
  GError* err = nullptr;
  GdkPixbuf* pixbuf = nullptr;
  // An absolute path is read as an image file; anything else is looked up as a theme icon name.
  if (fs::path(icon).is_absolute()) {
    pixbuf = gdk_pixbuf_new_from_file_at_size(icon.c_str(), size, size, &err);
  } else {
    // A theme of its own per lookup: it reads the search path from the
    // environment of the moment and is touched by this thread only.
    GtkIconTheme* theme = gtk_icon_theme_new();
    GtkIconInfo* info =
        gtk_icon_theme_lookup_icon(theme, icon.c_str(), size, static_cast<GtkIconLookupFlags>(GTK_ICON_LOOKUP_FORCE_SIZE));
    // When the theme has no such icon, `err` stays null, and the trace below falls back to "not in
    // the theme".
    if (info) {
      pixbuf = gtk_icon_info_load_icon(info, &err);
      g_object_unref(info);
    }
    g_object_unref(theme);
  }
  if (!pixbuf) {
    CV_TRACE(kTarget, "No icon {} could be loaded: {}", redact_for_log(icon), err ? err->message : "not in the theme");
    if (err) g_error_free(err);
    return std::nullopt;
  }
  auto uri = png_data_uri(pixbuf, size);
  g_object_unref(pixbuf);
  return uri;
}

}  // namespace corvane::platform::appinfo
