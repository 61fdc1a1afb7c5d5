// The global shortcut: its text, registering over a working hotkey (check
// first, then swap) and what a press does (stand-in start and stop bodies
// around a real session owner).
#include <gtest/gtest.h>

#include "config/config_files.hpp"
#include "rig.hpp"
#include "shell/hotkey.hpp"
#include "shell/overlay.hpp"
#include "shell/shortcut.hpp"
#include "support/log_capture.hpp"

using namespace corvane;
using namespace corvane::shell;
using namespace corvane::shell::testing;

namespace {

// Each row gives the typed text, the text shown back and the accelerator the desktop grabs. An
// accepted row must match in both spellings, which differ: "Ctrl+PageUp" stays as shown but is
// grabbed as "<Control>Page_Up".
TEST(Shortcut, Parsing) {
  struct Case {
    std::string text, shown, accelerator;  // empty: refused
  };
  // The close calls sit side by side. In "Alt++" the first plus separates and the second is the
  // key, giving "<Alt>plus", while "Alt+" has no key left and is refused. A modifier given twice,
  // two keys, or modifiers alone are refused too, and F5 is a key but F25 is not.
  const std::vector<Case> cases = {
      {"Alt+M", "Alt+M", "<Alt>m"},
      {"alt+m", "Alt+M", "<Alt>m"},
      {"CmdOrCtrl+Shift+R", "Ctrl+Shift+R", "<Control><Shift>r"},
      {"Control + Alt + F5", "Ctrl+Alt+F5", "<Control><Alt>F5"},
      {"Super+Space", "Super+Space", "<Super>space"},
      {"Ctrl+PageUp", "Ctrl+PageUp", "<Control>Page_Up"},
      {"Alt++", "Alt+plus", "<Alt>plus"},
      {"Ctrl+1", "Ctrl+1", "<Control>1"},
      {"", "", ""},
      {"Alt+", "", ""},
      {"Alt+Shift", "", ""},
      {"Hyper+M", "", ""},
      {"Alt+Alt+M", "", ""},
      {"Alt+F25", "", ""},
      {"Alt+M+N", "", ""},
      {"Alt+Banana", "", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_shortcut(c.text);
    if (c.shown.empty()) {
      ASSERT_FALSE(r) << c.text;
      // rfind with start position 0 can match only at the very beginning, so a result of 0 means
      // the message starts with this prefix.
      EXPECT_EQ(r.error().message.rfind("Invalid shortcut string: ", 0), 0u) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_EQ(r->text(), c.shown) << c.text;
    EXPECT_EQ(r->accelerator(), c.accelerator) << c.text;
  }
}

TEST(Shortcut, ARefusedShortcutLeavesThePreviousOneWorking) {
  FakeHost fake;
  int presses = 0;
  GlobalShortcut shortcut(fake.host, [&] { ++presses; });
  EXPECT_FALSE(shortcut.is_registered());
  // No text given means the default shortcut, Alt+M.
  ASSERT_TRUE(shortcut.register_shortcut(std::nullopt));
  EXPECT_EQ(shortcut.registered()->text(), "Alt+M");
  // The fake host keeps each grabbed key's handler under its accelerator, so calling the handler
  // stands for a key press; at() throws if the key was never grabbed.
  fake.keys.at("<Alt>m")();
  EXPECT_EQ(presses, 1);

  // Does not parse: refused, Alt+M still grabbed and recorded.
  auto bad = shortcut.register_shortcut("Alt+Banana");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid shortcut string: unknown key \"Banana\"");
  // Held by another program: refused the same way.
  fake.taken_keys.insert("<Control>r");
  // The fake lists taken keys by accelerator, so "Ctrl+R" is parsed to "<Control>r" before the
  // clash shows.
  auto taken = shortcut.register_shortcut("Ctrl+R");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "Shortcut Ctrl+R is already in use");
  EXPECT_TRUE(shortcut.is_registered());
  EXPECT_EQ(shortcut.registered()->text(), "Alt+M");
  // The shortcut's own record is not enough: the host must still hold the grab, or the old key
  // would be reported but dead.
  EXPECT_EQ(fake.keys.count("<Alt>m"), 1u);

  // A new one is grabbed before the old one is let go.
  fake.key_log.clear();
  ASSERT_TRUE(shortcut.register_shortcut("Ctrl+Shift+K"));
  // The whole log is compared, so the order counts. Letting go of Alt+M first would leave no
  // working key if the new grab then failed.
  EXPECT_EQ(fake.key_log, (std::vector<std::string>{"grab <Control><Shift>k", "ungrab <Alt>m"}));
  // Only the case differs, so this names the accelerator already held.
  ASSERT_TRUE(shortcut.register_shortcut("ctrl+shift+k")) << "the same twice is fine";
  ASSERT_TRUE(shortcut.unregister_shortcut());
  EXPECT_FALSE(shortcut.is_registered());
  EXPECT_TRUE(fake.keys.empty());
  ASSERT_TRUE(shortcut.unregister_shortcut()) << "nothing registered is no error";

  // Without a desktop that grabs keys.
  FakeHost none;
  none.host->grab_key = nullptr;
  GlobalShortcut bare(none.host, {});
  auto unsupported = bare.register_shortcut(std::nullopt);
  ASSERT_FALSE(unsupported);
  EXPECT_NE(unsupported.error().message.find("not available"), std::string::npos);
}

TEST(Shortcut, StartUpRegistrationFollowsTheConfiguration) {
  test::TempDir dir;
  FakeHost fake;
  GlobalShortcut shortcut(fake.host, {});
  shortcut.auto_register(dir.path());  // no file: disabled
  EXPECT_FALSE(shortcut.is_registered());
  config::GlobalShortcutConfig c;
  c.enabled = true;
  ASSERT_TRUE(config::save_global_shortcut_config_file(dir.path(), c));
  shortcut.auto_register(dir.path());
  // Enabled with no custom text falls back to the default.
  EXPECT_EQ(shortcut.registered()->text(), "Alt+M");
  c.custom_shortcut = "Ctrl+Alt+R";
  ASSERT_TRUE(config::save_global_shortcut_config_file(dir.path(), c));
  // Run again on the same object, this has to replace the Alt+M registered above.
  shortcut.auto_register(dir.path());
  EXPECT_EQ(shortcut.registered()->text(), "Ctrl+Alt+R");
}

class Hotkey : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(logs.ok());
    deps.session = rig.s;
    deps.app_data_dir = dir.path();
    deps.overlay = std::make_shared<Overlay>(Overlay::Deps{fake.host, dir.path(), {}});
    // Plays the notification manager in three ways: a success records the body, an error is handed
    // back with nothing recorded, and an empty optional says there is no manager. The first test
    // in the condition is for the optional, the second for the status in it.
    deps.show_system_error_through_manager = [this](const std::string& body) -> std::optional<Status> {
      if (notice_answer && *notice_answer) notices.push_back(body);
      return notice_answer;
    };
  }
  test::LogCapture logs;
  test::TempDir dir;
  // Built from dir's path, so dir must stay declared above it.
  SessionRig rig{dir.path()};
  FakeHost fake;
  HotkeyDeps deps;
  std::vector<std::string> notices;  // the bodies shown
  std::optional<Status> notice_answer = ok_status();  // none: no notification manager stored
};

