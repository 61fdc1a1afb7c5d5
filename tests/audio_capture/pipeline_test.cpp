// The pipeline with stand-in detectors and canceller, fed from memory as
// fast as it goes: set-up and modes, per-track copies and mixed windows,
// speech dispatch (labels, ids, short segments, projection clamps, silence
// conditioning), the stop flush (ring tail, echo-cancelled tail, repeated
// flushes), chunks at other rates, and the manager's thread, flush signal,
// live-off notice and restart.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "audio/capture/channel_flags.hpp"
#include "audio/capture/pipeline_internal.hpp"
#include "audio/capture/queue_gauge.hpp"
#include "audio/capture/vad/config.hpp"
#include "core/process_clock.hpp"
#include "pipeline_support.hpp"

namespace cap = corvane::audio::capture;
namespace vad = corvane::audio::capture::vad;
using cap::PipelineChunk;
using cap::TrackKind;
using corvane::Receiver;
using corvane::Sender;
using corvane::test::TempDir;
using corvane::test::capture::ScriptedDetector;
using corvane::test::capture::segment;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kChunk = 1600;

// A canceller that counts its calls and gives back the microphone 40 dB
// down, as one does that takes out an echo it has learnt.
class RecordingCanceller final : public cap::aec::EchoCanceller {
 public:
  std::size_t calls = 0;
  std::vector<float> process(std::span<const float> mic, std::span<const float>) override {
    ++calls;
    std::vector<float> out(mic.begin(), mic.end());
    for (auto& x : out) x *= 0.01f;
    return out;
  }
};

// A pipeline wired to channels the test reads, with scripted detectors.
struct Rig {
  TempDir config_dir;
  Sender<PipelineChunk> input;
  Receiver<PipelineChunk> transcription, mixed, mic, system, post_aec;
  std::vector<PipelineChunk> staged;
  ScriptedDetector* single = nullptr;  // owned by the pipeline
  ScriptedDetector* chan_mic = nullptr;
  ScriptedDetector* chan_sys = nullptr;
  std::unique_ptr<cap::AudioPipeline> pipeline;
  std::shared_ptr<cap::FlushSignal> flush = std::make_shared<cap::FlushSignal>();

  struct Options {
    bool channel_mode = false;
    bool sample_clock = true;
    bool vad_fails = false;
    bool channel_vad_fails = false;
  };

  explicit Rig(Options o) {
    vad::set_vad_config_path(config_dir.path());  // no file: the defaults
    cap::reset_channel_flags();
    auto [in_tx, in_rx] = corvane::make_channel<PipelineChunk>();
    input = in_tx;
    cap::PipelineStart start;
    auto pair = [](Sender<PipelineChunk>& s, Receiver<PipelineChunk>& r) {
      auto [tx, rx] = corvane::make_channel<PipelineChunk>();
      s = tx;
      r = std::move(rx);
    };
    pair(start.outputs.transcription, transcription);
    pair(start.outputs.mixed, mixed);
    pair(start.outputs.mic, mic);
    pair(start.outputs.system, system);
    pair(start.outputs.mic_post_aec, post_aec);
    start.outputs.live_precompute = [this](PipelineChunk c) { staged.push_back(std::move(c)); };
    start.mixer_sample_clock = o.sample_clock;
    start.mic = {"Test Microphone", corvane::audio::devices::ConnectionType::Wired};
    start.system = {"Test Speaker", corvane::audio::devices::ConnectionType::Unknown};
    if (o.channel_mode) start.speaker_config = corvane::config::SpeakerIdentificationConfig{};
    cap::PipelineFactories f;
    f.vad = [this, o](std::uint32_t, bool, const vad::SmoothedVadConfig&,
                      std::uint32_t) -> corvane::Result<std::unique_ptr<vad::SpeechDetector>> {
      if (o.vad_fails) return corvane::Error::unavailable("no model here");
      auto d = std::make_unique<ScriptedDetector>();
      single = d.get();
      return std::unique_ptr<vad::SpeechDetector>(std::move(d));
    };
    f.channel_vad = [this, o](std::uint32_t, std::uint32_t, const vad::SmoothedVadConfig&)
        -> corvane::Result<std::unique_ptr<vad::ChannelVadProcessor>> {
      if (o.channel_vad_fails) return corvane::Error::unavailable("no model here");
      auto m = std::make_unique<ScriptedDetector>();
      auto s = std::make_unique<ScriptedDetector>();
      chan_mic = m.get();
      chan_sys = s.get();
      return std::make_unique<vad::ChannelVadProcessor>(std::move(m), std::move(s));
    };
    f.echo_canceller = [](std::uint32_t) -> corvane::Result<std::unique_ptr<cap::aec::EchoCanceller>> {
      return std::unique_ptr<cap::aec::EchoCanceller>(std::make_unique<RecordingCanceller>());
    };
    pipeline = std::make_unique<cap::AudioPipeline>(std::move(in_rx), flush, start, f);
  }

