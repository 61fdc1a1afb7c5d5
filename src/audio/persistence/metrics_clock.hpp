#pragma once
// The metrics clock of the save counters, the queue gauges, the reliability
// metrics and the heartbeat: the process clock (core/process_clock.hpp), the
// same one the pipeline stamps its queue gauge with. Any thread.
#include <cstdint>

#include "core/process_clock.hpp"

namespace corvane::audio::persistence {

inline std::uint64_t metrics_clock_ms() { return process_clock_ms(); }

}  // namespace corvane::audio::persistence
