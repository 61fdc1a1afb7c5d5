// The driver of one job: queue, resource wait, start routine, run, terminal
// state and event, release of the queue.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "core/log.hpp"
#include "jobs/manager_internal.hpp"
#include "jobs/scheduler.hpp"
#include "jobs/worker_control.hpp"

namespace corvane::jobs {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The strand is built from the member core because the parameter c has already been moved from.
// Both timers are bound to the strand, so their handlers never run beside the driver's other
// steps.
Driver::Driver(std::shared_ptr<JobManager::Core> c, JobId i, std::shared_ptr<JobRunner> r, CancelToken t, JobKind k)
    : core(std::move(c)),
      id(std::move(i)),
      runner(std::move(r)),
      token(std::move(t)),
      kind(k),
      strand(asio::make_strand(core->io)),
      timer(strand),
      grace(strand) {}

void Driver::start() {
  // Called by enqueue, in enqueue order, so the queue is first come, first served.
  std::weak_ptr<Driver> weak = shared_from_this();
  // The callback may fire at once or on whichever thread cancels, so it only posts to the strand,
  // where phase may be touched. The weak pointer keeps the token and the queue from holding a
  // finished driver alive.
  cancel_cb = token.on_cancel([weak] {
    if (auto d = weak.lock()) asio::post(d->strand, [d] { d->on_cancelled(); });
  });
  core->queue.acquire(id, [weak] {
    if (auto d = weak.lock()) asio::post(d->strand, [d] { d->on_lock(); });
  });
}

// The one way out for a driver. Done is set first, so timer, pump or run handlers that are already
// queued find it and return. The queue is released at most once, since holds_lock is cleared
// before the release; this matters because on_lock may call end() again after abort() or lose().
void Driver::end() {
  phase = Phase::Done;
  timer.cancel();
  grace.cancel();
  token.remove_callback(cancel_cb);
  if (holds_lock) {
    holds_lock = false;
    core->queue.release(id);
  }
  ended.store(true);
}

void Driver::finish_cancelled() {
  // The terminal state is recorded before end() releases the queue, so the next job cannot get its
  // turn while this one still looks live.
  core->finish_job(id, JobState::Cancelled, std::nullopt, std::nullopt);
  end();
}

void Driver::on_cancelled() {
  switch (phase) {
    // If withdraw says no, the turn has already been granted and on_lock is on its way; it will
    // see the cancelled token and finish the job there.
    case Phase::Waiting:
      // Cancelled before its turn: the queue was never held.
      if (core->queue.withdraw(id)) finish_cancelled();
      break;
    case Phase::Resource:
      // Cutting the wait short runs resource_pass now instead of at the next poll.
      timer.cancel();  // the next pass sees the token
      break;
    case Phase::Running:
      // The runner has the token and is expected to stop by itself; the grace timer limits how
      // long that may take. start_run can call this method as well as the token's callback, and
      // the flag keeps the second call from moving the deadline.
      if (!grace_armed) {
        grace_armed = true;
        grace.expires_after(core->opt.cancel_grace);
        grace.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
          if (!ec) self->on_grace();
        });
      }
      break;
    case Phase::Locked:
    case Phase::Done:
      break;
  }
}

void Driver::on_lock() {
  // Set before any check, so that each early exit below gives the turn back through end().
  holds_lock = true;
  if (phase == Phase::Done) {  // removed while waiting
    end();
    return;
  }
  phase = Phase::Locked;
  CV_DEBUG(kLogManager, "job {} acquired job lock", id);
  if (token.cancelled()) {
    finish_cancelled();
    return;
  }
  phase = Phase::Resource;
  resource_pass();
}

