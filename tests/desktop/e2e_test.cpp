// CorvanePro end to end under Xvfb, driven through WebKit's WebDriver: the
// first-launch path, a command from the page and its reply, an event reaching
// the page, a second launch handing over a deep link, and a quit that runs
// the exit clean-up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/data_folder_lock.hpp"
#include "core/paths.hpp"
#include "support/background_process.hpp"
#include "support/database_lock.hpp"
#include "support/test_support.hpp"
#include "support/webdriver.hpp"

extern char** environ;

namespace {

using namespace corvane;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

// The program on the test display, in a home and a work folder of the
// test's own, with a session bus of its own so that the single-instance name
// is private to the test.
class DesktopEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_SERVICE(test::have_display(), "Xvfb display");
    ASSERT_TRUE(bus.ok());
  }
  static bool have_webdriver() { return access("/usr/bin/WebKitWebDriver", X_OK) == 0; }

  test::IsolatedHome home;
  test::TempDir work;
  test::PrivateSessionBus bus;
};

TEST_F(DesktopEndToEnd, FirstLaunchCommandsEventsSecondInstanceAndQuit) {
  CORVANE_REQUIRE(have_webdriver(), "WebKitWebDriver (webkit2gtk-driver)");
  const auto app = test::bin_dir() / "CorvanePro";
  test::WebDriverSession driver(work.path(), app, {"--automation"});
  ASSERT_TRUE(driver.ok()) << driver.failure();
  auto script = [&](const std::string& js) { return driver.script(js); };
  auto async_script = [&](const std::string& js) { return driver.async_script(js); };

  // First launch: the page learns it and no database exists yet.
  ASSERT_TRUE(eventually([&] { return script("return document.getElementById('status').textContent") == "First launch"; }))
      << script("return document.body.innerText");
  const auto db = home.app_data() / "meeting_minutes.sqlite";
  EXPECT_FALSE(fs::exists(db));

  // A command from the page and its reply, both ways.
  json reply = async_script(
      "const done = arguments[0];"
      "window.__corvane.invoke('check_first_launch', {}).then(v => done({ok: v}), e => done({err: String(e)}));");
  EXPECT_EQ(reply, json({{"ok", true}}));
  reply = async_script(
      "const done = arguments[0];"
      "window.__corvane.invoke('no_such_command_here', {}).then(v => done({ok: v}), e => done({err: String(e)}));");
  EXPECT_EQ(reply, json({{"err", "Command no_such_command_here not found"}}));
  // A message that gives a key twice is refused, not read as its last copy.
  reply = async_script(
      "const done = arguments[0];"
      "const real = JSON.stringify;"
      "JSON.stringify = (v) => real(v).replace('\"enabled\":true', '\"enabled\":true,\"enabled\":false');"
      "let sent;"
      "try { sent = window.__corvane.invoke('save_custom_words_config',"
      "        {config: {enabled: true, matching_threshold: 0.2, words: []}}); }"
      "finally { JSON.stringify = real; }"
      "sent.then(v => done({ok: v}), e => done({err: String(e)}));");
  EXPECT_EQ(reply, json({{"err", "invalid args `config` for command `save_custom_words_config`: duplicate field "
                                 "`enabled`"}}));
  EXPECT_EQ(read_file(home.app_data() / "custom_words.json").value_or("").find("false"), std::string::npos);

  // The page's inline script ran: the policy allows it by its hash.
  EXPECT_EQ(script("return document.documentElement.dataset.boot"), "ok");

  // The page creates the database; the event of that reaches the page.
  script("window.__seen = []; window.__corvane.listen('*', (n) => window.__seen.push(n)); return null;");
  script("document.getElementById('create-db').click(); return null;");
  ASSERT_TRUE(eventually([&] { return fs::exists(db); })) << script("return document.body.innerText");
  EXPECT_TRUE(eventually([&] { return script("return window.__seen.includes('database-initialized')") == true; }));

  // The page moved on to the next step of the onboarding.
  EXPECT_TRUE(eventually([&] { return script("return document.getElementById('welcome') === null") == true; }));
  EXPECT_TRUE(eventually([&] {
    return script("return document.body.innerText").get<std::string>().find("How should meetings be transcribed?") !=
           std::string::npos;
  })) << script("return document.body.innerText");

  // A screenshot of the window, kept beside the test's build output for people to look at.
  // Painting trails the page's state a little under a software renderer.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(driver.save_screenshot(test::bin_dir() / "desktop-e2e.png"));

  // A second launch hands its deep link to the running instance and exits.
  pid_t pid = test::find_corvane_with_home(home.home());
  ASSERT_GT(pid, 0);
  auto second = test::run_process({app.string(), "corvanepro://meeting/open/meeting-1?token=abc"}, {}, 30000);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(kill(pid, 0), 0) << "the first instance must keep running";
  const auto log = home.app_data() / "logs" / "Corvane Pro.log";
  EXPECT_TRUE(eventually([&] {
    auto text = read_file(log);
    return text && text->find("Second instance carried a deep link") != std::string::npos;
  }));
  std::string text = read_file(log).value_or("");
  EXPECT_EQ(text.find("token=abc"), std::string::npos) << "link queries never reach the log";
  EXPECT_NE(text.find("Application setup complete"), std::string::npos);

  // A page whose web process dies loads again in a new one. (The driver's
  // session ends with the process it automated, so the log and the
  // process table say it.)
  auto web_processes = [&] {
    std::vector<pid_t> found;
    for (auto& e : fs::directory_iterator("/proc")) {
      auto stat = read_file(e.path() / "stat").value_or("");
      const auto name_end = stat.rfind(')');
      if (stat.find("(WebKitWebProces") == std::string::npos || name_end == std::string::npos) continue;
      std::istringstream rest(stat.substr(name_end + 2));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == pid && state != "Z") found.push_back(std::stoi(e.path().filename()));
    }
    return found;
  };
  const auto before = web_processes();
  ASSERT_FALSE(before.empty()) << "no web process of the program's own";
  for (pid_t p : before) kill(p, SIGKILL);
  EXPECT_TRUE(eventually([&] {
    return read_file(log).value_or("").find("The page's web process crashed; loading the page again") != std::string::npos;
  })) << read_file(log).value_or("");
  EXPECT_TRUE(eventually([&] {
    for (pid_t p : web_processes())
      if (std::find(before.begin(), before.end(), p) == before.end()) return true;
    return false;
  }, 30s)) << "the page is loaded again in a new web process";
  EXPECT_EQ(kill(pid, 0), 0) << "the program keeps running";

  // Quit: the exit clean-up checkpoints the database.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return kill(pid, 0) != 0; }, 30s));
  std::error_code ec;
  auto wal = fs::path(db.string() + "-wal");
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal, ec) == 0);
}

