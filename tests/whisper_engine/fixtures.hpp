#pragma once
// Stand-ins for the Whisper area's tests: an HTTP/1.1 server on 127.0.0.1
// playing the model hub (streamed bodies, ranges, stalls, redirects), a
// scripted machine for the system monitor, and generated model files.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "core/runtime.hpp"
#include "model_file.hpp"
#include "support/test_support.hpp"
#include "whisper_engine/system_monitor.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace corvane::test {

struct HubRequest {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

struct HubReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool declare_length = true;           // false: no Content-Length, the body ends with the connection
  std::size_t piece = 64 * 1024;        // bytes per write
  std::chrono::milliseconds piece_delay{0};
  std::optional<std::size_t> stall_after;  // send this many body bytes, then nothing until the server stops

  // A reply to a GET of `content` that honours "Range: bytes=N-" with 206.
  static HubReply file(const HubRequest& req, const std::string& content);
};

class HubServer {
 public:
  using Handler = std::function<HubReply(const HubRequest&)>;
  explicit HubServer(Handler handler);
  ~HubServer();
  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;

  std::string base() const { return listener_.url(); }  // http://127.0.0.1:<port>
  int port() const { return listener_.port(); }
  std::vector<HubRequest> requests() const;
  void set_handler(Handler handler);
  // Points CORVANE_MODEL_HUB_URL at this server for the scope.
  ScopedEnv as_hub() const { return ScopedEnv("CORVANE_MODEL_HUB_URL", base()); }

 private:
  void serve();
  void handle(int fd);
  LoopbackListener listener_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;           // guarded by mu_
  Handler handler_;                 // guarded by mu_
  std::vector<HubRequest> seen_;    // guarded by mu_
  std::vector<std::thread> conns_;  // guarded by mu_
  std::thread accept_;
};

// A machine whose figures the test sets.
class ScriptedMachine final : public whisper_engine::SystemInfoSource {
 public:
  struct Figures {
    std::uint64_t total = 16ull << 30;
    std::uint64_t available = 12ull << 30;
    std::vector<float> cpu = {10, 10, 10, 10};
  };
  explicit ScriptedMachine(std::shared_ptr<std::mutex> mu, std::shared_ptr<Figures> f) : mu_(std::move(mu)), f_(std::move(f)) {}
  whisper_engine::SystemSnapshot read_all() override;
  whisper_engine::SystemSnapshot read_cpu() override { return read_all(); }

 private:
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<Figures> f_;
};

// A monitor over a scripted machine, and the handle to change its figures.
struct ScriptedMonitor {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<ScriptedMachine::Figures> figures = std::make_shared<ScriptedMachine::Figures>();
  std::shared_ptr<whisper_engine::SystemMonitor> monitor =
      std::make_shared<whisper_engine::SystemMonitor>(std::make_unique<ScriptedMachine>(mu, figures));
  void set_memory_used_percent(double p);
  void set_cpu(std::vector<float> cpu);
};

// A small random model (see model_file.hpp), written once per test binary run.
const std::filesystem::path& tiny_test_model();
// The same shape stored with all-F32 weights.
const std::filesystem::path& f32_test_model();
// Copies a generated model into `<models>/custom/<name>`.
void install_custom_model(const std::filesystem::path& models_dir, const std::string& name,
                          const std::filesystem::path& from);

// Decoding bounds for a random model on a busy machine (see DecodeTuning).
whisper_engine::DecodeTuning test_tuning();

// Samples of a synthetic voice-like signal at 16 kHz.
std::vector<float> synthetic_audio(double seconds);

// The Whisper area in an app context of its own: a private app data folder,
// captured events, two runtime threads. Tests may manage state before
// `register_area`.
class AreaTest : public ::testing::Test {
 protected:
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>(2);
  IsolatedHome home;
  app::AppContext ctx{home.app_data(), sink, rt};

  void register_area();
  app::Outcome call(const std::string& name, nlohmann::json payload = nlohmann::json::object());
  std::filesystem::path models() const { return home.app_data() / "models"; }
};

}  // namespace corvane::test
