// Track threads fed through their capture rings by the test: conversion to
// 16 kHz mono with capture instants, timing records (anchors, gaps, pauses,
// rate changes), the stall and silence watches against an injected clock,
// stream errors handed over by the sound server's thread, conversion
// failures (never audio at the device rate), the live queue's bound, and a
// bounded join.
#include "audio/capture/track.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "fake_recording.hpp"

namespace cap = corvane::audio::capture;
using cap::GapCause;
using cap::LiveChunk;
using cap::TrackEvent;
using cap::TrackKind;
using cap::testing::eventually;
using cap::testing::FakeRecording;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kBase = 5'000'000'000;  // capture instant of the first packet (ns)
constexpr std::uint64_t kMs = 1'000'000;

struct FakeClock {
  std::atomic<std::int64_t> offset_ms{0};
  mutable std::atomic<std::uint64_t> reads{0};  // the track thread reads it once a packet and once a poll
  // Once armed, run right after the next read has taken its time: what
  // happens between the thread's reading of its clock and what it does next.
  std::function<void()> after_read;  // set before arming
  mutable std::atomic<bool> armed{false};
  std::chrono::steady_clock::time_point now() const {
    ++reads;
    const auto t = std::chrono::steady_clock::time_point{} + 1h + std::chrono::milliseconds(offset_ms.load());
    if (armed.exchange(false)) after_read();
    return t;
  }
  void advance(std::chrono::milliseconds d) { offset_ms += d.count(); }
};

// A track of its own on a fake recording, fed through its ring writer.
class Rig {
 public:
  explicit Rig(cap::TrackSpec spec, cap::TrackOptions opt = {},
               std::shared_ptr<FakeRecording> rec = std::make_shared<FakeRecording>())
      : rec_(std::move(rec)) {
    if (!opt.now) opt.now = [c = clock_] { return c->now(); };
    track_ = cap::spawn_track_thread(std::move(spec), rec_, {}, std::move(opt));
    auto w = track_->take_ring_writer();
    EXPECT_TRUE(w.ok());
    writer_ = std::make_unique<cap::CaptureRingWriter>(std::move(w).value());
  }
  FakeRecording& rec() { return *rec_; }
  cap::TrackHandle& track() { return *track_; }
  FakeClock& clock() { return *clock_; }
  void push(const std::vector<float>& interleaved, std::uint64_t capture_ns) {
    writer_->push(interleaved.data(), interleaved.size(), capture_ns);
  }
  // Waits until the live queue holds `n` samples (or more).
  bool wait_samples(std::uint64_t n) {
    return eventually([&] { return track_->live_queue().queued_samples() >= n; });
  }
  std::vector<LiveChunk> chunks() {
    auto q = track_->live_queue().take_all();
    return {std::make_move_iterator(q.begin()), std::make_move_iterator(q.end())};
  }
  std::vector<TrackEvent> events() { return track_->events().events(); }
  bool wait_events(std::size_t n) { return eventually([&] { return events().size() >= n; }); }
  // Waits until the thread's idle checks have run whole at least once since
  // the call (with no packets coming, each poll reads the clock once).
  bool wait_poll() {
    const std::uint64_t from = clock_->reads.load();
    return eventually([&] { return clock_->reads.load() >= from + 2; });
  }
  void stop() { track_->join(); }

 private:
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<FakeRecording> rec_;
  std::shared_ptr<cap::TrackHandle> track_;
  std::unique_ptr<cap::CaptureRingWriter> writer_;
};

std::vector<float> tone(std::uint32_t rate, std::size_t frames, std::uint16_t channels, std::size_t start_frame = 0) {
  std::vector<float> v(frames * channels);
  for (std::size_t i = 0; i < frames; ++i)
    for (std::uint16_t c = 0; c < channels; ++c)
      v[i * channels + c] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * (start_frame + i) / rate));
  return v;
}

template <class T>
std::vector<T> of_type(const std::vector<TrackEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events)
    if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
  return out;
}