// Every way the program is ended says in its log what ended it: a
// termination signal, and a quit request (the window's Ctrl+Q action, as
// the desktop activates it over the session bus).
TEST_F(DesktopEndToEnd, TheLogSaysWhatEndedTheProgram) {
  const auto app = test::bin_dir() / "CorvanePro";
  const auto log = home.app_data() / "logs" / "Corvane Pro.log";
  auto log_text = [&] { return read_file(log).value_or(""); };
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };

  struct End {
    std::string what;
    std::function<void(test::BackgroundProcess&)> end;
    std::vector<std::string> lines;
  };
  const std::string quit_action = "Ctrl+Q or the application menu's Quit";
  const std::vector<End> ends = {
      {"SIGTERM",
       [](test::BackgroundProcess& p) { kill(p.pid(), SIGTERM); },
       {"Received SIGTERM", "Exit requested: SIGTERM", "Ending the window loop: SIGTERM",
        "The window loop ended: SIGTERM", "Corvane Pro is ending (exit code 0): SIGTERM"}},
      {"SIGHUP",
       [](test::BackgroundProcess& p) { kill(p.pid(), SIGHUP); },
       {"Received SIGHUP", "Corvane Pro is ending (exit code 0): SIGHUP"}},
      {"Ctrl+Q",
       [&](test::BackgroundProcess& p) {
         // The action exists once the main window does: ask until it is taken.
         EXPECT_TRUE(eventually(
             [&] {
               auto r = test::run_process({"gdbus", "call", "--session", "--dest", "com.brannock.corvanepro",
                                           "--object-path", "/com/brannock/corvanepro", "--method",
                                           "org.gtk.Actions.Activate", "app_menu_quit", "[]", "{}"},
                                          {}, 10000);
               return r.exit_code == 0 || !p.running();
             },
             60s));
       },
       {"Exit requested: " + quit_action, "Ending the window loop: " + quit_action,
        "Corvane Pro is ending (exit code 0): " + quit_action}},
  };
  for (std::size_t run = 0; run < ends.size(); ++run) {
    const auto& e = ends[run];
    test::BackgroundProcess p({app.string()}, work.path() / "CorvanePro.out");
    ASSERT_GT(p.pid(), 0);
    ASSERT_TRUE(eventually([&] { return count(log_text(), "Application setup complete") == run + 1; }, 60s))
        << e.what << ": " << log_text() << read_file(work.path() / "CorvanePro.out").value_or("");
    e.end(p);
    EXPECT_TRUE(eventually([&] { return !p.running(); }, 60s)) << e.what;
    const std::string text = log_text();
    for (const auto& line : e.lines) EXPECT_NE(text.find(line), std::string::npos) << e.what << ": " << line;
    EXPECT_EQ(count(text, "Corvane Pro is ending ("), run + 1) << e.what << ": " << text;
  }
  EXPECT_EQ(log_text().find("outside its quit path"), std::string::npos) << log_text();
}