// Repeats every resource_poll until no recording, no summary and no leftover worker stands in the
// way. The queue stays held meanwhile, so later jobs do not overtake this one.
void Driver::resource_pass() {
  if (phase != Phase::Resource) return;
  if (token.cancelled()) {
    finish_cancelled();
    return;
  }
  bool recording = core->recording_busy();
  bool summary = core->summary_generating();
  // Two sources count as draining: a worker that the worker control reports, and runs that were
  // given up while their threads were still busy.
  bool draining = core->workers->cancelled_worker_draining() || core->abandoned_runs.load() > 0;
  if (draining && !recording && !summary) {
    // The clock starts at the first pass where draining is the only obstacle, and is not reset
    // afterwards. With a limit of 10 s, draining first seen at 0 s and a recording from 4 s to 12
    // s, the pass at 12 s already exceeds the limit and starts the job.
    if (!drain_since) drain_since = Clock::now();
    if (!drain_logged) {
      drain_logged = true;
      CV_INFO(kLogManager,
              "wait_for_resource_idle: waiting for the cancelled worker to drain before starting a heavy job (#658)");
    }
    // A worker that ignores its cancellation must not hold the queue forever.
    if (Clock::now() - *drain_since >= core->opt.drain_wait_limit) {
      if (!drain_limit_logged) {
        drain_limit_logged = true;
        CV_WARN(kLogManager,
                "wait_for_resource_idle: cancelled worker still running after {} ms; starting job {} anyway",
                core->opt.drain_wait_limit.count(), id);
      }
      draining = false;
    }
  }
  if (!recording && !summary && !draining) {
    start_run();
    return;
  }
  timer.expires_after(core->opt.resource_poll);
  // The error code is ignored on purpose: expiry and cancellation both call for another pass, and
  // the phase check at its top stops a pass that comes after the end.
  timer.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->resource_pass(); });
}

namespace {

// Rethrowing is the way to look inside an exception_ptr; anything not derived from std::exception
// has no text to give.
std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs on the runner thread. done is set under the same lock that on_grace, abort and lose take,
// so one side clearly comes first: either they see done and leave the run uncounted, or this sees
// abandoned and takes the run off abandoned_runs again.
void complete_slot(const std::shared_ptr<RunSlot>& slot, ThreadResult result,
                   const std::shared_ptr<JobManager::Core>& core_for_count) {
  std::function<void()> cb;
  bool abandoned;
  {
    std::lock_guard lk(slot->mu);
    slot->done = true;
    slot->result = std::move(result);
    abandoned = slot->abandoned;
    cb = std::move(slot->on_done);
    slot->on_done = nullptr;
  }
  if (abandoned) {
    // The job was already recorded as cancelled or removed: its result goes nowhere.
    const char* how = "ended";
    if (auto* r = std::get_if<JobRunResult>(&*slot->result)) {
      if (std::holds_alternative<RunCompleted>(*r)) how = "completed";
      else if (std::holds_alternative<RunFailed>(*r)) how = "failed";
      else how = "cancelled";
    }
    CV_INFO(kLogManager, "job {} runner {} after its job was given up; result discarded", slot->id, how);
    if (core_for_count) core_for_count->abandoned_runs.fetch_sub(1);
  }
  // Called after the lock is released, so the callback may use the slot freely.
  if (cb) cb();
}

}  // namespace

