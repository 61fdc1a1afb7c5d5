// A program that imports the way the desktop program does, for the relaunch
// test: it starts the back end on the data folder the environment selects,
// imports a file through a transcription service that never answers, writes
// READY_FILE once the import is transcribing, and waits to be killed.
//
//   import_child SOURCE READY_FILE
#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/process.hpp"
#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "core/event_sink.hpp"
#include "imports/service.hpp"
#include "support/test_support.hpp"

int main(int argc, char** argv) {
  using namespace corvane;
  if (argc != 3) return 2;
  auto hub = std::make_shared<EventHub>();
  std::atomic<bool> transcribing{false};
  hub->subscribe([&](std::string_view name, const nlohmann::json& p) {
    if (name == "import-progress" && p.value("stage", "") == "transcribing") transcribing = true;
  });
  auto app = app::start_headless(hub);
  if (!app) return 1;
  test::LoopbackListener silent(64);  // never accepts: the request waits for an answer
  auto service = app->ctx->states().get<imports::ImportService>();
  service->update_services([url = silent.url()](imports::ImportServices& s) {
    s.openai_compatible_base_url = [url]() -> Result<std::optional<std::string>> { return std::optional(url); };
  });
  auto r = app->ctx->dispatcher().invoke(
      "start_import_audio_command", {{"sourcePath", argv[1]}, {"title", "Killed"}, {"provider", "openai-compatible"}});
  if (!r.ok) return 3;
  while (!transcribing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ofstream(argv[2]) << "ready";
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
