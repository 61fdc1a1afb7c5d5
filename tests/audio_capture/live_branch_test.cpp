// The live branch: the microphone conditioning (high-pass, loudness
// normaliser with its gain ceiling, look-ahead limiter) and the thread that
// drains a track's live queue into the pipeline, with its send errors.
#include "audio/capture/live_branch.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "audio/capture/audio_processing.hpp"
#include "pipeline_support.hpp"

namespace cap = corvane::audio::capture;
using cap::PipelineChunk;
using cap::TrackKind;
using corvane::test::rms_of;
using corvane::test::capture::sine;
using namespace std::chrono_literals;

TEST(HighPassFilter, CoefficientAndDcRemoval) {
  cap::HighPassFilter f(80.0f, 16000.0f);
  EXPECT_NEAR(f.alpha(), 0.969541f, 1e-6f);
  auto out = f.process(std::vector<float>(16000, 0.5f));
  EXPECT_LT(std::fabs(out.back()), 1e-4f);
}

// A 1 kHz tone's loudness is its RMS level (K-weighting is flat there):
// amplitude a gives about 20 log10(a / sqrt 2) LUFS.
TEST(LoudnessNormalizer, GainFollowsLoudnessUpToItsCeiling) {
  struct Case {
    const char* name;
    float amplitude;
    float gain;
  };
  for (const auto& c : std::vector<Case>{
           {"-33 LUFS is raised by 10 dB", 0.02239f * 1.4142f, 3.16f},
           {"-70 LUFS stops at the +20 dB ceiling", 0.000316f * 1.4142f, cap::LoudnessNormalizer::kMaxGain},  // not 10^(47/20)
       }) {
    auto n = cap::LoudnessNormalizer::create(1, 16000);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ((*n)->gain(), 1.0f);
    const auto tone = sine(1000, 16000 * 5, c.amplitude);
    auto out = (*n)->process(tone);
    EXPECT_NEAR((*n)->gain(), c.gain, c.gain * 0.05f) << c.name;
    EXPECT_EQ(out.size(), tone.size());
  }
}

TEST(LoudnessNormalizer, DelaysBy10msAndLimitsPeaks) {
  auto n = cap::LoudnessNormalizer::create(1, 16000);
  ASSERT_TRUE(n.ok());
  std::vector<float> in(400, 0.1f);
  in[10] = 0.99f;
  auto out = (*n)->process(in);
  for (std::size_t i = 0; i < 160; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  EXPECT_FLOAT_EQ(out[160], 0.1f);
  EXPECT_NEAR(out[170], cap::LoudnessNormalizer::kPeakCeiling, 1e-6f);
}

namespace {

struct Sent {
  std::mutex mu;
  std::vector<PipelineChunk> chunks;
  std::vector<cap::AudioError> lost;
};

}  // namespace

// Queued chunks are all sent, in order, also those still queued when the
// branch stops; system audio passes unchanged; the pipeline sees the
// capture instant after each chunk's last sample.
TEST(LiveBranch, DrainsTheQueueIntoThePipeline) {
  for (TrackKind kind : {TrackKind::System, TrackKind::Microphone}) {
    auto sent = std::make_shared<Sent>();
    cap::LiveBranchHooks hooks;
    hooks.send_to_pipeline = [sent](PipelineChunk c) {
      std::lock_guard lk(sent->mu);
      sent->chunks.push_back(std::move(c));
      return corvane::ok_status();
    };
    auto queue = std::make_shared<cap::LiveQueue>(kind, nullptr);
    for (int i = 0; i < 50; ++i) queue->push({std::vector<float>(320, 0.25f), 10.0 + i * 0.02, 0.0});
    auto branch = cap::live_branch_start(queue, "Test Device", kind, hooks);
    branch->stop();
    std::lock_guard lk(sent->mu);
    ASSERT_EQ(sent->chunks.size(), 50u);
    for (std::size_t i = 0; i < 50; ++i) {
      EXPECT_EQ(sent->chunks[i].chunk_id, i);
      EXPECT_EQ(sent->chunks[i].source, kind);
      EXPECT_NEAR(sent->chunks[i].timestamp, 10.0 + i * 0.02 + 0.02, 1e-9);
    }
    if (kind == TrackKind::System) EXPECT_EQ(sent->chunks[7].samples, std::vector<float>(320, 0.25f));
    else EXPECT_EQ(sent->chunks[0].samples[0], 0.0f);  // the limiter's look-ahead
  }
}

TEST(LiveBranch, SendErrorsReachTheRecordingAsAPipelineLoss) {
  struct Case {
    const char* text;
    std::optional<cap::AudioError> lost;
  };
  for (const auto& c : std::vector<Case>{{"Audio pipeline not ready", std::nullopt},
                                         {"sending on a channel closed: queue full", cap::AudioError::ChannelClosed},
                                         {"queue full", cap::AudioError::BufferOverflow},
                                         {"something else", cap::AudioError::ProcessingFailed}}) {
    auto sent = std::make_shared<Sent>();
    cap::LiveBranchHooks hooks;
    hooks.send_to_pipeline = [&c](PipelineChunk) -> corvane::Status { return corvane::Error::failed(c.text); };
    hooks.pipeline_lost = [sent](cap::AudioError e) {
      std::lock_guard lk(sent->mu);
      sent->lost.push_back(e);
    };
    auto queue = std::make_shared<cap::LiveQueue>(TrackKind::System, nullptr);
    queue->push({std::vector<float>(320, 0.1f), 1.0, 0.0});
    cap::live_branch_start(queue, "Test Device", TrackKind::System, hooks)->stop();
    std::lock_guard lk(sent->mu);
    if (c.lost) {
      ASSERT_EQ(sent->lost.size(), 1u) << c.text;
      EXPECT_EQ(sent->lost[0], *c.lost) << c.text;
    } else {
      EXPECT_TRUE(sent->lost.empty()) << c.text;
    }
  }
}
