#pragma once
// The summary processor: turns one transcript into the finished markdown
// report for every provider but the hosted service. A transcript that fits
// the token threshold is summarised in one call; a longer one is cut into
// chunks, each summarised (a failed chunk is dropped and the report says
// so), the partial summaries merged level by level, and the final report
// written by filling the chosen template. Model calls are retried (at most
// three attempts, 400 ms then 800 ms apart, never after 400, 401, 403, 404
// or 422) and stop at the run's cancellation token.
//
// Runs on the calling thread; model calls are strictly sequential. Holds no
// shared state; the progress callback is called from this thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "summary/llm_client.hpp"

namespace corvane::summary {

namespace templates {
class TemplateStore;
}

struct ProcessorRequest {
  std::string transcript;
  std::string custom_prompt;
  std::string template_id;
  std::string language;             // lower case: "auto", "auto-translate", an ISO 639-1 code or a name
  std::uint64_t token_threshold = 0;  // the budget of one model call
  std::optional<std::string> meeting_date;  // "%Y-%m-%d"
};

struct SummaryRunOutput {
  std::string markdown;
  std::uint64_t chunks_processed = 1;
  std::uint64_t chunks_total = 1;
  std::uint64_t token_estimate = 0;
  std::uint32_t context_window = 0;  // sent with every call; 0 when none was (every provider but Ollama)
  bool truncated = false;
};

struct SummaryRunError {
  std::string message;
  std::string failure_reason;  // "cancelled", "auth_rejected", "rate_limited", "bad_request",
                               // "provider_5xx", "other", "all_chunks_failed"
};

using ModelCall = std::function<LLMResult(const ChatCall& call)>;
using ProgressCallback = std::function<void(std::uint64_t current, std::uint64_t total)>;

struct ProcessorContext {
  ModelCall call;  // one exchange with the model
  // Provider, model, key and settings shared by every call of the run (the
  // processor fills in the prompts, the context window and the token).
  ChatCall base;
  const templates::TemplateStore* templates = nullptr;
  ProgressCallback progress;  // after each chunk of a chunked run
  std::optional<jobs::CancelToken> cancel;
};

// (message, failure reason) of a model call's failure.
SummaryRunError classify_llm_error(const LLMClientError& e);

corvane::Result<SummaryRunOutput, SummaryRunError> generate_meeting_summary(const ProcessorRequest& request,
                                                                           const ProcessorContext& context);

}  // namespace corvane::summary