// The same call is made for each press; whether it starts or stops depends only on the session's
// state at that moment.
TEST_F(Hotkey, PressStartsThenStops) {
  config::GlobalShortcutConfig c;
  c.enabled = true;  // the pill follows the hotkey setting
  ASSERT_TRUE(config::save_global_shortcut_config_file(dir.path(), c));
  ASSERT_TRUE(handle_shortcut_action(deps));
  EXPECT_TRUE(rig.live());
  ASSERT_TRUE(rig.last_start);
  EXPECT_EQ(rig.last_start->origin, StartOrigin::Hotkey);
  EXPECT_FALSE(rig.last_start->devices) << "the default devices";
  EXPECT_TRUE(fake.overlay_shown);

  ASSERT_TRUE(handle_shortcut_action(deps));
  EXPECT_FALSE(rig.live());
  EXPECT_EQ(rig.sink->named("recording-stop-complete").size(), 1u);
  EXPECT_TRUE(logs.wait_for("Recording stopped via shortcut, saved to: "));
  EXPECT_TRUE(notices.empty());

  // With the pill switched off it stays hidden.
  fake.overlay_shown = false;
  c.pill_enabled = false;
  ASSERT_TRUE(config::store_pill_enabled(dir.path(), false));
  ASSERT_TRUE(handle_shortcut_action(deps));
  EXPECT_TRUE(rig.live());
  // The flag was cleared after the first start, so it would be true here only if something had
  // shown the pill since.
  EXPECT_FALSE(fake.overlay_shown);
}

