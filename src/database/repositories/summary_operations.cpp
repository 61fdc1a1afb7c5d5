/*
 * Answers what became of a summary operation, using an in-memory registry in front of the
 * summary_processes row. refresh_summary_operation returns a finished entry straight from the
 * registry; otherwise it compares the operation id with the row's current attempt and either
 * derives a state from the row or marks the entry as superseded. One mutex guards the registry,
 * and store_operation trims it by age and by count after each insertion.
 */
#include "database/repositories/summary_operations.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "database/text.hpp"

namespace corvane::database::summary_operations {

namespace {
// Limits on registry entries for one meeting and overall. They are not hard limits, because prune
// removes finished operations and leaves those still running.
constexpr std::size_t kPerMeeting = 256;
constexpr std::size_t kTotal = 4096;

std::mutex& registry_mutex() {
  static std::mutex mu;
  return mu;
}
// Callers must hold registry_mutex for as long as they use the returned reference.
std::map<std::string, SummaryOperation>& registry() {
  static std::map<std::string, SummaryOperation> map;
  return map;
}

// Keeps the 19 characters up to the seconds and adds exactly three digits, so 45 ms past 12:00:00
// ends in "12:00:00.045Z". The fixed width lets prune sort these strings as times.
std::string millis_z(TimePoint t) {
  auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(t);
  std::string base = rfc3339(std::chrono::time_point_cast<std::chrono::seconds>(ms));
  auto frac = (ms.time_since_epoch().count() % 1000 + 1000) % 1000;
  return fmt::format("{}.{:03}Z", base.substr(0, 19), frac);
}
// Text that cannot be parsed is returned as it stands.
std::string millis_z(const std::string& stored) {
  auto t = parse_datetime(stored);
  return t ? millis_z(*t) : stored;
}

// Removes up to n finished operations, oldest updated_at first and then by id; a null meeting
// means all meetings. The caller must hold the mutex. If 5 should go but 3 are finished, 3 are
// removed.
void prune(std::map<std::string, SummaryOperation>& map, std::size_t n, const std::string* meeting) {
  if (n == 0) return;
  std::vector<std::pair<std::string, std::string>> terminal;
  for (const auto& [id, op] : map)
    if (is_terminal(op.state) && (!meeting || op.meeting_id == *meeting)) terminal.emplace_back(op.updated_at, id);
  std::sort(terminal.begin(), terminal.end());
  for (std::size_t i = 0; i < n && i < terminal.size(); ++i) map.erase(terminal[i].second);
}
}  // namespace

const char* state_name(OperationState s) {
  switch (s) {
    case OperationState::Preparing: return "preparing";
    case OperationState::Running: return "running";
    case OperationState::Completed: return "completed";
    case OperationState::Failed: return "failed";
    case OperationState::Cancelled: return "cancelled";
    case OperationState::Superseded: return "superseded";
    case OperationState::Interrupted: return "interrupted";
  }
  return "running";
}

// Depends on the order of the enumerators: a state declared after Running counts as finished.
bool is_terminal(OperationState s) { return s > OperationState::Running; }

// The hook that nlohmann::json finds when an operation is converted. An absent run_id or error is
// written as null, so the keys are always there.
void to_json(nlohmann::ordered_json& j, const SummaryOperation& op) {
  j = nlohmann::ordered_json::object();
  j["operation_id"] = op.operation_id;
  j["state"] = state_name(op.state);
  j["terminal"] = is_terminal(op.state);
  j["run_id"] = op.run_id ? nlohmann::ordered_json(*op.run_id) : nlohmann::ordered_json(nullptr);
  j["created_at"] = op.created_at;
  j["updated_at"] = op.updated_at;
  j["error"] = op.error ? nlohmann::ordered_json(*op.error) : nlohmann::ordered_json(nullptr);
  j["content_available"] = op.content_available;
}

// Assumes that the row, if given, belongs to this operation; the caller checks the attempt first.
// The error is a fixed phrase, so the row's own error text is not passed on.
SummaryOperation derive_operation_status(const std::string& meeting_id, const std::string& operation_id,
                                         const std::optional<summaries::SummaryProcess>& row) {
  SummaryOperation op;
  op.operation_id = operation_id;
  op.meeting_id = meeting_id;
  op.run_id = operation_id;
  // Without a row the operation is reported as running, with the current time for both timestamps.
  if (!row) {
    op.state = OperationState::Running;
    op.created_at = op.updated_at = millis_z(now_utc());
    return op;
  }
  op.created_at = millis_z(row->created_at);
  op.updated_at = millis_z(row->updated_at);
  if (row->status == "failed") {
    op.state = OperationState::Failed;
    op.error = "summary generation failed";
    op.content_available = row->result_backup.has_value();
  } else if (row->status == "completed" && row->regeneration_failed) {
    // A regeneration that failed and fell back to the previous summary is a
    // failed operation, although the row reads "completed".
    op.state = OperationState::Failed;
    op.error = "summary generation failed";
    op.content_available = row->result.has_value();
  } else if (row->status == "completed") {
    op.state = OperationState::Completed;
    op.content_available = row->result.has_value();
  } else if (row->status == "cancelled") {
    op.state = OperationState::Cancelled;
    op.content_available = row->result.has_value();
  } else {
    // Reached by the 'PENDING' that a new run writes, and by any other status not named above.
    op.state = OperationState::Running;
    op.content_available = row->result.has_value();
  }
  return op;
}

std::optional<SummaryOperation> lookup_operation(const std::string& operation_id) {
  std::lock_guard lk(registry_mutex());
  auto& map = registry();
  auto it = map.find(operation_id);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// Takes its own lock, so it must not be called with the mutex held. A finished operation dated
// more than 24 hours back is dropped again in the same call.
void store_operation(SummaryOperation op) {
  std::lock_guard lk(registry_mutex());
  auto& map = registry();
  map[op.operation_id] = std::move(op);
  auto cutoff = now_utc() - std::chrono::hours(24);
  for (auto it = map.begin(); it != map.end();) {
    auto t = parse_datetime(it->second.updated_at);
    // An entry whose timestamp cannot be parsed is not aged out, though the count limits can still
    // remove it.
    if (is_terminal(it->second.state) && t && *t < cutoff) {
      it = map.erase(it);
    } else {
      ++it;
    }
  }
  std::set<std::string> meetings;
  for (const auto& [_, e] : map) meetings.insert(e.meeting_id);
  for (const auto& m : meetings) {
    std::size_t n = std::count_if(map.begin(), map.end(), [&](const auto& kv) { return kv.second.meeting_id == m; });
    // With 258 entries for a meeting, 258 - 256 = 2 of its oldest finished ones go.
    if (n > kPerMeeting) prune(map, n - kPerMeeting, &m);
  }
  if (map.size() > kTotal) prune(map, map.size() - kTotal, nullptr);
}

// Works on a copy, since lookup and store each lock the mutex, which cannot be locked twice by one
// thread. An unknown id is ignored.
void mark_operation_superseded(const std::string& operation_id) {
  auto op = lookup_operation(operation_id);
  if (!op) return;
  op->state = OperationState::Superseded;
  op->updated_at = millis_z(now_utc());
  store_operation(std::move(*op));
}

void clear_operations() {
  std::lock_guard lk(registry_mutex());
  registry().clear();
}

// Empty when the attempt cannot be read, or when the id is neither the row's current attempt nor a
// registered operation of this meeting.
std::optional<SummaryOperation> refresh_summary_operation(const std::shared_ptr<Pool>& pool,
                                                          const std::string& meeting_id,
                                                          const std::string& operation_id) {
  if (auto e = lookup_operation(operation_id); e && e->meeting_id == meeting_id && is_terminal(e->state)) return e;
  auto attempt = summaries::get_current_attempt(pool, meeting_id);
  if (!attempt) return std::nullopt;
  // The first test is for an attempt id being present at all, the second compares it.
  if (*attempt && **attempt == operation_id) {
    std::optional<summaries::SummaryProcess> row;
    if (auto r = summaries::get_summary_process(pool, meeting_id); r) row = *r;
    auto e = derive_operation_status(meeting_id, operation_id, row);
    store_operation(e);
    return e;
  }
  // The row now carries a different attempt or none, so a registered operation has lost its claim
  // to it.
  if (auto e = lookup_operation(operation_id); e && e->meeting_id == meeting_id) {
    mark_operation_superseded(operation_id);
    return lookup_operation(operation_id);
  }
  return std::nullopt;
}

}  // namespace corvane::database::summary_operations
