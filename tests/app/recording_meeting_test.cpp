// Which meeting is being recorded, as the whole back end answers it: only a
// session that runs has one. A meeting id left behind by a session that has
// ended keeps no one from saving that meeting's transcript.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/process.hpp"
#include "app_api/dispatcher.hpp"
#include "audio/session/owner.hpp"
#include "audio/session/session_record.hpp"
#include "core/process_flags.hpp"
#include "support/test_support.hpp"

namespace {

using namespace corvane;
using nlohmann::json;

// Moves the phase word by hand while the session's meeting id stays set, so the phase alone
// decides whether a save is refused. No audio is recorded.
TEST(RecordingMeeting, OnlyARunningSessionHoldsItsMeetingAgainstATranscriptSave) {
  test::IsolatedHome home;
  // A separate process creates the database and has exited before the back end starts in this one,
  // which then finds the library already there.
  auto init = test::run_process({(test::bin_dir() / "corvane-invoke").string(), "initialize_fresh_database"});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  auto app = app::start_headless(std::make_shared<test::CapturingSink>());
  ASSERT_TRUE(app);
  auto& session = audio::session::RecordingSessionInfo::global();
  // The start time in milliseconds is 2025-03-07T14:05:09 UTC, the same moment as in the row
  // inserted next under the returned id.
  const std::string id = session.begin_session(1741356309000);
  test::sqlite_query(home.app_data() / "meeting_minutes.sqlite",
                     "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('" + id +
                         "', 'Sync', '2025-03-07T14:05:09+00:00', '2025-03-07T14:05:09+00:00')");
  const json segments = json::array({{{"id", "x1"}, {"text", "one"}, {"audio_start_time", 0}, {"audio_end_time", 2}}});
  auto save = [&] {
    return app->ctx->dispatcher().invoke("api_save_transcript",
                                         {{"meetingId", id}, {"meetingTitle", "Sync"}, {"transcripts", segments}});
  };
  const auto saved_before = SESSION_PHASE.load();
  struct Case {
    SessionPhase phase;
    bool refused;
  };
  // Idle comes last, with the id still in place: that is the ended session whose leftover id must
  // not block the save.
  for (const auto& c : {Case{SessionPhase::Recording, true}, Case{SessionPhase::Stopping, true},
                        Case{SessionPhase::Idle, false}}) {
    SCOPED_TRACE(std::string(audio::session::to_string(c.phase)));
    SESSION_PHASE.store(static_cast<std::uint64_t>(c.phase));
    auto r = save();
    if (c.refused) {
      EXPECT_FALSE(r.ok) << r.value;
      // On a refusal, value carries the error text in place of a result.
      EXPECT_EQ(r.value, "refused: meeting is recording");
    } else {
      EXPECT_TRUE(r.ok) << r.value;
    }
  }
  // The phase and the session record are process-wide, so both are put back before shutdown and
  // for later tests.
  SESSION_PHASE.store(saved_before);
  session.clear_active_meeting_id();
  EXPECT_EQ(test::sqlite_query(home.app_data() / "meeting_minutes.sqlite",
                               "SELECT transcript FROM transcripts WHERE meeting_id = '" + id + "'"),
            "one;");
  app->shutdown();
}

}  // namespace
