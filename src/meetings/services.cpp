#include "meetings/services.hpp"

namespace corvane::meetings {

void RecentlyDeleted::mark(const std::string& meeting_id) {
  std::lock_guard lk(mu_);
  ids_.insert(meeting_id);
}

void RecentlyDeleted::unmark(const std::string& meeting_id) {
  std::lock_guard lk(mu_);
  ids_.erase(meeting_id);
}

bool RecentlyDeleted::contains(std::string_view meeting_id) const {
  std::lock_guard lk(mu_);
  return ids_.find(meeting_id) != ids_.end();
}

}  // namespace corvane::meetings
