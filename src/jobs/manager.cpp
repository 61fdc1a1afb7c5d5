/*
 * Holds the table of background jobs, adds and removes jobs, moves them between states and answers
 * queries; JobManager's methods lock and read the shared Core or forward to it. enqueue stores a
 * Record and starts a Driver for it, while mark_running, emit_progress and finish_job record the
 * job's course. Those changes are made under mu, and their events enter the outbox while mu is
 * still held, so events keep the order of the changes. flush_events then delivers with mu
 * released, so that a listener may call back into the manager. Where both locks are needed, mu is
 * taken before events_mu. state_cv wakes the bounded waits when a job ends or leaves the table.
 */
#include "jobs/manager.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "jobs/manager_internal.hpp"
#include "jobs/worker_control.hpp"

namespace corvane::jobs {

using json = nlohmann::ordered_json;
namespace asio = boost::asio;

namespace {
// The header quotes this text for check_diarization_conflict; keep the two in step.
constexpr const char* kConflictText = "A diarization is already running for this meeting. Cancel it first.";
// How long a stopping manager waits for its run threads to end.
constexpr auto kStopGrace = std::chrono::seconds(2);
}

// ---------------------------------------------------------------- Core basics

bool JobManager::Core::recording_busy() const {
  // The probe is copied under probes_mu and called after the lock is gone, so a slow probe blocks
  // nobody and may itself replace the probes. The other probe calls below follow the same pattern.
  // An unset probe answers false.
  std::function<bool()> f;
  {
    std::lock_guard lk(probes_mu);
    f = probes.recording_busy;
  }
  return f && f();
}

bool JobManager::Core::summary_generating() const {
  std::function<bool()> f;
  {
    std::lock_guard lk(probes_mu);
    f = probes.summary_generating;
  }
  return f && f();
}

bool JobManager::Core::force_quit() const {
  std::function<bool()> f;
  {
    std::lock_guard lk(probes_mu);
    f = probes.force_quit_requested;
  }
  return f && f();
}

void JobManager::Core::release_engine(BatchJobKind k) const {
  std::function<void(BatchJobKind)> f;
  {
    std::lock_guard lk(probes_mu);
    f = probes.release_engine;
  }
  if (f) f(k);
}

// Must be called without mu, because job_released is foreign code that may call back into the
// manager. Callers therefore collect the ids first and report them after their locked section.
void JobManager::Core::released(const std::vector<JobId>& ids) const {
  std::function<void(const JobId&)> f;
  {
    std::lock_guard lk(probes_mu);
    f = probes.job_released;
  }
  if (f)
    for (const auto& id : ids) f(id);
}

// The caller holds mu. The shared pointer keeps the record alive even if the job leaves the table
// afterwards; an unknown id gives null.
std::shared_ptr<Record> JobManager::Core::find_locked(const JobId& id) const {
  for (const auto& r : jobs)
    if (r->snap.id == id) return r;
  return nullptr;
}

// Only stores the event; nothing is sent until flush_events runs. Callers that change the table
// call this while holding mu, which fixes the event's place in the order, and flush after
// releasing mu.
void JobManager::Core::queue_event(std::string_view name, json payload,
                                   std::function<void(const std::string&)> on_failure) {
  std::lock_guard lk(events_mu);
  outbox.push_back({std::string(name), std::move(payload), std::move(on_failure)});
  ++events_queued;
}

// Returns once every event queued before the call has been delivered, by this thread or another.
// With 7 queued and 5 delivered, mine is 7 and the loop runs until events_delivered reaches 7. One
// thread delivers at a time, which keeps the order; the others wait on events_cv. Must not be
// called with mu held, since listeners run from here.
void JobManager::Core::flush_events() {
  std::unique_lock lk(events_mu);
  const std::uint64_t mine = events_queued;
  while (events_delivered < mine) {
    if (delivering) {
      // Waiting here would be waiting for ourselves. The event just queued is not lost: the outer
      // call on this thread is still draining the outbox and sends it next.
      if (*delivering == std::this_thread::get_id()) return;  // a listener of ours emitted
      events_cv.wait(lk);
      continue;
    }
    delivering = std::this_thread::get_id();
    // Also drains events that other threads add meanwhile, so this thread may deliver more than
    // its own share.
    while (!outbox.empty()) {
      Outgoing e = std::move(outbox.front());
      outbox.pop_front();
      lk.unlock();
      // After stop() events are dropped but still counted below; otherwise threads waiting for
      // their number would never wake.
      if (!stopped.load()) {
        if (auto sent = events->deliver(e.name, e.payload); !sent && e.on_failure) e.on_failure(sent.error().message);
      }
      lk.lock();
      // Counts failed deliveries too. A failure is reported to on_failure and not tried again.
      ++events_delivered;
    }
    delivering.reset();
    events_cv.notify_all();
  }
}

void JobManager::Core::emit(std::string_view name, json payload, std::function<void(const std::string&)> on_failure) {
  queue_event(name, std::move(payload), std::move(on_failure));
  flush_events();
}

void JobManager::Core::notify_state_change() {
  // Taking the lock orders the change before a waiter's predicate check.
  { std::lock_guard lk(mu); }
  state_cv.notify_all();
}

// ---------------------------------------------------------------- threads

void JobManager::Core::reap_threads() {
  // Finished threads are moved out under threads_mu and joined after it is released, so a join
  // never holds up other users of the list.
  std::list<std::pair<std::shared_ptr<RunSlot>, std::thread>> done;
  {
    std::lock_guard lk(threads_mu);
    for (auto it = threads.begin(); it != threads.end();) {
      if (it->first->thread_finished.load()) {
        // splice moves the list node itself, so the iterator is advanced first to stay in the
        // source list.
        done.splice(done.end(), threads, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& [slot, t] : done)
    if (t.joinable()) t.join();
}

void JobManager::Core::stop() {
  // The exchange lets only the first call through, and the flag it sets also makes flush_events
  // discard whatever is still queued.
  if (stopped.exchange(true)) return;
  shutdown_token.cancel();
  std::list<std::pair<std::shared_ptr<RunSlot>, std::thread>> all;
  {
    std::lock_guard lk(threads_mu);
    all.swap(threads);
  }
  // No run thread may call back into the runtime from now on.
  for (auto& [slot, t] : all) {
    // slot->mu guards on_done and the channel, so clearing them here cannot overlap a use that
    // holds the same lock.
    std::lock_guard lk(slot->mu);
    slot->on_done = nullptr;
    if (slot->channel) slot->channel->detach();
  }
  // Runners see their cancelled tokens; give them a short while to end.
  auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  // Drivers and records refer to each other; drop the table so they go away
  // once their last handler has run.
  std::vector<std::shared_ptr<Record>> records;
  {
    std::lock_guard lk(mu);
    records.swap(jobs);
  }
  // Done after mu is released, so destructors of runners and drivers do not run under the table's
  // lock.
  records.clear();
  // With the table empty, waiters for a job's end find it gone and return.
  notify_state_change();
  for (auto& [slot, t] : all) {
    {
      std::unique_lock lk(threads_mu);
      // The deadline is shared by all threads, so the whole wait is bounded by kStopGrace and not
      // by that time per thread. With three stuck runners the first uses up the 2 seconds and the
      // other two are merely checked.
      threads_cv.wait_until(lk, deadline, [&s = *slot] { return s.thread_finished.load(); });
    }
    if (slot->thread_finished.load()) {
      t.join();
    } else {
      CV_WARN(kLogManager, "job {} runner still running at manager teardown; leaving it to end by itself", slot->id);
      // Destroying a std::thread that is still joinable terminates the process, so a runner that
      // missed the deadline has to be detached.
      t.detach();
    }
  }
}

// ---------------------------------------------------------------- enqueue

Status JobManager::Core::conflict_scan_locked(const std::string& meeting_id, std::optional<std::uint64_t> count) const {
  // The caller holds mu. An absent count is compared like a value: a live job asked for 3 speakers
  // conflicts with a request for 2 and with one that names no count, but not with another request
  // for 3.
  for (const auto& r : jobs) {
    const auto& s = r->snap;
    if (s.kind != JobKind::Diarization || !is_live(s.state) || !s.meeting_id || *s.meeting_id != meeting_id) continue;
    if (s.requested_speaker_count != count) return Error::conflict(kConflictText);
  }
  return Unit{};
}

Result<JobId> JobManager::Core::enqueue(EnqueueRequest request) {
  auto& runner = request.runner;
  JobId id = new_job_id();
  // Being a child of shutdown_token, the job's token fires on cancel_all and stop as well as on
  // its own cancel.
  CancelToken token = shutdown_token.child();
  JobSnapshot snap = runner->initial_snapshot();
  // Identity, state and times are set here whatever the runner's initial snapshot says, so each
  // new job starts queued and without start or finish time.
  snap.id = id;
  snap.state = JobState::Queued;
  snap.created_at = now_utc();
  snap.started_at.reset();
  snap.finished_at.reset();
  snap.is_retryable = runner->is_retryable();

  // Orphans are ended first; a dead job still marked live could otherwise refuse this request or
  // swallow it as a duplicate.
  reconcile_orphans();

  auto dedup = runner->dedup_meeting_id();
  auto rec = std::make_shared<Record>();
  {
    std::lock_guard lk(mu);
    // Comes before the duplicate search: a request with another speaker count is refused rather
    // than folded into the running job. Check, search and insertion share one locked section, so
    // two simultaneous requests cannot both get in.
    if (request.refuse_conflicting_diarization && snap.meeting_id)
      CORVANE_CHECK(conflict_scan_locked(*snap.meeting_id, request.speaker_count));
    if (dedup) {
      for (const auto& r : jobs) {
        if (is_terminal(r->snap.state)) continue;
        auto other = r->runner->dedup_meeting_id();
        if (other && *other == *dedup) {
          CV_INFO(kLogManager, "[jobs] enqueue dedup: meeting_id={} already has live slot {}; reusing", *dedup,
                  r->snap.id);
          // The new runner and starter are dropped; the caller gets the id of the job already in
          // the table and no job-created event is sent.
          return r->snap.id;
        }
      }
    }
    rec->snap = snap;
    rec->token = token;
    rec->runner = runner;
    rec->starter = std::move(request.starter);
    jobs.push_back(rec);
    // Queued while mu is held, so job-created precedes any event that a later change to this job
    // queues.
    queue_event(kEventJobCreated, json(snap), [id](const std::string& e) {
      CV_DEBUG(kLogManager, "failed to emit job-created for {}: {}", id, e);
    });
  }
  flush_events();

  auto driver = std::make_shared<Driver>(shared_from_this(), id, runner, token, snap.kind);
  {
    std::lock_guard lk(mu);
    // The job may have been removed while job-created was being delivered, hence the second
    // lookup. Until the driver is set, reconcile_orphans passes the record over, because it
    // considers only records with a driver.
    if (find_locked(id)) rec->driver = driver;
  }
  driver->start();
  return id;
}

JobId JobManager::restore_interrupted(std::shared_ptr<JobRunner> runner, JobSnapshot snapshot) {
  auto& core = *core_;
  if (snapshot.id.empty()) snapshot.id = new_job_id();
  // finish_job refuses a job that is already terminal, so such a snapshot is set back to running
  // to let reconciliation end it.
  if (is_terminal(snapshot.state)) snapshot.state = JobState::Running;
  auto rec = std::make_shared<Record>();
  rec->snap = snapshot;
  rec->token = core.shutdown_token.child();
  rec->runner = runner;
  // A driver that has already ended: reconciliation finds the job orphaned.
  rec->driver = std::make_shared<Driver>(core_, snapshot.id, std::move(runner), rec->token, snapshot.kind);
  rec->driver->ended.store(true);
  {
    std::lock_guard lk(core.mu);
    // An id already in the table is left as it is, and the new record is discarded without an
    // event.
    if (core.find_locked(snapshot.id)) return snapshot.id;
    core.jobs.push_back(rec);
    core.queue_event(kEventJobCreated, json(snapshot));
  }
  core.flush_events();
  // Ends the job at once: a running snapshot becomes failed with job-failed, while one that was
  // cancelling becomes cancelled.
  core.reconcile_orphans();
  return snapshot.id;
}

// ---------------------------------------------------------------- terminal states

std::optional<JobSnapshot> JobManager::Core::finish_job(const JobId& id, JobState state,
                                                        std::optional<std::string> error,
                                                        std::optional<std::string> meeting_id,
                                                        std::optional<std::string> message) {
  // The one step to a terminal state here. Of several callers racing to end a job, the first gets
  // the final snapshot and the others get nothing, so a caller that announces only on a returned
  // snapshot announces once. job-cancelled is queued here; job-failed is left to the caller, as in
  // reconcile_orphans.
  JobSnapshot copy;
  {
    std::lock_guard lk(mu);
    auto r = find_locked(id);
    // A terminal state is final.
    if (!r || is_terminal(r->snap.state)) return std::nullopt;
    r->snap.state = state;
    r->snap.finished_at = now_utc();
    if (state == JobState::Succeeded) {
      r->snap.progress = 100.0f;
      r->snap.stage = "done";
    }
    // Absent arguments leave the stored values alone, so a meeting id known earlier survives a
    // failure that passes none.
    if (error) r->snap.error = std::move(error);
    if (meeting_id) r->snap.meeting_id = std::move(meeting_id);
    if (message) r->snap.message = std::move(message);
    copy = r->snap;
    if (state == JobState::Cancelled)
      queue_event(kEventJobCancelled, kind_payload(id, copy.kind),
                  [](const std::string& e) { CV_DEBUG(kLogManager, "emit job-cancelled failed: {}", e); });
  }
  state_cv.notify_all();
  flush_events();
  return copy;
}

void JobManager::Core::mark_running(const JobId& id) {
  {
    std::lock_guard lk(mu);
    auto r = find_locked(id);
    if (!r || is_terminal(r->snap.state)) return;
    r->snap.state = JobState::Running;
    r->snap.started_at = now_utc();
    r->snap.stage = "starting";
    // The start is announced as an ordinary progress event at 0 percent with stage "starting".
    queue_event(kEventJobProgress, progress_payload(id, ProgressReport{"starting", 0.0f, std::nullopt}),
                [](const std::string& e) { CV_DEBUG(kLogManager, "emit running-start failed: {}", e); });
  }
  flush_events();
}

void JobManager::Core::emit_progress(const JobId& id, const ProgressReport& report) {
  {
    std::lock_guard lk(mu);
    // A job that has ended (or left the table) reports nothing more: its
    // terminal event is the last the user interface hears of it.
    auto r = find_locked(id);
    if (!r || !is_live(r->snap.state)) return;
    r->snap.progress = report.progress;
    r->snap.stage = report.stage;
    queue_event(kEventJobProgress, progress_payload(id, report), [id](const std::string& e) {
      CV_DEBUG(kLogScheduler, "failed to emit job-progress for {}: {}", id, e);
    });
  }
  flush_events();
}

void JobManager::Core::cancel(const JobId& id) {
  JobState before;
  JobKind kind;
  {
    std::lock_guard lk(mu);
    auto r = find_locked(id);
    // Makes cancel repeatable: a second call, or one for an ended or unknown job, sends no event
    // and leaves the worker flags alone.
    if (!r || r->snap.state == JobState::Cancelling || is_terminal(r->snap.state)) return;
    before = r->snap.state;
    kind = r->snap.kind;
    r->snap.state = JobState::Cancelling;
    // Queued before the token fires: a queued job's driver records it
    // cancelled at once, and "job-cancelling" must come first.
    queue_event(kEventJobCancelling, kind_payload(id, kind));
    r->token.cancel();
  }
  state_cv.notify_all();
  // The worker flags belong to a job kind, not to one job. Cancelling a queued import must not set
  // them, or it would stop another import that is running at that moment.
  if (before != JobState::Queued && (kind == JobKind::Import || kind == JobKind::Retranscription)) {
    workers->of(kind).cancel_requested.store(true);
    // Withdraws any pause request, so that a worker is not asked to park and to stop at once.
    workers->of(kind).pause_requested.store(false);
  }
  flush_events();
}

void JobManager::Core::reconcile_orphans() {
  // Orphans are only collected under the lock, because finish_job takes mu itself.
  std::vector<std::pair<JobId, JobState>> orphans;
  {
    std::lock_guard lk(mu);
    for (const auto& r : jobs)
      if (is_live(r->snap.state) && r->driver && r->driver->ended.load()) orphans.emplace_back(r->snap.id, r->snap.state);
  }
  for (auto& [id, old] : orphans) {
    JobState to = old == JobState::Cancelling ? JobState::Cancelled : JobState::Failed;
    CV_WARN(kLogManager, "[jobs] reconcile demoting orphan slot {} {} -> {}", id, title_case(old), title_case(to));
    if (to == JobState::Cancelled) {
      finish_job(id, to, std::nullopt, std::nullopt);
    } else {
      std::string err = "Orphaned: runner exited without reaching terminal state";
      // The failure is announced like any other, so the user interface and
      // the gateway learn that the job failed.
      if (auto snap = finish_job(id, to, err, std::nullopt)) emit(kEventJobFailed, failed_payload(id, snap->kind, err));
    }
  }
}

// ---------------------------------------------------------------- JobManager

JobManager::JobManager(asio::io_context& io, std::shared_ptr<EventSink> events)
    : JobManager(io, std::move(events), Options{}) {}

JobManager::JobManager(asio::io_context& io, std::shared_ptr<EventSink> events, Options options,
                       std::shared_ptr<EngineCallFlags> engine_calls)
    : core_(std::make_shared<Core>(io, std::move(events), options)) {
  // Replaces the flags the core made for itself, so that engines holding the caller's object see
  // this manager's requests.
  if (engine_calls) core_->engine_calls = std::move(engine_calls);
  CV_INFO(kLogManager, "JobManager initialized (single global queue)");
}

JobManager::~JobManager() { core_->stop(); }

std::shared_ptr<WorkerControl> JobManager::worker_control() const { return core_->workers; }
std::shared_ptr<EngineCallFlags> JobManager::engine_call_flags() const { return core_->engine_calls; }

// Replaces the whole set: probes left empty in the argument become unset. Use update_probes to
// keep the others.
void JobManager::set_probes(Probes probes) {
  std::lock_guard lk(core_->probes_mu);
  core_->probes = std::move(probes);
}

std::string_view to_string(DiarizationAttempt a) {
  switch (a) {
    case DiarizationAttempt::Initial: return "initial";
    case DiarizationAttempt::Retry: return "retry";
    case DiarizationAttempt::Rerun: return "rerun";
  }
  return "initial";
}

void JobManager::set_diarization_factory(DiarizationRunnerFactory factory) {
  std::lock_guard lk(core_->probes_mu);
  core_->diarization_factory = std::move(factory);
}

DiarizationRunnerFactory JobManager::diarization_factory() const {
  std::lock_guard lk(core_->probes_mu);
  return core_->diarization_factory;
}

// Kinds other than Import and Retranscription are ignored, and retry_enqueuer answers an empty
// function for them, so its result must be tested before it is called.
void JobManager::set_retry_enqueuer(JobKind kind, RetryEnqueuer enqueuer) {
  std::lock_guard lk(core_->probes_mu);
  if (kind == JobKind::Import) core_->import_retry = std::move(enqueuer);
  if (kind == JobKind::Retranscription) core_->retranscription_retry = std::move(enqueuer);
}

RetryEnqueuer JobManager::retry_enqueuer(JobKind kind) const {
  std::lock_guard lk(core_->probes_mu);
  if (kind == JobKind::Import) return core_->import_retry;
  if (kind == JobKind::Retranscription) return core_->retranscription_retry;
  return nullptr;
}

void JobManager::set_import_submitter(ImportSubmitter submitter) {
  std::lock_guard lk(core_->probes_mu);
  core_->import_submitter = std::move(submitter);
}

ImportSubmitter JobManager::import_submitter() const {
  std::lock_guard lk(core_->probes_mu);
  return core_->import_submitter;
}

bool JobManager::recording_busy() const { return core_->recording_busy(); }
bool JobManager::summary_generating() const { return core_->summary_generating(); }

// The edit runs with probes_mu held, so it must not call manager methods that take that lock, such
// as recording_busy or set_probes.
void JobManager::update_probes(const std::function<void(Probes&)>& edit) {
  std::lock_guard lk(core_->probes_mu);
  edit(core_->probes);
}

Result<JobId> JobManager::enqueue(EnqueueRequest request) { return core_->enqueue(std::move(request)); }

// The id may be that of a job already live, since the duplicate search in Core::enqueue applies
// here too.
JobId JobManager::enqueue(std::shared_ptr<JobRunner> runner) {
  // Nothing refuses a request without a conflict check.
  return core_->enqueue(EnqueueRequest{std::move(runner), {}, false, std::nullopt}).value();
}

// The answer holds only for the moment of the call. A request that depends on it should also set
// refuse_conflicting_diarization, which repeats the scan in the same locked section as the
// insertion.
Status JobManager::check_diarization_conflict(const std::string& meeting_id, std::optional<std::uint64_t> count) const {
  std::lock_guard lk(core_->mu);
  return core_->conflict_scan_locked(meeting_id, count);
}

// A lock of its own, apart from mu, so the holder can still query and enqueue while other retries
// wait.
std::unique_lock<std::mutex> JobManager::retry_guard() { return std::unique_lock(core_->retry_mu); }

std::optional<JobSnapshot> JobManager::get(const JobId& id) const {
  std::lock_guard lk(core_->mu);
  if (auto r = core_->find_locked(id)) return r->snap;
  return std::nullopt;
}

// An unknown id does nothing and releases nothing. The release comes after the locked section, as
// job_released may call back.
void JobManager::set_superseded_by(const JobId& id, const JobId& new_id) {
  {
    std::lock_guard lk(core_->mu);
    auto r = core_->find_locked(id);
    if (!r) return;
    r->snap.superseded_by = new_id;
  }
  core_->released({id});
}

void JobManager::set_meeting_id(const JobId& id, const std::string& meeting_id) {
  std::lock_guard lk(core_->mu);
  if (auto r = core_->find_locked(id)) r->snap.meeting_id = meeting_id;
}

bool JobManager::has_active_or_paused_job() const {
  std::lock_guard lk(core_->mu);
  return std::any_of(core_->jobs.begin(), core_->jobs.end(), [](auto& r) { return is_live(r->snap.state); });
}

namespace {
// The caller holds the table's lock. A job that has no meeting id yet matches no meeting.
bool has_live_of_kind(const std::vector<std::shared_ptr<Record>>& jobs, JobKind kind, const std::string& meeting) {
  return std::any_of(jobs.begin(), jobs.end(), [&](auto& r) {
    return r->snap.kind == kind && is_live(r->snap.state) && r->snap.meeting_id && *r->snap.meeting_id == meeting;
  });
}
}  // namespace

bool JobManager::has_live_retranscription_for_meeting(const std::string& meeting_id) const {
  std::lock_guard lk(core_->mu);
  return has_live_of_kind(core_->jobs, JobKind::Retranscription, meeting_id);
}

bool JobManager::has_live_import_for_meeting(const std::string& meeting_id) const {
  std::lock_guard lk(core_->mu);
  return has_live_of_kind(core_->jobs, JobKind::Import, meeting_id);
}

// Nothing is answered in two cases: the id is not a diarization in the table, or the diarization
// was asked for without a count.
std::optional<std::uint64_t> JobManager::preserved_speaker_count(const JobId& id) const {
  std::lock_guard lk(core_->mu);
  auto r = core_->find_locked(id);
  if (!r || r->snap.kind != JobKind::Diarization) return std::nullopt;
  return r->snap.requested_speaker_count;
}

bool JobManager::has_local_whisper_active() const {
  std::lock_guard lk(core_->mu);
  return std::any_of(core_->jobs.begin(), core_->jobs.end(), [](auto& r) {
    return r->snap.resource_class == ResourceClass::LocalWhisper && is_live(r->snap.state);
  });
}

bool JobManager::has_live_job_of(JobKind kind) const {
  std::lock_guard lk(core_->mu);
  return std::any_of(core_->jobs.begin(), core_->jobs.end(),
                     [kind](auto& r) { return r->snap.kind == kind && is_live(r->snap.state); });
}

std::vector<JobSnapshot> JobManager::list() const {
  std::vector<JobSnapshot> out;
  {
    std::lock_guard lk(core_->mu);
    out.reserve(core_->jobs.size());
    for (const auto& r : core_->jobs) out.push_back(r->snap);
  }
  // Sorts the copies after the lock is released. The id settles equal creation times, so repeated
  // calls list the jobs in the same order.
  std::stable_sort(out.begin(), out.end(), [](const JobSnapshot& a, const JobSnapshot& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.id < b.id;
  });
  return out;
}

std::size_t JobManager::live_count() const {
  std::lock_guard lk(core_->mu);
  return static_cast<std::size_t>(
      std::count_if(core_->jobs.begin(), core_->jobs.end(), [](auto& r) { return is_live(r->snap.state); }));
}

void JobManager::cancel(const JobId& id) { core_->cancel(id); }

void JobManager::reconcile_orphans() { core_->reconcile_orphans(); }

std::optional<JobKind> JobManager::pause(const JobId& id) { return core_->pause(id); }

bool JobManager::pause_and_release(const JobId& id) { return core_->pause_and_release(id); }

Status JobManager::resume(const JobId& id) { return core_->resume(id); }

std::vector<JobId> JobManager::pause_all_pausable() const { return core_->pause_all_pausable(); }

JobManager::PauseWait JobManager::pause_and_wait_parked(const JobId& id, std::chrono::milliseconds timeout,
                                                       std::optional<CancelToken> caller) {
  PauseWait out;
  if (!core_->pause_and_release(id)) return out;
  out.paused = true;
  std::shared_ptr<JobRunner> runner;
  {
    // The runner is copied out so that the wait below runs without mu. The job may have been
    // removed since it was paused; the result is then paused, with no park wait.
    std::lock_guard lk(core_->mu);
    if (auto r = core_->find_locked(id)) runner = r->runner;
  }
  if (!runner) return out;
  if (!caller) {
    out.parked = runner->wait_until_parked(timeout);
    return out;
  }
  // In slices, so that the caller's token is looked at between them.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (caller->cancelled()) {
      out.cancelled = true;
      return out;
    }
    // With a timeout of 250 ms and a wait_poll of 100 ms the slices are about 100, 100 and 50 ms;
    // the third round has no more than wait_poll left, so its result is final. The clamp turns a
    // deadline already passed into a zero wait, which still asks the runner once.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto slice = std::clamp(left, std::chrono::milliseconds(0), core_->opt.wait_poll);
    out.parked = runner->wait_until_parked(slice);
    if (out.parked || out.parked.error().is(ErrorKind::Cancelled) || left <= core_->opt.wait_poll) return out;
  }
}

void JobManager::set_paused_for_recording(std::vector<JobId> ids) {
  std::lock_guard lk(core_->pfr_mu);
  core_->paused_for_recording = std::move(ids);
}

std::vector<JobId> JobManager::take_paused_for_recording() { return core_->take_paused_for_recording(); }

std::vector<JobId> JobManager::Core::take_paused_for_recording() {
  std::lock_guard lk(pfr_mu);
  std::vector<JobId> out;
  // Empties the list in the same step, so the same ids are not handed out twice.
  out.swap(paused_for_recording);
  return out;
}

void JobManager::spawn_recording_pause_watcher() { core_->spawn_recording_pause_watcher(); }
std::vector<JobId> JobManager::pause_for_recording_start(const std::function<void()>& wait_parked) {
  return core_->pause_for_recording_start(wait_parked);
}

Status JobManager::cancel_and_wait_terminal(const JobId& id, std::chrono::milliseconds timeout) {
  core_->cancel(id);
  std::unique_lock lk(core_->mu);
  // The predicate is checked under mu before the first wait, so a job that ends between cancel and
  // here is not missed. An unknown or removed job counts as ended.
  bool ended = core_->state_cv.wait_for(lk, timeout, [&] {
    auto r = core_->find_locked(id);
    return !r || is_terminal(r->snap.state);
  });
  if (ended) return Unit{};
  return Error::timed_out("timed out waiting for job " + id + " to reach terminal state");
}

std::optional<bool> JobManager::has_cancelling_jobs(std::chrono::milliseconds timeout,
                                                    std::optional<CancelToken> caller) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Must be called with mu held, as it walks the table.
  auto busy = [this] {
    return core_->workers->cancelled_worker_draining() ||
           std::any_of(core_->jobs.begin(), core_->jobs.end(),
                       [](auto& r) { return r->snap.state == JobState::Cancelling; });
  };
  for (;;) {
    if (caller && caller->cancelled()) return std::nullopt;
    std::chrono::steady_clock::time_point until;
    {
      std::unique_lock lk(core_->mu);
      if (!busy()) return false;
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return true;
      // With a 250 ms timeout and a 100 ms wait_poll the state is looked at after about 0, 100,
      // 200 and 250 ms, and the last look answers true if work is still draining.
      until = std::min(deadline, now + core_->opt.wait_poll);
      // A cancelling job wakes this wait when it ends; a draining worker's
      // flag is read again every wait_poll.
      if (!caller) {
        core_->state_cv.wait_until(lk, until, [&] { return !busy(); });
        continue;
      }
    }
    // Waits on the caller's token with mu released. state_cv cannot wake this wait, so the end of
    // a cancelling job is noticed at the next round.
    if (caller->wait_for(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())))
      return std::nullopt;
  }
}

