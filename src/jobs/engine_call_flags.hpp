#pragma once
// Which batch job (import or retranscription) has a local engine call in
// flight, and whether that job was asked to pause or cancel: the answer a
// speech engine asks from inside its decoding loop (whisper.cpp's abort
// callback, the parakeet decoder between runs) to stop the call early.
//
// One object per process, created when the jobs area registers and kept in
// the managed state; the job manager holds it too (engine_call_flags()). The
// engines never see this type: the app wiring hands them `abort_requested`
// as a plain callable (see src/app/wiring.cpp).
//
// Who writes what (every store sequentially consistent):
//   engine-call mark   the import and retranscription runs, around each
//                      engine call (begin_engine_call / end_engine_call),
//                      and the clean-up of a run dropped before its end
//   request flags      job control (pause and cancel of a job) and the
//                      runs themselves (lowered at set-up and end, cancel
//                      raised when a parked run cannot resume)
// Lock-free, allocation-free; any thread.
#include <atomic>
#include <cstdint>

#include "jobs/types.hpp"

namespace corvane::jobs {

struct TestAccess;

class EngineCallFlags {
 public:
  // Marks an engine call of a `kind` job in flight: the kind is published
  // before the running flag is raised, so a check that sees the flag reads
  // the kind of the job that raised it.
  void begin_engine_call(BatchJobKind kind) noexcept;
  // Ends the mark: the running flag is lowered before the kind is cleared.
  void end_engine_call() noexcept;

  void set_pause_requested(BatchJobKind kind, bool requested) noexcept;
  void set_cancel_requested(BatchJobKind kind, bool requested) noexcept;

  // True while an engine call of a job is in flight and that job was asked to
  // pause or cancel. Reads the running flag first and each value at most
  // once; never reads the other kind's requests, so with no call in flight a
  // stale request of a finished job stops nothing.
  bool abort_requested() const noexcept;

 private:
  friend struct TestAccess;
  // The kind byte: 0 while no call is marked.
  static constexpr std::uint8_t kNoKind = 0;
  static constexpr std::uint8_t kImportKind = 1;
  static constexpr std::uint8_t kRetranscriptionKind = 2;
  static std::uint8_t kind_byte(BatchJobKind kind) noexcept;

  std::atomic<bool> running_{false};
  std::atomic<std::uint8_t> kind_{kNoKind};
  std::atomic<bool> import_pause_{false};
  std::atomic<bool> import_cancel_{false};
  std::atomic<bool> retranscription_pause_{false};
  std::atomic<bool> retranscription_cancel_{false};
};

}  // namespace corvane::jobs
