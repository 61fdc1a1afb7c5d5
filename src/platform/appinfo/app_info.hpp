#pragma once
// Applications as the desktop describes them: the .desktop entry that
// launches an executable (its name for people and its icon), and icons from
// the icon theme rendered as PNG data URIs.
//
// Entries are looked up afresh on every call in $XDG_DATA_HOME/applications
// and each $XDG_DATA_DIRS/applications (the usual defaults when unset), so a
// changed environment is seen at once. Plain blocking calls from any thread;
// no display is needed. Failures are logged at Trace and answer nothing.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform::appinfo {

struct DesktopEntry {
  std::string id;    // the file name without ".desktop"
  std::string name;  // Name= (in the user's language when the entry has it)
  std::string icon;  // Icon=: a theme icon name or an absolute path; may be empty
};

// The entry whose file name (or its last dotted part: "us.zoom.Zoom"),
// StartupWMClass, Exec or TryExec program names `executable` (a file name,
// compared without letter case); hidden entries are skipped. Exact file names
// win over window classes, which win over programs.
std::optional<DesktopEntry> find_desktop_entry(std::string_view executable);

// The icon `icon` (a theme icon name, or an absolute image path) rendered to
// `size` x `size` pixels as "data:image/png;base64,...".
std::optional<std::string> icon_data_uri(const std::string& icon, int size = 32);

// The directories searched for .desktop entries, in order.
std::vector<std::filesystem::path> application_dirs();

}  // namespace corvane::platform::appinfo
