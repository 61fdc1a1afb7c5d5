/*
 * Queues imports and retranscriptions as jobs and runs each started one on its own thread. An
 * enqueue call checks the request and hands the job manager a runner and a starter; the starter
 * claims the kind's in-progress flag and the batch engine slot, then spawns the worker. The worker
 * reports its outcome through the link it shares with the runner, and its WorkerEnd gives the
 * claim back. mu_ guards the services and options, workers_mu_ the threads and abandoned requests.
 * A journal entry accompanies a running job and outlives it only when the program's exit stopped
 * the job.
 */
#include "imports/service.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "audio/capture/batch_slot.hpp"
#include "audio/capture/engine_gate.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/process_flags.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"
#include "imports/import_run.hpp"
#include "imports/journal.hpp"
#include "imports/retranscription_run.hpp"
#include "imports/validation.hpp"
#include "jobs/batch_jobs.hpp"
#include "jobs/engine_call_flags.hpp"
#include "jobs/manager.hpp"
#include "jobs/worker_control.hpp"

namespace corvane::imports {

namespace {

constexpr const char* kImportLog = "app_lib::audio::import";
constexpr const char* kRetranscriptionLog = "app_lib::audio::retranscription";
constexpr const char* kImportJobLog = "app_lib::jobs::import_job";
constexpr const char* kRetranscriptionJobLog = "app_lib::jobs::retranscription_job";
// Files the gateway's import route received are staged here; an import an
// automation client asks for reads nothing else.
constexpr const char* kAgentImportsFolder = "agent-imports";

// A single look at the phase: a recording that begins to finish right after it is not noticed.
bool recording_finishing() {
  return session_phase_code(SESSION_PHASE.load()) == static_cast<std::uint8_t>(SessionPhase::Stopping);
}

// A path that does not exist or cannot be resolved gives an empty path, which lies_inside takes as
// a refusal.
fs::path canonical_or_empty(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? fs::path() : c;
}

bool lies_inside(const fs::path& file, const fs::path& dir) {
  const auto f = canonical_or_empty(file.parent_path());
  const auto d = canonical_or_empty(dir);
  if (f.empty() || d.empty()) return false;
  // Whole path components are compared, not characters, so a folder named "agent-imports-2" does
  // not count as lying inside "agent-imports". Every component of dir must match; the file's
  // folder may go deeper.
  auto fi = f.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++fi)
    if (fi == f.end() || *fi != *di) return false;
  return true;
}

// Every kind but Import maps to Retranscription, so callers must pass one of these two.
jobs::BatchJobKind batch_kind(jobs::JobKind k) {
  return k == jobs::JobKind::Import ? jobs::BatchJobKind::Import : jobs::BatchJobKind::Retranscription;
}

DiarizationUsage::Attempt attempt_of(bool retry) {
  return retry ? DiarizationUsage::Attempt::Retry : DiarizationUsage::Attempt::Initial;
}

}  // namespace

nlohmann::ordered_json import_started_json(const jobs::JobId& id) {
  nlohmann::ordered_json j;
  j["message"] = "Import enqueued";
  j["jobId"] = id;
  return j;
}

nlohmann::ordered_json retranscription_started_json(const std::string& meeting_id, const jobs::JobId& id) {
  nlohmann::ordered_json j;
  j["meeting_id"] = meeting_id;
  j["message"] = "Retranscription enqueued";
  j["jobId"] = id;
  return j;
}

struct ImportService::Worker {
  // Joined by reap() or by the service's destructor. The Worker sits behind a unique_ptr, so the
  // raw pointer its thread holds stays valid while list nodes move between lists.
  std::thread thread;
  std::atomic<bool> finished{false};
};

ImportService::ImportService(ImportServices services) : ImportService(std::move(services), Options{}) {}

// The journal's folder is fixed here from app_data_dir. update_services edits services_ alone, so
// a different app_data_dir set later does not move the journal.
ImportService::ImportService(ImportServices services, Options options)
    : services_(std::move(services)),
      options_(options),
      journal_(std::make_unique<JobJournal>(JobJournal::dir_in(services_.app_data_dir))) {}

