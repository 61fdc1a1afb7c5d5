#pragma once
// The import clean-up task of one gateway run: follows the event bus and,
// when a job succeeds, is cancelled or is removed ("job.completed",
// "job.cancelled", "job.removed"), releases that job's import claim and
// deletes its stored upload. A job that failed ("job.failed") keeps its
// upload (a retry runs it again) and gives back only its in-flight slot; the
// lifecycle lets such uploads go when a new one needs their room. When it
// fell behind the bus it reconciles the lifecycle against the import jobs
// the job manager still holds instead. Owns its thread; stops on destruction.
// Log target "app_lib::gateway::import_lifecycle".
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "gateway/event_bus.hpp"
#include "gateway/import_lifecycle.hpp"

namespace corvane::gateway {

struct ImportCleanupHooks {
  // The ids of import jobs that are not finished; nothing when the job manager is not there.
  std::function<std::optional<std::set<std::string>>()> live_import_jobs;
  // The ids of failed import jobs the job manager still holds
  // (their uploads are kept for a retry); unset: none.
  std::function<std::set<std::string>()> retained_import_jobs;
  // "import_reservation_reconciled" {"released"}.
  std::function<void(const std::string& name, const std::map<std::string, std::string>& props)> track_event;
};

class ImportCleanup {
 public:
  ImportCleanup(std::shared_ptr<EventBus> bus, std::shared_ptr<ImportLifecycle> lifecycle, ImportCleanupHooks hooks);
  ~ImportCleanup();
  ImportCleanup(const ImportCleanup&) = delete;
  ImportCleanup& operator=(const ImportCleanup&) = delete;

  // One bus item, as the task handles it (tests).
  void handle(const BusReceive& item);

 private:
  void run();
  std::shared_ptr<ImportLifecycle> lifecycle_;
  ImportCleanupHooks hooks_;
  std::shared_ptr<EventBus::Subscription> sub_;
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    bool halt = false;
  };
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
  std::thread thread_;
};

}  // namespace corvane::gateway
