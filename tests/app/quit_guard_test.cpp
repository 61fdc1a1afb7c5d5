/*
 * Checks how an exit request is decided from process-wide flags, the job hooks in the app context
 * and the exclusive storage slot. A test sets that state, calls handle_exit_requested, then
 * compares the decision with the events caught by the sink. Because the flags outlive a single
 * test, the fixture clears them before and after each of its tests. The last test exercises the
 * storage slot by itself, through acquiring and releasing it.
 */
#include <gtest/gtest.h>

#include "app_api/active_work.hpp"
#include "app/app_commands.hpp"
#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "app_api/quit_guard.hpp"
#include "core/process_flags.hpp"
#include "core/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

using namespace corvane;
using nlohmann::json;

namespace {

// Members are built in the order they are declared, so sink, rt and dir must stay above ctx, which
// takes them, and work must come after ctx, which it is fetched from.
struct QuitGuard : ::testing::Test {
  std::shared_ptr<test::CapturingSink> sink = std::make_shared<test::CapturingSink>();
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>(2);
  test::TempDir dir;
  app::AppContext ctx{dir.path(), sink, rt};
  std::shared_ptr<app::ActiveWork> work = ctx.states().get<app::ActiveWork>();

  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    FORCE_QUIT = false;
    SESSION_PHASE = 0;
    ExclusiveStorageOp::in_progress = false;
    ExclusiveStorageOp::kind = 0;
  }
};

// The id is the same for every job, so the row with two jobs also shows that the count of 2 goes
// by entries and not by distinct ids.
app::JobSummary job(std::string state, bool active) { return {"job-1", "Import", std::move(state), 0.25f, active}; }

TEST_F(QuitGuard, DecidesFromRecordingJobsAndStorageSlot) {
  struct Case {
    const char* what;
    // The raw word and not a phase, because a settling word carries a value packed in by
    // make_settling_word and must still count as no recording.
    std::uint64_t phase_word;
    std::vector<app::JobSummary> jobs;
    // Empty means the slot is free, which differs from a slot taken with kind 0: the latter blocks
    // and is reported as "other".
    std::optional<std::uint8_t> slot_kind;  // slot taken with this kind byte
    bool allow;
    json payload;  // when blocked
  };
  const std::vector<Case> cases = {
      {"nothing active", 0, {}, std::nullopt, true, nullptr},
      {"recording", 2, {}, std::nullopt, false,
       {{"has_recording", true}, {"active_job_count", 0}, {"has_transfer", false}, {"transfer_kind", nullptr}}},
      {"starting", 1, {}, std::nullopt, false,
       {{"has_recording", true}, {"active_job_count", 0}, {"has_transfer", false}, {"transfer_kind", nullptr}}},
      {"stopping", 3, {}, std::nullopt, false,
       {{"has_recording", true}, {"active_job_count", 0}, {"has_transfer", false}, {"transfer_kind", nullptr}}},
      {"poisoned", 5, {}, std::nullopt, false,
       {{"has_recording", true}, {"active_job_count", 0}, {"has_transfer", false}, {"transfer_kind", nullptr}}},
      {"settling does not block", make_settling_word(123456), {}, std::nullopt, true, nullptr},
      {"queued and paused jobs", 0, {job("Queued", true), job("Paused", true)}, std::nullopt, false,
       {{"has_recording", false}, {"active_job_count", 2}, {"has_transfer", false}, {"transfer_kind", nullptr}}},
      {"only finished jobs", 0, {job("Succeeded", false), job("Failed", false), job("Cancelled", false)},
       std::nullopt, true, nullptr},
      {"transfer", 0, {}, 1, false,
       {{"has_recording", false}, {"active_job_count", 0}, {"has_transfer", true}, {"transfer_kind", "transfer"}}},
      {"delete all", 0, {}, 2, false,
       {{"has_recording", false}, {"active_job_count", 0}, {"has_transfer", true}, {"transfer_kind", "delete_all"}}},
      {"retention", 0, {}, 3, false,
       {{"has_recording", false}, {"active_job_count", 0}, {"has_transfer", true}, {"transfer_kind", "retention"}}},
      {"import", 0, {}, 4, false,
       {{"has_recording", false}, {"active_job_count", 0}, {"has_transfer", true}, {"transfer_kind", "import"}}},
      {"unknown kind byte", 0, {}, 9, false,
       {{"has_recording", false}, {"active_job_count", 0}, {"has_transfer", true}, {"transfer_kind", "other"}}},
      {"everything", 2, {job("Running", true)}, 0, false,
       {{"has_recording", true}, {"active_job_count", 1}, {"has_transfer", true}, {"transfer_kind", "other"}}},
  };
  for (const auto& c : cases) {
    // Rows share the process-wide flags and the sink. Without both resets a slot taken by the
    // "transfer" row would still block later rows, and old events would spoil the count of exactly
    // one.
    reset();
    sink->clear();
    SESSION_PHASE = c.phase_word;
    // Holds the row by reference, so it may be called only during this pass; the next row replaces
    // it.
    work->list_jobs = [&] { return c.jobs; };
    if (c.slot_kind) {
      // Written straight into the slot so that a row can use bytes such as 9. No holder exists to
      // release it, which leaves that to reset().
      ExclusiveStorageOp::in_progress = true;
      ExclusiveStorageOp::kind = *c.slot_kind;
    }
    auto d = app::handle_exit_requested(ctx);
    EXPECT_EQ(d.allow, c.allow) << c.what;
    auto events = sink->named(app::kQuitBlockedEvent);
    if (c.allow) {
      EXPECT_TRUE(events.empty()) << c.what;
    } else {
      ASSERT_EQ(events.size(), 1u) << c.what;
      EXPECT_EQ(events[0].payload, c.payload) << c.what;
    }
  }
}

