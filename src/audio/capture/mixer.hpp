#pragma once
// The mixer ring: holds the microphone and the system track between their
// arrival and their mixing, cuts both into windows of 600 ms and keeps them
// aligned.
//
// Two modes. Legacy: samples are appended as they come and a window is
// taken as soon as either track has one (the short side padded with
// silence). Sample clock: each track is measured against its own chunk
// timestamps (the capture instant after a chunk's last sample); a track
// that stops delivering is padded with silence so that the other keeps
// flowing, and a slow drift between them is corrected by inserting silence
// into the lagging track. Silence is taken back only where a track's own
// audio turns out to belong (below), never by discarding that audio.
//
// A track that stops delivering after it had delivered is often only late
// (a stalled sound server or a program that was stopped hands its backlog
// over afterwards, one track's seconds before the other's). So its silence
// is held back, not placed, while the other track's queue has room or the
// track has been silent for less than kAbsentAfterS of real time (when the
// chunks were handed over; a pause in the feed of both tracks restarts
// that count): when the track comes back, its audio goes where its own
// timestamps put it (right after its last audio, or a gap later when the
// server lost that much, the gap then padded), and until then the other
// queue may hold more than its room. Only when the other queue would
// overflow and the track has stayed silent that long is the held silence
// placed, so that the other track flows on; audio arriving after that
// stands for silence that was already mixed, so it follows it and the other
// track is padded to match (the timeline grows; nothing is thrown away).
//
// A track that delivers again after a hole in its own capture (its chunk's
// timestamps start later than its last audio ended: the sound server
// stalled or was restarted, a stream was reopened) gets silence for the
// hole, so that its audio stays where it was captured. When both tracks
// had the hole (a stalled or restarted server), both get that silence, and
// the meeting's timeline keeps the wall clock's time. The timestamps are on
// the recording's active time (the recording state takes its pauses out),
// so a pause is no hole.
//
// Queues hold at most 8 windows (4.8 s) of audio the other track cannot
// match yet; the oldest samples of an overflowing queue are dropped and
// counted. On the sample clock the silence of an absent track is placed
// before that, and a queue may hold more only by the silence of a hole it
// has queued (up to kMaxDisagreementS): the other track's clock shows the
// same hole a moment later, and cutting that silence would put one track's
// audio seconds off the other's. Pipeline thread only.
//
// The echo canceller's feed (sample clock): the ring alone places stalls and
// drift on the meeting's timeline, so the canceller and the channel
// detectors take both tracks from it, in equal spans as they lie there
// (`take_aligned`), rather than placing the stall a second time themselves.
// Log target "app_lib::audio::pipeline".
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "audio/capture/chunk.hpp"
#include "audio/capture/sample_fifo.hpp"

namespace corvane::audio::capture {

struct SourceClock {
  std::optional<double> base_time;  // capture time of the first sample
  std::optional<double> last_time;  // timestamp of the latest chunk
  std::deque<std::pair<double, std::int64_t>> anchors;  // (time, drift in samples), last 0.5 s
  std::uint64_t received = 0;
  std::uint64_t padded = 0;
  std::uint64_t refundable_pad = 0;
  std::uint64_t refunded = 0;
  std::uint64_t debt = 0;
  // Silence put where the track's own capture has a hole (its chunk starts
  // later than its previous one ended): its clock counts it as delivered.
  std::uint64_t filled = 0;
  // Silence of holes (its own, or found when it came back from an absence)
  // still in the queue, at most: the queue may hold that much more than its
  // room while the other track's clock has not shown the hole yet.
  std::uint64_t hole_queued = 0;
  std::uint64_t absent_episodes = 0;
  // When the track last handed audio over (real time, seconds).
  std::optional<double> last_arrival;
  // The current absence (of a track that had delivered): silence owed but
  // not placed, and silence placed in the queue.
  std::uint64_t held = 0;
  std::uint64_t absence_pad = 0;
  // After an absence whose silence was mixed already: silence the other
  // track gets as this track's backlog comes in.
  std::uint64_t catch_up = 0;
  // The other track's samples since this track last delivered.
  std::uint64_t other_since = 0;
  bool absent = true;
};

class MixerRing {
 public:
  static constexpr std::uint32_t kWindowMs = 600;
  static constexpr std::uint64_t kWindowsHeld = 8;
  // The most silence of holes a queue holds beyond its room (a stall of the
  // sound server longer than this is cut short).
  static constexpr std::uint64_t kMaxDisagreementS = 600;

  MixerRing(std::uint32_t sample_rate, bool sample_clock);

  // `arrived`: when the chunk was handed over, in seconds on a steady clock
  // both tracks share.
  void push_samples(TrackKind source, std::span<const float> samples, double timestamp, double arrived);
  // Sample clock: both queues hold a window; legacy: either does.
  bool window_ready() const;
  // A microphone and a system window of exactly `window()` samples each.
  std::optional<std::pair<std::vector<float>, std::vector<float>>> take_window();