// Hands the job to a thread of its own. From here two signals lead back to the strand, the run's
// result and the end of the progress pump, and on_run_done needs both.
void Driver::start_run() {
  phase = Phase::Running;
  JobStarter starter;
  {
    std::lock_guard lk(core->mu);
    if (auto r = core->find_locked(id)) {
      std::lock_guard sl(r->starter_mu);
      // Swapping takes the starter out of the job's record, so it is run here and nowhere else,
      // and outside both locks.
      starter.swap(r->starter);
    }
  }
  slot = std::make_shared<RunSlot>();
  slot->id = id;
  slot->kind = kind;
  slot->channel = std::make_shared<ProgressSender::Channel>();
  std::weak_ptr<Driver> weak = shared_from_this();
  slot->on_done = [weak] {
    if (auto d = weak.lock()) asio::post(d->strand, [d] { d->on_run_done(); });
  };
  start_progress_pump(core, id, slot->channel, [weak] {
    if (auto d = weak.lock()) asio::post(d->strand, [d] { d->on_pump_ended(); });
  });

  // Held from the stopped check until the thread stands in core->threads, so whoever takes this
  // lock sees either no new thread or one that is listed.
  std::unique_lock threads_lock(core->threads_mu);
  if (core->stopped.load()) {
    // The manager is going away: nothing new starts.
    threads_lock.unlock();
    slot->channel->close();
    finish_cancelled();
    return;
  }
  // The thread holds the slot and the runner but only a weak pointer to the core, so a run that
  // refuses to stop does not keep the manager's data alive.
  std::weak_ptr<JobManager::Core> wcore = core;
  auto s = slot;
  auto r = runner;
  auto tok = token;
  auto job = id;
  std::thread t;
  try {
    t = std::thread([s, r, tok, job, wcore, starter = std::move(starter)]() mutable {
    auto finish = [&](ThreadResult res) {
      // Closing the channel lets the pump finish, which on_run_done waits for. thread_finished is
      // raised only after the result has been delivered.
      s->channel->close();
      auto c = wcore.lock();
      complete_slot(s, std::move(res), c);
      s->thread_finished.store(true);
      if (c) {
        // Taking the lock orders the flag before a stopping manager's check.
        { std::lock_guard lk(c->threads_mu); }
        c->threads_cv.notify_all();
      }
    };
    // The starter runs on this thread before the job is marked running. If it fails or throws, the
    // runner is never called and the job ends as failed with the starter's message.
    if (starter) {
      Status started = Unit{};
      try {
        started = starter(job);
      } catch (...) {
        started = Error::failed("job starter panicked");
      }
      // Frees whatever the starter captured before the run, which may be long.
      starter = nullptr;
      if (!started) {
        finish(StarterFailed{started.error().message});
        return;
      }
    }
    if (auto c = wcore.lock(); c && !c->stopped.load()) c->mark_running(job);
    ThreadResult res;
    // An exception leaving a thread's function would end the whole process, so it becomes a result
    // that on_run_done records as a failure.
    try {
      res = r->run(tok, ProgressSender(s->channel));
    } catch (...) {
      res = RunPanicked{what_of(std::current_exception())};
    }
    finish(std::move(res));
    });
  } catch (const std::system_error& e) {
    threads_lock.unlock();
    CV_ERROR(kLogManager, "job {}: cannot start its runner thread: {}", id, e.what());
    // No thread exists to call finish, so the channel is closed and the job's failure recorded
    // here. The pump's end still arrives later and finds the phase Done.
    s->channel->close();
    std::string err = "Job runner could not be started";
    if (core->finish_job(id, JobState::Failed, err, std::nullopt))
      core->emit(kEventJobFailed, failed_payload(id, kind, err));
    end();
    return;
  }
  core->threads.emplace_back(slot, std::move(t));
  threads_lock.unlock();
  core->reap_threads();
  // Cancelled while waiting for resources or right before the start: the
  // runner starts with a cancelled token, and the grace period starts now.
  if (token.cancelled()) on_cancelled();
}

void Driver::on_pump_ended() {
  pump_ended = true;
  on_run_done();
}