TEST_F(QuitGuard, ForceQuitPassesWithoutLookingAtWork) {
  bool asked = false;
  // The hook both offers work that would block the exit and records that it was consulted, so the
  // test can tell "ignored the answer" from "never asked".
  work->list_jobs = [&] {
    asked = true;
    return std::vector<app::JobSummary>{job("Running", true)};
  };
  SESSION_PHASE = 2;
  // force_quit_app sets the flag and asks for the exit again.
  app::register_app_core(ctx);
  auto answer = ctx.dispatcher().invoke("force_quit_app");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, nullptr);
  EXPECT_TRUE(FORCE_QUIT.load());
  auto exits = ctx.states().get<app::ExitController>();
  EXPECT_EQ(exits->wait().code, 0);  // the exit was requested again
  auto d = app::handle_exit_requested(ctx);
  EXPECT_TRUE(d.allow);
  EXPECT_FALSE(asked);
  EXPECT_TRUE(sink->named(app::kQuitBlockedEvent).empty());
}

TEST_F(QuitGuard, RepeatedAttemptsEmitEachTimeAndUnholdableRequestsStillReport) {
  // This hook supplies a bare count with no job list behind it; the 3 comes back in the blocked
  // details below.
  work->active_job_count = [] { return std::size_t{3}; };
  int shown = 0;
  ctx.states().get<app::AppHooks>()->show_main_window = [&] { ++shown; };
  EXPECT_FALSE(app::handle_exit_requested(ctx).allow);
  EXPECT_FALSE(app::handle_exit_requested(ctx).allow);
  // A request that can't be held back is allowed, yet it still fills in the blocked details, emits
  // the event and shows the window. That makes three of each after three calls, with no merging of
  // repeats.
  auto d = app::handle_exit_requested(ctx, /*can_hold=*/false);
  EXPECT_TRUE(d.allow);
  ASSERT_TRUE(d.blocked.has_value());
  EXPECT_EQ(d.blocked->active_job_count, 3u);
  EXPECT_EQ(sink->named(app::kQuitBlockedEvent).size(), 3u);
  EXPECT_EQ(shown, 3);
}

// The log says whether the window got the event; a window that did not
// still leaves the exit held back and itself shown.
TEST_F(QuitGuard, TheLogTellsWhetherTheBlockedQuitReachedTheWindow) {
  test::LogCapture log;
  ASSERT_TRUE(log.ok());
  work->active_job_count = [] { return std::size_t{1}; };
  int shown = 0;
  ctx.states().get<app::AppHooks>()->show_main_window = [&] { ++shown; };

  EXPECT_FALSE(app::handle_exit_requested(ctx).allow);
  ASSERT_TRUE(log.wait_for("Quit blocked, emitted quit-blocked-by-active-work"));

  // From here the sink fails this event, which drives the second attempt down the failure path.
  sink->refuse(app::kQuitBlockedEvent);
  EXPECT_FALSE(app::handle_exit_requested(ctx).allow);
  ASSERT_TRUE(log.wait_for("Failed to emit quit-blocked-by-active-work: the window is gone"));
  // Counted after the failure line has arrived, so the second attempt has been logged by then;
  // still 1 means it did not also claim success.
  EXPECT_EQ(log.count("Quit blocked, emitted quit-blocked-by-active-work"), 1u);
  EXPECT_EQ(shown, 2);
}

TEST(StorageSlot, OneHolderAtATimeAndReleasedOnScopeExit) {
  {
    // The holder lives until the closing brace, and its destruction frees the slot. While it
    // lives, even a different kind of operation is turned away.
    auto first = ExclusiveStorageOp::try_acquire(StorageOpKind::Retention);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(ExclusiveStorageOp::try_acquire(StorageOpKind::Transfer).has_value());
    auto snap = ExclusiveStorageOp::read();
    EXPECT_TRUE(snap.in_progress);
    EXPECT_EQ(snap.kind, 3);
  }
  auto snap = ExclusiveStorageOp::read();
  EXPECT_FALSE(snap.in_progress);
  EXPECT_EQ(ExclusiveStorageOp::kind.load(), 0);
  // The temporary holder goes at the end of this statement, so the slot is free again for
  // whichever test runs next.
  EXPECT_TRUE(ExclusiveStorageOp::try_acquire(StorageOpKind::Import).has_value());
}

}  // namespace
