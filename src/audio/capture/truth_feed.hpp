#pragma once
// The truth feed: every track's raw 16 kHz audio and its timing records,
// carried from the capture side to the truth writer
// (audio/persistence/truth_writer.hpp), which keeps a raw per-track copy of
// the recording beside the encoded audio. A push never waits for the writer.
//
// One feed per recording state, reused from recording to recording:
// - the recording state opens it at every start (`open`: `Buffering`, a new
//   generation; items queue up until a writer comes);
// - the truth writer attaches (`attach_writer`: `Buffering` -> `Attached`)
//   and drains each track with `take`; when no writer will run, the start
//   closes the feed (`close`: `Off`, nothing is queued any more);
// - the stop finishes it (`finish`: `Closed` with a writer, which writes what
//   is left and ends; `Off` without one).
//
// Producers (the track threads, capture/track.hpp) attach to a track and
// push through their handle. Attachment ids keep a replaced producer (the
// thread of a restarted track) from interleaving with its successor: its
// pushes are only counted as stale, and the successor's first item is
// preceded by a source-change marker. Each track's queue holds at most
// 480,000 samples (30 s); audio beyond that is refused, counted as lost and
// marked by one loss item in front of the track's next accepted item (or at
// the finish, when nothing follows it).
//
// Items map one to one onto the records of the anchors journal
// (audio/persistence/truth_format.hpp); the journal's record kind is noted
// at each one.
//
// Thread-safe. One mutex guards the state, generation, attachments and
// queues and is held only for a few queue operations; the counters are
// atomics updated without it; waiters are woken after it is released.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/capture/chunk.hpp"

namespace corvane::audio::capture {

// ---- Timing records of a track ----

// Journal kind 1: device frame `frame` was captured at `capture_ns` and sits
// at `position` on the track's 16 kHz output timeline.
struct Anchor {
  std::uint64_t capture_ns = 0, frame = 0, position = 0;
  bool operator==(const Anchor&) const = default;
};
// Journal kinds 2 and 3: the recording was paused / resumed at this instant
// and position.
struct Paused {
  std::uint64_t capture_ns = 0, position = 0;
  bool operator==(const Paused&) const = default;
};
struct Resumed {
  std::uint64_t capture_ns = 0, position = 0;
  bool operator==(const Resumed&) const = default;
};
// Journal kind 4: the device's rate changed; later positions follow the new rate.
struct RateChanged {
  std::uint32_t old_rate = 0, new_rate = 0;
  std::uint64_t capture_ns = 0, position = 0;
  bool operator==(const RateChanged&) const = default;
};
// Why a track's audio has a hole. The value is the track event's code in
// the journal (its detail byte is the code + 1).
enum class GapCause : std::uint8_t {
  Overrun = 0,        // the sound server dropped data the stream did not read in time
  MissingFrames = 1,  // frames missing between packets of the capture rings
  Unconverted = 2,    // audio that could not be resampled, counted and left out
  RestartGap = 3,     // the capture-clock gap a restarted track closed with its first packet
};
// Journal kind 5: no audio between the two capture instants.
struct Gap {
  GapCause cause = GapCause::MissingFrames;
  std::uint64_t from_ns = 0, to_ns = 0;
  bool operator==(const Gap&) const = default;
};
using TrackEvent = std::variant<Anchor, Paused, Resumed, RateChanged, Gap>;

// ---- Items of the feed ----

// Mono 16 kHz samples of the track: the truth WAV's audio.
struct TruthSamples {
  std::vector<float> samples;
  bool operator==(const TruthSamples&) const = default;
};
// Journal kind 6, cause 1: samples the budget refused since the last accepted item.
struct TruthLoss {
  std::uint64_t samples = 0;
  bool operator==(const TruthLoss&) const = default;
};
// Journal kind 7: a new producer took over the track.
struct TruthSourceChange {
  bool operator==(const TruthSourceChange&) const = default;
};
using TruthItem = std::variant<Anchor, Paused, Resumed, RateChanged, Gap, TruthSamples, TruthLoss, TruthSourceChange>;
// The item's tag: the position of its kind in `TruthItem`.
inline std::uint8_t truth_tag(const TruthItem& item) { return static_cast<std::uint8_t>(item.index()); }
TruthItem to_truth_item(const TrackEvent& e);
// The number of samples an item carries (0 for records).
std::uint64_t truth_sample_count(const TruthItem& item);

enum class TruthFeedState : std::uint8_t { Buffering = 0, Attached = 1, Off = 2, Closed = 3 };
std::string_view to_string(TruthFeedState s);  // "Buffering", "Attached", "Off", "Closed": the log names

// Per-track counters, cleared by `open`. The producer side adds to
// `offered`, `stale` and (for the budget) `lost`; the writer to the rest and
// to `lost` for audio it could not write.
struct TruthCounters {
  std::atomic<std::uint64_t> offered{0};        // samples pushed by the attached producer
  std::atomic<std::uint64_t> written{0};        // samples written to the truth WAV
  std::atomic<std::uint64_t> lost{0};           // refused by the budget or lost to write failures
  std::atomic<std::uint64_t> clipped{0};        // samples beyond ±1.0 before conversion
  std::atomic<std::uint64_t> stale{0};          // pushed through a superseded handle
  std::atomic<std::uint64_t> failed_writes{0};  // flush attempts that failed
  std::atomic<std::uint64_t> episodes{0};       // write-failure episodes begun
  void reset();
};

class TruthFeed;

// A producer's hold on one track of the feed.
struct TruthFeedHandle {
  std::shared_ptr<TruthFeed> feed;
  std::uint64_t id = 0;
  TrackKind track = TrackKind::Microphone;
  void push(TruthItem item) const;  // no-op without a feed
};

class TruthFeed : public std::enable_shared_from_this<TruthFeed> {
 public:
  static constexpr std::uint64_t kQueueLimitSamples = 480'000;  // per track: 30 s at 16 kHz

