// Recording notices (payload and the one-a-minute throttle), the stop-phase
// table with its "[STOP_PHASE]" and "[STOP_TIMING]" lines, and the pending
// automation switch change.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audio/persistence/heartbeat.hpp"
#include "audio/session/notices.hpp"
#include "audio/session/stop_phase.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

using namespace corvane;
using namespace corvane::audio::session;
using namespace std::chrono_literals;

namespace {

// Severity and reason are the same for each notice built here, so the throttle test varies nothing
// but the code and the track.
RecordingNotice notice(std::string code, NoticeTrack track = NoticeTrack::None) {
  RecordingNotice n;
  n.code = std::move(code);
  n.severity = NoticeSeverity::Warn;
  n.track = track;
  n.reason = "Audio device was disconnected. Recording continues.";
  return n;
}

TEST(RecordingNotices, PayloadAndThrottle) {
  auto now = std::chrono::steady_clock::time_point(1000s);
  // The emitter reads the test's own variable through the reference, so assigning to it moves the
  // emitter's clock without sleeping.
  NoticeEmitter emitter([&] { return now; });
  test::CapturingSink sink;
  struct Step {
    std::chrono::seconds at;  // since the start of the test
    RecordingNotice notice;
    bool sent;
  };
  // The steps share one emitter and must run in this order. The notice at 61 s passes because the
  // last one sent was at 0 s; if the refused one at 59 s had restarted the minute, it would be
  // just 2 s old and be refused too.
  const std::vector<Step> steps = {
      {0s, notice("session_audio_error"), true},
      {10s, notice("session_audio_error"), false},
      {59s, notice("session_audio_error"), false},
      {61s, notice("session_audio_error"), true},
      {61s, notice("session_audio_error", NoticeTrack::Mic), true},  // the track is part of the key
      {61s, notice("session_audio_error", NoticeTrack::System), true},
      {62s, notice("paused_after_sleep"), true},  // never throttled
      {63s, notice("paused_after_sleep"), true},
  };
  const auto start = now;
  for (const auto& s : steps) {
    now = start + s.at;
    EXPECT_EQ(emitter.emit(sink, s.notice), s.sent) << s.notice.code << " at " << s.at.count();
  }
  auto events = sink.named("recording-notice");
  // Eight steps less the two refused ones. Refused notices leave no event, so index 2 below is the
  // microphone notice, after those sent at 0 s and 61 s.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].payload, (nlohmann::json{{"code", "session_audio_error"},
                                               {"severity", "warn"},
                                               {"track", nullptr},
                                               {"reason", "Audio device was disconnected. Recording continues."},
                                               {"detail", nullptr}}));
  EXPECT_EQ(events[2].payload["track"], "mic");

  // A granted start empties the throttle.
  EXPECT_FALSE(emitter.emit(sink, notice("session_audio_error")));
  // The clock still stands at 63 s, 2 s after the last notice with this code and no track, so the
  // same call can pass next only because the throttle was emptied.
  emitter.clear();
  EXPECT_TRUE(emitter.emit(sink, notice("session_audio_error")));
}

TEST(RecordingNotices, FolderUnwritable) {
  auto n = audio_folder_unwritable_notice();
  // Compared as ordered_json, so the order of the keys counts as well; the plain json comparison
  // in the test above ignores it.
  EXPECT_EQ(nlohmann::ordered_json(n), (nlohmann::ordered_json{{"code", "audio_folder_unwritable"},
                                               {"severity", "warn"},
                                               {"track", nullptr},
                                               {"reason", "Cannot write to the recordings folder. The transcript continues."},
                                               {"detail", nullptr}}));
}

class StopPhaseTest : public ::testing::Test {
 protected:
  // The table asks the lambda for the time on entering a phase and mirrors the phase into the mark
  // through the pointer, so the tests can check both sides.
  StopPhaseTable table{[this] { return now_ms; }, &mark};
  audio::persistence::StopPhaseMark mark;
  std::uint64_t now_ms = 50'000;
  test::LogCapture log;
  // Offsets count from 50'000, the clock value at which the tests enter GuardAcquired with at(0,
  // ...). The clock is set first because enter() reads it.
  void at(std::uint64_t ms_since_guard, StopPhase p) {
    now_ms = 50'000 + ms_since_guard;
    table.enter(p);
  }
};

