/*
 * Parses shortcut text into modifier bits and a GTK key name, and keeps one current hotkey grabbed
 * at the window host. The same accelerator text serves to grab a key and to release it, while a
 * second text is made for people. Registering and unregistering hold op_mu_ from start to end, so
 * they run one at a time; mu_ is held only to read or write registered_, so a query does not wait
 * for the host. Where both are needed, op_mu_ is taken first.
 */
#include "shell/shortcut.hpp"

#include <cctype>
#include <utility>
#include <vector>

#include "config/config_files.hpp"
#include "core/log.hpp"
#include "shell/host.hpp"

namespace corvane::shell {

namespace {

constexpr const char* kLog = "app_lib::shortcut";

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for a negative char, which bytes above 127 can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::optional<std::uint8_t> modifier_of(const std::string& name) {
  // "cmdorctrl" means Ctrl here, while "cmd" alone means Super.
  if (name == "ctrl" || name == "control" || name == "cmdorctrl" || name == "commandorcontrol") return Shortcut::Ctrl;
  if (name == "alt" || name == "option") return Shortcut::Alt;
  if (name == "shift") return Shortcut::Shift;
  if (name == "super" || name == "meta" || name == "cmd" || name == "command") return Shortcut::Super;
  return std::nullopt;
}

// (lower-case name, GTK key name, display text)
struct NamedKey {
  std::string_view name, gtk, display;
};
// Names must be in lower case, because the look-up compares them with lowered input. Rows that
// share a GTK name also share their display text, so it does not matter which of them
// display_key() meets first.
constexpr NamedKey kNamedKeys[] = {
    {"space", "space", "Space"},         {"enter", "Return", "Enter"},      {"return", "Return", "Enter"},
    {"tab", "Tab", "Tab"},               {"escape", "Escape", "Escape"},    {"esc", "Escape", "Escape"},
    {"backspace", "BackSpace", "Backspace"}, {"delete", "Delete", "Delete"}, {"insert", "Insert", "Insert"},
    {"home", "Home", "Home"},            {"end", "End", "End"},             {"pageup", "Page_Up", "PageUp"},
    {"pagedown", "Page_Down", "PageDown"}, {"up", "Up", "Up"},            {"arrowup", "Up", "Up"},
    {"down", "Down", "Down"},            {"arrowdown", "Down", "Down"},     {"left", "Left", "Left"},
    {"arrowleft", "Left", "Left"},       {"right", "Right", "Right"},       {"arrowright", "Right", "Right"},
    {"minus", "minus", "-"},             {"-", "minus", "-"},               {"equal", "equal", "="},
    {"=", "equal", "="},                 {"comma", "comma", ","},           {",", "comma", ","},
    {"period", "period", "."},           {".", "period", "."},              {"slash", "slash", "/"},
    {"/", "slash", "/"},                 {"semicolon", "semicolon", ";"},   {";", "semicolon", ";"},
    {"quote", "apostrophe", "'"},        {"'", "apostrophe", "'"},          {"bracketleft", "bracketleft", "["},
    {"[", "bracketleft", "["},           {"bracketright", "bracketright", "]"}, {"]", "bracketright", "]"},
    {"backslash", "backslash", "\\"},    {"\\", "backslash", "\\"},         {"backquote", "grave", "`"},
    {"`", "grave", "`"},
};

// The GTK name of a key, or nothing.
std::optional<std::string> key_of(const std::string& name) {
  // The name is already lowered, so "R" and "r" both give the key "r".
  if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0]))) return name;
  // Names of two or three characters starting with "f" are settled here and never reach the table,
  // so a table row of that form would have no effect.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < name.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
      n = n * 10 + (name[i] - '0');
    }
    // "f12" gives 12 and so "F12"; "f25" is out of range, and "f05" is refused for its leading
    // zero.
    if (n >= 1 && n <= 24 && name[1] != '0') return "F" + std::to_string(n);
    return std::nullopt;
  }
  for (const auto& k : kNamedKeys)
    if (k.name == name) return std::string(k.gtk);
  return std::nullopt;
}