// A resampler that always fails, as a broken converter would.
class FailingResampler : public cap::BlockResampler {
 public:
  corvane::Status process(std::span<const float>, std::vector<float>&) override {
    return corvane::Error::failed("injected failure");
  }
  corvane::Status flush(std::vector<float>&) override { return corvane::Error::failed("injected failure"); }
};

}  // namespace

TEST(Track, SixteenKilohertzMonoPassesThroughWithCaptureInstants) {
  Rig rig({"Virtual Mic", 16000, 1, TrackKind::Microphone});
  std::vector<std::vector<float>> sent;
  for (int k = 0; k < 10; ++k) {
    sent.push_back(std::vector<float>(160, 0.01f * static_cast<float>(k + 1)));
    rig.push(sent.back(), kBase + k * 10 * kMs);
  }
  ASSERT_TRUE(rig.wait_samples(1600));
  auto chunks = rig.chunks();
  ASSERT_EQ(chunks.size(), 10u);
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    EXPECT_EQ(chunks[k].samples, sent[k]);
    EXPECT_DOUBLE_EQ(chunks[k].capture_time, static_cast<double>(kBase + k * 10 * kMs) / 1e9);
  }
  auto anchors = of_type<cap::Anchor>(rig.events());
  ASSERT_EQ(anchors.size(), 1u);
  EXPECT_EQ(anchors[0], (cap::Anchor{kBase, 0, 0}));
  // The truth feed got the same audio.
  std::size_t truth = 0;
  auto feed = rig.rec().truth_feed();
  for (auto& item : feed->take(TrackKind::Microphone, feed->generation(), 0ms).items)
    if (auto* s = std::get_if<cap::TruthSamples>(&item)) truth += s->samples.size();
  EXPECT_EQ(truth, 1600u);
}

// 48 kHz stereo through the persistent resampler: nothing until a full
// 512-frame block, then a clean 16 kHz tone whose chunks carry the capture
// instant of their first sample; the filter's tail comes out at the end.
TEST(Track, FortyEightKilohertzStereoIsResampled) {
  Rig rig({"Virtual Mic", 48000, 2, TrackKind::Microphone});
  rig.push(tone(48000, 480, 2), kBase);
  ASSERT_TRUE(rig.wait_events(1));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(rig.track().live_queue().queued_samples(), 0u);
  for (int k = 1; k < 100; ++k) rig.push(tone(48000, 480, 2, k * 480), kBase + k * 10 * kMs);
  ASSERT_TRUE(rig.wait_samples(12000));  // the filter holds back its delay until the end
  rig.stop();
  auto chunks = rig.chunks();
  std::vector<float> all;
  for (const auto& c : chunks) {
    // Each chunk's instant is where its first sample sits on the 16 kHz timeline.
    const double expected = static_cast<double>(kBase) / 1e9 + static_cast<double>(all.size()) / 16000.0;
    EXPECT_NEAR(c.capture_time, expected, 0.0005);
    all.insert(all.end(), c.samples.begin(), c.samples.end());
  }
  EXPECT_NEAR(static_cast<double>(all.size()), 16000.0, 2.0);
  double worst = 0;
  for (std::size_t i = 200; i + 200 < all.size(); ++i)
    worst = std::max(worst, std::fabs(all[i] - 0.5 * std::sin(2 * std::numbers::pi * 440.0 * i / 16000.0)));
  EXPECT_LT(worst, 0.01);
}

