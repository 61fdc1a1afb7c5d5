/*
 * Runs one prompt on a built-in model through a sidecar process and hands back the generated text
 * or an error. A generation resolves the model file, formats the prompt, takes the current
 * manager, opens an exchange on it, makes sure the process is running with that file, then sends
 * one request line and parses one reply. The manager is created when first needed and can be
 * detached or shut down from another thread while a generation is still blocked on it.
 */
#include "summary/llm/builtin_engine.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/log.hpp"
#include "core/redact.hpp"
#include "jobs/cancel_token.hpp"
#include "summary/llm/catalog.hpp"
#include "summary/llm/protocol.hpp"
#include "summary/llm/sidecar.hpp"

namespace corvane::summary::llm {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "app_lib::summary::summary_engine::client";

// A null token means the caller cannot cancel, so it reads as not cancelled.
bool cancelled(const jobs::CancelToken* t) { return t && t->cancelled(); }

}  // namespace

// The two locks guard unrelated data and are never held together, so there is no lock order to
// keep. Neither is held during a generation, which lets detach_for_graceful_shutdown and
// force_shutdown_for_exit get in while one is running.
struct BuiltinEngine::Impl {
  fs::path app_data_dir;
  SidecarTimings timings;

  // The program's current manager and those detached and still shutting
  // down; held only to copy a handle in or out.
  std::mutex slot_mu;
  std::shared_ptr<SidecarManager> current;               // guarded by slot_mu
  std::vector<std::shared_ptr<SidecarManager>> retiring;  // guarded by slot_mu

  std::shared_mutex paths_mu;
  // The transparent std::less<> lets a string_view be looked up without building a std::string
  // first.
  std::map<std::string, fs::path, std::less<>> model_paths;  // guarded by paths_mu

  // The caller must already hold slot_mu; the mutex is not recursive, so locking it here would
  // deadlock.
  void prune_retiring_locked() {
    std::erase_if(retiring, [](const auto& m) { return m->graceful_shutdown_done(); });
  }

  // Returns a copy of the handle, so a generation keeps its manager alive even if the slot is
  // emptied meanwhile. When create fails, the slot stays empty and the next call tries again.
  Result<std::shared_ptr<SidecarManager>> manager() {
    std::lock_guard lk(slot_mu);
    prune_retiring_locked();
    if (!current) {
      CV_INFO(kLog, "Initializing sidecar manager");
      CORVANE_TRY(created, SidecarManager::create(timings));
      current = std::move(created);
    }
    return current;
  }
};

BuiltinEngine::BuiltinEngine(fs::path app_data_dir) : BuiltinEngine(std::move(app_data_dir), SidecarTimings{}) {}

BuiltinEngine::BuiltinEngine(fs::path app_data_dir, const SidecarTimings& timings) : impl_(std::make_unique<Impl>()) {
  impl_->app_data_dir = std::move(app_data_dir);
  impl_->timings = timings;
}

// Runs while impl_ is still intact. After an explicit shutdown at exit the slot is already empty,
// so this second pass finds nothing to stop.
BuiltinEngine::~BuiltinEngine() { force_shutdown_for_exit(); }

Result<fs::path> BuiltinEngine::resolve_model_path(std::string_view name) {
  // The error_code overload does not throw on a file system error; such an error counts as the
  // file being absent.
  auto still_there = [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
  };
  {
    std::shared_lock lk(impl_->paths_mu);
    if (auto it = impl_->model_paths.find(name); it != impl_->model_paths.end() && still_there(it->second))
      return it->second;
  }
  // A shared lock cannot be upgraded, so it is released first. Another thread may have stored the
  // path in between, hence the second lookup. An entry whose file has vanished falls through and
  // is worked out again.
  std::unique_lock lk(impl_->paths_mu);
  if (auto it = impl_->model_paths.find(name); it != impl_->model_paths.end() && still_there(it->second))
    return it->second;
  auto model = find_builtin_model(name);
  if (!model) return Error::not_found(unknown_model_error(name));
  fs::path path = summary_models_dir(impl_->app_data_dir) / model->gguf_file;
  if (!still_there(path))
    return Error::not_found("Model file not found: " + path.string() + ". Please download the model '" +
                            std::string(name) + "' first.");
  impl_->model_paths[std::string(name)] = path;
  return path;
}