ImportService::~ImportService() {
  // The workers refer to this service: wait for them (the exit drain has
  // cancelled their jobs, and every step ends within its own time limit).
  std::list<std::unique_ptr<Worker>> all;
  std::list<std::future<void>> stragglers;
  {
    std::lock_guard lk(workers_mu_);
    // Taken out under the lock but joined without it: an ending worker needs workers_mu_ to hand
    // over its abandoned requests and to mark itself finished, so joining with the lock held would
    // deadlock.
    all.swap(workers_);
    stragglers.swap(stragglers_);
  }
  for (auto& w : all)
    if (w->thread.joinable()) w->thread.join();
}

void ImportService::keep(std::list<std::future<void>> stragglers) {
  std::lock_guard lk(workers_mu_);
  stragglers_.splice(stragglers_.end(), stragglers);
}

void ImportService::update_services(const std::function<void(ImportServices&)>& edit) {
  std::lock_guard lk(mu_);
  // The callback runs with mu_ held. It should work on the reference it gets and not call
  // services() or set_options(), which take the same lock.
  edit(services_);
}

ImportServices ImportService::services() const {
  std::lock_guard lk(mu_);
  // Returned as a copy: a worker keeps the set it read at its start, and a later update reaches
  // only calls that read it afterwards.
  return services_;
}

void ImportService::set_options(Options options) {
  std::lock_guard lk(mu_);
  options_ = options;
}

// ---------------------------------------------------------------- workers

void ImportService::spawn(std::function<void()> body) {
  // Joining the workers that have ended before adding another keeps the list from growing with
  // every job.
  reap();
  auto w = std::make_unique<Worker>();
  Worker* raw = w.get();
  {
    std::lock_guard lk(workers_mu_);
    workers_.push_back(std::move(w));
  }
  raw->thread = std::thread([this, raw, body = std::move(body)] {
    body();
    {
      // finished is set under the lock that stop() holds while it tests its condition. Otherwise
      // the change could fall between that test and the wait, and the wakeup would be missed.
      std::lock_guard lk(workers_mu_);
      raw->finished.store(true);
    }
    workers_cv_.notify_all();
  });
}

void ImportService::reap() {
  std::list<std::unique_ptr<Worker>> done;
  std::list<std::future<void>> ended;
  {
    std::lock_guard lk(workers_mu_);
    for (auto it = stragglers_.begin(); it != stragglers_.end();) {
      // The iterator steps on before the node moves: after the splice the old one belongs to the
      // other list, and the loop would continue there. A wait of zero only asks whether the
      // request has ended.
      if (it->wait_for(std::chrono::seconds(0)) == std::future_status::ready) ended.splice(ended.end(), stragglers_, it++);
      else ++it;
    }
    for (auto it = workers_.begin(); it != workers_.end();) {
      if ((*it)->finished.load()) done.splice(done.end(), workers_, it++);
      else ++it;
    }
  }
  // Joined outside the lock. These threads have already set finished and have only the
  // notification left, so the wait is short.
  for (auto& w : done)
    if (w->thread.joinable()) w->thread.join();
}

bool ImportService::stop(std::chrono::milliseconds bound) {
  {
    std::unique_lock lk(workers_mu_);
    // Returns at once without running workers, otherwise after the last one ends or after the
    // bound. Workers still running stay listed, which makes the result false, and the destructor
    // later waits for them without a bound.
    workers_cv_.wait_for(lk, bound, [&] {
      for (auto& w : workers_)
        if (!w->finished.load()) return false;
      return true;
    });
  }
  reap();
  std::lock_guard lk(workers_mu_);
  if (!workers_.empty())
    CV_WARN(kImportLog, "{} import/retranscription worker(s) still running at exit", workers_.size());
  return workers_.empty();
}

std::size_t ImportService::abandoned_requests_in_flight() const {
  std::lock_guard lk(workers_mu_);
  std::size_t n = 0;
  for (const auto& f : stragglers_)
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ++n;
  return n;
}

std::size_t ImportService::running_workers() const {
  std::lock_guard lk(workers_mu_);
  std::size_t n = 0;
  // Workers that have ended but are not joined yet are still listed, so the size of the list would
  // count too many.
  for (auto& w : workers_)
    if (!w->finished.load()) ++n;
  return n;
}

