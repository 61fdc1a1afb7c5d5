// CorvanePro records on a sound server of the test's own (a private
// PulseAudio with a virtual microphone and speaker) while that server does
// what a desktop's does: it is restarted, it stalls for half a minute, its
// default output moves to a headset. Speech plays on both tracks before and
// after; the saved tracks say what was kept, and where. A transcription
// service that answers 200 with broken bodies, and a sleep of the computer,
// are met on the same program: the recording route says what was lost, and
// nothing that was not.
#include <gtest/gtest.h>

#include <regex>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "program.hpp"
#include "support/private_pulse.hpp"
#include "support/sounds.hpp"

namespace {

using namespace corvane;
using namespace corvane::test::recording;
using test::BackgroundProcess;
using test::eventually;
using test::Sound;
using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The sounds of a track that start at or after `from_s`.
std::vector<Sound> sounds_from(const std::vector<Sound>& all, double from_s) {
  std::vector<Sound> out;
  for (const auto& s : all)
    if (s.start >= from_s) out.push_back(s);
  return out;
}

constexpr const char* kNearBefore = "Good morning everyone, let us review the quarterly numbers today.";
constexpr const char* kFarBefore = "Thank you. The revenue grew by ten percent this quarter.";
constexpr const char* kNearAfter = "And what about the costs of the new office in the north?";
constexpr const char* kFarAfter = "The costs stayed below the budget we agreed in the spring.";

class SoundServerEndToEnd : public test::SpeakingWindowTest {
 protected:
  void SetUp() override {
    test::SpeakingWindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    CORVANE_REQUIRE(access("/usr/bin/pulseaudio", X_OK) == 0, "pulseaudio");
    ASSERT_TRUE(pulse.ok()) << "the private PulseAudio did not start: " << pulse.log();
    ASSERT_TRUE(data.bus.ok() && data.system_bus.ok());
    ASSERT_TRUE(data.logind.ok()) << data.logind.error();
    ASSERT_TRUE(data.error.empty()) << data.error;
    // Made now, so that a phrase plays as soon as it is asked for.
    for (const char* text : {kNearBefore, kFarBefore, kNearAfter, kFarAfter}) ASSERT_TRUE(test::spoken_phrase(text, 170));
  }

