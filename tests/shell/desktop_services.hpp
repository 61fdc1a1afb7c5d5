#pragma once
// What the shell's end-to-end test stands up around CorvanePro: an X
// display of its own (its size can change while the program runs), a
// stand-in StatusNotifierWatcher on the session bus with a reader of the
// tray's exported menu, and closing a window as a window manager would.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/background_process.hpp"
#include "support/display.hpp"
#include "support/test_support.hpp"

namespace corvane::shell::testing {

using test::PrivateDisplay;

// Sends WM_DELETE_WINDOW to a window, as a window manager's close button does.
bool close_window(const std::string& display, unsigned long window);

// One entry of an exported menu.
struct MenuItem {
  int id = 0;
  std::string label;  // "---" for a separator
  bool enabled = true;
};

// Owns org.kde.StatusNotifierWatcher on the session bus and remembers the
// items that register; reads and clicks their menus (com.canonical.dbusmenu).
class StandInWatcher {
 public:
  StandInWatcher();
  ~StandInWatcher();
  bool ok() const;
  // The bus name and object path of the last item registered.
  std::optional<std::pair<std::string, std::string>> item() const;
  // Forgets the items seen (a new program run registers again).
  void clear();
  // The top-level entries of the item's menu.
  std::vector<MenuItem> menu() const;
  std::vector<std::string> labels() const;
  // Clicks the entry with this label; false when there is none.
  bool click(const std::string& label) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::shell::testing
