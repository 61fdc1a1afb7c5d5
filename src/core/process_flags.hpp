#pragma once
// The few process-wide flags that the quit guard, the exit clean-up and
// signal handlers read without locks. Nothing else belongs here: what one
// area asks of another arrives as a struct of functions at wiring time (see
// src/app/wiring.cpp). Each flag names its one writer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane {

// Set once by `force_quit_app` (the user confirmed quitting despite active
// work); never cleared. Read by the quit guard and the job drain at exit.
// Writer: the app core's force_quit_app command.
extern std::atomic<bool> FORCE_QUIT;

// ---- exclusive storage operation slot ----

// Kind byte of the operation holding the slot. 0 is also the value while the
// slot is free.
enum class StorageOpKind : std::uint8_t { Other = 0, Transfer = 1, DeleteAll = 2, Retention = 3, Import = 4 };

// "other", "transfer", "delete_all", "retention", "import"; any byte outside
// 0-4 reads as "other".
std::string_view storage_op_kind_name(std::uint8_t kind_byte) noexcept;

// One operation that moves or deletes recordings at a time (moving the
// recordings folder, deleting all recordings, retention sweeps, the import of
// the other edition's meetings). Take it with `try_acquire`; the guard frees
// it on every exit path (kind back to Other, then the flag cleared).
// Writer: only ExclusiveStorageOp and its Guard; the quit guard reads it.
class ExclusiveStorageOp {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owns_(other.owns_) { other.owns_ = false; }
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() { release(); }
    void release() noexcept;

   private:
    friend class ExclusiveStorageOp;
    Guard() = default;
    bool owns_ = true;
  };

  // Takes the slot (compare-and-swap of the flag from clear to set, then the
  // kind is stored). Empty when another operation holds it.
  static std::optional<Guard> try_acquire(StorageOpKind kind) noexcept;

  struct Snapshot {
    bool in_progress = false;
    std::optional<std::uint8_t> kind;  // read only when in_progress
  };
  // The flag, then the kind when the flag is set.
  static Snapshot read() noexcept;

  // The two atomics themselves (tests and readers that need the raw values).
  static std::atomic<bool> in_progress;
  static std::atomic<std::uint8_t> kind;
};

// ---- the recording session owner's phase word ----

// Bits 0-2: the phase code; bit 3: recording-active flag; bit 4:
// start-in-flight flag; in the Settling phase bits 8 and up hold the moment
// settling ends, in microseconds since `session_clock_base()`.
enum class SessionPhase : std::uint8_t { Idle = 0, Starting = 1, Recording = 2, Stopping = 3, Settling = 4, Poisoned = 5 };

// Writer: the recording session owner, alone.
extern std::atomic<std::uint64_t> SESSION_PHASE;

inline constexpr std::uint64_t kSessionPhaseMask = 0x7;
inline constexpr std::uint64_t kSessionRecordingFlag = 1u << 3;
inline constexpr std::uint64_t kSessionStartInFlightFlag = 1u << 4;
inline constexpr unsigned kSessionSettleShift = 8;

inline std::uint8_t session_phase_code(std::uint64_t word) noexcept {
  return static_cast<std::uint8_t>(word & kSessionPhaseMask);
}
// Builds a Settling word whose settling ends at `end_us` (see session_clock_now_us).
inline std::uint64_t make_settling_word(std::uint64_t end_us, std::uint64_t flags = 0) noexcept {
  return (end_us << kSessionSettleShift) | (flags & (kSessionRecordingFlag | kSessionStartInFlightFlag)) |
         static_cast<std::uint64_t>(SessionPhase::Settling);
}
inline std::uint64_t settling_end_us(std::uint64_t word) noexcept { return word >> kSessionSettleShift; }

// Microseconds on the monotonic clock since the process-wide base instant
// (created on first use) that the phase word's settling times count from.
std::uint64_t session_clock_now_us() noexcept;
// That base instant (the session owner's epoch).
std::chrono::steady_clock::time_point session_clock_base() noexcept;

// True while the published phase is Starting, Recording, Stopping or
// Poisoned; false for Idle, Settling and unknown codes.
bool is_recording_in_progress() noexcept;

}  // namespace corvane
