#include "gateway/search_answers.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/log.hpp"
#include "database/sql.hpp"

namespace corvane::gateway {

namespace {
constexpr const char* kLog = "app_lib::gateway";

// The WAL index layout this reads: its version word, and the byte that says
// the header was set up.
constexpr std::uint32_t kWalIndexVersion = 3007000;
constexpr std::size_t kWalHeaderIsInitByte = 12;

// The WAL index header of the reader's library, where its SQLite keeps it
// mapped; null when the library is not in WAL mode or its VFS maps no index.
const volatile std::uint32_t* mapped_wal_header(database::Connection& reader) {
  // The first read opens the WAL and maps its index.
  auto version = reader.prepare("PRAGMA data_version");
  if (!version || !version->step()) return nullptr;
  auto mode = reader.prepare("PRAGMA journal_mode");
  if (!mode) return nullptr;
  auto row = mode->step();
  if (!row || !*row || mode->text_at(0) != "wal") return nullptr;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(reader.raw(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap)
    return nullptr;
  // The region is mapped already: this only asks where (nothing is extended).
  void volatile* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, 32 * 1024, 0, &region) != SQLITE_OK || !region) return nullptr;
  const auto* words = static_cast<const volatile std::uint32_t*>(region);
  if (words[0] != kWalIndexVersion) return nullptr;
  return words;
}
}  // namespace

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
  return std::shared_ptr<SearchAnswers>(new SearchAnswers(pool, std::move(reader).value()));
}

SearchAnswers::SearchAnswers(std::weak_ptr<database::Pool> pool, std::unique_ptr<database::Connection> reader)
    : pool_(std::move(pool)), reader_(std::move(reader)) {
  wal_header_ = mapped_wal_header(*reader_);
}

SearchAnswers::~SearchAnswers() = default;

std::optional<std::uint64_t> SearchAnswers::epoch() {
  auto pool = pool_.lock();
  std::lock_guard lk(reader_mu_);
  if (!pool || pool->is_closed()) {  // the library is let go of: so is its reader
    wal_header_ = nullptr;
    reader_.reset();
  }
  if (!reader_) return std::nullopt;
  const auto changed = wal_header_ ? header_changed() : version_changed();
  if (!changed) return std::nullopt;
  if (*changed) ++epoch_;
  return epoch_;
}

// Read as SQLite's own readers do: the first copy, a barrier, the second; a
// writer writes them the other way round, so two equal copies are one whole
// header. Copies that differ are a commit being written: that counts as a
// change, and the header after it as another.
std::optional<bool> SearchAnswers::header_changed() {
  std::array<std::uint32_t, kWalHeaderWords> first{}, second{};
  for (std::size_t i = 0; i < kWalHeaderWords; ++i) first[i] = wal_header_[i];
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (std::size_t i = 0; i < kWalHeaderWords; ++i) second[i] = wal_header_[kWalHeaderWords + i];
  unsigned char is_init = 0;
  std::memcpy(&is_init, reinterpret_cast<const unsigned char*>(first.data()) + kWalHeaderIsInitByte, 1);
  if (first != second || is_init == 0) {
    header_.reset();
    return true;
  }
  if (header_ == first) return false;
  header_ = first;
  return true;
}

std::optional<bool> SearchAnswers::version_changed() {
  auto st = reader_->prepare("PRAGMA data_version");
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  const std::int64_t version = st->int_at(0);
  if (version_ == version) return false;
  version_ = version;
  return true;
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
