#pragma once
// The vocabulary of background jobs: identifiers, enumerations, the snapshot
// the user interface and the gateway see, the retry manifest, the outcome of
// a finished job and the payloads of the job events.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvane::jobs {

// A random version-4 UUID in its 36-character lower-case hyphenated form.
using JobId = std::string;
JobId new_job_id();

enum class JobKind : std::uint8_t { Import = 0, Retranscription = 1, Diarization = 2 };

// The order matters: live states are those up to Cancelling, terminal ones
// those from Succeeded on.
enum class JobState : std::uint8_t {
  Queued = 0,
  Running = 1,
  Pausing = 2,
  Paused = 3,
  Resuming = 4,
  Cancelling = 5,
  Succeeded = 6,
  Failed = 7,
  Cancelled = 8,
};

inline bool is_live(JobState s) { return static_cast<std::uint8_t>(s) <= static_cast<std::uint8_t>(JobState::Cancelling); }
inline bool is_terminal(JobState s) { return !is_live(s); }

enum class ResourceClass : std::uint8_t { LocalWhisper = 0, Cloud = 1, None = 2 };
enum class JobOrigin : std::uint8_t { Desktop = 0, Agent = 1 };

// The kind of batch transcription job that holds the local engine.
enum class BatchJobKind : std::uint8_t { Import, Retranscription };

// Serialised names ("import", "queued", "local-whisper", "desktop", ...).
std::string_view to_string(JobKind k);
std::string_view to_string(JobState s);
std::string_view to_string(ResourceClass r);
std::string_view to_string(JobOrigin o);
std::string_view to_string(BatchJobKind k);  // "Import" / "Retranscription"
// Log forms: "Import", "Diarization"; "Queued", "Cancelling", ...
std::string_view title_case(JobKind k);
std::string_view title_case(JobState s);
std::optional<JobKind> parse_job_kind(std::string_view s);
std::optional<JobState> parse_job_state(std::string_view s);
std::optional<ResourceClass> parse_resource_class(std::string_view s);
std::optional<JobOrigin> parse_job_origin(std::string_view s);

// UTC points in time, written as RFC 3339 with "Z" and 0, 3, 6 or 9 fraction
// digits (the fewest that show every non-zero sub-second digit).
using Timestamp = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
Timestamp now_utc();
std::string format_timestamp(Timestamp t);
std::optional<Timestamp> parse_timestamp(std::string_view text);

// The retry manifest: everything needed to start the same work again.
struct ImportParams {
  std::string source_path;
  std::string title;
  std::optional<std::string> language;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  bool operator==(const ImportParams&) const = default;
};
struct RetranscriptionParams {
  std::string meeting_id;
  std::string meeting_folder_path;
  std::optional<std::string> language;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> display_title;
  std::optional<double> span_start_s;  // left out of the JSON when absent
  bool operator==(const RetranscriptionParams&) const = default;
};
using JobParams = std::variant<ImportParams, RetranscriptionParams>;
JobKind kind_of(const JobParams& p);

// The result of a job that succeeded.
struct ImportOutcome {
  std::string meeting_id;
  std::uint64_t segments_count = 0;
  // What the user should know about a meeting made from part of its file
  // (the job's message once it has succeeded; not part of the result).
  std::optional<std::string> warning;
  bool operator==(const ImportOutcome&) const = default;
};
struct RetranscriptionOutcome {
  std::string meeting_id;
  std::uint64_t segments_count = 0;
  std::uint64_t speaker_label_restore_dropped_count = 0;
  bool operator==(const RetranscriptionOutcome&) const = default;
};
struct DiarizationOutcome {
  std::string meeting_id;
  std::optional<std::uint64_t> requested_speaker_count;
  std::uint64_t speaker_count = 0;
  std::uint64_t assigned_row_count = 0;
  bool operator==(const DiarizationOutcome&) const = default;
};
using JobOutcome = std::variant<ImportOutcome, RetranscriptionOutcome, DiarizationOutcome>;
JobKind kind_of(const JobOutcome& o);
const std::string& meeting_id_of(const JobOutcome& o);
// The warning a succeeded job ends with (an import of a damaged file).
std::optional<std::string> warning_of(const JobOutcome& o);

// What the user interface and the gateway see of one job.
struct JobSnapshot {
  JobId id;
  JobKind kind = JobKind::Import;
  JobState state = JobState::Queued;
  ResourceClass resource_class = ResourceClass::None;
  std::string display_title;
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> meeting_id;
  std::string stage = "queued";
  float progress = 0.0f;
  std::optional<std::string> message;
  std::optional<std::string> error;
  Timestamp created_at{};
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> finished_at;
  std::optional<JobParams> retry_manifest;
  std::optional<JobId> superseded_by;
  bool is_retryable = true;
  JobOrigin origin = JobOrigin::Desktop;
  std::optional<std::uint64_t> requested_speaker_count;
};

// Event names.
inline constexpr std::string_view kEventJobCreated = "job-created";
inline constexpr std::string_view kEventJobProgress = "job-progress";
inline constexpr std::string_view kEventJobPaused = "job-paused";
inline constexpr std::string_view kEventJobResumed = "job-resumed";
inline constexpr std::string_view kEventJobCancelling = "job-cancelling";
inline constexpr std::string_view kEventJobCancelled = "job-cancelled";
inline constexpr std::string_view kEventJobCompleted = "job-completed";
inline constexpr std::string_view kEventJobFailed = "job-failed";
inline constexpr std::string_view kEventJobRemoved = "job-removed";

// One progress report of a running job.
struct ProgressReport {
  std::string stage;
  float progress = 0.0f;
  std::optional<std::string> message;
};

// Event payloads.
nlohmann::ordered_json progress_payload(const JobId& id, const ProgressReport& r);
nlohmann::ordered_json state_payload(const JobId& id, JobKind kind, JobState state);  // "job-paused"
nlohmann::ordered_json kind_payload(const JobId& id, JobKind kind);  // "job-resumed", "job-cancelling", "job-cancelled"
nlohmann::ordered_json completed_payload(const JobId& id, JobKind kind, const JobOutcome& outcome);
nlohmann::ordered_json failed_payload(const JobId& id, JobKind kind, const std::string& error);
nlohmann::ordered_json removed_payload(const JobId& id);

void to_json(nlohmann::ordered_json& j, const JobParams& p);
void from_json(const nlohmann::ordered_json& j, JobParams& p);
void to_json(nlohmann::ordered_json& j, const JobOutcome& o);
void to_json(nlohmann::ordered_json& j, const JobSnapshot& s);
void from_json(const nlohmann::ordered_json& j, JobSnapshot& s);

}  // namespace corvane::jobs
