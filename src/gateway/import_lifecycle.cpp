/*
 * Books the disk bytes and in-flight slots of uploaded imports in two tables: pending_ by
 * reservation id until a job owns the file, then claims_ by job id. reserved_bytes_ covers the
 * bytes of both, active_ the pending entries plus the claims whose holds_slot is true. An upload
 * goes through reserve, settle and attach; its claim ends in release_job or release_orphans, or
 * stays without a slot after retain_job until transfer_claim revives it or make_room_locked lets
 * it go. wipe_all drops pending reservations and rebuilds the claims from the folder, so it
 * belongs before uploads start.
 */
#include "gateway/import_lifecycle.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/redact.hpp"

namespace corvane::gateway {

namespace {
constexpr const char* kLog = "app_lib::gateway::import_lifecycle";

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  // Subtracting from the maximum avoids forming a + b first, which could wrap to a small number
  // and make a full budget look empty.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t m) {
  // The zero test guards the division; max / a is the largest factor whose product still fits.
  if (a != 0 && m > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * m;
}
std::uint64_t disk_multiplier(std::string_view ext) { return ext == "webm" || ext == "mp4" || ext == "mkv" ? 3 : 1; }
std::uint64_t decoded_multiplier(std::string_view ext) {
  if (ext == "wav") return 2;
  if (ext == "flac") return 3;
  return 12;
}

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = kKiB * 1024;
constexpr std::uint64_t kGiB = kMiB * 1024;

// "20.0 GiB", "3.5 MiB", "12 KiB", "80 bytes".
std::string size_text(std::uint64_t bytes) {
  if (bytes >= kGiB) return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / static_cast<double>(kGiB));
  // The unit is picked before rounding, so one byte less than 1 GiB reads "1024.0 MiB".
  if (bytes >= kMiB) return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / static_cast<double>(kMiB));
  // Integer division cuts the fraction off: 2047 bytes read "1 KiB".
  if (bytes >= kKiB) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

std::string imports_text(std::size_t n) { return n == 1 ? "1 import" : fmt::format("{} imports", n); }

std::mutex g_slot_mu;
// Weak, so that the slot does not keep the lifecycle of an ended run alive.
std::weak_ptr<ImportLifecycle> g_slot;  // guarded by g_slot_mu
}  // namespace

ImportReservation::ImportReservation(std::shared_ptr<ImportLifecycle> lifecycle, std::uint64_t id)
    : lifecycle_(std::move(lifecycle)), id_(id) {}

ImportReservation::ImportReservation(ImportReservation&& other) noexcept
    : lifecycle_(std::move(other.lifecycle_)), id_(other.id_), attached_(other.attached_) {
  other.attached_ = true;  // the moved-from reservation gives nothing back
}

// Takes the lifecycle's mu_ through release_reservation, so a reservation must not be destroyed by
// code that holds that lock. After attach the id is no longer pending and the call would do
// nothing.
ImportReservation::~ImportReservation() {
  if (lifecycle_ && !attached_) lifecycle_->release_reservation(id_);
}

// The constructor is private so that each lifecycle is owned by a shared_ptr, which
// shared_from_this in reserve depends on.
std::shared_ptr<ImportLifecycle> ImportLifecycle::create(std::uint64_t max_total_bytes, std::uint32_t max_active,
                                                         std::uint64_t max_decoded) {
  return std::shared_ptr<ImportLifecycle>(new ImportLifecycle(max_total_bytes, max_active, max_decoded));
}

// holds_slot must be false for a kept claim: retain_job already gave its slot back, and a second
// decrement would free the slot of another import.
void ImportLifecycle::drop_locked(std::uint64_t bytes, bool holds_slot) {
  reserved_bytes_ = sat_sub(reserved_bytes_, bytes);
  if (holds_slot && active_ > 0) --active_;
}

void ImportLifecycle::remove_released(const std::vector<Released>& released) {
  for (const auto& r : released) {
    CV_INFO(kLog, "import budget: released the kept upload of ended job {} ({}) to make room for a new upload",
            r.job_id, size_text(r.bytes));
    std::error_code ec;
    // The claim is already gone, so a failure here is only logged. A file that no longer exists
    // sets no error and gives no warning.
    std::filesystem::remove(r.path, ec);
    if (ec)
      CV_WARN(kLog, "import budget: cannot remove the released upload {}: {}", redact_path_for_log(r.path),
              ec.message());
  }
}