  void feed(TrackKind k, std::size_t n, double t, float v = 0.1f, std::uint32_t rate = 16000) {
    PipelineChunk c;
    c.samples.assign(n, v);
    c.timestamp = t;
    c.sample_rate = rate;
    c.source = k;
    ASSERT_TRUE(input.send(std::move(c)));
  }
  void feed_both(int chunks, double& t) {
    for (int i = 0; i < chunks; ++i) {
      t += kChunk / 16000.0;
      feed(TrackKind::Microphone, kChunk, t, 0.1f);
      feed(TrackKind::System, kChunk, t, 0.2f);
    }
  }
  void send_flush() { ASSERT_TRUE(input.send(PipelineChunk::flush_marker())); }
  // Closes the input and runs the loop to its end on this thread.
  void run() {
    input.reset();
    ASSERT_TRUE(pipeline->run().ok());
  }
};

std::vector<PipelineChunk> drain(Receiver<PipelineChunk>& r) {
  std::vector<PipelineChunk> out;
  while (auto c = r.try_recv()) out.push_back(std::move(*c));
  return out;
}

std::size_t total_samples(const std::vector<PipelineChunk>& v) {
  std::size_t n = 0;
  for (const auto& c : v) n += c.samples.size();
  return n;
}

}  // namespace

TEST(PipelineSetUp, ModesFromSpeakerConfigAndDetectors) {
  struct Case {
    const char* name;
    Rig::Options o;
    bool channel_mode, channel_vad, single_vad, joiner, live_off;
  };
  for (const auto& c : std::vector<Case>{
           {"no speaker configuration: RMS mode", {false}, false, false, true, false, false},
           {"channel mode", {true}, true, true, true, true, false},
           {"VAD factory failed: RMS mode without VAD, live off", {true, true, true}, false, false, false, false, true},
           {"channel detectors failed: flag set, no joiner", {true, true, false, true}, true, false, true, false,
            false},
       }) {
    Rig rig(c.o);
    EXPECT_EQ(rig.pipeline->channel_mode(), c.channel_mode) << c.name;
    EXPECT_EQ(rig.pipeline->has_channel_vad(), c.channel_vad) << c.name;
    EXPECT_EQ(rig.pipeline->has_single_vad(), c.single_vad) << c.name;
    EXPECT_EQ(rig.pipeline->has_joiner(), c.joiner) << c.name;
    EXPECT_EQ(rig.pipeline->live_off_reason().has_value(), c.live_off) << c.name;
  }
}

// RMS mode: per-track copies, 600 ms mixed windows to the saver and the
// staging, single-detector segments labelled "mic" with consecutive ids;
// 799 samples is too short, 800 is sent.
TEST(Pipeline, RmsModeCopiesMixesAndSendsSpeech) {
  Rig rig({});
  rig.single->on_call[0] = {segment(1000, 799), segment(2000, 800), segment(3000, 16000)};
  double t = 0;
  rig.feed_both(12, t);
  rig.run();
  EXPECT_EQ(total_samples(drain(rig.mic)), 12 * kChunk);
  EXPECT_EQ(total_samples(drain(rig.system)), 12 * kChunk);
  auto mixed = drain(rig.mixed);
  ASSERT_GE(mixed.size(), 2u);
  EXPECT_EQ(mixed[0].samples.size(), 9600u);
  EXPECT_FLOAT_EQ(mixed[0].samples[5000], 0.1f + 0.2f);
  EXPECT_EQ(total_samples(mixed), 12 * kChunk);  // the stop flush wrote the tail
  EXPECT_EQ(rig.staged.size(), mixed.size());
  auto speech = drain(rig.transcription);
  ASSERT_EQ(speech.size(), 2u);
  EXPECT_EQ(speech[0].chunk_id, 0u);
  EXPECT_EQ(speech[1].chunk_id, 1u);
  EXPECT_EQ(speech[0].label, std::optional<std::string>("mic"));
  EXPECT_DOUBLE_EQ(speech[0].timestamp, 2.0);
  EXPECT_EQ(rig.pipeline->counters().too_short, 1u);
}

