// Pausing and resuming jobs, the pause acknowledgement watch and the
// recording pause watcher.
#include <boost/asio/post.hpp>

#include <algorithm>

#include "core/log.hpp"
#include "jobs/manager_internal.hpp"
#include "jobs/worker_control.hpp"

namespace corvane::jobs {

namespace asio = boost::asio;

namespace {
constexpr const char* kRecordingBusyText =
    "Cannot resume while a recording is starting, active, or stopping. Wait for the recording to finish saving, then "
    "resume.";
constexpr const char* kSummaryText =
    "Cannot resume while a built-in summary is generating. The job will auto-resume when the summary finishes.";
}  // namespace

// Only moves the job to Pausing; the worker parks later, and PauseAckWatch turns that into Paused.
// The state change, the request to the runner and the event share one hold of mu, so a resume
// cannot slip in between. Answers nullopt, with nothing changed, for a job that is gone, not
// Running or not pausable.
std::optional<JobKind> JobManager::Core::pause(const JobId& id, bool announce) {
  std::lock_guard lk(mu);
  auto r = find_locked(id);
  if (!r || r->snap.state != JobState::Running || !r->runner->is_pausable()) return std::nullopt;
  r->snap.state = JobState::Pausing;
  r->runner->request_pause();
  if (announce) queue_event(kEventJobPaused, state_payload(id, r->snap.kind, JobState::Pausing));
  return r->snap.kind;
}

// The order matters: an engine is released only after pause() has really changed the state, the
// Pausing event is flushed with no lock held, and only then does the watch for the worker's
// parking start. A Diarization job is paused without an engine release.
bool JobManager::Core::pause_and_release(const JobId& id) {
  auto kind = pause(id, /*announce=*/true);
  if (!kind) return false;
  if (*kind == JobKind::Import) release_engine(BatchJobKind::Import);
  if (*kind == JobKind::Retranscription) release_engine(BatchJobKind::Retranscription);
  flush_events();
  spawn_pause_ack_watch(id, *kind);
  return true;
}

Status JobManager::Core::resume(const JobId& id) {
  JobKind kind;
  {
    std::lock_guard lk(mu);
    auto r = find_locked(id);
    // Resuming a job that is gone or was not paused counts as success, so callers such as
    // resume_pass do not retry it. A job still in Pausing may resume too; its acknowledgement
    // watch then finds another state and ends.
    if (!r || (r->snap.state != JobState::Pausing && r->snap.state != JobState::Paused)) return Unit{};
    kind = r->snap.kind;
    // A busy recording blocks just these jobs, so others can resume in the middle of one; a
    // generating summary blocks every job. Both checks come before the runner or the state is
    // touched, so a refusal leaves the job as it was.
    bool gated = r->snap.resource_class == ResourceClass::LocalWhisper || kind == JobKind::Diarization;
    if (gated && recording_busy()) return Error::conflict(kRecordingBusyText);
    if (summary_generating()) return Error::conflict(kSummaryText);
    r->runner->request_resume();
    r->snap.state = JobState::Running;
    queue_event(kEventJobResumed, kind_payload(id, kind));
  }
  {
    // Forgets the job so that neither a later watcher nor the start fallback takes it for one it
    // still has to resume. mu is already released here, so the two mutexes are not nested.
    std::lock_guard lk(pfr_mu);
    paused_for_recording.erase(std::remove(paused_for_recording.begin(), paused_for_recording.end(), id),
                               paused_for_recording.end());
  }
  flush_events();
  return Unit{};
}

// The list is a snapshot: mu is released before the caller acts on it, which is why pause() checks
// each job's state again.
std::vector<JobId> JobManager::Core::pause_all_pausable() const {
  std::vector<JobId> ids;
  std::lock_guard lk(mu);
  for (const auto& r : jobs)
    if (r->snap.state == JobState::Running && r->runner->is_pausable()) ids.push_back(r->snap.id);
  return ids;
}

namespace {

// Polls the kind's parked flag until the worker parks or the job leaves
// `pausing`; no time limit, it only reads.
struct PauseAckWatch : std::enable_shared_from_this<PauseAckWatch> {
  PauseAckWatch(std::shared_ptr<JobManager::Core> c, JobId i, JobKind k)
      : core(std::move(c)), id(std::move(i)), kind(k), timer(core->io) {}
  std::shared_ptr<JobManager::Core> core;
  JobId id;
  JobKind kind;
  asio::steady_timer timer;

  void tick() {
    if (core->stopped.load()) return;
    if (core->workers->of(kind).parked.load()) {
      {
        // The parked flag is read without mu and is looked up by kind, not by job, so the state is
        // checked again under the lock: a job resumed or finished meanwhile must not become
        // Paused.
        std::lock_guard lk(core->mu);
        auto r = core->find_locked(id);
        if (r && r->snap.state == JobState::Pausing) {
          r->snap.state = JobState::Paused;
          core->queue_event(kEventJobPaused, state_payload(id, kind, JobState::Paused));
        }
      }
      core->flush_events();
      return;
    }
    {
      std::lock_guard lk(core->mu);
      auto r = core->find_locked(id);
      if (!r || r->snap.state != JobState::Pausing) return;
    }
    timer.expires_after(core->opt.pause_ack_poll);
    // The pending wait holds a reference to the watch, so returning from tick() without arming the
    // timer again lets it end.
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->tick();
    });
  }
};

