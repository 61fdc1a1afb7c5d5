#include "platform/desktop/dialogs.hpp"

#include <gtk/gtk.h>

#include <future>

namespace corvane::desktop {

namespace {

std::optional<std::string> run_chooser(const std::string& title, GtkFileChooserAction action,
                                       const std::vector<FileFilter>& filters, const std::string& suggested = {}) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), nullptr, action, nullptr, nullptr);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    if (!suggested.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggested.c_str());
  }
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes ownership
  }
  std::optional<std::string> out;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      out = name;
      g_free(name);
    }
  }
  g_object_unref(dialog);
  return out;
}

std::optional<std::string> on_window_thread(const std::string& title, GtkFileChooserAction action,
                                            const std::vector<FileFilter>& filters,
                                            const std::string& suggested = {}) {
  if (g_main_context_is_owner(g_main_context_default())) return run_chooser(title, action, filters, suggested);
  struct Call {
    std::string title;
    GtkFileChooserAction action;
    std::vector<FileFilter> filters;
    std::string suggested;
    std::promise<std::optional<std::string>> answer;
  };
  auto* call = new Call{title, action, filters, suggested, {}};
  auto answer = call->answer.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        c->answer.set_value(run_chooser(c->title, c->action, c->filters, c->suggested));
        delete c;
        return G_SOURCE_REMOVE;
      },
      call);
  return answer.get();
}

}  // namespace

std::optional<std::string> pick_folder(const std::string& title) {
  return on_window_thread(title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, {});
}

std::optional<std::string> pick_file(const std::string& title, const std::vector<FileFilter>& filters) {
  return on_window_thread(title, GTK_FILE_CHOOSER_ACTION_OPEN, filters);
}

std::optional<std::string> pick_save_file(const std::string& title, const std::string& suggested_name) {
  return on_window_thread(title, GTK_FILE_CHOOSER_ACTION_SAVE, {}, suggested_name);
}

}  // namespace corvane::desktop
