// Capture streams against the headless PulseAudio of the test services:
// the virtual microphone and the virtual speaker's monitor captured as 16 kHz
// mono chunks with capture instants; a microphone whose source is suspended
// or unloaded mid-capture goes "restarting" and, reopened, "recovered" with
// its gap. Without the service: the data callback's rules and that it never
// allocates.
#include "audio/capture/stream.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <future>
#include <numbers>
#include <thread>

#include "alloc_counter.hpp"
#include "fake_recording.hpp"
#include "platform/pulse/capture_clock.hpp"
#include "platform/pulse/pulse_client.hpp"
#include "support/test_support.hpp"

namespace cap = corvane::audio::capture;
namespace dev = corvane::audio::devices;
namespace pa = corvane::platform::pulse;
using cap::TrackKind;
using cap::testing::eventually;
using cap::testing::FakeRecording;
using corvane::test::PulseModule;
using corvane::test::run_process;
using corvane::test::unique_name;
using namespace std::chrono_literals;

namespace {

// The test's own devices: a speaker (48 kHz stereo) and a microphone fed
// through a sink of its own (44.1 kHz mono), named after the process.
struct Devices {
  const std::string speaker = unique_name("cv_cap_speaker"), speaker_name = unique_name("CV_Capture_Speaker");
  const std::string feed = unique_name("cv_cap_mic_feed");
  const std::string mic = unique_name("cv_cap_mic"), mic_name = unique_name("CV_Capture_Mic");
  PulseModule speaker_mod{{"module-null-sink", "sink_name=" + speaker, "rate=48000", "channels=2",
                           "sink_properties=device.description=" + speaker_name}};
  PulseModule feed_mod{{"module-null-sink", "sink_name=" + feed, "rate=44100", "channels=1"}};
  std::unique_ptr<PulseModule> mic_mod = make_mic();
  std::unique_ptr<PulseModule> make_mic() {
    return std::make_unique<PulseModule>(std::vector<std::string>{
        "module-remap-source", "source_name=" + mic, "master=" + feed + ".monitor", "channels=1",
        "channel_map=mono", "master_channel_map=mono", "source_properties=device.description=" + mic_name});
  }
  bool ok() const { return speaker_mod.ok() && feed_mod.ok() && mic_mod && mic_mod->ok(); }
};

std::shared_ptr<pa::PulseClient> connect() {
  auto c = pa::PulseClient::connect("corvane-capture-test");
  if (!c.ok()) return nullptr;
  return std::shared_ptr<pa::PulseClient>(std::move(c).value());
}

// Plays a sine of `freq` Hz for `seconds` into `sink` (real time).
std::future<int> play_tone(const std::string& sink, int rate, int channels, double freq, double seconds,
                           const corvane::test::TempDir& dir) {
  const std::string wav = (dir / (sink + std::to_string(static_cast<int>(freq)) + ".wav")).string();
  run_process({"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "16", wav, "synth",
               std::to_string(seconds), "sine", std::to_string(freq), "vol", "0.5"});
  return std::async(std::launch::async, [sink, wav] { return run_process({"paplay", "-d", sink, wav}).exit_code; });
}

double now_s() { return static_cast<double>(cap::monotonic_ns()) / 1e9; }

// Amplitude of a tone of `freq` in `x` (16 kHz), by least squares.
double tone_amplitude(const std::vector<float>& x, double freq) {
  double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double w = 2 * std::numbers::pi * freq * i / 16000.0, s = std::sin(w), c = std::cos(w);
    ss += s * s, cc += c * c, sc += s * c, xs += x[i] * s, xc += x[i] * c;
  }
  const double det = ss * cc - sc * sc;
  return std::hypot((xs * cc - xc * sc) / det, (xc * ss - xs * sc) / det);
}

}  // namespace

