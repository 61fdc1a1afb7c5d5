#pragma once
// Per-user folders of the program, resolved from the XDG base directories.
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace corvane {

// Reverse-domain identifier of the desktop program.
inline constexpr const char* kBundleId = "com.brannock.corvanepro";
// Name shown to people (window titles, the log file name).
inline constexpr const char* kProductName = "Corvane Pro";
inline constexpr const char* kVersion = "1.11.2";

// $XDG_DATA_HOME/<bundle id>, $XDG_DATA_HOME defaulting to ~/.local/share.
// Empty when neither XDG_DATA_HOME nor HOME can be resolved.
std::optional<std::filesystem::path> app_data_dir();
// $XDG_CONFIG_HOME/<bundle id>, defaulting to ~/.config.
std::optional<std::filesystem::path> app_config_dir();
// The user's home folder ($HOME, else the password database).
std::optional<std::filesystem::path> home_dir();

// The desktop's documents folder (XDG_DOCUMENTS_DIR of user-dirs.dirs), none
// when the desktop names none (or names the home folder, which disables it).
std::optional<std::filesystem::path> user_documents_dir();

// The recordings folder until the user chooses another: "corvane-recordings"
// in the XDG music folder (XDG_MUSIC_DIR of user-dirs.dirs), else in the
// documents folder, else in the home folder (else the working or temporary
// folder). Always absolute. Every area that needs the default asks here.
inline constexpr const char* kRecordingsFolderName = "corvane-recordings";
std::filesystem::path default_recordings_root();

// The launcher entry an installed program comes with: <bundle id>.desktop in
// share/applications of the prefix the running program was installed into
// (found from /proc/self/exe, so a DESTDIR or ~/.local install counts), else
// of a folder of $XDG_DATA_DIRS. None for a program run from its build tree.
std::optional<std::filesystem::path> installed_desktop_entry();
// The id of the desktop entry that names this program to the desktop
// (notices, the corvanepro: link handler): the installed entry's
// ("com.brannock.corvanepro") where there is one, else the per-user entry's
// the program writes itself ("corvanepro").
std::string desktop_entry_id();
inline constexpr const char* kUserDesktopEntryId = "corvanepro";

// Creates `dir` and its missing ancestors; the folders this call creates get
// exactly `mode` (0700 for private data), whatever the umask. A path that
// exists but is not a folder fails with Conflict. The failures carry the
// system's text alone ("Permission denied (os error 13)"): callers say what
// they were making.
[[nodiscard]] Status create_private_dirs(const std::filesystem::path& dir, unsigned mode = 0700);

}  // namespace corvane
