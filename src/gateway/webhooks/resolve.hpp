#pragma once
// Name resolution for webhook targets with a time limit. The lookup runs on
// the C library's own resolver threads (getaddrinfo_a); the caller waits at
// most the limit and the lookup is cancelled (or left to finish on its own)
// after that. Blocking for the caller: never call it on an I/O thread.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "gateway/http.hpp"

namespace corvane::gateway::webhooks {

inline constexpr std::chrono::seconds kResolveLimit{5};

struct ResolveFailure {
  bool timed_out = false;
  std::string message;  // the resolver's error text
};

// The addresses of `host` (a name, or an IP literal without brackets, which
// stands for itself), in the resolver's order; no duplicates. "localhost"
// and the names under it are 127.0.0.1 and ::1 without a lookup.
[[nodiscard]] Result<std::vector<IpAddress>, ResolveFailure> resolve_host(
    const std::string& host, std::uint16_t port, std::chrono::milliseconds limit = kResolveLimit);

}  // namespace corvane::gateway::webhooks
