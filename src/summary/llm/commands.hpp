#pragma once
// The UI commands of the LLM providers area: the built-in summary models
// (recommend, pick, list, check, download, cancel, delete), the Ollama
// server's models (list, delete, pull with progress events, context size),
// and the cloud providers' model lists. Bodies run on the runtime's workers
// (asynchronous commands); downloads and pulls hold their worker until they
// end and report their course as events.
#include <memory>

#include "summary/llm/ollama.hpp"

namespace corvane::app {
class Request;
struct Outcome;
}  // namespace corvane::app

namespace corvane::summary::llm {

// The Ollama side's managed state: the pulls in progress and the two
// metadata caches (the settings screen's and summary generation's).
struct OllamaState {
  OllamaPulls pulls;
  ModelMetadataCache command_cache;
  ModelMetadataCache summary_cache;
};

namespace commands {
app::Outcome builtin_ai_get_recommended_model(app::Request& req);
app::Outcome builtin_ai_get_available_summary_model(app::Request& req);
app::Outcome builtin_ai_is_model_ready(app::Request& req);
app::Outcome builtin_ai_get_model_info(app::Request& req);
app::Outcome builtin_ai_list_models(app::Request& req);
app::Outcome builtin_ai_download_model(app::Request& req);
app::Outcome builtin_ai_cancel_download(app::Request& req);
app::Outcome builtin_ai_delete_model(app::Request& req);

app::Outcome get_ollama_models(app::Request& req);
app::Outcome delete_ollama_model(app::Request& req);
app::Outcome pull_ollama_model(app::Request& req);
app::Outcome get_ollama_model_context(app::Request& req);

app::Outcome get_groq_models(app::Request& req);
app::Outcome get_openai_models(app::Request& req);
app::Outcome get_anthropic_models(app::Request& req);
app::Outcome get_openrouter_models(app::Request& req);
}  // namespace commands

// "qwen3.5:4b" 4, "qwen3.5:2b" 3, "gemma3:4b" 2, "gemma3:1b" 1, others 0.
int summary_model_rank(std::string_view name);

}  // namespace corvane::summary::llm
