// quillet-helper: the local summary engine. The desktop program starts it as
// a child process and speaks to it in JSON lines, one object per line:
//
//   {"type":"ping"}      -> {"type":"pong"}
//   {"type":"shutdown"}  -> exits
//   {"type":"generate", "prompt":..., "model_path":..., sampling...}
//                        -> {"type":"response","text":...,"error":null}
//                           or {"type":"error","message":...}
//
// Exactly one reply line per request line, on standard output; diagnostics
// go to standard error, which the program shares. The loaded model stays
// loaded between requests. The helper ends with its parent: at the end of its
// input, when the parent's pipe closes in the middle of a generation, and by
// the parent-death signal (SIGKILL) should the parent die without closing
// anything. QUILLET_PARENT_PID, when set, names the parent that started it;
// a helper whose parent is already gone by the time it runs exits at once.
// QUILLET_THREADS sets the number of compute threads (default: half the
// cores, at most 8). QUILLET_IDLE_TIMEOUT is the program's idle limit; the
// program stops an idle helper itself, so the helper only accepts it.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "summary/llm/helper/engine.hpp"

namespace {

using json = nlohmann::ordered_json;
namespace helper = corvane::summary::llm::helper;

void write_line(const json& reply) {
  // Model output may hold broken UTF-8 (a token can end inside a character).
  std::string line = reply.dump(-1, ' ', false, json::error_handler_t::replace);
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDOUT_FILENO, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) std::_Exit(0);  // the program stopped reading: nobody is left to serve
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

int compute_threads() {
  const char* v = std::getenv("QUILLET_THREADS");
  return v && *v ? std::atoi(v) : 0;
}

json error_reply(const std::string& message) { return {{"type", "error"}, {"message", message}}; }

// The program closed our input (it ended, or let us go).
bool parent_gone() {
  pollfd p{STDIN_FILENO, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

template <class T>
std::optional<T> optional_member(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

helper::GenerateParams read_params(const json& j) {
  helper::GenerateParams p;
  p.prompt = j.at("prompt").get<std::string>();
  p.max_tokens = optional_member<std::int32_t>(j, "max_tokens");
  p.context_size = optional_member<std::uint32_t>(j, "context_size");
  p.model_path = optional_member<std::string>(j, "model_path");
  p.temperature = optional_member<float>(j, "temperature");
  p.top_k = optional_member<std::int32_t>(j, "top_k");
  p.top_p = optional_member<float>(j, "top_p");
  p.presence_penalty = optional_member<float>(j, "presence_penalty");
  p.repeat_penalty = optional_member<float>(j, "repeat_penalty");
  p.penalty_last_n = optional_member<std::int32_t>(j, "penalty_last_n");
  p.stop_tokens = optional_member<std::vector<std::string>>(j, "stop_tokens");
  return p;
}

json serve(helper::Engine& engine, const json& request) {
  helper::GenerateParams params;
  try {
    params = read_params(request);
  } catch (const json::exception& e) {
    return error_reply(std::string("Invalid generate request: ") + e.what());
  }
  auto text = engine.generate(params, nullptr, parent_gone);
  if (!text) {
    if (parent_gone()) std::_Exit(0);
    return error_reply(text.error().message);
  }
  return {{"type", "response"}, {"text", std::move(*text)}, {"error", nullptr}};
}

}  // namespace

int main() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (const char* parent = std::getenv("QUILLET_PARENT_PID"); parent && *parent) {
    if (std::to_string(::getppid()) != parent) return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);

  std::optional<helper::Engine> engine;
  std::string line;
  while (std::getline(std::cin, line)) {
    json request;
    try {
      request = json::parse(line);
    } catch (const json::exception& e) {
      write_line(error_reply(std::string("Invalid request line: ") + e.what()));
      continue;
    }
    const json* type = request.is_object() ? &request["type"] : nullptr;
    if (!type || !type->is_string()) {
      write_line(error_reply("Invalid request line: no \"type\""));
      continue;
    }
    const auto& kind = type->get_ref<const std::string&>();
    if (kind == "ping") {
      write_line({{"type", "pong"}});
    } else if (kind == "shutdown") {
      return 0;
    } else if (kind == "generate") {
      if (!engine) engine.emplace(compute_threads());
      write_line(serve(*engine, request));
    } else {
      write_line(error_reply("Unknown request type: " + kind));
    }
  }
  return 0;
}
