#pragma once
// The bookkeeping of audio files uploaded through the gateway for import:
// at most `max_active` imports in flight and `max_total_bytes` on disk, a
// decoded-size limit per file, and each file followed from its provisional
// reservation, through the job that owns it, to its release when the job
// ends. A failed job keeps its upload for a retry only while
// nothing else needs the room: when a new upload would not fit, the kept
// uploads of ended jobs go first, the longest kept first. One lifecycle per
// gateway run, shared by the start sequence (which sweeps the imports
// folder), the import upload route and the import clean-up task.
//
// One lock guards every field; each operation holds it only for its table
// work, never across file-system calls. Totals saturate: subtractions stop
// at zero, additions at the type's largest value. Log target
// "app_lib::gateway::import_lifecycle".
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::gateway {

inline constexpr std::uint64_t kImportDiskBudget = 21474836480ULL;         // 20 GiB
inline constexpr std::uint32_t kImportsInFlight = 3;
inline constexpr std::uint64_t kImportDecodedLimit = 4294967296ULL;        // 4 GiB
inline constexpr std::uint64_t kImportUploadCap = 2147483648ULL;           // what a reservation is first sized at
inline constexpr std::uint64_t kImportBudgetRetryAfterSecs = 5;

// An upload refused before (BudgetFull) or after (TooLarge) its body was read.
struct AdmissionError {
  enum class Kind { BudgetFull, TooLarge } kind = Kind::BudgetFull;
  std::uint64_t retry_after = kImportBudgetRetryAfterSecs;  // BudgetFull
  std::uint64_t estimate = 0;                               // TooLarge
  std::uint64_t limit = 0;                                  // TooLarge
  // BudgetFull: what holds the budget and how it is freed, for people.
  std::string holders;
};

class ImportLifecycle;

// A reservation held by an upload. Dropping it while not attached gives the
// reservation back (every path that ends before the job owns the file).
class ImportReservation {
 public:
  ImportReservation(std::shared_ptr<ImportLifecycle> lifecycle, std::uint64_t id);
  ImportReservation(ImportReservation&& other) noexcept;
  ImportReservation& operator=(ImportReservation&&) = delete;
  ImportReservation(const ImportReservation&) = delete;
  ~ImportReservation();
  std::uint64_t id() const { return id_; }
  // Marks the reservation as moved to a job (after attach_import_to_job).
  void set_attached() { attached_ = true; }

 private:
  std::shared_ptr<ImportLifecycle> lifecycle_;
  std::uint64_t id_ = 0;
  bool attached_ = false;
};

class ImportLifecycle : public std::enable_shared_from_this<ImportLifecycle> {
 public:
  static std::shared_ptr<ImportLifecycle> create(std::uint64_t max_total_bytes = kImportDiskBudget,
                                                 std::uint32_t max_active = kImportsInFlight,
                                                 std::uint64_t max_estimated_decoded_bytes = kImportDecodedLimit);

  // Reserves `size` times the disk multiplier of the extension (lower case,
  // no dot: 3 for webm, mp4, mkv, else 1). When the bytes would pass the
  // budget and letting go of kept uploads of ended jobs (the longest kept
  // first, as few as needed) makes room, those claims are released and their
  // files deleted (after the lock; a retry of such a job then finds its
  // upload gone). BudgetFull (retry after 5 s, nothing released) when one more
  // import or the bytes of the imports in progress would still pass a limit
  // (equal is admitted).
  [[nodiscard]] std::optional<AdmissionError> reserve(std::string_view extension, std::uint64_t size,
                                                      std::optional<ImportReservation>& out);
  // The stored upload's real size replaces the provisional one; TooLarge (and
  // the reservation given back) when size times the decoded multiplier (wav
  // 2, flac 3, else 12) is over the limit.
  [[nodiscard]] std::optional<AdmissionError> settle(std::uint64_t reservation_id, std::string_view extension,
                                                     std::uint64_t uploaded_size);
  // The reservation's bytes and slot move to a claim of the job.
  void attach(std::uint64_t reservation_id, const std::string& job_id, const std::filesystem::path& stored_path,
              std::uint64_t bytes);
  // Gives an unattached reservation back; unknown ids do nothing.
  void release_reservation(std::uint64_t reservation_id);
  // A finished job's file: the released claim's path, or nothing.
  std::optional<std::filesystem::path> release_job(const std::string& job_id);
  // A failed job keeps its file (a retry runs it again) and its
  // bytes until an upload needs the room, but gives its in-flight slot back.
  // False without a claim.
  bool retain_job(const std::string& job_id);
  // A retry's new job takes over the claim (and an in-flight slot again).
  bool transfer_claim(const std::string& from_job_id, const std::string& to_job_id);
  // Claims of jobs outside `live_job_ids` (all of them when it is empty).
  std::vector<std::filesystem::path> release_orphans(const std::set<std::string>& live_job_ids);
  // Forgets everything (ids keep counting), deletes every plain file in the
  // folder that `owned` (path -> job id) does not name and re-adopts the
  // others as claims (those of `retained_jobs` without an in-flight slot,
  // kept in the order of their files' modification times). A
  // symlinked folder is refused whole; sub-folders and links inside are left
  // alone. Answers the number of files removed.
  std::size_t wipe_all(const std::filesystem::path& folder, const std::map<std::filesystem::path, std::string>& owned,
                       const std::set<std::string>& retained_jobs = {});

  std::uint32_t active() const;
  std::uint64_t reserved_bytes() const;
  bool has_claim(const std::string& job_id) const;

 private:
  ImportLifecycle(std::uint64_t max_total_bytes, std::uint32_t max_active, std::uint64_t max_decoded)
      : max_total_bytes_(max_total_bytes), max_estimated_decoded_bytes_(max_decoded), max_active_(max_active) {}
  struct Claim {
    std::filesystem::path path;
    std::uint64_t bytes = 0;
    bool holds_slot = true;        // false once its job failed
    std::uint64_t kept_since = 0;  // the order in which kept claims were kept (0 while in flight)
  };
  void drop_locked(std::uint64_t bytes, bool holds_slot = true);  // caller holds mu_
  // A kept upload let go to make room.
  struct Released {
    std::string job_id;
    std::filesystem::path path;
    std::uint64_t bytes = 0;
  };
  // Logs each and deletes its file (never under the lock).
  static void remove_released(const std::vector<Released>& released);
  // Releases kept claims, the longest kept first, until `needed` more bytes
  // fit the budget; releases nothing (and answers false) when even all of
  // them would not make room. Appends what it released (its files are
  // deleted after the lock). Caller holds mu_.
  bool make_room_locked(std::uint64_t needed, std::vector<Released>& released);
  // Says what holds the budget when `provisional` more bytes do not fit. Caller holds mu_.
  std::string holders_locked(std::uint64_t provisional) const;

  mutable std::mutex mu_;
  std::map<std::uint64_t, std::uint64_t> pending_;  // guarded by mu_
  std::map<std::string, Claim> claims_;             // guarded by mu_
  const std::uint64_t max_total_bytes_;
  const std::uint64_t max_estimated_decoded_bytes_;
  std::uint64_t reserved_bytes_ = 0;   // guarded by mu_
  std::uint64_t next_reservation_id_ = 1;  // guarded by mu_
  std::uint64_t next_kept_order_ = 1;      // guarded by mu_
  const std::uint32_t max_active_;
  std::uint32_t active_ = 0;  // guarded by mu_
};

// The current run's lifecycle (weakly held), and its in-flight count (0 without one).
void publish_import_lifecycle(std::weak_ptr<ImportLifecycle> lifecycle);
std::uint32_t active_gateway_imports();

}  // namespace corvane::gateway
