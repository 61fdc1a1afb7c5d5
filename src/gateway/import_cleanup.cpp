/*
 * Follows the job events on the bus from its own thread and deletes uploaded import files once
 * their jobs no longer need them. Single events release or retain one job's upload. When the bus
 * reports lost events, the reservations are compared with the jobs known to be live or retained,
 * and the rest are released. The thread drains the queue, then sleeps until the subscription or
 * the destructor wakes it.
 */
#include "gateway/import_cleanup.hpp"

#include <filesystem>

#include "core/log.hpp"

namespace corvane::gateway {

namespace {
constexpr const char* kLog = "app_lib::gateway::import_lifecycle";

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);  // already gone or in use: the claim is released all the same
}
}  // namespace

ImportCleanup::ImportCleanup(std::shared_ptr<EventBus> bus, std::shared_ptr<ImportLifecycle> lifecycle,
                             ImportCleanupHooks hooks)
    : lifecycle_(std::move(lifecycle)), hooks_(std::move(hooks)) {
  // Without a bus or a lifecycle no thread is started, and the destructor allows for that.
  if (!bus || !lifecycle_) return;
  sub_ = bus->subscribe();
  thread_ = std::thread([this] { run(); });
}

ImportCleanup::~ImportCleanup() {
  {
    // Halt is set under the lock so that the waiting thread cannot miss it; the join comes last
    // because the thread uses the members.
    std::lock_guard lk(wake_->mu);
    wake_->halt = true;
  }
  wake_->cv.notify_all();
  if (sub_) sub_->cancel_notify();
  if (thread_.joinable()) thread_.join();
}

void ImportCleanup::handle(const BusReceive& item) {
  if (item.kind == BusReceive::Kind::Event) {
    const auto& name = item.event.event;
    if (!item.event.resource_id) return;
    // A cancelled job's upload goes with it: the user let go of it, and its
    // bytes (up to gigabytes) would otherwise stay on disk until another
    // upload needs the room or the gateway starts again.
    if (name == "job.completed" || name == "job.removed" || name == "job.cancelled") {
      if (auto path = lifecycle_->release_job(*item.event.resource_id)) remove_quietly(*path);
    } else if (name == "job.failed") {
      // The upload of a failed job is retained, and its file is not deleted here.
      lifecycle_->retain_job(*item.event.resource_id);
    }
    return;
  }
  if (item.kind != BusReceive::Kind::Lagged) return;
  auto live = hooks_.live_import_jobs ? hooks_.live_import_jobs() : std::nullopt;
  // Without the list of live jobs, uploads still in use would look orphaned, so nothing is
  // released.
  if (!live) {
    CV_WARN(kLog, "gateway import cleanup: bus lagged by {}; job manager unavailable, skipping reconcile", item.skipped);
    return;
  }
  // Live jobs a and b with retained job c keep a, b and c; a reservation of job d is released.
  std::set<std::string> keep = *live;
  const std::set<std::string> retained = hooks_.retained_import_jobs ? hooks_.retained_import_jobs() : std::set<std::string>{};
  keep.insert(retained.begin(), retained.end());
  const auto released = lifecycle_->release_orphans(keep);
  // Marked again because their job.failed events may be among the lost ones.
  for (const auto& id : retained) lifecycle_->retain_job(id);
  for (const auto& p : released) remove_quietly(p);
  if (!released.empty() && hooks_.track_event)
    hooks_.track_event("import_reservation_reconciled", {{"released", std::to_string(released.size())}});
  CV_WARN(kLog, "gateway import cleanup: bus lagged by {}; reconciled {} orphaned import reservation(s)", item.skipped,
          released.size());
}

void ImportCleanup::run() {
  for (;;) {
    BusReceive got = sub_->try_recv();
    // Halt is looked at only once the queue is empty, so events already waiting are handled first.
    if (got.kind != BusReceive::Kind::Empty) {
      handle(got);
      continue;
    }
    {
      std::lock_guard lk(wake_->mu);
      if (wake_->halt) return;
      // Cleared before the callback is registered; clearing it afterwards could wipe out a signal
      // that had just arrived and leave the thread asleep.
      wake_->ready = false;
    }
    sub_->notify_when_ready([wake = wake_] {
      {
        std::lock_guard g(wake->mu);
        wake->ready = true;
      }
      wake->cv.notify_all();
    });
    std::unique_lock lk(wake_->mu);
    wake_->cv.wait(lk, [&] { return wake_->ready || wake_->halt; });
    if (wake_->halt) return;
  }
}

}  // namespace corvane::gateway
