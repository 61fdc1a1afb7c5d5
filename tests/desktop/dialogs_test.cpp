// The native file dialogs under Xvfb: a real GTK chooser opened from another
// thread, read while it is open and answered as a user would.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/dialogs.hpp"
#include "support/display.hpp"
#include "support/test_support.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;

struct Seen {
  std::string title;
  std::vector<std::string> filter_names;
  bool md_shown = false;     // "notes.md" passes the first filter
  bool upper_shown = false;  // "NOTES.MD" too
  bool txt_shown = true;     // "notes.txt" does not
  std::string proposed_name;
};

bool passes(GtkFileFilter* filter, const char* name) {
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(filter, &info);
}

// On the window thread: the open file chooser, read and cancelled.
bool read_and_cancel(Seen& seen) {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = windows; w; w = w->next) {
    auto* window = GTK_WINDOW(w->data);
    const char* t = gtk_window_get_title(window);
      if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window))) {
      found = GTK_WIDGET(window);
      seen.title = t ? t : "";
    }
  }
  g_list_free(windows);
  if (!found) return false;
  auto* chooser = GTK_FILE_CHOOSER(found);
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  for (GSList* f = filters; f; f = f->next) {
    auto* filter = GTK_FILE_FILTER(f->data);
    seen.filter_names.push_back(gtk_file_filter_get_name(filter) ? gtk_file_filter_get_name(filter) : "");
    if (f == filters) {
      seen.md_shown = passes(filter, "notes.md");
      seen.upper_shown = passes(filter, "NOTES.MD");
      seen.txt_shown = passes(filter, "notes.txt");
    }
  }
  g_slist_free(filters);
  if (gchar* name = gtk_file_chooser_get_current_name(chooser)) {
    seen.proposed_name = name;
    g_free(name);
  }
  gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_CANCEL);
  return true;
}

TEST(Dialogs, TheSaveDialogOffersTheFileTypesItIsGiven) {
  test::TempDir dir;
  test::PrivateDisplay display(1024, 768, dir / "xvfb.log");
  ASSERT_TRUE(display.ok());
  test::ScopedEnv no_portal("GTK_USE_PORTAL", std::nullopt);
  test::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  test::ScopedEnv x11("GDK_BACKEND", "x11");
  // The chooser's settings and file system without a session bus: a bus
  // that goes away would end the test process.
  test::ScopedEnv settings("GSETTINGS_BACKEND", "memory");
  test::ScopedEnv vfs("GIO_USE_VFS", "local");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // This thread is the window thread: it owns the main context, so a
  // dialog asked for elsewhere runs here.
  ASSERT_TRUE(g_main_context_acquire(nullptr));

  struct Probe {
    Seen seen;
    bool done = false;
  } probe;
  // Runs inside the dialog's own loop while it is open.
  const guint poll = g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Probe*>(data);
        if (p->done || !read_and_cancel(p->seen)) return G_SOURCE_CONTINUE;
        p->done = true;
        return G_SOURCE_REMOVE;
      },
      &probe);

  std::atomic<bool> answered{false};
  std::optional<std::string> answer = "not answered";
  std::thread caller([&] {
    answer = desktop::pick_save_file("Export Template", "Weekly notes.md", {{"Markdown", {"*.md", "*.MD"}}});
    answered = true;
  });
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!answered && std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(10ms);
  }
  if (!probe.done) g_source_remove(poll);
  caller.join();
  g_main_context_release(nullptr);
  // Let go of the display before its server ends with the scope: a lost X
  // connection ends the process.
  gdk_display_close(gdk_display_get_default());

  ASSERT_TRUE(probe.done) << "no save dialog appeared";
  EXPECT_EQ(probe.seen.title, "Export Template");
  EXPECT_EQ(probe.seen.filter_names, std::vector<std::string>{"Markdown"});
  EXPECT_TRUE(probe.seen.md_shown);
  EXPECT_TRUE(probe.seen.upper_shown);
  EXPECT_FALSE(probe.seen.txt_shown);
  EXPECT_EQ(probe.seen.proposed_name, "Weekly notes.md");
  EXPECT_FALSE(answer.has_value());  // cancelled
}

}  // namespace
