/*
 * Hands each track's samples and timing records from producers to a writer through one queue per
 * track, with a single mutex over state, generation and queues. The state steers everything: a
 * push is accepted while Buffering or Attached, and a take reports closing in any state but
 * Attached. The generation tells a writer that its recording has been replaced, while the source
 * id tells a push that its producer has been. Refused audio leaves a running total in its slot,
 * which becomes a loss item once something can follow it or the feed finishes.
 */
#include "audio/capture/truth_feed.hpp"

namespace corvane::audio::capture {

TruthItem to_truth_item(const TrackEvent& e) {
  // Every alternative of TrackEvent is also one of TruthItem, so the conversion keeps the type and
  // only the variant's index may differ.
  return std::visit([](const auto& v) -> TruthItem { return v; }, e);
}

std::uint64_t truth_sample_count(const TruthItem& item) {
  const auto* s = std::get_if<TruthSamples>(&item);
  return s ? s->samples.size() : 0;
}

std::string_view to_string(TruthFeedState s) {
  switch (s) {
    case TruthFeedState::Buffering: return "Buffering";
    case TruthFeedState::Attached: return "Attached";
    case TruthFeedState::Off: return "Off";
    case TruthFeedState::Closed: return "Closed";
  }
  return "Off";
}

void TruthCounters::reset() {
  for (auto* c : {&offered, &written, &lost, &clipped, &stale, &failed_writes, &episodes})
    c->store(0, std::memory_order_relaxed);
}

void TruthFeedHandle::push(TruthItem item) const {
  if (feed) feed->push(*this, std::move(item));
}

std::shared_ptr<TruthFeed> TruthFeed::create() { return std::shared_ptr<TruthFeed>(new TruthFeed()); }

void TruthFeed::empty_queues_locked() {
  for (Slot& s : slots_) {
    s.queue.clear();
    s.queued_samples = 0;
    s.overflow_samples = 0;
  }
}

TruthFeedHandle TruthFeed::attach(TrackKind track) {
  std::lock_guard lk(mu_);
  Slot& slot = slots_[index(track)];
  // Counting up before use makes the first id 1, which leaves 0 free to mean that no producer has
  // attached yet.
  const std::uint64_t id = ++next_source_;  // shared by both tracks: ids are unique across them
  const bool live = state_ == TruthFeedState::Buffering || state_ == TruthFeedState::Attached;
  if (live && slot.source != 0) slot.queue.emplace_back(TruthSourceChange{});
  slot.source = id;
  return TruthFeedHandle{shared_from_this(), id, track};
}

void TruthFeed::push(const TruthFeedHandle& handle, TruthItem item) {
  const std::size_t t = index(handle.track);
  const std::uint64_t n = truth_sample_count(item);
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (state_ == TruthFeedState::Off || state_ == TruthFeedState::Closed) return;
    Slot& slot = slots_[t];
    TruthCounters& c = counters_[t];
    // This test comes before the offered count and the budget, so a replaced producer's samples
    // add to stale alone and take no queue space.
    if (handle.id != slot.source) {
      c.stale.fetch_add(n, std::memory_order_relaxed);
      return;
    }
    if (n > 0) {
      c.offered.fetch_add(n, std::memory_order_relaxed);
      // With 479,000 samples queued, an item of 1,600 would make 480,600 and is refused whole; a
      // following item of 800 makes 479,800 and enters behind a loss item of 1,600.
      if (slot.queued_samples + n > kQueueLimitSamples) {
        slot.overflow_samples += n;
        c.lost.fetch_add(n, std::memory_order_relaxed);
        return;
      }
    }
    // Records are never refused for space: they carry the timeline.
    if (slot.overflow_samples != 0) {
      slot.queue.emplace_back(TruthLoss{slot.overflow_samples});
      slot.overflow_samples = 0;
    }
    slot.queue.push_back(std::move(item));
    slot.queued_samples += n;
    // Items pile up unread while no writer is attached; only a writer is woken.
    wake = state_ == TruthFeedState::Attached;
  }
  if (wake) cv_.notify_all();
}

