#pragma once
// Both tracks of a meeting through the real live path, fed from memory
// faster than real time: each track's live branch (the microphone's
// conditioning) into the pipeline with the real Silero model and the real
// echo canceller, the two tracks within 200 ms of each other as real
// devices deliver them. Optionally one track, or both, stalls as a stalled
// sound server makes them: its audio for a span lost (its capture instants
// jump), or delivered late in one burst.
#include <gtest/gtest.h>

#include <thread>

#include "audio/capture/channel_flags.hpp"
#include "audio/capture/live_branch.hpp"
#include "audio/capture/pipeline.hpp"
#include "audio/capture/vad/config.hpp"
#include "support/test_support.hpp"

namespace corvane::test::capture {

namespace cap = corvane::audio::capture;

struct Stall {
  enum class Side { Mic, System, Both };
  double at_s = 0;      // on the input's own time line
  double length_s = 0;
  Side side = Side::Both;
  bool lost = true;     // false: delivered late, all at once
};

// What the pipeline sent on: speech to transcription, and the saved tracks.
struct LiveOutput {
  std::vector<cap::PipelineChunk> speech;
  std::vector<float> mixed, mic, post_aec;
};

inline LiveOutput run_live_pipeline(const std::vector<float>& mic, const std::vector<float>& system, bool channel_mode,
                                    std::optional<Stall> stall = std::nullopt) {
  using namespace std::chrono_literals;
  constexpr std::size_t kRate = 16000;
  TempDir dir;
  cap::vad::set_vad_config_path(dir.path());
  cap::reset_channel_flags();
  auto [speech_tx, speech_rx] = make_channel<cap::PipelineChunk>();
  auto [mixed_tx, mixed_rx] = make_channel<cap::PipelineChunk>();
  auto [mic_tx, mic_rx] = make_channel<cap::PipelineChunk>();
  auto [aec_tx, aec_rx] = make_channel<cap::PipelineChunk>();
  Sender<cap::PipelineChunk> state_sender;
  cap::PipelineHooks hooks;
  hooks.set_pipeline_sender = [&](Sender<cap::PipelineChunk> s) { state_sender = std::move(s); };
  cap::AudioPipelineManager manager(hooks);
  cap::PipelineStart start;
  start.outputs.transcription = speech_tx;
  start.outputs.mixed = mixed_tx;
  start.outputs.mic = mic_tx;
  start.outputs.mic_post_aec = aec_tx;
  start.mic = {"Virtual Microphone", audio::devices::ConnectionType::Unknown};
  start.system = {"Virtual Speaker", audio::devices::ConnectionType::Unknown};
  if (channel_mode) start.speaker_config = config::SpeakerIdentificationConfig{};
  EXPECT_TRUE(manager.start(std::move(start)).ok());
  speech_tx.reset();
  mixed_tx.reset();
  mic_tx.reset();
  aec_tx.reset();

  cap::LiveBranchHooks live;
  live.send_to_pipeline = [&state_sender](cap::PipelineChunk c) -> Status {
    if (!state_sender.send(std::move(c))) return Error::failed("channel closed");
    return ok_status();
  };
  auto mic_q = std::make_shared<cap::LiveQueue>(cap::TrackKind::Microphone, nullptr);
  auto sys_q = std::make_shared<cap::LiveQueue>(cap::TrackKind::System, nullptr);
  auto mic_branch = cap::live_branch_start(mic_q, "Virtual Microphone", cap::TrackKind::Microphone, live);
  auto sys_branch = cap::live_branch_start(sys_q, "Virtual Speaker", cap::TrackKind::System, live);
  constexpr std::size_t kChunk = 320;  // 20 ms, the tracks' usual block
  constexpr std::size_t kLockstep = 10 * kChunk;
  const double t0 = 1000.0;
  auto stalled = [&](Stall::Side side, std::size_t at) {
    if (!stall || (stall->side != side && stall->side != Stall::Side::Both)) return false;
    const double t = static_cast<double>(at) / kRate;
    return t + static_cast<double>(kChunk) / kRate > stall->at_s && t < stall->at_s + stall->length_s;
  };
  std::vector<cap::LiveChunk> held_mic, held_sys;  // a late delivery's audio
  for (std::size_t at = 0; at + kChunk <= std::max(mic.size(), system.size()); at += kChunk) {
    if (at % kLockstep == 0)
      while (mic_q->queued_samples() + sys_q->queued_samples() > 0) std::this_thread::sleep_for(100us);
    const double t = t0 + static_cast<double>(at) / kRate;
    auto piece = [&](const std::vector<float>& v) {
      std::vector<float> p(kChunk, 0.0f);
      for (std::size_t i = 0; i < kChunk && at + i < v.size(); ++i) p[i] = v[at + i];
      return p;
    };
    auto deliver = [&](Stall::Side side, cap::LiveQueue& q, std::vector<cap::LiveChunk>& held,
                       const std::vector<float>& v) {
      if (stalled(side, at)) {
        if (!stall->lost) held.push_back({piece(v), t, 0.0});
        return;
      }
      for (auto& c : held) q.push(std::move(c));
      held.clear();
      q.push({piece(v), t, 0.0});
    };
    deliver(Stall::Side::Mic, *mic_q, held_mic, mic);
    deliver(Stall::Side::System, *sys_q, held_sys, system);
  }
  mic_branch->stop();
  sys_branch->stop();
  EXPECT_TRUE(manager.flush(20s));
  state_sender.reset();
  EXPECT_TRUE(manager.stop(10s).has_value());
  LiveOutput out;
  while (auto c = speech_rx.try_recv()) out.speech.push_back(std::move(*c));
  auto gather = [](Receiver<cap::PipelineChunk>& r, std::vector<float>& into) {
    while (auto c = r.try_recv()) into.insert(into.end(), c->samples.begin(), c->samples.end());
  };
  gather(mixed_rx, out.mixed);
  gather(mic_rx, out.mic);
  gather(aec_rx, out.post_aec);
  return out;
}

}  // namespace corvane::test::capture
