#pragma once
// Test seams of the job manager (not for production code).
#include "jobs/manager.hpp"

namespace corvane::jobs {

struct TestAccess {
  // Ends the job's driver without recording a terminal state, as if its task
  // had died; reconciliation then finds the job orphaned.
  static void lose_driver(JobManager& m, const JobId& id);
};

}  // namespace corvane::jobs