// Each per-track file is on the meeting's timeline: a microphone that goes
// away for 7 s while the system track carries on is padded there, as the
// mix is, so what it says afterwards lands at the same instant in its own
// file and in the mix.
TEST(Pipeline, PerTrackCopiesArePaddedToTheMeetingTimeline) {
  Rig rig({});
  double t = 0;
  auto feed = [&](double seconds, bool mic) {
    const int chunks = static_cast<int>(seconds * 16000 / kChunk);
    for (int i = 0; i < chunks; ++i) {
      t += kChunk / 16000.0;
      if (mic) rig.feed(TrackKind::Microphone, kChunk, t, 0.1f);
      rig.feed(TrackKind::System, kChunk, t, 0.2f);
    }
  };
  feed(1.0, true);
  feed(7.0, false);  // the microphone is suspended
  feed(2.0, true);
  rig.run();
  auto mixed = drain(rig.mixed);
  std::vector<float> mic, sys;
  for (auto& c : drain(rig.mic)) mic.insert(mic.end(), c.samples.begin(), c.samples.end());
  for (auto& c : drain(rig.system)) sys.insert(sys.end(), c.samples.begin(), c.samples.end());
  const std::size_t total = total_samples(mixed);
  EXPECT_GE(total, static_cast<std::size_t>(9.9 * 16000));
  EXPECT_EQ(mic.size(), total) << "the microphone's file is as long as the mix";
  EXPECT_EQ(sys.size(), total);
  // Silence where the microphone was away, its audio where it came back.
  EXPECT_EQ(mic[static_cast<std::size_t>(4.0 * 16000)], 0.0f);
  EXPECT_FLOAT_EQ(mic[static_cast<std::size_t>(9.0 * 16000)], 0.1f);
  std::vector<float> flat;
  for (auto& c : mixed) flat.insert(flat.end(), c.samples.begin(), c.samples.end());
  for (std::size_t i = 0; i < total; i += 1600) EXPECT_FLOAT_EQ(flat[i], mic[i] + sys[i]) << i;
}

TEST(Pipeline, ChunkMetricsAndClosedReceivers) {
  Rig rig({});
  rig.single->on_call[0] = {segment(0, 1600)};
  rig.feed(TrackKind::Microphone, 0, 1.0);
  double t = 0;
  rig.feed_both(1, t);
  rig.transcription = Receiver<PipelineChunk>();  // gone
  rig.mic = Receiver<PipelineChunk>();
  rig.feed_both(6, t);
  rig.run();
  // Every input chunk reached the pipeline's own batch statistics, the empty one included.
  std::uint64_t chunks = 0, samples = 0;
  for (const auto& b : rig.pipeline->batch_metrics()) {
    chunks += b.count;
    samples += b.total_samples;
  }
  EXPECT_EQ(chunks, 15u);
  EXPECT_EQ(samples, 14u * kChunk);
  EXPECT_TRUE(std::isnan(rig.pipeline->batch_metrics().front().avg_level));  // the empty chunk has no level
  EXPECT_EQ(rig.pipeline->counters().send_failed, 1u);
  EXPECT_EQ(rig.pipeline->counters().sent, 0u);
  // The other savers are unaffected: the system track as long as the mix.
  EXPECT_EQ(total_samples(drain(rig.system)), total_samples(drain(rig.mixed)));
}

// Channel mode: each pair goes through the canceller to the post-AEC saver
// and both detectors; labels by track; the echo gate drops the microphone
// segment that overlaps system speech; at stop the echo-cancelled tail
// reaches its saver, so the post-AEC track is as long as the microphone's.
TEST(Pipeline, ChannelModeLabelsGatesAndSavesTheWholeEchoCancelledTrack) {
  Rig rig({true});
  rig.chan_mic->on_call[14] = {segment(100, 4000), segment(700, 4000)};
  rig.chan_sys->on_call[14] = {segment(800, 8000)};
  double t = 0;
  rig.feed_both(20, t);
  rig.feed(TrackKind::Microphone, 700, t + 0.05);  // a tail that does not fill a pair
  rig.run();
  auto speech = drain(rig.transcription);
  ASSERT_EQ(speech.size(), 2u);
  EXPECT_EQ(speech[0].label, std::optional<std::string>("mic"));
  EXPECT_EQ(speech[1].label, std::optional<std::string>("system"));
  EXPECT_EQ(rig.pipeline->counters().echo_dropped, 1u);
  EXPECT_EQ(total_samples(drain(rig.post_aec)), 20 * kChunk + 700);
  EXPECT_GT(rig.chan_mic->received.size(), 0u);
}

