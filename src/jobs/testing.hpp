#pragma once
// Test seams of the job manager (not for production code).
#include "jobs/engine_call_flags.hpp"
#include "jobs/manager.hpp"

namespace corvane::jobs {

struct TestAccess {
  // Ends the job's driver without recording a terminal state, as if its task
  // had died; reconciliation then finds the job orphaned.
  static void lose_driver(JobManager& m, const JobId& id);
  // Stores the running flag and the raw kind byte as they are, including the
  // states the writers pass through (running with kind 0) and unknown kinds.
  static void publish_engine_call(EngineCallFlags& f, bool running, std::uint8_t kind);
};

}  // namespace corvane::jobs