// With a 20 GiB budget, 16 GiB reserved (two kept claims of 2 GiB among them) and 6 GiB needed, 22
// GiB is too much, but 12 + 6 without the kept ones fits. Letting the older one go gives 14 + 6 =
// 20, which is admitted, so the newer one stays.
bool ImportLifecycle::make_room_locked(std::uint64_t needed, std::vector<Released>& released) {
  if (sat_add(reserved_bytes_, needed) <= max_total_bytes_) return true;
  std::vector<std::map<std::string, Claim>::iterator> kept;
  std::uint64_t kept_bytes = 0;
  for (auto it = claims_.begin(); it != claims_.end(); ++it) {
    if (it->second.holds_slot) continue;
    kept.push_back(it);
    kept_bytes = sat_add(kept_bytes, it->second.bytes);
  }
  // Decided before the first claim is touched, so that a refused upload does not cost a failed job
  // its file.
  if (sat_add(sat_sub(reserved_bytes_, kept_bytes), needed) > max_total_bytes_) return false;
  std::sort(kept.begin(), kept.end(),
            [](const auto& a, const auto& b) { return a->second.kept_since < b->second.kept_since; });
  // Erasing from a std::map invalidates only the erased iterator, so the remaining ones in kept
  // stay usable.
  for (auto it : kept) {
    if (sat_add(reserved_bytes_, needed) <= max_total_bytes_) break;
    released.push_back({it->first, it->second.path, it->second.bytes});
    drop_locked(it->second.bytes, false);
    claims_.erase(it);
  }
  return true;
}

// Called only after reserve has refused. Counts come from the tables, so "uploading" means not yet
// attached to a job.
std::string ImportLifecycle::holders_locked(std::uint64_t provisional) const {
  std::size_t jobs = 0;
  std::uint64_t in_flight_bytes = 0;
  for (const auto& [pending_id, bytes] : pending_) in_flight_bytes = sat_add(in_flight_bytes, bytes);
  for (const auto& [job_id, claim] : claims_) {
    // Kept claims are left out: a new upload can push them out, so they are not what it has to
    // wait for.
    if (!claim.holds_slot) continue;
    ++jobs;
    in_flight_bytes = sat_add(in_flight_bytes, claim.bytes);
  }
  const std::size_t uploads = pending_.size();
  const std::size_t n = uploads + jobs;
  const std::string parts = fmt::format("{} uploading, {} running as jobs", uploads, jobs);
  const std::string free =
      "one more can start when one of them ends: wait for it, or cancel one with POST /v1/jobs/{id}/cancel";
  // The same test as in reserve: if a slot was free, the refusal must have come from the bytes.
  if (static_cast<std::uint64_t>(active_) + 1 > max_active_)
    return fmt::format("{} {} in progress, the most at once ({}); {}", imports_text(n), n == 1 ? "is" : "are", parts,
                       free);
  return fmt::format(
      "{} in progress ({}) {} {} of the {} import budget, and a new upload is first reserved at up to {}; {}",
      imports_text(n), parts, n == 1 ? "holds" : "hold", size_text(in_flight_bytes), size_text(max_total_bytes_),
      size_text(provisional), free);
}

std::optional<AdmissionError> ImportLifecycle::reserve(std::string_view extension, std::uint64_t size,
                                                       std::optional<ImportReservation>& out) {
  const std::uint64_t provisional = sat_mul(size, disk_multiplier(extension));
  std::uint64_t id = 0;
  std::vector<Released> released;
  {
    std::lock_guard lk(mu_);
    // The slot test comes first, so with no slot free make_room_locked does not run and nothing is
    // released. Widening active_ keeps the + 1 from wrapping at the 32-bit maximum.
    if (static_cast<std::uint64_t>(active_) + 1 > max_active_ || !make_room_locked(provisional, released))
      return AdmissionError{AdmissionError::Kind::BudgetFull, kImportBudgetRetryAfterSecs, 0, 0,
                            holders_locked(provisional)};
    reserved_bytes_ = sat_add(reserved_bytes_, provisional);
    ++active_;
    id = next_reservation_id_++;
    pending_[id] = provisional;
  }
  remove_released(released);
  // Must come after the lock: if out already holds a reservation, emplace destroys it, and its
  // destructor locks mu_, which is not recursive.
  out.emplace(shared_from_this(), id);
  return std::nullopt;
}