Result<std::string> BuiltinEngine::generate(std::string_view model_name, std::string_view system_prompt,
                                            std::string_view user_prompt, const jobs::CancelToken* cancel) {
  if (cancelled(cancel)) return Error::cancelled("Generation cancelled before starting");
  CV_INFO(kLog, "Built-in AI generation request");
  CV_INFO(kLog, "Model: {}", model_name);

  auto model = find_builtin_model(model_name);
  if (!model) return Error::not_found(unknown_model_error(model_name));
  CORVANE_TRY(path, resolve_model_path(model_name));
  CORVANE_TRY(prompt, format_prompt(model->prompt_format, system_prompt, user_prompt));
  CV_DEBUG(kLog, "Formatted prompt prepared for model '{}' ({} chars)", model_name, prompt.size());

  const NormalizedSampling sampling = normalize_sampling(model->sampling);
  if (sampling.changed)
    CV_WARN(kLog, "Normalized sampling parameters for model '{}' before sending request to quillet-helper",
            model_name);

  CORVANE_TRY(manager, impl_->manager());
  // The exchange is a local that both ensure_running and send_request need, and it lives until
  // this function returns. An empty one is reported as a cancellation.
  auto exchange = manager->begin_exchange(cancel);
  if (!exchange) return Error::cancelled("Generation cancelled during sidecar startup");
  CORVANE_CHECK(manager->ensure_running(*exchange, path));
  if (cancelled(cancel)) return Error::cancelled("Generation cancelled during sidecar startup");

  // The prompt is moved away here, so its size had to be logged earlier. The request carries the
  // normalized sampling, not the catalogue values.
  const std::string line =
      serialize_request(build_generate_request(*model, std::move(prompt), path.string(), sampling));
  CV_DEBUG(kLog, "Request payload prepared for model '{}' ({} bytes)", model_name, line.size());
  CV_INFO(kLog, "Sending generation request to sidecar");

  auto reply = manager->send_request(*exchange, line, kGenerateTimeLimit, cancel);
  if (!reply) {
    // Errors other than a cancellation, a timeout among them, go back unchanged and without a
    // shutdown from here.
    if (!reply.error().is(ErrorKind::Cancelled)) return reply.error();
    CV_WARN(kLog, "Generation cancelled by user, shutting down sidecar");
    // The flag has to be set before shutdown, which would otherwise run without it.
    manager->set_force_kill();
    manager->shutdown();
    return Error::cancelled("Generation cancelled by user");
  }
  CV_DEBUG(kLog, "Raw sidecar response received for model '{}' ({} bytes)", model_name, reply->size());
  // The token may fire after the reply has arrived. The text is then dropped, but the engine is
  // left running.
  if (cancelled(cancel)) return Error::cancelled("Generation cancelled");

  auto parsed = parse_reply(*reply);
  if (!parsed) {
    CV_ERROR(kLog, "Failed to parse sidecar response: {}", parsed.error().message);
    return Error::failed("Failed to parse response: " + *reply);
  }
  // Two different failures: a reply that is an error as a whole, and a generation reply that
  // carries an error field.
  if (parsed->kind == EngineReply::Kind::Error) return Error::failed("Sidecar error: " + parsed->message);
  if (parsed->error) return Error::failed("Generation failed: " + *parsed->error);
  CV_INFO(kLog, "Generation completed: {} chars", parsed->text.size());
  // The explicit move is needed because a member of a local is not moved implicitly on return.
  return std::move(parsed->text);
}

void BuiltinEngine::detach_for_graceful_shutdown() {
  std::lock_guard lk(impl_->slot_mu);
  impl_->prune_retiring_locked();
  if (!impl_->current) return;
  CV_INFO(kLog, "Detaching sidecar manager for graceful shutdown");
  // Must come before the push_back, which moves the handle out and leaves current null. That null
  // is what makes the next manager() call create a new one.
  impl_->current->begin_graceful_shutdown();
  impl_->retiring.push_back(std::move(impl_->current));
}

void BuiltinEngine::force_shutdown_for_exit() {
  std::shared_ptr<SidecarManager> current;
  std::vector<std::shared_ptr<SidecarManager>> retiring;
  {
    std::lock_guard lk(impl_->slot_mu);
    impl_->prune_retiring_locked();  // those whose graceful shutdown ran have stopped already
    // The handles are taken out under the lock and shut down after it is released, so slot_mu is
    // not held while processes are being stopped.
    current = std::move(impl_->current);
    retiring = std::move(impl_->retiring);
  }
  if (current) {
    CV_INFO(kLog, "Force shutting down sidecar for app exit");
    current->shutdown();
  }
  // A detached engine still finishing its generation is stopped now too.
  for (auto& m : retiring) m->shutdown();
}

}  // namespace corvane::summary::llm
