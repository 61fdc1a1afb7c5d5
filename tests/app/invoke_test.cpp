#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_support.hpp"

using namespace corvane;

extern char** environ;

namespace {

TEST(CorvaneInvoke, UnknownCommandIsReportedAndExitsTwo) {
  test::IsolatedHome home;
  auto r = test::run_process({(test::bin_dir() / "corvane-invoke").string(), "no_such_command_here", "{}"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.out, "{\"error\":\"Command no_such_command_here not found\"}\n");
}

TEST(CorvaneInvoke, RunsARealCommand) {
  test::IsolatedHome home;
  const auto tool = (test::bin_dir() / "corvane-invoke").string();
  auto r = test::run_process({tool, "get_language_preference"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\":\"auto\"}\n");

  // Each run is a fresh process: the preference lives in memory only.
  r = test::run_process({tool, "set_language_preference", R"({"language":"de"})"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\":null}\n");
  r = test::run_process({tool, "get_language_preference", "{}"});
  EXPECT_EQ(r.out, "{\"ok\":\"auto\"}\n");

  // Argument errors are replies, not failures of the tool.
  r = test::run_process({tool, "set_language_preference", "{}"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"error\":\"invalid args `language` for command `set_language_preference`: command "
            "set_language_preference missing required key language\"}\n");

  r = test::run_process({tool, "get_language_preference", "{oops"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "{\"error\":\"the payload is not valid JSON\"}\n");
}

TEST(CorvaneInvoke, PrintsEventsBeforeTheReplyAndNothingAfter) {
  test::IsolatedHome home;
  // Creating the database emits "database-initialized" before it answers.
  auto r = test::run_process({(test::bin_dir() / "corvane-invoke").string(), "initialize_fresh_database"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<nlohmann::json> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_GE(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines.back(), (nlohmann::json{{"ok", nullptr}}));
  bool seen = false;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_TRUE(lines[i].contains("event")) << r.out;
    seen = seen || lines[i]["event"] == "database-initialized";
  }
  EXPECT_TRUE(seen) << r.out;
}

// Starts CorvanePro in an isolated home and stops it with SIGTERM.
TEST(CorvanePro, ExitsCleanlyOnSigterm) {
  CORVANE_REQUIRE_SERVICE(test::have_display(), "Xvfb display");
  test::IsolatedHome home;
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  const auto program = (test::bin_dir() / "CorvanePro").string();
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  // The app data folder appears once the program has blocked the exit
  // signals and is starting up.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(home.app_data()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(home.app_data()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(pid, SIGTERM);
  int status = 0;
  pid_t done = 0;
  while (std::chrono::steady_clock::now() < deadline && (done = waitpid(pid, &status, WNOHANG)) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "CorvanePro did not exit after SIGTERM";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The exit clean-up ran to its end: the session marker says so.
  std::ifstream marker(home.app_data() / "session.json");
  std::string text((std::istreambuf_iterator<char>(marker)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"ended_clean\":true"), std::string::npos) << text;
}

}  // namespace
