#pragma once
// What the provider stand-ins of these tests share: the loopback server
// (support/http_server.hpp) answers as a provider would, with the replies
// built here.
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/http_server.hpp"

namespace corvane::test {

// Replies of the OpenAI-compatible chat API.
inline std::string chat_reply(const std::string& content, const std::string& finish = "stop") {
  nlohmann::json j = {{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", finish}}}}};
  return j.dump();
}

// Polls `pred` until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace corvane::test
