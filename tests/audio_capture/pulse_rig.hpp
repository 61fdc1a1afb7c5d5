#pragma once
// The live path on real capture streams, for the tests that drive a sound
// server in real time (a private PulseAudio, support/private_pulse.hpp): a
// recording of what a plain client of that server receives, and a session
// of capture streams, track threads, live branches and the pipeline in
// channel mode with the real Silero model and echo canceller, whose outputs
// (the transcript rows and the saved tracks) it gathers at the end.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "audio/capture/channel_flags.hpp"
#include "audio/capture/live_branch.hpp"
#include "audio/capture/pipeline.hpp"
#include "audio/capture/stream.hpp"
#include "audio/capture/vad/channel.hpp"
#include "audio/capture/vad/config.hpp"
#include "fake_recording.hpp"
#include "pipeline_support.hpp"
#include "platform/pulse/pulse_client.hpp"
#include "support/background_process.hpp"
#include "support/private_pulse.hpp"
#include "support/sounds.hpp"

namespace corvane::test::capture {

namespace cap = corvane::audio::capture;
namespace fs = std::filesystem;
using corvane::test::PrivatePulse;
using corvane::test::Sound;
using corvane::test::describe;
using corvane::test::sounds;
using corvane::test::rms_of;

// A client connection to the server (none, with the test failed, when it cannot connect).
inline std::shared_ptr<platform::pulse::PulseClient> connect(const PrivatePulse& pulse, const std::string& app) {
  ScopedEnv env("PULSE_SERVER", pulse.server());
  auto c = platform::pulse::PulseClient::connect(app);
  if (!c) {
    ADD_FAILURE() << "cannot connect to the private PulseAudio: " << c.error().message << "\n" << pulse.log();
    return nullptr;
  }
  return std::shared_ptr<platform::pulse::PulseClient>(std::move(*c));
}

// Plays a WAV file into a sink, holding up to 4 s of it in the server, so
// that a stall of the server shorter than that does not cut the phrase.
inline std::future<int> play(std::vector<std::string> client_prefix, const std::string& sink, const fs::path& wav) {
  auto argv = std::move(client_prefix);
  argv.insert(argv.end(), {"paplay", "--latency-msec=4000", "-d", sink, wav.string()});
  return std::async(std::launch::async, [argv] { return run_process(argv, {}, 120000).exit_code; });
}

// What a plain client of the server records from a source: 16 kHz mono
// float, from the construction to `finish()`.
class PlainRecording {
 public:
  PlainRecording(const PrivatePulse& pulse, const std::string& source, const fs::path& file) : file_(file) {
    process_ = std::make_unique<BackgroundProcess>(
        pulse.client({"parecord", "--raw", "--format=float32le", "--rate=16000", "--channels=1", "-d", source,
                      file.string()}),
        file.string() + ".log");
  }
  std::vector<float> finish() {
    process_.reset();  // TERM: the recorder closes its file
    std::ifstream in(file_, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(b.size() / sizeof(float));
    std::memcpy(out.data(), b.data(), out.size() * sizeof(float));
    return out;
  }

 private:
  fs::path file_;
  std::unique_ptr<BackgroundProcess> process_;
};

// What the pipeline sent on: speech to transcription, and the saved tracks.
struct SessionOutput {
  std::vector<cap::PipelineChunk> speech;
  std::vector<float> mixed, mic, system, post_aec;
  std::vector<std::pair<cap::TrackKind, cap::AudioError>> failures;
};

// One recording's live path: each track on its own server connection (two
// servers let one track stall while the other runs on).
class LiveSession {
 public:
  struct Track {
    std::shared_ptr<platform::pulse::PulseClient> pulse;
    std::string device;
  };

  LiveSession(const fs::path& dir, Track mic, Track system) {
    cap::vad::set_vad_config_path(dir);
    cap::reset_channel_flags();
    hooks_.set_pipeline_sender = [this](Sender<cap::PipelineChunk> s) {
      std::lock_guard lk(sender_mu_);
      state_sender_ = std::move(s);
    };
    manager_ = std::make_unique<cap::AudioPipelineManager>(hooks_);
    auto [speech_tx, speech_rx] = make_channel<cap::PipelineChunk>();
    auto [mixed_tx, mixed_rx] = make_channel<cap::PipelineChunk>();
    auto [mic_tx, mic_rx] = make_channel<cap::PipelineChunk>();
    auto [sys_tx, sys_rx] = make_channel<cap::PipelineChunk>();
    auto [aec_tx, aec_rx] = make_channel<cap::PipelineChunk>();
    speech_rx_ = std::move(speech_rx);
    mixed_rx_ = std::move(mixed_rx);
    mic_rx_ = std::move(mic_rx);
    sys_rx_ = std::move(sys_rx);
    aec_rx_ = std::move(aec_rx);
    cap::PipelineStart start;
    start.outputs.transcription = speech_tx;
    start.outputs.mixed = mixed_tx;
    start.outputs.mic = mic_tx;
    start.outputs.system = sys_tx;
    start.outputs.mic_post_aec = aec_tx;
    start.mic = {mic.device, audio::devices::ConnectionType::Unknown};
    start.system = {system.device, audio::devices::ConnectionType::Unknown};
    start.speaker_config = config::SpeakerIdentificationConfig{};
    started_ = manager_->start(std::move(start)).ok();

    live_.send_to_pipeline = [this](cap::PipelineChunk c) -> Status {
      std::lock_guard lk(sender_mu_);
      if (!state_sender_.valid()) return Error::unavailable("Audio pipeline not ready");
      if (!state_sender_.send(std::move(c))) return Error::failed("channel closed");
      return ok_status();
    };
    registry_ = cap::ResourceRegistry::create();
    streams_ = std::make_unique<cap::AudioStreamManager>(rec_, registry_);
    auto open = [&](const Track& t, audio::devices::DeviceType type, cap::TrackKind kind) {
      cap::CaptureContext ctx{t.pulse, rec_, registry_, cap::live_branch_starter(live_), {}};
      auto s = cap::AudioStream::create(ctx, {t.device, type}, kind);
      if (!s) {
        error_ += s.error().message + "\n";
        return;
      }
      streams_->set_stream(std::move(*s));
    };
    open(mic, audio::devices::DeviceType::Input, cap::TrackKind::Microphone);
    open(system, audio::devices::DeviceType::Output, cap::TrackKind::System);
  }