// Another program holds the library as the program starts. The window says
// at once that the library is busy, which file it is and which program holds
// it; held past the open's own busy time-out and then let go, the start goes
// on to the main page. Held past the whole wait, the window says why the
// program cannot start and what to do, and stays for the user to read.
TEST_F(DesktopEndToEnd, ALibraryHeldByAnotherProgramIsWaitedForInTheWindow) {
  CORVANE_REQUIRE(have_webdriver(), "WebKitWebDriver (webkit2gtk-driver)");
  // A library made the way onboarding makes it.
  auto made = test::run_process({(test::bin_dir() / "corvane-invoke").string(), "initialize_fresh_database", "{}"}, {},
                                120000);
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  const auto db = home.app_data() / "meeting_minutes.sqlite";
  ASSERT_TRUE(fs::exists(db));
  const auto app = test::bin_dir() / "CorvanePro";
  const auto log = home.app_data() / "logs" / "Corvane Pro.log";
  auto text_of = [](const test::WebDriverSession& d, const std::string& css) {
    return d.script("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", {css});
  };
  auto program_gone = [&] { return eventually([&] { return test::find_corvane_with_home(home.home()) < 0; }, 60s); };
  // The program started while another program holds the library (the lock
  // is taken before the program starts).
  struct HeldStart {
    test::TempDir held;
    test::DatabaseLock lock;
    std::string holder;
    test::WebDriverSession driver;
    HeldStart(const fs::path& db, const fs::path& work, const fs::path& app)
        : lock(db, held.path()), holder("sqlite3 (process " + std::to_string(lock.pid()) + ")"),
          driver(work, app, {"--automation"}) {}
  };

  {
    HeldStart start(db, work.path(), app);
    auto& [held, lock, holder, driver] = start;
    ASSERT_TRUE(lock.held());
    ASSERT_TRUE(driver.ok()) << driver.failure();
    ASSERT_TRUE(driver.has("#library-busy", 60s)) << driver.text();
    EXPECT_EQ(text_of(driver, "#library-file"), db.string());
    EXPECT_EQ(text_of(driver, "#library-holder"), holder);
    EXPECT_TRUE(driver.shows("The meeting library is busy")) << driver.text();
    EXPECT_TRUE(driver.shows("Waiting up to 2 minutes")) << driver.text();
    // Past the busy time-out that used to end the start, still waiting.
    std::this_thread::sleep_for(8s);
    EXPECT_TRUE(driver.has("#library-busy", 0s)) << driver.text();
    EXPECT_TRUE(driver.save_screenshot(test::bin_dir() / "desktop-library-busy.png"));
    lock.release();
    // The start goes on to its end: the main page, with the back end answering it.
    EXPECT_TRUE(eventually(
        [&] {
          return driver.script("return location.pathname") == "/index.html" &&
                 text_of(driver, "#status").is_string() && text_of(driver, "#status") != "Starting…";
        },
        60s))
        << driver.text();
    EXPECT_NE(read_file(log).value_or("").find("The library file is free again after"), std::string::npos);
    // Ended the way the desktop ends it.
    const pid_t pid = test::find_corvane_with_home(home.home());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(program_gone());
  }

  {
    // A wait of its own for the program, still past the busy time-out.
    test::ScopedEnv wait("CORVANE_LIBRARY_WAIT_SECONDS", "12");
    HeldStart start(db, work.path(), app);
    auto& [held, lock, holder, driver] = start;
    ASSERT_TRUE(lock.held());
    ASSERT_TRUE(driver.ok()) << driver.failure();
    ASSERT_TRUE(driver.has("#library-busy", 60s)) << driver.text();
    ASSERT_TRUE(driver.has("#library-locked", 60s)) << driver.text();
    EXPECT_EQ(text_of(driver, "#library-file"), db.string());
    EXPECT_EQ(text_of(driver, "#library-holder"), holder);
    const std::string shown = driver.text();
    for (const char* part : {"Corvane Pro cannot start", "stayed in use by another program", "for 12 seconds",
                             "Close the program that holds it", "then start Corvane Pro again"})
      EXPECT_NE(shown.find(part), std::string::npos) << part << "\n" << shown;
    EXPECT_NE(shown.find((home.app_data() / "logs").string()), std::string::npos) << shown;
    EXPECT_TRUE(driver.save_screenshot(test::bin_dir() / "desktop-library-locked.png"));
    // The window stays for the user to read.
    EXPECT_GT(test::find_corvane_with_home(home.home()), 0);
    const std::string text = read_file(log).value_or("");
    EXPECT_NE(text.find("stayed in use by another program (" + holder + ") for the whole wait of 12 s"),
              std::string::npos)
        << text;
    // Its Quit ends the program (the click's own answer may not come back
    // from a program that ended).
    ASSERT_TRUE(driver.has("#library-locked button.primary"));
    (void)driver.click("#library-locked button.primary");
    EXPECT_TRUE(program_gone());
  }
}