std::size_t ImportService::reconcile_interrupted_jobs() {
  auto s = services();
  auto manager = s.job_manager ? s.job_manager() : nullptr;
  if (!manager) return 0;
  // The qualification is needed: inside the class the bare name would find this member function,
  // not the free function in the namespace.
  return imports::reconcile_interrupted_jobs(*journal_, *manager);
}

std::size_t ImportService::settle_interrupted_changes() {
  auto s = services();
  if (s.app_data_dir.empty()) return 0;
  const fs::path root = s.recordings_root ? s.recordings_root() : fs::path();
  // A missing database or recordings root is passed on as null or as an empty path; only a missing
  // data folder ends the call early.
  return imports::settle_interrupted_changes(s.app_data_dir / kKeptBackupsDir, s.database ? s.database() : nullptr,
                                             root);
}

std::size_t ImportService::journal_queued_jobs() {
  auto s = services();
  auto manager = s.job_manager ? s.job_manager() : nullptr;
  if (!manager) return 0;
  std::size_t n = 0;
  for (const auto& snap : manager->list()) {
    const bool batch = snap.kind == jobs::JobKind::Import || snap.kind == jobs::JobKind::Retranscription;
    // A worker writes its job's entry when it starts, so jobs still in the queue have none and get
    // one here. Without a retry manifest there is nothing to start the job from again, so such a
    // job is passed over.
    if (!batch || snap.state != jobs::JobState::Queued || !snap.retry_manifest) continue;
    journal_->write(JobJournal::Entry{snap, std::nullopt, std::nullopt});
    ++n;
  }
  return n;
}

void ImportService::forget_journaled_job(const jobs::JobId& id) { journal_->remove(id); }

// ---------------------------------------------------------------- enqueue

Result<jobs::JobId> ImportService::enqueue_import(const ImportRequest& request) {
  // Up to the enqueue call nothing lasting is created: a refusal leaves no job, no journal entry
  // and no worker behind.
  const auto s = services();
  Options opt;
  {
    std::lock_guard lk(mu_);
    opt = options_;
  }
  // A provider the worker cannot serve is refused before anything is queued.
  CORVANE_TRY(provider, parse_batch_provider(request.provider, jobs::BatchJobKind::Import));
  // Nothing is copied, decoded or transcribed for a meeting that cannot be stored.
  if (!s.database || !s.database()) return Error::unavailable(kImportNeedsDatabase);
  // Only a local provider is held back; a cloud provider may start while the recording is being
  // saved.
  if (is_local(provider) && recording_finishing())
    return Error::conflict(
        "Cannot start audio import while a recording is finishing saving. Wait for the recording to finish, then "
        "start the import.");
  auto manager = s.job_manager ? s.job_manager() : nullptr;
  if (!manager) return Error::unavailable("JobManager unavailable");
  CORVANE_CHECK(check_import_source(fs::path(request.source_path)));
  if (request.origin == jobs::JobOrigin::Agent &&
      !lies_inside(fs::path(request.source_path), s.app_data_dir / kAgentImportsFolder))
    return Error::invalid("An import asked for through the API must name a file it uploaded");

  const std::string scope_id = uuid_v4();
  // One link goes both to the runner, through the spec, and to the worker, through the starter.
  // That is how the worker's outcome reaches the job that waits for it.
  auto link = std::make_shared<jobs::BatchRunLink>();
  jobs::BatchJobSpec spec;
  spec.manifest = jobs::ImportParams{request.source_path, request.title, request.language, request.model,
                                     request.provider};
  spec.display_title = request.title;
  spec.provider = request.provider.value_or("localWhisper");
  spec.model = request.model;
  spec.origin = request.origin;
  // The resource class tells the manager whether the job runs on the local engine or in the cloud.
  // It must follow the parsed provider, not the label, which is just a default when none was
  // given.
  spec.resource_class = is_local(provider) ? jobs::ResourceClass::LocalWhisper : jobs::ResourceClass::Cloud;
  spec.link = link;
  spec.workers = manager->worker_control();
  spec.engine_calls = manager->engine_call_flags();
  spec.drain_budget = opt.drain_budget;
  auto runner = std::make_shared<jobs::ImportJob>(std::move(spec));
  jobs::EnqueueRequest enqueue;
  enqueue.runner = runner;
  // The manager's run thread calls it, and may outlive this service.
  enqueue.starter = [weak = weak_from_this(), request, scope_id, link](const jobs::JobId& id) -> Status {
    // The locked pointer keeps the service alive until the claim is settled and the worker is
    // listed.
    auto self = weak.lock();
    if (!self) return Error::unavailable("Imports are not available");
    return self->start_import_worker(id, request, scope_id, link);
  };
  auto id = manager->enqueue(std::move(enqueue));
  if (!id) {
    CV_ERROR(kImportLog, "enqueue_with_starter without a conflict check cannot reject: {}", id.error().message);
    return id.error();
  }
  return *id;
}