// For an mp4 reserved at 2 GiB the booking falls from 6 GiB to the real size, say 400 MiB. The
// decoded estimate is then 400 * 12 = 4800 MiB, over the default 4096 MiB limit, so it is refused;
// 341 MiB gives 4092 and passes. An unknown id books nothing but is still judged by size.
std::optional<AdmissionError> ImportLifecycle::settle(std::uint64_t reservation_id, std::string_view extension,
                                                      std::uint64_t uploaded_size) {
  const std::uint64_t estimate = sat_mul(uploaded_size, decoded_multiplier(extension));
  std::lock_guard lk(mu_);
  auto it = pending_.find(reservation_id);
  if (it != pending_.end()) {
    reserved_bytes_ = sat_add(sat_sub(reserved_bytes_, it->second), uploaded_size);
    it->second = uploaded_size;
  }
  if (estimate > max_estimated_decoded_bytes_) {
    if (it != pending_.end()) {
      // it->second already holds the real size, the same figure that was just added, so the
      // subtraction leaves nothing of this upload behind.
      drop_locked(it->second);
      pending_.erase(it);
    }
    return AdmissionError{AdmissionError::Kind::TooLarge, 0, estimate, max_estimated_decoded_bytes_};
  }
  return std::nullopt;
}

// Neither total changes here, because the bytes and the slot were booked by reserve and settle.
// bytes therefore has to be the size given to settle; otherwise releasing the claim would subtract
// a different amount than was booked.
void ImportLifecycle::attach(std::uint64_t reservation_id, const std::string& job_id,
                             const std::filesystem::path& stored_path, std::uint64_t bytes) {
  std::lock_guard lk(mu_);
  pending_.erase(reservation_id);
  claims_[job_id] = Claim{stored_path, bytes};
}

void ImportLifecycle::release_reservation(std::uint64_t reservation_id) {
  std::lock_guard lk(mu_);
  auto it = pending_.find(reservation_id);
  if (it == pending_.end()) return;
  drop_locked(it->second);
  pending_.erase(it);
}

// The file itself is left to the caller, who gets its path. A second call for the same job finds
// no claim, so nothing is subtracted twice.
std::optional<std::filesystem::path> ImportLifecycle::release_job(const std::string& job_id) {
  std::lock_guard lk(mu_);
  auto it = claims_.find(job_id);
  if (it == claims_.end()) return std::nullopt;
  auto path = std::move(it->second.path);
  drop_locked(it->second.bytes, it->second.holds_slot);
  claims_.erase(it);
  return path;
}

bool ImportLifecycle::retain_job(const std::string& job_id) {
  std::lock_guard lk(mu_);
  auto it = claims_.find(job_id);
  if (it == claims_.end()) return false;
  // A repeated call must neither give back a second slot nor move the claim to the end of the
  // release order.
  if (!it->second.holds_slot) return true;
  if (active_ > 0) --active_;
  it->second.holds_slot = false;
  it->second.kept_since = next_kept_order_++;
  return true;
}

bool ImportLifecycle::transfer_claim(const std::string& from_job_id, const std::string& to_job_id) {
  std::lock_guard lk(mu_);
  auto it = claims_.find(from_job_id);
  // Tested before the claim is taken out, so a transfer to the same id leaves it untouched.
  if (it == claims_.end() || from_job_id == to_job_id) return false;
  Claim claim = std::move(it->second);
  claims_.erase(it);
  // The new job runs: it is in flight again, even past the admission cap
  // (a retry is never refused for want of a slot).
  if (!claim.holds_slot && active_ < std::numeric_limits<std::uint32_t>::max()) ++active_;
  claim.holds_slot = true;
  claim.kept_since = 0;
  claims_[to_job_id] = std::move(claim);
  return true;
}

// Kept claims of failed jobs go too unless their ids are in the set. Pending reservations stay, as
// no job owns them yet. The caller deletes the returned files.
std::vector<std::filesystem::path> ImportLifecycle::release_orphans(const std::set<std::string>& live_job_ids) {
  std::lock_guard lk(mu_);
  std::vector<std::filesystem::path> out;
  for (auto it = claims_.begin(); it != claims_.end();) {
    if (live_job_ids.count(it->first)) {
      ++it;
      continue;
    }
    out.push_back(it->second.path);
    drop_locked(it->second.bytes, it->second.holds_slot);
    it = claims_.erase(it);
  }
  return out;
}

