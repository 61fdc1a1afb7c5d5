// The helper scripts behind scripts/setup and scripts/run, run for real.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string script(const std::string& name) { return (test::source_dir() / "scripts/lib" / name).string(); }

// An interrupted first run never leaves the sid source without its pin: the
// pin comes first, and a later run writes whatever is missing.
TEST(SidSource, PinBeforeSourceAndWhateverIsMissingLater) {
  test::TempDir apt;
  fs::create_directories(apt / "sources.list.d");
  std::ofstream(apt / "sources.list.d/debian.sources") << "Types: deb\nURIs: http://mirror.example/debian\n";
  std::ofstream(apt / "preferences.d") << "not a folder: writing the pin fails";
  const fs::path pin = apt / "preferences.d/corvane-sid";
  const fs::path src = apt / "sources.list.d/corvane-sid.sources";

  auto first = test::run_process({script("sid-source"), apt.path().string()});
  EXPECT_NE(first.exit_code, 0);
  EXPECT_FALSE(fs::exists(src)) << "the source was written before its pin";

  fs::remove(apt / "preferences.d");
  fs::create_directories(apt / "preferences.d");
  auto second = test::run_process({script("sid-source"), apt.path().string()});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(read_text(pin), "Package: *\nPin: release n=sid\nPin-Priority: 100\n");
  EXPECT_NE(read_text(src).find("URIs: http://mirror.example/debian\nSuites: sid\n"), std::string::npos)
      << read_text(src);

  // A source left without its pin gets it back; a complete pair is kept.
  fs::remove(pin);
  const std::string source_before = read_text(src);
  ASSERT_EQ(test::run_process({script("sid-source"), apt.path().string()}).exit_code, 0);
  EXPECT_TRUE(fs::exists(pin));
  EXPECT_EQ(read_text(src), source_before);
}

// Processes that became ours after their parent ended (we are a subreaper).
std::vector<pid_t> adopted_children() {
  std::vector<pid_t> out;
  const std::string me = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me && state != "Z") out.push_back(std::stoi(name));
  }
  return out;
}

const std::vector<std::string> kBusId = {"gdbus",          "call",          "--session",
                                         "--dest",         "org.freedesktop.DBus",
                                         "--object-path",  "/org/freedesktop/DBus",
                                         "--method",       "org.freedesktop.DBus.GetId"};

// Without a session bus a program still gets one, and nothing of it is
// left running once the program has ended.
TEST(Launch, LeavesNoSessionBusBehind) {
  CORVANE_REQUIRE_SERVICE(test::have_display(), "Xvfb display");
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  test::TempDir runtime;
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  test::ScopedEnv no_socket("XDG_RUNTIME_DIR", runtime.path().string());
  std::vector<std::string> argv = {script("launch")};
  argv.insert(argv.end(), kBusId.begin(), kBusId.end());
  auto r = test::run_process(argv, {}, 30000);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("('", 0), 0u) << r.out;

  std::vector<pid_t> left;
  for (int i = 0; i < 40 && (left = adopted_children()).size() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (pid_t pid : left) {
    ADD_FAILURE() << "left running: " << read_text(fs::path("/proc") / std::to_string(pid) / "cmdline");
    ::kill(pid, SIGKILL);
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// A reachable bus is the program's bus: no private one is started.
TEST(Launch, KeepsAReachableBus) {
  CORVANE_REQUIRE_SERVICE(test::have_session_bus(), "D-Bus session bus");
  auto direct = test::run_process(kBusId);
  ASSERT_EQ(direct.exit_code, 0) << direct.err;
  std::vector<std::string> argv = {script("launch")};
  argv.insert(argv.end(), kBusId.begin(), kBusId.end());
  auto launched = test::run_process(argv);
  EXPECT_EQ(launched.exit_code, 0) << launched.err;
  EXPECT_EQ(launched.out, direct.out);
}

}  // namespace
}  // namespace corvane
