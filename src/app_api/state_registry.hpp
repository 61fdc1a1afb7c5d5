#pragma once
// Managed state objects, found by their type. Each is registered once and
// lives until exit; a second registration of the same type is refused.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace corvane::app {

class StateRegistry {
 public:
  // Returns false (and keeps the first object) when T is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lk(mu_);
    return map_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lk(mu_);
    auto it = map_.find(std::type_index(typeid(T)));
    if (it == map_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // Empties the registry, then lets its objects go outside the lock: a
  // destructor (or a thread it waits for) that looks one up finds none,
  // never a table half torn down.
  void clear() {
    std::unordered_map<std::type_index, std::shared_ptr<void>> gone;
    {
      std::lock_guard lk(mu_);
      gone.swap(map_);
    }
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> map_;
};

}  // namespace corvane::app
