/*
 * Shows GTK's native file choosers and hands back the chosen path as text. Each pick function
 * packs its request into one struct and passes it to a helper that runs the dialog directly on the
 * window thread, or posts it there and blocks the calling thread until the answer arrives. Save
 * dialogs share the folder last saved into. One of the two save entry points also holds a flag
 * that keeps its own dialogs from stacking.
 */
#include "platform/desktop/dialogs.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "core/paths.hpp"

namespace corvane::desktop {

namespace {

// The pick functions fill this by position, so a changed field order would move their arguments.
struct Chooser {
  std::string title;
  GtkFileChooserAction action;
  std::vector<FileFilter> filters;
  std::string suggested;
  std::string folder;
  std::function<GtkWindow*()> parent;
};

// The folder the last save dialog saved into, this run (window thread only).
std::string g_last_save_folder;

bool is_folder(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

// Where a save dialog opens when its caller names no folder: where the last
// save went, else the desktop's documents folder, else the home folder.
std::string save_folder() {
  if (is_folder(g_last_save_folder)) return g_last_save_folder;
  if (auto documents = user_documents_dir(); documents && is_folder(documents->string())) return documents->string();
  return home_dir().value_or(std::filesystem::path()).string();
}

// On the window thread.
std::optional<std::string> run_chooser(const Chooser& c) {
  GtkWindow* parent = c.parent ? c.parent() : nullptr;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(c.title.c_str(), parent, c.action, nullptr, nullptr);
  if (parent) gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  const bool saving = c.action == GTK_FILE_CHOOSER_ACTION_SAVE;
  // A named folder that does not exist counts as none: a save then falls back to save_folder,
  // while the other dialogs keep GTK's own starting place.
  const std::string folder = is_folder(c.folder) ? c.folder : saving ? save_folder() : std::string();
  if (!folder.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
  if (saving) {
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    if (!c.suggested.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), c.suggested.c_str());
  }
  const auto& filters = c.filters;
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes ownership
  }
  std::optional<std::string> out;
  // Runs a nested main loop, so other window events are still handled while this call waits.
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // Null when the choice has no local path; the caller then gets none, as after a cancel.
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      out = name;
      g_free(name);
      if (saving) g_last_save_folder = std::filesystem::path(*out).parent_path().string();
    }
  }
  g_object_unref(dialog);
  return out;
}

std::optional<std::string> on_window_thread(Chooser chooser) {
  // Posting and then waiting here would block the very thread that has to run the dialog.
  if (g_main_context_is_owner(g_main_context_default())) return run_chooser(chooser);
  struct Call {
    Chooser chooser;
    std::promise<std::optional<std::string>> answer;
  };
  auto* call = new Call{std::move(chooser), {}};
  // Taken before posting, because the callback deletes the call and may do so before the code
  // below continues.
  auto answer = call->answer.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        c->answer.set_value(run_chooser(c->chooser));
        delete c;
        return G_SOURCE_REMOVE;
      },
      call);
  return answer.get();
}

// Set while a save dialog of pick_save_file(SaveDialog) is open.
std::atomic<bool> g_save_open{false};

}  // namespace

std::optional<std::string> pick_folder(const std::string& title) {
  return on_window_thread({title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, {}, {}, {}, {}});
}

std::optional<std::string> pick_file(const std::string& title, const std::vector<FileFilter>& filters) {
  return on_window_thread({title, GTK_FILE_CHOOSER_ACTION_OPEN, filters, {}, {}, {}});
}

std::optional<std::string> pick_save_file(const std::string& title, const std::string& suggested_name,
                                          const std::vector<FileFilter>& filters) {
  return on_window_thread({title, GTK_FILE_CHOOSER_ACTION_SAVE, filters, suggested_name, {}, {}});
}

SaveAnswer pick_save_file(const SaveDialog& d) {
  // Exchange tests and sets in one step, so of two simultaneous callers one opens a dialog; the
  // other returns without clearing a flag it does not own.
  if (g_save_open.exchange(true)) return {std::nullopt, true};
  SaveAnswer answer{on_window_thread({d.title, GTK_FILE_CHOOSER_ACTION_SAVE, {}, d.suggested_name, d.folder, d.parent}), false};
  g_save_open = false;
  return answer;
}

}  // namespace corvane::desktop
