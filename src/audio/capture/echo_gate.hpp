#pragma once
// The echo gate of channel mode: removes microphone segments that are the
// far end heard again through the speakers (what echo cancellation left),
// so that remote speech is not transcribed a second time as the local
// user's. It runs on each batch of channel segments before they are sent.
// A microphone segment is dropped while the system side is speaking, when
// it overlaps recent system speech by half its length or more, or when it
// starts within 100 ms after the last system speech ended. System segments
// always pass and are remembered for 10 s.
// Pipeline thread only. Log target "app_lib::audio::echo_gate".
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "audio/capture/vad/channel.hpp"

namespace corvane::audio::capture {

struct EchoGateHistory {
  std::optional<double> last_system_end_ms;
  std::deque<std::pair<double, double>> system_spans;  // (start_ms, end_ms), arrival order
};

// Records the batch's system segments in the history, then filters the batch
// in place (kept segments keep their order). Answers how many were dropped.
std::size_t echo_gate_filter_segments(EchoGateHistory& history, std::vector<vad::ChannelSegment>& batch,
                                      bool system_active);

}  // namespace corvane::audio::capture
