/*
 * Keeps the process-wide atomics, with functions that take, free and read the storage slot, time
 * the session clock and classify the phase word. A slot is claimed by swapping the flag first and
 * storing the kind second, so a reader between the two steps can see a held slot with kind 0,
 * "other".
 */
#include "core/process_flags.hpp"

#include <chrono>
#include <mutex>

namespace corvane {

std::atomic<bool> FORCE_QUIT{false};
std::atomic<std::uint64_t> SESSION_PHASE{0};

std::atomic<bool> ExclusiveStorageOp::in_progress{false};
std::atomic<std::uint8_t> ExclusiveStorageOp::kind{0};

std::string_view storage_op_kind_name(std::uint8_t kind_byte) noexcept {
  switch (kind_byte) {
    case 1: return "transfer";
    case 2: return "delete_all";
    case 3: return "retention";
    case 4: return "import";
    default: return "other";
  }
}

std::optional<ExclusiveStorageOp::Guard> ExclusiveStorageOp::try_acquire(StorageOpKind k) noexcept {
  bool expected = false;
  if (!in_progress.compare_exchange_strong(expected, true)) return std::nullopt;
  kind.store(static_cast<std::uint8_t>(k));
  return Guard();
}

void ExclusiveStorageOp::Guard::release() noexcept {
  if (!owns_) return;
  owns_ = false;
  // The kind is reset while the flag is still set; in the other order this store could wipe the
  // kind of an operation that took the slot in between.
  kind.store(static_cast<std::uint8_t>(StorageOpKind::Other));
  in_progress.store(false);
}

ExclusiveStorageOp::Snapshot ExclusiveStorageOp::read() noexcept {
  Snapshot s;
  s.in_progress = in_progress.load();
  if (s.in_progress) s.kind = kind.load();
  return s;
}

std::chrono::steady_clock::time_point session_clock_base() noexcept {
  static const auto base = std::chrono::steady_clock::now();
  return base;
}

std::uint64_t session_clock_now_us() noexcept {
  const auto base = session_clock_base();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - base).count());
}

bool is_recording_in_progress() noexcept {
  switch (session_phase_code(SESSION_PHASE.load())) {
    case 1: case 2: case 3: case 5: return true;
    default: return false;
  }
}

}  // namespace corvane
