#pragma once
// Small helpers over the loopback test server standing in for a webhook receiver.
#include <cctype>
#include <chrono>
#include <map>
#include <string>

#include "support/http_server.hpp"

namespace corvane::gateway::testutil {

inline std::string header_of(const std::map<std::string, std::string>& headers, std::string name) {
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

inline test::Reply reply(int status, int delay_ms = 0) {
  test::Reply r;
  r.status = status;
  r.delay = std::chrono::milliseconds(delay_ms);
  return r;
}

}  // namespace corvane::gateway::testutil