// Turns a GTK name back into display text. "plus" is not in the table and comes back unchanged,
// which parse_shortcut() can read again.
std::string display_key(const std::string& gtk) {
  if (gtk.size() == 1) return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(gtk[0]))));
  for (const auto& k : kNamedKeys)
    if (k.gtk == gtk) return std::string(k.display);
  return gtk;  // F1-F24
}

}  // namespace

// The order is fixed whatever the input's was: "shift+ctrl+r" reads "Ctrl+Shift+R" here and
// "<Control><Shift>r" as an accelerator.
std::string Shortcut::text() const {
  std::string out;
  if (modifiers & Ctrl) out += "Ctrl+";
  if (modifiers & Alt) out += "Alt+";
  if (modifiers & Shift) out += "Shift+";
  if (modifiers & Super) out += "Super+";
  return out + display_key(key);
}

std::string Shortcut::accelerator() const {
  std::string out;
  if (modifiers & Ctrl) out += "<Control>";
  if (modifiers & Alt) out += "<Alt>";
  if (modifiers & Shift) out += "<Shift>";
  if (modifiers & Super) out += "<Super>";
  return out + key;
}

Result<Shortcut> parse_shortcut(std::string_view text) {
  auto invalid = [&](const std::string& why) { return Error::invalid("Invalid shortcut string: " + why); };
  // Split at "+", except that a "+" right after a separator is the key itself.
  std::vector<std::string> parts;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "Ctrl++" splits into "Ctrl" and "+": the first plus ends a part, the second finds nothing
    // collected and is kept as text. "Ctrl+" leaves an empty last part, which is refused below.
    if (text[i] == '+' && !trim(current).empty()) {
      parts.push_back(trim(current));
      current.clear();
    } else {
      current += text[i];
    }
  }
  parts.push_back(trim(current));
  if (parts.size() == 1 && parts[0].empty()) return invalid("the shortcut is empty");
  Shortcut s;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string name = lower(parts[i]);
    if (name.empty()) return invalid("an empty part in \"" + std::string(text) + "\"");
    // Each part but the last must be a modifier, so "R+Ctrl" fails on "R".
    if (i + 1 < parts.size()) {
      auto m = modifier_of(name);
      if (!m) return invalid("\"" + parts[i] + "\" is not a modifier (Ctrl, Alt, Shift or Super)");
      // Compared by bit and not by spelling, so "Ctrl+Control+R" counts as given twice.
      if (s.modifiers & *m) return invalid("the modifier \"" + parts[i] + "\" is given twice");
      s.modifiers |= *m;
      continue;
    }
    if (modifier_of(name)) return invalid("the shortcut has no key after its modifiers");
    // The plus key is handled apart because key_of() does not know it.
    auto key = name == "+" || name == "plus" ? std::optional<std::string>("plus") : key_of(name);
    if (!key) return invalid("unknown key \"" + parts[i] + "\"");
    s.key = *key;
  }
  return s;
}

GlobalShortcut::GlobalShortcut(std::shared_ptr<ShellHost> host, std::function<void()> on_press)
    : host_(std::move(host)), on_press_(std::move(on_press)) {}

bool GlobalShortcut::is_registered() const {
  std::lock_guard lk(mu_);
  return registered_.has_value();
}

std::optional<Shortcut> GlobalShortcut::registered() const {
  std::lock_guard lk(mu_);
  return registered_;
}

// Takes neither mutex, so the press handler may itself query or change the shortcut without
// blocking on this object.
void GlobalShortcut::pressed(const Shortcut& shortcut) {
  CV_INFO(kLog, "Global shortcut triggered: {}", shortcut.text());
  if (on_press_) on_press_();
}

