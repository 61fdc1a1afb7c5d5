#include "gateway/search_answers.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <system_error>

#include "core/log.hpp"
#include "database/sql.hpp"

namespace corvane::gateway {

namespace {
constexpr const char* kLog = "app_lib::gateway";
}

std::shared_ptr<SearchAnswers> SearchAnswers::open(const std::shared_ptr<database::Pool>& pool) {
  if (!pool) return nullptr;
  const std::string& path = pool->path();
  std::error_code ec;
  // An in-memory library would be another database on another connection.
  if (path.empty() || path == ":memory:" || !std::filesystem::is_regular_file(path, ec)) return nullptr;
  database::ConnectionOptions options;
  options.busy_timeout_ms = 0;  // a busy library runs the search instead of waiting here
  options.foreign_keys = false;
  auto reader = database::Connection::open(path, options);
  if (!reader) {
    CV_WARN(kLog, "search answers are not kept: the library's version cannot be read ({})", reader.error().text());
    return nullptr;
  }
  std::shared_ptr<SearchAnswers> answers(new SearchAnswers(pool, std::move(reader).value()));
  std::lock_guard lk(answers->reader_mu_);
  answers->map_wal_index(path);
  return answers;
}

SearchAnswers::SearchAnswers(std::weak_ptr<database::Pool> pool, std::unique_ptr<database::Connection> reader)
    : pool_(std::move(pool)), reader_(std::move(reader)) {}

SearchAnswers::~SearchAnswers() {
  std::lock_guard lk(reader_mu_);
  unmap_wal_index();
}

void SearchAnswers::map_wal_index(const std::string& library) {
  // A first read opens (and sets up) the WAL index, which the connection
  // then keeps open, and so in place, until it closes; the journal mode is
  // known from then on.
  if (!reader_->exec("SELECT 1 FROM sqlite_schema LIMIT 1")) return;
  auto mode = reader_->prepare("PRAGMA journal_mode");
  if (!mode) return;
  auto row = mode->step();
  if (!row || !*row) return;
  auto text = mode->text(0);
  if (!text || *text != "wal") return;
  const int fd = ::open((library + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  void* at = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) >= sizeof(WalIndexHeader))
    at = ::mmap(nullptr, sizeof(WalIndexHeader), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (at != MAP_FAILED) wal_index_ = static_cast<const volatile std::uint32_t*>(at);
}

void SearchAnswers::unmap_wal_index() {
  if (wal_index_) ::munmap(const_cast<std::uint32_t*>(wal_index_), sizeof(WalIndexHeader));
  wal_index_ = nullptr;
  header_.reset();
}

std::optional<std::uint64_t> SearchAnswers::epoch() {
  auto pool = pool_.lock();
  std::lock_guard lk(reader_mu_);
  if (!pool || pool->is_closed()) {
    // The library is let go of: so is its reader.
    unmap_wal_index();
    reader_.reset();
  }
  if (!reader_) return std::nullopt;
  // The header is read before the version: a commit in between changes it
  // again, so the next call reads the version once more.
  std::optional<WalIndexHeader> before;
  if (wal_index_) {
    WalIndexHeader now;
    std::atomic_thread_fence(std::memory_order_acquire);
    for (std::size_t i = 0; i < now.size(); ++i) now[i] = wal_index_[i];
    if (header_ == now) return epoch_;
    before = now;
  }
  auto st = reader_->prepare("PRAGMA data_version");
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  const std::int64_t version = st->int_at(0);
  if (version_ != version) {
    version_ = version;
    ++epoch_;
  }
  if (before) header_ = before;
  return epoch_;
}

SearchAnswers::Found SearchAnswers::find(const std::string& key, std::uint64_t epoch) {
  std::unique_lock lk(mu_);
  if (epoch > epoch_kept_) {
    drop_all();
    epoch_kept_ = epoch;
    settled_.notify_all();
  }
  const auto deadline = std::chrono::steady_clock::now() + kSearchAnswerWait;
  for (;;) {
    // An older epoch (read before a change another search has seen) is
    // answered by its own search, and not kept.
    if (epoch != epoch_kept_) return {};
    if (auto it = answers_.find(key); it != answers_.end()) {
      recent_.splice(recent_.begin(), recent_, it->second.at);
      return {it->second.body, false};
    }
    auto making = making_.find(key);
    if (making == making_.end() || making->second != epoch) {
      making_[key] = epoch;
      return {nullptr, true};
    }
    if (settled_.wait_until(lk, deadline) == std::cv_status::timeout) return {};
  }
}

void SearchAnswers::keep(const std::string& key, std::uint64_t epoch, std::string body) {
  std::shared_ptr<const std::string> kept;
  if (body.size() <= kMaxKeptSearchAnswer) kept = std::make_shared<const std::string>(std::move(body));
  std::lock_guard lk(mu_);
  settled_.notify_all();
  if (auto making = making_.find(key); making != making_.end() && making->second == epoch) making_.erase(making);
  if (!kept || epoch < epoch_kept_) return;  // too long, or made on an older library than the kept ones
  if (epoch > epoch_kept_) {
    drop_all();
    epoch_kept_ = epoch;
  }
  if (auto it = answers_.find(key); it != answers_.end()) {
    bytes_ -= it->second.body->size();
    recent_.erase(it->second.at);
    answers_.erase(it);
  }
  while (!recent_.empty() && (answers_.size() >= kMaxSearchAnswers || bytes_ + kept->size() > kMaxSearchAnswerBytes)) {
    auto last = answers_.find(recent_.back());
    bytes_ -= last->second.body->size();
    answers_.erase(last);
    recent_.pop_back();
  }
  recent_.push_front(key);
  bytes_ += kept->size();
  answers_.emplace(key, Entry{std::move(kept), recent_.begin()});
}

void SearchAnswers::release(const std::string& key, std::uint64_t epoch) {
  std::lock_guard lk(mu_);
  if (auto making = making_.find(key); making != making_.end() && making->second == epoch) making_.erase(making);
  settled_.notify_all();
}

void SearchAnswers::drop_all() {
  answers_.clear();
  recent_.clear();
  bytes_ = 0;
}

}  // namespace corvane::gateway
