#pragma once
// The truth feed: how the capture side hands every 16 kHz block of each
// track, and the events that tie those blocks to the capture clock, to the
// truth writer without ever waiting for the disk.
//
// One feed per recording state, reused from recording to recording. The
// recording opens it at every start ("Buffering": items queue up), the truth
// writer attaches ("Attached": it drains), the stop finishes it ("Closed":
// the writer drains what is left and ends) or closes it when no writer runs
// ("Off": nothing is queued). Producers (the capture track threads) bind to
// a track and push with their token; a push is one short critical section,
// and a track's queue holds at most 480 000 samples (30 s): audio beyond that
// is refused, counted as lost and marked in the journal by a loss record
// before the next accepted item.
//
// Thread-safe. The mutex guards state, tokens and queues; the counters are
// atomics.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/persistence/truth_format.hpp"

namespace corvane::audio::persistence {

enum class TruthFeedState : std::uint8_t { Buffering, Attached, Off, Closed };
std::string_view truth_feed_state_name(TruthFeedState s);  // "Buffering", "Attached", "Off", "Closed"

struct FeedItem {
  enum class Kind : std::uint8_t { Samples, Clock, Pause, Resume, RateChange, TrackEvent, Loss, SourceChange };
  Kind kind = Kind::Samples;
  std::vector<float> samples;  // Samples: 16 kHz mono
  // Clock: a time_ns, b device frame counter, c 16 kHz position.
  // Pause/Resume: a time_ns, c position. RateChange: a time_ns, b new rate,
  // c position, previous_rate. TrackEvent: code, a and b its values.
  // Loss: b samples lost, code the cause.
  std::uint64_t a = 0, b = 0, c = 0;
  std::uint32_t previous_rate = 0;
  std::uint8_t code = 0;

  static FeedItem samples_of(std::span<const float> s);
  static FeedItem clock(std::uint64_t time_ns, std::uint64_t device_frames, std::uint64_t position);
  static FeedItem pause(std::uint64_t time_ns, std::uint64_t position);
  static FeedItem resume(std::uint64_t time_ns, std::uint64_t position);
  static FeedItem rate_change(std::uint32_t previous, std::uint32_t next, std::uint64_t time_ns, std::uint64_t position);
  static FeedItem track_event(std::uint8_t code, std::uint64_t v1, std::uint64_t v2);
  static FeedItem loss(std::uint64_t samples, std::uint8_t cause);
  static FeedItem source_change();
};

struct TruthCounters {
  std::atomic<std::uint64_t> offered{0};        // samples pushed by the bound producer
  std::atomic<std::uint64_t> written{0};        // samples written to the WAV
  std::atomic<std::uint64_t> lost{0};           // refused by a full queue or lost to write failures
  std::atomic<std::uint64_t> clipped{0};        // samples beyond ±1.0 before conversion
  std::atomic<std::uint64_t> stale{0};          // pushed by a producer no longer bound
  std::atomic<std::uint64_t> failed_writes{0};  // flush attempts that failed
  std::atomic<std::uint64_t> episodes{0};       // failure episodes begun
  void reset();
};

class TruthFeed {
 public:
  static constexpr std::uint64_t kQueueLimitSamples = 480'000;

  TruthFeed() = default;
  TruthFeed(const TruthFeed&) = delete;
  TruthFeed& operator=(const TruthFeed&) = delete;

  // Recording start: "Buffering", a new generation, empty queues.
  void open();
  // Binds a producer to a track; returns its token (a rebinding while the
  // feed is live queues a source-change record first).
  std::uint64_t bind_source(TruthTrack track);
  void push(std::uint64_t token, TruthTrack track, FeedItem item);
  // Recording stop: a writer drains what is queued ("Closed"); without one
  // the queues are dropped ("Off").
  void finish();
  // No truth writer for this recording.
  void close();
  bool has_live_writer() const;

  TruthFeedState state() const;
  std::uint64_t generation() const;
  const TruthCounters& counters(TruthTrack t) const { return counters_[static_cast<std::size_t>(t)]; }
  TruthCounters& counters(TruthTrack t) { return counters_[static_cast<std::size_t>(t)]; }

  // ---- for the truth writer ----
  // Attaches a writer when the feed is "Buffering": its generation, else the refusing state.
  std::variant<std::uint64_t, TruthFeedState> attach();
  struct Batch {
    std::vector<FeedItem> items;
    bool closing = false;     // the feed is no longer "Attached": write what is left and end
    bool superseded = false;  // a new generation began: end without these items
  };
  // Waits up to `wait` for items of `track` while attached, then takes them all.
  Batch take(TruthTrack track, std::uint64_t generation, std::chrono::milliseconds wait);
  // True while `generation` is current and attached (the sync thread's test).
  bool attached_to(std::uint64_t generation) const;
  std::atomic<std::uint64_t> live_threads{0};

 private:
  struct Slot {
    std::vector<FeedItem> queue;
    std::uint64_t queued_samples = 0;
    std::uint64_t overflow_samples = 0;
    std::uint64_t source = 0;  // token of the bound producer; 0 = none yet
  };
  void empty_queues_locked();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  TruthFeedState state_ = TruthFeedState::Off;  // guarded by mu_
  std::uint64_t generation_ = 0;                 // guarded by mu_
  std::uint64_t next_source_ = 0;                // guarded by mu_
  std::array<Slot, 2> slots_;                    // guarded by mu_
  std::array<TruthCounters, 2> counters_;
};

// What a producer keeps: the feed, its token and its track.
struct TruthProducer {
  std::shared_ptr<TruthFeed> feed;
  std::uint64_t token = 0;
  TruthTrack track = TruthTrack::Mic;

  static TruthProducer bind(std::shared_ptr<TruthFeed> feed, TruthTrack track);
  void push(FeedItem item) const {
    if (feed) feed->push(token, track, std::move(item));
  }
};

}  // namespace corvane::audio::persistence
