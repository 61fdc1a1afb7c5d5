// The mixer ring: the mix itself, legacy windows and overflow, and the
// sample clock's absence padding and drift correction, driven the way the
// pipeline drives it (push, then take every ready window).
#include "audio/capture/mixer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace cap = corvane::audio::capture;
using cap::TrackKind;

namespace {

constexpr std::size_t kChunk = 1600;  // 100 ms
constexpr double kChunkS = 0.1;

struct Fed {
  cap::MixerRing ring{16000, true};
  std::vector<float> mixed;
  // Handed over as captured (in real time), unless `arrived` says when.
  void push(TrackKind k, std::size_t n, double t, float value, std::optional<double> arrived = std::nullopt) {
    ring.push_samples(k, std::vector<float>(n, value), t, arrived.value_or(t));
    while (auto w = ring.take_window()) {
      auto m = cap::mix_window(w->first, w->second);
      mixed.insert(mixed.end(), m.begin(), m.end());
    }
  }
};

}  // namespace

TEST(MixWindow, SumsAndHardClips) {
  struct Case {
    std::vector<float> mic, sys, out;
  };
  for (const auto& c : std::vector<Case>{{{0.8f}, {0.7f}, {1.0f}},
                                         {{-0.9f}, {-0.9f}, {-1.0f}},
                                         {{0.4f}, {0.5f}, {0.9f}},
                                         {{0.1f, 0.2f}, {0.3f}, {0.4f, 0.2f}}}) {
    auto out = cap::mix_window(c.mic, c.sys);
    ASSERT_EQ(out.size(), c.out.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.out[i]);
  }
}

TEST(MixerRing, LegacyWindowsPadTheShortSideAndOverflowDropsTheOldest) {
  cap::MixerRing ring(16000, false);
  ring.push_samples(TrackKind::Microphone, std::vector<float>(9600, 0.1f), 0, 0);
  ring.push_samples(TrackKind::System, std::vector<float>(100, 0.2f), 0, 0);
  auto w = ring.take_window();
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(w->second.size(), 9600u);
  EXPECT_EQ(w->second[99], 0.2f);
  EXPECT_EQ(w->second[100], 0.0f);
  EXPECT_FALSE(ring.take_window().has_value());

  cap::MixerRing full(16000, false);
  full.push_samples(TrackKind::Microphone, std::vector<float>(76801, 0.1f), 0, 0);
  EXPECT_EQ(full.dropped(TrackKind::Microphone), 1u);
  EXPECT_EQ(full.pending(TrackKind::Microphone), 76800u);
}

TEST(MixerRing, MicrophoneAloneFlowsWithSilenceForTheSystem) {
  Fed f;
  for (int i = 1; i <= 30; ++i) f.push(TrackKind::Microphone, kChunk, i * kChunkS, 0.25f);
  ASSERT_EQ(f.mixed.size(), 5u * 9600);
  for (float x : f.mixed) ASSERT_EQ(x, 0.25f);
  EXPECT_EQ(f.ring.clock(TrackKind::System).padded, 30u * kChunk);
}