void JobManager::dismiss(const JobId& id) {
  std::shared_ptr<Record> gone;  // released outside the lock
  {
    std::lock_guard lk(core_->mu);
    auto& jobs = core_->jobs;
    auto it = std::find_if(jobs.begin(), jobs.end(), [&](auto& r) { return r->snap.id == id; });
    // A live job stays in the table; it has to end first, or be taken out by force_remove.
    if (it != jobs.end() && is_terminal((*it)->snap.state)) {
      gone = *it;
      jobs.erase(it);
    }
  }
  core_->state_cv.notify_all();
  if (gone) core_->released({id});
}

void JobManager::clear_completed() {
  std::vector<std::shared_ptr<Record>> gone;  // released outside the lock
  {
    std::lock_guard lk(core_->mu);
    auto& jobs = core_->jobs;
    for (auto it = jobs.begin(); it != jobs.end();) {
      if (is_terminal((*it)->snap.state)) {
        gone.push_back(*it);
        it = jobs.erase(it);
      } else {
        ++it;
      }
    }
  }
  core_->state_cv.notify_all();
  // The ids come from the records already taken out, so job_released runs without the lock.
  std::vector<JobId> ids;
  for (const auto& r : gone) ids.push_back(r->snap.id);
  core_->released(ids);
}