  // The stop flush's ring tail (sample clock): pads the shorter queue to the
  // longer one and takes up to one window of both; nothing once empty.
  std::optional<std::pair<std::vector<float>, std::vector<float>>> take_tail_window();
  // Legacy rules for a drain: a full window, all that is left padded with
  // zeros, or zeros; nothing once both are empty.
  std::optional<std::pair<std::vector<float>, std::vector<float>>> take_legacy_window();

  // Sample clock: appends to `mic` and `sys` the part of both queues the
  // echo canceller has not had yet, as far as both tracks reach and at most
  // `most` samples: equal spans at the same places on the timeline, the
  // ring's padding included. The silence matching a track that has not
  // delivered yet goes only as far as the windows ready to be taken (until
  // the stop flush's `pad_tail`). Answers how many samples each side got.
  std::size_t take_aligned(std::vector<float>& mic, std::vector<float>& sys, std::size_t most);
  // How far the canceller's stream runs ahead of the timeline: samples the
  // ring took back off the front of a queue after handing them to the
  // canceller (a drift correction or an overflow), made up there with as
  // much silence on the other track so the two stay paired.
  std::uint64_t aligned_ahead() const { return aligned_ahead_; }
  // The stop flush: pads the shorter queue with silence to the longer one.
  void pad_tail();

  std::uint64_t window() const { return window_; }
  std::uint64_t capacity() const { return capacity_; }
  bool sample_clock() const { return sample_clock_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::size_t pending(TrackKind source) const { return queue(source).size(); }
  std::uint64_t dropped(TrackKind source) const {
    return source == TrackKind::Microphone ? mic_overflow_dropped_ : sys_overflow_dropped_;
  }
  const SourceClock& clock(TrackKind source) const { return source == TrackKind::Microphone ? mic_clock_ : sys_clock_; }
  std::uint64_t end_pad() const { return end_pad_; }
  std::uint64_t max_lead() const { return max_lead_; }
  // The larger of the two tracks' last timestamps, not below 0.
  double latest_timestamp() const;

  // "[MIXER] summary ..." once per ring (sample clock only).
  void log_summary(std::uint64_t mixed_samples_sent);

 private:
  // What of a queue the canceller has had: samples at its front already
  // handed out, and silence owed before its next ones.
  struct AlignedFeed {
    std::uint64_t handed = 0;
    std::uint64_t owed = 0;
  };
  const SampleFifo& queue(TrackKind s) const { return s == TrackKind::Microphone ? mic_q_ : sys_q_; }
  // The other track is absent: `n` samples of silence for it, held back
  // while it may still deliver them late, placed once it is committed.
  void absence_silence(SourceClock& o, SampleFifo& oq, std::uint64_t n);
  // A track that had been absent delivers `n` samples ending at `t`: its
  // absence's silence is made what the chunk's timestamps say is missing
  // (`o`, `oq`: the other track).
  void absence_ends(SourceClock& c, SampleFifo& q, AlignedFeed& feed, SourceClock& o, SampleFifo& oq,
                    std::uint64_t n, double t);
  // Up to `n` samples of `c`'s catch-up into the other track's queue.
  void pad_catch_up(SourceClock& c, SourceClock& o, SampleFifo& oq, std::uint64_t n);
  // Whether a track that had delivered may still hand its audio over late:
  // it has been silent for less than kAbsentAfterS of real time while the
  // ring was fed.
  bool may_still_deliver(const SourceClock& o) const;
  void correct_drift();
  void overflow();
  // `removed` samples went from the front of one queue (`feed`'s), while
  // the other queue's feed is `other`.
  void front_dropped(AlignedFeed& feed, AlignedFeed& other, std::uint64_t removed);
  // `n` samples went from the front of both queues (a window).
  void window_taken(std::uint64_t n);

  SourceClock mic_clock_, sys_clock_;
  SampleFifo mic_q_, sys_q_;
  std::uint64_t window_;
  std::uint64_t capacity_;
  std::uint64_t max_disagreement_;
  std::uint64_t mic_overflow_dropped_ = 0, sys_overflow_dropped_ = 0;
  std::uint64_t end_pad_ = 0;
  std::uint64_t max_lead_ = 0;
  AlignedFeed mic_feed_, sys_feed_;
  std::uint64_t aligned_ahead_ = 0;
  // Real time of the latest push, and since when the ring has been fed
  // without a pause.
  double arrived_ = 0.0;
  double fed_since_ = 0.0;
  std::uint32_t sample_rate_;
  bool sample_clock_;
  bool summary_logged_ = false;
  // The stop flush padded both queues: all that is queued is final.
  bool tail_padded_ = false;
};

// Sample-wise sum; a sum beyond +-1 becomes +-1. The result has the length
// of the longer input (a missing sample counts as 0).
std::vector<float> mix_window(std::span<const float> mic, std::span<const float> sys);

}  // namespace corvane::audio::capture
