#pragma once
// The progress pump of a running job: it schedules nothing, it throttles the
// runner's progress reports. The first report is passed on at once; after
// that at most one every interval (200 ms), the newest of those in between,
// and the newest is never lost: it goes out at the deadline or when the
// runner's channel closes.
#include <functional>
#include <memory>

#include "jobs/manager_internal.hpp"

namespace corvane::jobs {

// Starts the pump of one job on the runtime; it ends when the channel is
// closed and drained, and then calls `on_end` (once, on the pump's strand,
// after its last report went out).
void start_progress_pump(const std::shared_ptr<JobManager::Core>& core, const JobId& id,
                         const std::shared_ptr<ProgressSender::Channel>& channel, std::function<void()> on_end);

}  // namespace corvane::jobs
