// The helper scripts behind scripts/run, run for real.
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
