// The speech engines' batch-job abort check: its answer for every state of
// the six values, the writers' calls, and the app wiring that hands the job
// manager's check to both engines.
#include <gtest/gtest.h>

#include "app_api/app_context.hpp"
#include "app/wiring.hpp"
#include "core/runtime.hpp"
#include "jobs/engine_call_flags.hpp"
#include "jobs/manager.hpp"
#include "jobs/testing.hpp"
#include "parakeet_engine/services.hpp"
#include "support/test_support.hpp"
#include "whisper_engine/state.hpp"

namespace corvane::app {
void register_jobs(AppContext& ctx);
void register_whisper_engine(AppContext& ctx);
void register_parakeet_engine(AppContext& ctx);
}  // namespace corvane::app

using namespace corvane;
using namespace corvane::jobs;

TEST(EngineCallFlags, AnswerByRunningFlagKindAndRequests) {
  struct Case {
    bool running;
    std::uint8_t kind;  // 0 none, 1 import, 2 retranscription
    bool ip, ic, rp, rc;
    bool expected;
  };
  for (const auto& c : std::vector<Case>{
           {false, 1, true, true, true, true, false},  // nothing in flight: a stale flag stops nothing
           {true, 0, true, true, true, true, false},   // between the two steps of an update
           {true, 1, true, false, false, false, true},
           {true, 1, false, true, false, false, true},
           {true, 1, false, false, true, true, false},  // the other kind's requests are not read
           {true, 2, false, false, false, true, true},
           {true, 2, true, true, false, false, false},
           {true, 7, true, true, true, true, false},  // unknown kind
       }) {
    EngineCallFlags f;
    TestAccess::publish_engine_call(f, c.running, c.kind);
    f.set_pause_requested(BatchJobKind::Import, c.ip);
    f.set_cancel_requested(BatchJobKind::Import, c.ic);
    f.set_pause_requested(BatchJobKind::Retranscription, c.rp);
    f.set_cancel_requested(BatchJobKind::Retranscription, c.rc);
    EXPECT_EQ(f.abort_requested(), c.expected) << c.running << " kind " << int(c.kind);
  }
}

TEST(EngineCallFlags, WritersMarkOneCallOfOneKind) {
  EngineCallFlags f;
  f.set_cancel_requested(BatchJobKind::Import, true);
  EXPECT_FALSE(f.abort_requested()) << "no engine call in flight";
  f.begin_engine_call(BatchJobKind::Import);
  EXPECT_TRUE(f.abort_requested());
  f.end_engine_call();
  EXPECT_FALSE(f.abort_requested()) << "the import's request outlives its call";

  f.begin_engine_call(BatchJobKind::Retranscription);
  EXPECT_FALSE(f.abort_requested()) << "an import's request never stops a retranscription call";
  f.set_pause_requested(BatchJobKind::Retranscription, true);
  EXPECT_TRUE(f.abort_requested());
  f.set_pause_requested(BatchJobKind::Retranscription, false);
  EXPECT_FALSE(f.abort_requested());
  f.end_engine_call();
}

// The manager the start-up makes holds the same object whose check the
// wiring handed to the Whisper and parakeet engines before it.
TEST(EngineCallFlags, TheWiringHandsTheManagersCheckToBothEngines) {
  test::TempDir dir;
  auto runtime = std::make_shared<Runtime>(1);
  {
    app::AppContext ctx{dir.path(), std::make_shared<test::CapturingSink>(), runtime};
    app::register_jobs(ctx);
    app::register_whisper_engine(ctx);
    app::register_parakeet_engine(ctx);
    app::wire_areas(ctx);
    ASSERT_TRUE(ctx.run_startup(false));
    auto manager = ctx.states().get<JobManager>();
    ASSERT_TRUE(manager);
    auto whisper = ctx.states().get<whisper_engine::WhisperState>()->engine_options().batch_job_abort;
    auto parakeet = ctx.states().get<parakeet_engine::ParakeetServices>()->engine_options.abort;
    ASSERT_TRUE(whisper);
    ASSERT_TRUE(parakeet);

    auto flags = manager->engine_call_flags();
    flags->begin_engine_call(BatchJobKind::Retranscription);
    EXPECT_FALSE(whisper());
    EXPECT_FALSE(parakeet());
    flags->set_cancel_requested(BatchJobKind::Retranscription, true);
    EXPECT_TRUE(whisper());
    EXPECT_TRUE(parakeet());
    flags->end_engine_call();
    EXPECT_FALSE(whisper());
    EXPECT_FALSE(parakeet());
  }
  runtime->stop();
}
