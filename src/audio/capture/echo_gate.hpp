#pragma once
// The echo gate of channel mode: removes microphone segments that are the
// far end heard again through the speakers (what echo cancellation left),
// so that remote speech is not transcribed a second time as the local
// user's. It runs on each batch of channel segments before they are sent.
//
// It judges a microphone segment by what it holds: the share of its sound
// (its energy) that lies where the far end was sounding. That is inside the
// loud part of a system segment, stretched by the echo's tail, or inside
// the system speech still going on. Half or more: the segment is the far
// end again and is dropped. So a local sentence is kept however promptly
// the far end answers it or it answers the far end (the two only touch),
// and an echo, which lies wholly under the far end's speech, is dropped.
// System segments always pass and are remembered for 10 s.
// Pipeline thread only. Log target "app_lib::audio::echo_gate".
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "audio/capture/vad/channel.hpp"

namespace corvane::audio::capture {

struct EchoGateHistory {
  std::optional<double> last_system_end_ms;  // the largest end of a system segment seen
  // The loud part of each system segment, (start_ms, end_ms), arrival order.
  std::deque<std::pair<double, double>> system_spans;
};

// Records the batch's system segments in the history, then filters the batch
// in place (kept segments keep their order). `open_system_start_ms` is where
// the system speech still going on began (on the detectors' clock), if the
// system detector is inside one. Answers how many were dropped.
std::size_t echo_gate_filter_segments(EchoGateHistory& history, std::vector<vad::ChannelSegment>& batch,
                                      std::optional<double> open_system_start_ms);

}  // namespace corvane::audio::capture