// One per recording: pauses running jobs while the recording is busy and
// resumes the ones it holds once the recording has finished saving and no
// built-in summary generates.
struct RecordingPauseWatcher : std::enable_shared_from_this<RecordingPauseWatcher> {
  explicit RecordingPauseWatcher(std::shared_ptr<JobManager::Core> c) : core(std::move(c)), timer(core->io) {}
  std::shared_ptr<JobManager::Core> core;
  asio::steady_timer timer;
  std::vector<JobId> held;
  std::vector<JobId> pending;

  void after(std::chrono::milliseconds d, void (RecordingPauseWatcher::*next)()) {
    timer.expires_after(d);
    timer.async_wait([self = shared_from_this(), next](const boost::system::error_code& ec) {
      if (!ec && !self->core->stopped.load()) ((*self).*next)();
    });
  }

  void start() {
    held = core->take_paused_for_recording();
    watch();
  }

  // Runs again on every tick while the recording is busy, so a job that starts in the middle of it
  // is paused as well. Once the recording is over, control passes to resume_pass and does not come
  // back.
  void watch() {
    if (core->recording_busy()) {
      for (const auto& id : core->pause_all_pausable()) {
        // pause_all_pausable lists only Running jobs, so a held id found here was resumed during
        // the recording; it is left running.
        if (std::find(held.begin(), held.end(), id) != held.end()) continue;
        if (core->pause_and_release(id)) {
          CV_INFO(kLogManager, "recording-pause-watcher: paused job {} for recording", id);
          held.push_back(id);
        }
      }
      after(core->opt.watcher_tick, &RecordingPauseWatcher::watch);
      return;
    }
    if (held.empty()) return;
    CV_INFO(kLogManager, "recording-pause-watcher: recording ended; resuming {} job(s) once gates clear", held.size());
    pending = std::move(held);
    held.clear();
    resume_pass();
  }

  void resume_pass() {
    if (pending.empty()) return;
    if (core->recording_busy() || core->summary_generating()) {
      after(core->opt.watcher_gate_poll, &RecordingPauseWatcher::resume_pass);
      return;
    }
    std::vector<JobId> retry;
    for (const auto& id : pending) {
      // The gates can close between the check above and this call, so resume() may still refuse.
      // With three ids pending and one refused, retry holds one id and just that one waits for the
      // next pass.
      if (auto resumed = core->resume(id); !resumed) {
        CV_WARN(kLogManager, "recording-pause-watcher: resume({}) rejected ({}); retrying after gates clear", id,
                resumed.error().message);
        retry.push_back(id);
      }
    }
    pending = std::move(retry);
    if (!pending.empty()) after(core->opt.watcher_gate_poll, &RecordingPauseWatcher::resume_pass);
  }
};

// Resumes the jobs a recording start paused when no recording took them
// over (the start failed): once no recording is busy, the ids still waiting
// for a watcher are taken back and resumed.
struct StartPauseFallback : std::enable_shared_from_this<StartPauseFallback> {
  StartPauseFallback(std::shared_ptr<JobManager::Core> c, std::vector<JobId> i)
      : core(std::move(c)), ids(std::move(i)), timer(core->io) {}
  std::shared_ptr<JobManager::Core> core;
  std::vector<JobId> ids;
  asio::steady_timer timer;

  void arm() {
    timer.expires_after(core->opt.watcher_tick);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec && !self->core->stopped.load()) self->tick();
    });
  }
  void tick() {
    if (core->recording_busy()) {
      arm();
      return;
    }
    std::vector<JobId> orphaned;
    {
      std::lock_guard lk(core->pfr_mu);
      auto& held = core->paused_for_recording;
      for (const auto& id : ids) {
        auto it = std::find(held.begin(), held.end(), id);
        if (it == held.end()) continue;  // a recording's watcher has them
        held.erase(it);
        orphaned.push_back(id);
      }
    }
    // Runs after pfr_mu is released because resume() locks it too, and a std::mutex must not be
    // locked twice by one thread.
    for (const auto& id : orphaned) {
      CV_INFO(kLogManager, "recording start did not go ahead; resuming job {}", id);
      if (auto resumed = core->resume(id); !resumed)
        CV_WARN(kLogManager, "resume({}) after a failed recording start rejected: {}", id, resumed.error().message);
    }
  }
};

}  // namespace

std::vector<JobId> JobManager::Core::pause_for_recording_start(const std::function<void()>& wait_parked) {
  std::vector<JobId> paused;
  for (const auto& id : pause_all_pausable())
    if (pause_and_release(id)) paused.push_back(id);
  // The start goes on only once the workers have let the engine go (or its
  // wait gave up); from then on a failed start shows as no recording busy.
  if (wait_parked) wait_parked();
  if (paused.empty()) return paused;
  {
    std::lock_guard lk(pfr_mu);
    for (const auto& id : paused)
      if (std::find(paused_for_recording.begin(), paused_for_recording.end(), id) == paused_for_recording.end())
        paused_for_recording.push_back(id);
  }
  CV_INFO(kLogManager, "recording start: paused {} job(s) until the recording has ended", paused.size());
  // Armed only after the ids are in paused_for_recording, since a tick that did not find them
  // there would take them for handed over and resume none.
  std::make_shared<StartPauseFallback>(shared_from_this(), paused)->arm();
  return paused;
}

void JobManager::Core::spawn_pause_ack_watch(const JobId& id, JobKind kind) {
  auto w = std::make_shared<PauseAckWatch>(shared_from_this(), id, kind);
  asio::post(io, [w] { w->tick(); });
}

void JobManager::Core::spawn_recording_pause_watcher() {
  auto w = std::make_shared<RecordingPauseWatcher>(shared_from_this());
  asio::post(io, [w] { w->start(); });
}

}  // namespace corvane::jobs