// Takes a job out in any state, live ones included. Once it has left the table, finish_job and
// emit_progress no longer find it, so they queue nothing after job-removed.
void JobManager::force_remove(const JobId& id) {
  std::shared_ptr<Record> rec;
  {
    std::lock_guard lk(core_->mu);
    auto& jobs = core_->jobs;
    auto it = std::find_if(jobs.begin(), jobs.end(), [&](auto& r) { return r->snap.id == id; });
    if (it == jobs.end()) return;
    rec = *it;
    rec->token.cancel();
    jobs.erase(it);
    core_->queue_event(kEventJobRemoved, removed_payload(id));
  }
  core_->state_cv.notify_all();
  core_->released({id});
  // Aborted after the locked section, through the record kept alive by rec.
  if (rec->driver) rec->driver->abort();
  auto st = rec->snap.state;
  // The pause flag is shared by all diarizations. Left set by a removed job that had started, it
  // would reach the next one; a queued job never owned it, so the flag is then left alone.
  if (rec->snap.kind == JobKind::Diarization && is_live(st) && st != JobState::Queued)
    core_->workers->of(JobKind::Diarization).pause_requested.store(false);
  core_->flush_events();
}

void JobManager::cancel_all() { core_->shutdown_token.cancel(); }
bool JobManager::all_cancelled() const { return core_->shutdown_token.cancelled(); }

