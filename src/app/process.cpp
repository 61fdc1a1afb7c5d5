#include "app/process.hpp"

#include <cstdio>

#include "app/dispatcher.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"

namespace corvane::app {

void RunningApp::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  if (ctx) ctx->run_exit_steps();
  if (runtime) runtime->stop();
}

RunningApp::~RunningApp() { shutdown(); }

std::unique_ptr<RunningApp> start_headless(std::shared_ptr<EventSink> events) {
  auto data = app_data_dir();
  if (!data) {
    std::fprintf(stderr, "Corvane Pro: cannot resolve the app data folder (set HOME or XDG_DATA_HOME)\n");
    return nullptr;
  }
  std::string err;
  if (!create_private_dirs(*data, &err)) {
    std::fprintf(stderr, "Corvane Pro: cannot create the app data folder: %s\n", err.c_str());
    return nullptr;
  }
  auto app = std::make_unique<RunningApp>();
  app->runtime = std::make_shared<Runtime>();
  app->ctx = std::make_unique<AppContext>(*data, std::move(events), app->runtime);
  register_all_areas(*app->ctx);
  if (!app->ctx->run_startup(/*with_window=*/false)) {
    std::fprintf(stderr, "Corvane Pro: start-up failed; see the log\n");
    return nullptr;
  }
  return app;
}

}  // namespace corvane::app