Result<jobs::JobId> ImportService::start_retranscription(const RetranscriptionRequest& request) {
  const auto s = services();
  Options opt;
  {
    std::lock_guard lk(mu_);
    opt = options_;
  }
  CORVANE_TRY(provider, parse_batch_provider(request.provider, jobs::BatchJobKind::Retranscription));
  if (is_local(provider) && recording_finishing())
    return Error::conflict(
        "Cannot start retranscription while a recording is finishing saving. Wait for the recording to finish, then "
        "start the retranscription.");
  auto manager = s.job_manager ? s.job_manager() : nullptr;
  if (!manager) return Error::unavailable("JobManager unavailable");
  const fs::path root = s.recordings_root ? s.recordings_root() : fs::path();
  // This is only an early check and the folder it finds is dropped. The job may wait in the queue,
  // so retranscription_worker resolves the folder again when it starts.
  CORVANE_CHECK(resolve_meeting_folder(s.database ? s.database() : nullptr, request.meeting_id,
                                       request.meeting_folder_path, root));

  const std::string scope_id = uuid_v4();
  auto link = std::make_shared<jobs::BatchRunLink>();
  std::string display(text::trim(request.display_title.value_or("")));
  // A missing or blank title shows the meeting id instead. The manifest keeps the title as it was
  // given, so a retry goes through the same choice.
  if (display.empty()) display = request.meeting_id;
  jobs::BatchJobSpec spec;
  spec.manifest = jobs::RetranscriptionParams{request.meeting_id,  request.meeting_folder_path.value_or(""),
                                              request.language,    request.model,
                                              request.provider,    request.display_title,
                                              request.span_start_s};
  spec.display_title = display;
  spec.provider = request.provider.value_or("localWhisper");
  spec.model = request.model;
  spec.meeting_id = request.meeting_id;
  spec.resource_class = is_local(provider) ? jobs::ResourceClass::LocalWhisper : jobs::ResourceClass::Cloud;
  spec.link = link;
  spec.workers = manager->worker_control();
  spec.engine_calls = manager->engine_call_flags();
  spec.drain_budget = opt.drain_budget;
  auto runner = std::make_shared<jobs::RetranscribeJob>(std::move(spec));
  jobs::EnqueueRequest enqueue;
  enqueue.runner = runner;
  enqueue.starter = [weak = weak_from_this(), request, scope_id, link](const jobs::JobId& id) -> Status {
    auto self = weak.lock();
    if (!self) return Error::unavailable("Retranscriptions are not available");
    return self->start_retranscription_worker(id, request, scope_id, link);
  };
  auto id = manager->enqueue(std::move(enqueue));
  if (!id) return id.error();
  return *id;
}

// ---------------------------------------------------------------- start routines

