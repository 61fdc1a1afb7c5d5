#pragma once
// A consumer's restriction to a set of meetings; unreadable restrictions
// admit nothing.
#include <optional>
#include <set>
#include <string>

#include "core/result.hpp"
#include "gateway/db.hpp"
#include "gateway/error.hpp"

namespace corvane::gateway {

struct MeetingScope {
  enum class Kind { All, AllowList, Unresolved } kind = Kind::All;
  std::set<std::string> ids;
  bool operator==(const MeetingScope&) const = default;
};

MeetingScope parse_meeting_scope_mode(const std::optional<std::string>& mode);
bool scope_allows_meeting(const MeetingScope& scope, const std::optional<std::string>& meeting_id);
MeetingScope meeting_scope_for_token(GatewayDb& db, const std::string& token_id);
// Succeeds when the meeting may be addressed; NotFound outside the scope,
// Internal when the scope cannot be read.
[[nodiscard]] StatusOf<GatewayError> ensure_meeting_in_scope(GatewayDb& db, const std::string& token_id,
                                                             const std::optional<std::string>& meeting_id);

}  // namespace corvane::gateway