TEST(Pipeline, DegradedChannelsCarryNoLabel) {
  Rig rig({true, true, false, true});  // channel mode asked for, detectors failed
  rig.single->on_call[0] = {segment(0, 1600)};
  double t = 0;
  rig.feed_both(7, t);
  rig.run();
  EXPECT_TRUE(cap::mic_channel_degraded.load());
  EXPECT_TRUE(cap::system_channel_degraded.load());
  EXPECT_TRUE(cap::mic_degraded_vad_unavailable.load());
  auto speech = drain(rig.transcription);
  ASSERT_EQ(speech.size(), 1u);
  EXPECT_FALSE(speech[0].label.has_value());
  cap::reset_channel_flags();
}

// A chunk at a rate the tracks should not deliver is resampled to 16 kHz and
// reaches the savers, the mixer and the detectors.
TEST(Pipeline, ChunksAtOtherRatesAreResampledNotDropped) {
  for (bool channel : {false, true}) {
    Rig rig({channel});
    rig.feed(TrackKind::Microphone, 4410, 0.1, 0.1f, 44100);
    rig.feed(TrackKind::System, 4800, 0.1, 0.1f, 48000);
    rig.run();
    auto mic = drain(rig.mic);
    ASSERT_GE(mic.size(), 1u);
    EXPECT_EQ(mic[0].sample_rate, 16000u);
    // Each track's file is as long as the mix (the tracks on one timeline).
    const std::size_t mixed = total_samples(drain(rig.mixed));
    EXPECT_GE(mixed, 1598u);
    EXPECT_EQ(total_samples(mic), mixed);
    EXPECT_EQ(total_samples(drain(rig.system)), mixed);
  }
}

// (Legacy clock here: no absence padding at the start to account for.)
TEST(Pipeline, FlushesOnEveryMarkerButNotAgainAtCloseWithoutNewAudio) {
  Rig rig({false, false});
  double t = 0;
  rig.feed_both(3, t);
  rig.send_flush();
  rig.send_flush();
  rig.run();
  EXPECT_EQ(rig.flush->count(), 2u);
  EXPECT_EQ(rig.single->flushes, 2u);
  EXPECT_EQ(drain(rig.mixed).size(), 1u);
}

TEST(Pipeline, AudioAfterAFlushIsFlushedAgainAtClose) {
  Rig rig({false, false});
  double t = 0;
  rig.feed_both(3, t);
  rig.send_flush();
  rig.feed_both(2, t);
  rig.run();
  EXPECT_EQ(rig.flush->count(), 1u);
  EXPECT_EQ(rig.single->flushes, 2u);
  EXPECT_EQ(drain(rig.mixed).size(), 2u);
}

TEST(Pipeline, LegacyClockStopDrainSavesTheRingToo) {
  Rig rig({false, false});
  double t = 0;
  rig.feed_both(3, t);  // 4800 per track: less than a window
  rig.run();
  auto mixed = drain(rig.mixed);
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_EQ(mixed[0].samples.size(), 9600u);
  EXPECT_FLOAT_EQ(mixed[0].samples[0], 0.3f);
  EXPECT_FLOAT_EQ(mixed[0].samples[4800], 0.0f);
}

TEST(SegmentProjection, StartsAreClampedToTheRecordingTimeline) {
  struct Case {
    double start_ms;
    std::size_t samples;
    double mixed, channel;
    double start;
    bool zero, end;
  };
  for (const auto& c : std::vector<Case>{{200, 800, 10.0, 10.5, 0.0, true, false},
                                         {9500, 16000, 10.0, 10.0, 9.0, false, true},
                                         {1000, 16000, 10.0, 9.0, 2.0, false, false},
                                         {0, 800, 1.0, 1.0, 0.0, false, false}}) {
    auto p = cap::project_segment_start(c.start_ms, c.samples, c.mixed, c.channel);
    EXPECT_DOUBLE_EQ(p.start, c.start) << c.start_ms;
    EXPECT_EQ(p.zero_clamped, c.zero) << c.start_ms;
    EXPECT_EQ(p.end_clamped, c.end) << c.start_ms;
  }
}

