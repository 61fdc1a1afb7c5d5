// The whole live path against the test services' PulseAudio, in real time:
// capture streams on a virtual microphone and a virtual speaker's monitor,
// track threads, live branches, and the pipeline in channel mode with the
// real Silero model and echo canceller. One short session plays, in turn,
// two near-end phrases into the microphone, one far-end phrase on the
// speakers with an attenuated 50 ms late copy in the microphone, and
// -50 dBFS noise. The segments must be "mic", "mic", "system" and nothing
// for the noise, each starting within 0.5 s of its utterance in the
// recording's own mixed audio.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "audio/capture/channel_flags.hpp"
#include "audio/capture/live_branch.hpp"
#include "audio/capture/pipeline.hpp"
#include "audio/capture/stream.hpp"
#include "audio/capture/vad/config.hpp"
#include "fake_recording.hpp"
#include "pipeline_support.hpp"
#include "platform/pulse/pulse_client.hpp"

namespace cap = corvane::audio::capture;
namespace dev = corvane::audio::devices;
namespace pa = corvane::platform::pulse;
using cap::PipelineChunk;
using cap::TrackKind;
using corvane::test::PulseModule;
using corvane::test::run_process;
using corvane::test::TempDir;
using corvane::test::write_wav;
using corvane::test::capture::noise;
using corvane::test::capture::speak;
using corvane::test::capture::utterance_starts;
using namespace std::chrono_literals;

namespace {

std::future<int> play(const std::string& sink, const std::filesystem::path& wav) {
  return std::async(std::launch::async, [sink, wav] { return run_process({"paplay", "-d", sink, wav.string()}).exit_code; });
}

}  // namespace

