/*
 * Hands items from producer threads to a draining thread through one vector per track, all under a
 * single mutex. Two numbers decide who may still take part: a source token, renewed by each
 * binding, filters pushes, and a generation, renewed by each open, turns away a writer left over
 * from an earlier recording. The usual order is open, bind_source and attach, then push and take
 * side by side, then finish, after which take still delivers what is queued. State changes notify
 * the shared condition variable so that a waiting take sees them at once.
 */
#include "audio/persistence/truth_feed.hpp"

namespace corvane::audio::persistence {

std::string_view truth_feed_state_name(TruthFeedState s) {
  switch (s) {
    case TruthFeedState::Buffering: return "Buffering";
    case TruthFeedState::Attached: return "Attached";
    case TruthFeedState::Off: return "Off";
    case TruthFeedState::Closed: return "Closed";
  }
  return "Off";
}

// Copies the span, so the caller may reuse its buffer as soon as this returns.
FeedItem FeedItem::samples_of(std::span<const float> s) {
  FeedItem i;
  i.kind = Kind::Samples;
  i.samples.assign(s.begin(), s.end());
  return i;
}
FeedItem FeedItem::clock(std::uint64_t time_ns, std::uint64_t device_frames, std::uint64_t position) {
  FeedItem i;
  i.kind = Kind::Clock;
  i.a = time_ns;
  i.b = device_frames;
  i.c = position;
  return i;
}
FeedItem FeedItem::pause(std::uint64_t time_ns, std::uint64_t position) {
  FeedItem i;
  i.kind = Kind::Pause;
  i.a = time_ns;
  i.c = position;
  return i;
}
FeedItem FeedItem::resume(std::uint64_t time_ns, std::uint64_t position) {
  FeedItem i = pause(time_ns, position);
  i.kind = Kind::Resume;
  return i;
}
// The new rate travels in b and the old one in its own field; they are not packed into one number
// here.
FeedItem FeedItem::rate_change(std::uint32_t previous, std::uint32_t next, std::uint64_t time_ns,
                               std::uint64_t position) {
  FeedItem i;
  i.kind = Kind::RateChange;
  i.a = time_ns;
  i.b = next;
  i.c = position;
  i.previous_rate = previous;
  return i;
}
FeedItem FeedItem::track_event(std::uint8_t code, std::uint64_t v1, std::uint64_t v2) {
  FeedItem i;
  i.kind = Kind::TrackEvent;
  i.code = code;
  i.a = v1;
  i.b = v2;
  return i;
}
FeedItem FeedItem::loss(std::uint64_t samples, std::uint8_t cause) {
  FeedItem i;
  i.kind = Kind::Loss;
  i.b = samples;
  i.code = cause;
  return i;
}
FeedItem FeedItem::source_change() {
  FeedItem i;
  i.kind = Kind::SourceChange;
  return i;
}

void TruthCounters::reset() {
  for (auto* c : {&offered, &written, &lost, &clipped, &stale, &failed_writes, &episodes}) c->store(0);
}

// The caller holds mu_. Each slot's source is left alone, so a token bound earlier still matches
// after the queues are emptied.
void TruthFeed::empty_queues_locked() {
  for (auto& s : slots_) {
    s.queue.clear();
    s.queued_samples = 0;
    s.overflow_samples = 0;
  }
}

void TruthFeed::open() {
  {
    std::lock_guard lk(mu_);
    state_ = TruthFeedState::Buffering;
    ++generation_;
    empty_queues_locked();
  }
  for (auto& c : counters_) c.reset();
  // Wakes a take still waiting on the previous generation, so it reports superseded without
  // sitting out its timeout.
  cv_.notify_all();
}

std::uint64_t TruthFeed::bind_source(TruthTrack track) {
  std::lock_guard lk(mu_);
  Slot& slot = slots_[static_cast<std::size_t>(track)];
  // Incremented before use, so the first token is 1 and 0 keeps its meaning of no producer. Both
  // tracks draw from the same counter.
  const std::uint64_t token = ++next_source_;
  const bool live = state_ == TruthFeedState::Buffering || state_ == TruthFeedState::Attached;
  // Queued before the token changes hands, so the record falls between the old producer's last
  // item and the new one's first.
  if (live && slot.source != 0) slot.queue.push_back(FeedItem::source_change());
  slot.source = token;
  return token;
}

void TruthFeed::push(std::uint64_t token, TruthTrack track, FeedItem item) {
  const std::size_t t = static_cast<std::size_t>(track);
  // Measured before the item is moved into the queue. Events count as 0 samples, so they never use
  // up the limit.
  const std::uint64_t n = item.kind == FeedItem::Kind::Samples ? item.samples.size() : 0;
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (state_ == TruthFeedState::Off || state_ == TruthFeedState::Closed) return;
    Slot& slot = slots_[t];
    if (token != slot.source) {
      counters_[t].stale.fetch_add(n);
      return;
    }
    if (item.kind == FeedItem::Kind::Samples) {
      counters_[t].offered.fetch_add(n);
      // A block is refused whole: 479,000 queued plus 1,920 is over 480,000, while landing exactly
      // on the limit is accepted.
      if (slot.queued_samples + n > kQueueLimitSamples) {
        counters_[t].lost.fetch_add(n);
        slot.overflow_samples += n;
        return;
      }
    }
    // Refusals in a row merge into one record: three blocks of 1,920 give a single loss of 5,760,
    // placed where the audio is missing.
    if (slot.overflow_samples != 0) {
      slot.queue.push_back(FeedItem::loss(slot.overflow_samples, kLossQueueFull));
      slot.overflow_samples = 0;
    }
    slot.queue.push_back(std::move(item));
    slot.queued_samples += n;
    wake = state_ == TruthFeedState::Attached;
  }
  // Notified after the lock is released, so the woken thread need not wait for it. All waiters are
  // woken because both tracks share the condition variable.
  if (wake) cv_.notify_all();
}