TEST(FillSilentWindows, QuietWindowsBecomeAFixedDither) {
  std::vector<float> zeros(1600, 0.0f);
  cap::fill_silent_windows(zeros, 16000);
  for (float x : zeros) {
    ASSERT_GE(x, -0.001f);
    ASSERT_LT(x, 0.001f);
  }
  EXPECT_NE(zeros[1], zeros[2]);
  std::vector<float> again(1600, 0.0f);
  cap::fill_silent_windows(again, 16000);
  EXPECT_EQ(again, zeros);

  auto loud = corvane::test::capture::sine(440, 1600, 1.0f);
  auto copy = loud;
  cap::fill_silent_windows(copy, 16000);
  EXPECT_EQ(copy, loud);

  std::vector<float> at_threshold(480, 0.00501f), below(480, 0.0049f);
  cap::fill_silent_windows(at_threshold, 16000);
  cap::fill_silent_windows(below, 16000);
  EXPECT_EQ(at_threshold[0], 0.00501f);
  EXPECT_NE(below[0], 0.0049f);
}

// The manager: the thread answers flush markers, hands its input sender to
// the recording state, ends when every sender is gone, reports a pipeline
// without live transcription, and a second start ends the first pipeline.
TEST(PipelineManager, FlushStopRestartAndLiveOffNotice) {
  TempDir dir;
  vad::set_vad_config_path(dir.path());
  Sender<PipelineChunk> state_sender;
  std::vector<corvane::audio::devices::RecordingNotice> notices;
  cap::PipelineHooks hooks;
  hooks.set_pipeline_sender = [&](Sender<PipelineChunk> s) { state_sender = std::move(s); };
  hooks.notice_sink = [&](const corvane::audio::devices::RecordingNotice& n) { notices.push_back(n); };
  std::uint64_t armed_ms = 0;
  hooks.arm_queue_gauges = [&](std::uint64_t now_ms) { armed_ms = now_ms; };
  cap::PipelineFactories f;
  f.vad = [](std::uint32_t, bool, const vad::SmoothedVadConfig&,
             std::uint32_t) -> corvane::Result<std::unique_ptr<vad::SpeechDetector>> {
    return corvane::Error::unavailable("no model here");
  };
  cap::AudioPipelineManager manager(hooks, f);

  auto start_one = [&](Receiver<PipelineChunk>& mixed) {
    cap::PipelineStart s;
    auto [tx, rx] = corvane::make_channel<PipelineChunk>();
    s.outputs.mixed = tx;
    mixed = std::move(rx);
    ASSERT_TRUE(manager.start(std::move(s)).ok());
  };
  Receiver<PipelineChunk> first_mixed;
  start_one(first_mixed);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].code, "live_transcription_off");
  EXPECT_EQ(notices[0].detail, std::optional<std::string>("VAD processor creation failed: no model here"));

  PipelineChunk c;
  c.samples.assign(4000, 0.1f);
  c.timestamp = 1.0;
  ASSERT_TRUE(state_sender.send(c));
  EXPECT_TRUE(manager.flush(5s));
  ASSERT_TRUE(first_mixed.recv_for(1s).has_value());  // the ring tail
  // The loop keeps the "pipe_in" gauge that the heartbeat and the queue
  // monitor read, on the clock the gauges were armed with.
  const auto& pipe_in = cap::queue_gauges().pipe_in;
  EXPECT_EQ(pipe_in.producer_mask.load(), cap::kSourceMic);
  EXPECT_EQ(pipe_in.mean_chunk_us.load(), 250'000u);
  EXPECT_GE(pipe_in.last_chunk_ms.load(), armed_ms);
  EXPECT_LE(pipe_in.last_chunk_ms.load(), corvane::process_clock_ms());

  // Restart: the first pipeline's input goes, it ends and its thread is
  // joined before start returns, so its outputs are closed.
  Receiver<PipelineChunk> second_mixed;
  start_one(second_mixed);
  EXPECT_TRUE(first_mixed.finished());
  EXPECT_FALSE(second_mixed.finished());

  state_sender.reset();
  auto outcome = manager.stop(5s);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->ok());
  EXPECT_TRUE(second_mixed.finished());
}
