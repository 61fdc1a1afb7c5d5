#pragma once
// What the route groups share: the request readers they add to the core's
// (unsigned query numbers, paging), the caller's meeting scope with one
// answer for an unreadable scope (500, retryable), the meeting guards, and the
// database pool of the run.
//
// Handlers run on the server's blocking pool (they may wait on the
// database); none holds a lock across a request.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "database/records.hpp"
#include "gateway/error.hpp"
#include "gateway/extract.hpp"
#include "gateway/http.hpp"
#include "gateway/meeting_scope.hpp"
#include "gateway/state.hpp"

namespace corvane::database {
class Pool;
}

namespace corvane::gateway::routes {

template <class T>
using RouteResult = Result<T, GatewayError>;
using RouteStatus = StatusOf<GatewayError>;

using Handler = HttpResponse (*)(GatewayState&, HttpRequest&);

// The app's pool behind the run's database (internal without one).
[[nodiscard]] RouteResult<std::shared_ptr<database::Pool>> pool_of(const GatewayState& state);

const AuthContext& caller(const HttpRequest& req);
std::string path_param(const HttpRequest& req, const char* name);
[[nodiscard]] RouteResult<Query> query_of(const HttpRequest& req);
// Decimal digits, optionally after one "+"; anything else (a sign, letters,
// empty, past 64 bits) is refused with the query prefix.
[[nodiscard]] RouteResult<std::optional<std::uint64_t>> query_unsigned(const Query& q, const std::string& key);

inline constexpr std::uint64_t kDefaultPageSize = 50;
inline constexpr std::uint64_t kMaxPageSize = 200;
struct Page {
  std::uint64_t limit = kDefaultPageSize;
  std::uint64_t offset = 0;
};
// limit absent -> 50, 0 -> 1, above 200 -> 200; offset absent -> 0.
[[nodiscard]] RouteResult<Page> page_of(const Query& q);

// The caller's meeting scope; an unreadable one answers 500 "internal" on
// every route (logged "could not resolve the caller's meeting scope").
[[nodiscard]] RouteResult<MeetingScope> caller_scope(const GatewayState& state, const HttpRequest& req);
// The meeting must be inside the scope: 404 "Not found" outside it, as for a
// meeting that does not exist, and for a blank id (only Unicode white space),
// which names none.
[[nodiscard]] RouteStatus require_meeting_in_scope(const GatewayState& state, const HttpRequest& req,
                                                   const std::optional<std::string>& meeting_id);

// The meeting guards.
// The meeting with its segments; 404 when it does not exist, 409
// "recording_in_progress" when it is the live recording's meeting whose row
// does not exist yet, 500 for a database failure.
[[nodiscard]] RouteResult<database::MeetingDetails> load_route_meeting(const GatewayState& state,
                                                                       const std::string& meeting_id);
// As above, and 409 "recording_in_progress" while the live recording owns
// the meeting (its row says "recording" and it is the active recording).
[[nodiscard]] RouteResult<database::MeetingDetails> load_meeting_unless_recording(const GatewayState& state,
                                                                                  const std::string& meeting_id);
// 409 "conflict" (retryable) while an import job still writes the meeting,
// with the usage event "import_guard_rejected" {route}.
[[nodiscard]] RouteStatus ensure_no_import_in_progress(const GatewayState& state, const std::string& meeting_id,
                                                       const std::string& route);

GatewayError recording_in_progress();

// 200 with an empty body (routes without a result).
HttpResponse empty_ok();

}  // namespace corvane::gateway::routes