Status ImportService::claim(jobs::JobKind kind) {
  const auto s = services();
  Options opt;
  {
    std::lock_guard lk(mu_);
    opt = options_;
  }
  auto manager = s.job_manager ? s.job_manager() : nullptr;
  if (!manager) return Error::unavailable("JobManager unavailable");
  auto workers = manager->worker_control();
  auto& flags = workers->of(kind);
  const char* already = kind == jobs::JobKind::Import ? "Import already in progress" : "Retranscription already in progress";
  const char* transfer = "A recordings transfer is in progress. Try again once it finishes.";
  // Blocks the calling thread: up to about start_wait for the flag, then the slot step gets the
  // same wait again.
  const auto deadline = std::chrono::steady_clock::now() + opt.start_wait;
  for (;;) {
    std::string refusal;
    bool expected = false;
    // One worker per kind holds this flag; an import and a retranscription have separate ones. The
    // exchange tests and sets in one step, so two starters cannot both pass.
    if (!flags.in_progress.compare_exchange_strong(expected, true)) {
      refusal = already;
    } else if (ExclusiveStorageOp::read().in_progress) {
      // The flag is given back before the pause, so that this starter does not hold it while it
      // merely waits for the transfer.
      flags.in_progress.store(false);
      refusal = transfer;
    } else {
      break;
    }
    // Tested after an attempt, so even a wait of zero tries once. With a wait of 1000 ms and a
    // poll of 300 ms the attempts fall at about 0, 300, 600, 900 and 1200 ms, and the last one's
    // refusal is returned.
    if (std::chrono::steady_clock::now() >= deadline) return Error::conflict(refusal);
    std::this_thread::sleep_for(opt.start_poll);
  }
  const auto bk = batch_kind(kind);
  if (auto slot = audio::capture::batch_engine_step(bk, opt.start_wait, opt.start_poll); !slot) {
    // No worker exists yet whose WorkerEnd would clear the flag, so it must be cleared here or
    // later jobs of this kind would be refused.
    flags.in_progress.store(false);
    return slot.error();
  }
  // Clears what an earlier run left behind; WorkerEnd resets pause and parked but not the cancel
  // flag. It must wait until the claim holds, or it would wipe out a request meant for the worker
  // still running.
  flags.cancel_requested.store(false);
  flags.pause_requested.store(false);
  flags.parked.store(false);
  // The engine calls have their own cancel and pause flags, which must start out cleared like the
  // worker's.
  if (auto calls = manager->engine_call_flags()) {
    calls->set_cancel_requested(bk, false);
    calls->set_pause_requested(bk, false);
  }
  return ok_status();
}

Status ImportService::start_import_worker(const jobs::JobId& id, const ImportRequest& request,
                                          const std::string& scope_id, std::shared_ptr<jobs::BatchRunLink> link) {
  // The claim comes before the thread: the worker's WorkerEnd releases the flag and the slot, so
  // it may run only when both were taken. A refusal returns to the manager as the starter's error.
  CORVANE_CHECK(claim(jobs::JobKind::Import));
  spawn([this, id, request, scope_id, link] { import_worker(id, request, scope_id, link); });
  return ok_status();
}

Status ImportService::start_retranscription_worker(const jobs::JobId& id, const RetranscriptionRequest& request,
                                                   const std::string& scope_id,
                                                   std::shared_ptr<jobs::BatchRunLink> link) {
  CORVANE_CHECK(claim(jobs::JobKind::Retranscription));
  spawn([this, id, request, scope_id, link] { retranscription_worker(id, request, scope_id, link); });
  return ok_status();
}

// ---------------------------------------------------------------- the workers

namespace {

// What every worker does when it ends, whatever happened: the engine, the
// flags, the slot.
struct WorkerEnd {
  jobs::JobKind kind;
  std::shared_ptr<jobs::WorkerControl> workers;
  std::shared_ptr<jobs::EngineCallFlags> engine_calls;
  std::shared_ptr<jobs::BatchRunLink> link;
  // in_progress is cleared last because that lets the next claim through. Cleared earlier, a new
  // worker of the same kind could start and then have its pause flag reset or its slot released by
  // this one.
  ~WorkerEnd() {
    auto& f = workers->of(kind);
    f.pause_requested.store(false);
    f.parked.store(false);
    if (engine_calls) engine_calls->set_pause_requested(batch_kind(kind), false);
    audio::capture::release_batch_slot(batch_kind(kind));
    link->close();  // a worker that reported nothing ends its job's wait
    f.in_progress.store(false);
  }
};

// A worker stopped by the program's exit (every job cancelled at once, not
// this one by the user) and not done: its journal entry stays, so that the
// next start lists the job as failed and it can be retried, its upload kept
// for it, as after a kill. Asked before the worker reports its end, which
// settles the job's state.
bool stopped_by_exit(const jobs::JobManager& manager, const jobs::JobId& id, bool done) {
  if (done || !manager.all_cancelled()) return false;
  auto snap = manager.get(id);
  // A job in state Cancelling was cancelled by the user and is not kept. A job the manager no
  // longer knows counts as stopped by the exit, so its entry stays.
  return !snap || snap->state != jobs::JobState::Cancelling;
}

}  // namespace