// Capture instants from the server's estimates: 20 ms blocks whose estimates
// run late by a pattern (what a busy machine does to their delivery) or after
// a real gap. Blocks stay on the true timeline within the drift correction's
// reach, never overlap, and a real gap is placed once it is confirmed (at once
// when the server reported the loss).
TEST(CaptureStream, CaptureInstantsFollowTheSamplesThroughLateDelivery) {
  constexpr std::uint64_t kRate = 48000, kBlock = 960, kMs = 1'000'000, kBlockNs = 20 * kMs;
  struct Case {
    const char* name;
    std::vector<std::int64_t> late_ms;  // per block, repeated; the estimate's lateness
    std::size_t gap_at = 0;             // block index after which `gap_ms` of audio never came
    std::int64_t gap_ms = 0;
    bool reported = false;              // the server said it lost data there
    std::int64_t max_off_ms;            // |placed - true| allowed outside the gap's confirmation
  };
  const std::vector<Case> cases = {
      {"steady jitter", {0, 3, 1, 7, 2, 0, 5}, 0, 0, false, 8},
      {"a late burst (seen under load)", {0, 0, 0, 62, 42, 23, 28, 8, 1, 0, 0, 0, 0, 0, 0, 0}, 0, 0, false, 8},
      {"a half-second server stall", {0, 500, 480, 460, 440, 420, 400, 380, 360, 340, 320, 300, 280, 260, 240, 220,
                                      200, 180, 160, 140, 120, 100, 80, 60, 40, 20, 0, 0, 0, 0},
       0, 0, false, 8},
      {"stale timing (early estimates)", {0, -80, -70, 0, 0}, 0, 0, false, 8},
      {"a real gap, unreported", {0, 2, 1, 4}, 100, 200, false, 8},
      {"a real gap, reported", {0, 2, 1, 4}, 100, 200, true, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pa::CaptureClock clock(kRate);
    const std::uint64_t start = 1'000'000 * kMs;
    std::uint64_t prev_end = 0;
    std::int64_t worst = 0;
    std::size_t after_gap_ok = 0;
    for (std::size_t i = 0; i < 300; ++i) {
      const bool past_gap = c.gap_ms > 0 && i > c.gap_at;
      const std::uint64_t truth = start + i * kBlockNs + (past_gap ? c.gap_ms * kMs : 0);
      const std::int64_t late = c.late_ms[i % c.late_ms.size()] * static_cast<std::int64_t>(kMs);
      if (c.reported && i == c.gap_at + 1) clock.mark_lost();
      // Read when the block was complete, later by its lateness.
      const std::uint64_t at = clock.place(truth + late, kBlock, truth + kBlockNs + std::max<std::int64_t>(late, 0));
      // Drift is corrected a sixteenth at a time; nothing steps back further.
      if (prev_end != 0) {
        ASSERT_GE(at + pa::CaptureClock::kJumpNs / pa::CaptureClock::kDriftShare, prev_end)
            << "block " << i << " steps back over the one before";
      }
      prev_end = at + kBlockNs;
      const std::int64_t off = static_cast<std::int64_t>(at - truth);
      // Until the gap is confirmed (a second of audio) the blocks after it sit early by the gap.
      const bool confirming = past_gap && !c.reported && i <= c.gap_at + 1 + 50;
      if (!confirming) worst = std::max(worst, std::abs(off));
      if (past_gap && !confirming && std::abs(off) < 8 * static_cast<std::int64_t>(kMs)) ++after_gap_ok;
    }
    EXPECT_LE(worst, c.max_off_ms * static_cast<std::int64_t>(kMs)) << "worst offset " << worst / 1e6 << " ms";
    if (c.gap_ms > 0) {
      EXPECT_GT(after_gap_ok, 100u);
    }
  }
}

// A server that stood still for 30 s hands over 10 s of backlog in half a
// second, then runs in real time: the backlog, read faster than the gap's
// confirmation takes, follows the audio before it whole, as that audio's
// continuation; the gap is taken once the estimates have stayed ahead for a
// second read in real time, and the blocks after it sit on the true
// timeline again.
TEST(CaptureStream, ABacklogHandedOverFasterThanTimePassesFollowsTheAudioBeforeIt) {
  constexpr std::uint64_t kRate = 48000, kBlock = 960, kMs = 1'000'000, kBlockNs = 20 * kMs;
  pa::CaptureClock clock(kRate);
  std::uint64_t now = 1'000'000 * kMs, prev_end = 0;
  auto read = [&](std::uint64_t estimate) {
    const std::uint64_t at = clock.place(estimate, kBlock, now);
    if (prev_end != 0) EXPECT_GE(at + pa::CaptureClock::kJumpNs / pa::CaptureClock::kDriftShare, prev_end);
    prev_end = at + kBlockNs;
    return at;
  };
  for (int i = 0; i < 100; ++i, now += kBlockNs) read(now - kBlockNs);  // 2 s in real time
  const std::uint64_t before_end = prev_end;
  now += 30'000 * kMs;  // the server stands still
  for (int i = 0; i < 500; ++i, now += kMs)
    EXPECT_EQ(read(now - kBlockNs), before_end + i * kBlockNs) << "backlog block " << i;
  for (int i = 0; i < 150; ++i, now += kBlockNs) {
    const std::uint64_t at = read(now - kBlockNs);
    if (i > 50) EXPECT_NEAR(static_cast<double>(at), static_cast<double>(now - kBlockNs), 8.0 * kMs) << i;
  }
}

// The program itself stood still for 20 s while the server recorded on: the
// server hands over what its buffer kept (all of it, or the oldest 13 s with
// the newest 7 s dropped) and what it records meanwhile, read ten times
// faster than time passes (longer than the gap's confirmation takes), each
// estimate saying "just now". The backlog lies where it was captured,
// contiguous with the audio before it; a gap is taken only behind it, once
// the blocks come in real time, and the blocks after that sit on the true
// timeline.
TEST(CaptureStream, ABacklogReadSlowlyAfterTheProgramStoodStillLiesWhereItWasCaptured) {
  constexpr std::uint64_t kRate = 48000, kBlock = 960, kMs = 1'000'000, kBlockNs = 20 * kMs;
  for (const std::uint64_t kept_s : {20u, 13u}) {
    SCOPED_TRACE(std::to_string(kept_s) + " s kept");
    pa::CaptureClock clock(kRate);
    std::uint64_t now = 1'000'000 * kMs;
    for (int i = 0; i < 100; ++i, now += kBlockNs) clock.place(now - kBlockNs, kBlock, now);
    const std::uint64_t frozen_at = now - kBlockNs;  // where the last block before the freeze ended
    now += 20'000 * kMs;
    const std::uint64_t woken = now;
    std::uint64_t truth = frozen_at, real_time_blocks = 0;
    for (int i = 0; real_time_blocks < 150; ++i) {
      if (kept_s < 20 && truth == frozen_at + kept_s * 1000 * kMs) truth = woken;  // the newest audio was dropped
      const bool caught_up = truth + kBlockNs >= now;
      if (caught_up) now = truth + kBlockNs;  // read as each block completes
      const std::uint64_t at = clock.place(now - kBlockNs, kBlock, now);
      if (truth < frozen_at + kept_s * 1000 * kMs)
        ASSERT_EQ(at, truth) << "backlog block " << i;
      else if (real_time_blocks > 50 || kept_s == 20)
        EXPECT_NEAR(static_cast<double>(at), static_cast<double>(truth), 8.0 * kMs) << "block " << i;
      truth += kBlockNs;
      real_time_blocks += caught_up;
      now += caught_up ? kBlockNs : 2 * kMs;
    }
  }
}

TEST(CaptureStream, BothTracksDeliverSixteenKilohertzMonoWithCaptureInstants) {
  CORVANE_REQUIRE_SERVICE(corvane::test::have_pulseaudio(), "PulseAudio");
  Devices devs;
  ASSERT_TRUE(devs.ok());
  auto pulse = connect();
  ASSERT_TRUE(pulse);
  auto rec = std::make_shared<FakeRecording>();
  auto registry = cap::ResourceRegistry::create();
  cap::CaptureContext ctx{pulse, rec, registry, {}, {}};

  auto mic = cap::AudioStream::create(ctx, {devs.mic_name, dev::DeviceType::Input}, TrackKind::Microphone);
  ASSERT_TRUE(mic.ok()) << mic.error().message;
  auto sys = cap::AudioStream::create(ctx, {devs.speaker_name, dev::DeviceType::Output}, TrackKind::System);
  ASSERT_TRUE(sys.ok()) << sys.error().message;
  EXPECT_EQ((*mic)->capture_source(), devs.mic);
  EXPECT_EQ((*sys)->capture_source(), devs.speaker + ".monitor");
  EXPECT_EQ((*mic)->sample_rate(), 44100u);
  EXPECT_EQ((*sys)->channels(), 2);
  EXPECT_EQ(registry->size(), 2u);

  cap::AudioStreamManager streams(rec, registry);
  streams.set_stream(std::move(*mic));
  streams.set_stream(std::move(*sys));
  corvane::test::TempDir dir;
  auto mic_play = play_tone(devs.feed, 44100, 1, 440.0, 1.5, dir);
  auto sys_play = play_tone(devs.speaker, 48000, 2, 1000.0, 1.5, dir);
  EXPECT_EQ(mic_play.get(), 0);
  EXPECT_EQ(sys_play.get(), 0);
  std::this_thread::sleep_for(300ms);  // the last blocks and the filter's delay

  for (auto [kind, freq] : {std::pair{TrackKind::Microphone, 440.0}, std::pair{TrackKind::System, 1000.0}}) {
    auto* s = streams.stream(kind);
    ASSERT_NE(s, nullptr);
    EXPECT_GE(s->stats()->first_packet_at_ms.load(), s->stats()->opened_at_ms.load());
    EXPECT_NE(s->stats()->first_packet_at_ms.load(), cap::CaptureStats::kNotYet);
    auto chunks = s->track_handle().live_queue().take_all();
    ASSERT_FALSE(chunks.empty());
    std::vector<float> all;
    double prev_end = 0;
    for (const auto& c : chunks) {
      // Capture instants are in the past, at most a moment ago, and follow
      // each other like the samples do.
      EXPECT_LT(c.capture_time, now_s());
      EXPECT_GT(c.capture_time, now_s() - 10.0);
      if (prev_end > 0) {
        EXPECT_NEAR(c.capture_time, prev_end, 0.05) << track_label(kind);
      }
      prev_end = c.capture_time + static_cast<double>(c.samples.size()) / 16000.0;
      all.insert(all.end(), c.samples.begin(), c.samples.end());
    }
    // The loudest second holds the tone at its level (-6 dBFS), at 16 kHz.
    std::size_t best = 0;
    double best_energy = 0;
    for (std::size_t i = 0; i + 16000 <= all.size(); i += 1600) {
      double e = 0;
      for (std::size_t k = i; k < i + 16000; ++k) e += all[k] * all[k];
      if (e > best_energy) best_energy = e, best = i;
    }
    ASSERT_GE(all.size(), 16000u) << track_label(kind);
    std::vector<float> second(all.begin() + static_cast<std::ptrdiff_t>(best),
                              all.begin() + static_cast<std::ptrdiff_t>(best + 16000));
    EXPECT_NEAR(tone_amplitude(second, freq), 0.5, 0.05) << track_label(kind);
  }
  streams.stop_all_streams();
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_TRUE(registry->release("stop").empty());
  EXPECT_TRUE(rec->failures().empty());
}

// The microphone's source goes away mid-capture (suspended: no data; or its
// module unloaded: the stream fails). The track reports "restarting"; a
// restart handler standing in for the session's reopens the stream after the
// back-off, and its first packet reports "recovered" with the gap.
TEST(CaptureStream, LostMicrophoneRestartsAndRecoversWithItsGap) {
  CORVANE_REQUIRE_SERVICE(corvane::test::have_pulseaudio(), "PulseAudio");
  for (const bool unload : {false, true}) {
    SCOPED_TRACE(unload ? "module unloaded" : "source suspended");
    Devices devs;
    ASSERT_TRUE(devs.ok());
    auto pulse = connect();
    ASSERT_TRUE(pulse);
    auto rec = std::make_shared<FakeRecording>();
    cap::CaptureContext ctx{pulse, rec, cap::ResourceRegistry::create(), {}, {}};
    cap::AudioStreamManager streams(rec, ctx.registry);
    std::mutex mu;
    std::atomic<bool> old_stopped{false}, device_back{false};
    std::thread restarter;
    rec->on_event = [&](const cap::TrackStatusEvent& e) {
      if (e.state != cap::TrackRestartStatus::Restarting) return;
      // Like the session's restart task: wait the back-off, stop the old
      // stream, open a new one on the same device (once it is back).
      restarter = std::thread([&, attempt = rec->track_counters(e.track).attempt] {
        std::this_thread::sleep_for(cap::restart_backoff(attempt));
        {
          std::lock_guard lk(mu);
          cap::stop_stream_for_device(streams.take_stream(TrackKind::Microphone));
        }
        old_stopped = true;
        eventually([&] { return device_back.load(); });
        auto s = cap::AudioStream::create(ctx, {devs.mic_name, dev::DeviceType::Input}, TrackKind::Microphone);
        std::lock_guard lk(mu);
        if (s.ok()) streams.set_stream(std::move(*s));
      });
    };
    {
      auto mic = cap::AudioStream::create(ctx, {devs.mic_name, dev::DeviceType::Input}, TrackKind::Microphone);
      ASSERT_TRUE(mic.ok()) << mic.error().message;
      std::lock_guard lk(mu);
      streams.set_stream(std::move(*mic));
    }
    // Capture runs (the source delivers silence without playback).
    ASSERT_TRUE(eventually([&] { return rec->liveness(TrackKind::Microphone).last_capture_ns.load() != 0; }));
    std::this_thread::sleep_for(200ms);

    if (unload) {
      devs.mic_mod.reset();
    } else {
      ASSERT_EQ(run_process({"pactl", "suspend-source", devs.mic, "1"}).exit_code, 0);
    }
    ASSERT_TRUE(rec->wait_until([](auto& e, auto&) { return !e.empty(); }));
    EXPECT_EQ(rec->events()[0].state, cap::TrackRestartStatus::Restarting);
    EXPECT_EQ(rec->events()[0].reason, unload ? "DeviceDisconnected" : "StreamFailed");

    ASSERT_TRUE(eventually([&] { return old_stopped.load(); }));
    if (unload) {
      devs.mic_mod = devs.make_mic();
    } else {
      ASSERT_EQ(run_process({"pactl", "suspend-source", devs.mic, "0"}).exit_code, 0);
    }
    device_back = true;
    ASSERT_TRUE(rec->wait_until([](auto& e, auto&) { return e.size() >= 2; }, 15s));
    restarter.join();
    auto recovered = rec->events()[1];
    EXPECT_EQ(recovered.state, cap::TrackRestartStatus::Recovered);
    EXPECT_EQ(recovered.reason, "recovered");
    ASSERT_TRUE(recovered.gap_ms.has_value());
    // At least the back-off (and, suspended, the 3 s stall) passed without audio.
    EXPECT_GE(*recovered.gap_ms, unload ? 500u : 3000u);
    EXPECT_LT(*recovered.gap_ms, 15000u);
    EXPECT_EQ(rec->events().size(), 2u);
    std::lock_guard lk(mu);
    streams.stop_all_streams();
  }
}

TEST(CaptureStream, UnknownDeviceIsAnErrorAndLeavesNothingRunning) {
  CORVANE_REQUIRE_SERVICE(corvane::test::have_pulseaudio(), "PulseAudio");
  auto pulse = connect();
  ASSERT_TRUE(pulse);
  auto registry = cap::ResourceRegistry::create();
  cap::CaptureContext ctx{pulse, std::make_shared<FakeRecording>(), registry, {}, {}};
  auto s = cap::AudioStream::create(ctx, {unique_name("no such mic"), dev::DeviceType::Input}, TrackKind::Microphone);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, corvane::ErrorKind::NotFound);
  EXPECT_EQ(registry->size(), 0u);
}

