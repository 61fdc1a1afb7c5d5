/*
 * Moves progress reports from a run to the job's events at a limited rate. offer() queues a report
 * and calls notify, which posts wake() to the pump's strand; there the report is popped and handed
 * to emit_progress, at once or when the timer fires. Closing the channel makes the pump drain it,
 * send the last report and call on_end once.
 */
#include "jobs/scheduler.hpp"

#include <boost/asio/post.hpp>

#include "core/log.hpp"

namespace corvane::jobs {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- channel

bool ProgressSender::offer(ProgressReport report) const {
  if (!c_) return false;
  return c_->offer(std::move(report));
}

bool ProgressSender::Channel::offer(ProgressReport r) {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu);
    if (closed || items.size() >= kCapacity) return false;
    items.push_back(std::move(r));
    // Copied under the lock and called after it, since the pump may clear notify at the same time.
    wake = notify;
  }
  if (wake) wake();
  return true;
}

std::optional<ProgressReport> ProgressSender::Channel::try_pop() {
  std::lock_guard lk(mu);
  if (items.empty()) return std::nullopt;
  auto r = std::move(items.front());
  items.pop_front();
  return r;
}

bool ProgressSender::Channel::closed_and_empty() {
  std::lock_guard lk(mu);
  return closed && items.empty();
}

void ProgressSender::Channel::close() {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu);
    if (closed) return;
    closed = true;
    wake = notify;
  }
  if (wake) wake();
}

void ProgressSender::Channel::detach() {
  std::lock_guard lk(mu);
  closed = true;
  notify = nullptr;
}

// ---------------------------------------------------------------- pump

namespace {

struct Pump : std::enable_shared_from_this<Pump> {
  Pump(const std::shared_ptr<JobManager::Core>& c, JobId i, std::shared_ptr<ProgressSender::Channel> ch,
       std::function<void()> end)
      : core(c),
        id(std::move(i)),
        channel(std::move(ch)),
        strand(asio::make_strand(c->io)),
        timer(strand),
        interval(c->opt.progress_interval),
        on_end(std::move(end)) {}

  // Weak, so a pump still waiting does not keep the manager alive; once that is gone, reports are
  // dropped.
  std::weak_ptr<JobManager::Core> core;
  JobId id;
  std::shared_ptr<ProgressSender::Channel> channel;
  Strand strand;
  asio::steady_timer timer;
  std::chrono::milliseconds interval;
  std::function<void()> on_end;
  std::optional<Clock::time_point> last_emission;
  std::optional<ProgressReport> pending;
  bool coalescing = false;
  bool ended = false;

  void emit_pending() {
    if (!pending) return;
    auto r = std::move(*pending);
    pending.reset();
    if (auto c = core.lock()) c->emit_progress(id, r);
  }

  // Runs on the strand whenever the channel has news.
  void wake() {
    if (ended) return;
    while (auto r = channel->try_pop()) {
      pending = std::move(*r);  // while coalescing, the newest replaces the older one
      if (coalescing) continue;
      auto now = Clock::now();
      if (!last_emission || now >= *last_emission + interval) {
        emit_pending();
        last_emission = Clock::now();
      } else {
        // With an interval of 100 ms and an emission at 0, a report at 30 sets the timer for 100;
        // one at 60 replaces it, and only that one goes out at 100.
        coalescing = true;
        timer.expires_at(*last_emission + interval);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->on_timer(ec); });
      }
    }
    if (channel->closed_and_empty()) {
      ended = true;
      timer.cancel();
      emit_pending();  // flushed before its deadline
      {
        std::lock_guard lk(channel->mu);
        // notify holds the pump and the pump holds the channel; clearing it breaks that cycle.
        channel->notify = nullptr;
      }
      if (auto end = std::move(on_end)) end();
    }
  }

  void on_timer(const boost::system::error_code& ec) {
    // A timer handler already queued when cancel() ran arrives without an error, so ended is
    // checked as well.
    if (ended || ec) return;
    coalescing = false;
    if (pending) {
      emit_pending();
      last_emission = Clock::now();
    }
    wake();
  }
};

}  // namespace

void start_progress_pump(const std::shared_ptr<JobManager::Core>& core, const JobId& id,
                         const std::shared_ptr<ProgressSender::Channel>& channel, std::function<void()> on_end) {
  auto pump = std::make_shared<Pump>(core, id, channel, std::move(on_end));
  // offer() and close() read notify under this mutex, so it is set under it too.
  std::lock_guard lk(channel->mu);
  channel->notify = [pump] { asio::post(pump->strand, [pump] { pump->wake(); }); };
}

}  // namespace corvane::jobs
