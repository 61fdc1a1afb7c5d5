#pragma once
// Test runners and a manager fixture for the job tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "core/runtime.hpp"
#include "jobs/manager.hpp"
#include "jobs/runner.hpp"
#include "jobs/worker_control.hpp"
#include "support/test_support.hpp"

namespace corvane::jobs::test {

using namespace std::chrono_literals;

// How long a test waits for something that must happen: only a failing test waits it out, so it is
// long enough for a machine whose every core is busy with other work.
constexpr auto kEventually = 30000ms;

inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = kEventually) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// A runner that works until released, honouring pause (parks at its pause
// point) and cancellation unless told not to.
class TestRunner : public JobRunner {
 public:
  // The worker flags are those of the manager the runner's job runs in.
  TestRunner(std::shared_ptr<WorkerControl> workers, JobKind kind = JobKind::Import,
             ResourceClass rc = ResourceClass::Cloud)
      : workers_(std::move(workers)), kind_(kind), rc_(rc) {}

  // Configuration (set before enqueue).
  std::optional<std::string> meeting;           // diarization: meeting id and dedup key
  std::optional<std::uint64_t> requested_count;  // diarization
  std::optional<JobParams> manifest;
  bool ignore_cancel = false;
  bool ignore_pause = false;
  JobRunResult result = RunCompleted{ImportOutcome{"meeting-1", 3}};
  std::function<JobRunResult(CancelToken&, ProgressSender&)> body;  // replaces the default loop
  bool throw_in_run = false;

  // Observations.
  std::atomic<bool> started{false};
  std::atomic<bool> saw_cancelled_at_start{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> release{false};

  JobKind kind() const override { return kind_; }
  ResourceClass resource_class() const override { return rc_; }
  JobSnapshot initial_snapshot() const override {
    JobSnapshot s;
    s.kind = kind_;
    s.resource_class = rc_;
    s.display_title = kind_ == JobKind::Diarization ? "Identifying speakers" : "Test job";
    s.provider = kind_ == JobKind::Diarization ? "local" : "groq";
    s.meeting_id = meeting;
    s.retry_manifest = manifest;
    s.requested_speaker_count = requested_count;
    return s;
  }
  JobRunResult run(CancelToken token, ProgressSender progress) override {
    started = true;
    saw_cancelled_at_start = token.cancelled();
    if (throw_in_run) throw std::runtime_error("runner blew up");
    JobRunResult r = body ? body(token, progress) : loop(token);
    finished = true;
    return r;
  }
  void request_pause() override { flags().pause_requested.store(true); }
  void request_resume() override { flags().pause_requested.store(false); }
  Status wait_until_parked(std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (flags().parked.load() || !started.load() || finished.load()) return Unit{};
      if (std::chrono::steady_clock::now() >= deadline)
        return Error::timed_out("timed out waiting for " + std::string(to_string(kind_)) + " to park");
      std::this_thread::sleep_for(10ms);
    }
  }
  std::optional<std::string> dedup_meeting_id() const override {
    return kind_ == JobKind::Diarization ? meeting : std::nullopt;
  }

 private:
  JobRunResult loop(CancelToken& token) {
    for (;;) {
      if (!ignore_cancel && token.cancelled()) return RunCancelled{};
      if (!ignore_pause && flags().pause_requested.load()) {
        flags().parked.store(true);
        while (flags().pause_requested.load() && !(token.cancelled() && !ignore_cancel))
          std::this_thread::sleep_for(5ms);
        flags().parked.store(false);
        continue;
      }
      if (release.load()) return result;
      std::this_thread::sleep_for(5ms);
    }
  }

  WorkerControl::Flags& flags() { return workers_->of(kind_); }

  std::shared_ptr<WorkerControl> workers_;
  JobKind kind_;
  ResourceClass rc_;
};

struct Probe {
  std::atomic<bool> recording{false};
  std::atomic<bool> summary{false};
  std::atomic<bool> force_quit{false};
};

// Short polls, so that the manager notices changes quickly. Its limits (the
// cancel grace, the drain wait, the exit drain's budget) stay long: a runner
// that honours its cancel or a job that ends on its own never has to beat
// them. A test that means to pass a limit shortens it with `with_limits`.
inline JobManager::Options fast_options() {
  JobManager::Options o;
  o.resource_poll = 10ms;
  o.drain_wait_limit = kEventually;
  o.cancel_grace = kEventually;
  o.pause_ack_poll = 20ms;
  o.wait_poll = 10ms;
  o.shutdown_polls = 10;
  o.shutdown_poll_interval = kEventually / 10;
  o.watcher_tick = 30ms;
  o.watcher_gate_poll = 20ms;
  return o;
}

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = std::make_shared<Runtime>(4);
    sink = std::make_shared<corvane::test::CapturingSink>();
    with_limits(fast_options());
  }
  // Replaces the manager with one on `options` (before any job is enqueued).
  void with_limits(const JobManager::Options& options) {
    manager = std::make_unique<JobManager>(runtime->io(), sink, options);
    JobManager::Probes p;
    p.recording_busy = [this] { return probe.recording.load(); };
    p.summary_generating = [this] { return probe.summary.load(); };
    p.force_quit_requested = [this] { return probe.force_quit.load(); };
    manager->set_probes(p);
  }
  void TearDown() override {
    for (auto& r : runners) r->release = true;
    for (auto& f : flags) f = true;
    manager.reset();
    runtime->stop();
  }

  std::shared_ptr<TestRunner> runner(JobKind kind = JobKind::Import, ResourceClass rc = ResourceClass::Cloud) {
    auto r = std::make_shared<TestRunner>(manager->worker_control(), kind, rc);
    runners.push_back(r);
    return r;
  }
  JobState state(const JobId& id) { return manager->get(id).value().state; }
  WorkerControl::Flags& worker(JobKind kind) { return manager->worker_control()->of(kind); }
  bool reaches(const JobId& id, JobState s, std::chrono::milliseconds limit = kEventually) {
    return wait_until(
        [&] {
          auto snap = manager->get(id);
          return snap && snap->state == s;
        },
        limit);
  }
  // Events of one name for one job id.
  std::vector<nlohmann::json> events_for(std::string_view name, const JobId& id) {
    std::vector<nlohmann::json> out;
    for (auto& e : sink->named(name))
      if (e.payload.value("id", "") == id) out.push_back(e.payload);
    return out;
  }
  // Waits for `n` events of that name for that id (the state changes just before the event).
  bool got(std::string_view name, const JobId& id, std::size_t n = 1) {
    return wait_until([&] { return events_for(name, id).size() >= n; });
  }
  // Position of the first event of that name for that id in the whole stream.
  long index_of(std::string_view name, const JobId& id) {
    auto all = sink->events();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].name == name && all[i].payload.value("id", "") == id) return static_cast<long>(i);
    return -1;
  }

  Probe probe;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<corvane::test::CapturingSink> sink;
  std::unique_ptr<JobManager> manager;
  std::vector<std::shared_ptr<TestRunner>> runners;

  // Flags and counters that runner bodies and workers wait on or write. They belong to the fixture and the
  // tear-down raises every flag, so a test that fails before it lets a body go leaves no thread reading or
  // writing a finished test's stack.
  std::atomic<bool>& flag() { return flags.emplace_back(false); }
  std::atomic<int>& counter(int initial) { return counters.emplace_back(initial); }
  std::deque<std::atomic<bool>> flags;
  std::deque<std::atomic<int>> counters;
};

}  // namespace corvane::jobs::test