// Called by whichever signal comes, in either order. The first call returns because the other half
// is missing; the second does the work, so the terminal event cannot overtake the last progress
// report.
void Driver::on_run_done() {
  // Both the run's answer and its last progress report must be in.
  if (phase != Phase::Running || !pump_ended) return;
  ThreadResult res;
  {
    std::lock_guard lk(slot->mu);
    if (slot->abandoned || !slot->result) return;
    res = *slot->result;
  }
  const char* kind_name = title_case(kind).data();
  // A refused terminal event is logged; the job's end stands.
  const auto failed_emit = [](const std::string& e) { CV_WARN(kLogManager, "emit job-failed failed: {}", e); };
  if (auto* sf = std::get_if<StarterFailed>(&res)) {
    // Here and below, the event is sent only if finish_job accepted the end, so a job that already
    // has its terminal state gets no second event.
    if (core->finish_job(id, JobState::Failed, sf->error, std::nullopt))
      core->emit(kEventJobFailed, failed_payload(id, kind, sf->error),
                 [](const std::string& e) { CV_WARN(kLogManager, "emit job-failed (starter error) failed: {}", e); });
  } else if (auto* rp = std::get_if<RunPanicked>(&res)) {
    CV_ERROR(kLogManager, "Job runner ({}) panicked: {}. Transitioning slot to Failed.", kind_name, rp->what);
    std::string err = "Job runner panicked";
    if (core->finish_job(id, JobState::Failed, err, std::nullopt))
      core->emit(kEventJobFailed, failed_payload(id, kind, err), failed_emit);
  } else {
    const auto& rr = std::get<JobRunResult>(res);
    if (auto* c = std::get_if<RunCompleted>(&rr)) {
      if (core->finish_job(id, JobState::Succeeded, std::nullopt, meeting_id_of(c->outcome), warning_of(c->outcome)))
        core->emit(kEventJobCompleted, completed_payload(id, kind, c->outcome),
                   [](const std::string& e) { CV_WARN(kLogManager, "emit job-completed failed: {}", e); });
    } else if (auto* f = std::get_if<RunFailed>(&rr)) {
      if (core->finish_job(id, JobState::Failed, f->error, std::nullopt))
        core->emit(kEventJobFailed, failed_payload(id, kind, f->error), failed_emit);
    } else {
      // A cancelled run is recorded without a completed or failed event from the driver.
      core->finish_job(id, JobState::Cancelled, std::nullopt, std::nullopt);
    }
  }
  end();
  core->reap_threads();
}

// The timer handler may already be queued when the run ends, hence the phase check, and a result
// may be in the slot but not yet handled, hence the look at done.
void Driver::on_grace() {
  if (phase != Phase::Running || !slot) return;
  {
    std::lock_guard lk(slot->mu);
    if (slot->done) return;  // its answer is on the way
    // From now on the result is discarded by complete_slot. The count makes the next job's
    // resource_pass wait for this thread, up to the drain limit.
    slot->abandoned = true;
    slot->on_done = nullptr;
    core->abandoned_runs.fetch_add(1);
  }
  CV_WARN(kLogManager,
          "job {} ({}) did not stop within {} ms of its cancellation; recording it cancelled with its runner still in "
          "flight",
          id, title_case(kind), core->opt.cancel_grace.count());
  finish_cancelled();
}

// Ends the driver without recording a terminal state for the job. All of it happens on the strand,
// so the phase cannot change midway.
void Driver::abort() {
  asio::post(strand, [self = shared_from_this()] {
    switch (self->phase) {
      case Phase::Waiting:
        if (self->core->queue.withdraw(self->id)) {
          self->end();
        } else {
          // The turn was granted and on_lock is on its way: it releases it.
          self->phase = Phase::Done;
          self->ended.store(true);
        }
        break;
      case Phase::Running:
        if (self->slot) {
          std::lock_guard lk(self->slot->mu);
          if (!self->slot->done) {
            self->slot->abandoned = true;
            self->core->abandoned_runs.fetch_add(1);
          }
          // Cleared even when the result is already in: a completion that was posted earlier finds
          // the phase Done and is dropped.
          self->slot->on_done = nullptr;
        }
        self->end();
        break;
      case Phase::Locked:
      case Phase::Resource:
        self->end();
        break;
      case Phase::Done:
        break;
    }
  });
}

// Gives the job up whatever its phase, also without recording a state. If the turn was granted
// just before the withdraw, on_lock finds the phase Done and releases the queue.
void Driver::lose() {
  asio::post(strand, [self = shared_from_this()] {
    if (self->slot) {
      std::lock_guard lk(self->slot->mu);
      if (!self->slot->done) {
        self->slot->abandoned = true;
        self->core->abandoned_runs.fetch_add(1);
      }
      self->slot->on_done = nullptr;
    }
    if (self->phase == Phase::Waiting) self->core->queue.withdraw(self->id);
    self->end();
  });
}

}  // namespace corvane::jobs
