/*
 * Finds out from the kernel's socket tables which program would take a connection to a loopback
 * URL, without connecting to it. check_local_listener splits the URL into host and port, reads the
 * listening sockets, and has judge compare those that would receive the connection with the inode
 * the gateway published in its data directory. A socket counts as the gateway's only if both the
 * inode and the owning user match. IPv4 and IPv6 addresses share one 16-byte form, so a single
 * comparison serves both tables.
 */
#include "cli/local_gateway.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "core/records.hpp"
#include "core/unicode_text.hpp"

namespace corvane::cli {

namespace {

namespace fs = std::filesystem;

constexpr const char* kListenerFile = "gateway-listener.json";
constexpr std::uintmax_t kMaxListenerFileBytes = 4096;
constexpr std::uint16_t kHttpPort = 80;
constexpr const char* kListenState = "0A";  // TCP_LISTEN in the kernel's tables

using Address = std::array<unsigned char, 16>;  // IPv4 as ::ffff:a.b.c.d

struct Listening {
  Address address{};
  std::uint16_t port = 0;
  unsigned long uid = 0;
  unsigned long long inode = 0;
};

Address mapped_v4(const in_addr& v4) {
  Address a{};
  a[10] = a[11] = 0xFF;
  std::memcpy(a.data() + 12, &v4, 4);
  return a;
}

Address from_v6(const in6_addr& v6) {
  Address a{};
  std::memcpy(a.data(), &v6, 16);
  return a;
}

bool is_mapped_v4(const Address& a) {
  static const Address kPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::equal(a.begin(), a.begin() + 12, kPrefix.begin());
}

// The hex form the kernel prints: each 32-bit word of the address as the
// host-order value of its network-order bytes.
std::optional<Address> parse_table_address(std::string_view hex, bool v6) {
  constexpr std::size_t kWordDigits = 8;
  const std::size_t words = v6 ? 4 : 1;
  // Exactly 8 digits for IPv4 or 32 for IPv6; any other length is refused, so the loop below
  // cannot run past the text.
  if (hex.size() != words * kWordDigits) return std::nullopt;
  unsigned char raw[16] = {};
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t word = 0;
    for (char c : hex.substr(i * kWordDigits, kWordDigits)) {
      const int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (digit < 0) return std::nullopt;
      word = word << 4 | static_cast<std::uint32_t>(digit);
    }
    // Copying the word in host order undoes the kernel's printing on either byte order. On a
    // little-endian machine "0100007F" is the value 0x0100007F, stored as 7F 00 00 01, which is
    // 127.0.0.1.
    std::memcpy(raw + i * 4, &word, 4);
  }
  if (v6) return Address(std::to_array(raw));
  in_addr v4{};
  std::memcpy(&v4, raw, 4);
  return mapped_v4(v4);
}

// The listening sockets of one table; nothing when it cannot be read.
std::optional<std::vector<Listening>> listening_sockets(const char* table, bool v6) {
  std::ifstream in(table);
  if (!in) return std::nullopt;
  std::vector<Listening> out;
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    Listening l;
    // Columns are taken by position, and those not needed are read only to reach uid and inode. A
    // line that does not fit is skipped, not treated as a failure of the whole table.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> l.uid)) continue;
    std::string timeout;
    if (!(fields >> timeout >> l.inode) || state != kListenState) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    auto address = parse_table_address(std::string_view(local).substr(0, colon), v6);
    if (!address) continue;
    l.address = *address;
    // The port is printed in hexadecimal, most significant digit first: "0100007F:20E4" is port
    // 8420.
    l.port = static_cast<std::uint16_t>(std::strtoul(local.c_str() + colon + 1, nullptr, 16));
    out.push_back(l);
  }
  return out;
}

// The inode of the socket the gateway says it listens on.
std::optional<unsigned long long> published_inode() {
  // Any failure gives no inode: no data directory, a missing or oversized file, or a value that is
  // not an unsigned number. judge then reports a socket on the port as Other, never as the
  // gateway.
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  const fs::path file = *dir / kListenerFile;
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size > kMaxListenerFileBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  if (!in) return std::nullopt;
  auto parsed = parse_json_bounded(buf.str());
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto inode = parsed->find("socket_inode");
  if (inode == parsed->end() || !inode->is_number_unsigned()) return std::nullopt;
  return inode->get<unsigned long long>();
}