void TruthFeed::finish() {
  {
    std::lock_guard lk(mu_);
    if (state_ == TruthFeedState::Buffering || state_ == TruthFeedState::Off) {
      state_ = TruthFeedState::Off;
      empty_queues_locked();
    } else {
      // A second finish lands here too and changes nothing, since the overflow counts are already
      // 0.
      state_ = TruthFeedState::Closed;
      // Audio refused since the last accepted item would otherwise leave no
      // mark in the journal: no item follows it any more.
      for (auto& slot : slots_) {
        if (slot.overflow_samples == 0) continue;
        slot.queue.push_back(FeedItem::loss(slot.overflow_samples, kLossQueueFull));
        slot.overflow_samples = 0;
      }
    }
  }
  cv_.notify_all();
}

// Unlike finish, this drops queued items even when a writer is attached. The generation stays, so
// that writer's next take returns an empty closing batch, not a superseded one.
void TruthFeed::close() {
  {
    std::lock_guard lk(mu_);
    state_ = TruthFeedState::Off;
    empty_queues_locked();
  }
  cv_.notify_all();
}

bool TruthFeed::has_live_writer() const {
  std::lock_guard lk(mu_);
  // The state stays Attached until open, finish or close changes it, whether or not a thread still
  // runs, hence the second test.
  return state_ == TruthFeedState::Attached && live_threads.load() != 0;
}

TruthFeedState TruthFeed::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

std::uint64_t TruthFeed::generation() const {
  std::lock_guard lk(mu_);
  return generation_;
}

std::variant<std::uint64_t, TruthFeedState> TruthFeed::attach() {
  std::lock_guard lk(mu_);
  // Only one attach succeeds per open; a second caller gets Attached back as the refusal.
  if (state_ != TruthFeedState::Buffering) return state_;
  state_ = TruthFeedState::Attached;
  return generation_;
}

TruthFeed::Batch TruthFeed::take(TruthTrack track, std::uint64_t generation, std::chrono::milliseconds wait) {
  Batch b;
  std::unique_lock lk(mu_);
  Slot& slot = slots_[static_cast<std::size_t>(track)];
  // Tested before the queue is touched, so a leftover writer cannot take the new recording's
  // items.
  if (generation_ != generation) {
    b.superseded = true;
    return b;
  }
  if (state_ == TruthFeedState::Attached && slot.queue.empty()) {
    // One wait without a loop: a push on the other track or a spurious wakeup can end it early, so
    // an empty batch that is not closing just means call again. The mutex is released meanwhile,
    // which is why the generation is tested a second time.
    cv_.wait_for(lk, wait);
    if (generation_ != generation) {
      b.superseded = true;
      return b;
    }
  }
  b.items = std::move(slot.queue);
  slot.queue.clear();
  // Gives the producer its full limit again. overflow_samples is kept, because its loss record is
  // still to be queued by the next push or by finish.
  slot.queued_samples = 0;
  // Read under the same lock as the items. push accepts nothing once the state is Off or Closed,
  // so a closing batch is the last of its generation.
  b.closing = state_ != TruthFeedState::Attached;
  return b;
}

bool TruthFeed::attached_to(std::uint64_t generation) const {
  std::lock_guard lk(mu_);
  return generation_ == generation && state_ == TruthFeedState::Attached;
}

TruthProducer TruthProducer::bind(std::shared_ptr<TruthFeed> feed, TruthTrack track) {
  TruthProducer p;
  // Uses feed before the move below empties it; feed must not be null here.
  p.token = feed->bind_source(track);
  p.feed = std::move(feed);
  p.track = track;
  return p;
}

}  // namespace corvane::audio::persistence
