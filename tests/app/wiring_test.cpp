// The app's wiring hands one area's facilities to another; here, what the
// recording session reads of the settings and of the job manager.
#include <gtest/gtest.h>

#include "app_api/app_context.hpp"
#include "app_api/app_state.hpp"
#include "app/wiring.hpp"
#include "audio/session/services.hpp"
#include "core/runtime.hpp"
#include "database/db_fixture.hpp"
#include "settings/api_keys.hpp"

namespace corvane::app {
void register_audio_session(AppContext& ctx);
}

namespace {

using namespace corvane;

class Wiring : public test::DbFixture {};

TEST_F(Wiring, TheSessionReadsTheStoredSummaryModelAndWaitsForALateJobManager) {
  app::AppContext ctx(dir_.path() / "appdata", std::make_shared<test::CapturingSink>(), std::make_shared<Runtime>(1));
  app::register_audio_session(ctx);
  auto session = ctx.states().get<audio::session::SessionServices>();
  ASSERT_TRUE(session);

  // Without a database the read fails (reported as "unknown").
  app::wire_areas(ctx);
  // The job manager comes from a start-up step after the wiring: the start's
  // wait for the local engine is wired all the same, and without a manager
  // there is nothing to wait for.
  ASSERT_TRUE(session->wait_for_engine_idle);
  session->wait_for_engine_idle(std::chrono::milliseconds(1));
  ASSERT_TRUE(session->summary_model);
  EXPECT_FALSE(session->summary_model());

  app::manage_app_state(ctx, std::make_shared<app::AppState>(manager_));
  EXPECT_TRUE(session->summary_model().error().is(ErrorKind::NotFound)) << "nothing stored yet";
  settings::ProviderSettings stored(pool_, ctx.app_data_dir());
  ASSERT_TRUE(stored.save_model_config("ollama", "llama3.2:3b", "large-v3", std::nullopt, std::nullopt));
  auto read = session->summary_model();
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, (std::pair<std::string, std::string>{"ollama", "llama3.2:3b"}));
}

}  // namespace