void ImportService::import_worker(jobs::JobId id, ImportRequest request, std::string scope_id,
                                  std::shared_ptr<jobs::BatchRunLink> link) {
  const auto s = services();
  Options opt;
  {
    std::lock_guard lk(mu_);
    opt = options_;
  }
  auto manager = s.job_manager ? s.job_manager() : nullptr;
  if (!manager) {
    link->close();
    return;
  }
  // Declared before the reporter and the run and therefore destroyed after them: the next worker
  // gets in only when this run's objects are gone and its journal entry is settled.
  WorkerEnd end{jobs::JobKind::Import, manager->worker_control(), manager->engine_call_flags(), link};
  std::optional<JobJournal::Entry> entry;
  if (auto snap = manager->get(id)) {
    entry = JobJournal::Entry{*snap, std::nullopt, std::nullopt};
    // Written before the run begins, so that a program that dies midway leaves a record of the
    // job. The run gets the same entry and the journal.
    journal_->write(*entry);
  }
  Reporter reporter(jobs::BatchJobKind::Import, s.events, link, scope_id, "", id);
  RunRequest rr{scope_id, id, request.language, request.model, request.provider, attempt_of(request.retry)};
  ImportRun run(s, manager->worker_control(), manager->engine_call_flags(), reporter, rr,
                {request.source_path, request.title}, journal_.get(), entry, opt.pause);
  // Starts out as the crash error: if run() throws, nothing is assigned and this text is what the
  // job and the user get.
  Result<ImportCompletion> result = Error::failed("Import worker crashed unexpectedly. Check the log file for details.");
  try {
    result = run.run();
  } catch (const std::exception& e) {
    CV_ERROR(kImportLog, "Import worker panicked: {}", e.what());
  } catch (...) {
    CV_ERROR(kImportLog, "Import worker panicked: unknown exception");
  }
  // Requests the run gave up on may still be in flight. The service takes them over, and reap()
  // drops them once they have ended.
  keep(run.take_abandoned());
  // The engine is unloaded while this worker still holds the batch slot, which WorkerEnd releases
  // only at the end of the function.
  if (auto engines = s.engines ? s.engines() : nullptr)
    audio::capture::unload_engine_after_batch(request.provider.value_or("localWhisper"), *engines);
  const bool kept_for_next_start = stopped_by_exit(*manager, id, static_cast<bool>(result));
  if (result) {
    jobs::ImportOutcome outcome{result->meeting_id, result->segments_count, result->warning};
    // False means that the job stopped waiting before this outcome arrived. The outcome is offered
    // before any event is sent, because the answer decides whether the user hears of a completion
    // or a cancel.
    if (link->finish(outcome)) {
      reporter.import_complete(*result);
    } else {
      // The job was recorded cancelled before the worker got here: the
      // meeting it made goes again.
      CV_INFO(kImportJobLog,
              "import: zombie worker exited successfully after {:.1f}s past drain deadline \u2014 engine released",
              link->seconds_since_give_up());
      // A failed clean-up is only logged; the job is already recorded as cancelled and takes no
      // further result.
      if (auto cleaned = run.clean_up_cancelled_import(result->meeting_id, run.meeting_folder()); !cleaned)
        CV_WARN(kImportLog, "{}", cleaned.error().message);
      reporter.error("Import cancelled");
    }
  } else {
    const std::string text = result.error().message;
    if (!link->finish(text))
      CV_INFO(kImportJobLog,
              "import: zombie worker exited with error after {:.1f}s past drain deadline: {} \u2014 engine released",
              link->seconds_since_give_up(), text);
    reporter.error(text);
  }
  // Comes after the clean-up, so that a program that dies during it still has the entry at the
  // next start.
  end_journal_entry(id, kept_for_next_start);
}