// The system track stops delivering while the microphone runs on, then
// comes back: its audio lost meanwhile (its timestamps jump on) or handed
// over late in one burst (its timestamps run on from its last audio), after
// 3 s (its silence still held back) or 5 s (the silence placed once the
// microphone's queue ran out of room, so that the microphone flows on).
// Lost audio is silence in its place; late audio lies where its timestamps
// put it, or, once silence stood for it in the mix, follows that silence;
// no sample of either track is thrown away.
TEST(MixerRing, AnAbsentTracksAudioIsPlacedByItsTimestamps) {
  struct Case {
    const char* name;
    int absent_chunks;
    bool late;
    std::size_t alone;  // mixed samples of the microphone alone
  };
  for (const Case& c : std::vector<Case>{{"lost for 3 s", 30, false, 30 * kChunk},
                                         {"late by 3 s", 30, true, 0},
                                         {"lost for 5 s", 50, false, 50 * kChunk},
                                         {"late by 5 s", 50, true, 0}}) {
    SCOPED_TRACE(c.name);
    Fed f;
    double t = 0;
    auto both = [&](int chunks) {
      for (int i = 0; i < chunks; ++i) {
        t += kChunkS;
        f.push(TrackKind::Microphone, kChunk, t, 0.25f);
        f.push(TrackKind::System, kChunk, t, 0.5f);
      }
    };
    both(10);
    const double sys_last = t;
    const std::size_t before = f.mixed.size();
    for (int i = 0; i < c.absent_chunks; ++i) {
      t += kChunkS;
      f.push(TrackKind::Microphone, kChunk, t, 0.25f);
    }
    const auto& sys = f.ring.clock(TrackKind::System);
    EXPECT_TRUE(sys.absent);
    // Past the queue's room the microphone flows on; before it, it waits.
    EXPECT_EQ(f.mixed.size() > before, c.absent_chunks > 42);
    if (c.late)
      for (int i = 1; i <= c.absent_chunks; ++i) f.push(TrackKind::System, kChunk, sys_last + i * kChunkS, 0.5f, t);
    both(10);
    while (auto w = f.ring.take_tail_window()) {
      auto m = cap::mix_window(w->first, w->second);
      f.mixed.insert(f.mixed.end(), m.begin(), m.end());
    }
    EXPECT_FALSE(sys.absent);
    EXPECT_EQ(sys.absent_episodes, 1u);
    std::size_t mic_alone = 0, sys_alone = 0, paired = 0;
    for (float x : f.mixed) {
      mic_alone += x == 0.25f;
      sys_alone += x == 0.5f;
      paired += x == 0.75f;
    }
    EXPECT_EQ(mic_alone + paired, f.ring.clock(TrackKind::Microphone).received) << "the microphone, whole";
    EXPECT_EQ(sys_alone + paired, sys.received) << "the system, whole";
    EXPECT_EQ(f.ring.dropped(TrackKind::System) + f.ring.dropped(TrackKind::Microphone), 0u);
    if (c.absent_chunks < 42) EXPECT_EQ(mic_alone, c.alone) << "the late audio in its place";
    if (!c.late) EXPECT_EQ(mic_alone, c.alone) << "the lost audio is silence in its place";
  }
}

// A hole in a track's own capture (its timestamps jump on after a stall or
// a restart of the sound server) is silence in its place, on both tracks
// when both had it: the audio after it lies where it was captured, however
// long the hole and whichever track's clock shows it first. Nothing of
// either track is thrown away.
TEST(MixerRing, AHoleInTheCaptureIsSilenceInItsPlace) {
  struct Case {
    const char* name;
    double mic_hole_s;
    double sys_burst_s;  // the system's audio right after the hole's start, before its own hole
    double sys_hole_s;
    int sys_chunks_first;  // the system's chunks after its hole before the microphone's first
  };
  for (const Case& c : std::vector<Case>{{"both, 30 s, together", 30, 0, 30, 0},
                                         {"both, 3 s, the system first", 3, 0, 3, 5},
                                         {"both, 30 s, the system a second first", 30, 0, 30, 10},
                                         {"both, the system's clock shows it 5 s later", 30, 5, 25, 0},
                                         {"the system alone, 1 s", 0, 0, 1, 0}}) {
    SCOPED_TRACE(c.name);
    Fed f;
    double mic_t = 0, sys_t = 0;
    auto mic = [&](int chunks) {
      for (int i = 0; i < chunks; ++i) f.push(TrackKind::Microphone, kChunk, mic_t += kChunkS, 0.25f);
    };
    auto sys = [&](int chunks) {
      for (int i = 0; i < chunks; ++i) f.push(TrackKind::System, kChunk, sys_t += kChunkS, 0.5f);
    };
    auto chunks = [](double seconds) { return static_cast<int>(std::lround(seconds / kChunkS)); };
    for (int i = 0; i < 10; ++i) {
      mic(1);
      sys(1);
    }
    const double hole_at = mic_t;
    sys(chunks(c.sys_burst_s));  // handed over at once, as a stalled server's backlog
    mic_t += c.mic_hole_s;
    sys_t += c.sys_hole_s;
    sys(c.sys_chunks_first);
    mic(1);
    sys(1);
    // Both run on together to the end.
    while (mic_t < sys_t - 1e-9) mic(1);
    while (sys_t < mic_t - 1e-9) sys(1);
    for (int i = 0; i < 10; ++i) {
      mic(1);
      sys(1);
    }
    while (auto w = f.ring.take_tail_window()) {
      auto m = cap::mix_window(w->first, w->second);
      f.mixed.insert(f.mixed.end(), m.begin(), m.end());
    }
    auto samples = [](double seconds) { return static_cast<std::size_t>(std::llround(seconds * 16000)); };
    // The mix is as long as the timeline; where the tracks had their holes
    // they are silent, and nothing of either is thrown away.
    EXPECT_EQ(f.mixed.size(), samples(mic_t));
    EXPECT_EQ(f.ring.dropped(TrackKind::Microphone) + f.ring.dropped(TrackKind::System), 0u);
    const double sys_from = c.sys_burst_s, sys_to = c.sys_burst_s + c.sys_hole_s;  // after the hole's start
    const double both = std::max(0.0, std::min(c.mic_hole_s, sys_to) - std::max(0.0, sys_from));
    std::size_t silent = 0, mic_alone = 0, sys_alone = 0;
    for (std::size_t i = samples(hole_at); i < f.mixed.size(); ++i) {
      silent += f.mixed[i] == 0.0f;
      mic_alone += f.mixed[i] == 0.25f;
      sys_alone += f.mixed[i] == 0.5f;
    }
    EXPECT_EQ(silent, samples(both)) << "silence where both had the hole";
    EXPECT_EQ(mic_alone, samples(c.sys_hole_s - both));
    EXPECT_EQ(sys_alone, samples(c.mic_hole_s - both));
    EXPECT_EQ(f.ring.clock(TrackKind::Microphone).received, samples(mic_t - c.mic_hole_s));
    EXPECT_EQ(f.ring.clock(TrackKind::System).received, samples(sys_t - c.sys_hole_s));
  }
}