std::size_t ImportLifecycle::wipe_all(const std::filesystem::path& folder,
                                      const std::map<std::filesystem::path, std::string>& owned,
                                      const std::set<std::string>& retained_jobs) {
  {
    std::lock_guard lk(mu_);
    reserved_bytes_ = 0;
    active_ = 0;
    pending_.clear();
    claims_.clear();
  }
  // lstat does not follow a link, so a symlinked folder is seen as the link it is.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    // Copied at once, since later calls may overwrite errno. A folder that does not exist is
    // normal and is not logged.
    const int err = errno;
    if (err != ENOENT)
      CV_WARN(kLog, "import wipe_all: cannot stat {}: {}", redact_path_for_log(folder), std::error_code(err, std::generic_category()).message());
    return 0;
  }
  if (S_ISLNK(st.st_mode)) {
    CV_WARN(kLog, "import wipe_all: refusing to sweep symlinked dir {}", redact_path_for_log(folder));
    return 0;
  }
  std::error_code ec;
  std::filesystem::directory_iterator dir(folder, ec);
  if (ec) {
    CV_WARN(kLog, "import wipe_all: cannot read dir {}: {}", redact_path_for_log(folder), ec.message());
    return 0;
  }
  struct Kept {
    std::string job_id;
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::filesystem::file_time_type modified{};
  };
  std::vector<Kept> kept;
  std::size_t removed = 0;
  for (auto it = dir; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    const auto status = it->symlink_status(sec);
    if (sec || std::filesystem::is_symlink(status) || std::filesystem::is_directory(status)) continue;
    const auto path = folder / it->path().filename();
    // Paths compare by their text, so the keys of owned must spell the folder exactly as it was
    // passed in; otherwise an owned upload would not be found and would be deleted.
    if (auto own = owned.find(path); own != owned.end()) {
      std::error_code zec;
      auto size = std::filesystem::file_size(path, zec);
      std::error_code tec;
      auto modified = std::filesystem::last_write_time(path, tec);
      // On error file_size returns the largest value, which would fill the whole budget, so an
      // unreadable size is booked as 0.
      kept.push_back({own->second, path, zec ? 0 : static_cast<std::uint64_t>(size),
                      tec ? std::filesystem::file_time_type{} : modified});
      continue;
    }
    std::error_code rec;
    if (!std::filesystem::remove(path, rec) || rec) {
      CV_WARN(kLog, "import wipe_all: failed to remove {}: {}", redact_path_for_log(path), rec ? rec.message() : "not removed");
      continue;
    }
    ++removed;
  }
  if (!kept.empty()) {
    // Uploads kept for a retry go in the order they were last written.
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.modified < b.modified; });
    // The lock was free during the sweep, so the sizes are added to the totals, not assigned, and
    // keep what was booked meanwhile.
    std::lock_guard lk(mu_);
    for (auto& k : kept) {
      reserved_bytes_ = sat_add(reserved_bytes_, k.size);
      const bool in_flight = !retained_jobs.count(k.job_id);
      if (in_flight && active_ < std::numeric_limits<std::uint32_t>::max()) ++active_;
      // Kept claims are numbered in the sorted order, so make_room_locked lets the oldest file go
      // first. Claims in flight do not use up a number.
      claims_[k.job_id] = Claim{k.path, k.size, in_flight, in_flight ? 0 : next_kept_order_++};
    }
    CV_INFO(kLog, "import wipe_all: removed {}, re-adopted {} live-owned", removed, kept.size());
  }
  return removed;
}

std::uint32_t ImportLifecycle::active() const {
  std::lock_guard lk(mu_);
  return active_;
}

std::uint64_t ImportLifecycle::reserved_bytes() const {
  std::lock_guard lk(mu_);
  return reserved_bytes_;
}

bool ImportLifecycle::has_claim(const std::string& job_id) const {
  std::lock_guard lk(mu_);
  return claims_.count(job_id) != 0;
}

void publish_import_lifecycle(std::weak_ptr<ImportLifecycle> lifecycle) {
  std::lock_guard lk(g_slot_mu);
  g_slot = std::move(lifecycle);
}

std::uint32_t active_gateway_imports() {
  std::shared_ptr<ImportLifecycle> l;
  {
    std::lock_guard lk(g_slot_mu);
    // The strong pointer keeps the lifecycle alive for the call below, which runs after g_slot_mu
    // is released, so the two locks are not nested.
    l = g_slot.lock();
  }
  return l ? l->active() : 0;
}

}  // namespace corvane::gateway
