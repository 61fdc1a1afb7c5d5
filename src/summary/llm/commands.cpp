/*
 * Answers the user interface's commands about built-in, Ollama and cloud provider models. Each
 * handler reads its arguments, fetches the shared state it needs from the request, calls the model
 * code and turns the result into an Outcome. Failures travel as the error's message text, while
 * several "nothing found" cases are successes carrying null or false. Downloads and pulls also
 * emit progress events while the command is still running, so a front end can follow them before
 * the final Outcome arrives.
 */
#include "summary/llm/commands.hpp"

#include <sys/sysinfo.h>

#include <nlohmann/json.hpp>

#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "core/event_sink.hpp"
#include "core/log.hpp"
#include "summary/llm/model_lists.hpp"
#include "summary/llm/model_state.hpp"

namespace corvane::summary::llm {

using app::Outcome;
using app::Request;
using json = nlohmann::ordered_json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr const char* kLog = "app_lib::summary::summary_engine::commands";
constexpr const char* kOllamaLog = "app_lib::ollama::ollama";

Outcome fail(const Error& e) { return Outcome::failure(e.message); }

// T needs a JSON conversion that nlohmann can find, since the whole vector is converted in one go.
template <class T>
Outcome list_outcome(const Result<std::vector<T>>& r) {
  if (!r) return fail(r.error());
  return Outcome::success(json(*r));
}

Result<json> infos_json(const std::vector<ModelInfo>& infos) {
  // Starts as an array so that an empty list is sent as [] and not as null.
  json out = json::array();
  for (const auto& i : infos) {
    // One entry that cannot be converted fails the whole list; no partial list is returned.
    CORVANE_TRY(j, model_info_json(i));
    out.push_back(std::move(j));
  }
  return out;
}

// Events are only notifications, so a front end that misses one still gets the command's own
// Outcome.
void emit(Request& req, std::string_view name, const ojson& payload) {
  try {
    req.ctx().events().emit(name, payload);
  } catch (...) {
    // A failed emit never fails the command.
  }
}

}  // namespace

// Ranks the catalogue names for builtin_ai_get_available_summary_model, higher being preferred. An
// unlisted name gets 0 and stays eligible, so a new catalogue entry needs a line here to be
// preferred over others.
int summary_model_rank(std::string_view name) {
  if (name == "qwen3.5:4b") return 4;
  if (name == "qwen3.5:2b") return 3;
  if (name == "gemma3:4b") return 2;
  if (name == "gemma3:1b") return 1;
  return 0;
}