void ImportService::end_journal_entry(const jobs::JobId& id, bool kept_for_next_start) {
  if (!kept_for_next_start) {
    journal_->remove(id);
    return;
  }
  CV_INFO(kImportLog, "[jobs] job {} was stopped by the program's exit; the next start lists it as failed, to be retried",
          id);
}

void ImportService::retranscription_worker(jobs::JobId id, RetranscriptionRequest request, std::string scope_id,
                                           std::shared_ptr<jobs::BatchRunLink> link) {
  const auto s = services();
  Options opt;
  {
    std::lock_guard lk(mu_);
    opt = options_;
  }
  auto manager = s.job_manager ? s.job_manager() : nullptr;
  if (!manager) {
    link->close();
    return;
  }
  WorkerEnd end{jobs::JobKind::Retranscription, manager->worker_control(), manager->engine_call_flags(), link};
  if (auto snap = manager->get(id)) journal_->write(JobJournal::Entry{*snap, std::nullopt, std::nullopt});
  Reporter reporter(jobs::BatchJobKind::Retranscription, s.events, link, scope_id, request.meeting_id, id);
  Result<RetranscriptionCompletion> result =
      Error::failed("Retranscription worker crashed unexpectedly. Check the log file for details.");
  try {
    const fs::path root = s.recordings_root ? s.recordings_root() : fs::path();
    // A folder that cannot be resolved becomes the run's result, so it goes through the same
    // unload, report and journal steps as a failed run.
    auto folder = resolve_meeting_folder(s.database ? s.database() : nullptr, request.meeting_id,
                                         request.meeting_folder_path, root);
    if (!folder) {
      result = folder.error();
    } else {
      RunRequest rr{scope_id, id, request.language, request.model, request.provider, attempt_of(request.retry)};
      RetranscriptionRun run(s, manager->worker_control(), manager->engine_call_flags(), reporter, rr,
                             {request.meeting_id, *folder, request.span_start_s}, opt.pause);
      result = run.run();
      // Must happen in this block, since the run and its list of abandoned requests end with it.
      keep(run.take_abandoned());
    }
  } catch (const std::exception& e) {
    CV_ERROR(kRetranscriptionLog, "Retranscription worker panicked: {}", e.what());
  } catch (...) {
    CV_ERROR(kRetranscriptionLog, "Retranscription worker panicked: unknown exception");
  }
  auto parsed = parse_batch_provider(request.provider, jobs::BatchJobKind::Retranscription);
  // The engine is named by the parsed provider's label, with localWhisper as the fallback when the
  // name cannot be parsed.
  if (auto engines = s.engines ? s.engines() : nullptr)
    audio::capture::unload_engine_after_batch(parsed ? provider_label(*parsed) : "localWhisper", *engines);
  const bool kept_for_next_start = stopped_by_exit(*manager, id, static_cast<bool>(result));
  if (result) {
    jobs::RetranscriptionOutcome outcome{result->meeting_id, result->segments_count,
                                         result->speaker_label_restore_dropped_count};
    if (link->finish(outcome)) {
      reporter.retranscription_complete(*result);
    } else {
      CV_INFO(kRetranscriptionJobLog,
              "retranscription: zombie worker exited successfully after {:.1f}s past drain deadline \u2014 engine "
              "released",
              link->seconds_since_give_up());
      // Unlike a late import, nothing is undone here: rows the run has saved stay in the meeting,
      // and only the event says cancelled, in line with the job's recorded state.
      reporter.error("Retranscription cancelled");
    }
  } else {
    const std::string text = result.error().message;
    CV_WARN(kRetranscriptionLog, "[RETRANSCRIBE] failed meeting={} ({})", request.meeting_id, text);
    // The error event below goes out whether or not the job was still waiting; a late worker only
    // adds the log line.
    if (!link->finish(text))
      CV_INFO(kRetranscriptionJobLog,
              "retranscription: zombie worker exited with error after {:.1f}s past drain deadline: {} \u2014 engine "
              "released",
              link->seconds_since_give_up(), text);
    reporter.error(text);
  }
  end_journal_entry(id, kept_for_next_start);
}

}  // namespace corvane::imports
