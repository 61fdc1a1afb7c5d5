#pragma once
// A stand-in desktop notification server for tests: a private session bus
// (set as DBUS_SESSION_BUS_ADDRESS for the scope) with python3-dbusmock's
// notification daemon on it. Its log lists every Notify call with its
// arguments; `invoke_action` makes it emit ActionInvoked as if the user
// pressed a button. Header-only.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/atomic_file.hpp"
#include "support/background_process.hpp"
#include "support/test_support.hpp"

namespace corvane::test {

class FakeNotifyServer {
 public:
  // `capabilities`: the server's answer to GetCapabilities ("body actions").
  explicit FakeNotifyServer(const std::string& capabilities = "body actions") {
    if (access("/usr/bin/python3", X_OK) != 0) return;
    if (!bus_.ok()) return;
    log_ = dir_ / "calls.log";
    server_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-p",
                                 "{\"capabilities\": \"" + capabilities + "\"}", "-l", log_.string()},
        dir_ / "server.out");
    // Asked without activating anything: the bus would otherwise start the
    // desktop's own notification daemon, which then holds the name.
    ready_ = eventually(
        [&] {
          auto r = run_process({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                                "org.freedesktop.Notifications"},
                               {}, 5000);
          return r.exit_code == 0 && r.out.find("true") != std::string::npos;
        },
        std::chrono::seconds(15));
  }

  bool ok() const { return ready_; }
  std::string log() const {
    return read_file(log_).value_or("") + read_file(dir_ / "server.out").value_or("");
  }
  // The logged Notify calls, one line each.
  std::vector<std::string> notify_calls() const {
    std::vector<std::string> out;
    std::string all = log();
    std::size_t pos = 0;
    while (pos < all.size()) {
      auto end = all.find('\n', pos);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(pos, end - pos);
      if (line.find(" Notify ") != std::string::npos) out.push_back(line);
      pos = end + 1;
    }
    return out;
  }
  bool wait_for_notify(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return eventually([&] { return notify_calls().size() >= count; }, limit);
  }
  // The server's ActionInvoked(id, key) signal.
  bool invoke_action(std::uint32_t id, const std::string& key) const {
    return run_process({"gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                        "/org/freedesktop/Notifications", "--method", "org.freedesktop.DBus.Mock.EmitSignal",
                        "org.freedesktop.Notifications", "ActionInvoked", "us",
                        "[<uint32 " + std::to_string(id) + ">, <'" + key + "'>]"},
                       {}, 5000)
               .exit_code == 0;
  }

 private:
  TempDir dir_;
  PrivateSessionBus bus_;
  std::filesystem::path log_;
  std::unique_ptr<BackgroundProcess> server_;
  bool ready_ = false;
};

}  // namespace corvane::test
