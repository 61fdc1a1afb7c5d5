/*
 * Answers the UI's requests about transcription providers and the request to end a drain. Listing
 * models and testing a remote provider take the same path: resolve the endpoint, then fetch its
 * model ids. They report trouble differently, though: a failed listing is a failed command, while
 * a failed test is a successful command whose result carries the error.
 */
#include "audio/transcription/commands.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "audio/transcription/drain.hpp"
#include "audio/transcription/openai_compatible.hpp"
#include "audio/transcription/presets.hpp"
#include "audio/transcription/selection.hpp"
#include "audio/transcription/services.hpp"
#include "core/log.hpp"
#include "core/unicode_text.hpp"

namespace corvane::audio::transcription::commands {

namespace {

using app::Outcome;
using app::Request;
using Clock = std::chrono::steady_clock;
constexpr const char* kTarget = "app_lib::audio::transcription::registry";

bool is_streaming_test_provider(std::string_view id) {
  return id == "deepgram" || id == "elevenlabs" || id == "assemblyai";
}

std::uint64_t elapsed_ms(Clock::time_point since) {
  // The steady clock does not run backwards, so the difference is not negative when cast to
  // unsigned. Part milliseconds are cut off: 12.9 ms gives 12.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Success needs both a model list from the service and the configured model in it. If the service
// answers with 3 ids and none matches, the error says so and `success` keeps the value it started
// with.
ProviderTestResult test_remote(const TranscriptConfig& config) {
  const auto start = Clock::now();
  ProviderTestResult out;
  auto endpoint = resolve_provider_endpoint(config.provider, config.base_url);
  if (!endpoint) {
    out.error = endpoint.error().message;
    out.latency_ms = elapsed_ms(start);
    return out;
  }
  auto ids = list_remote_transcription_models(endpoint->base_url, config.api_key);
  // Measured before the search, so it covers endpoint resolution and the exchange. The provider
  // text is also filled in before the list is checked, so a failed exchange still names the
  // service and model.
  out.latency_ms = elapsed_ms(start);
  out.provider_info = endpoint->display_name + " - model: " + config.model;
  if (!ids) {
    out.error = ids.error().message;
    return out;
  }
  // The whole id must match exactly, including case.
  if (std::find(ids->begin(), ids->end(), config.model) != ids->end()) {
    out.success = true;
  } else {
    out.error = "Connected successfully but model '" + config.model + "' not found in " + std::to_string(ids->size()) +
                " available models";
  }
  return out;
}

}  // namespace

Outcome get_provider_presets(Request&) { return Outcome::success(nlohmann::ordered_json(provider_presets_json())); }

Outcome list_transcription_models(Request& req) {
  const auto provider = req.arg<std::string>("provider");
  auto api_key = req.opt_arg<std::string>("apiKey");
  const auto base_url = req.opt_arg<std::string>("baseUrl");
  CV_INFO(kTarget, "Listing transcription models for provider: {}", provider);
  // Local engines are turned away before an endpoint is looked up for them.
  if (provider == kProviderParakeet || provider == kProviderLocalWhisper)
    return Outcome::failure("Local providers don't support remote model listing");
  // A key of nothing but whitespace counts as no key. Other keys are passed on unchanged,
  // including any surrounding spaces.
  if (api_key && text::trim(*api_key).empty()) api_key.reset();
  auto endpoint = resolve_provider_endpoint(provider, base_url);
  // The prefix tells a bad provider or base URL apart from an error in the listing itself, which
  // is returned as it came.
  if (!endpoint) return Outcome::failure("Cannot resolve base URL: " + endpoint.error().message);
  auto ids = list_remote_transcription_models(endpoint->base_url, api_key);
  if (!ids) return Outcome::failure(ids.error().message);
  return Outcome::success(nlohmann::ordered_json(*ids));
}

Outcome test_transcription_provider(Request& req) {
  const auto config = req.arg<TranscriptConfig>("config");
  CV_INFO(kTarget, "Testing transcription provider: {} (model: {})", config.provider, config.model);
  ProviderTestResult result;
  // The provider id alone selects the check. Each branch either takes over a complete result or
  // sets an error, and all of them meet at the logging below.
  if (is_remote_batch_provider(config.provider)) {
    result = test_remote(config);
  } else if (config.provider == kProviderParakeet || config.provider == kProviderLocalWhisper) {
    // The shared transcription state is fetched only in this branch, so the other kinds of
    // provider are answered without it.
    result = check_engine_ready(config, *req.state<TranscriptionContext>("state")->engines());
  } else if (is_streaming_test_provider(config.provider)) {
    result.error = "Streaming provider '" + config.provider + "' connection testing is not yet implemented";
  } else {
    CV_WARN(kTarget, "Unknown provider for connection test: {}", config.provider);
    result.error = "Unknown provider: '" + config.provider + "'";
  }
  if (result.success)
    CV_INFO(kTarget, "Provider test succeeded: {} ({}ms)", config.provider, result.latency_ms);
  else
    CV_WARN(kTarget, "Provider test failed: {} - {}", config.provider, result.error.value_or("unknown error"));
  // The caller must read the result's own success flag, because the command succeeds even when the
  // test failed.
  return Outcome::success(nlohmann::ordered_json(to_json_value(result)));
}

// The qualifier selects the drain's function rather than this one of the same name. The answer
// tells the UI whether a drain was registered.
Outcome end_transcription_drain(Request&) { return Outcome::success(transcription::end_transcription_drain()); }

}  // namespace corvane::audio::transcription::commands
