#pragma once
// Authentication of table routes and the per-route scope and reach check.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gateway/db.hpp"
#include "gateway/http.hpp"

namespace corvane::gateway {

// The token of the first Authorization header: exactly "Bearer " and the
// rest, unchanged; nothing when the value holds bytes outside 9 and 32..126.
std::optional<std::string> bearer_token_from_header(const Headers& headers);

struct GatewayState;
std::vector<Scope> parse_scopes(const std::vector<std::string>& texts);
std::string disabled_consumer_message(std::string_view kind_text);
// A peer is local when it is 127.0.0.0/8, ::1 or IPv4-mapped 127.0.0.0/8.
// A request without a peer address is not local.
bool is_local_peer(const std::optional<PeerAddress>& peer);

class CredentialCache;
class WriteBehind;

// Validates the caller and attaches its AuthContext; answers the rejection
// (after recording it in the audit log) or nothing. With a cache, a known
// token needs no database read; with a write-behind, the audit row and the
// token's last use are queued instead of written before the answer.
std::optional<HttpResponse> authenticate_request(GatewayDb& db, HttpRequest& req, CredentialCache* cache = nullptr,
                                                 WriteBehind* writes = nullptr);
// Scope test, then reach test; answers the refusal or nothing.
std::optional<HttpResponse> require_scope(const HttpRequest& req, Scope required);

}  // namespace corvane::gateway