TEST_F(Hotkey, ARefusedStartIsShownAndLeavesNothingStarted) {
  rig.start_error = "No microphone could be opened";
  auto r = handle_shortcut_action(deps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to start recording: No microphone could be opened");
  EXPECT_FALSE(rig.live());
  // A failed start has to be undone in the owner's phase, the shared phase word and the slot
  // alike.
  EXPECT_EQ(rig.owner->phase(), SessionPhase::Idle);
  EXPECT_FALSE(audio::session::phase_word::start_in_flight(rig.word.load()));
  EXPECT_EQ(rig.slot.get(), nullptr);
  ASSERT_EQ(notices.size(), 1u);
  // The user sees the bare reason; the "Failed to start recording: " prefix belongs to the
  // returned error.
  EXPECT_EQ(notices[0], "No microphone could be opened");
  EXPECT_TRUE(logs.wait_for("Failed to handle shortcut action: Failed to start recording: "));

  // A press racing a start that is already under way is only logged.
  rig.start_error.reset();
  // Opens a start and leaves it unfinished, so the press below meets one in flight.
  ASSERT_TRUE(rig.owner->begin_start(StartOrigin::MainWindow, std::nullopt));
  r = handle_shortcut_action(deps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to start recording: Recording already in progress");
  // Still the one notice from the first refusal.
  EXPECT_EQ(notices.size(), 1u);

  // A notice that cannot be shown, no manager stored and no notifications
  // at all: each is logged under the shortcut's own words.
  const std::string saving = "Previous recording is still saving. Try again in a moment.";
  notice_answer = Status(Error::unavailable("the desktop has no notification service"));
  EXPECT_EQ(report_hotkey_start_failure(deps, saving), "Failed to start recording: " + saving);
  ASSERT_TRUE(logs.wait_for("Failed to show the refused hotkey Start: the desktop has no notification service"));
  const std::string text = logs.text();
  const auto at = text.find("Failed to show the refused hotkey Start");
  // Cuts out the log line from its start up to the message, to read its level and target. With the
  // newline at 99 and the message at 140 it takes 41 characters from 100, the message's first
  // letter included. On the first line rfind finds nothing, and the unsigned wrap-around makes the
  // cut start at 0.
  const std::string line = text.substr(text.rfind('\n', at) + 1, at - text.rfind('\n', at));
  EXPECT_NE(line.find("[ERROR][app_lib::shortcut]"), std::string::npos) << line;
  notice_answer.reset();
  EXPECT_EQ(report_hotkey_start_failure(deps, saving), "Failed to start recording: " + saving);
  EXPECT_TRUE(logs.wait_for("Notification manager not initialized; the refused hotkey Start went unreported"));
  deps.show_system_error_through_manager = nullptr;
  EXPECT_EQ(report_hotkey_start_failure(deps, saving), "Failed to start recording: " + saving);
  EXPECT_TRUE(logs.wait_for("NotificationManagerState not managed; the refused hotkey Start went unreported"));
  // None of the three failed reports added a notice, yet each returned the same error text.
  EXPECT_EQ(notices.size(), 1u);
}

}  // namespace
