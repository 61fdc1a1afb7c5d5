// The 30 s path timeline and the per-signal timeline on synthetic activity.
#include <gtest/gtest.h>

#include <cmath>

#include "diarize/log.hpp"
#include "diarize/timeline.hpp"
#include "diarize_test_util.hpp"

using namespace diarize;

namespace {

constexpr std::size_t kDim = 128;

SegmentorParams identity_params(std::size_t dim) {
  SegmentorParams p;
  p.plda.dim_in = p.plda.dim_out = p.plda.lda_dim = dim;
  p.plda.mean1.assign(dim, 0.0f);
  p.plda.mean2.assign(dim, 0.0f);
  p.plda.mu.assign(dim, 0.0f);
  p.plda.lda = MatrixF(dim, dim);
  p.plda.tr = MatrixF(dim, dim);
  for (std::size_t i = 0; i < dim; ++i) p.plda.lda.at(i, i) = p.plda.tr.at(i, i) = 1.0f;
  auto phi = phi_table();
  p.phi.assign(phi.begin(), phi.end());
  return p;
}

// A record of speaker `who` (embedding along axis who) in window `w`, active
// over frames [a, b) of the window.
SpeakerWindowEmbedding record(int who, std::uint64_t w, std::size_t a, std::size_t b, std::uint64_t slot = 0) {
  SpeakerWindowEmbedding r;
  r.embedding.assign(kDim, 0.01f);
  for (std::size_t t = 0; t < kDim / 2; ++t) r.embedding[static_cast<std::size_t>(who) * kDim / 2 + t] = 1.0f;
  r.embedding[w % kDim] += 0.05f;  // a little spread between records
  r.activity.assign(589, 0.0f);
  for (std::size_t f = a; f < b && f < 589; ++f) r.activity[f] = 1.0f;
  r.window_index = w;
  r.local_speaker = slot;
  r.clean_fraction = 0.5f;
  return r;
}

struct Progress {
  std::vector<std::uint32_t> percents;
  ProgressFn fn() {
    return [this](std::uint32_t p, const std::string&) { percents.push_back(p); };
  }
};

}  // namespace

TEST(SpeakerTimeline, EmptyInputReturnsAtOnce) {
  Progress prog;
  auto out = build_speaker_timeline(identity_params(kDim), {}, 12.345625, prog.fn(), [] { return false; });
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->segments.empty());
  EXPECT_DOUBLE_EQ(out->duration_seconds, 12.346);
  EXPECT_EQ(out->num_speakers, 0u);
  EXPECT_TRUE(prog.percents.empty());
}

TEST(SpeakerTimeline, TwoSpeakersOnTheGrid) {
  // Windows 0..29 s: speaker A in the first frames of each window, B in the last.
  std::vector<SpeakerWindowEmbedding> recs;
  for (std::uint64_t w = 0; w < 30; ++w) {
    recs.push_back(record(0, w, 0, 200, 0));
    recs.push_back(record(1, w, 300, 589, 1));
  }
  Progress prog;
  auto out = build_speaker_timeline(identity_params(kDim), recs, 38.5, prog.fn(), {});
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(prog.percents, (std::vector<std::uint32_t>{70, 85, 100}));
  EXPECT_EQ(out->num_speakers, 2u);
  EXPECT_EQ(out->total_embeddings, 60u);
  ASSERT_FALSE(out->segments.empty());
  for (std::size_t i = 1; i < out->segments.size(); ++i) {
    EXPECT_LE(out->segments[i - 1].start_seconds, out->segments[i].start_seconds);
    EXPECT_LE(out->segments[i - 1].end_seconds, out->segments[i].start_seconds + 1e-9);  // never overlapping
  }
  EXPECT_EQ(out->segments.front().label, "Speaker 1");
  EXPECT_DOUBLE_EQ(out->segments.front().start_seconds, 0.0);
  // The last run of speaker B reaches past the audio and ends at the duration.
  EXPECT_DOUBLE_EQ(out->segments.back().end_seconds, 38.5);
  EXPECT_EQ(out->segments.back().label, "Speaker 2");
}

TEST(SpeakerTimeline, AveragingOnsetAndTies) {
  // Window 0 and window 1 overlap in frames 58..588. Only window 0 has
  // speaker 0 there: averaged activity 0.5 reaches the onset threshold.
  std::vector<SpeakerWindowEmbedding> recs{record(0, 0, 100, 200), record(0, 1, 300, 310)};
  auto out = build_speaker_timeline(identity_params(kDim), recs, 12.0, {}, {});
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->num_speakers, 1u);
  ASSERT_EQ(out->segments.size(), 2u);
  EXPECT_DOUBLE_EQ(out->segments[0].start_seconds, round3(100 * kFrameSeconds));
  EXPECT_DOUBLE_EQ(out->segments[0].end_seconds, round3(200 * kFrameSeconds));
  SegmentorParams strict = identity_params(kDim);
  strict.onset_threshold = 0.6f;
  auto out2 = build_speaker_timeline(strict, recs, 12.0, {}, {});
  ASSERT_TRUE(out2.ok());
  // Frames covered by both windows now fall below the threshold.
  for (const auto& s : out2->segments) EXPECT_GE(s.start_seconds, 58 * kFrameSeconds - 1e-9);
}

