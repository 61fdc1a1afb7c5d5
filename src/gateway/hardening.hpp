#pragma once
// Router-wide layers: the outcome tap, the API switch and the hardening
// checks (Origin, peer ranges with the LAN door, Host).
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/http.hpp"

namespace corvane::gateway {

bool host_allowed(std::string_view host, bool lan);
// Allowed LAN peers: private IPv4 ranges, 127/8, 169.254/16 (also in their
// IPv4-mapped IPv6 form); ::1, fc00::/7, fe80::/10.
bool lan_peer_allowed(const IpAddress& ip);
// Why a peer outside the allowed ranges is refused, naming the ranges it
// can be served from.
std::string peer_refusal_text(const IpAddress& ip);
// The hardening checks; answers the 403 refusal or nothing. Every refusal is
// the plain "Forbidden" but a peer's, which says which addresses are served.
std::optional<HttpResponse> harden_request(const HttpRequest& req, bool lan);
// The API switch; answers 503 "api_disabled" when the API is off.
std::optional<HttpResponse> api_switch(bool api_enabled);

// Request outcome counters read by the integrations view.
struct RequestCounters {
  std::atomic<std::uint64_t> ok{0};
  std::atomic<std::uint64_t> denied_unauthorized{0};
  std::atomic<std::uint64_t> denied_scope{0};
  std::atomic<std::uint64_t> denied_not_prearmed{0};
  std::atomic<std::uint64_t> denied_other{0};
  std::atomic<std::uint64_t> error{0};
  void record(const HttpResponse& r);
};

}  // namespace corvane::gateway