// The program started while another process owns its data folder (as
// corvane-invoke does while it runs a command): the window says at once that
// it waits for the folder and who holds it, and the start goes on once the
// folder is let go. Held past the whole wait, the window says why the
// program cannot start, and stays for the user to read; nothing of it is
// only on standard error.
TEST_F(DesktopEndToEnd, ADataFolderOwnedByAnotherProcessIsWaitedForInTheWindow) {
  CORVANE_REQUIRE(have_webdriver(), "WebKitWebDriver (webkit2gtk-driver)");
  const auto app = test::bin_dir() / "CorvanePro";
  auto text_of = [](const test::WebDriverSession& d, const std::string& css) {
    return d.script("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", {css});
  };
  const std::string holder = read_file("/proc/self/comm").value_or("");
  const std::string named = holder.substr(0, holder.find('\n')) + " (process " + std::to_string(::getpid()) + ")";
  ASSERT_TRUE(create_private_dirs(home.app_data()));
  {
    auto held = DataFolderLock::acquire(home.app_data());
    ASSERT_TRUE(held) << held.error().message;
    std::optional<DataFolderLock> lock(std::move(*held));
    test::WebDriverSession driver(work.path(), app, {"--automation"});
    ASSERT_TRUE(driver.ok()) << driver.failure();
    ASSERT_TRUE(driver.has("#folder-busy", 60s)) << driver.text();
    EXPECT_EQ(text_of(driver, "#folder-file"), home.app_data().string());
    EXPECT_EQ(text_of(driver, "#folder-holder"), named);
    EXPECT_TRUE(driver.shows("Corvane Pro is waiting for its data folder")) << driver.text();
    EXPECT_TRUE(driver.save_screenshot(test::bin_dir() / "desktop-folder-busy.png"));
    lock.reset();
    EXPECT_TRUE(eventually(
        [&] {
          return driver.script("return location.pathname") == "/index.html" && text_of(driver, "#status").is_string() &&
                 text_of(driver, "#status") != "Starting…";
        },
        60s))
        << driver.text();
    // A closed window leaves the program running in the background: it is
    // ended as the desktop's session end would.
    ASSERT_TRUE(test::end_corvane_with_home(home.home()));
  }
  {
    test::ScopedEnv wait("CORVANE_LIBRARY_WAIT_SECONDS", "3");
    auto lock = DataFolderLock::acquire(home.app_data());
    ASSERT_TRUE(lock) << lock.error().message;
    test::WebDriverSession driver(work.path(), app, {"--automation"});
    ASSERT_TRUE(driver.ok()) << driver.failure();
    ASSERT_TRUE(driver.has("#folder-locked", 60s)) << driver.text();
    EXPECT_EQ(text_of(driver, "#folder-holder"), named);
    const std::string shown = driver.text();
    for (const char* part : {"Corvane Pro cannot start", "The data folder", "stayed in use by another program",
                             "for 3 seconds", "then start Corvane Pro again"})
      EXPECT_NE(shown.find(part), std::string::npos) << part << "\n" << shown;
    EXPECT_GT(test::find_corvane_with_home(home.home()), 0) << "the window stays for the user to read";
    (void)driver.click("#folder-locked button.primary");
    EXPECT_TRUE(eventually([&] { return test::find_corvane_with_home(home.home()) < 0; }, 60s));
  }
}

