#pragma once
// Runs the built corvane-pro as a user would (argument vector, environment
// of the test), and a scripted gateway standing in for the desktop program.
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/http_server.hpp"
#include "support/test_support.hpp"

namespace corvane::test {

inline ProcessResult corvane_pro(const std::vector<std::string>& args, const std::string& stdin_text = {},
                                 int timeout_ms = 60000) {
  std::vector<std::string> argv{(bin_dir() / "corvane-pro").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, stdin_text, timeout_ms);
}

// A gateway whose answers are set per "METHOD target" (the path with its
// query); anything else gets 200 {}.
class ScriptedGateway {
 public:
  ScriptedGateway()
      : server_([this](const SeenRequest& r) {
          std::lock_guard lk(mu_);
          auto it = replies_.find(r.method + " " + r.target);
          if (it != replies_.end()) return it->second;
          Reply ok;
          ok.body = "{}";
          return ok;
        }) {}
  void on(const std::string& method_and_target, int status, std::string body,
          std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}}) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    on_reply(method_and_target, std::move(r));
  }
  void on_reply(const std::string& method_and_target, Reply r) {
    std::lock_guard lk(mu_);
    replies_[method_and_target] = std::move(r);
  }
  void on_stream(const std::string& method_and_target, std::string events) {
    on(method_and_target, 200, std::move(events), {{"Content-Type", "text/event-stream"}});
  }
  std::string base() const { return server_.base(); }
  std::vector<SeenRequest> requests() const { return server_.requests(); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Reply> replies_;  // guarded by mu_
  HttpServer server_;
};

// Writes into the data folder what the desktop program's gateway publishes
// there once it listens ("gateway-listener.json"): the inode of the socket
// listening at `base` (http://127.0.0.1:PORT), read from the kernel's table.
// Without it the client takes the listener for another program.
inline void publish_as_gateway(const std::filesystem::path& app_data, const std::string& base) {
  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::string inode;
  while (std::getline(table, line)) {
    std::istringstream f(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, node;
    if (f >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node &&
        address == local && state == "0A")
      inode = node;
  }
  if (inode.empty()) throw std::runtime_error("no listening socket at " + base);
  std::filesystem::create_directories(app_data);
  std::ofstream(app_data / "gateway-listener.json")
      << R"({"address":"127.0.0.1","pid":1,"port":)" << port << R"(,"socket_inode":)" << inode << "}";
}

}  // namespace corvane::test