TEST_F(StopPhaseTest, PhaseLinesAndLimits) {
  ASSERT_TRUE(log.ok());
  // A phase entered before any GuardAcquired counts from 0.
  table.enter(StopPhase::OverlayHide);
  EXPECT_EQ(table.slot(StopPhase::OverlayHide), 50'000);

  at(0, StopPhase::GuardAcquired);
  EXPECT_EQ(table.slot(StopPhase::OverlayHide), -1);  // a new stop clears the slots
  // The time limit for StreamsStopped runs from this phase, not from the guard: 2100 - 100 = 2000
  // ms.
  at(100, StopPhase::IsRecordingFalse);
  at(2100, StopPhase::StreamsStopped);  // exactly 2000 ms: not over
  at(2200, StopPhase::FlushAcked);
  // This limit runs from the guard: 30'001 ms is over 30'000, while the 29'901 ms since
  // IsRecordingFalse would not be.
  at(30'001, StopPhase::AudioFinalized);
  EXPECT_EQ(mark.phase.load(), static_cast<std::uint8_t>(StopPhase::AudioFinalized));
  // The mark holds the clock's own reading, 50'000 + 30'001, not the offset that the log line
  // prints.
  EXPECT_EQ(mark.entered_ms.load(), 80'001u);
  EXPECT_EQ(table.current(), static_cast<std::uint8_t>(StopPhase::AudioFinalized));

  at(0, StopPhase::GuardAcquired);
  at(2600, StopPhase::StreamsStopped);  // without IsRecordingFalse: never over
  // The clock steps back to offset 10 so that StreamsStopped can be entered a second time in the
  // same stop, now with a start to measure from: 2510 - 10 = 2500 ms, over the limit.
  at(10, StopPhase::IsRecordingFalse);
  at(2510, StopPhase::StreamsStopped);
  at(40'000, StopPhase::StoppingFinished);
  table.clear_current();
  EXPECT_EQ(mark.phase.load(), audio::persistence::StopPhaseMark::kNone);

  ASSERT_TRUE(log.wait_for("name=StoppingFinished"));
  const std::string text = log.text();
  // The newline in the searched text matters: it shows that no limit_ms follows on the line.
  EXPECT_NE(text.find("[STOP_PHASE] name=StreamsStopped t_ms=2100\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[STOP_PHASE] name=AudioFinalized t_ms=30001 limit_ms=30000"), std::string::npos);
  EXPECT_NE(text.find("[STOP_PHASE] name=StreamsStopped t_ms=2600\n"), std::string::npos);
  EXPECT_NE(text.find("[STOP_PHASE] name=StreamsStopped t_ms=2510 limit_ms=2000"), std::string::npos);
  EXPECT_EQ(log.count("limit_ms="), 2u);
}

TEST_F(StopPhaseTest, TimingSummary) {
  at(0, StopPhase::GuardAcquired);
  at(5, StopPhase::OverlayHide);
  at(25, StopPhase::StoppingStarted);
  at(40, StopPhase::IsRecordingFalse);
  at(60, StopPhase::MonitorStop);
  at(160, StopPhase::StreamsStopped);
  at(200, StopPhase::FlushAcked);
  at(260, StopPhase::PipelineExited);
  at(300, StopPhase::DrainStarted);
  at(900, StopPhase::DrainDone);
  at(950, StopPhase::ModelUnloaded);
  at(1000, StopPhase::MetricsDone);
  at(1000, StopPhase::SaveStarted);
  at(3000, StopPhase::AudioFinalized);
  // SaveDone never reached: save_ms is -1.
  at(3100, StopPhase::StoppedEmitted);
  at(3150, StopPhase::DbSeeded);
  at(3200, StopPhase::StoppingFinished);
  // Most spans run between neighbouring phases, such as streams_ms = 160 - 60 and drain_ms = 900 -
  // 300. The value audio_final_ms counts from the guard, giving 3000, not the 2000 since
  // SaveStarted. A span with an unreached end gives -1 and leaves the others intact.
  EXPECT_EQ(table.log_timing(),
            "[STOP_TIMING] total_ms=3200 overlay_ms=20 monitor_ms=20 streams_ms=100 flush_ms=40 pipeline_ms=60 "
            "audio_final_ms=3000 drain_ms=600 unload_ms=50 metrics_ms=50 save_ms=-1 db_ms=50");
  EXPECT_TRUE(log.wait_for("[STOP_TIMING] total_ms=3200"));
}

}  // namespace
