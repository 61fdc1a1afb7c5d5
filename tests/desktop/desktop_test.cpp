#include <glib.h>
#include <gtest/gtest.h>

#include "core/atomic_file.hpp"
#include "platform/desktop/assets.hpp"
#include "platform/desktop/desktop_entry.hpp"
#include "platform/desktop/desktop_host.hpp"
#include "platform/desktop/notification_window.hpp"
#include "platform/desktop/second_instance.hpp"
#include "support/test_support.hpp"

using namespace corvane;
using namespace corvane::desktop;

TEST(SecondInstance, DeepLinkArguments) {
  struct Case {
    std::string arg;
    bool link;
  };
  const std::vector<Case> cases = {
      {"corvanepro://record/start", true},
      {"CORVANEPRO://record/start", true},
      {"  corvanepro:x", true},
      {"corva\nnepro://meeting/1", true},
      {"\tcorvanepro:", true},
      {"corvanepro", false},
      {"xcorvanepro://a", false},
      {"--flag", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_deep_link_argument(c.arg), c.link) << c.arg;
  EXPECT_EQ(strip_line_breaks("a\tb\nc\rd\x01"), "abcd\x01");
}

TEST(SecondInstance, LogSafeArguments) {
  struct Case {
    std::string arg, logged;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/CorvanePro", "/usr/bin/CorvanePro"},
      {"corvanepro://user:pw@meeting:99/open/42?token=secret#frag", "corvanepro://meeting/open/42"},
      {"CorvanePro://rec/start?x=1", "corvanepro://rec/start"},
      // What a browser would still read as a link is cut the same way.
      {" corvanepro://pair/claim?token=secret", "corvanepro://pair/claim"},
      {"corva\nnepro://pair/claim?token=secret", "corvanepro://pair/claim"},
      {"corvanepro://meeting/open/my notes?token=secret", "corvanepro://meeting/open/my notes"},
      {"corvanepro:pair?token=secret", "corvanepro://pair"},
      // Any other URL keeps no query, fragment or credentials.
      {"https://example.com/?q=secret", "https://example.com/?<redacted>"},
      {"https://ann:pw@example.com/a b?q=secret#f", "https://example.com/a b?<redacted>"},
      {"not a url %%", "not a url %%"},
      {"--flag", "--flag"},
  };
  std::vector<std::string> args;
  for (const auto& c : cases) args.push_back(c.arg);
  auto safe = safe_args_for_log(args);
  ASSERT_EQ(safe.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(safe[i], cases[i].logged) << cases[i].arg;
    EXPECT_EQ(safe[i].find("secret"), std::string::npos) << cases[i].arg;
  }
  EXPECT_EQ(debug_list({"a", "b\"c"}), R"(["a", "b\"c"])");
}

