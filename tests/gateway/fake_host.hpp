/*
 * Builds a gateway host whose functions read public answer fields and append to private records.
 * Each function holds a shared pointer to the fake, so the host stays usable after the test drops
 * its own reference. Tests fill the fields, send requests, then read the records through getters
 * that copy under the lock. The mutex covers the records only: answer fields are read without it,
 * so set them while no handler is running.
 */
#pragma once
// A stand-in for the program behind the gateway's host interface: every
// member records its call ("name arg...") and answers what the test put in
// the matching field. Route tests hand `host()` to the gateway state:
//
//   auto fake = std::make_shared<FakeHost>();
//   fake->jobs = {snapshot};
//   state->host_ops = fake->host();
//   ... request ...
//   EXPECT_EQ(fake->calls_snapshot(), (std::vector<std::string>{"fetch_jobs"}));
//
// Thread-safe: the calls list is guarded (handlers run on the server's pool).
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/host.hpp"

namespace corvane::gateway::testutil {

// Must be owned by a shared_ptr before host() is called; on a plain object shared_from_this throws
// std::bad_weak_ptr.
class FakeHost : public std::enable_shared_from_this<FakeHost> {
 public:
  // Canned answers (an error set here wins over the value).
  std::vector<jobs::JobSnapshot> jobs;
  // Fails both fetch_jobs and fetch_job.
  std::optional<GatewayError> jobs_error;
  std::optional<GatewayError> job_action_error;
  // Left empty, the action still succeeds, with no string in its result; a failure needs
  // job_action_error.
  std::optional<std::string> job_action_result;
  // Diarization and import submissions both return this id, and repeated submissions get the same
  // one.
  std::string new_job_id = "00000000-0000-4000-8000-000000000001";
  std::optional<GatewayError> submit_error;
  bool import_running = false;
  // Answers reads and replacements alike. A replacement does not store its body here, so a later
  // read still returns what the test set. The ordered type keeps keys in insertion order, which
  // makes exact body comparisons possible.
  nlohmann::ordered_json config_section = nlohmann::ordered_json::object();
  std::optional<GatewayError> config_error;
  std::vector<HostAudioDevice> devices;
  std::filesystem::path recordings_folder = "/tmp/recordings";
  std::optional<GatewayError> labels_error;
  std::optional<GatewayError> summary_error;
  std::vector<std::string> templates = {"daily_standup", "standard_meeting"};
  // Recording control.
  std::string started_meeting_id = "meeting-1700000000000";
  std::optional<RecordingControlError> start_error;
  StopOutcome stop_outcome;
  std::optional<RecordingControlError> stop_error;
  // Fails pause and resume alike.
  std::optional<RecordingControlError> pause_error;
  bool busy = false;
  // Counts only while busy is true; left unset it matches no meeting id.
  std::optional<std::string> recording_meeting;
  RecordingSnapshot recording_snapshot;
  // Models and summaries.
  nlohmann::ordered_json models = nlohmann::ordered_json::array();
  std::optional<GatewayError> models_error;
  bool summary_running = false;
  bool summary_in_flight = false;  // what cancel_summary finds
  // Applies to setting and to clearing a folder's deleted mark.
  std::optional<GatewayError> tombstone_error;
  std::optional<GatewayError> delete_folder_error;

  // Holds the latest import request, including one refused through submit_error; empty until the
  // first.
  std::optional<ImportJobRequest> last_import() const {
    std::lock_guard lk(mu_);
    return last_import_;
  }
  // Unlike last_import, this stays unchanged when summary_error refuses the run.
  std::optional<SummaryRunRequest> last_summary_run() const {
    std::lock_guard lk(mu_);
    return last_run_;
  }
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> usage_events() const {
    std::lock_guard lk(mu_);
    return usage_;
  }

  std::vector<std::string> calls_snapshot() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // UI events are kept here only. They add nothing to the calls list, so a test that expects one
  // must look here.
  std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }

  // The host interface backed by this fake (it keeps the fake alive).
  std::shared_ptr<const GatewayHost> host() {
    auto self = shared_from_this();
    GatewayHost h;
    h.fetch_jobs = [self]() -> HostResult<std::vector<jobs::JobSnapshot>> {
      self->note("fetch_jobs");
      if (self->jobs_error) return *self->jobs_error;
      return self->jobs;
    };
    h.fetch_job = [self](const std::string& id) -> HostResult<std::optional<jobs::JobSnapshot>> {
      self->note("fetch_job " + id);
      if (self->jobs_error) return *self->jobs_error;
      // A linear search: with duplicate ids the first snapshot wins.
      for (const auto& j : self->jobs)
        if (j.id == id) return std::optional<jobs::JobSnapshot>(j);
      // An unknown id is a success holding an empty optional, distinct from the error returned
      // above.
      return std::optional<jobs::JobSnapshot>();
    };
    h.start_diarization_job = [self](const std::string& meeting,
                                     std::optional<std::uint64_t> n) -> HostResult<std::string> {
      // The count is written when present, even if it is zero: meeting m1 with 3 gives
      // "start_diarization_job m1 3", and without a count "start_diarization_job m1".
      self->note("start_diarization_job " + meeting + (n ? " " + std::to_string(*n) : ""));
      if (self->submit_error) return *self->submit_error;
      return self->new_job_id;
    };
    h.start_import_job = [self](const ImportJobRequest& r) -> HostResult<std::string> {
      self->note("start_import_job " + r.source_path + " " + r.title);
      {
        // Locked only after note() has released the mutex, and stored before the error check so
        // that refused requests can be inspected too.
        std::lock_guard lk(self->mu_);
        self->last_import_ = r;
      }
      if (self->submit_error) return *self->submit_error;
      return self->new_job_id;
    };
    h.job_action = [self](const std::string& id, const JobAction& a) -> HostResult<std::optional<std::string>> {
      // The kind is recorded as its enum number, so reordering the enumerators changes the
      // expected strings. An empty meeting id adds no trailing space.
      self->note("job_action " + id + " " + std::to_string(static_cast<int>(a.kind)) +
                 (a.meeting_id.empty() ? "" : " " + a.meeting_id));
      if (self->job_action_error) return *self->job_action_error;
      return self->job_action_result;
    };
    h.import_in_progress = [self](const std::string& meeting) -> HostResult<bool> {
      self->note("import_in_progress " + meeting);
      return self->import_running;
    };
    h.emit_ui_event = [self](const std::string& name, const nlohmann::json& payload) {
      std::lock_guard lk(self->mu_);
      self->events_.emplace_back(name, payload);
    };
    h.notify_summary_updated = [self](const std::string& meeting) {
      std::lock_guard lk(self->mu_);
      self->events_.emplace_back("summary-updated", nlohmann::json{{"meetingId", meeting}});
      return true;
    };
    h.read_config_section = [self](const std::string& section) -> HostResult<nlohmann::ordered_json> {
      self->note("read_config_section " + section);
      if (self->config_error) return *self->config_error;
      return self->config_section;
    };
    h.replace_config_section = [self](const std::string& section,
                                      const nlohmann::json& body) -> HostResult<nlohmann::ordered_json> {
      // The body is a plain nlohmann::json, whose keys are sorted: one sent as {"b":1,"a":2} is
      // recorded as {"a":2,"b":1}.
      self->note("replace_config_section " + section + " " + body.dump());
      if (self->config_error) return *self->config_error;
      return self->config_section;
    };
    h.list_audio_devices = [self]() -> HostResult<std::vector<HostAudioDevice>> {
      self->note("list_audio_devices");
      return self->devices;
    };
    // Not recorded, like the other plain state queries (summary_task_running, summary_templates,
    // is_busy, is_recording_meeting, snapshot), so exact call lists do not depend on how often a
    // handler asks.
    h.recordings_root = [self] { return self->recordings_folder; };
    h.apply_speaker_labels = [self](const std::string& meeting, const std::vector<SpeakerLabel>& labels) -> HostStatus {
      // Labels are joined into one entry in the order given, for example "apply_speaker_labels m1
      // S0=Host S1=Guest".
      std::string line = "apply_speaker_labels " + meeting;
      for (const auto& l : labels) line += " " + l.cluster_key + "=" + l.display_name;
      self->note(line);
      if (self->labels_error) return *self->labels_error;
      return Unit{};
    };
    // Has no error field, so the check passes for any folder; the second argument is ignored.
    h.check_meeting_folder_removable = [self](const std::filesystem::path& folder, const std::string&) -> HostStatus {
      self->note("check_meeting_folder_removable " + folder.string());
      return Unit{};
    };
    // Records the path and touches nothing on disk.
    h.delete_meeting_folder = [self](const std::filesystem::path& folder, const std::string&) -> HostStatus {
      self->note("delete_meeting_folder " + folder.string());
      if (self->delete_folder_error) return *self->delete_folder_error;
      return Unit{};
    };
    h.mark_recently_deleted = [self](const std::string& id) { self->note("mark_recently_deleted " + id); };
    h.mark_folder_deleted = [self](const std::filesystem::path& folder, bool set) -> HostResult<bool> {
      // The flag selects the recorded verb, so a test can tell setting the mark from rolling it
      // back.
      self->note(std::string(set ? "mark_folder_deleted " : "clear_folder_deleted ") + folder.string());
      if (self->tombstone_error) return *self->tombstone_error;
      return true;
    };
    h.unmark_recently_deleted = [self](const std::string& id) { self->note("unmark_recently_deleted " + id); };
    h.capture_usage_event = [self](const std::string& name, const std::map<std::string, std::string>& props) {
      // note() locks and releases mu_ itself; taking the guard below before this call would
      // deadlock, as std::mutex is not recursive. The properties are found only in usage_events().
      self->note("capture_usage_event " + name);
      std::lock_guard lk(self->mu_);
      self->usage_.emplace_back(name, props);
    };
    h.start_summary_regeneration = [self](const SummaryRunRequest& r) -> HostStatus {
      self->note("start_summary_regeneration " + r.meeting_id + " " + r.operation_id);
      if (self->summary_error) return *self->summary_error;
      // Reached only for an accepted run, and held just for the store.
      std::lock_guard lk(self->mu_);
      self->last_run_ = r;
      return Unit{};
    };
    h.summary_task_running = [self](const std::string&) { return self->summary_running; };
    h.cancel_summary = [self](const std::string& meeting) {
      self->note("cancel_summary " + meeting);
      // The flag is not reset, so a second cancel gets the same answer.
      return self->summary_in_flight;
    };
    h.list_models = [self]() -> HostResult<nlohmann::ordered_json> {
      self->note("list_models");
      if (self->models_error) return *self->models_error;
      return self->models;
    };
    h.summary_templates = [self] { return self->templates; };
    h.recording.start = [self](const RecordingStartRequest& r) -> Result<std::string, RecordingControlError> {
      // Absent names are written as "-", so a start with neither is recorded as "recording.start -
      // -".
      self->note("recording.start " + r.meeting_name.value_or("-") + " " + r.client_name.value_or("-"));
      if (self->start_error) return *self->start_error;
      return self->started_meeting_id;
    };
    h.recording.stop = [self](const std::optional<std::string>& key) -> Result<StopOutcome, RecordingControlError> {
      self->note("recording.stop " + key.value_or("-"));
      if (self->stop_error) return *self->stop_error;
      return self->stop_outcome;
    };
    h.recording.pause = [self]() -> StatusOf<RecordingControlError> {
      self->note("recording.pause");
      if (self->pause_error) return *self->pause_error;
      return Unit{};
    };
    h.recording.resume = [self]() -> StatusOf<RecordingControlError> {
      self->note("recording.resume");
      if (self->pause_error) return *self->pause_error;
      return Unit{};
    };
    h.recording.is_busy = [self] { return self->busy; };
    h.recording.is_recording_meeting = [self](const std::string& id) {
      // Comparing an empty optional with a string is false, so no separate check for an unset
      // meeting is needed.
      return self->busy && self->recording_meeting == id;
    };
    h.recording.snapshot = [self] { return self->recording_snapshot; };
    // The table is moved away here and becomes const, so any new function must be assigned above
    // this line.
    return std::make_shared<const GatewayHost>(with_fallbacks(std::move(h)));
  }

 private:
  // Callers must not hold mu_, because this takes it.
  void note(std::string call) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
  }
  // Mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;                                  // guarded by mu_
  std::vector<std::pair<std::string, nlohmann::json>> events_;      // guarded by mu_
  std::optional<SummaryRunRequest> last_run_;                       // guarded by mu_
  std::optional<ImportJobRequest> last_import_;                     // guarded by mu_
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> usage_;  // guarded by mu_
};

}  // namespace corvane::gateway::testutil