  static std::shared_ptr<TruthFeed> create();  // `Off` until the first `open`
  TruthFeed(const TruthFeed&) = delete;
  TruthFeed& operator=(const TruthFeed&) = delete;

  // ---- producers ----
  // A new attachment of a track that had one queues a source-change marker
  // (while `Buffering` or `Attached`); pushes through the old handle are
  // then only counted as stale. Attachments outlive opens, closes and finishes.
  TruthFeedHandle attach(TrackKind track);
  // Queues `item` unless the feed is `Off` or `Closed` (dropped uncounted),
  // the handle is stale, or a samples item would exceed the budget.
  void push(const TruthFeedHandle& handle, TruthItem item);

  // ---- the recording state and the truth writer's start ----
  void open();    // a new generation: `Buffering`, queues and counters emptied
  void finish();  // end of the recording: `Closed` with a writer, else `Off` (queues dropped)
  void close();   // no writer will run: `Off`, queues dropped
  // True while a writer is attached and one of its threads still runs.
  bool writer_running() const;

  // ---- the truth writer ----
  struct WriterAttach {
    bool attached = false;
    std::uint64_t generation = 0;  // the generation the writer serves
    TruthFeedState state = TruthFeedState::Off;  // the state the attach found
  };
  // `Buffering` -> `Attached`; any other state refuses.
  WriterAttach attach_writer();
  struct Batch {
    std::vector<TruthItem> items;
    bool closing = false;     // no longer `Attached`: write what is left and end
    bool superseded = false;  // a new generation began: end without these items
  };
  // While attached with nothing queued, waits up to `wait` for the track's
  // items (a push, or any state change, wakes it); then takes them all.
  Batch take(TrackKind track, std::uint64_t generation, std::chrono::milliseconds wait);
  // True while `generation` is current and attached (the sync thread's test).
  bool attached_to(std::uint64_t generation) const;
  // Running truth writer threads, kept by the writer.
  std::atomic<std::uint64_t>& live_threads() { return live_threads_; }

  TruthFeedState state() const;
  std::uint64_t generation() const;
  std::uint64_t queued_samples(TrackKind track) const;
  const TruthCounters& counters(TrackKind track) const { return counters_[index(track)]; }
  TruthCounters& counters(TrackKind track) { return counters_[index(track)]; }

 private:
  TruthFeed() = default;
  static std::size_t index(TrackKind t) { return t == TrackKind::Microphone ? 0 : 1; }
  void empty_queues_locked();
  struct Slot {
    std::vector<TruthItem> queue;
    std::uint64_t queued_samples = 0;    // samples in the queue
    std::uint64_t overflow_samples = 0;  // refused since the last accepted item
    std::uint64_t source = 0;            // id of the attached producer; 0: none yet
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;                  // writers wait here, on mu_
  TruthFeedState state_ = TruthFeedState::Off;  // guarded by mu_
  std::uint64_t generation_ = 0;                // guarded by mu_
  std::uint64_t next_source_ = 0;               // guarded by mu_
  Slot slots_[2];                               // guarded by mu_
  TruthCounters counters_[2];
  std::atomic<std::uint64_t> live_threads_{0};
};

}  // namespace corvane::audio::capture
