#pragma once
// Job submission and retry, shared by the UI commands and the gateway, and
// the registration of the job UI commands.
#include <string>
#include <string_view>

#include "jobs/manager.hpp"

namespace corvane::app {
class AppContext;
}

namespace corvane::jobs {

// 1 to 64 ASCII letters, digits, "-" or "_".
bool is_valid_meeting_id(std::string_view id);

// Checks the meeting id, refuses a conflicting re-run, builds the runner
// through the registered diarization factory and enqueues it.
[[nodiscard]] Result<JobId> submit_diarization_job(JobManager& manager, const DiarizationRequest& request);

// Starts a failed or cancelled import or retranscription job again from its
// retry manifest; the old job's supersededBy names the new one.
[[nodiscard]] Result<JobId> retry_job(JobManager& manager, const JobId& id);

// Submits a new diarization of `meeting_id`, reusing the speaker count the
// old diarization job `id` was asked for.
[[nodiscard]] Result<JobId> retry_diarization_job(JobManager& manager, const JobId& id, const std::string& meeting_id);

// Registers the job UI commands (they find the JobManager in the state registry).
void register_job_commands(app::AppContext& ctx);

}  // namespace corvane::jobs

namespace corvane::app {
void register_jobs(AppContext& ctx);
}
