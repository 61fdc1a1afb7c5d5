#include "gateway/webhooks/guard.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

#include "gateway/runtime_state.hpp"
#include "gateway/util.hpp"

namespace corvane::gateway::webhooks {

namespace {

using V4 = std::array<std::uint8_t, 4>;

bool all_zero(const std::array<std::uint8_t, 16>& b, int from, int to) {
  for (int i = from; i < to; ++i)
    if (b[i] != 0) return false;
  return true;
}

V4 v4_at(const std::array<std::uint8_t, 16>& b, int at, std::uint8_t mask = 0) {
  return {static_cast<std::uint8_t>(b[at] ^ mask), static_cast<std::uint8_t>(b[at + 1] ^ mask),
          static_cast<std::uint8_t>(b[at + 2] ^ mask), static_cast<std::uint8_t>(b[at + 3] ^ mask)};
}

// The IPv4 address of an IPv4 address or of the mapped (::ffff:a.b.c.d) and
// compatible (::a.b.c.d) IPv6 forms; :: and ::1 are IPv6 addresses of their own.
std::optional<V4> plain_v4(const IpAddress& ip) {
  if (!ip.v6) return V4{ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]};
  const auto& b = ip.bytes;
  if (!all_zero(b, 0, 10)) return std::nullopt;
  if (b[10] == 0xff && b[11] == 0xff) return v4_at(b, 12);
  if (b[10] == 0 && b[11] == 0 && !(all_zero(b, 12, 15) && b[15] <= 1)) return v4_at(b, 12);
  return std::nullopt;
}

// IPv4 addresses that translation and tunnelling forms carry: NAT64
// 64:ff9b::/96, 6to4 2002:aabb:ccdd::/48, Teredo 2001:0::/32 (client
// address stored inverted in the last 32 bits).
std::optional<V4> tunnelled_v4(const IpAddress& ip) {
  if (!ip.v6) return std::nullopt;
  const auto& b = ip.bytes;
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && all_zero(b, 4, 12)) return v4_at(b, 12);
  if (b[0] == 0x20 && b[1] == 0x02) return v4_at(b, 2);
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) return v4_at(b, 12, 0xff);
  return std::nullopt;
}

bool v4_blocked(const V4& b) {
  return b[0] == 0 || b[0] == 10 || (b[0] == 100 && (b[1] & 0xC0) == 64) || b[0] == 127 ||
         (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 192 && b[1] == 0 && (b[2] == 0 || b[2] == 2)) ||  // protocol assignments, documentation
         (b[0] == 198 && (b[1] & 0xFE) == 18) ||                   // benchmarking
         (b[0] == 198 && b[1] == 51 && b[2] == 100) || (b[0] == 203 && b[1] == 0 && b[2] == 113) ||  // documentation
         b[0] >= 224;
}

