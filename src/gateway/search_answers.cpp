#include "gateway/search_answers.hpp"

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
  return std::shared_ptr<SearchAnswers>(new SearchAnswers(pool, std::move(reader).value()));
}

SearchAnswers::SearchAnswers(std::weak_ptr<database::Pool> pool, std::unique_ptr<database::Connection> reader)
    : pool_(std::move(pool)), reader_(std::move(reader)) {}

SearchAnswers::~SearchAnswers() = default;

std::optional<std::uint64_t> SearchAnswers::epoch() {
  auto pool = pool_.lock();
  std::lock_guard lk(reader_mu_);
  if (!pool || pool->is_closed()) reader_.reset();  // the library is let go of: so is its reader
  if (!reader_) return std::nullopt;
  auto st = reader_->prepare("PRAGMA data_version");
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  const std::int64_t version = st->int_at(0);
  if (version_ != version) {
    version_ = version;
    ++epoch_;
  }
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
