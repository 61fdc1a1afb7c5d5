#include "gateway/webhooks/resolve.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

namespace corvane::gateway::webhooks {

namespace {
// One lookup's records; they must outlive the lookup, also when it could not
// be cancelled in time (then they are left to the C library on purpose).
struct Lookup {
  std::string host;
  std::string service;
  addrinfo hints{};
  gaicb cb{};
};
// "localhost" and the names under it (with or without the root's dot) are
// this machine's loopback addresses by definition (RFC 6761), not by what a
// resolver or /etc/hosts happens to say: a machine with neither still knows
// them, and no resolver can point them elsewhere.
bool is_localhost_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  constexpr std::string_view kName = "localhost";
  if (host.size() < kName.size()) return false;
  const std::string_view tail = host.substr(host.size() - kName.size());
  const bool named = std::equal(tail.begin(), tail.end(), kName.begin(),
                                [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return named && (host.size() == kName.size() || host[host.size() - kName.size() - 1] == '.');
}
}  // namespace

Result<std::vector<IpAddress>, ResolveFailure> resolve_host(const std::string& host, std::uint16_t port,
                                                            std::chrono::milliseconds limit) {
  if (auto ip = IpAddress::parse(host)) return std::vector<IpAddress>{*ip};
  if (is_localhost_name(host)) return std::vector<IpAddress>{IpAddress::v4(127, 0, 0, 1), *IpAddress::parse("::1")};
  auto lookup = std::make_unique<Lookup>();
  lookup->host = host;
  lookup->service = std::to_string(port);
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->cb.ar_name = lookup->host.c_str();
  lookup->cb.ar_service = lookup->service.c_str();
  lookup->cb.ar_request = &lookup->hints;
  gaicb* list[1] = {&lookup->cb};
  int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
  if (rc != 0) return ResolveFailure{false, gai_strerror(rc)};
  auto deadline = std::chrono::steady_clock::now() + limit;
  int state = EAI_INPROGRESS;
  while ((state = gai_error(&lookup->cb)) == EAI_INPROGRESS) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const gaicb* wait[1] = {&lookup->cb};
    gai_suspend(wait, 1, &ts);
  }
  if (state == EAI_INPROGRESS) {
    if (gai_cancel(&lookup->cb) != EAI_CANCELED) (void)lookup.release();  // still running: its records stay
    return ResolveFailure{true, {}};
  }
  if (state != 0) return ResolveFailure{false, gai_strerror(state)};
  std::vector<IpAddress> out;
  for (addrinfo* ai = lookup->cb.ar_result; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (ai->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    else if (ai->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
    else
      continue;
    auto ip = IpAddress::parse(buf);
    if (ip && std::none_of(out.begin(), out.end(), [&](const IpAddress& o) { return o.to_string() == ip->to_string(); }))
      out.push_back(*ip);
  }
  freeaddrinfo(lookup->cb.ar_result);
  return out;
}

}  // namespace corvane::gateway::webhooks
