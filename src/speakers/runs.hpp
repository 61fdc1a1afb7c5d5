#pragma once
// Bookkeeping of the diarizations that run now, process-wide:
//  - claims: one claimed run per meeting (the diarization job and the
//    run_diarization command claim; cancel_diarization finds the claim's
//    flag); a release only removes the claim made with the same flag;
//  - the fence: every run of a meeting gets a number when it starts, and a
//    run writes its results only while no newer run of the meeting has
//    started and it is not cancelled; the check and the writes happen under
//    the meeting's write lock, so the newest run's result is the one kept;
//  - the count of diarizations in progress (storage operations wait for 0).
// Thread-safe; locks are held for a map operation only.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/result.hpp"
#include "speakers/service.hpp"

namespace corvane::speakers {

class RunRegistry {
 public:
  static RunRegistry& instance();

  // The new run's cancel flag, or Conflict "diarization already running for meeting {id}".
  [[nodiscard]] Result<CancelFlag> claim(const std::string& meeting_id);
  void release(const std::string& meeting_id, const CancelFlag& flag);
  // Sets the claimed run's flag; whether the meeting had one.
  bool cancel(const std::string& meeting_id);
  // Sets every claimed run's flag (the program is exiting).
  void cancel_all();

 private:
  std::mutex mu_;
  std::map<std::string, CancelFlag> claims_;  // guarded by mu_
};

// Releases a claim when it goes out of scope, however the run ended.
class ClaimGuard {
 public:
  ClaimGuard(std::string meeting_id, CancelFlag flag) : meeting_id_(std::move(meeting_id)), flag_(std::move(flag)) {}
  ~ClaimGuard() { RunRegistry::instance().release(meeting_id_, flag_); }
  ClaimGuard(const ClaimGuard&) = delete;
  ClaimGuard& operator=(const ClaimGuard&) = delete;

 private:
  std::string meeting_id_;
  CancelFlag flag_;
};

// A run's place in its meeting's sequence of runs.
class RunTicket {
 public:
  // Starts a run of `meeting_id`: from now on older runs of it are superseded.
  static RunTicket begin(const std::string& meeting_id);
  // Holds the meeting's write lock for the caller's writes; fails when the
  // run was cancelled ("speaker diarization cancelled") or superseded.
  class WriteLock;
  [[nodiscard]] Result<std::unique_ptr<WriteLock>> lock_for_write(const CancelFlag& cancel) const;
  bool superseded() const;

 private:
  std::string meeting_id_;
  std::uint64_t id_ = 0;
};

class RunTicket::WriteLock {
 public:
  explicit WriteLock(std::shared_ptr<std::mutex> m) : m_(std::move(m)), lk_(*m_) {}

 private:
  std::shared_ptr<std::mutex> m_;
  std::unique_lock<std::mutex> lk_;
};

// The meeting's write lock without the fence (re-attribution writes).
std::unique_ptr<RunTicket::WriteLock> lock_meeting_writes(const std::string& meeting_id);

// Diarizations in progress; the guard counts one for its life.
std::atomic<std::uint64_t>& active_diarizations();
struct ActiveRun {
  ActiveRun() { active_diarizations().fetch_add(1); }
  ~ActiveRun() { active_diarizations().fetch_sub(1); }
  ActiveRun(const ActiveRun&) = delete;
  ActiveRun& operator=(const ActiveRun&) = delete;
};

// The short message a failed diarization shows the user.
std::string classify_diarization_failure(const std::string& error_text);

}  // namespace corvane::speakers
