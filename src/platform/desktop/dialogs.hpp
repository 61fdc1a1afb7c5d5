#pragma once
// Native file dialogs. Callable from any thread: the dialog runs on the
// window thread and the caller waits for the user's answer.
#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;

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
// file), seeded with `suggested_name` and offering `filters`; none when the
// user cancelled. Save dialogs open where the last one of this run saved,
// else in the desktop's documents folder, else in the home folder, unless
// their caller names a folder.
std::optional<std::string> pick_save_file(const std::string& title, const std::string& suggested_name,
                                          const std::vector<FileFilter>& filters = {});

struct SaveDialog {
  std::string title;
  std::string suggested_name;
  std::string folder;  // where the dialog opens; empty or missing: as above
  // The window the dialog belongs to (modal to it, so it takes no clicks
  // meanwhile); called on the window thread; null: none.
  std::function<GtkWindow*()> parent;
};
// As above; a second call while a save dialog of this kind is open answers
// at once with `already_open` set instead of stacking another dialog.
struct SaveAnswer {
  std::optional<std::string> path;
  bool already_open = false;
};
SaveAnswer pick_save_file(const SaveDialog& dialog);

}  // namespace corvane::desktop