// Which sockets take a connection to the address and port: one bound to
// that address, else those bound to the wildcard of its family (an IPv6
// wildcard may take IPv4 connections too).
std::vector<Listening> receivers(const std::vector<Listening>& sockets, const Address& to, std::uint16_t port) {
  static const Address kAny6{};
  const Address any4 = mapped_v4(in_addr{INADDR_ANY});
  std::vector<Listening> exact, wildcard;
  for (const auto& s : sockets) {
    if (s.port != port) continue;
    if (s.address == to) exact.push_back(s);
    else if (s.address == kAny6 || (is_mapped_v4(to) && s.address == any4)) wildcard.push_back(s);
  }
  return exact.empty() ? wildcard : exact;
}

LocalListener judge(const std::vector<Listening>& sockets, const Address& to, std::uint16_t port,
                    std::optional<unsigned long long> inode) {
  const auto taking = receivers(sockets, to, port);
  if (taking.empty()) return LocalListener::Nothing;
  const auto me = static_cast<unsigned long>(::geteuid());
  // Every possible receiver has to match, because it is not known which one the kernel would pick.
  // The user check means that a gateway run by another account is not accepted, even with the
  // right inode.
  for (const auto& s : taking)
    if (!inode || s.inode != *inode || s.uid != me) return LocalListener::Other;
  return LocalListener::Gateway;
}

}  // namespace

// Until the tables have been read, each early return leaves the listener at its default,
// Unverified, so a malformed URL is never reported as the gateway or as a free port.
ListenerCheck check_local_listener(std::string_view url) {
  ListenerCheck check;
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest = rest.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string host;
  std::string_view port_text;
  // An IPv6 host contains colons itself, so its port is looked for only after the closing bracket:
  // "[::1]:8420" gives host "::1" and port "8420".
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return check;
    host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
  } else {
    const auto colon = authority.rfind(':');
    host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  std::uint16_t port = kHttpPort;
  if (!port_text.empty()) {
    auto value = text::parse_decimal_u64(port_text);
    constexpr std::uint64_t kMaxPort = 65535;
    if (!value || *value > kMaxPort) return check;
    port = static_cast<std::uint16_t>(*value);
  }
  const bool bracketed = !authority.empty() && authority.front() == '[';
  check.where = (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(port);

  // Candidate addresses: the literal one, or both of "localhost".
  std::vector<std::pair<Address, std::string>> candidates;
  // A host that is not a literal address is treated as "localhost", so callers must pass loopback
  // URLs only. The string beside each address is the one to connect to; it stays empty for a
  // literal, which the URL already names.
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    candidates.emplace_back(mapped_v4(v4), std::string());
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    candidates.emplace_back(from_v6(v6), std::string());
  } else {
    inet_pton(AF_INET, "127.0.0.1", &v4);
    candidates.emplace_back(mapped_v4(v4), "127.0.0.1");
    candidates.emplace_back(from_v6(in6addr_loopback), "::1");
  }

  auto sockets = listening_sockets("/proc/net/tcp", false);
  if (!sockets) return check;  // Unverified
  // No IPv6 on this computer: no table, and nothing listens there.
  if (auto six = listening_sockets("/proc/net/tcp6", true)) sockets->insert(sockets->end(), six->begin(), six->end());

  const auto inode = published_inode();
  check.listener = LocalListener::Nothing;
  for (const auto& [address, name] : candidates) {
    const LocalListener found = judge(*sockets, address, port, inode);
    if (found == LocalListener::Other) {
      check.listener = LocalListener::Other;
      check.connect_address.reset();
      return check;
    }
    if (found == LocalListener::Gateway && check.listener != LocalListener::Gateway) {
      check.listener = LocalListener::Gateway;
      if (!name.empty()) check.connect_address = name;
    }
  }
  return check;
}

}  // namespace corvane::cli
