/*
 * Saves each running job as JSON on disk and, at start, turns what was left there into failed jobs
 * the user can retry. The reconcile function takes its work from leftovers, which yields just the
 * entries that parse and can be retried, and deletes the rest. For each entry it first clears an
 * unfinished import folder, then hands a rebuilt runner to the manager, and last writes the entry
 * back with the manager's state. Disk trouble is logged or leads to an empty list, so it does not
 * stop the start.
 */
#include "imports/journal.hpp"

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "jobs/batch_jobs.hpp"
#include "jobs/manager.hpp"

namespace corvane::imports {

using json = nlohmann::ordered_json;

namespace {
constexpr const char* kLog = "app_lib::jobs::manager";
}

void JobJournal::write(const Entry& entry) {
  json j;
  j["snapshot"] = entry.snapshot;
  j["meetingFolder"] = entry.meeting_folder ? json(entry.meeting_folder->string()) : json(nullptr);
  // An absent value is written as null; leftovers accepts strings alone here, so null and a
  // missing key both read back as absent.
  j["meetingId"] = entry.meeting_id ? json(*entry.meeting_id) : json(nullptr);
  AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.create_parent = true;
  if (auto w = write_file_atomically(file_of(entry.snapshot.id), j.dump(2), opts); !w)
    CV_WARN(kLog, "[jobs] could not journal job {}: {}", entry.snapshot.id, w.error().message);
}

void JobJournal::remove(const jobs::JobId& id) {
  // A file that is already gone sets no error, so removing the same job twice stays silent.
  std::error_code ec;
  fs::remove(file_of(id), ec);
  if (ec) CV_WARN(kLog, "[jobs] could not remove the journal entry of job {}: {}", id, ec.message());
}

std::vector<JobJournal::Entry> JobJournal::leftovers() {
  std::vector<Entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  // A folder that cannot be opened, such as one not made yet, means there is nothing to reconcile.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path file = it->path();
    if (file.extension() != ".json" || !it->is_regular_file(ec)) continue;
    Entry e;
    bool ok = false;
    if (auto text = read_file(file)) {
      try {
        auto j = json::parse(*text);
        // at() throws when the key is missing, which lands in the catch below and marks the entry
        // as unreadable.
        e.snapshot = j.at("snapshot").get<jobs::JobSnapshot>();
        if (j.contains("meetingFolder") && j["meetingFolder"].is_string())
          e.meeting_folder = fs::path(j["meetingFolder"].get<std::string>());
        if (j.contains("meetingId") && j["meetingId"].is_string()) e.meeting_id = j["meetingId"].get<std::string>();
        // The reconcile pass dereferences retry_manifest without a check, so an entry without one
        // must not get out of here.
        ok = !e.snapshot.id.empty() && e.snapshot.retry_manifest.has_value();
      } catch (const std::exception&) {
        ok = false;
      }
    }
    if (!ok) {
      CV_WARN(kLog, "[jobs] dropping an unreadable job journal entry {}", redact_path_for_log(file));
      fs::remove(file, ec);
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::size_t reconcile_interrupted_jobs(JobJournal& journal, jobs::JobManager& manager) {
  std::size_t n = 0;
  for (auto& entry : journal.leftovers()) {
    auto& snap = entry.snapshot;
    // The path the rewritten entry will carry. It is dropped once the folder is removed or turns
    // out not to be a real directory; after an error it stays, so the next start tries again.
    std::optional<fs::path> folder_left = entry.meeting_folder;
    if (entry.meeting_folder && !entry.meeting_id) {
      // An import that ended before its meeting was stored: its folder holds
      // only the copied audio. Removed as a real folder, never through a link.
      std::error_code ec;
      const auto st = fs::symlink_status(*entry.meeting_folder, ec);
      if (!ec && st.type() == fs::file_type::directory) {
        fs::remove_all(*entry.meeting_folder, ec);
        if (ec)
          CV_WARN(kLog, "[jobs] could not remove the folder {} of interrupted import {}: {}",
                  redact_path_for_log(*entry.meeting_folder), snap.id, ec.message());
        else
          CV_INFO(kLog, "[jobs] removed the folder {} of interrupted import {}",
                  redact_path_for_log(*entry.meeting_folder), snap.id);
      }
      if (!ec) folder_left.reset();
    }
    // An id in the entry wins over the one in the snapshot; with none in the entry, the snapshot
    // keeps its own.
    if (entry.meeting_id) snap.meeting_id = entry.meeting_id;
    jobs::BatchJobSpec spec;
    spec.manifest = *snap.retry_manifest;
    spec.display_title = snap.display_title;
    spec.provider = snap.provider;
    spec.model = snap.model;
    spec.meeting_id = snap.meeting_id;
    spec.origin = snap.origin;
    spec.resource_class = snap.resource_class;
    spec.workers = manager.worker_control();
    std::shared_ptr<jobs::JobRunner> runner;
    if (snap.kind == jobs::JobKind::Import) runner = std::make_shared<jobs::ImportJob>(std::move(spec));
    else runner = std::make_shared<jobs::RetranscribeJob>(std::move(spec));
    CV_WARN(kLog, "[jobs] job {} ({}) was still running when the program last ended; recording it as failed", snap.id,
            jobs::title_case(snap.kind));
    // The runner is handed over unstarted by this code; the manager's returned id is used to read
    // back the state to journal.
    const jobs::JobId id = manager.restore_interrupted(std::move(runner), snap);
    // The entry stays until the user retries or dismisses the job (see
    // jobs::JobManager::Probes::job_released): every start lists it again.
    journal.write(JobJournal::Entry{manager.get(id).value_or(snap), folder_left, entry.meeting_id});
    ++n;
  }
  return n;
}

}  // namespace corvane::imports
