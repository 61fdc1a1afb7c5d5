#include "platform/desktop/tray_icon.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace corvane::desktop {

namespace {
struct Activation {
  std::string id;
  std::shared_ptr<std::function<void(const std::string&)>> callback;
};
}  // namespace

struct TrayIcon::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;  // the current menu (referenced)

  ~Impl() {
    if (menu) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
    if (indicator) g_object_unref(indicator);
  }
};

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(const std::string& id, const std::string& title,
                                                   const std::string& icon, const std::string& attention_icon) {
  auto impl = std::make_unique<Impl>();
  impl->indicator = app_indicator_new(id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!impl->indicator) return Error::unavailable("the tray icon could not be created");
  app_indicator_set_title(impl->indicator, title.c_str());
  app_indicator_set_attention_icon_full(impl->indicator, attention_icon.c_str(), "Recording");
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayIcon::~TrayIcon() = default;

void TrayIcon::set_menu(const std::vector<MenuEntry>& entries, std::function<void(const std::string& id)> on_activate) {
  auto callback = std::make_shared<std::function<void(const std::string&)>>(std::move(on_activate));
  GtkWidget* menu = gtk_menu_new();
  for (const auto& e : entries) {
    GtkWidget* item = e.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(e.label.c_str());
    if (!e.separator) {
      gtk_widget_set_sensitive(item, e.enabled);
      if (!e.id.empty())
        g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                                auto* a = static_cast<Activation*>(d);
                                if (*a->callback) (*a->callback)(a->id);
                              }),
                              new Activation{e.id, callback},
                              [](gpointer d, GClosure*) { delete static_cast<Activation*>(d); }, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  g_object_ref_sink(menu);
  app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
  if (impl_->menu) {
    gtk_widget_destroy(impl_->menu);
    g_object_unref(impl_->menu);
  }
  impl_->menu = menu;
}

void TrayIcon::set_attention(bool attention) {
  app_indicator_set_status(impl_->indicator,
                           attention ? APP_INDICATOR_STATUS_ATTENTION : APP_INDICATOR_STATUS_ACTIVE);
}

}  // namespace corvane::desktop
