#include "jobs/engine_call_flags.hpp"

namespace corvane::jobs {

// The check runs inside whisper.cpp's compute threads: no atomic here may hide a lock.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<std::uint8_t>::is_always_lock_free);

std::uint8_t EngineCallFlags::kind_byte(BatchJobKind kind) noexcept {
  return kind == BatchJobKind::Import ? kImportKind : kRetranscriptionKind;
}

void EngineCallFlags::begin_engine_call(BatchJobKind kind) noexcept {
  kind_.store(kind_byte(kind));
  running_.store(true);
}

void EngineCallFlags::end_engine_call() noexcept {
  running_.store(false);
  kind_.store(kNoKind);
}

void EngineCallFlags::set_pause_requested(BatchJobKind kind, bool requested) noexcept {
  (kind == BatchJobKind::Import ? import_pause_ : retranscription_pause_).store(requested);
}

void EngineCallFlags::set_cancel_requested(BatchJobKind kind, bool requested) noexcept {
  (kind == BatchJobKind::Import ? import_cancel_ : retranscription_cancel_).store(requested);
}

bool EngineCallFlags::abort_requested() const noexcept {
  if (!running_.load()) return false;
  switch (kind_.load()) {
    case kImportKind: return import_pause_.load() || import_cancel_.load();
    case kRetranscriptionKind: return retranscription_pause_.load() || retranscription_cancel_.load();
    default:  // cleared between the two steps of an update, or unknown
      return false;
  }
}

}  // namespace corvane::jobs
