// A recording started while an import transcribes: the start pauses the
// import at its next unit, the recording runs on the virtual devices of the
// test sound server, and the import finishes after the stop.
#include <gtest/gtest.h>

#include <thread>

#include "fixture.hpp"
#include "support/http_server.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class RecordingDuringImport : public ImportApp {};

TEST_F(RecordingDuringImport, TheImportPausesAndFinishesAfterTheStop) {
  CORVANE_REQUIRE_SERVICE(have_pulseaudio(), "PulseAudio");
  // The recording transcribes through a stand-in service; the import uses the local engine.
  HttpServer stt([](const SeenRequest& r) {
    Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = r.method == "GET" ? R"({"data":[{"id":"whisper-1"}]})"
                                   : R"({"text":"Live words","segments":[],"words":[]})";
    return reply;
  });
  auto saved = call("api_save_transcript_config",
                    {{"provider", "openai-compatible"}, {"model", "whisper-1"}, {"baseUrl", stt.base()}});
  ASSERT_TRUE(saved.ok) << saved.value;

  // The import is held at its first unit until the recording start has asked it to pause.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  const int sub = hub->subscribe([&](std::string_view name, const json& p) {
    if (name != "import-progress" || p["stage"] != "transcribing") return;
    if (p["message"].get<std::string>().rfind("Transcribing segment", 0) != 0) return;
    std::unique_lock lk(mu);
    if (held) return;
    held = true;
    cv.notify_all();
    cv.wait_for(lk, 60s, [&] { return release; });
  });
  auto r = call("start_import_audio_command",
                {{"sourcePath", two_minute_mp3().string()}, {"title", "During a recording"}, {"model", kModel}});
  ASSERT_TRUE(r.ok) << r.value;
  const std::string id = r.value["jobId"];
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return held; }));
  }
  app::Outcome started;
  std::thread starter([&] { started = call("start_recording", {{"meetingName", "Live"}}); });
  EXPECT_TRUE(wait_state(id, "pausing", 20s));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  starter.join();
  hub->unsubscribe(sub);
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_TRUE(wait_state(id, "paused", 20s));
  EXPECT_EQ(call("is_recording").value, true);

  // While the recording runs the import stays parked.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(job(id)["state"], "paused");
  EXPECT_TRUE(events->named("import-complete").empty());

  auto stopped = call("stop_recording", {{"args", {{"save_path", ""}}}});
  ASSERT_TRUE(stopped.ok) << stopped.value;
  auto done = wait_job(id, 180s);
  EXPECT_EQ(done["state"], "succeeded") << done;
  std::vector<std::string> states;
  for (const auto& e : events->all()) {
    if (e.payload.is_object() && e.payload.value("id", "") == id) {
      if (e.name == "job-paused") states.push_back("paused:" + e.payload["state"].get<std::string>());
      if (e.name == "job-resumed" || e.name == "job-completed") states.push_back(e.name);
    }
  }
  EXPECT_EQ(states, (std::vector<std::string>{"paused:pausing", "paused:paused", "job-resumed", "job-completed"}));
}

}  // namespace
}  // namespace corvane::test
