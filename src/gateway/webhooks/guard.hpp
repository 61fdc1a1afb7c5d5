#pragma once
// The rules every webhook path shares about where a delivery may go: which
// IP addresses are blocked (the computer itself, private and reserved
// networks, and IPv6 forms that carry such an IPv4 address), which of them
// the user's local allow-list may exempt and how an entry matches, the check
// of a URL whose host is an IP literal, the process-wide allow-list snapshot
// and the permit pool that bounds outgoing webhook work.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/http.hpp"

namespace corvane::gateway::webhooks {

using AllowList = std::shared_ptr<const std::vector<std::string>>;

// True for the addresses that are not the public internet's: 0/8, 10/8,
// 100.64/10, 127/8, 169.254/16, 172.16/12, 192.0.0/24, 192.0.2/24,
// 192.168/16, 198.18/15, 198.51.100/24, 203.0.113/24, 224/4, 240/4 (with
// 255.255.255.255); every IPv6 address outside global unicast 2000::/3 (::,
// ::1, 100::/64, fe80::/10, fec0::/10, fc00::/7, ff00::/8, the IPv4-
// translated ::ffff:0:0:0/96 and the unassigned rest), and inside it
// 2001:db8::/32, 2001:2::/48 and 3fff::/20; and IPv6 forms whose embedded
// IPv4 address is blocked: IPv4-mapped and -compatible, NAT64 64:ff9b::/96
// (judged by its IPv4 address alone), 6to4 2002::/16, Teredo 2001::/32 (its
// client address).
bool is_blocked_address(const IpAddress& ip);
// Blocked addresses the allow-list may exempt: 10/8, 127/8, 172.16/12,
// 192.168/16, ::1, fc00::/7, and the mapped/compatible forms of those IPv4 ones.
bool is_allowlist_eligible(const IpAddress& ip);

// A URL's host as written in webhook keys (names percent-decoded and lower
// case, a name that spells an IPv4 address as that address, IPv6 in
// brackets, compressed) and its port (explicit, else the scheme's default:
// http/ws 80, https/wss 443, ftp 21, else 0).
struct UrlTarget {
  std::string scheme;  // lower case
  std::string host;
  std::uint16_t port = 0;
  bool has_port = false;        // explicit or a scheme default
  std::optional<IpAddress> ip;  // when the host is an IP literal
};
// Nothing when the URL does not parse, has no host or has a port above
// 65535 (refused as the URL standard does, never wrapped onto another port).
std::optional<UrlTarget> parse_url_target(std::string_view url);
// True when the URL parses but its port is above 65535.
bool port_out_of_range(std::string_view url);

// True when `ip` is eligible and an entry (trimmed, lower-cased) equals "host:port".
bool allowlist_matches(std::string_view host, std::uint16_t port, const IpAddress& ip,
                       const std::vector<std::string>& list);
// A resolved or pinned address is refused when blocked and not exempted.
bool address_refused(const UrlTarget& target, const IpAddress& ip, const std::vector<std::string>& list);
// True when the URL's host is an IP literal that is blocked and not exempted
// (URLs that do not parse and host names pass: callers judge those).
bool literal_host_refused(std::string_view url, const std::vector<std::string>& list);
// True when the URL does not parse or the pinned address is refused.
bool pinned_target_refused(std::string_view url, const IpAddress& pinned, const std::vector<std::string>& list);

// The current allow-list (empty until one is published); see
// gateway/runtime_state.hpp publish_local_targets.
AllowList allowlist_snapshot();

// Counting semaphore with a fixed number of permits; a Permit returns its
// permit when destroyed. Waiters either block in acquire() or take a permit
// only when one is free (try_acquire) and hear of releases through a
// listener, so that waiting holds no thread.
class PermitPool {
 public:
  explicit PermitPool(int permits) : free_(permits) {}
  class Permit {
   public:
    explicit Permit(PermitPool* pool) : pool_(pool) {}
    Permit(Permit&& o) noexcept : pool_(o.pool_) { o.pool_ = nullptr; }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (pool_) pool_->release();
    }

   private:
    PermitPool* pool_;
  };
  // Waits while none is free.
  Permit acquire();
  // A permit when one is free now; nothing otherwise.
  std::optional<Permit> try_acquire();
  // `on_release` runs after every release, on the releasing thread and
  // outside the pool's lock; it must not block. The id removes it.
  std::uint64_t add_listener(std::function<void()> on_release);
  void remove_listener(std::uint64_t id);

 private:
  void release();
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;                                                                 // guarded by mu_
  std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners_;  // guarded by mu_
  std::uint64_t next_listener_ = 0;                                          // guarded by mu_
};
inline constexpr int kEgressPermits = 32;
// The process-wide pool shared by subscription creation and deliveries.
PermitPool& egress_permits();

}  // namespace corvane::gateway::webhooks