// Without a text the default shortcut is used. The new key is grabbed before the old one is
// released, so text that does not parse or a key that cannot be had leaves the previous hotkey in
// place.
Status GlobalShortcut::register_shortcut(const std::optional<std::string>& text) {
  std::lock_guard op(op_mu_);
  const std::string wanted = text ? *text : std::string(kDefaultShortcut);
  CV_INFO(kLog, "Registering global shortcut: {}", wanted);
  auto parsed = parse_shortcut(wanted);
  if (!parsed) return parsed.error();
  // A copy taken under mu_; it stays true until the end, since registered_ is changed only by
  // holders of op_mu_.
  const auto previous = registered();
  // Asking for the current hotkey again must stop here, or the release further down would let go
  // of the very accelerator just grabbed. With nothing registered the empty optional equals no
  // shortcut, and the work goes on.
  if (previous == *parsed) {
    CV_INFO(kLog, "Global shortcut {} is already registered; keeping it", parsed->text());
    return ok_status();
  }
  if (!host_ || !host_->grab_key)
    return Error::unsupported("Failed to register shortcut: global shortcuts are not available in this session");
  const Shortcut shortcut = *parsed;
  // The callback gets its own copy of the shortcut, as the local one is gone by the time a press
  // comes.
  auto grabbed = host_->grab_key(shortcut.accelerator(), [this, shortcut] { pressed(shortcut); });
  if (!grabbed) {
    if (grabbed.error().is(ErrorKind::Conflict)) {
      CV_WARN(kLog, "Shortcut {} is already registered", wanted);
      return Error::conflict("Shortcut " + wanted + " is already in use");
    }
    return Error{grabbed.error().kind, "Failed to register shortcut: " + grabbed.error().message};
  }
  // The new hotkey works; now let the previous one go.
  if (previous) {
    CV_INFO(kLog, "Global shortcut already registered, unregistering first");
    if (host_->ungrab_key) {
      // A failed release does not undo the change: it is logged, and the new shortcut is recorded
      // all the same.
      if (auto released = host_->ungrab_key(previous->accelerator()); !released)
        CV_WARN(kLog, "Could not release the previous shortcut {}: {}", previous->text(), released.error().message);
    }
  }
  {
    std::lock_guard lk(mu_);
    registered_ = shortcut;
  }
  CV_INFO(kLog, "Global shortcut registered successfully");
  return ok_status();
}

// Having nothing registered counts as success, so a repeated call does no harm.
Status GlobalShortcut::unregister_shortcut() {
  std::lock_guard op(op_mu_);
  std::optional<Shortcut> taken;
  {
    std::lock_guard lk(mu_);
    // Taken out before the host is asked, so queries report no hotkey while the release is under
    // way. The copy goes back if the release fails, which lets a later call try again.
    taken = std::exchange(registered_, std::nullopt);
  }
  if (!taken) {
    CV_INFO(kLog, "Global shortcut is not registered");
    return ok_status();
  }
  CV_INFO(kLog, "Unregistering global shortcut: {}", taken->text());
  Status released = host_ && host_->ungrab_key
                        ? host_->ungrab_key(taken->accelerator())
                        : Status(Error::unsupported("global shortcuts are not available in this session"));
  if (!released) {
    std::lock_guard lk(mu_);
    registered_ = taken;
    return Error{released.error().kind, "Failed to unregister shortcut: " + released.error().message};
  }
  CV_INFO(kLog, "Global shortcut unregistered successfully");
  return ok_status();
}

// Returns nothing: a config that cannot be loaded, a disabled shortcut and a failed registration
// all end in the log.
void GlobalShortcut::auto_register(const std::filesystem::path& app_data_dir) {
  auto config = config::load_global_shortcut_config(app_data_dir);
  if (!config) {
    CV_ERROR("app_lib", "Failed to load global shortcut config: {}", config.error().message);
    return;
  }
  if (!config->enabled) {
    CV_INFO("app_lib", "Global shortcut is disabled in config, skipping auto-registration");
    return;
  }
  CV_INFO("app_lib", "Global shortcut is enabled in config, auto-registering...");
  // The default stands in only for an absent custom shortcut; one that is present but empty is
  // passed on and refused by the parser.
  const std::string text = config->custom_shortcut.value_or(std::string(kDefaultShortcut));
  if (auto st = register_shortcut(text); st)
    CV_INFO("app_lib", "Global shortcut '{}' auto-registered successfully", text);
  else
    CV_ERROR("app_lib", "Failed to auto-register global shortcut '{}': {}", text, st.error().message);
}

}  // namespace corvane::shell