TEST(PulsePipeline, NearEndFarEndWithEchoAndNoise) {
  CORVANE_REQUIRE_SERVICE(corvane::test::have_pulseaudio(), "PulseAudio");
  auto near1 = speak("Good morning everyone, let's get started.");
  auto near2 = speak("Please send me the slides after the meeting.");
  auto far = speak("The budget review is on the agenda today.");
  CORVANE_NEED_SPEECH(near1 && near2 && far);

  const std::string speaker = corvane::test::unique_name("cv_pipe_speaker"), speaker_name = corvane::test::unique_name("CV_Pipe_Speaker");
  const std::string feed = corvane::test::unique_name("cv_pipe_mic_feed"), mic = corvane::test::unique_name("cv_pipe_mic"), mic_name = corvane::test::unique_name("CV_Pipe_Mic");
  PulseModule speaker_mod({"module-null-sink", "sink_name=" + speaker, "rate=48000", "channels=2",
                           "sink_properties=device.description=" + speaker_name});
  PulseModule feed_mod({"module-null-sink", "sink_name=" + feed, "rate=48000", "channels=1"});
  PulseModule mic_mod({"module-remap-source", "source_name=" + mic, "master=" + feed + ".monitor", "channels=1",
                       "channel_map=mono", "master_channel_map=mono", "source_properties=device.description=" + mic_name});
  ASSERT_TRUE(speaker_mod.ok() && feed_mod.ok() && mic_mod.ok());
  auto client = pa::PulseClient::connect("corvane-pipeline-test");
  ASSERT_TRUE(client.ok());
  std::shared_ptr<pa::PulseClient> pulse(std::move(*client));

  // The pipeline in channel mode, its input held by "the recording state".
  TempDir dir;
  cap::vad::set_vad_config_path(dir.path());
  cap::reset_channel_flags();
  std::mutex sender_mu;
  corvane::Sender<PipelineChunk> state_sender;
  cap::PipelineHooks hooks;
  hooks.set_pipeline_sender = [&](corvane::Sender<PipelineChunk> s) {
    std::lock_guard lk(sender_mu);
    state_sender = std::move(s);
  };
  cap::AudioPipelineManager manager(hooks);
  auto [speech_tx, speech_rx] = corvane::make_channel<PipelineChunk>();
  auto [mixed_tx, mixed_rx] = corvane::make_channel<PipelineChunk>();
  cap::PipelineStart start;
  start.outputs.transcription = speech_tx;
  start.outputs.mixed = mixed_tx;
  start.mic = {mic_name, dev::ConnectionType::Unknown};
  start.system = {speaker_name, dev::ConnectionType::Unknown};
  start.speaker_config = corvane::config::SpeakerIdentificationConfig{};
  ASSERT_TRUE(manager.start(std::move(start)).ok());
  speech_tx.reset();
  mixed_tx.reset();

  cap::LiveBranchHooks live;
  live.send_to_pipeline = [&](PipelineChunk c) -> corvane::Status {
    std::lock_guard lk(sender_mu);
    if (!state_sender.valid()) return corvane::Error::unavailable("Audio pipeline not ready");
    if (!state_sender.send(std::move(c))) return corvane::Error::failed("channel closed");
    return corvane::ok_status();
  };
  auto rec = std::make_shared<cap::testing::FakeRecording>();
  cap::CaptureContext ctx{pulse, rec, cap::ResourceRegistry::create(), cap::live_branch_starter(live), {}};
  cap::AudioStreamManager streams(rec, ctx.registry);
  auto mic_stream = cap::AudioStream::create(ctx, {mic_name, dev::DeviceType::Input}, TrackKind::Microphone);
  ASSERT_TRUE(mic_stream.ok()) << mic_stream.error().message;
  auto sys_stream = cap::AudioStream::create(ctx, {speaker_name, dev::DeviceType::Output}, TrackKind::System);
  ASSERT_TRUE(sys_stream.ok()) << sys_stream.error().message;
  streams.set_stream(std::move(*mic_stream));
  streams.set_stream(std::move(*sys_stream));

  // The session's sounds, one after the other.
  // Pauses of 1 s: longer than the detector's redemption and hangover together.
  const auto pause = std::vector<float>(16000, 0.0f);
  std::vector<float> near_audio(8000, 0.0f);
  near_audio.insert(near_audio.end(), near1->begin(), near1->end());
  near_audio.insert(near_audio.end(), pause.begin(), pause.end());
  near_audio.insert(near_audio.end(), near2->begin(), near2->end());
  near_audio.insert(near_audio.end(), pause.begin(), pause.end());
  std::vector<float> echo(far->size() + 800, 0.0f);
  for (std::size_t i = 0; i < far->size(); ++i) echo[i + 800] = 0.3f * (*far)[i];
  const auto quiet_noise = noise(16000 * 3 / 2, 0.00316f);  // -50 dBFS
  write_wav(dir / "near.wav", near_audio);
  write_wav(dir / "far.wav", *far);
  write_wav(dir / "echo.wav", echo);
  write_wav(dir / "noise.wav", quiet_noise);

  EXPECT_EQ(play(feed, dir / "near.wav").get(), 0);
  auto far_play = play(speaker, dir / "far.wav");
  auto echo_play = play(feed, dir / "echo.wav");
  EXPECT_EQ(far_play.get(), 0);
  EXPECT_EQ(echo_play.get(), 0);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(play(feed, dir / "noise.wav").get(), 0);
  std::this_thread::sleep_for(300ms);

  streams.stop_all_streams();
  EXPECT_TRUE(manager.flush(10s));
  {
    std::lock_guard lk(sender_mu);
    state_sender.reset();
  }
  ASSERT_TRUE(manager.stop(10s).has_value());

  std::vector<float> mixed;
  while (auto c = mixed_rx.try_recv()) mixed.insert(mixed.end(), c->samples.begin(), c->samples.end());
  std::vector<PipelineChunk> speech;
  while (auto c = speech_rx.try_recv()) speech.push_back(std::move(*c));
  const auto starts = utterance_starts(mixed);
  ASSERT_EQ(starts.size(), 3u) << "utterances heard in the recording";
  ASSERT_EQ(speech.size(), 3u);
  const std::vector<std::string> labels{"mic", "mic", "system"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(speech[i].label, std::optional<std::string>(labels[i])) << i;
    EXPECT_NEAR(speech[i].timestamp, starts[i], 0.5) << i;
  }
  EXPECT_TRUE(rec->failures().empty());
}
