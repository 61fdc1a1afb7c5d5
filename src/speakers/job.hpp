#pragma once
// The diarization job: a job kind of the background job manager that
// identifies the speakers of one stored meeting. It claims the meeting,
// runs the service's diarization with the job's pause gate (it parks while
// a recording runs), turns the service's progress into job progress, and
// re-applies the result to transcript rows that only appear after the run.
// run() blocks the manager's runner thread. Log target
// "app_lib::jobs::diarization_job".
#include <memory>

#include "jobs/manager.hpp"
#include "speakers/service.hpp"

namespace corvane::speakers {

class SpeakerService;

// The factory the job manager builds diarization runners with: it resolves
// the meeting's folder ("Recording folder missing for this meeting", ...).
jobs::DiarizationRunnerFactory make_diarization_job_factory(std::weak_ptr<SpeakerService> service);

// The job's reading of the service's progress: (stage, message, percent).
struct JobStage {
  const char* stage;
  const char* message;
  float progress;
};
JobStage job_stage_of(const DiarizationProgress& p);

}  // namespace corvane::speakers
