#pragma once
// The per-user desktop entry that names the program to the desktop: its
// notification identity and the handler of `corvanepro:` links.
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace corvane::desktop {

inline constexpr const char* kDesktopFileName = "corvanepro.desktop";

// The entry's text for the program at `exec_path`.
std::string desktop_entry_text(const std::filesystem::path& exec_path);
// Writes $XDG_DATA_HOME/applications/corvanepro.desktop and, when
// `handle_links` is set, makes it the default handler of
// x-scheme-handler/corvanepro in $XDG_CONFIG_HOME/mimeapps.list (other
// entries of that file are kept). An installed program (one with an
// installed_desktop_entry()) writes no entry of its own, removes the one an
// earlier run from a build tree left, and names the installed entry instead.
[[nodiscard]] Status install_desktop_entry(const std::filesystem::path& exec_path, bool handle_links);

}  // namespace corvane::desktop
