#pragma once
// What the window tests put on 127.0.0.1 in place of outside services: the
// model hub (its downloads are no model, so a download must say so), an
// OpenAI-compatible transcription service that hears `spoken`, and a chat
// server whose summary is `summary`.
#include <nlohmann/json.hpp>
#include <string>

#include "support/http_server.hpp"

namespace corvane::test {

inline Reply stand_in_services(const SeenRequest& r, const std::string& spoken, const std::string& summary) {
  using nlohmann::json;
  Reply reply;
  reply.headers = {{"Content-Type", "application/json"}};
  if (r.target.find("/resolve/main/") != std::string::npos)
    reply.body = std::string(2 * 1024 * 1024, '\0');
  else if (r.target.find("/chat/completions") != std::string::npos)
    reply.body = json{{"id", "c1"},
                      {"object", "chat.completion"},
                      {"choices", json::array({{{"index", 0},
                                                {"finish_reason", "stop"},
                                                {"message", {{"role", "assistant"}, {"content", summary}}}}})}}
                     .dump();
  else if (r.method == "GET")
    reply.body = R"({"data":[{"id":"whisper-1"},{"id":"stand-in"}]})";
  else
    reply.body = json{{"text", spoken},
                      {"segments", json::array({{{"text", spoken}, {"start", 0}, {"end", 1.5}, {"avg_logprob", -0.1}}})},
                      {"words", json::array()}}
                     .dump();
  return reply;
}

}  // namespace corvane::test