// The data callback: counts, stamps the first non-empty block once, copies
// into the ring, and never allocates.
TEST(CaptureSink, CountsStampsAndNeverAllocates) {
  auto rings = cap::CaptureRings::create(48000, 2);
  auto stats = std::make_shared<cap::CaptureStats>();
  cap::CaptureSink sink(std::move(rings.writer), stats);
  const std::vector<float> block(960, 0.25f);
  {
    corvane::test::AllocationCounter count;
    sink.on_block(block.data(), 0, 2, 1);
    EXPECT_EQ(stats->first_packet_at_ms.load(), cap::CaptureStats::kNotYet);  // an empty block stamps nothing
    for (int i = 0; i < 200; ++i) sink.on_block(block.data(), 480, 2, 1000 + i);
    EXPECT_EQ(count.allocations(), 0u);
  }
  EXPECT_NE(stats->first_packet_at_ms.load(), cap::CaptureStats::kNotYet);
  EXPECT_EQ(stats->samples_delivered.load(), 200u * 960);
  std::vector<float> got;
  auto rec = rings.reader.read_packet(got);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->frames, 480u);
  EXPECT_EQ(got, block);
}

TEST(CaptureSink, OnlyTheFirstErrorIsStamped) {
  auto rec = std::make_shared<FakeRecording>();
  auto track = cap::spawn_track_thread({"Dev", 16000, 1, TrackKind::Microphone}, rec, {});
  cap::CaptureStats stats;
  stats.samples_delivered = 100;
  cap::stream_error_callback(stats, *track, cap::xrun_error());
  EXPECT_EQ(stats.dead_since_ms.load(), cap::CaptureStats::kNotYet);  // an overrun is not a failure
  cap::stream_error_callback(stats, *track, {cap::StreamError::Kind::Other, "stream failed"});
  const auto first = stats.dead_since_ms.load();
  EXPECT_NE(first, cap::CaptureStats::kNotYet);
  EXPECT_EQ(stats.samples_at_dead.load(), 100u);
  stats.samples_delivered = 200;
  cap::stream_error_callback(stats, *track, {cap::StreamError::Kind::Other, "stream failed again"});
  EXPECT_EQ(stats.dead_since_ms.load(), first);
  EXPECT_EQ(stats.samples_at_dead.load(), 100u);
}
