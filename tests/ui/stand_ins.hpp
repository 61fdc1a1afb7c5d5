#pragma once
// What the window tests put on 127.0.0.1 in place of outside services: the
// model hub (its downloads are no model, so a download must say so), an
// OpenAI-compatible transcription service that hears `spoken` (with each
// word's time, as such a service answers a request for word timestamps),
// and a chat server whose summary is `summary`.
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/http_server.hpp"

namespace corvane::test {

// What the transcription stand-in hears and the chat stand-in's summary, in
// the tests that need no words of their own.
inline constexpr const char* kStandInSpoken = "Let us review the quarterly numbers";
inline constexpr const char* kStandInSummary = "## Key points\n\n- The team reviewed the **quarterly numbers**.";

// The words of `spoken`, a quarter of a second apart from 0.1 s on.
inline constexpr double kStandInWordStep = 0.25;
inline nlohmann::json stand_in_words(const std::string& spoken) {
  nlohmann::json words = nlohmann::json::array();
  std::istringstream in(spoken);
  double at = 0.1;
  for (std::string w; in >> w; at += kStandInWordStep) words.push_back({{"word", w}, {"start", at}, {"end", at + 0.2}});
  return words;
}

inline Reply stand_in_services(const SeenRequest& r, const std::string& spoken = kStandInSpoken,
                               const std::string& summary = kStandInSummary) {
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
                      {"words", stand_in_words(spoken)}}
                     .dump();
  return reply;
}

}  // namespace corvane::test