TEST(SpeakerTimeline, GapFillingAndMedianFilter) {
  // Speaker 0 active in frames [0,100), a 6-frame gap, [106,200), a 7-frame
  // gap, [207,300).
  auto make = [] {
    SpeakerWindowEmbedding r = record(0, 0, 0, 0);
    for (std::size_t f = 0; f < 300; ++f) r.activity[f] = (f >= 100 && f < 106) || (f >= 200 && f < 207) ? 0.0f : 1.0f;
    return std::vector<SpeakerWindowEmbedding>{r};
  };
  SegmentorParams p = identity_params(kDim);
  auto plain = build_speaker_timeline(p, make(), 10.0, {}, {});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->segments.size(), 3u);
  p.min_duration_off = 0.1;  // 5.89 frames -> 6
  auto filled = build_speaker_timeline(p, make(), 10.0, {}, {});
  ASSERT_TRUE(filled.ok());
  ASSERT_EQ(filled->segments.size(), 2u);
  EXPECT_DOUBLE_EQ(filled->segments[0].end_seconds, round3(200 * kFrameSeconds));
  // A 3-frame median filter removes a 1-frame blip; width 1 does nothing.
  auto blip = [] {
    SpeakerWindowEmbedding r = record(0, 0, 0, 100);
    r.activity[300] = 1.0f;
    return std::vector<SpeakerWindowEmbedding>{r};
  };
  SegmentorParams m = identity_params(kDim);
  m.median_filter_frames = 1;
  EXPECT_EQ(build_speaker_timeline(m, blip(), 10.0, {}, {})->segments.size(), 2u);
  m.median_filter_frames = 2;
  EXPECT_EQ(build_speaker_timeline(m, blip(), 10.0, {}, {})->segments.size(), 1u);
}

TEST(SpeakerTimeline, NonFiniteEmbeddingsAndCancellation) {
  std::vector<SpeakerWindowEmbedding> recs{record(0, 0, 0, 100), record(0, 1, 0, 100), record(0, 2, 0, 100)};
  recs[1].embedding[2] = NAN;
  std::vector<std::string> warns;
  set_log_callback([&](LogLevel l, std::string_view, std::string_view m) {
    if (l == LogLevel::Warn) warns.emplace_back(m);
  });
  auto out = build_speaker_timeline(identity_params(kDim), recs, 13.0, {}, {});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->rejected_embeddings, 1u);
  EXPECT_EQ(out->total_embeddings, 3u);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0],
            "[segmentor] rejecting 1 of 3 speaker embeddings with non-finite values (corrupt embedding model output)");
  for (auto& r : recs) r.embedding[0] = INFINITY;
  auto all_bad = build_speaker_timeline(identity_params(kDim), recs, 13.0, {}, {});
  set_log_callback({});
  ASSERT_FALSE(all_bad.ok());
  EXPECT_EQ(all_bad.error().message,
            "all 3 speaker embeddings are non-finite; aborting diarization (corrupt embedding model output)");

  std::vector<SpeakerWindowEmbedding> ok{record(0, 0, 0, 100)};
  int calls = 0;
  Progress prog;
  auto cancelled = build_speaker_timeline(identity_params(kDim), ok, 10.0, prog.fn(), [&] { return ++calls < 2; });
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is_cancelled());
  // Asked after 70 (true) and after 85 (false).
  EXPECT_EQ(prog.percents, (std::vector<std::uint32_t>{70, 85}));
}