void TruthFeed::open() {
  {
    std::lock_guard lk(mu_);
    state_ = TruthFeedState::Buffering;
    // A writer still serving the previous recording finds its generation outdated at its next take
    // and gets no items of the new one.
    ++generation_;
    empty_queues_locked();
  }
  for (TruthCounters& c : counters_) c.reset();
  cv_.notify_all();
}

void TruthFeed::finish() {
  {
    std::lock_guard lk(mu_);
    // Without a writer nobody would drain the queues, so they are dropped here. A repeated finish
    // on a closed feed lands in the other branch and adds nothing, as the overflow totals are
    // already zero.
    if (state_ == TruthFeedState::Buffering || state_ == TruthFeedState::Off) {
      state_ = TruthFeedState::Off;
      empty_queues_locked();
    } else {
      state_ = TruthFeedState::Closed;  // the attached writer drains what is queued and ends
      // Audio refused since the last accepted item would otherwise leave no
      // mark in the journal: no item follows it any more.
      for (Slot& slot : slots_) {
        if (slot.overflow_samples == 0) continue;
        slot.queue.emplace_back(TruthLoss{slot.overflow_samples});
        slot.overflow_samples = 0;
      }
    }
  }
  cv_.notify_all();
}

void TruthFeed::close() {
  {
    std::lock_guard lk(mu_);
    state_ = TruthFeedState::Off;
    empty_queues_locked();
  }
  cv_.notify_all();
}

bool TruthFeed::writer_running() const {
  bool attached = false;
  {
    std::lock_guard lk(mu_);
    attached = state_ == TruthFeedState::Attached;
  }
  // Both parts are needed: the state stays Attached even when the writer's threads have ended, and
  // threads may still be draining after a finish.
  return attached && live_threads_.load() != 0;
}

TruthFeed::WriterAttach TruthFeed::attach_writer() {
  WriterAttach a;
  {
    std::lock_guard lk(mu_);
    a.state = state_;
    a.generation = generation_;
    if (state_ != TruthFeedState::Buffering) return a;
    state_ = TruthFeedState::Attached;
    a.attached = true;
  }
  // Whatever was buffered is the writer's now.
  cv_.notify_all();
  return a;
}

TruthFeed::Batch TruthFeed::take(TrackKind track, std::uint64_t generation, std::chrono::milliseconds wait) {
  Batch b;
  std::unique_lock lk(mu_);
  Slot& slot = slots_[index(track)];
  if (generation_ != generation) {
    b.superseded = true;
    return b;
  }
  if (state_ == TruthFeedState::Attached && slot.queue.empty()) {
    // A missed wake-up costs at most `wait`: the caller comes back.
    cv_.wait_for(lk, wait);
    if (generation_ != generation) {
      b.superseded = true;
      return b;
    }
  }
  // The batch starts empty, so the swap leaves an empty queue and moves no item under the lock.
  // The overflow total stays, because its loss item must still precede the next accepted item.
  b.items.swap(slot.queue);
  slot.queued_samples = 0;
  // Read under the same lock as the swap: a batch marked closing after a finish already holds the
  // final loss items, and later pushes are turned away.
  b.closing = state_ != TruthFeedState::Attached;
  return b;
}

bool TruthFeed::attached_to(std::uint64_t generation) const {
  std::lock_guard lk(mu_);
  return generation_ == generation && state_ == TruthFeedState::Attached;
}

TruthFeedState TruthFeed::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

std::uint64_t TruthFeed::generation() const {
  std::lock_guard lk(mu_);
  return generation_;
}

std::uint64_t TruthFeed::queued_samples(TrackKind track) const {
  std::lock_guard lk(mu_);
  return slots_[index(track)].queued_samples;
}

}  // namespace corvane::audio::capture
