#include "gateway/hardening.hpp"

#include "gateway/error.hpp"

namespace corvane::gateway {

namespace {
std::optional<IpAddress> dotted_quad(std::string_view s) {
  auto ip = IpAddress::parse(s);
  if (!ip || ip->v6) return std::nullopt;
  // inet_pton accepts only the strict dotted-quad form for AF_INET.
  return ip;
}
bool private_v4(const IpAddress& ip) {
  const auto& b = ip.bytes;
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}
}  // namespace

bool host_allowed(std::string_view host, bool lan) {
  std::string_view h = host;
  if (h.empty()) return false;
  auto rb = h.rfind(']');
  if (rb != std::string_view::npos) {
    h = h.substr(0, rb + 1);
  } else {
    auto colon = h.rfind(':');
    if (colon != std::string_view::npos) {
      h = h.substr(0, colon);
      if (h.empty()) return false;
    }
  }
  if (h.empty()) return false;
  if (h.front() == '[') {
    if (h.size() == 1) return false;
    if (h.back() == ']') h = h.substr(1, h.size() - 2);
  }
  if (iequals(h, "localhost") || h == "127.0.0.1" || h == "::1") return true;
  if (lan) {
    if (auto ip = dotted_quad(h)) return private_v4(*ip);
  }
  return false;
}

bool lan_peer_allowed(const IpAddress& ip) {
  // A listener on an IPv6 address meets IPv4 peers in their mapped form.
  if (ip.v6 && ip.is_v4_mapped()) return lan_peer_allowed(ip.mapped_v4());
  const auto& b = ip.bytes;
  if (!ip.v6) return private_v4(ip) || b[0] == 127 || (b[0] == 169 && b[1] == 254);
  bool loop = true;
  for (int i = 0; i < 15; ++i)
    if (b[i] != 0) loop = false;
  if (loop && b[15] == 1) return true;
  if (b[0] == 0xfc || b[0] == 0xfd) return true;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;
  return false;
}

namespace {
// The authority of an absolute-form target ("http://host:port/path"), or
// nothing for any other form.
std::optional<std::string_view> target_authority(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() < scheme.size() || !iequals(target.substr(0, scheme.size()), scheme)) continue;
    auto rest = target.substr(scheme.size());
    return rest.substr(0, rest.find_first_of("/?#"));
  }
  return std::nullopt;
}
}  // namespace

std::optional<HttpResponse> harden_request(const HttpRequest& req, bool lan) {
  auto refuse = [] { return std::optional<HttpResponse>(GatewayError::forbidden().into_response()); };
  if (req.headers.has("origin")) return refuse();
  // Said plainly, as the one refusal a user can act on: the address the
  // request came from is outside the ranges this listener serves.
  if (lan && req.peer && !lan_peer_allowed(req.peer->ip))
    return GatewayError::coded_forbidden("forbidden", peer_refusal_text(req.peer->ip)).into_response();
  // An absolute-form target names the host it is meant for: that host is
  // checked, as is the Host header beside it (a request passes only when
  // every host it names is this machine).
  const auto authority = target_authority(req.target);
  if (authority && (authority->empty() || !host_allowed(*authority, lan))) return refuse();
  if (auto host = req.headers.get("host")) {
    for (unsigned char c : *host)
      if (!(c == 9 || (c >= 0x20 && c <= 0x7e))) return refuse();
    if (!host_allowed(*host, lan)) return refuse();
    return std::nullopt;
  }
  if (authority) return std::nullopt;
  if (lan) return refuse();
  return std::nullopt;
}

std::string peer_refusal_text(const IpAddress& ip) {
  // The ranges a request can be served from: the listener binds IPv4 only,
  // and the host check admits only these private IPv4 literals besides the
  // names of this machine's loopback.
  return "this gateway's network listener serves only IPv4 addresses of the local network (10.0.0.0/8, "
         "172.16.0.0/12 and 192.168.0.0/16); requests from " +
         ip.to_string() + " are refused";
}

std::optional<HttpResponse> api_switch(bool api_enabled) {
  if (api_enabled) return std::nullopt;
  return GatewayError::api_disabled("The Automation API is off. Enable it in Settings > Integrations.").into_response();
}

void RequestCounters::record(const HttpResponse& r) {
  if (r.status < 400) {
    ok.fetch_add(1);
  } else if (r.status == 401 || r.status == 403) {
    if (!r.denial) denied_other.fetch_add(1);
    else if (*r.denial == DenialKind::Unauthorized) denied_unauthorized.fetch_add(1);
    else if (*r.denial == DenialKind::InsufficientScope) denied_scope.fetch_add(1);
    else denied_not_prearmed.fetch_add(1);
  } else {
    error.fetch_add(1);
  }
}

}  // namespace corvane::gateway
