#pragma once
// A tray icon (a StatusNotifierItem through libayatana-appindicator, which
// also exports its menu over D-Bus) whose menu is replaced whole each time.
// Main thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace corvane::desktop {

struct MenuEntry {
  std::string id;  // handed to the activation callback; empty: nothing to act on
  std::string label;
  bool enabled = true;
  bool separator = false;
};

class TrayIcon {
 public:
  // `id` names the item on the bus; `icon` and `attention_icon` are icon
  // theme names (the second is shown while `set_attention(true)`).
  static Result<std::unique_ptr<TrayIcon>> create(const std::string& id, const std::string& title,
                                                  const std::string& icon, const std::string& attention_icon);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Replaces the menu; `on_activate` gets the id of a chosen entry.
  void set_menu(const std::vector<MenuEntry>& entries, std::function<void(const std::string& id)> on_activate);
  void set_attention(bool attention);

 private:
  struct Impl;
  explicit TrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::desktop