TEST(Track, FramesMissingBetweenPacketsAreAGap) {
  Rig rig({"Virtual Mic", 16000, 1, TrackKind::Microphone});
  // 10 s in one buffer: the 8 s ring takes 8 s, the rest is dropped.
  rig.push(std::vector<float>(160'000, 0.1f), kBase);
  ASSERT_TRUE(rig.wait_samples(128'000));
  rig.push(std::vector<float>(160, 0.1f), kBase + 10'000 * kMs);
  ASSERT_TRUE(rig.wait_events(3));
  auto ev = rig.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(std::get<cap::Anchor>(ev[0]), (cap::Anchor{kBase, 0, 0}));
  EXPECT_EQ(std::get<cap::Gap>(ev[1]), (cap::Gap{GapCause::MissingFrames, kBase + 8'000 * kMs, kBase + 10'000 * kMs}));
  EXPECT_EQ(std::get<cap::Anchor>(ev[2]), (cap::Anchor{kBase + 10'000 * kMs, 160'000, 160'000}));
  EXPECT_EQ(rig.track().dropped_samples(), 32'000u);
}

// A source that stopped delivering and resumed counts on without a missing
// frame; the hole shows on the capture clock.
TEST(Track, CaptureClockHoleIsAGap) {
  Rig rig({"Virtual Mic", 16000, 1, TrackKind::Microphone});
  rig.push(std::vector<float>(160, 0.1f), kBase);
  rig.push(std::vector<float>(160, 0.1f), kBase + 10 * kMs + 50 * kMs);  // jitter: not a hole
  rig.push(std::vector<float>(160, 0.1f), kBase + 3'000 * kMs);
  ASSERT_TRUE(rig.wait_events(3));
  auto ev = rig.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(std::get<cap::Gap>(ev[1]), (cap::Gap{GapCause::MissingFrames, kBase + 70 * kMs, kBase + 3'000 * kMs}));
  EXPECT_EQ(std::get<cap::Anchor>(ev[2]), (cap::Anchor{kBase + 3'000 * kMs, 320, 320}));
}

TEST(Track, PausedPacketsAreCountedNotSent) {
  Rig rig({"Virtual Mic", 16000, 1, TrackKind::Microphone});
  rig.rec().paused = true;
  for (int k = 0; k < 3; ++k) rig.push(std::vector<float>(160, 0.2f), kBase + k * 10 * kMs);
  ASSERT_TRUE(eventually([&] { return rig.track().events().paused_frames.load() == 480; }));
  rig.rec().paused = false;
  rig.push(std::vector<float>(160, 0.2f), kBase + 30 * kMs);
  ASSERT_TRUE(rig.wait_samples(160));
  EXPECT_EQ(rig.events(), (std::vector<TrackEvent>{cap::Paused{kBase, 0}, cap::Resumed{kBase + 30 * kMs, 480},
                                                  cap::Anchor{kBase + 30 * kMs, 480, 480}}));
  EXPECT_EQ(rig.chunks().size(), 1u);
}

TEST(Track, RateChangeMovesTheTimelineBase) {
  Rig rig({"Virtual Mic", 48000, 1, TrackKind::Microphone});
  rig.push(std::vector<float>(480, 0.1f), kBase);
  ASSERT_TRUE(rig.wait_events(1));
  rig.track().rate_cell() = 44100;
  for (int k = 0; k <= 100; ++k) rig.push(std::vector<float>(441, 0.1f), kBase + (10 + k * 10) * kMs);
  ASSERT_TRUE(rig.wait_events(3));
  auto ev = rig.events();
  EXPECT_EQ(std::get<cap::RateChanged>(ev[1]), (cap::RateChanged{48000, 44100, kBase + 10 * kMs, 160}));
  // The 480 frames the old resampler still held were sent on at the rate
  // change, not dropped.
  auto chunks = rig.chunks();
  ASSERT_FALSE(chunks.empty());
  EXPECT_NEAR(static_cast<double>(chunks[0].samples.size()), 160.0, 2.0);
  EXPECT_DOUBLE_EQ(chunks[0].capture_time, static_cast<double>(kBase) / 1e9);
  // The first packet a second of device frames after the last anchor:
  // frame 480 + 99 x 441 sits at 160 + 15,840 on the timeline.
  EXPECT_EQ(std::get<cap::Anchor>(ev[2]), (cap::Anchor{kBase + 1000 * kMs, 480 + 99 * 441, 16000}));
}

TEST(Track, StallWatchOfTheMicrophoneOnly) {
  for (TrackKind kind : {TrackKind::Microphone, TrackKind::System}) {
    Rig rig({"Dev", 16000, 1, kind});
    rig.track().events().stream_started = true;
    ASSERT_TRUE(rig.wait_poll());  // the first-packet timer is armed
    for (auto step : {1500ms, 1501ms}) {  // polled as the time passes
      rig.clock().advance(step);
      ASSERT_TRUE(rig.wait_poll());
    }
    if (kind == TrackKind::Microphone) {
      ASSERT_EQ(rig.rec().failures().size(), 1u);
      EXPECT_EQ(rig.rec().failures()[0], std::make_pair(kind, cap::AudioError::StreamFailed));
    } else {
      EXPECT_TRUE(rig.rec().failures().empty());
    }
  }
}

// The wake comes 2 s after the last packet, and at the worst moment: just
// after the thread has read its clock for a poll. The stall timer restarts
// at a time no older than the wake.
TEST(Track, WakeRearmsTheStallTimer) {
  Rig rig({"Virtual Mic", 16000, 1, TrackKind::Microphone});
  rig.push(std::vector<float>(160, 0.1f), kBase);
  ASSERT_TRUE(rig.wait_samples(160));
  rig.clock().after_read = [&rig] {
    rig.clock().advance(2000ms);
    rig.rec().wake++;
  };
  rig.clock().armed = true;
  ASSERT_TRUE(eventually([&] { return !rig.clock().armed.load(); }));
  ASSERT_TRUE(rig.wait_poll());  // the thread sees the wake
  rig.clock().advance(2000ms);
  ASSERT_TRUE(rig.wait_poll());
  EXPECT_TRUE(rig.rec().failures().empty());  // 2 s since the wake
  rig.clock().advance(1100ms);
  ASSERT_TRUE(rig.wait_poll());
  EXPECT_EQ(rig.rec().failures().size(), 1u);
  rig.clock().advance(3100ms);
  ASSERT_TRUE(rig.wait_poll());
  EXPECT_EQ(rig.rec().failures().size(), 1u);  // one report per stall
}

// The program stood still for 20 s (stopped, held by a debugger): the first
// poll after it finds the last packet 20 s old while the packets of that
// time still wait in the ring. No stall is reported; a stream that then
// stays silent for 3 s is.
TEST(Track, AThreadThatStoodStillReportsNoStall) {
  Rig rig({"Virtual Mic", 16000, 1, TrackKind::Microphone});
  rig.push(std::vector<float>(160, 0.1f), kBase);
  ASSERT_TRUE(rig.wait_samples(160));
  ASSERT_TRUE(rig.wait_poll());
  rig.clock().advance(20'000ms);
  ASSERT_TRUE(rig.wait_poll());
  rig.push(std::vector<float>(160, 0.1f), kBase + 10 * kMs);
  ASSERT_TRUE(rig.wait_samples(320));
  EXPECT_TRUE(rig.rec().failures().empty());
  for (auto step : {1500ms, 1501ms}) {
    rig.clock().advance(step);
    ASSERT_TRUE(rig.wait_poll());
  }
  EXPECT_EQ(rig.rec().failures().size(), 1u);
}

TEST(Track, HealthChecks) {
  {  // Five seconds of exact zeros on the microphone raise the flag once; sound clears it.
    Rig rig({"Virtual Mic", 16000, 1, TrackKind::Microphone});
    for (int k = 0; k < 50; ++k) rig.push(std::vector<float>(1600, 0.0f), kBase + k * 100 * kMs);
    ASSERT_TRUE(eventually([&] { return rig.rec().liveness(TrackKind::Microphone).zero_run_flag.load(); }));
    rig.push(std::vector<float>{0, 0, 1e-6f, 0}, kBase + 5000 * kMs);
    ASSERT_TRUE(eventually([&] { return !rig.rec().liveness(TrackKind::Microphone).zero_run_flag.load(); }));
  }
  {  // Disarmed checks count nothing.
    Rig rig({"Virtual Mic", 16000, 1, TrackKind::Microphone});
    rig.track().events().health_checks_armed = false;
    for (int k = 0; k < 60; ++k) rig.push(std::vector<float>(1600, 0.0f), kBase + k * 100 * kMs);
    ASSERT_TRUE(rig.wait_samples(96'000));
    EXPECT_FALSE(rig.rec().liveness(TrackKind::Microphone).zero_run_flag.load());
  }
  {  // The system track's sound takes the recording's stream flag; a failed track resumes.
    Rig rig({"Virtual Speaker", 16000, 1, TrackKind::System});
    rig.rec().report_track_failure(TrackKind::System, cap::AudioError::PermissionDenied);
    rig.push(std::vector<float>(160, 0.3f), kBase);
    ASSERT_TRUE(rig.rec().wait_until([](auto& e, auto&) { return e.size() == 2; }));
    EXPECT_EQ(rig.rec().events()[1].reason, "resumed");
    EXPECT_TRUE(eventually([&] { return rig.rec().stream_flag_calls.load() >= 1; }));
  }
}

TEST(Track, RestartedTrackReportsItsCaptureGap) {
  Rig rig({"Virtual Mic", 16000, 1, TrackKind::Microphone});
  rig.rec().mark_restarting(TrackKind::Microphone);
  rig.rec().liveness(TrackKind::Microphone).last_capture_ns = kBase;
  rig.push(std::vector<float>(160, 0.1f), kBase + 1520 * kMs);
  ASSERT_TRUE(rig.rec().wait_until([](auto& e, auto&) { return !e.empty(); }));
  EXPECT_EQ(rig.rec().events()[0], (cap::TrackStatusEvent{1520, "recovered", TrackKind::Microphone,
                                                          cap::TrackRestartStatus::Recovered}));
  ASSERT_TRUE(rig.wait_events(2));
  EXPECT_EQ(std::get<cap::Gap>(rig.events()[0]), (cap::Gap{GapCause::RestartGap, kBase, kBase + 1520 * kMs}));
}

TEST(Track, StreamErrorsHandedOverByTheServerThread) {
  Rig rig({"Virtual Mic", 16000, 1, TrackKind::Microphone});
  rig.push(std::vector<float>(160, 0.1f), kBase);
  ASSERT_TRUE(rig.wait_samples(160));
  rig.track().note_xrun();
  ASSERT_TRUE(eventually([&] { return !of_type<cap::Gap>(rig.events()).empty(); }));
  EXPECT_EQ(of_type<cap::Gap>(rig.events()), (std::vector<cap::Gap>{{GapCause::Overrun, kBase, kBase}}));
  EXPECT_EQ(rig.track().events().xruns.load(), 1u);
  EXPECT_TRUE(rig.rec().failures().empty());  // an overrun is not a failure

  rig.track().note_stream_error({cap::StreamError::Kind::DeviceNotAvailable, "No such entity"});
  ASSERT_TRUE(rig.rec().wait_until([](auto& e, auto&) { return !e.empty(); }));
  EXPECT_EQ(rig.rec().failures()[0], std::make_pair(TrackKind::Microphone, cap::AudioError::DeviceDisconnected));
  EXPECT_EQ(rig.rec().events()[0].state, cap::TrackRestartStatus::Restarting);
}

// Audio that cannot be resampled is counted and recorded as a gap; nothing
// reaches the live queue at the device rate.
TEST(Track, ConversionFailuresBecomeCountedGaps) {
  struct Case {
    const char* what;
    bool one_shot_works;
    std::uint64_t unconverted;  // of 2,048 device samples
    std::uint64_t out_min, out_max;
  };
  const std::vector<Case> cases = {
      {"nothing converts", false, 2048, 0, 0},
      {"the persistent resampler fails, the rest goes one-shot", true, 512, 500, 520},
  };
  for (const auto& c : cases) {
    cap::TrackOptions opt;
    opt.make_resampler = [](std::uint32_t) -> corvane::Result<std::unique_ptr<cap::BlockResampler>> {
      return std::unique_ptr<cap::BlockResampler>(std::make_unique<FailingResampler>());
    };
    opt.one_shot = [&](std::span<const float> mono, std::uint32_t rate) -> corvane::Result<std::vector<float>> {
      if (!c.one_shot_works) return corvane::Error::failed("injected failure");
      return cap::resample_audio(mono, rate, 16000);
    };
    Rig rig({"Virtual Mic", 48000, 1, TrackKind::Microphone}, opt);
    for (int k = 0; k < 4; ++k) rig.push(std::vector<float>(512, 0.1f), kBase + k * 10'666'667);
    ASSERT_TRUE(eventually([&] { return rig.track().events().unconverted_samples.load() >= c.unconverted; })) << c.what;
    rig.stop();
    EXPECT_EQ(rig.track().events().unconverted_samples.load(), c.unconverted) << c.what;
    std::uint64_t out = 0;
    for (const auto& ch : rig.chunks()) out += ch.samples.size();
    EXPECT_GE(out, c.out_min) << c.what;
    EXPECT_LE(out, c.out_max) << c.what;
    auto gaps = of_type<cap::Gap>(rig.events());
    ASSERT_FALSE(gaps.empty()) << c.what;
    EXPECT_EQ(gaps[0].cause, GapCause::Unconverted) << c.what;
    EXPECT_EQ(gaps[0].from_ns, kBase) << c.what;
  }
}

TEST(LiveQueue, BoundEvictsOldestKeepsNewestAndClosedDrops) {
  auto drops = std::make_shared<std::atomic<std::uint64_t>>(0);
  cap::LiveQueue q(TrackKind::System, drops, 1000);
  EXPECT_EQ(q.push({std::vector<float>(600), 1.0, 0}), 0u);
  EXPECT_EQ(q.push({std::vector<float>(600), 2.0, 0}), 600u);
  EXPECT_EQ(q.push({std::vector<float>(2000), 3.0, 0}), 600u);  // the newest stays even over the bound
  EXPECT_EQ(q.queued_samples(), 2000u);
  EXPECT_EQ(q.dropped_total(), 1200u);
  q.close();
  EXPECT_EQ(q.push({std::vector<float>(50), 4.0, 0}), 0u);
  EXPECT_EQ(q.dropped_total(), 1250u);
  EXPECT_EQ(drops->load(), 1250u);
  auto c = q.pop_wait(10ms);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->capture_time, 3.0);
  EXPECT_FALSE(q.pop_wait(10ms));
}

// A recording object that can make the track thread hang or throw.
class MisbehavingRecording : public FakeRecording {
 public:
  std::atomic<bool> hang{false}, fail{false};
  bool is_recording() const override {
    while (hang.load()) std::this_thread::sleep_for(1ms);
    if (fail.load()) throw std::runtime_error("broken invariant");
    return FakeRecording::is_recording();
  }
};

TEST(Track, HungThreadIsLetGoAndAThrowIsATrackFailure) {
  auto rec = std::make_shared<MisbehavingRecording>();
  {
    cap::TrackOptions opt;
    opt.join_timeout = 200ms;
    Rig rig({"Virtual Mic", 16000, 1, TrackKind::Microphone}, opt, rec);
    rec->hang = true;
    rig.push(std::vector<float>(160, 0.1f), kBase);
    std::this_thread::sleep_for(30ms);
    const auto t0 = std::chrono::steady_clock::now();
    rig.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // a hung join never returns
  }
  rec->hang = false;
  std::this_thread::sleep_for(30ms);

  auto rec2 = std::make_shared<MisbehavingRecording>();
  Rig rig({"Virtual Speaker", 16000, 1, TrackKind::System}, {}, rec2);
  rec2->fail = true;
  rig.push(std::vector<float>(160, 0.1f), kBase);
  ASSERT_TRUE(rec2->wait_until([](auto&, auto& f) { return !f.empty(); }));
  EXPECT_EQ(rec2->failures()[0], std::make_pair(TrackKind::System, cap::AudioError::StreamFailed));
}
