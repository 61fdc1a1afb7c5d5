#pragma once
// The echo gate of channel mode: removes microphone segments that are the
// far end heard again through the speakers (what echo cancellation left),
// so that remote speech is not transcribed a second time as the local
// user's. It runs on each batch of channel segments before they are sent.
//
// It judges a microphone segment by what it holds. First, where its sound
// lies: the share of its energy inside the loud part of a system segment,
// stretched by the echo's tail, or inside the system speech still going on.
// Under half: the segment is kept (a local sentence just before or after the
// far end's only touches it). Half or more: the segment was heard while the
// far end sounded, and what the echo canceller did to the microphone there
// decides. An echo is the far end's own sound, which the canceller takes
// away: almost nothing of what the microphone heard comes out. The user's
// voice is not the far end's: the canceller lets it through, with a headset
// (no echo at all) nearly whole, over the speakers with the echo taken out.
// So a segment of which the canceller kept a fair share is the user
// speaking over the far end and is kept; one it emptied is dropped. Without
// a record of the canceller (none runs, or the record is gone) the place
// alone decides, as an echo would be judged.
// System segments always pass and are remembered for 10 s.
// Pipeline thread only. Log target "app_lib::audio::echo_gate".
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "audio/capture/vad/channel.hpp"

namespace corvane::audio::capture {

// What the echo canceller did to the microphone, per 10 ms frame of the
// stream the microphone's detector reads (so on the detectors' clock): the
// energy of the microphone's samples that went in, of those that came out,
// and of the far end's samples given with them, for the last 32 s. Its
// storage is allocated once, at construction.
class CancellerTrace {
 public:
  CancellerTrace();
  // One stretch of the canceller's input, its output and the far end's
  // samples given with it (as many of each; the far end short is silence).
  void record(std::span<const float> in, std::span<const float> out, std::span<const float> far);
  struct Heard {
    double in = 0.0, out = 0.0;  // the energy into and out of the canceller
    // How closely the microphone's loudness followed the far end's: the
    // largest correlation of their log-energy envelopes with the far end
    // leading by 0 to 300 ms (an echo's delay).
    double far_likeness = 0.0;
  };
  // Over the frames that start inside [from_ms, to_ms); nothing when any of
  // them is not recorded, or no longer held.
  std::optional<Heard> heard(double from_ms, double to_ms) const;

 private:
  std::vector<float> in_, out_, far_;  // rings of frames
  std::uint64_t frames_ = 0;           // whole frames recorded
  double part_in_ = 0.0, part_out_ = 0.0, part_far_ = 0.0;
  std::size_t part_samples_ = 0;
};

struct EchoGateHistory {
  std::optional<double> last_system_end_ms;  // the largest end of a system segment seen
  // The loud part of each system segment, (start_ms, end_ms), arrival order.
  std::deque<std::pair<double, double>> system_spans;
  CancellerTrace canceller;  // recorded by the pipeline where a canceller runs
};

// Records the batch's system segments in the history, then filters the batch
// in place (kept segments keep their order). `open_system_start_ms` is where
// the system speech still going on began (on the detectors' clock), if the
// system detector is inside one. Answers how many were dropped.
std::size_t echo_gate_filter_segments(EchoGateHistory& history, std::vector<vad::ChannelSegment>& batch,
                                      std::optional<double> open_system_start_ms);

}  // namespace corvane::audio::capture
