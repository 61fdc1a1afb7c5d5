#pragma once

#include <algorithm>
#include <cstdint>

namespace corvane::platform::pulse {

// Gives each captured block its capture instant from the server's estimate.
//
// Estimates carry the delivery's scheduling jitter, and on a busy machine a
// block can reach us well after it was captured while its estimate says
// "just now"; the blocks after it come back to the true instants. So:
// - while estimates stay near where the previous block ended, blocks are kept
//   contiguous and the estimate only corrects slow drift;
// - a block never starts before the previous one ended (an estimate that far
//   back is stale timing);
// - a step forward is taken as a real gap (audio the server never delivered)
//   only once the estimates have stayed that far ahead for `kConfirmNs`, read
//   over that much time while the blocks came no faster than time passes, or
//   at once when the server said it lost data; the step taken is the smallest
//   lead seen meanwhile, since lateness only adds to it. A backlog (what a
//   server that stood still, or a program that was stopped, hands over at
//   once) comes right after the audio before it: it is that audio's
//   continuation, however long it takes to read, and the watch for a gap
//   starts over behind it.
// Not thread-safe: one stream's callbacks run on one thread.
class CaptureClock {
 public:
  static constexpr std::int64_t kJumpNs = 30'000'000;
  static constexpr std::int64_t kConfirmNs = 1'000'000'000;
  static constexpr std::int64_t kDriftShare = 16;

  explicit CaptureClock(std::uint32_t rate = 0) : rate_(rate) {}
  void set_rate(std::uint32_t rate) { rate_ = rate; }

  // The server dropped or never had data before the next block.
  void mark_lost() { lost_ = true; }

  // The capture instant of a block of `frames` whose estimate is
  // `estimate_ns`, read at `read_ns`.
  std::uint64_t place(std::uint64_t estimate_ns, std::uint64_t frames, std::uint64_t read_ns) {
    std::uint64_t at = estimate_ns;
    if (next_ns_ != 0) {
      const std::int64_t lead = static_cast<std::int64_t>(estimate_ns - next_ns_);
      at = next_ns_;
      if (lead >= kJumpNs) {
        // Blocks that came faster than time passes (by a quarter, beyond a
        // jump's worth of jitter) are a backlog: the watch starts over.
        const std::uint64_t read_for = confirming_ ? read_ns - confirm_from_ns_ : 0;
        if (!confirming_ || watched_ns_ > read_for + read_for / 4 + static_cast<std::uint64_t>(kJumpNs)) {
          confirming_ = true;
          confirm_from_ns_ = read_ns;
          watched_ns_ = 0;
          min_lead_ = lead;
        }
        min_lead_ = std::min(min_lead_, lead);
        watched_ns_ += static_cast<std::uint64_t>(duration_ns(frames));
        if (lost_ || read_ns - confirm_from_ns_ >= static_cast<std::uint64_t>(kConfirmNs)) {
          at = next_ns_ + static_cast<std::uint64_t>(min_lead_);
          confirming_ = false;
        }
      } else {
        confirming_ = false;
        if (lead > -kJumpNs) at = next_ns_ + lead / kDriftShare;
      }
    }
    lost_ = false;
    next_ns_ = at + duration_ns(frames);
    return at;
  }

 private:
  std::int64_t duration_ns(std::uint64_t frames) const {
    return static_cast<std::int64_t>(frames * 1'000'000'000ull / (rate_ ? rate_ : 1));
  }

  std::uint32_t rate_;
  std::uint64_t next_ns_ = 0;   // where the previous block ended
  bool confirming_ = false;          // estimates have stayed a jump ahead since `confirm_from_ns_`
  std::uint64_t confirm_from_ns_ = 0;  // when the first of them was read
  std::int64_t min_lead_ = 0;        // the smallest lead seen meanwhile
  std::uint64_t watched_ns_ = 0;     // the audio of the blocks read meanwhile
  bool lost_ = false;
};

}  // namespace corvane::platform::pulse
