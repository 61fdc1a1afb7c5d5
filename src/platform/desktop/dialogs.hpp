#pragma once
// Native file dialogs. Callable from any thread: the dialog runs on the
// window thread and the caller waits for the user's answer.
#include <optional>
#include <string>
#include <vector>

namespace corvane::desktop {

struct FileFilter {
  std::string name;                   // "Database Files"
  std::vector<std::string> patterns;  // "*.db", "*.sqlite"
};

// The chosen folder, or none when the user cancelled.
std::optional<std::string> pick_folder(const std::string& title);
// The chosen file, or none when the user cancelled.
std::optional<std::string> pick_file(const std::string& title, const std::vector<FileFilter>& filters);

// The path the user chose to save to (the dialog asks before replacing a
// file), seeded with `suggested_name`; none when the user cancelled.
std::optional<std::string> pick_save_file(const std::string& title, const std::string& suggested_name);

}  // namespace corvane::desktop