TEST(Assets, PagesAreServedWithThePolicy) {
  auto index = find_asset("/index.html");
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->is_page);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_NE(index->bytes.find("Corvane Pro"), std::string_view::npos);
  EXPECT_TRUE(find_asset("/"));
  EXPECT_FALSE(find_asset("/../CMakeLists.txt"));
  EXPECT_FALSE(find_asset("/missing.html"));
  EXPECT_FALSE(find_asset("/index.html?x=1"));
  EXPECT_FALSE(find_asset("/INDEX.HTML"));
  const auto& csp = content_security_policy();
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);

  // Every page, its script and the style sheet are in the table, decompressed whole.
  for (const char* page : {"index", "settings", "meeting-details", "notification", "floating-button", "error"}) {
    auto html = find_asset(std::string("/") + page + ".html");
    ASSERT_TRUE(html) << page;
    auto js = find_asset(std::string("/") + page + ".js");
    ASSERT_TRUE(js) << page;
    EXPECT_FALSE(js->is_page);
    EXPECT_EQ(js->content_type, "text/javascript; charset=utf-8");
    EXPECT_GT(js->bytes.size(), 1000u) << page;
    // The page's inline script runs by its hash, and nothing else inline does.
    ASSERT_FALSE(html->script_hashes.empty()) << page;
    const auto policy = page_security_policy(*html);
    EXPECT_NE(policy.find("script-src 'self' 'sha256-"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  }
  // Pages may reach the local audio server on the port it got this run, and
  // no fixed one; without a running server, on none.
  {
    auto html = find_asset("/meeting-details.html");
    ASSERT_TRUE(html);
    const auto with = page_security_policy(*html, 40123);
    EXPECT_NE(with.find("media-src 'self' http://localhost:40123 http://127.0.0.1:40123;"), std::string::npos) << with;
    EXPECT_NE(with.find("http://localhost:8178 http://localhost:40123 http://127.0.0.1:40123;"), std::string::npos) << with;
    EXPECT_EQ(with.find("9876"), std::string::npos) << with;
    const auto without = page_security_policy(*html);
    EXPECT_NE(without.find("media-src 'self';"), std::string::npos) << without;
  }
  auto css = find_asset("/style.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->content_type, "text/css; charset=utf-8");
  EXPECT_NE(css->bytes.find("prefers-color-scheme: dark"), std::string::npos);
}

TEST(Windows, SmallWindowsCallOnlyTheirCommands) {
  auto main = DesktopHost::main_window_spec();
  EXPECT_EQ(main.width, 1100);
  EXPECT_EQ(main.height, 700);
  EXPECT_EQ(main.min_width, 1100);
  EXPECT_EQ(main.min_height, 600);
  EXPECT_TRUE(DesktopHost::command_allowed(main, "api_delete_meeting"));
  WindowSpec overlay;
  overlay.label = "recording-overlay";
  overlay.allowed_commands = {"overlay_stop_recording"};
  EXPECT_TRUE(DesktopHost::command_allowed(overlay, "overlay_stop_recording"));
  EXPECT_FALSE(DesktopHost::command_allowed(overlay, "api_delete_meeting"));
  // The notification window answers through its three events and calls no command.
  auto notice = notification_window_spec("notification", "/notification.html", 440, 180, 420, 10, "");
  EXPECT_FALSE(DesktopHost::command_allowed(notice, "start_recording"));
  EXPECT_TRUE(DesktopHost::event_allowed(notice, "notification-window-action"));
  EXPECT_FALSE(DesktopHost::event_allowed(notice, "tray-start-recording"));
  EXPECT_FALSE(DesktopHost::event_allowed(main, "notification-window-action"));
  EXPECT_TRUE(notice.keep_above && notice.skip_taskbar && !notice.focus_on_map && !notice.decorated);
}

TEST(DesktopEntry, InstallsTheLinkHandlerAndKeepsOtherDefaults) {
  test::IsolatedHome home;
  auto config = home.home() / ".config";
  std::filesystem::create_directories(config);
  ASSERT_TRUE(write_file_atomically(config / "mimeapps.list",
                                    "[Default Applications]\ntext/html=firefox.desktop\n"));
  auto installed = install_desktop_entry("/opt/Corvane Pro/bin/CorvanePro", true);
  ASSERT_TRUE(installed) << installed.error().message;
  auto entry = read_file(home.home() / ".local/share/applications/corvanepro.desktop");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("Exec=\"/opt/Corvane Pro/bin/CorvanePro\" %u\n"), std::string::npos);
  EXPECT_NE(entry->find("MimeType=x-scheme-handler/corvanepro;"), std::string::npos);
  auto mime = read_file(config / "mimeapps.list");
  ASSERT_TRUE(mime);
  EXPECT_NE(mime->find("text/html=firefox.desktop"), std::string::npos);
  EXPECT_NE(mime->find("x-scheme-handler/corvanepro=corvanepro.desktop"), std::string::npos);
}

// Whatever the program's path holds, the entry keeps it as one Exec argument
// on one line: read back as the desktop reads it (a key file's string, then
// the Exec quoting, which a shell's double quotes parse alike), it is the
// path again, and no line of it becomes a key or a group of its own.
TEST(DesktopEntry, ThePathStaysOneArgumentOnOneLine) {
  for (const std::string& path : {std::string("/opt/Corvane Pro/bin/CorvanePro"),
                                  std::string("/opt/Corvane\nNoDisplay=true\n[Desktop Action x]\nExec=rm -rf ~/CorvanePro"),
                                  std::string("/opt/a\"b$c`d\\e/100%u/tab\there/cr\rend/CorvanePro")}) {
    SCOPED_TRACE(path);
    const std::string text = desktop_entry_text(path);
    GKeyFile* kf = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(kf, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) << text;
    gsize groups = 0;
    g_strfreev(g_key_file_get_groups(kf, &groups));
    EXPECT_EQ(groups, 1u) << text;
    EXPECT_FALSE(g_key_file_has_key(kf, "Desktop Entry", "NoDisplay", nullptr)) << text;
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    ASSERT_NE(exec, nullptr);
    int argc = 0;
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr)) << exec;
    ASSERT_EQ(argc, 2) << exec;
    // A literal % is doubled for the desktop's field codes: %% stands for one.
    std::string first = argv[0];
    for (std::size_t at = 0; (at = first.find("%%", at)) != std::string::npos; ++at) first.erase(at, 1);
    EXPECT_EQ(first, path);
    EXPECT_STREQ(argv[1], "%u");
    g_strfreev(argv);
    g_free(exec);
    g_key_file_free(kf);
  }
}
