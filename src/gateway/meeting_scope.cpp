/*
 * Turns a consumer's stored restriction into a value and tests meeting ids against it. A token id
 * leads to its consumer, the consumer to its mode text, and the text to a scope. A failed query
 * yields Unresolved, which matches no meeting, whereas a null mode means no restriction.
 */
#include "gateway/meeting_scope.hpp"

#include "core/log.hpp"
#include "gateway/types.hpp"
#include "gateway/util.hpp"

namespace corvane::gateway {

namespace {
constexpr const char* kLog = "app_lib::gateway::meeting_scope";
}

MeetingScope parse_meeting_scope_mode(const std::optional<std::string>& mode) {
  if (!mode) return {};
  std::string t = trim_unicode(*mode);
  if (t.empty() || t == "all") return {};
  MeetingScope s{MeetingScope::Kind::AllowList, {}};
  // The text " a1, ,b2" gives the ids a1 and b2. A lone "," gives an empty list, which admits no
  // meeting instead of lifting the restriction.
  for (const auto& piece : split_commas(*mode)) {
    std::string p = trim_unicode(piece);
    if (!p.empty()) s.ids.insert(p);
  }
  return s;
}

bool scope_allows_meeting(const MeetingScope& scope, const std::optional<std::string>& id) {
  // Without an id there is nothing to find in a list, so only an unrestricted scope passes.
  if (!id) return scope.kind == MeetingScope::Kind::All;
  switch (scope.kind) {
    case MeetingScope::Kind::All: return true;
    case MeetingScope::Kind::AllowList: return !scope.ids.empty() && scope.ids.count(*id) > 0;
    case MeetingScope::Kind::Unresolved: return false;
  }
  return false;
}

MeetingScope meeting_scope_for_token(GatewayDb& db, const std::string& token_id) {
  auto t = db.query_one("SELECT consumer_id FROM gateway_tokens WHERE id = ?", {token_id});
  if (!t.ok()) {
    CV_WARN(kLog, "meeting scope: could not read the consumer of token {}: {}; failing closed", token_id, t.error().message);
    return {MeetingScope::Kind::Unresolved, {}};
  }
  if (!*t) return {};
  auto consumer = (*t)->text("consumer_id");
  if (!consumer || (*t)->is_null("consumer_id")) return {};
  auto c = db.query_one("SELECT meeting_scope_mode FROM gateway_consumers WHERE id = ?", {*consumer});
  if (!c.ok()) {
    CV_WARN(kLog, "meeting scope: could not read the mode of consumer {}: {}; failing closed", *consumer, c.error().message);
    return {MeetingScope::Kind::Unresolved, {}};
  }
  if (!*c) return {};
  std::optional<std::string> mode;
  if (!(*c)->is_null("meeting_scope_mode")) mode = (*c)->text("meeting_scope_mode");
  return parse_meeting_scope_mode(mode);
}

}  // namespace corvane::gateway
