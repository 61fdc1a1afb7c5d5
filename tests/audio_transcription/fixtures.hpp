#pragma once
// Stand-ins for this area's tests: a scripted local speech engine, a small
// HTTP server on 127.0.0.1 playing an OpenAI-compatible service, and a
// reader of the multipart forms the client sends.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/transcription/engine.hpp"
#include "support/test_support.hpp"

namespace corvane::test {

// ---- a local engine that answers from a script ----

struct EngineStep {
  std::string text;
  std::optional<float> confidence;
  std::optional<std::vector<WordTiming>> words;
  std::optional<std::string> language;
  std::optional<std::string> error;  // the call fails with this text
  bool throws = false;               // the call throws (an engine bug)
  std::chrono::milliseconds delay{0};
};

class ScriptedEngine final : public audio::transcription::LocalSpeechEngine {
 public:
  using Kind = audio::transcription::LocalEngineKind;
  explicit ScriptedEngine(Kind kind) : kind_(kind) {}

  // ---- script and inspection (any thread) ----
  void add_model(std::string name, ModelStatus::Kind status, std::optional<std::string> quantization = {},
                 std::optional<std::filesystem::path> path = {});
  void set_loaded(std::optional<std::string> model);
  void set_busy(bool busy);  // the model state is being written: the probe sees nothing
  void set_gpu_fallback(bool v);
  void set_discovery_error(std::optional<std::string> e);
  void script(std::vector<EngineStep> steps);  // answers in order; then each call echoes "segment <n>"
  std::vector<std::pair<std::string, std::optional<bool>>> loads() const;
  std::vector<std::string> prompts() const;
  std::vector<std::optional<std::string>> languages_seen() const;  // languages passed to transcribe
  std::vector<std::size_t> sample_counts() const;
  int transcribe_calls() const;

  // ---- the engine ----
  Kind kind() const override { return kind_; }
  bool is_model_loaded() override;
  std::optional<std::string> current_model() override;
  LoadedProbe probe_loaded_model() override;
  Result<std::vector<audio::transcription::EngineModel>> discover_models() override;
  Result<bool> load_model(const std::string& name, std::optional<bool> gate) override;
  void unload_model() override;
  void reset_session_state() override {}
  void append_prompt_context(const std::string& text) override;
  void set_detected_language(const std::optional<std::string>&) override {}
  Result<audio::transcription::EngineTranscript> transcribe(std::vector<float> samples,
                                                            std::optional<std::string> language) override;

 private:
  Kind kind_;
  mutable std::mutex mu_;
  std::vector<audio::transcription::EngineModel> models_;
  std::optional<std::string> loaded_;
  bool busy_ = false;
  bool gpu_fallback_ = false;
  std::optional<std::string> discovery_error_;
  std::deque<EngineStep> steps_;
  std::vector<std::pair<std::string, std::optional<bool>>> loads_;
  std::vector<std::string> prompts_;
  std::vector<std::optional<std::string>> languages_;
  std::vector<std::size_t> sample_counts_;
  int calls_ = 0;
};

// ---- an HTTP/1.1 server on 127.0.0.1 ----

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

struct CannedResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before the answer (the server stops waiting at shutdown)
};

class LoopbackServer {
 public:
  using Handler = std::function<CannedResponse(const ReceivedRequest&)>;
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string base_url() const { return listener_.url(); }
  int port() const { return listener_.port(); }
  std::vector<ReceivedRequest> requests() const;
  void set_handler(Handler handler);

 private:
  void serve();
  void handle(int fd);
  LoopbackListener listener_{16};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;                     // guarded by mu_
  Handler handler_;                       // guarded by mu_
  std::vector<ReceivedRequest> requests_;  // guarded by mu_
  std::thread thread_;
  std::vector<std::thread> workers_;  // only the accept thread touches it
};

// A port on 127.0.0.1 where nothing listens.
int closed_port();

// ---- multipart forms ----

struct FormField {
  std::string name;
  std::string value;
  std::string filename;
  std::string content_type;
};
// The parts of a multipart/form-data body, in order (empty when unreadable).
std::vector<FormField> parse_form(const ReceivedRequest& request);
std::optional<std::string> form_value(const std::vector<FormField>& form, std::string_view name);
std::vector<std::string> form_names(const std::vector<FormField>& form);

}  // namespace corvane::test
