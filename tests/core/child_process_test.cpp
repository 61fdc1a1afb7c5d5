// Child programs: argument vectors reach the child unchanged, large output on
// both streams never stalls a run that also feeds input, and every run ends
// within its time limit or on cancel.
#include "core/child_process.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;

ChildCommand sh(std::string script) { return {"/bin/sh", {"-c", std::move(script), "sh"}}; }

TEST(ChildProcess, ArgumentsAreNotInterpretedByAShell) {
  auto r = run_child({"/bin/echo", {"a b", "$HOME", "'; rm -rf /"}}, std::nullopt, {});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->exited_ok());
  EXPECT_EQ(r->out, "a b $HOME '; rm -rf /\n");
}

TEST(ChildProcess, FeedsInputWhileBothOutputsAreDrained) {
  // The child writes 8 MB to each output before it reads its 16 MB of
  // input: with any pipe left undrained the run would stall until killed.
  std::string input(16u << 20, 'x');
  RunLimits limits;
  limits.timeout = 60s;
  limits.max_output_bytes = 9u << 20;
  auto r = run_child(sh("head -c 8388608 /dev/zero; head -c 8388608 /dev/zero >&2; wc -c"), input, limits);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->exited_ok()) << r->status_text();
  EXPECT_EQ(r->err.size(), 8u << 20);
  EXPECT_EQ(r->out.size(), (8u << 20) + 9);
  EXPECT_EQ(r->out.substr(8u << 20), "16777216\n");
}

TEST(ChildProcess, InputRefusedByTheChildIsAWriteErrorNotACrash) {
  std::string input(4u << 20, 'x');
  auto r = run_child(sh("exit 3"), input, {});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->write_error.has_value());
  EXPECT_EQ(r->exit_code, 3);
}

TEST(ChildProcess, TimeLimitAndCancelKillTheChild) {
  RunLimits limits;
  limits.timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_child(sh("sleep 30"), std::nullopt, limits);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);  // the child sleeps 30 s

  std::atomic<bool> cancel{false};
  limits.timeout = 30s;
  limits.cancel = &cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel = true;
  });
  t0 = std::chrono::steady_clock::now();
  r = run_child(sh("sleep 30"), std::string(1u << 20, 'x'), limits);  // stuck with its input pipe full
  canceller.join();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);  // the child sleeps 30 s
}

TEST(ChildProcess, MissingProgramFailsToStart) {
  auto r = run_child({"/nonexistent/ffmpeg", {}}, std::nullopt, {});
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace corvane