TEST(PerSignalTimeline, EdgeFramesTurnLengthsAndAudio) {
  // Three windows 1 s apart; local speaker 0 of every window is speaker 0.
  const std::size_t n = 3;
  std::vector<WindowActivity> act(n, WindowActivity(589, {0.0f, 0.0f, 0.0f}));
  for (auto& w : act)
    for (std::size_t d = 0; d < 589; ++d) w[d][0] = 0.9f;
  ClusteringResult cl;
  cl.num_speakers = 1;
  for (std::uint64_t c = 0; c < n; ++c) cl.speaker_of_key[{c, 0}] = 0;
  cl.speaker_embeddings[0] = {1.0f, 2.0f};
  std::vector<float> samples(16000 * 12, 0.25f);
  PerSignalTimelineInput in;
  in.window_count = n;
  in.step_samples = 16000;
  in.stride = 1.0;
  in.activity = &act;
  in.clustering = &cl;
  in.samples = samples;
  in.duration_seconds = 12.0;
  auto segs = build_per_signal_timeline(in);
  ASSERT_EQ(segs.size(), 1u);
  // The first 58 frames have no coverage; the turn ends where counting ends.
  EXPECT_DOUBLE_EQ(segs[0].start_seconds, round3(58 * kFrameSeconds));
  EXPECT_EQ(segs[0].label, "Speaker 1");
  ASSERT_TRUE(segs[0].embedding.has_value());
  EXPECT_EQ(*segs[0].embedding, (std::vector<float>{1.0f, 2.0f}));
  ASSERT_TRUE(segs[0].audio.has_value());
  EXPECT_NEAR(static_cast<double>(segs[0].audio->size()),
              (segs[0].end_seconds - segs[0].start_seconds) * 16000.0, 40.0);

  // Turns of 5 frames are dropped, 6 frames kept.
  for (auto [frames, expected] : {std::pair<std::size_t, std::size_t>{5, 0}, {6, 1}}) {
    std::vector<WindowActivity> one(1, WindowActivity(589, {0.0f, 0.0f, 0.0f}));
    for (std::size_t d = 200; d < 200 + frames; ++d) one[0][d][0] = 1.0f;
    ClusteringResult c1;
    c1.num_speakers = 1;
    c1.speaker_of_key[{0, 0}] = 0;
    PerSignalTimelineInput i1 = in;
    i1.window_count = 1;
    i1.activity = &one;
    i1.clustering = &c1;
    EXPECT_EQ(build_per_signal_timeline(i1).size(), expected) << frames << " frames";
  }
}

TEST(SpeakerTimeline, TiesGoToTheHigherSpeakerAndStartsKeepSpeakerOrder) {
  // Windows 10 s apart (no overlap). A in frames [0,100), B in [300,400); in
  // window 0 both also hold frames [150,160) with equal activity.
  std::vector<SpeakerWindowEmbedding> recs;
  for (std::uint64_t w = 0; w < 300; w += 10) {
    auto a = record(0, w, 0, 100, 0);
    auto b = record(1, w, 300, 400, 1);
    if (w == 0) {
      for (std::size_t f = 150; f < 160; ++f) a.activity[f] = b.activity[f] = 1.0f;
    }
    recs.push_back(a);
    recs.push_back(b);
  }
  auto out = build_speaker_timeline(identity_params(kDim), recs, 300.0, {}, {});
  ASSERT_TRUE(out.ok()) << out.error().message;
  ASSERT_EQ(out->num_speakers, 2u);
  ASSERT_GE(out->segments.size(), 3u);
  EXPECT_EQ(out->segments[0].speaker_index, 0u);
  EXPECT_EQ(out->segments[1].speaker_index, 1u);
  EXPECT_DOUBLE_EQ(out->segments[1].start_seconds, round3(150 * kFrameSeconds));
  EXPECT_DOUBLE_EQ(out->segments[1].end_seconds, round3(160 * kFrameSeconds));
}

TEST(PerSignalTimeline, TiesGapsAndLeadingSilence) {
  auto run = [](const std::vector<std::pair<std::size_t, std::size_t>>& runs, double min_off, bool two_locals) {
    std::vector<WindowActivity> act(1, WindowActivity(589, {0.0f, 0.0f, 0.0f}));
    for (auto [a, b] : runs)
      for (std::size_t d = a; d < b; ++d) {
        act[0][d][0] = 0.9f;
        if (two_locals) act[0][d][1] = 0.9f;
      }
    ClusteringResult cl;
    cl.num_speakers = two_locals ? 2 : 1;
    cl.speaker_of_key[{0, 0}] = 0;
    if (two_locals) cl.speaker_of_key[{0, 1}] = 1;
    std::vector<float> samples(160000, 0.0f);
    PerSignalTimelineInput in;
    in.window_count = 1;
    in.step_samples = 16000;
    in.activity = &act;
    in.clustering = &cl;
    in.samples = samples;
    in.duration_seconds = 10.0;
    in.min_duration_off = min_off;
    return build_per_signal_timeline(in);
  };
  // Equal weighted sums: the lower speaker index holds the frames.
  const auto tie = run({{100, 300}}, 0.0, true);
  ASSERT_EQ(tie.size(), 1u);
  EXPECT_EQ(tie[0].speaker_index, 0u);
  // 0.5 s fills gaps of 29 frames, not 30.
  EXPECT_EQ(run({{100, 200}, {229, 300}}, 0.5, false).size(), 1u);
  EXPECT_EQ(run({{100, 200}, {230, 300}}, 0.5, false).size(), 2u);
  EXPECT_EQ(run({{100, 200}, {229, 300}}, 0.0, false).size(), 2u);
  // 2.0 s (118 frames): the leading silence before frame 100 counts as a gap.
  const auto lead = run({{100, 300}}, 2.0, false);
  ASSERT_EQ(lead.size(), 1u);
  EXPECT_DOUBLE_EQ(lead[0].start_seconds, 0.0);
}