  bool ok() const { return started_ && error_.empty(); }
  const std::string& error() const { return error_; }

  // Stops the streams, flushes and stops the pipeline, and gathers its output.
  SessionOutput finish() {
    using namespace std::chrono_literals;
    streams_->stop_all_streams();
    EXPECT_TRUE(manager_->flush(10s));
    {
      std::lock_guard lk(sender_mu_);
      state_sender_.reset();
    }
    EXPECT_TRUE(manager_->stop(10s).has_value());
    SessionOutput out;
    while (auto c = speech_rx_.try_recv()) out.speech.push_back(std::move(*c));
    auto gather = [](Receiver<cap::PipelineChunk>& r, std::vector<float>& into) {
      while (auto c = r.try_recv()) into.insert(into.end(), c->samples.begin(), c->samples.end());
    };
    gather(mixed_rx_, out.mixed);
    gather(mic_rx_, out.mic);
    gather(sys_rx_, out.system);
    gather(aec_rx_, out.post_aec);
    out.failures = rec_->failures();
    return out;
  }

 private:
  std::mutex sender_mu_;
  Sender<cap::PipelineChunk> state_sender_;  // guarded by sender_mu_
  cap::PipelineHooks hooks_;
  std::unique_ptr<cap::AudioPipelineManager> manager_;
  Receiver<cap::PipelineChunk> speech_rx_, mixed_rx_, mic_rx_, sys_rx_, aec_rx_;
  cap::LiveBranchHooks live_;
  std::shared_ptr<cap::testing::FakeRecording> rec_ = std::make_shared<cap::testing::FakeRecording>();
  std::shared_ptr<cap::ResourceRegistry> registry_;
  std::unique_ptr<cap::AudioStreamManager> streams_;
  bool started_ = false;
  std::string error_;
};

// What the live pipeline's detector of a track (the live settings of the
// recording's folder) finds in what it reads of that track (the echo-
// cancelled microphone track, or the system track) read from its first
// sample, in the echo canceller's 120 ms frames: each speech's start
// (seconds into the track) and audio. Where a word starts in a track is
// where the detector's 30 ms frames fall on it, which a capture instant sets
// anew in every run, and a speech's start can move by a tenth of a second
// and more with it; the live rows are compared with what the detector makes
// of the saved track, which starts on the same frames.
struct DetectedSpeech {
  double start = 0;
  std::vector<float> samples;
};
inline std::vector<DetectedSpeech> detected_speech(const std::vector<float>& track,
                                                   cap::TrackKind kind = cap::TrackKind::Microphone) {
  const auto settings = cap::vad::read_live_vad_settings();
  auto detector = cap::vad::ChannelVadProcessor::create(16000, settings.redemption_ms, settings.smoothed);
  if (!detector) {
    ADD_FAILURE() << "the speech detector: " << detector.error().message;
    return {};
  }
  constexpr std::size_t kFrame = 16000 * 120 / 1000;
  const std::vector<float> other(kFrame, 0.0f);  // the other track is silent
  const bool mic = kind == cap::TrackKind::Microphone;
  std::vector<DetectedSpeech> out;
  auto take = [&out, kind](Result<std::vector<cap::vad::ChannelSegment>> found) {
    if (!found) {
      ADD_FAILURE() << "the speech detector: " << found.error().message;
      return;
    }
    for (auto& s : *found)
      if (s.source == kind) out.push_back({s.segment.start_ms / 1000.0, std::move(s.segment.samples)});
  };
  for (std::size_t at = 0; at + kFrame <= track.size(); at += kFrame) {
    const auto frame = std::span<const float>(track).subspan(at, kFrame);
    take(mic ? (*detector)->process(frame, other) : (*detector)->process(other, frame));
  }
  take((*detector)->flush());
  return out;
}

}  // namespace corvane::test::capture
