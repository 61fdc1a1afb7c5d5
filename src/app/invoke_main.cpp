// corvane-invoke COMMAND [JSON]
//
// Runs one UI command through the real dispatcher against the app data folder
// the environment selects, after the window-free start-up steps. Prints each
// event emitted meanwhile as {"event":NAME,"payload":...}, then the reply as
// {"ok":VALUE} or {"error":VALUE}. Exits 0 once answered, 2 for an unknown
// command or unusable arguments.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/app_context.hpp"
#include "app/dispatcher.hpp"
#include "app/process.hpp"
#include "core/runtime.hpp"

using nlohmann::json;

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: corvane-invoke COMMAND [JSON]\n");
    return 2;
  }
  std::string command = argv[1];
  json payload = json::object();
  if (argc == 3) {
    payload = json::parse(argv[2], nullptr, /*allow_exceptions=*/false);
    if (payload.is_discarded()) {
      std::fprintf(stderr, "corvane-invoke: the payload is not valid JSON\n");
      return 2;
    }
  }

  std::mutex out_mu;
  auto print = [&](const json& line) {
    std::lock_guard lk(out_mu);
    std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
  };

  auto hub = std::make_shared<corvane::EventHub>();
  hub->subscribe([&](std::string_view name, const json& p) {
    print(json{{"event", std::string(name)}, {"payload", p}});
  });

  auto app = corvane::app::start_headless(hub);
  if (!app) return 1;

  auto& dispatcher = app->ctx->dispatcher();
  if (!dispatcher.contains(command)) {
    print(json{{"error", corvane::app::Dispatcher::not_found_message(command)}});
    app->shutdown();
    return 2;
  }
  corvane::app::Outcome outcome = dispatcher.invoke(command, std::move(payload));
  print(outcome.ok ? json{{"ok", outcome.value}} : json{{"error", outcome.value}});
  app->shutdown();
  return 0;
}
