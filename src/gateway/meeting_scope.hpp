#pragma once
// A consumer's restriction to a set of meetings; unreadable restrictions
// admit nothing.
#include <optional>
#include <set>
#include <string>

#include "gateway/db.hpp"

namespace corvane::gateway {

struct MeetingScope {
  enum class Kind { All, AllowList, Unresolved } kind = Kind::All;
  std::set<std::string> ids;
  bool operator==(const MeetingScope&) const = default;
};

MeetingScope parse_meeting_scope_mode(const std::optional<std::string>& mode);
bool scope_allows_meeting(const MeetingScope& scope, const std::optional<std::string>& meeting_id);
// Unresolved (logged) when the token's consumer or its mode cannot be read.
// The routes check a meeting against it with require_meeting_in_scope
// (gateway/routes/common.hpp).
MeetingScope meeting_scope_for_token(GatewayDb& db, const std::string& token_id);

}  // namespace corvane::gateway
