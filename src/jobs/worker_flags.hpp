#pragma once
// Process-wide flags shared between the job manager, the job runners and the
// workers they launch. Workers never call the job manager: pause and cancel
// reach them only through these flags, read at their pause points.
#include <atomic>

#include "jobs/types.hpp"

namespace corvane::jobs::flags {

// Import worker.
inline std::atomic<bool> import_pause_requested{false};
inline std::atomic<bool> import_parked{false};
inline std::atomic<bool> import_cancel_requested{false};
inline std::atomic<bool> import_in_progress{false};

// Retranscription worker.
inline std::atomic<bool> retranscription_pause_requested{false};
inline std::atomic<bool> retranscription_parked{false};
inline std::atomic<bool> retranscription_cancel_requested{false};
inline std::atomic<bool> retranscription_in_progress{false};

// Diarization worker (cancellation goes through the job's token alone).
inline std::atomic<bool> diarization_pause_requested{false};
inline std::atomic<bool> diarization_parked{false};

// The parked flag of a kind's worker.
inline std::atomic<bool>& parked_flag(JobKind k) {
  switch (k) {
    case JobKind::Import: return import_parked;
    case JobKind::Retranscription: return retranscription_parked;
    case JobKind::Diarization: break;
  }
  return diarization_parked;
}

// A cancelled import or retranscription worker that has not stopped yet.
inline bool cancelled_worker_draining() {
  return (import_cancel_requested.load() && import_in_progress.load()) ||
         (retranscription_cancel_requested.load() && retranscription_in_progress.load());
}

// Clears every flag (tests).
inline void reset_all() {
  for (auto* f : {&import_pause_requested, &import_parked, &import_cancel_requested, &import_in_progress,
                  &retranscription_pause_requested, &retranscription_parked, &retranscription_cancel_requested,
                  &retranscription_in_progress, &diarization_pause_requested, &diarization_parked})
    f->store(false);
}

}  // namespace corvane::jobs::flags