  // CorvanePro on the private server, its gateway up.
  void launch() {
    test::ScopedEnv server("PULSE_SERVER", pulse.server());
    program = std::make_unique<BackgroundProcess>(std::vector<std::string>{(test::bin_dir() / "CorvanePro").string()},
                                                  work.path() / "program.log");
    ASSERT_TRUE(eventually([&] { return data.gateway_up(); }, 60s)) << data.log_text();
  }
  json recording() const { return http("GET", data.base() + "/v1/recording", nullptr, data.token).body; }
  // The program launched and a recording started through its gateway, capture
  // live: the meeting's id (empty when it did not get there). `started` is
  // when the start was asked for.
  std::string record() {
    launch();
    if (HasFatalFailure()) return "";
    started = Clock::now();
    Reply reply = data.start_recording();
    EXPECT_EQ(reply.status, 200) << reply.body.dump() << "\n" << data.log_text();
    if (!reply.body["active_meeting_id"].is_string()) return "";
    EXPECT_TRUE(eventually([&] { return recording().value("state", "") == "recording"; }, 30s)) << data.log_text();
    return reply.body["active_meeting_id"];
  }
  // Stops the recording through the gateway; its meeting folder once the meeting is completed.
  std::optional<fs::path> stop(const std::string& meeting) {
    EXPECT_EQ(http("POST", data.base() + "/v1/recording/stop", json::object(), data.token).status, 200);
    EXPECT_TRUE(eventually([&] { return data.status_of(meeting) == "completed"; }, 120s))
        << sql(data.database(), "SELECT id, status FROM meetings") << "\n" << data.log_text();
    EXPECT_TRUE(eventually([&] { return recording().value("state", "") == "idle"; }, 60s));
    return data.folder_of(meeting);
  }
  // Speech played into a sink of the private server ("mic_feed" is the
  // microphone, "speaker" the far end), in real time.
  void say(const std::string& name, const std::string& text, const std::string& sink) {
    Speech speech(work.path(), name, text, sink, pulse.client({}));
    speech.wait();
  }
  // Two phrases at once, one on each track.
  void say_both(const std::string& name, const std::string& near, const std::string& far) {
    Speech mic(work.path(), name + "_mic", near, "mic_feed", pulse.client({}));
    Speech room(work.path(), name + "_far", far, "speaker", pulse.client({}));
    mic.wait();
    room.wait();
  }
  // The program's lines that hold `tag`: what a timeline assertion prints beside it.
  std::string log_lines_with(const std::string& tag) const {
    std::string out;
    std::istringstream in(data.log_text());
    for (std::string line; std::getline(in, line);)
      if (line.find(tag) != std::string::npos) out += line + "\n";
    return out;
  }
  std::size_t log_count(const std::string& line) const {
    const std::string log = data.log_text();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find(line, at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // A recording with a phrase on each track, one side then the other, before
  // `fault` and again `then` after it: the saved tracks are as long as the
  // recording (less its start-up) and as the mix, and the phrases after the
  // fault end as far after those before as they were played out, on both
  // tracks, the two sides in their order and distance: both tracks keep the
  // wall clock's time. A phrase has been played out when its player ends.
  void phrases_keep_the_wall_clocks_time(const char* tag, const std::function<void()>& fault,
                                         std::chrono::seconds then) {
    const std::string meeting = record();
    ASSERT_FALSE(meeting.empty());
    say("near_before", kNearBefore, "mic_feed");
    const auto near_before = Clock::now();
    say("far_before", kFarBefore, "speaker");
    const auto far_before = Clock::now();
    fault();
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(then);
    say("near_after", kNearAfter, "mic_feed");
    const auto near_after = Clock::now();
    say("far_after", kFarAfter, "speaker");
    const auto far_after = Clock::now();
    std::this_thread::sleep_for(1s);
    const auto stopped = Clock::now();
    const auto folder = stop(meeting);
    ASSERT_TRUE(folder);

    const auto mic = test::decoded_track(*folder / "audio_mic.mp4");
    const auto system = test::decoded_track(*folder / "audio_system.mp4");
    const auto mixed = test::decoded_track(*folder / "audio.mp4");
    const auto mic_sounds = test::sounds(mic), system_sounds = test::sounds(system);
    const double wall = seconds_between(started, stopped);
    const double near_apart = seconds_between(near_before, near_after);
    const double far_apart = seconds_between(far_before, far_after);
    std::printf("[%s] recording %.2f s, phrases %.2f s (near) and %.2f s (far) apart; mix %.2f s, mic %.2f s: %s; "
                "system %.2f s: %s; last_error: %s\n",
                tag, wall, near_apart, far_apart, mixed.size() / 16000.0, mic.size() / 16000.0,
                test::describe(mic_sounds).c_str(), system.size() / 16000.0, test::describe(system_sounds).c_str(),
                recording()["last_error"].dump().c_str());
    SCOPED_TRACE(log_lines_with("[MIXER]") + log_lines_with("[TRACK]"));
    EXPECT_LT(mixed.size() / 16000.0, wall + 0.25);
    EXPECT_GT(mixed.size() / 16000.0, wall - 3.0);
    EXPECT_NEAR(mic.size() / 16000.0, mixed.size() / 16000.0, 0.25);
    EXPECT_NEAR(system.size() / 16000.0, mixed.size() / 16000.0, 0.25);
    ASSERT_EQ(mic_sounds.size(), 2u) << test::describe(mic_sounds);
    ASSERT_EQ(system_sounds.size(), 2u) << test::describe(system_sounds);
    EXPECT_NEAR(mic_sounds[1].end - mic_sounds[0].end, near_apart, 0.25) << test::describe(mic_sounds);
    EXPECT_NEAR(system_sounds[1].end - system_sounds[0].end, far_apart, 0.25) << test::describe(system_sounds);
    EXPECT_NEAR(system_sounds[1].end - mic_sounds[1].end, seconds_between(near_after, far_after), 0.25)
        << "the reply after its question";
  }

  test::TempDir work;
  test::PrivatePulse pulse{work.path() / "pulse"};
  DataFolder data;
  std::unique_ptr<BackgroundProcess> program;
  Clock::time_point started;
};

// The sound server is killed and started again 3 s later (a restart of
// pipewire-pulse, an update): the recording reconnects to the server that
// came back, both tracks record on it to the stop, and the route says how
// much was not recorded: about as long as the server was gone.
TEST_F(SoundServerEndToEnd, TheSoundServerRestartsAndTheRecordingCarriesOnOnTheServerThatCameBack) {
  const std::string meeting = record();
  ASSERT_FALSE(meeting.empty());
  say_both("before", kNearBefore, kFarBefore);

  const auto killed = Clock::now();
  ASSERT_TRUE(pulse.restart(3s)) << pulse.log();
  const auto back = Clock::now();
  ASSERT_TRUE(eventually([&] {
    return log_count("[TRACK] mic recovered") > 0 && log_count("[TRACK] system recovered") > 0;
  }, 60s)) << data.log_text();
  const auto recovered = Clock::now();
  say_both("after", kNearAfter, kFarAfter);
  EXPECT_EQ(recording().value("state", ""), "recording") << "the recording carried on";
  const auto stopped = Clock::now();
  const auto folder = stop(meeting);
  ASSERT_TRUE(folder);

  // Each track holds its phrase from before the restart and the one after it.
  const double restart_at = seconds_between(started, killed);
  const auto mic = test::decoded_track(*folder / "audio_mic.mp4");
  const auto system = test::decoded_track(*folder / "audio_system.mp4");
  const auto mic_sounds = test::sounds(mic), system_sounds = test::sounds(system);
  std::printf("[restart] down %.2f s, tracks back %.2f s after the kill; recording %.2f s; mic %.2f s: %s; "
              "system %.2f s: %s; last_error: %s\n",
              seconds_between(killed, back), seconds_between(killed, recovered), seconds_between(started, stopped),
              mic.size() / 16000.0, test::describe(mic_sounds).c_str(), system.size() / 16000.0,
              test::describe(system_sounds).c_str(), recording()["last_error"].dump().c_str());
  ASSERT_EQ(mic_sounds.size(), 2u) << test::describe(mic_sounds);
  ASSERT_EQ(system_sounds.size(), 2u) << test::describe(system_sounds);
  EXPECT_LT(mic_sounds[0].start, restart_at);
  EXPECT_LT(system_sounds[0].start, restart_at);
  // The phrases after the restart are whole: as loud as those before.
  EXPECT_NEAR(mic_sounds[1].loud_s, mic_sounds[0].loud_s, 1.0) << test::describe(mic_sounds);
  EXPECT_NEAR(system_sounds[1].loud_s, system_sounds[0].loud_s, 1.0) << test::describe(system_sounds);

  // What was lost is said, truly: the time without a server, not the rest.
  const json route = recording();
  ASSERT_TRUE(route["last_error"].is_string()) << route.dump();
  const std::string said = route["last_error"];
  unsigned lost_s = 0;
  ASSERT_EQ(std::sscanf(said.c_str(), "About %u s of audio was not recorded.", &lost_s), 1) << said;
  EXPECT_GE(lost_s, 3u) << said;
  EXPECT_LE(static_cast<double>(lost_s), seconds_between(killed, recovered) + 1.0) << said;
}

// The sound server stalls for 30 s mid-recording (SIGSTOP, then SIGCONT: a
// server stuck behind a busy machine or a debugger). Phrases on both tracks
// before and after it say where each track's audio lies: both tracks stay
// on the wall clock's timeline, a reply after its question.
TEST_F(SoundServerEndToEnd, ThirtySecondsOfAStalledSoundServerKeepBothTracksOnTheWallClocksTimeline) {
  // The tracks deliver again 8 s later (the server's backlog, or reopened streams).
  phrases_keep_the_wall_clocks_time("stall", [&] { pulse.stall(30s); }, 8s);
}

// The program itself stands still for 20 s mid-recording (SIGSTOP, then
// SIGCONT: a swap storm, a debugger, a suspended virtual machine) while the
// sound server records on: what the server could not keep meanwhile is
// lost, and both tracks stay on the wall clock's timeline all the same, each
// phrase after the freeze where it was played, a reply after its question.
TEST_F(SoundServerEndToEnd, AFrozenProgramKeepsBothTracksOnTheWallClocksTimeline) {
  phrases_keep_the_wall_clocks_time("frozen", [&] {
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(kill(program->pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(20s);
    ASSERT_EQ(kill(program->pid(), SIGCONT), 0);
  }, 6s);
}

// A headset is plugged in mid-call: the computer's default output moves to
// it (what the call plays goes there), while the recording keeps the output
// it started on. The user is told at once that the other side is no longer
// recorded and how to record it; the microphone records on.
TEST_F(SoundServerEndToEnd, TheDefaultOutputMovesToAHeadsetAndTheUserIsToldAtOnce) {
  const std::string meeting = record();
  ASSERT_FALSE(meeting.empty());
  say("far_before", kFarBefore, "speaker");
  EXPECT_TRUE(recording()["last_error"].is_null()) << recording().dump();

  auto pactl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "pactl");
    return test::run_process(pulse.client(args)).exit_code;
  };
  ASSERT_EQ(pactl({"load-module", "module-null-sink", "sink_name=headset",
                   "sink_properties=device.description=Private_Headset"}),
            0);
  ASSERT_EQ(pactl({"set-default-sink", "headset"}), 0);
  const auto moved = Clock::now();
  std::string told;
  ASSERT_TRUE(eventually([&] {
    const json route = recording();
    told = route["last_error"].is_string() ? route["last_error"].get<std::string>() : "";
    return !told.empty();
  }, 15s)) << data.log_text();
  const double after_s = seconds_between(moved, Clock::now());
  EXPECT_NE(told.find("the other side of the call is no longer recorded"), std::string::npos) << told;
  EXPECT_NE(told.find("now playing on Private_Headset"), std::string::npos) << told;
  EXPECT_EQ(recording().value("state", ""), "recording");

  say("far_after", kFarAfter, "headset");
  say("near_after", kNearAfter, "mic_feed");
  const auto folder = stop(meeting);
  ASSERT_TRUE(folder);
  const auto mic_sounds = test::sounds(test::decoded_track(*folder / "audio_mic.mp4"));
  const auto system_sounds = test::sounds(test::decoded_track(*folder / "audio_system.mp4"));
  std::printf("[output moved] told %.2f s after the move: %s; mic: %s; system: %s\n", after_s, told.c_str(),
              test::describe(mic_sounds).c_str(), test::describe(system_sounds).c_str());
  // The output it started on is still recorded (the far end before the
  // move), and the microphone records on.
  EXPECT_EQ(system_sounds.size(), 1u) << test::describe(system_sounds);
  EXPECT_EQ(mic_sounds.size(), 1u) << test::describe(mic_sounds);
}

// The transcription service answers 200 with bodies that are not its
// answers: JSON cut short, and bytes that are not text. Each such request
// failed: no line of the transcript holds the junk, the meeting's transcript
// gaps cover every segment sent, and the recording route says the
// transcription failed.
TEST_F(SoundServerEndToEnd, ATranscriptionServiceAnsweringBrokenBodiesLeavesGapsNotJunk) {
  std::atomic<int> answered{0};
  data.stt.set_handler([&](const test::SeenRequest& r) {
    test::Reply reply = stand_in_service(r);
    if (r.method != "GET")
      reply.body = answered++ % 2 == 0 ? std::string(R"({"text":"Let us review the quar)")
                                       : std::string("\xff\xfe\x00junk\x80\x81", 9);
    return reply;
  });
  const std::string meeting = record();
  ASSERT_FALSE(meeting.empty());
  say("near_1", kNearBefore, "mic_feed");
  say("far_1", kFarBefore, "speaker");
  say("near_2", kNearAfter, "mic_feed");
  ASSERT_TRUE(data.stt.wait_for(3, 60s)) << "the speech reached the service";
  const auto folder = stop(meeting);
  ASSERT_TRUE(folder);

  std::size_t sent = 0;
  for (const auto& r : data.stt.requests()) sent += r.method == "POST";
  const std::string rows = sql(data.database(), "SELECT COUNT(*) FROM transcripts WHERE meeting_id = '" + meeting + "'");
  const json meta = json::parse(read_file(*folder / "metadata.json").value_or(""), nullptr, false);
  ASSERT_TRUE(meta.is_object());
  std::size_t gap_chunks = 0;
  for (const auto& g : meta.value("transcript_gaps", json::array())) {
    EXPECT_EQ(g.value("reason", ""), "transcription_failed") << g.dump();
    gap_chunks += g.value("chunks", 0u);
  }
  const json route = recording();
  std::printf("[broken bodies] %zu segments sent, %s rows, %zu segments in %zu gaps; last_error: %s\n", sent,
              rows.c_str(), gap_chunks, meta.value("transcript_gaps", json::array()).size(),
              route["last_error"].dump().c_str());
  EXPECT_EQ(rows, "0");
  EXPECT_EQ(gap_chunks, sent);
  EXPECT_EQ(route["last_error"], "Speech transcription failed. Recording continues.");
  EXPECT_EQ(read_file(*folder / "transcripts.json").value_or("").find("quar"), std::string::npos);
  // Each stored gap is logged with its times to the hundredth of a second.
  const std::string log = data.log_text();
  const std::regex persisted(R"(\[TX_GAP\] persisted meeting_id=\S+ start_s=\d+\.\d\d end_s=\d+\.\d\d reason=\S+)");
  std::size_t lines = 0;
  for (auto at = log.find("[TX_GAP] persisted"); at != std::string::npos; at = log.find("[TX_GAP] persisted", at + 1)) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_TRUE(std::regex_match(line, persisted)) << line;
    ++lines;
  }
  EXPECT_EQ(lines, meta.value("transcript_gaps", json::array()).size());
}

// The computer sleeps for 8 s mid-recording, its sound devices with it (the
// sound server stands still): the recording pauses for the sleep and stays
// paused after the wake until the user resumes it. Time
// meant not to be recorded is not reported as lost: the stop says nothing
// was missed, and the saved tracks leave the sleep out.
TEST_F(SoundServerEndToEnd, ASleepPauseIsNotReportedAsAudioThatWasNotRecorded) {
  const std::string meeting = record();
  ASSERT_FALSE(meeting.empty());
  say("near_before", kNearBefore, "mic_feed");
  const auto slept = Clock::now();
  data.logind.prepare_for_sleep(true);
  ASSERT_TRUE(eventually([&] { return recording().value("state", "") == "paused"; }, 10s)) << recording().dump();
  // The sound devices sleep with the computer: they deliver nothing, and
  // nothing late.
  auto suspend = [&](const char* kind, const char* name, const char* on) {
    return test::run_process(pulse.client({"pactl", kind, name, on})).exit_code;
  };
  for (auto [kind, name] : {std::pair{"suspend-sink", "speaker"}, std::pair{"suspend-sink", "mic_feed"},
                            std::pair{"suspend-source", "mic"}})
    EXPECT_EQ(suspend(kind, name, "1"), 0) << kind << " " << name;
  std::this_thread::sleep_for(8s);
  for (auto [kind, name] : {std::pair{"suspend-source", "mic"}, std::pair{"suspend-sink", "mic_feed"},
                            std::pair{"suspend-sink", "speaker"}})
    EXPECT_EQ(suspend(kind, name, "0"), 0) << kind << " " << name;
  data.logind.prepare_for_sleep(false);
  ASSERT_TRUE(eventually([&] { return log_count("paused_after_sleep") > 0; }, 10s)) << data.log_text();
  EXPECT_EQ(recording().value("state", ""), "paused") << "it stays paused after the wake";
  const auto resumed = Clock::now();
  ASSERT_EQ(http("POST", data.base() + "/v1/recording/resume", json::object(), data.token).status, 200);
  say("near_after", kNearAfter, "mic_feed");
  const auto stopped = Clock::now();
  const auto folder = stop(meeting);
  ASSERT_TRUE(folder);

  const double paused = seconds_between(slept, resumed), wall = seconds_between(started, stopped);
  const double mix = test::media_seconds(*folder / "audio.mp4");
  const json route = recording();
  std::printf("[sleep] recording %.2f s, paused %.2f s; mix %.2f s; last_error: %s\n", wall, paused, mix,
              route["last_error"].dump().c_str());
  EXPECT_TRUE(route["last_error"].is_null()) << route.dump() << "\n" << data.log_text();
  EXPECT_LT(mix, wall - paused + 0.5) << "the sleep is not in the audio";
}

}  // namespace
