/*
 * Decides which kind of batch job may run, and keeps one engine snapshot per kind for a paused
 * job. Acquiring tests the session phase and the current holder under one mutex, so two jobs
 * cannot both find the slot free. Snapshots live behind separate mutexes and have no effect on who
 * holds the slot. Pausing releases the slot, so a resuming job has to compete for it again.
 */
#include "audio/capture/batch_slot.hpp"

#include <mutex>

#include "core/log.hpp"
#include "core/process_flags.hpp"

namespace corvane::audio::capture {

namespace {

constexpr const char* kTarget = "app_lib::audio::common";

std::mutex g_slot_mu;
std::optional<BatchJobKind> g_slot;  // guarded by g_slot_mu

struct Cell {
  std::mutex mu;
  std::optional<EngineSnapshot> snapshot;  // guarded by mu
};
Cell g_cells[2];
Cell& cell(BatchJobKind k) { return g_cells[k == BatchJobKind::Import ? 0 : 1]; }

bool recording_active_or_starting() {
  const auto word = SESSION_PHASE.load();
  return (word & (kSessionRecordingFlag | kSessionStartInFlightFlag)) != 0;
}

// The caller must hold g_slot_mu. The recording test comes first, so even a kind that already
// holds the slot is refused during a recording; a refusal leaves the slot as it was.
Status acquire_locked(BatchJobKind kind, bool own_kind_ok) {
  const bool import = kind == BatchJobKind::Import;
  if (recording_active_or_starting())
    return Error::conflict(import ? "Cannot start audio import while recording is active or starting."
                                  : "Cannot start retranscription while recording is active or starting.");
  // If import pauses and retranscription takes the slot, import's reacquire fails this test and
  // gets the conflict at the end.
  if (!g_slot || (own_kind_ok && *g_slot == kind)) {
    g_slot = kind;
    return ok_status();
  }
  if (*g_slot == kind)
    return Error::conflict(import ? "Import already in progress." : "Retranscription already in progress.");
  return Error::conflict(import ? "Cannot start audio import while retranscription is in progress."
                                : "Cannot start retranscription while audio import is in progress.");
}

}  // namespace

Status try_acquire_batch_slot(BatchJobKind kind) {
  std::lock_guard lk(g_slot_mu);
  return acquire_locked(kind, false);
}

Status reacquire_batch_slot(BatchJobKind kind) {
  std::lock_guard lk(g_slot_mu);
  return acquire_locked(kind, true);
}

void release_batch_slot(BatchJobKind kind) {
  std::lock_guard lk(g_slot_mu);
  // An empty slot compares unequal to any kind, so a late or repeated release does nothing and
  // cannot free the other kind's slot.
  if (g_slot == kind) g_slot.reset();
}

void release_batch_slot_for_pause(BatchJobKind kind) {
  bool released = false;
  {
    std::lock_guard lk(g_slot_mu);
    if (g_slot == kind) {
      g_slot.reset();
      released = true;
    }
  }
  if (released) CV_DEBUG(kTarget, "released batch-job slot for pause: {}", jobs::to_string(kind));
}

std::optional<BatchJobKind> batch_slot_holder() {
  std::lock_guard lk(g_slot_mu);
  return g_slot;
}

// Reserves nothing: the answer holds only while the mutex is held. Once a recording is starting,
// it is the phase flags read in acquire_locked that keep jobs out.
Status check_batch_slot_for_recording() {
  std::lock_guard lk(g_slot_mu);
  if (!g_slot) return ok_status();
  return Error::conflict(*g_slot == BatchJobKind::Import
                             ? "Cannot start recording while audio import is in progress."
                             : "Cannot start recording while retranscription is in progress.");
}

void batch_slot_state(BatchJobKind kind, EngineSnapshot snapshot) {
  if (snapshot.empty()) return;
  Cell& c = cell(kind);
  std::lock_guard lk(c.mu);
  c.snapshot = std::move(snapshot);
}

std::optional<EngineSnapshot> take_batch_slot_state(BatchJobKind kind) {
  Cell& c = cell(kind);
  std::lock_guard lk(c.mu);
  auto out = std::move(c.snapshot);
  // Moving from an optional leaves it engaged with a moved-from value, so without this reset the
  // next take would return a hollow snapshot and restore would find the cell occupied.
  c.snapshot.reset();
  return out;
}

void restore_batch_slot_state(BatchJobKind kind, EngineSnapshot snapshot) {
  if (snapshot.empty()) return;
  Cell& c = cell(kind);
  std::lock_guard lk(c.mu);
  if (!c.snapshot) c.snapshot = std::move(snapshot);
}

void reset_batch_slot_for_tests() {
  {
    std::lock_guard lk(g_slot_mu);
    g_slot.reset();
  }
  // The slot's lock is already gone here, so no two of these mutexes are held together; the
  // returned snapshots are discarded.
  take_batch_slot_state(BatchJobKind::Import);
  take_batch_slot_state(BatchJobKind::Retranscription);
}

}  // namespace corvane::audio::capture
