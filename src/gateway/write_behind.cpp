#include "gateway/write_behind.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "gateway/credential_cache.hpp"
#include "gateway/util.hpp"

namespace corvane::gateway {

namespace {
constexpr const char* kLog = "app_lib::gateway::audit";

// The row that stands for audit rows that found no room in time.
AuditRecord unrecorded_record(std::uint64_t n) {
  return audit_record(fmt::format("{} request{} not recorded: the audit log could not be written in time", n,
                                  n == 1 ? "" : "s"),
                      std::nullopt, std::nullopt, 0);
}

// A batch of audit rows (and their pruning) goes to random places of the id
// index, which is larger than a connection's page cache: without room for
// it, every row reads pages back and writes dirty ones out before the
// commit. For the batch, the connection it runs on keeps them all; its own
// cache size is set again at the end (the pages over it are let go once
// committed).
constexpr std::int64_t kBatchCacheKib = 16 * 1024;

class BatchCache {
 public:
  explicit BatchCache(DbTx& tx) : tx_(tx) {
    auto rows = tx.query("PRAGMA cache_size");
    if (!rows.ok() || rows->empty()) return;
    own_ = rows->front().integer("cache_size");
    if (own_ && !tx.exec(fmt::format("PRAGMA cache_size = -{}", kBatchCacheKib)).ok()) own_.reset();
  }
  ~BatchCache() {
    if (own_) (void)tx_.exec(fmt::format("PRAGMA cache_size = {}", *own_));
  }
  BatchCache(const BatchCache&) = delete;
  BatchCache& operator=(const BatchCache&) = delete;

 private:
  DbTx& tx_;
  std::optional<std::int64_t> own_;
};
}  // namespace

WriteBehind::WriteBehind(std::shared_ptr<GatewayDb> db, std::chrono::milliseconds interval,
                         std::function<void()> uses_written)
    : db_(std::move(db)), interval_(interval), uses_written_(std::move(uses_written)) {
  thread_ = std::thread([this] { run(); });
}

WriteBehind::~WriteBehind() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// The writer sleeps only with nothing queued or between two batches: it is
// woken when the queue stops being empty, or holds enough audit rows for an
// early batch, not at every request.
void WriteBehind::token_used(const std::string& token_id) {
  std::string now = rfc3339_now();
  bool wake;
  {
    std::lock_guard lk(mu_);
    wake = pending_.empty();
    pending_.uses[token_id] = std::move(now);
    ++queued_;
  }
  if (wake) work_cv_.notify_one();
}

void WriteBehind::audit(AuditRecord record, std::chrono::milliseconds room_wait) {
  bool wake;
  {
    std::unique_lock lk(mu_);
    auto full = [this] { return pending_.audit.size() + in_flight_audit_ >= kMaxQueuedAudit; };
    if (full()) {
      // The writer is behind (the database is held or failing): the request
      // waits for room rather than push older rows out.
      work_cv_.notify_one();
      if (!room_cv_.wait_for(lk, room_wait, [&] { return !full(); })) {
        ++unrecorded_;
        ++no_room_;
        ++dropped_;
        return;
      }
    }
    wake = pending_.empty();
    pending_.audit.push_back(std::move(record));
    ++queued_;
    wake = wake || pending_.audit.size() == kEarlyBatchRows;
  }
  if (wake) work_cv_.notify_one();
}

bool WriteBehind::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  const std::uint64_t target = queued_;
  ++flushing_;
  work_cv_.notify_one();
  const bool done = done_cv_.wait_for(lk, timeout, [&] { return settled_ >= target; });
  --flushing_;
  return done;
}

std::uint64_t WriteBehind::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

Status WriteBehind::write(const Batch& batch, std::uint64_t unrecorded) {
  if (!db_) return Error::failed("database is not available");
  return db_->transaction([&](DbTx& tx) -> Status {
    const BatchCache cache(tx);
    for (const auto& [token_id, when] : batch.uses) {
      auto r = tx.exec(kRecordTokenUseSql, {when, token_id});
      if (!r.ok()) return Error::failed("failed to bump last_used_at: " + r.error().message);
    }
    ClientNames names;
    for (const auto& record : batch.audit) {
      if (auto st = insert_audit_record(tx, record, &names); !st.ok()) return st;
    }
    if (unrecorded > 0) {
      if (auto st = insert_audit_record(tx, unrecorded_record(unrecorded)); !st.ok()) return st;
    }
    if (!batch.audit.empty() || unrecorded > 0) {
      if (auto st = prune_audit_log(tx); !st.ok())
        CV_WARN(kLog, "gateway: audit log prune failed (non-fatal): {}", st.error().message);
    }
    return ok_status();
  });
}

void WriteBehind::requeue(Batch failed) {
  // Newer uses of a token win over the failed older ones. The rows go back
  // in front of those queued since: together they were within the bound.
  for (auto& [id, when] : failed.uses) pending_.uses.emplace(id, std::move(when));
  for (auto it = failed.audit.rbegin(); it != failed.audit.rend(); ++it) pending_.audit.push_front(std::move(*it));
}

void WriteBehind::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    work_cv_.wait(lk, [&] { return stopping_ || !pending_.empty() || unrecorded_ > 0; });
    if (pending_.empty() && unrecorded_ == 0) return;  // stopping, nothing left
    Batch batch;
    std::swap(batch, pending_);
    in_flight_audit_ = batch.audit.size();
    const std::uint64_t unrecorded = unrecorded_;
    const std::uint64_t taken = queued_;
    const bool last_attempt = stopping_;
    lk.unlock();
    Status st = write(batch, unrecorded);
    if (st.ok() && !batch.uses.empty() && uses_written_) uses_written_();
    lk.lock();
    in_flight_audit_ = 0;
    settled_ = std::max(settled_, taken);
    if (st.ok()) {
      unrecorded_ -= unrecorded;
    } else {
      const std::size_t rows = batch.audit.size();
      if (last_attempt) {
        dropped_ += rows;
        CV_WARN(kLog, "gateway: bookkeeping not written at stop ({} audit rows lost): {}", rows + unrecorded_,
                st.error().message);
      } else {
        CV_WARN(kLog, "gateway: bookkeeping write failed, retrying in {} ms: {}", kWriteRetryPause.count(), st.error().message);
        requeue(std::move(batch));
      }
    }
    if (no_room_ > reported_no_room_) {
      CV_WARN(kLog, "gateway: audit log behind: {} requests found no room in time so far; a row of the log counts them",
              no_room_);
      reported_no_room_ = no_room_;
    }
    room_cv_.notify_all();
    done_cv_.notify_all();
    if (last_attempt) return;
    if (!st.ok()) {
      work_cv_.wait_for(lk, kWriteRetryPause, [&] { return stopping_; });
    } else {
      work_cv_.wait_for(lk, interval_, [&] {
        return stopping_ || (flushing_ > 0 && !pending_.empty()) || pending_.audit.size() >= kEarlyBatchRows ||
               unrecorded_ > 0;
      });
    }
  }
}

}  // namespace corvane::gateway
