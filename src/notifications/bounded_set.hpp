#pragma once
// A set of texts that keeps at most `capacity` entries: inserting into a
// full set forgets the oldest entry. For the "seen once" sets of long-running
// processes (answered notices, suppression log lines), whose recent entries
// matter and whose old ones may go. Thread-safe.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

namespace corvane::notifications {

class BoundedSet {
 public:
  explicit BoundedSet(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // True when `key` was not in the set (it is now).
  bool insert(const std::string& key) {
    std::lock_guard lk(mu_);
    if (!keys_.insert(key).second) return false;
    order_.push_back(key);
    while (order_.size() > capacity_) {
      keys_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }
  bool contains(const std::string& key) const {
    std::lock_guard lk(mu_);
    return keys_.count(key) != 0;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return keys_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_set<std::string> keys_;  // guarded by mu_
  std::deque<std::string> order_;         // guarded by mu_; oldest first
};

}  // namespace corvane::notifications
