/*
 * Lets tests reach into the manager's core: the driver is copied out under the lock and told to
 * quit only after its release.
 */
#include "jobs/testing.hpp"

#include "jobs/manager_internal.hpp"

namespace corvane::jobs {

void TestAccess::lose_driver(JobManager& m, const JobId& id) {
  std::shared_ptr<Driver> d;
  {
    std::lock_guard lk(m.core_->mu);
    if (auto r = m.core_->find_locked(id)) d = r->driver;
  }
  if (d) d->lose();
}

void TestAccess::publish_engine_call(EngineCallFlags& f, bool running, std::uint8_t kind) {
  f.kind_.store(kind);
  f.running_.store(running);
}

}  // namespace corvane::jobs
