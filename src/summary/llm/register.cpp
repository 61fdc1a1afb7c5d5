// The LLM providers area's managed state, start-up and exit steps and command table.
#include "app_api/active_work.hpp"
#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "core/runtime.hpp"
#include "summary/llm/builtin_engine.hpp"
#include "summary/llm/commands.hpp"
#include "summary/llm/model_lists.hpp"
#include "summary/llm/model_state.hpp"

namespace corvane::app {

namespace llm = corvane::summary::llm;

// Creates the shared objects first, because the hooks and steps below capture them. Each lambda
// holds its own shared_ptr, so the object it uses stays alive as long as the lambda does,
// independently of the state registry.
void register_summary_llm(AppContext& ctx) {
  auto engine = std::make_shared<llm::BuiltinEngine>(ctx.app_data_dir());
  auto models = std::make_shared<llm::BuiltinModels>(ctx.app_data_dir());
  ctx.states().manage(engine);
  ctx.states().manage(models);
  auto lists = std::make_shared<llm::ProviderModelLists>();
  ctx.states().manage(lists);
  ctx.states().manage(std::make_shared<llm::OllamaState>());
  // AppHooks has to be managed before this function runs; otherwise the block is skipped without
  // an error and the four hooks stay unset.
  if (auto hooks = ctx.states().get<AppHooks>()) {
    hooks->clear_openai_models_cache = [lists] { lists->clear_openai(); };
    hooks->clear_anthropic_models_cache = [lists] { lists->clear_anthropic(); };
    hooks->clear_groq_models_cache = [lists] { lists->clear_groq(); };
    hooks->clear_openrouter_models_cache = [lists] { lists->clear_openrouter(); };
  }

  // The manager is made in the background; a command makes it when this fails.
  ctx.add_startup_step({startup_order::kSummaryModelManager, "summary model manager", false, [models](AppContext& c) {
                          // The step only queues the work and returns true at once, so start-up
                          // does not wait for init_at_startup and its outcome does not reach the
                          // step's result. The posted task copies the pointer again, since it can
                          // outlive this call.
                          c.runtime().post([models] { models->init_at_startup(); });
                          return true;
                        }});
  // The step reports true whenever the forced shutdown returns, so it passes on no result from the
  // engine.
  ctx.add_exit_step({exit_order::kSummaryEngine, "summary engine", [engine](AppContext&) {
                       engine->force_shutdown_for_exit();
                       return true;
                     }});

  namespace cmd = llm::commands;
  // Each entry pairs a command name with the handler of the same name. The handlers are given
  // without captured state, unlike the hooks above.
  ctx.add_command({"builtin_ai_get_recommended_model", Mode::Async, cmd::builtin_ai_get_recommended_model});
  ctx.add_command({"builtin_ai_get_available_summary_model", Mode::Async, cmd::builtin_ai_get_available_summary_model});
  ctx.add_command({"builtin_ai_is_model_ready", Mode::Async, cmd::builtin_ai_is_model_ready});
  ctx.add_command({"builtin_ai_get_model_info", Mode::Async, cmd::builtin_ai_get_model_info});
  ctx.add_command({"builtin_ai_list_models", Mode::Async, cmd::builtin_ai_list_models});
  ctx.add_command({"builtin_ai_download_model", Mode::Async, cmd::builtin_ai_download_model});
  ctx.add_command({"builtin_ai_cancel_download", Mode::Async, cmd::builtin_ai_cancel_download});
  ctx.add_command({"builtin_ai_delete_model", Mode::Async, cmd::builtin_ai_delete_model});

  ctx.add_command({"get_ollama_models", Mode::Async, cmd::get_ollama_models});
  ctx.add_command({"delete_ollama_model", Mode::Async, cmd::delete_ollama_model});
  ctx.add_command({"pull_ollama_model", Mode::Async, cmd::pull_ollama_model});
  ctx.add_command({"get_ollama_model_context", Mode::Async, cmd::get_ollama_model_context});

  // These are the same four providers whose cached lists the hooks above clear, so a change to the
  // set of providers concerns both places.
  ctx.add_command({"get_groq_models", Mode::Async, cmd::get_groq_models});
  ctx.add_command({"get_openai_models", Mode::Async, cmd::get_openai_models});
  ctx.add_command({"get_anthropic_models", Mode::Async, cmd::get_anthropic_models});
  ctx.add_command({"get_openrouter_models", Mode::Async, cmd::get_openrouter_models});
}

}  // namespace corvane::app