bool v4_eligible(const V4& b) {
  return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

// The decimal port text of a URL (digits only, leading zeros allowed), or
// nothing above 65535: the URL standard refuses such a port rather than
// wrapping it onto another one.
std::optional<std::uint16_t> port_value(std::string_view digits) {
  std::uint32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// A registered name with its percent escapes decoded; nothing when an escape
// is broken or the result holds what no host may hold (controls, blanks and
// the delimiters of a URL). A name with non-ASCII bytes stays as written.
std::optional<std::string> percent_decoded_name(std::string_view encoded) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      out += encoded[i];
      continue;
    }
    if (i + 2 >= encoded.size()) return std::nullopt;
    const int hi = hex(encoded[i + 1]), lo = hex(encoded[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  for (unsigned char c : out) {
    if (c >= 0x80) return std::string(encoded);
    if (c < 0x20 || c == 0x7F || kForbidden.find(static_cast<char>(c)) != std::string_view::npos) return std::nullopt;
  }
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool is_blocked_address(const IpAddress& ip) {
  if (auto v4 = plain_v4(ip)) return v4_blocked(*v4);
  const auto& b = ip.bytes;
  const bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && all_zero(b, 4, 12);
  if (auto inner = tunnelled_v4(ip)) {
    if (v4_blocked(*inner)) return true;
    if (nat64) return false;  // a public IPv4 address, reached through the network's translator
  }
  // Global unicast is 2000::/3; the rest of the space is loopback, link- and
  // site-local, unique local, multicast, discard-only (100::/64), IPv4-
  // translated (::ffff:0:a.b.c.d) or not assigned to anyone.
  if ((b[0] & 0xE0) != 0x20) return true;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return true;  // 2001:db8::/32, documentation
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0x02 && b[4] == 0 && b[5] == 0)
    return true;                                               // 2001:2::/48, benchmarking
  return b[0] == 0x3f && b[1] == 0xff && (b[2] & 0xF0) == 0;  // 3fff::/20, documentation
}

bool is_allowlist_eligible(const IpAddress& ip) {
  if (auto v4 = plain_v4(ip)) return v4_eligible(*v4);
  const auto& b = ip.bytes;
  if (all_zero(b, 0, 15) && b[15] == 1) return true;
  return (b[0] & 0xFE) == 0xfc && !tunnelled_v4(ip);
}

std::optional<UrlTarget> parse_url_target(std::string_view url) {
  auto r = boost::urls::parse_absolute_uri(url);
  if (!r || !r->has_authority()) return std::nullopt;
  UrlTarget t;
  t.scheme = lower(std::string(r->scheme()));
  switch (r->host_type()) {
    case boost::urls::host_type::ipv6: {
      t.ip = IpAddress::parse(r->host_ipv6_address().to_string());
      if (!t.ip) return std::nullopt;
      t.host = "[" + t.ip->to_string() + "]";
      break;
    }
    case boost::urls::host_type::ipv4:
      t.host = r->host_ipv4_address().to_string();
      t.ip = IpAddress::parse(t.host);
      break;
    case boost::urls::host_type::name: {
      // The host as the URL standard reads it: percent-decoded first, so
      // that "%31%32%37.0.0.1" is the address it spells, not a name that
      // no resolver finds (while a client that decodes it connects there).
      auto decoded = percent_decoded_name(r->encoded_host());
      if (!decoded) return std::nullopt;
      t.host = lower(std::move(*decoded));
      if (auto ip = IpAddress::parse(t.host); ip && !ip->v6) t.ip = ip;
      break;
    }
    default: return std::nullopt;
  }
  if (t.host.empty()) return std::nullopt;
  if (r->has_port() && !r->port().empty()) {
    auto port = port_value(r->port());
    if (!port) return std::nullopt;
    t.port = *port;
    t.has_port = true;
  } else if (t.scheme == "http" || t.scheme == "ws") {
    t.port = 80;
  } else if (t.scheme == "https" || t.scheme == "wss") {
    t.port = 443;
  } else if (t.scheme == "ftp") {
    t.port = 21;
  }
  if (t.port != 0) t.has_port = true;
  return t;
}

bool port_out_of_range(std::string_view url) {
  auto r = boost::urls::parse_absolute_uri(url);
  return r && r->has_port() && !r->port().empty() && !port_value(r->port());
}

bool allowlist_matches(std::string_view host, std::uint16_t port, const IpAddress& ip,
                       const std::vector<std::string>& list) {
  if (!is_allowlist_eligible(ip)) return false;
  std::string key = lower(std::string(host)) + ":" + std::to_string(port);
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return lower(trim_unicode(e)) == key; });
}

bool address_refused(const UrlTarget& target, const IpAddress& ip, const std::vector<std::string>& list) {
  return is_blocked_address(ip) && !allowlist_matches(target.host, target.port, ip, list);
}

bool literal_host_refused(std::string_view url, const std::vector<std::string>& list) {
  auto t = parse_url_target(url);
  if (!t || !t->ip) return false;
  return address_refused(*t, *t->ip, list);
}

bool pinned_target_refused(std::string_view url, const IpAddress& pinned, const std::vector<std::string>& list) {
  auto t = parse_url_target(url);
  return !t || address_refused(*t, pinned, list);
}

AllowList allowlist_snapshot() {
  auto list = current_local_targets();
  return list ? list : std::make_shared<const std::vector<std::string>>();
}

PermitPool::Permit PermitPool::acquire() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return free_ > 0; });
  --free_;
  return Permit(this);
}

std::optional<PermitPool::Permit> PermitPool::try_acquire() {
  std::lock_guard lk(mu_);
  if (free_ <= 0) return std::nullopt;
  --free_;
  return std::optional<Permit>(std::in_place, this);
}

std::uint64_t PermitPool::add_listener(std::function<void()> on_release) {
  std::lock_guard lk(mu_);
  listeners_.emplace_back(++next_listener_, std::move(on_release));
  return next_listener_;
}

void PermitPool::remove_listener(std::uint64_t id) {
  std::lock_guard lk(mu_);
  std::erase_if(listeners_, [&](const auto& l) { return l.first == id; });
}

void PermitPool::release() {
  std::vector<std::function<void()>> tell;
  {
    std::lock_guard lk(mu_);
    ++free_;
    for (const auto& l : listeners_) tell.push_back(l.second);
  }
  cv_.notify_one();
  for (const auto& f : tell) f();
}

PermitPool& egress_permits() {
  static PermitPool pool(kEgressPermits);
  return pool;
}

}  // namespace corvane::gateway::webhooks
