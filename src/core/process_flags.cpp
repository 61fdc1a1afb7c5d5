#include "core/process_flags.hpp"

#include <chrono>
#include <mutex>

namespace corvane {

std::atomic<bool> FORCE_QUIT{false};
std::atomic<std::uint64_t> SESSION_PHASE{0};
std::atomic<bool> BUILTIN_SUMMARY_GENERATING{false};
std::atomic<bool> TRANSCRIPTION_ACTIVE{false};
std::atomic<std::uint64_t> CHUNKS_QUEUED{0};
std::atomic<bool> ACTIVE_JOB_RUNNING{false};
std::atomic<std::uint8_t> ACTIVE_JOB_KIND{0};
std::atomic<bool> IMPORT_PAUSE_REQUESTED{false};
std::atomic<bool> IMPORT_CANCEL_REQUESTED{false};
std::atomic<bool> RETRANSCRIPTION_PAUSE_REQUESTED{false};
std::atomic<bool> RETRANSCRIPTION_CANCEL_REQUESTED{false};

bool job_abort_requested(void*) noexcept {
  if (!ACTIVE_JOB_RUNNING.load()) return false;
  switch (static_cast<ActiveJobKind>(ACTIVE_JOB_KIND.load())) {
    case ActiveJobKind::Import:
      return IMPORT_PAUSE_REQUESTED.load() || IMPORT_CANCEL_REQUESTED.load();
    case ActiveJobKind::Retranscription:
      return RETRANSCRIPTION_PAUSE_REQUESTED.load() || RETRANSCRIPTION_CANCEL_REQUESTED.load();
    default:
      return false;
  }
}

namespace {
std::mutex g_completed_mu;
std::shared_ptr<std::atomic<std::uint64_t>> g_completed;

std::mutex& language_mutex() {
  static std::mutex mu;
  return mu;
}
std::string& language_value() {
  static std::string value = "auto";
  return value;
}
}  // namespace

void publish_completed_chunk_counter(std::shared_ptr<std::atomic<std::uint64_t>> counter) {
  std::lock_guard lk(g_completed_mu);
  g_completed = std::move(counter);
}

bool withdraw_completed_chunk_counter(const std::shared_ptr<std::atomic<std::uint64_t>>& counter) {
  std::lock_guard lk(g_completed_mu);
  if (!counter || g_completed != counter) return false;
  g_completed.reset();
  return true;
}

std::uint64_t transcription_chunks_completed() noexcept {
  std::lock_guard lk(g_completed_mu);
  return g_completed ? g_completed->load() : 0;
}

std::string language_preference() {
  std::lock_guard lk(language_mutex());
  return language_value();
}

bool store_language_preference(std::string language) {
  std::lock_guard lk(language_mutex());
  bool changed = language_value() != language;
  language_value() = std::move(language);
  return changed;
}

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
