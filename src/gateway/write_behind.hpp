#pragma once
// The gateway's bookkeeping writes (audit rows, a token's last use) taken off
// the request path. Requests queue them and return; one thread of this
// object writes them in batches, one transaction each, at most one batch per
// interval while requests keep coming (a write makes every pooled connection
// drop the pages it holds, so one per request would make every read of the
// library start cold). A database held by another writer then delays the
// bookkeeping, never an answer, until kMaxQueuedAudit audit rows wait: then
// a request waits for room (up to kAuditRoomWait) before it is answered. No
// audit row is ever dropped to make room: a row that found none in that
// time is counted, and the count goes into the log as a row of its own
// ("<n> requests not recorded ...") with the next batch that is written.
// What cannot be written stays queued and is tried again. Owned by one
// gateway run; the destructor writes what is queued (one attempt) and joins
// the thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "gateway/audit.hpp"
#include "gateway/db.hpp"

namespace corvane::gateway {

// Audit rows queued or being written, at most.
inline constexpr std::size_t kMaxQueuedAudit = 10000;
// How long a request waits for room among them: as long as a write waits for
// a database held by another writer (its busy time-out).
inline constexpr std::chrono::milliseconds kAuditRoomWait{5000};
// Pause after a failed batch before the next attempt.
inline constexpr std::chrono::milliseconds kWriteRetryPause{1000};
// Least time between two batches; a flush, the stop or kEarlyBatchRows
// queued audit rows write the next one sooner. The audit log's ids are
// random, so a thousand rows (and the pruning of as many) rewrite most pages
// of their index; a few thousand rewrite hardly more of them, far fewer per
// row, and leave room for as many again to queue while they are written.
inline constexpr std::chrono::milliseconds kWriteBatchInterval{1000};
inline constexpr std::size_t kEarlyBatchRows = 4000;

class WriteBehind {
 public:
  // `uses_written` is called (on the writer's thread, no lock held) after
  // each batch that recorded a token's use, so that what shows a key's last
  // use can follow it: at most once per batch.
  explicit WriteBehind(std::shared_ptr<GatewayDb> db, std::chrono::milliseconds interval = kWriteBatchInterval,
                       std::function<void()> uses_written = {});
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // A use of the token now; uses of one token between two batches coalesce.
  void token_used(const std::string& token_id);
  // Queues the row; with kMaxQueuedAudit rows waiting, first waits for room
  // (at most `room_wait`).
  void audit(AuditRecord record, std::chrono::milliseconds room_wait = kAuditRoomWait);
  // Waits until everything queued before the call was written or failed
  // once; false when `timeout` passed first.
  bool flush(std::chrono::milliseconds timeout);
  // Audit rows not written so far: counted when no room came in time or the
  // last write at the stop failed. Those counted for want of room are also
  // written, as one counting row, once a batch can be written.
  std::uint64_t dropped() const;

 private:
  struct Batch {
    std::map<std::string, std::string> uses;  // token id -> time
    std::deque<AuditRecord> audit;
    bool empty() const { return uses.empty() && audit.empty(); }
  };
  void run();
  Status write(const Batch& batch, std::uint64_t unrecorded);
  void requeue(Batch failed);  // caller holds mu_

  std::shared_ptr<GatewayDb> db_;
  const std::chrono::milliseconds interval_;
  const std::function<void()> uses_written_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // the writer: something queued, a flush, the stop
  std::condition_variable done_cv_;  // flushes: a batch settled
  std::condition_variable room_cv_;  // requests waiting for room: a batch was written
  Batch pending_;                 // guarded by mu_
  std::size_t in_flight_audit_ = 0;  // guarded by mu_: audit rows of the batch being written
  std::uint64_t unrecorded_ = 0;  // guarded by mu_: rows that found no room, not yet in a counting row
  std::uint64_t queued_ = 0;      // guarded by mu_: items ever queued
  std::uint64_t settled_ = 0;     // guarded by mu_: items written or failed once
  std::uint64_t dropped_ = 0;     // guarded by mu_
  std::uint64_t no_room_ = 0;     // guarded by mu_: rows that ever found no room
  std::uint64_t reported_no_room_ = 0;  // guarded by mu_
  std::size_t flushing_ = 0;      // guarded by mu_: flushes waiting
  bool stopping_ = false;         // guarded by mu_
  std::thread thread_;
};

}  // namespace corvane::gateway