// The program stood still for 20 s while the sound server recorded on. When
// it runs again, the tracks' backlogs (the microphone's whole 20 s; the
// system's oldest 13 s, its newest 7 s dropped by the server) are handed
// over within moments, in bursts of seconds of one track, then the other,
// before both run on in real time. Each track's audio lies where it was
// captured: the mix is as long as the timeline, the system's 7 s are
// silence in its place, and nothing is thrown away or pushed later.
TEST(MixerRing, BacklogsHandedOverAfterAStandstillLieWhereTheyWereCaptured) {
  Fed f;
  double mic_t = 0, sys_t = 0, now = 0;
  auto mic = [&](int chunks) {
    for (int i = 0; i < chunks; ++i) f.push(TrackKind::Microphone, kChunk, mic_t += kChunkS, 0.25f, now += 0.001);
  };
  auto sys = [&](int chunks) {
    for (int i = 0; i < chunks; ++i) f.push(TrackKind::System, kChunk, sys_t += kChunkS, 0.5f, now += 0.001);
  };
  auto real_time = [&](int chunks) {
    for (int i = 0; i < chunks; ++i) {
      now = mic_t + kChunkS;
      mic(1);
      sys(1);
    }
  };
  real_time(20);
  now += 20.0;  // the standstill
  for (auto [mic_chunks, sys_chunks] : {std::pair{60, 40}, std::pair{60, 90}, std::pair{80, 0}}) {
    mic(mic_chunks);
    sys(sys_chunks);
  }
  sys_t += 7.0;  // the system's newest 7 s were dropped
  real_time(30);
  while (auto w = f.ring.take_tail_window()) {
    auto m = cap::mix_window(w->first, w->second);
    f.mixed.insert(f.mixed.end(), m.begin(), m.end());
  }
  auto samples = [](double seconds) { return static_cast<std::size_t>(std::llround(seconds * 16000)); };
  EXPECT_EQ(f.mixed.size(), samples(mic_t)) << "as long as the timeline";
  EXPECT_EQ(f.ring.dropped(TrackKind::Microphone) + f.ring.dropped(TrackKind::System), 0u);
  std::size_t silent = 0, mic_alone = 0, sys_alone = 0;
  for (float x : f.mixed) {
    silent += x == 0.0f;
    mic_alone += x == 0.25f;
    sys_alone += x == 0.5f;
  }
  EXPECT_EQ(mic_alone, samples(7.0)) << "the system's lost audio is silence in its place";
  EXPECT_EQ(silent + sys_alone, 0u);
}

