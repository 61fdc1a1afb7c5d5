// Reliability metrics of a recording: the log limiter, queue gauges and
// their monitor, capture gaps, the save ledger and report, and the heartbeat
// with its watchdog on a real runtime.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio/capture/stream.hpp"
#include "audio/persistence/capture_gaps.hpp"
#include "audio/persistence/heartbeat.hpp"
#include "audio/persistence/metrics_clock.hpp"
#include "audio/persistence/queue_monitor.hpp"
#include "audio/persistence/save_ledger.hpp"
#include "core/runtime.hpp"
#include "support/log_capture.hpp"

namespace corvane::audio::persistence {
namespace {

bool has_line(const LogLines& lines, std::string_view needle) {
  for (const auto& l : lines)
    if (l.text.find(needle) != std::string::npos) return true;
  return false;
}

TEST(LogLimiter, HoldsLinesBackAndCountsThem) {
  LogLimiter lim(10'000);
  struct Step {
    std::uint64_t now;
    std::optional<std::string> suffix;
  };
  for (const Step& s : std::vector<Step>{{100, ""}, {5000, std::nullopt}, {10'099, std::nullopt}, {10'100, " suppressed=2"},
                                         {20'100, ""}})
    EXPECT_EQ(lim.admit(s.now), s.suffix) << s.now;
}

// ---- queues ----

struct FakeRecording : RecordingActivity {
  bool recording = true, paused = false;
  bool is_recording() const override { return recording; }
  bool is_paused() const override { return paused; }
};

TEST(QueueMonitor, BacklogIsSharedBetweenSources) {
  QueueGauges gauges;
  auto& g = gauges.pipe_in;
  g.producer_mask.fetch_or(kSourceMic);
  g.on_take(10, 1600, 16000, 5);  // 100 ms per message
  g.producer_mask.fetch_or(kSourceSystem);
  g.on_take(10, 1600, 16000, 6);
  EXPECT_DOUBLE_EQ(backlog_s(g), 0.5);
  EXPECT_EQ(g.peak_backlog_us.load(), 1'000'000u);  // first take: one source, 10 × 100 ms
  EXPECT_EQ(g.peak_at_ms.load(), 5u);
}

TEST(QueueMonitor, StaleBacklogAndLevelLines) {
  QueueGauges gauges;
  QueueMonitor m(gauges);
  auto rec = std::make_shared<FakeRecording>();
  m.reset(rec, 1000);
  m.gauge(Gauge::PipeIn).last_chunk_ms.store(1000);

  EXPECT_FALSE(has_line(m.sweep(6000, 0), "pipe_in_stale_ms"));  // exactly 5000 ms
  EXPECT_TRUE(has_line(m.sweep(6001, 0), "[QUEUES] pipe_in_stale_ms=5001"));
  EXPECT_FALSE(has_line(m.sweep(7000, 0), "pipe_in_stale_ms"));  // held back for 30 s
  rec->paused = true;
  EXPECT_FALSE(has_line(m.sweep(40'000, 0), "pipe_in_stale_ms"));

  // 5.0 s is not a backlog to warn about; 5.01 s is.
  auto& mic = m.gauge(Gauge::SvMic);
  mic.on_take(50, 1600, 16000, 41'000);
  EXPECT_FALSE(has_line(m.sweep(41'000, 0), "backlog gauge=sv_mic"));
  mic.queued.store(51);
  mic.mean_chunk_us.store(98'236);  // 51 × 98 236 µs = 5.01 s
  EXPECT_TRUE(has_line(m.sweep(41'100, 0), "[QUEUES] backlog gauge=sv_mic backlog_s=5.01"));

  // The level line waits at least 57.5 s after the pipeline start.
  QueueGauges other;
  QueueMonitor fresh(other);
  fresh.reset(rec, 0);
  EXPECT_FALSE(has_line(fresh.sweep(57'499, 3), "[QUEUES] pipe_in_s="));
  auto lines = fresh.sweep(57'500, 3);
  EXPECT_TRUE(has_line(lines, "[QUEUES] pipe_in_s=0.00 sv_mixed_s=0.00 sv_mic_s=0.00 sv_sys_s=0.00 sv_aec_s=0.00 tx_q=3"));
}

TEST(QueueMonitor, HighWaterBeforeAndAfterTheFreeze) {
  QueueGauges gauges;
  QueueMonitor m(gauges);
  m.reset({}, 1000);
  EXPECT_EQ(format_queue_high_water(m.high_water(std::nullopt).first, false),
            "[QUEUES] high_water pipe_in_s=0.00 pipe_in_at_ms=0 sv_mixed_s=0.00 sv_mixed_at_ms=0 sv_mic_s=0.00 "
            "sv_mic_at_ms=0 sv_sys_s=0.00 sv_sys_at_ms=0 sv_aec_s=0.00 sv_aec_at_ms=0 tx_q=0");
  EXPECT_FALSE(m.high_water(std::nullopt).second);

  m.gauge(Gauge::SvSys).on_take(20, 1600, 16000, 3000);  // 2 s backlog at 2000 ms after the start
  m.sweep(3000, 4);
  m.freeze_high_water(7);
  m.gauge(Gauge::SvSys).on_take(5, 1600, 16000, 9000);
  auto [recording, stop] = m.high_water(2);
  EXPECT_DOUBLE_EQ(recording.sv_sys_s, 2.0);
  EXPECT_EQ(recording.sv_sys_at_ms, 2000u);
  EXPECT_EQ(recording.tx_q, 7u);
  ASSERT_TRUE(stop);
  EXPECT_DOUBLE_EQ(stop->sv_sys_s, 0.5);
  EXPECT_EQ(stop->sv_sys_at_ms, 8000u);
  EXPECT_EQ(stop->tx_q, 2u);  // the stop's backlog, not the recording's peak of 4 before the freeze
  EXPECT_NE(format_queue_high_water(*stop, true).find("[QUEUES] stop_high_water "), std::string::npos);
}

// ---- capture gaps ----

std::shared_ptr<CaptureStats> counters(std::uint64_t opened, std::uint64_t first_packet, std::uint64_t delivered) {
  auto c = std::make_shared<CaptureStats>();
  c->opened_at_ms.store(opened);
  c->first_packet_at_ms.store(first_packet);
  c->samples_delivered.store(delivered);
  return c;
}

TEST(CaptureGaps, GapLinesAndThresholds) {
  CaptureGapRegistry reg;
  auto rec = std::make_shared<int>(1);
  // 48 kHz stereo, 200 ms start-up, 9.5 s delivered over 10 s of live time.
  auto mic = counters(1000, 1200, 48000 * 2 * 95 / 10);
  reg.register_stream(rec, capture::TrackKind::Microphone, mic, 48000, 2);
  auto stats = reg.stats_for(rec, capture::TrackKind::Microphone, 11'200);
  ASSERT_TRUE(stats);
  EXPECT_NEAR(stats->gap_total_s, 0.5, 1e-9);
  EXPECT_NEAR(stats->startup_s, 0.2, 1e-9);
  auto lines = reg.sweep(11'200);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "[CAPTURE_GAP] ch=mic gap_s=0.50 window_s=10.0 total_s=0.50");

  // Growth of 0.049 s stays silent; later growth is held back by the 10 s limiter and counted.
  mic->samples_delivered.fetch_add(96 * 1000 - 4704);  // 1 s later, 49 ms short
  EXPECT_TRUE(reg.sweep(12'200).empty());
  mic->samples_delivered.fetch_add(96 * 1000 - 9600);  // 100 ms short
  EXPECT_TRUE(reg.sweep(13'200).empty());  // due but held back: the last line was at 11 200
  mic->samples_delivered.fetch_add(96 * 10'000 - 9600);
  lines = reg.sweep(23'200);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].text.find(" suppressed=1"), std::string::npos) << lines[0].text;

  // After a stream error the dead line is written once.
  mic->mark_dead(23'200);
  EXPECT_TRUE(has_line(reg.sweep(24'200), "dead=1"));
  EXPECT_TRUE(reg.sweep(40'000).empty());

  EXPECT_FALSE(reg.stats_for(std::make_shared<int>(2), capture::TrackKind::Microphone, 40'000));  // another recording
}

TEST(CaptureGaps, SystemTrackReportsIdleEpisodes) {
  CaptureGapRegistry reg;
  auto rec = std::make_shared<int>(1);
  auto sys = counters(0, 0, 0);
  reg.register_stream(rec, capture::TrackKind::System, sys, 16000, 1);
  auto lines = reg.sweep(5000);  // 5 s of nothing played
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "[CAPTURE_GAP] idle_start ch=sys gap_s=5.00 total_s=5.00 may_be_idle=1");
  EXPECT_TRUE(reg.sweep(10'000).empty());  // still idle: accumulates silently
  sys->samples_delivered.store(16000 * 5);  // the last 5 s delivered in full
  lines = reg.sweep(15'000);  // delivering again: the gap stopped growing
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "[CAPTURE_GAP] idle_end ch=sys idle_s=10.00 total_s=10.00 may_be_idle=1");
}

TEST(CaptureGaps, SwapCarriesTotalsAndANewRecordingRetiresTheOld) {
  CaptureGapRegistry reg;
  auto rec = std::make_shared<int>(1);
  auto first = counters(0, 300, 16000 * 5);  // 5 s delivered over 5.7 s of live time
  reg.register_stream(rec, capture::TrackKind::Microphone, first, 16000, 1);
  first->mark_closed(6000);
  reg.register_stream(rec, capture::TrackKind::System, counters(0, 0, 0), 16000, 1);
  auto second = counters(6000, 6100, 16000 * 4);  // 4 s over 3.9 s: no gap
  reg.register_stream(rec, capture::TrackKind::Microphone, second, 16000, 1);
  auto s = reg.stats_for(rec, capture::TrackKind::Microphone, 10'000);
  ASSERT_TRUE(s);
  EXPECT_NEAR(s->startup_s, 0.3, 1e-9);  // the first stream's start-up stays
  EXPECT_NEAR(s->gap_total_s, 0.7, 1e-9);
  EXPECT_NEAR(s->delivered_s, 9.0, 1e-9);
  EXPECT_NEAR(s->lifetime_s, 5.7 + 3.9, 1e-9);

  // The flush keeps a tracker opened after the disarm request.
  auto next = std::make_shared<int>(2);
  auto lines = reg.register_stream(next, capture::TrackKind::System, counters(20'000, 20'000, 0), 16000, 1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text.rfind("[CAPTURE_GAP] summary ch=mic gap_total_s=", 0), 0u);
  EXPECT_EQ(lines[1].text.rfind("[CAPTURE_GAP] summary ch=sys ", 0), 0u);
  EXPECT_TRUE(reg.flush(30'000, 19'999).empty());
  EXPECT_EQ(reg.flush(30'000, 20'000).size(), 1u);
}

// What a track misses while its recording is paused (a sleep, its devices
// silent) is kept apart from the gap, up to the resume or, in a pause that
// lasts to the stop, up to now; a pause whose device delivered adds nothing.
TEST(CaptureGaps, WhatAPauseMissesIsKeptApart) {
  CaptureGapRegistry reg;
  auto rec = std::make_shared<int>(1);
  auto mic = counters(0, 0, 16000 * 2);  // 2 s delivered in the first 3 s: 1 s missing
  reg.register_stream(rec, capture::TrackKind::Microphone, mic, 16000, 1);
  reg.set_paused(rec, true, 3000);
  reg.set_paused(rec, false, 11'000);  // 8 s paused, nothing delivered
  mic->samples_delivered.fetch_add(16000 * 2);  // the next 2 s whole
  reg.set_paused(rec, true, 13'000);
  mic->samples_delivered.fetch_add(16000 * 4);  // a user's pause: the device delivers on
  reg.set_paused(rec, false, 17'000);
  reg.set_paused(rec, true, 17'000);  // paused to the stop, 3 s, nothing delivered
  auto s = reg.stats_for(rec, capture::TrackKind::Microphone, 20'000);
  ASSERT_TRUE(s);
  EXPECT_NEAR(s->gap_total_s, 12.0, 1e-9);
  EXPECT_NEAR(s->paused_gap_s, 11.0, 1e-9);
}

// The registry reads the statistics a capture stream's callbacks write, on
// the same clock: a block delivered at once means no start-up and no gap.
TEST(CaptureGaps, FiguresComeFromTheStreamsOwnStatistics) {
  auto stats = std::make_shared<CaptureStats>();
  stats->opened_at_ms = metrics_clock_ms();
  auto rings = capture::CaptureRings::create(16000, 1);
  capture::CaptureSink sink(std::move(rings.writer), stats);
  const std::vector<float> second(16000, 0.1f);
  sink.on_block(second.data(), second.size(), 1, 1);
  CaptureGapRegistry reg;
  auto rec = std::make_shared<int>(1);
  reg.register_stream(rec, capture::TrackKind::Microphone, stats, 16000, 1);
  auto s = reg.stats_for(rec, capture::TrackKind::Microphone, stats->first_packet_at_ms.load() + 1000);
  ASSERT_TRUE(s);
  EXPECT_LT(s->startup_s, 0.5);
  EXPECT_NEAR(s->delivered_s, 1.0, 1e-9);
  EXPECT_NEAR(s->gap_total_s, 0.0, 1e-9);
}

// A track thread that falls behind a backlog (the program stood still and
// the sound server hands over what it kept): what its full capture ring had
// to drop is audio not recorded, and the track's gap says so.
TEST(CaptureGaps, AudioTheFullCaptureRingDroppedIsAGap) {
  auto stats = std::make_shared<CaptureStats>();
  stats->opened_at_ms = metrics_clock_ms();
  auto rings = capture::CaptureRings::create(16000, 1);  // holds 8 s
  capture::CaptureSink sink(std::move(rings.writer), stats);
  const std::vector<float> second(16000, 0.1f);
  for (int i = 0; i < 9; ++i) sink.on_block(second.data(), second.size(), 1, 1 + i * 1'000'000'000ull);
  CaptureGapRegistry reg;
  auto rec = std::make_shared<int>(1);
  reg.register_stream(rec, capture::TrackKind::Microphone, stats, 16000, 1);
  auto s = reg.stats_for(rec, capture::TrackKind::Microphone, stats->first_packet_at_ms.load() + 9000);
  ASSERT_TRUE(s);
  EXPECT_NEAR(s->delivered_s, 8.0, 1e-9);
  EXPECT_NEAR(s->gap_total_s, 1.0, 1e-9);
}

TEST(CaptureGaps, TrackStatusPayloadKeyOrder) {
  nlohmann::ordered_json j = TrackStatusPayload{"mic", "restarting", "device gone", std::nullopt};
  EXPECT_EQ(j.dump(), R"({"track":"mic","state":"restarting","reason":"device gone","gap_ms":null})");
}

// ---- save ledger ----

TEST(SaveLedger, EncodePercentilesAndLedgerLevels) {
  SaveCounters c(16000, 1);
  EXPECT_EQ(encode_time_percentile(c.encode_histogram, 0.5, 0), 0u);
  c.encode_histogram[encode_bucket(300)].fetch_add(1);
  c.max_encode_ms.store(300);
  auto s = snapshot_save_counters(c);
  EXPECT_EQ(s.p50_ms, 300u);  // bucket 9 (256-511) capped by the maximum
  EXPECT_EQ(s.p95_ms, 300u);

  SaveLedger ledger;
  auto at = [&](std::uint8_t ch, std::uint32_t ckpt, std::uint64_t ms, bool ok, std::uint64_t now) {
    return ledger.record_checkpoint_result({ch, ckpt, 10, ms, ok}, now);
  };
  auto ok5000 = at(1, 2, 5000, true, 0);
  ASSERT_TRUE(ok5000);
  EXPECT_EQ(ok5000->level, log::Level::Debug);
  EXPECT_EQ(ok5000->text, "[SAVE] ch=mic ckpt=2 samples=10 encode_ms=5000 wait_ms=0 result=ok");
  EXPECT_EQ(at(1, 3, 5001, true, 0)->level, log::Level::Warn);
  // Failures within 10 s on one channel: held back and counted; another channel is independent.
  EXPECT_FALSE(at(1, 4, 10, false, 5000));
  EXPECT_FALSE(at(1, 5, 10, false, 9000));
  EXPECT_TRUE(at(2, 1, 10, false, 9000));
  auto later = at(1, 6, 10, false, 10'000);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->text, "[SAVE] ch=mic ckpt=6 samples=10 encode_ms=10 wait_ms=0 result=failed suppressed=2");
  EXPECT_FALSE(at(kNoLedgerChannel, 1, 1, false, 0));
}

SaveSummary summary(double received_s, double saved_s, bool finished = true) {
  SaveSummary s;
  s.sample_rate = 16000;
  s.received = static_cast<std::uint64_t>(received_s * 16000 + 0.5);
  s.saved = static_cast<std::uint64_t>(saved_s * 16000 + 0.5);
  s.finished = finished;
  return s;
}

TEST(SaveLedger, JudgedLossDecidesTheLevel) {
  struct Case {
    double received_s, saved_s;
    double judged_s;
    bool warn;
  };
  for (const Case& c : std::vector<Case>{{99.5, 99.2, 0.8, true}, {99.8, 99.5, 0.5, false}}) {
    auto t = judge_track(SaveChannel::Mic, 100, 0, summary(c.received_s, c.saved_s), std::nullopt, std::nullopt);
    EXPECT_NEAR(t.judged_s, c.judged_s, 1e-9);
    EXPECT_EQ(t.warn, c.warn) << c.received_s;
    EXPECT_EQ(t.status, SaveStatus::Ok);
  }
  auto t = judge_track(SaveChannel::Mic, 100, 0, summary(99.5, 99.2), std::nullopt, std::nullopt);
  EXPECT_EQ(format_save_loss_line(t).text,
            "[SAVE_LOSS] ch=mic wall_s=100.00 paused_s=0.00 received_s=99.50 saved_s=99.20 counted_gap_s=0.00 "
            "pre_saver_s=0.50 in_saver_s=0.30 loss_s=0.80 loss_pct=0.80 judged_s=0.80 checkpoints=0 status=ok");

  // A start-up of 0.5 s explains the part lost before the saver.
  t = judge_track(SaveChannel::Mic, 100, 0, summary(99.5, 99.2), std::nullopt, 0.5);
  EXPECT_NEAR(t.judged_s, 0.3, 1e-9);

  // A saver that received nothing: "empty", and no judged_s while nothing is lost.
  auto empty = judge_track(SaveChannel::Aec, 0, 0, summary(0, 0), std::nullopt, std::nullopt);
  EXPECT_EQ(empty.status, SaveStatus::Empty);
  EXPECT_EQ(format_save_loss_line(empty).text.find("judged_s"), std::string::npos);

  // Slightly negative values print as 0.00.
  auto over = judge_track(SaveChannel::Mixed, 100, 0, summary(100.004, 100.0), std::nullopt, std::nullopt);
  EXPECT_NE(format_save_loss_line(over).text.find(" pre_saver_s=0.00 "), std::string::npos);
}

TEST(SaveLedger, ReportSkipsChannelsWithoutSaver) {
  ReliabilityInputs in;
  in.times.frozen = std::make_pair(60.0, 0.0);
  in.savers = {{SaveChannel::Mixed, summary(60, 60)}, {SaveChannel::Mic, summary(60, 60)}};
  auto r = build_reliability_report(in);
  EXPECT_EQ(r.tracks[3].status, SaveStatus::Disabled);
  std::size_t loss_lines = 0;
  for (const auto& l : r.lines) loss_lines += l.text.rfind("[SAVE_LOSS]", 0) == 0;
  EXPECT_EQ(loss_lines, 2u);
  EXPECT_TRUE(has_line(r.lines, "[SAVE_SUMMARY] ch=mixed checkpoints=0 failed=0 timeouts=0"));
  EXPECT_TRUE(has_line(r.lines, "[QUEUES] high_water "));
}

// ---- heartbeat ----

TEST(Heartbeat, LagBucketsAndPercentiles) {
  struct Case {
    std::uint64_t lag;
    std::size_t bucket;
    std::uint64_t reported;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 0},      {3, 3, 3},         {7, 7, 7},           {8, 8, 9},
                                         {13, 10, 13},   {250, 27, 255},    {114'687, 62, 114'687},
                                         {114'688, 63, 131'071}, {131'072, 63, 131'071}}) {
    EXPECT_EQ(lag_bucket(c.lag), c.bucket) << c.lag;
    std::array<std::atomic<std::uint32_t>, kLagBuckets> h{};
    h[lag_bucket(c.lag)].store(1);
    EXPECT_EQ(lag_percentile(h, 0.5), c.reported) << c.lag;
    EXPECT_EQ(lag_percentile(h, 0.99), c.reported) << c.lag;
  }
  std::array<std::atomic<std::uint32_t>, kLagBuckets> empty{};
  EXPECT_EQ(lag_percentile(empty, 0.99), 0u);
}

TEST(Heartbeat, TicksArmsAndSummaries) {
  test::LogCapture logs;
  ASSERT_TRUE(logs.ok());
  Runtime rt(2);
  auto hb = HeartbeatState::create({});

  hb->request_disarm(10'000);  // not armed: nothing happens
  EXPECT_FALSE(hb->flush_summary(kNoTime));

  hb->arm_on(&rt);
  EXPECT_TRUE(hb->armed());
  EXPECT_TRUE(hb->task_running());
  // Counting is checked on a period of its own below; stop the task's ticks from mixing in.
  hb->record_tick(1000, 1550);  // 300 ms late
  hb->record_tick(1550, 2400);  // 600 ms late: a late_tick line
  auto r = hb->recording_record();
  EXPECT_GE(r.late250, 2u);
  EXPECT_GE(r.late500, 1u);
  EXPECT_TRUE(logs.wait_for("[RT_HEARTBEAT] late_tick lag_ms=600"));

  // Arming again without a disarm: the first period's figures are still
  // written (marked as never disarmed) before counting starts anew.
  hb->arm_on(&rt);
  EXPECT_EQ(hb->recording_record().late500, 0u);
  EXPECT_TRUE(logs.wait_for(" late500=1 ", 1, 2000));
  EXPECT_EQ(logs.count("max_stall_ms=0 disarmed=0"), 1u);

  // A disarm, then an arm within the grace: the first period's summary is written at the arm.
  hb->request_disarm(10'000);
  hb->arm_on(&rt);
  EXPECT_EQ(logs.count("[RT_HEARTBEAT] summary"), 2u);
  EXPECT_EQ(hb->arm_count(), 3u);

  // The exit flush completes a pending disarm at once.
  hb->request_disarm(10'000);
  EXPECT_TRUE(hb->flush_summary(kNoTime));
  EXPECT_FALSE(hb->armed());
  EXPECT_EQ(logs.count("[RT_HEARTBEAT] summary"), 3u);
  EXPECT_FALSE(hb->flush_summary(kNoTime));
}

TEST(Heartbeat, WindowRecordAfter240Ticks) {
  auto hb = HeartbeatState::create({});
  for (int i = 0; i < 239; ++i) hb->record_tick(0, 250);
  EXPECT_FALSE(hb->take_window());
  hb->record_tick(0, 260);
  auto w = hb->take_window();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->ticks, 240u);
  EXPECT_EQ(w->max_ms, 10u);
  EXPECT_FALSE(hb->take_window());
  EXPECT_EQ(hb->recording_record().ticks, 240u);  // the recording counters keep counting
}

TEST(Heartbeat, StuckStopPhaseIsReported) {
  test::LogCapture logs;
  StopPhaseMark mark;
  auto hb = HeartbeatState::create({nullptr, nullptr, &mark});
  mark.enter(10, 0);  // DrainStarted: never stuck
  hb->watchdog_check(45'000);
  mark.enter(15, 0);  // AudioFinalized
  hb->watchdog_check(29'999);
  hb->watchdog_check(30'000);
  hb->watchdog_check(45'000);  // held back by the 60 s limiter
  EXPECT_EQ(logs.count("[STOP_PHASE] stuck name=AudioFinalized for_ms=30000"), 1u);
  EXPECT_EQ(logs.count("[STOP_PHASE]"), 1u);
}

// A worker blocked inside a task while the others keep the heartbeat going
// is reported; a runtime whose only worker blocks stalls the heartbeat,
// which the watchdog reports with the runtime's figures and then its recovery.
TEST(Heartbeat, WatchdogDetectsBlockedWorkerAndStall) {
  test::LogCapture logs;
  ASSERT_TRUE(logs.ok());
  QueueGauges gauges;
  QueueMonitor queues(gauges);
  {
    Runtime rt(2);
    auto hb = HeartbeatState::create({nullptr, &queues, nullptr});
    hb->arm_on(&rt);
    rt.post([] { std::this_thread::sleep_for(std::chrono::milliseconds(3600)); });
    EXPECT_TRUE(logs.wait_for("[RT_HEARTBEAT] blocked_worker busy_ms=", 1, 8000));
    EXPECT_EQ(hb->recording_record().stalls, 0u);
    hb->request_disarm(0);
  }
  {
    Runtime rt(1);
    auto hb = HeartbeatState::create({nullptr, &queues, nullptr});
    hb->arm_on(&rt);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rt.post([] { std::this_thread::sleep_for(std::chrono::milliseconds(3600)); });
    rt.post([] {});
    EXPECT_TRUE(logs.wait_for("[RT_HEARTBEAT] stall no_beat_ms=", 1, 8000));
    EXPECT_TRUE(logs.wait_for("[RT_HEARTBEAT] recovered stall_ms=", 1, 8000));
    auto text = logs.text();
    EXPECT_NE(text.find("workers=1 alive_tasks=2 global_queue=1 pipe_in_s=0.00 sv_max_s=0.00"), std::string::npos)
        << text;
    auto r = hb->recording_record();
    EXPECT_EQ(r.stalls, 1u);
    EXPECT_GE(r.max_stall_ms, 2000u);
    hb->request_disarm(0);
  }
}

}  // namespace
}  // namespace corvane::audio::persistence
