#pragma once
// The journal of running import and retranscription workers, so that a run
// of the program that ends while one works (a crash, a kill, a power cut,
// the program's own exit) leaves nothing half made behind: the next start
// finds the journal entry, removes the meeting folder an import had made but
// not yet stored, and lists the job as failed (so it can be retried).
//
// One file per job, "<job id>.json" in "<app data>/jobs-inflight" (mode
// 0600, written atomically): the job's snapshot, and once known the
// import's meeting folder and, after the meeting is stored, its id. The
// worker writes its entry and removes it when it ends; an entry left by the
// end of the program stays, every start listing its job again, until the
// user retries or dismisses that job. Any thread; the writes of one entry
// come from its one worker, or from the start before any job runs.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "jobs/types.hpp"

namespace corvane::jobs {
class JobManager;
}

namespace corvane::imports {

namespace fs = std::filesystem;

class JobJournal {
 public:
  explicit JobJournal(fs::path dir) : dir_(std::move(dir)) {}
  static fs::path dir_in(const fs::path& app_data_dir) { return app_data_dir / "jobs-inflight"; }

  struct Entry {
    jobs::JobSnapshot snapshot;
    std::optional<fs::path> meeting_folder;  // an import's folder, once made
    std::optional<std::string> meeting_id;   // an import's meeting, once stored
  };

  // Each write failure is logged; a journal that cannot be written only
  // loses the clean-up after a crash.
  void write(const Entry& entry);
  void remove(const jobs::JobId& id);
  // Every entry left (unreadable files are logged and removed).
  std::vector<Entry> leftovers();

 private:
  fs::path file_of(const jobs::JobId& id) const { return dir_ / (id + ".json"); }
  fs::path dir_;
};

// The start-up pass: for every leftover entry, removes the folder of an
// import that never stored its meeting (a real folder only, never through a
// link), records the job as failed in the manager, and keeps the entry, as
// failed, for the next start. Answers how many jobs it reconciled.
std::size_t reconcile_interrupted_jobs(JobJournal& journal, jobs::JobManager& manager);

}  // namespace corvane::imports
