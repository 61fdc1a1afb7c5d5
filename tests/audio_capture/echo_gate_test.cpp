// The echo gate against a table of batches: system activity, overlap with
// recent system speech (the batch's own included), the 100 ms tail hold-off,
// pruning of the history and the order of what is kept.
#include "audio/capture/echo_gate.hpp"

#include <gtest/gtest.h>

namespace cap = corvane::audio::capture;
using cap::TrackKind;

namespace {

cap::vad::ChannelSegment seg(TrackKind source, double start, double end) {
  return {{std::vector<float>(4, 0.1f), start, end, 0.9f}, source};
}
cap::vad::ChannelSegment mic(double s, double e) { return seg(TrackKind::Microphone, s, e); }
cap::vad::ChannelSegment sys(double s, double e) { return seg(TrackKind::System, s, e); }

}  // namespace

TEST(EchoGate, KeepsOrDropsMicrophoneSegmentsByTheRulesInOrder) {
  struct Case {
    const char* name;
    std::vector<cap::vad::ChannelSegment> history;  // an earlier batch
    std::vector<cap::vad::ChannelSegment> batch;
    bool system_active;
    std::vector<double> kept_starts;
  };
  for (const auto& c : std::vector<Case>{
           {"system segments always pass", {}, {sys(0, 1000), sys(2000, 3000)}, false, {0, 2000}},
           {"system active drops every mic segment", {}, {mic(5000, 6000), sys(0, 100), mic(9000, 9100)}, true, {0}},
           {"overlap with a later system segment of the same batch", {}, {mic(1000, 2000), sys(1400, 3000)}, false,
            {1400}},
           {"overlap of exactly half drops", {sys(1500, 2500)}, {mic(1000, 2000)}, false, {}},
           {"overlap of 0.49 keeps", {sys(1510, 2500)}, {mic(1000, 2000)}, false, {1000}},
           {"zero or negative length: measured as 1 ms, no overlap", {sys(990, 1010)}, {mic(1000, 1000), mic(1002, 995)},
            false, {1000, 1002}},
           {"99.9 ms after the system end drops", {sys(0, 1000)}, {mic(1099.9, 1500)}, false, {}},
           {"100 ms after the system end keeps", {sys(0, 1000)}, {mic(1100, 1500)}, false, {1100}},
           {"starting before the system end: only overlap counts", {sys(0, 1000)}, {mic(900, 1500)}, false, {900}},
       }) {
    cap::EchoGateHistory h;
    auto earlier = c.history;
    cap::echo_gate_filter_segments(h, earlier, false);
    auto batch = c.batch;
    const auto dropped = cap::echo_gate_filter_segments(h, batch, c.system_active);
    std::vector<double> starts;
    for (const auto& s : batch) starts.push_back(s.segment.start_ms);
    EXPECT_EQ(starts, c.kept_starts) << c.name;
    EXPECT_EQ(dropped, c.batch.size() - batch.size()) << c.name;
  }
}

TEST(EchoGate, ABatchWithoutMicSegmentsPrunesFromTheLastSystemEnd) {
  cap::EchoGateHistory h;
  std::vector<cap::vad::ChannelSegment> first{sys(0, 1000), sys(5000, 6000)};
  cap::echo_gate_filter_segments(h, first, false);
  std::vector<cap::vad::ChannelSegment> later{sys(30000, 31000)};
  cap::echo_gate_filter_segments(h, later, false);
  // Horizon 6000 - 10000 < 0 at the second batch: nothing pruned yet.
  EXPECT_EQ(h.system_spans.size(), 3u);
  std::vector<cap::vad::ChannelSegment> again{sys(40000, 41000)};
  cap::echo_gate_filter_segments(h, again, false);
  // Horizon 31000 - 10000: the two first spans go.
  EXPECT_EQ(h.system_spans.size(), 2u);
  EXPECT_EQ(*h.last_system_end_ms, 41000.0);
  // A microphone segment prunes relative to its own start.
  std::vector<cap::vad::ChannelSegment> far{mic(60000, 60500)};
  cap::echo_gate_filter_segments(h, far, false);
  EXPECT_TRUE(h.system_spans.empty());
  EXPECT_EQ(far.size(), 1u);
}
