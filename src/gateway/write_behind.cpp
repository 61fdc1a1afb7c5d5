#include "gateway/write_behind.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "gateway/credential_cache.hpp"
#include "gateway/util.hpp"

namespace corvane::gateway {

namespace {
constexpr const char* kLog = "app_lib::gateway::audit";
}

WriteBehind::WriteBehind(std::shared_ptr<GatewayDb> db) : db_(std::move(db)) {
  thread_ = std::thread([this] { run(); });
}

WriteBehind::~WriteBehind() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WriteBehind::token_used(const std::string& token_id) {
  std::string now = rfc3339_now();
  {
    std::lock_guard lk(mu_);
    pending_.uses[token_id] = std::move(now);
    ++queued_;
  }
  cv_.notify_one();
}

void WriteBehind::audit(AuditRecord record) {
  {
    std::lock_guard lk(mu_);
    pending_.audit.push_back(std::move(record));
    ++queued_;
    if (pending_.audit.size() > kMaxQueuedAudit) {
      pending_.audit.pop_front();
      ++dropped_;
    }
  }
  cv_.notify_one();
}

bool WriteBehind::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  const std::uint64_t target = queued_;
  cv_.notify_all();
  return cv_.wait_for(lk, timeout, [&] { return settled_ >= target; });
}

std::uint64_t WriteBehind::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

Status WriteBehind::write(const Batch& batch) {
  if (!db_) return Error::failed("database is not available");
  return db_->transaction([&](DbTx& tx) -> Status {
    for (const auto& [token_id, when] : batch.uses) {
      auto r = tx.exec(kRecordTokenUseSql, {when, token_id});
      if (!r.ok()) return Error::failed("failed to bump last_used_at: " + r.error().message);
    }
    for (const auto& record : batch.audit) {
      if (auto st = insert_audit_record(tx, record); !st.ok()) return st;
    }
    if (!batch.audit.empty()) {
      if (auto st = prune_audit_log(tx); !st.ok())
        CV_WARN(kLog, "gateway: audit log prune failed (non-fatal): {}", st.error().message);
    }
    return ok_status();
  });
}

void WriteBehind::requeue(Batch failed) {
  // Newer uses of a token win over the failed older ones.
  for (auto& [id, when] : failed.uses) pending_.uses.emplace(id, std::move(when));
  for (auto it = failed.audit.rbegin(); it != failed.audit.rend(); ++it) pending_.audit.push_front(std::move(*it));
  while (pending_.audit.size() > kMaxQueuedAudit) {
    pending_.audit.pop_front();
    ++dropped_;
  }
}

void WriteBehind::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, nothing left
    Batch batch;
    std::swap(batch, pending_);
    const std::uint64_t taken = queued_;
    const bool last_attempt = stopping_;
    lk.unlock();
    Status st = write(batch);
    lk.lock();
    settled_ = std::max(settled_, taken);
    if (!st.ok()) {
      const std::size_t rows = batch.audit.size();
      if (last_attempt) {
        dropped_ += rows;
        CV_WARN(kLog, "gateway: bookkeeping not written at stop ({} audit rows lost): {}", rows, st.error().message);
      } else {
        CV_WARN(kLog, "gateway: bookkeeping write failed, retrying in {} ms: {}", kWriteRetryPause.count(), st.error().message);
        requeue(std::move(batch));
      }
    }
    if (dropped_ > reported_dropped_) {
      CV_WARN(kLog, "gateway: audit backlog full: {} audit rows dropped so far", dropped_);
      reported_dropped_ = dropped_;
    }
    cv_.notify_all();
    if (last_attempt) return;
    if (!st.ok()) cv_.wait_for(lk, kWriteRetryPause, [&] { return stopping_; });
  }
}

}  // namespace corvane::gateway