bool JobManager::shutdown() {
  CV_INFO(kLogManager, "JobManager shutdown — signalling all jobs");
  cancel_all();
  // Asked after cancel_all, so a forced quit still signals the jobs and skips only the wait.
  if (core_->force_quit()) {
    CV_INFO(kLogManager, "JobManager shutdown: skipping drain (force-quit requested by user)");
    return false;
  }
  {
    std::unique_lock lk(core_->mu);
    auto no_live_job = [this] {
      return std::none_of(core_->jobs.begin(), core_->jobs.end(), [](auto& r) { return is_live(r->snap.state); });
    };
    // The budget is the product of both options: by default 50 polls of 200 ms, or 10 seconds. It
    // is one wait that ends as soon as the last live job does, not a series of polls.
    if (core_->state_cv.wait_for(lk, core_->opt.shutdown_poll_interval * core_->opt.shutdown_polls, no_live_job))
      return true;
  }
  CV_WARN(kLogManager,
          "JobManager shutdown drain budget ({}s) elapsed with active jobs still present — runtime teardown will kill "
          "remaining workers",
          std::chrono::duration_cast<std::chrono::seconds>(core_->opt.shutdown_poll_interval *
                                                           core_->opt.shutdown_polls)
              .count());
  return false;
}

}  // namespace corvane::jobs
