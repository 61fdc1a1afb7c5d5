// corvane-invoke COMMAND [JSON]
// corvane-invoke --list
//
// Runs one UI command through the real dispatcher against the app data folder
// the environment selects, after the window-free start-up steps. Prints each
// event emitted until the reply as {"event":NAME,"payload":...}, then the
// reply as the last line, {"ok":VALUE} or {"error":VALUE}, and exits 0. An
// unknown command prints {"error":"Command NAME not found"} and exits 2, as
// do a payload that is not JSON and a wrong command line. Beside a running
// CorvanePro on the same data folder it says so on stderr, runs the command
// all the same, and leaves the program its launch work (the recovery of its
// meetings, its jobs and sweeps, its gateway). It never writes the crash
// evidence's session marker: a crashed program's stays for its next start.
// A recording the command started is stopped and saved before the tool
// ends, and an audio rebuild its launch started runs to its end. --list prints
// the registered command names instead, one per line (the front end's tests
// compare their client with it).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/process.hpp"
#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "core/runtime.hpp"
#include "database/finalize.hpp"

using json = nlohmann::ordered_json;

namespace {

// Serialises output; once the reply is printed nothing else is.
class Output {
 public:
  void event(std::string_view name, const json& payload) {
    std::lock_guard lk(mu_);
    if (closed_) return;
    write(json{{"event", std::string(name)}, {"payload", payload}});
  }
  void last(const json& line) {
    std::lock_guard lk(mu_);
    if (closed_) return;
    write(line);
    closed_ = true;
  }

 private:
  static void write(const json& line) {
    std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
  }
  std::mutex mu_;
  bool closed_ = false;
};

// The run's end: a recording the command started is stopped and saved, and
// the audio rebuild the launch started (no program running) runs to its end,
// before the exit steps. The exit code, or none when the process had to end
// at once (a stop past its bound still runs).
int finish(corvane::app::RunningApp& app, int code) {
  if (!app.finish_recording("corvane-invoke is ending")) {
    std::fprintf(stderr,
                 "corvane-invoke: the recording's stop did not end in time; the next launch recovers it from what "
                 "was saved\n");
    std::_Exit(code == 0 ? 1 : code);
  }
  if (!corvane::database::wait_for_launch_rebuild(std::chrono::milliseconds(0))) {
    std::fprintf(stderr, "corvane-invoke: waiting for the launch's audio rebuild of interrupted meetings to end...\n");
    corvane::database::wait_for_launch_rebuild(std::chrono::hours(24));
  }
  app.shutdown();
  if (app.left_work_behind()) std::_Exit(code);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: corvane-invoke COMMAND [JSON]\n");
    return 2;
  }
  auto out = std::make_shared<Output>();
  std::string command = argv[1];
  if (command == "--list") {
    auto app = corvane::app::start_headless(std::make_shared<corvane::EventHub>(), corvane::app::DataFolderUse::Shared);
    if (!app) return 1;
    for (const auto& name : app->ctx->dispatcher().names()) std::cout << name << '\n';
    std::cout << std::flush;
    return finish(*app, 0);
  }
  json payload = json::object();
  if (argc == 3) {
    payload = json::parse(argv[2], nullptr, /*allow_exceptions=*/false);
    if (payload.is_discarded()) {
      out->last(json{{"error", "the payload is not valid JSON"}});
      return 2;
    }
  }

  auto hub = std::make_shared<corvane::EventHub>();
  hub->subscribe([out](std::string_view name, const json& p) { out->event(name, p); });

  auto app = corvane::app::start_headless(hub, corvane::app::DataFolderUse::Shared);
  if (!app) return 1;

  auto promise = std::make_shared<std::promise<corvane::app::Outcome>>();
  auto future = promise->get_future();
  bool handled = app->ctx->dispatcher().dispatch(
      command, std::move(payload), [promise](corvane::app::Outcome o) { promise->set_value(std::move(o)); });
  if (!handled) {
    out->last(json{{"error", corvane::app::Dispatcher::not_found_message(command)}});
    return finish(*app, 2);
  }
  auto outcome = future.get();
  out->last(outcome.ok ? json{{"ok", outcome.value}} : json{{"error", outcome.value}});
  return finish(*app, 0);
}
