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

}  // namespace corvane::jobs
