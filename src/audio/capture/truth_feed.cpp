#include "audio/capture/truth_feed.hpp"

namespace corvane::audio::capture {

TruthItem to_truth_item(const TrackEvent& e) {
  return std::visit([](const auto& v) -> TruthItem { return v; }, e);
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

std::shared_ptr<TruthFeed> TruthFeed::create() { return std::shared_ptr<TruthFeed>(new TruthFeed()); }

TruthFeed::Handle TruthFeed::attach(TrackKind track) {
  std::lock_guard lk(mu_);
  Track& t = tracks_[index(track)];
  const std::uint64_t id = ++attachments_;
  const bool open = state_ == TruthFeedState::Buffering || state_ == TruthFeedState::Attached;
  if (open && t.attachment != 0) t.queue.emplace_back(TruthReattach{});
  t.attachment = id;
  return Handle{shared_from_this(), id, track};
}

void TruthFeed::push(const Handle& handle, TruthItem item, std::uint64_t samples) {
  bool attached = false;
  {
    std::lock_guard lk(mu_);
    if (state_ == TruthFeedState::Off || state_ == TruthFeedState::Closed) return;
    Track& t = tracks_[index(handle.track)];
    TrackCounters& c = counters_[index(handle.track)];
    if (handle.id != t.attachment) {
      c.stale.fetch_add(samples, std::memory_order_relaxed);
      return;
    }
    if (samples > 0) {
      c.received.fetch_add(samples, std::memory_order_relaxed);
      if (t.pending + samples > kBudget) {
        t.dropped += samples;
        c.overflow.fetch_add(samples, std::memory_order_relaxed);
        return;
      }
    }
    if (t.dropped != 0) {
      t.queue.emplace_back(TruthDropGap{t.dropped, 1});
      t.dropped = 0;
    }
    t.queue.push_back(std::move(item));
    t.pending += samples;
    attached = state_ == TruthFeedState::Attached;
  }
  // Items pile up unread while no writer is attached; only a writer is woken.
  if (attached) wake();
}

void TruthFeed::close() {
  {
    std::lock_guard lk(mu_);
    state_ = TruthFeedState::Off;
    for (Track& t : tracks_) {
      t.queue.clear();
      t.pending = 0;
      t.dropped = 0;
    }
  }
  wake();
}

void TruthFeed::open() {
  {
    std::lock_guard lk(mu_);
    state_ = TruthFeedState::Buffering;
    ++generation_;
    for (Track& t : tracks_) {
      t.queue.clear();
      t.pending = 0;
      t.dropped = 0;
    }
  }
  for (TrackCounters& c : counters_)
    for (auto* a : {&c.received, &c.overflow, &c.stale, &c.written, &c.write_errors, &c.gaps_written, &c.events_written})
      a->store(0, std::memory_order_relaxed);
  wake();
}

void TruthFeed::finish() {
  {
    std::lock_guard lk(mu_);
    if (state_ == TruthFeedState::Buffering || state_ == TruthFeedState::Off) {
      state_ = TruthFeedState::Off;
      for (Track& t : tracks_) {
        t.queue.clear();
        t.pending = 0;
        t.dropped = 0;
      }
    } else {
      state_ = TruthFeedState::Closed;  // the attached writer drains what is queued and ends
    }
  }
  wake();
}

bool TruthFeed::writer_running() const {
  bool attached = false;
  {
    std::lock_guard lk(mu_);
    attached = state_ == TruthFeedState::Attached;
  }
  return attached && live_writers_.load() != 0;
}

bool TruthFeed::attach_writer() {
  std::lock_guard lk(mu_);
  if (state_ != TruthFeedState::Buffering) return false;
  state_ = TruthFeedState::Attached;
  return true;
}

std::vector<TruthItem> TruthFeed::take(TrackKind track) {
  std::lock_guard lk(mu_);
  Track& t = tracks_[index(track)];
  std::vector<TruthItem> out;
  out.swap(t.queue);
  t.pending = 0;
  return out;
}

void TruthFeed::wait(std::chrono::milliseconds timeout) {
  std::unique_lock wl(wake_mu_);
  const std::uint64_t seen = wakes_;
  wl.unlock();
  {
    std::lock_guard lk(mu_);
    if (state_ != TruthFeedState::Attached || !tracks_[0].queue.empty() || !tracks_[1].queue.empty()) return;
  }
  wl.lock();
  wake_cv_.wait_for(wl, timeout, [&] { return wakes_ != seen; });
}

TruthFeedState TruthFeed::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

std::uint64_t TruthFeed::generation() const {
  std::lock_guard lk(mu_);
  return generation_;
}

std::uint64_t TruthFeed::pending(TrackKind track) const {
  std::lock_guard lk(mu_);
  return tracks_[index(track)].pending;
}

void TruthFeed::wake() {
  {
    std::lock_guard lk(wake_mu_);
    ++wakes_;
  }
  wake_cv_.notify_all();
}

}  // namespace corvane::audio::capture