// The system track loses `lost` samples while its timestamps run on: a lag
// of 480 samples (30 ms) is tolerated, 481 is corrected with silence.
TEST(MixerRing, DriftBeyond30msIsCorrected) {
  for (std::size_t lost : {480u, 481u}) {
    Fed f;
    double t = 0;
    for (int i = 0; i < 30; ++i) {
      t += kChunkS;
      f.push(TrackKind::Microphone, kChunk, t, 0.1f);
      f.push(TrackKind::System, i == 15 ? kChunk - lost : kChunk, t, 0.1f);
    }
    const auto& sys = f.ring.clock(TrackKind::System);
    const auto& mic = f.ring.clock(TrackKind::Microphone);
    // The microphone's first chunk padded the system (not there yet); the
    // system's first chunk, captured as early, takes that back, and the
    // drift step corrects the loss only past 480.
    EXPECT_EQ(sys.refunded, 0u) << lost;
    EXPECT_EQ(mic.refunded, 0u) << lost;
    EXPECT_EQ(sys.padded, lost > 480 ? lost : 0) << lost;
    EXPECT_EQ(f.ring.pending(TrackKind::Microphone), f.ring.pending(TrackKind::System) + (lost > 480 ? 0 : lost)) << lost;
  }
}

// The stop flush's tail: the shorter queue is padded to the longer one and
// taken in windows of at most 600 ms. (Timestamps 0 keep the drift step out.)
TEST(MixerRing, TailWindowsPadTheShorterQueue) {
  struct Case {
    std::size_t mic, sys;
    std::vector<std::size_t> windows;
    std::uint64_t end_pad;
  };
  for (const auto& c : std::vector<Case>{{100, 0, {100}, 100}, {20000, 20000, {9600, 9600, 800}, 0}}) {
    cap::MixerRing ring(16000, true);
    // Both tracks present and empty: the first push pads the absent side.
    ring.push_samples(TrackKind::Microphone, std::vector<float>(9600, 0.1f), 0, 0);
    ring.take_window();
    ring.push_samples(TrackKind::System, std::vector<float>(9600, 0.1f), 0, 0);
    ring.push_samples(TrackKind::Microphone, std::vector<float>(9600, 0.1f), 0, 0);
    ring.take_window();
    ASSERT_EQ(ring.pending(TrackKind::Microphone) + ring.pending(TrackKind::System), 0u);
    ring.push_samples(TrackKind::Microphone, std::vector<float>(c.mic, 0.1f), 0, 0);
    if (c.sys) ring.push_samples(TrackKind::System, std::vector<float>(c.sys, 0.1f), 0, 0);
    std::vector<std::size_t> sizes;
    while (auto w = ring.take_tail_window()) {
      EXPECT_EQ(w->first.size(), w->second.size());
      sizes.push_back(w->first.size());
    }
    EXPECT_EQ(sizes, c.windows);
    EXPECT_EQ(ring.end_pad(), c.end_pad);
  }
}

