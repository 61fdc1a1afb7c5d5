#pragma once
// The system-wide hotkey that starts or stops a recording ("Alt+M" unless
// configured): parsing its text, and registering it with the window host's
// key grab. A new hotkey is checked and grabbed before the previous one is
// let go, so a text that does not parse or a key another program holds
// leaves the previous hotkey working. Register and unregister are
// serialised; a press only starts a task. Any thread; presses arrive on the
// window loop's thread. Log target "app_lib::shortcut" (start-up: "app_lib").
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane::shell {

struct ShellHost;

inline constexpr std::string_view kDefaultShortcut = "Alt+M";

// Modifiers and one key, e.g. Alt+M.
struct Shortcut {
  enum Modifier : std::uint8_t { Ctrl = 1, Alt = 2, Shift = 4, Super = 8 };
  std::uint8_t modifiers = 0;
  std::string key;  // the key's GTK name ("m", "F5", "space", "Page_Up")
  std::string text() const;        // "Ctrl+Alt+M"
  std::string accelerator() const;  // "<Control><Alt>m"
  bool operator==(const Shortcut&) const = default;
};

// Modifier names (Ctrl, Control, CmdOrCtrl, CommandOrControl, Alt, Option,
// Shift, Super, Meta, Cmd, Command) and one key (a letter, a digit, F1-F24,
// a named key such as Space, Enter, Tab, Escape, arrows, PageUp, or a
// punctuation key), joined with "+", in any case.
[[nodiscard]] Result<Shortcut> parse_shortcut(std::string_view text);

class GlobalShortcut {
 public:
  // `on_press` runs at each press of the registered hotkey (on the window
  // loop's thread); it must return at once.
  GlobalShortcut(std::shared_ptr<ShellHost> host, std::function<void()> on_press);

  // Registers `text` (the default when absent): "Invalid shortcut string:
  // ...", "Shortcut ... is already in use" or "Failed to register shortcut:
  // ..."; on failure the previous hotkey stays registered.
  [[nodiscard]] Status register_shortcut(const std::optional<std::string>& text);
  // "Failed to unregister shortcut: ..." (the hotkey then stays).
  [[nodiscard]] Status unregister_shortcut();
  bool is_registered() const;
  std::optional<Shortcut> registered() const;

  // The start-up registration from global_shortcut_config.json.
  void auto_register(const std::filesystem::path& app_data_dir);

 private:
  void pressed(const Shortcut& shortcut);

  std::shared_ptr<ShellHost> host_;
  std::function<void()> on_press_;
  std::mutex op_mu_;  // serialises register and unregister (held across the host's grab)
  mutable std::mutex mu_;
  std::optional<Shortcut> registered_;  // guarded by mu_
};

}  // namespace corvane::shell
