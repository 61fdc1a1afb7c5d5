#pragma once
// The truth feed: every track's raw 16 kHz audio and its timing records,
// carried from the capture side to the truth writer, which keeps a raw
// per-track copy of the recording beside the encoded audio.
//
// One mutex guards a pair of queues (microphone, system) with a budget of
// 480,000 pending samples (30 s) per track. A push never waits for the
// writer: what does not fit is counted and becomes one gap item in front of
// the track's next accepted item. Attachment ids keep a replaced producer
// (the thread of a restarted track) from interleaving with its successor.
//
// Producers: the track threads (capture/track.hpp) and the pipeline.
// Consumer: the truth writer ("corvane-truth-sync"), which attaches from
// `Buffering`, takes items with `take` and sleeps in `wait`. The recording
// state opens the feed at the start of a recording and finishes it at the end.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/capture/chunk.hpp"

namespace corvane::audio::capture {

// ---- Timing records of a track (their tags are part of the feed's interface) ----

// Tag 0: device frame `frame` was captured at `capture_ns` and sits at
// `position` on the track's 16 kHz output timeline.
struct Anchor {
  std::uint64_t capture_ns = 0, frame = 0, position = 0;
  bool operator==(const Anchor&) const = default;
};
// Tag 1 / 2: the recording was paused / resumed at this instant and position.
struct Paused {
  std::uint64_t capture_ns = 0, position = 0;
  bool operator==(const Paused&) const = default;
};
struct Resumed {
  std::uint64_t capture_ns = 0, position = 0;
  bool operator==(const Resumed&) const = default;
};
// Tag 3: the device's rate changed; later positions follow the new rate.
struct RateChanged {
  std::uint32_t old_rate = 0, new_rate = 0;
  std::uint64_t capture_ns = 0, position = 0;
  bool operator==(const RateChanged&) const = default;
};
// Why a track's audio has a hole.
enum class GapCause : std::uint8_t {
  Overrun = 0,         // the sound server dropped data the stream did not read in time
  MissingFrames = 1,   // frames missing between packets of the capture rings
  Unconverted = 2,     // audio that could not be resampled, counted and left out
  RestartGap = 3,      // the capture-clock gap a restarted track closed with its first packet
};
// Tag 4: no audio between the two capture instants.
struct Gap {
  GapCause cause = GapCause::MissingFrames;
  std::uint64_t from_ns = 0, to_ns = 0;
  bool operator==(const Gap&) const = default;
};
using TrackEvent = std::variant<Anchor, Paused, Resumed, RateChanged, Gap>;

// ---- Items of the feed: the index of the alternative is the item's tag ----

struct TruthSamples {  // tag 5: mono 16 kHz samples of the track
  std::vector<float> samples;
  bool operator==(const TruthSamples&) const = default;
};
struct TruthRecord {  // tag 6: a producer's own record, passed through unchanged
  std::string name;
  std::uint64_t value = 0;
  bool operator==(const TruthRecord&) const = default;
};
struct TruthDropGap {  // tag 7: samples refused since the last accepted item
  std::uint64_t dropped_samples = 0;
  std::uint32_t kind = 1;
  bool operator==(const TruthDropGap&) const = default;
};
struct TruthReattach {  // tag 8: a new producer took over the track
  bool operator==(const TruthReattach&) const = default;
};
using TruthItem =
    std::variant<Anchor, Paused, Resumed, RateChanged, Gap, TruthSamples, TruthRecord, TruthDropGap, TruthReattach>;
inline std::uint8_t truth_tag(const TruthItem& item) { return static_cast<std::uint8_t>(item.index()); }
TruthItem to_truth_item(const TrackEvent& e);

enum class TruthFeedState : std::uint8_t { Buffering = 0, Attached = 1, Off = 2, Closed = 3 };
std::string_view to_string(TruthFeedState s);

class TruthFeed : public std::enable_shared_from_this<TruthFeed> {
 public:
  static constexpr std::uint64_t kBudget = 480'000;  // pending samples per track

  // A producer's hold on one track.
  struct Handle {
    std::shared_ptr<TruthFeed> feed;
    std::uint64_t id = 0;
    TrackKind track = TrackKind::Microphone;
    void push(TruthItem item, std::uint64_t samples) const {
      if (feed) feed->push(*this, std::move(item), samples);
    }
  };

  // Per-track counters outside the lock, cleared by `open`. The producer
  // side adds to the first three; the rest are the writer's.
  struct TrackCounters {
    std::atomic<std::uint64_t> received{0};  // samples offered by the current producer
    std::atomic<std::uint64_t> overflow{0};  // refused for the budget
    std::atomic<std::uint64_t> stale{0};     // offered through a superseded handle
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> write_errors{0};
    std::atomic<std::uint64_t> gaps_written{0};
    std::atomic<std::uint64_t> events_written{0};
  };

  static std::shared_ptr<TruthFeed> create();

  // Producer side. A new attachment of a track that had one queues a
  // re-attach marker (while the feed is open); pushes through the old handle
  // are then only counted as stale.
  Handle attach(TrackKind track);
  // Queues `item` (`samples` = its sample count, 0 for records) unless the
  // feed is off or closed, the handle is stale or the budget is spent.
  void push(const Handle& handle, TruthItem item, std::uint64_t samples);
  // No writer will run: the feed turns `Off` and drops what is queued.
  void close();

  // Recording-state side.
  void open();    // new generation: `Buffering`, queues and counters emptied
  void finish();  // end of the recording: `Off` (nothing queued) or, with a writer, `Closed`
  bool writer_running() const;

  // Writer side.
  bool attach_writer();  // `Buffering` -> `Attached`; false in any other state
  std::atomic<std::uint64_t>& live_writers() { return live_writers_; }
  std::vector<TruthItem> take(TrackKind track);  // everything queued for the track
  // Sleeps until a producer or a state change wakes the writer, or the time-out.
  void wait(std::chrono::milliseconds timeout);

  TruthFeedState state() const;
  std::uint64_t generation() const;
  std::uint64_t pending(TrackKind track) const;
  const TrackCounters& counters(TrackKind track) const { return counters_[index(track)]; }

 private:
  TruthFeed() = default;
  static std::size_t index(TrackKind t) { return t == TrackKind::Microphone ? 0 : 1; }
  void wake();
  struct Track {
    std::vector<TruthItem> queue;
    std::uint64_t pending = 0;
    std::uint64_t dropped = 0;
    std::uint64_t attachment = 0;  // 0: none
  };
  mutable std::mutex mu_;
  TruthFeedState state_ = TruthFeedState::Buffering;  // guarded by mu_
  Track tracks_[2];                                  // guarded by mu_
  std::uint64_t generation_ = 0;                     // guarded by mu_
  std::uint64_t attachments_ = 0;                    // guarded by mu_
  TrackCounters counters_[2];
  std::atomic<std::uint64_t> live_writers_{0};
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  std::uint64_t wakes_ = 0;  // guarded by wake_mu_
};

}  // namespace corvane::audio::capture