// The echo canceller's feed: equal spans of both queues as far as both
// reach, the padding included; when the ring drops the front of a queue
// after handing it out, the other track gets as much silence, so the two
// stay paired, and the feed counts itself that far ahead of the timeline.
TEST(MixerRing, TheCancellersFeedFollowsTheTimeline) {
  cap::MixerRing ring(16000, true);
  std::vector<float> mic, sys;
  // The system not yet there: padded; then its first sample 0.1 s in.
  ring.push_samples(TrackKind::Microphone, std::vector<float>(1600, 0.1f), 1000.1, 1000.1);
  ring.push_samples(TrackKind::System, std::vector<float>(3200, 0.2f), 1000.3, 1000.3);
  ring.push_samples(TrackKind::Microphone, std::vector<float>(800, 0.1f), 1000.15, 1000.15);
  EXPECT_EQ(ring.take_aligned(mic, sys, 500), 500u);  // at most what is asked
  EXPECT_EQ(ring.take_aligned(mic, sys, 100000), 1900u);  // as far as the microphone reaches
  EXPECT_EQ(mic, std::vector<float>(2400, 0.1f));
  std::vector<float> padded_sys(1600, 0.0f);
  padded_sys.insert(padded_sys.end(), 800, 0.2f);
  EXPECT_EQ(sys, padded_sys);
  EXPECT_EQ(ring.aligned_ahead(), 0u);

  // Unknown instants keep the system from being taken for absent: once it
  // has been silent for 2 s, the microphone's queue overflows, and 2,400
  // samples already handed out go.
  for (int i = 1; i <= 48; ++i)
    ring.push_samples(TrackKind::Microphone, std::vector<float>(1600, 0.3f), 0, 1000.3 + i * 0.05);
  EXPECT_EQ(ring.dropped(TrackKind::Microphone), 2400u);
  EXPECT_EQ(ring.aligned_ahead(), 2400u);
  ring.push_samples(TrackKind::System, std::vector<float>(4000, 0.2f), 0, 1002.75);
  mic.clear();
  sys.clear();
  ASSERT_EQ(ring.take_aligned(mic, sys, 100000), 2400u + 6400u);  // the system's silence, then what it had left
  EXPECT_EQ(std::vector<float>(sys.begin(), sys.begin() + 2400), std::vector<float>(2400, 0.0f));
  EXPECT_EQ(std::vector<float>(sys.begin() + 2400, sys.end()), std::vector<float>(6400, 0.2f));
  EXPECT_EQ(mic, std::vector<float>(8800, 0.3f));
}

// While a track has not delivered yet, the silence standing for it may still
// be taken back by its first audio, so the canceller gets that silence only
// with the window that takes it out of the queue. A system track whose first
// 0.5 s come at once, stamped from the recording's start, then reaches the
// canceller whole, from the start, and the feed stays on the timeline; one
// that never comes leaves the microphone flowing to the canceller window by
// window, and the stop flush's tail goes whole.
TEST(MixerRing, TheCancellerWaitsForTheSilenceOfATrackNotYetStarted) {
  {
    SCOPED_TRACE("the system's first audio belongs at the start");
    cap::MixerRing ring(16000, true);
    std::vector<float> mic, sys;
    for (int i = 1; i <= 5; ++i) {
      const double t = 1000.0 + i * kChunkS;
      ring.push_samples(TrackKind::Microphone, std::vector<float>(kChunk, 0.1f), t, t);
      EXPECT_EQ(ring.take_aligned(mic, sys, 100000), 0u);
    }
    ring.push_samples(TrackKind::System, std::vector<float>(5 * kChunk, 0.2f), 1000.5, 1000.5);
    EXPECT_EQ(ring.take_aligned(mic, sys, 100000), 5 * kChunk);
    EXPECT_EQ(mic, std::vector<float>(5 * kChunk, 0.1f));
    EXPECT_EQ(sys, std::vector<float>(5 * kChunk, 0.2f));
    EXPECT_EQ(ring.aligned_ahead(), 0u);
  }
  {
    SCOPED_TRACE("the system never comes");
    cap::MixerRing ring(16000, true);
    std::vector<float> mic, sys;
    std::vector<std::size_t> handed, windowed;  // after each chunk
    for (int i = 1; i <= 7; ++i) {
      const double t = 1000.0 + i * kChunkS;
      ring.push_samples(TrackKind::Microphone, std::vector<float>(kChunk, 0.1f), t, t);
      handed.push_back(ring.take_aligned(mic, sys, 100000) + (handed.empty() ? 0 : handed.back()));
      windowed.push_back(windowed.empty() ? 0 : windowed.back());
      while (auto w = ring.take_window()) windowed.back() += w->first.size();
    }
    EXPECT_EQ(handed, windowed);
    EXPECT_EQ(windowed.back(), ring.window());
    ring.pad_tail();
    EXPECT_EQ(handed.back() + ring.take_aligned(mic, sys, 100000), 7 * kChunk);
    EXPECT_EQ(mic, std::vector<float>(7 * kChunk, 0.1f));
    EXPECT_EQ(sys, std::vector<float>(7 * kChunk, 0.0f));
  }
}