// A library the start cannot use: cut to half its size, one of its used
// pages zeroed (it opens, and only a check of its pages finds it), the same
// with changes still in its log, or a file the program may not change
// (immutable). The window says what is wrong with which file, where copies
// of its log were kept and what the user can do, and stays for the user to
// read; the file and its log are left byte for byte as they were. With
// the window gone, corvane-invoke (which then owns the folder) refuses it
// the same way.
TEST_F(DesktopEndToEnd, ALibraryTheStartCannotUseIsShownAndLeftAsItIs) {
  CORVANE_REQUIRE(have_webdriver(), "WebKitWebDriver (webkit2gtk-driver)");
  const auto tool = (test::bin_dir() / "corvane-invoke").string();
  auto made = test::run_process({tool, "initialize_fresh_database", "{}"}, {}, 120000);
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  const auto db = home.app_data() / "meeting_minutes.sqlite";
  const fs::path wal = db.string() + "-wal";
  for (int i = 0; i < 40; ++i)
    test::sqlite_query(db, "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m" + std::to_string(i) +
                               "', 'Weekly sync " + std::to_string(i) +
                               "', '2025-03-07T14:05:09+00:00', '2025-03-07T14:05:09+00:00')");
  const std::string sound = read_file(db).value_or("");
  ASSERT_FALSE(sound.empty());
  const std::size_t page_size = std::stoul(test::sqlite_query(db, "PRAGMA page_size"));
  const std::size_t meetings_root =
      std::stoul(test::sqlite_query(db, "SELECT rootpage FROM sqlite_master WHERE name = 'meetings'"));
  ASSERT_GT(meetings_root, 1u);
  const auto app = test::bin_dir() / "CorvanePro";
  auto text_of = [](const test::WebDriverSession& d, const std::string& css) {
    return d.script("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", {css});
  };
  auto program_gone = [&] { return eventually([&] { return test::find_corvane_with_home(home.home()) < 0; }, 60s); };

  // For the immutable case: root may change any file but one with the
  // immutable flag; a user may not change a file without write permission.
  std::unique_ptr<test::UndeletableFile> immutable;
  auto zero_a_used_page = [&] {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>((meetings_root - 1) * page_size));
    const std::string zeros(page_size, '\0');
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  };
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string page;  // the element the window shows
    std::vector<std::string> says;
    bool kept = false;  // copies of its log are kept, and the window says where
  };
  const std::vector<Case> cases = {
      {"cut to half its size",
       [&] { fs::resize_file(db, sound.size() / 2); },
       "#library-damaged",
       {"Corvane Pro cannot start", "is damaged", "malformed", "left it as it is", "Restore it from a backup"}},
      {"a used page zeroed", zero_a_used_page, "#library-damaged",
       {"Corvane Pro cannot start", "is damaged", "btreeInitPage", "left it as it is"}},
      {"a used page zeroed, with changes in its log",
       [&] {
         // A change still in the log, as a program that was killed leaves it.
         sqlite3* h = nullptr;
         ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
         sqlite3_db_config(h, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
         const char* change = "PRAGMA wal_autocheckpoint=0; CREATE TABLE scratch (x); INSERT INTO scratch VALUES (1)";
         EXPECT_EQ(sqlite3_exec(h, change, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
         sqlite3_close(h);
         ASSERT_GT(fs::file_size(wal), 0u);
         zero_a_used_page();
       },
       "#library-damaged",
       {"Corvane Pro cannot start", "is damaged", "btreeInitPage", "left it as it is", "Copies of the files beside it"},
       true},
      {"a file it may not change",
       [&] {
         if (::geteuid() == 0) {
           immutable = std::make_unique<test::UndeletableFile>(db);
           ASSERT_TRUE(immutable->ok());
         } else {
           fs::permissions(db, fs::perms::owner_read);
         }
       },
       "#library-no-access",
       {"Corvane Pro cannot start", "cannot be changed", "write access", "Nothing in the library was changed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream out(db, std::ios::binary | std::ios::trunc);
      out << sound;
    }
    for (const char* side : {"-wal", "-shm"}) fs::remove(db.string() + side);
    c.damage();
    if (HasFatalFailure()) return;
    const std::string before = read_file(db).value_or("");
    const std::string log_before = read_file(wal).value_or("");
    {
      test::WebDriverSession driver(work.path(), app, {"--automation"});
      // Each case goes on to the file's checks when the window or its page is missing.
      if (!driver.ok()) {
        ADD_FAILURE() << "no window: " << driver.failure();
      } else if (driver.has(c.page, 60s)) {
        EXPECT_EQ(text_of(driver, "#library-file"), db.string());
        if (c.kept) {
          const auto kept = text_of(driver, "#library-kept");
          ASSERT_TRUE(kept.is_string()) << driver.text();
          EXPECT_TRUE(read_file(fs::path(kept.get<std::string>()) / wal.filename()).value_or("") == log_before)
              << "the kept copy is not the log: " << kept;
        }
        const std::string shown = driver.text();
        for (const auto& part : c.says) EXPECT_NE(shown.find(part), std::string::npos) << part << "\n" << shown;
        EXPECT_NE(shown.find((home.app_data() / "logs").string()), std::string::npos) << shown;
        EXPECT_TRUE(driver.save_screenshot(test::bin_dir() / ("desktop-" + c.page.substr(1) + ".png")));
        EXPECT_GT(test::find_corvane_with_home(home.home()), 0) << "the window stays for the user to read";
        EXPECT_TRUE(driver.has(c.page + " button.primary"));
        (void)driver.click(c.page + " button.primary");
      } else {
        ADD_FAILURE() << "no " << c.page << " page: " << driver.text();
        (void)test::end_corvane_with_home(home.home());
      }
      EXPECT_TRUE(program_gone());
    }
    EXPECT_TRUE(read_file(db).value_or("") == before) << "the library file changed";
    EXPECT_TRUE(read_file(wal).value_or("") == log_before) << "its log changed";
    auto invoked = test::run_process({tool, "get_language_preference"}, {}, 60000);
    EXPECT_EQ(invoked.exit_code, 1) << invoked.out << invoked.err;
    EXPECT_NE(invoked.err.find(db.string()), std::string::npos) << invoked.err;
    EXPECT_NE(invoked.err.find(c.says[1]), std::string::npos) << invoked.err;
    EXPECT_TRUE(read_file(db).value_or("") == before) << "the library file changed";
    EXPECT_TRUE(read_file(wal).value_or("") == log_before) << "its log changed";
    immutable.reset();
  }
}

// A start right after a copy of the program was killed can find the
// program's bus name still held by the dead copy: the hand-over of the
// start's arguments to it gets no answer (NoReply). A stand-in owner of the
// name that drops off the bus without answering, as the killed copy does:
// the program tries its registration again and starts.
TEST_F(DesktopEndToEnd, ABusNameLeftByAKilledCopyDoesNotStopTheStart) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(address, nullptr);
  GError* error = nullptr;
  GDBusConnection* dying = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(dying, nullptr) << (error ? error->message : "");
  GVariant* owned = g_dbus_connection_call_sync(dying, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", kBundleId, 4u /* do not queue */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(owned, nullptr) << (error ? error->message : "");
  guint32 reply = 0;
  g_variant_get(owned, "(u)", &reply);
  g_variant_unref(owned);
  ASSERT_EQ(reply, 1u) << "the stand-in owns the name";
  // The first call that reaches it closes its connection unanswered.
  static std::atomic<int> calls{0};
  calls = 0;
  g_dbus_connection_add_filter(
      dying,
      [](GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        if (calls++ == 0) g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
        g_object_unref(message);
        return nullptr;
      },
      nullptr, nullptr);

  test::BackgroundProcess program({(test::bin_dir() / "CorvanePro").string()}, work.path() / "program.log");
  const std::string mine = "{\"pid\":" + std::to_string(program.pid()) + ",";
  EXPECT_TRUE(eventually(
      [&] { return !program.running() || read_file(home.app_data() / "session.json").value_or("").rfind(mine, 0) == 0; },
      60s));
  EXPECT_TRUE(program.running()) << read_file(work.path() / "program.log").value_or("");
  EXPECT_GT(calls.load(), 0) << "the start reached the stand-in";
  const std::string out = read_file(work.path() / "program.log").value_or("");
  EXPECT_EQ(out.find("Failed to register"), std::string::npos) << out;
  g_object_unref(dying);
}

}  // namespace