namespace commands {

Outcome builtin_ai_get_recommended_model(Request&) {
  struct sysinfo si {};
  std::uint64_t gb = 0;
  // Widened to 64 bits before multiplying, so the byte count does not overflow where long has 32
  // bits. The division truncates: 15.6 GiB is logged as 15. If sysinfo fails, gb stays 0. The
  // figure is only logged and does not affect the recommendation.
  if (::sysinfo(&si) == 0) gb = static_cast<std::uint64_t>(si.totalram) * si.mem_unit / (1ull << 30);
  CV_INFO(kLog, "System RAM detected: {} GB, Platform: {}", gb, "other");
  CV_INFO(kLog, "Recommended summary model: {} (macOS={}, {}GB RAM)", kRecommendedModel, false, gb);
  return Outcome::success(std::string(kRecommendedModel));
}

// Picks the best model that is ready to use, by rank and not by list order. With gemma3:1b (1) and
// qwen3.5:2b (3) available, the answer is qwen3.5:2b. When none is available the command succeeds
// with null.
Outcome builtin_ai_get_available_summary_model(Request& req) {
  auto models = req.state<BuiltinModels>("modelManagerState")->ensure();
  if (!models) return fail(models.error());
  (void)(*models)->scan_models();
  std::optional<std::string> pick;
  // Starts below the lowest rank, so that a model of rank 0 can still be picked.
  int best = -1;
  for (const auto& m : (*models)->list_models()) {
    if (m.status.kind != ModelStatus::Kind::Available) continue;
    const int rank = summary_model_rank(m.name);
    if (rank >= best) {  // between equal ranks the later one wins
      best = rank;
      pick = m.name;
    }
  }
  CV_INFO(kLog, "Available summary model check: {}", pick ? "Some(\"" + *pick + "\")" : std::string("None"));
  return Outcome::success(pick ? json(*pick) : json(nullptr));
}

// Without refresh the answer rests on the state the manager already has; with it the models are
// scanned first. The scan's own result is ignored, so a failed scan does not fail the command.
Outcome builtin_ai_is_model_ready(Request& req) {
  auto name = req.arg<std::string>("modelName");
  const bool refresh = req.opt_arg<bool>("refresh").value_or(false);
  auto models = req.state<BuiltinModels>("modelManagerState")->ensure();
  if (!models) return fail(models.error());
  if (refresh) (void)(*models)->scan_models();
  auto info = (*models)->get_model_info(name);
  // A name the manager has no info for gives false, not an error.
  const bool ready = info && info->status.kind == ModelStatus::Kind::Available;
  CV_INFO(kLog, "Model '{}' ready check (refresh={}): {}", name, refresh, ready);
  return Outcome::success(ready);
}

Outcome builtin_ai_get_model_info(Request& req) {
  auto name = req.arg<std::string>("modelName");
  auto models = req.state<BuiltinModels>("modelManagerState")->ensure();
  if (!models) return fail(models.error());
  auto info = (*models)->get_model_info(name);
  // An unknown model is a success with null, which keeps it apart from a manager or conversion
  // failure.
  if (!info) return Outcome::success(nullptr);
  auto j = model_info_json(*info);
  if (!j) return fail(j.error());
  return Outcome::success(std::move(*j));
}

Outcome builtin_ai_list_models(Request& req) {
  auto models = req.state<BuiltinModels>("modelManagerState")->ensure();
  if (!models) return fail(models.error());
  auto j = infos_json((*models)->list_models());
  if (!j) return fail(j.error());
  return Outcome::success(std::move(*j));
}

// Blocks until the download ends and reports along the way through events. A failure is told
// twice, by an error event and by the failed Outcome.
Outcome builtin_ai_download_model(Request& req) {
  auto name = req.arg<std::string>("modelName");
  auto models = req.state<BuiltinModels>("modelManagerState")->ensure();
  if (!models) return fail(models.error());
  // The callback holds req and name by reference, so it must not be called after this command has
  // returned.
  auto st = (*models)->download_model(name, [&req, &name](const DownloadProgress& p) {
    emit(req, "builtin-ai-download-progress",
         ojson{{"model", name},
               {"progress", p.percent},
               {"downloaded_mb", p.downloaded_mb},
               {"total_mb", p.total_mb},
               {"speed_mbps", p.speed_mbps},
               {"status", "downloading"}});
  });
  if (!st) {
    emit(req, "builtin-ai-download-error", ojson{{"model", name}, {"error", st.error().message}});
    return fail(st.error());
  }
  // The closing event has no size or speed members, so a listener must not expect them once status
  // is "completed".
  emit(req, "builtin-ai-download-progress", ojson{{"model", name}, {"progress", 100}, {"status", "completed"}});
  return Outcome::success(nullptr);
}

Outcome builtin_ai_cancel_download(Request& req) {
  auto name = req.arg<std::string>("modelName");
  auto models = req.state<BuiltinModels>("modelManagerState")->current();
  if (!models) return fail(models.error());
  (*models)->cancel_download(name);
  // Sent as soon as cancel_download returns, with progress set back to 0 so that a listener can
  // reset its display.
  emit(req, "builtin-ai-download-progress", ojson{{"model", name}, {"progress", 0}, {"status", "cancelled"}});
  return Outcome::success(nullptr);
}

Outcome builtin_ai_delete_model(Request& req) {
  auto name = req.arg<std::string>("modelName");
  auto models = req.state<BuiltinModels>("modelManagerState")->current();
  if (!models) return fail(models.error());
  if (auto st = (*models)->delete_model(name); !st) return fail(st.error());
  return Outcome::success(nullptr);
}

Outcome get_ollama_models(Request& req) {
  return list_outcome(list_ollama_models(req.opt_arg<std::string>("endpoint")));
}

Outcome delete_ollama_model(Request& req) {
  auto model = req.arg<std::string>("modelName");
  // The qualifier is required: inside this namespace the plain name means the command itself,
  // which hides the function that does the deleting.
  auto st = llm::delete_ollama_model(model, req.opt_arg<std::string>("endpoint"));
  if (!st) return fail(st.error());
  return Outcome::success(nullptr);
}

// Unlike the built-in download, this command emits no error event of its own; pull reports through
// the three callbacks, and the Outcome repeats only the final result.
Outcome pull_ollama_model(Request& req) {
  auto model = req.arg<std::string>("modelName");
  auto endpoint = req.opt_arg<std::string>("endpoint");
  auto ollama = req.state<OllamaState>("ollamaState");
  PullEvents events;
  // The callbacks capture locals by reference, so they are valid only during the pull call below.
  events.progress = [&](unsigned percent) {
    emit(req, "ollama-model-download-progress", ojson{{"modelName", model}, {"progress", percent}});
  };
  events.complete = [&] { emit(req, "ollama-model-download-complete", ojson{{"modelName", model}}); };
  events.error = [&](const std::string& e) {
    emit(req, "ollama-model-download-error", ojson{{"modelName", model}, {"error", e}});
  };
  auto st = ollama->pulls.pull(model, endpoint, events);
  if (!st) return fail(st.error());
  return Outcome::success(nullptr);
}

// Never fails because of the metadata fetch. On an error the fallback size is returned as a
// success, so the caller cannot tell it from a real value except through the log.
Outcome get_ollama_model_context(Request& req) {
  auto model = req.arg<std::string>("modelName");
  auto endpoint = req.opt_arg<std::string>("endpoint");
  CV_INFO(kOllamaLog, "Fetching context size for model: {}", model);
  auto meta = fetch_ollama_model_metadata(req.state<OllamaState>("ollamaState")->command_cache, model, endpoint);
  if (!meta) {
    CV_WARN(kOllamaLog, "Failed to fetch context for {}: {}. Returning default 4000", model, meta.error().message);
    return Outcome::success(kOllamaContextFallback);
  }
  CV_INFO(kOllamaLog, "Model {} context size: {} tokens", model, meta->context_size);
  return Outcome::success(meta->context_size);
}

// This and the three handlers below differ only in the provider method they call. The key is
// optional and is passed on as it came, absent or not.
Outcome get_groq_models(Request& req) {
  return list_outcome(req.state<ProviderModelLists>("modelLists")->groq(req.opt_arg<std::string>("apiKey")));
}
Outcome get_openai_models(Request& req) {
  return list_outcome(req.state<ProviderModelLists>("modelLists")->openai(req.opt_arg<std::string>("apiKey")));
}
Outcome get_anthropic_models(Request& req) {
  return list_outcome(req.state<ProviderModelLists>("modelLists")->anthropic(req.opt_arg<std::string>("apiKey")));
}
Outcome get_openrouter_models(Request& req) {
  return list_outcome(req.state<ProviderModelLists>("modelLists")->openrouter(req.opt_arg<std::string>("apiKey")));
}

}  // namespace commands

}  // namespace corvane::summary::llm
