#pragma once
// Bodies of the app core's own small commands (registered by
// register_app_core), exposed for tests.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_api/dispatcher.hpp"

namespace corvane::app {

struct AppHooks;
struct TranscriptionProgress;

// {"ok":bool,"reason":text|null} for a session phase word at `now_us`.
nlohmann::ordered_json install_update_check(std::uint64_t phase_word, std::uint64_t now_us);
// {"chunks_in_queue":n,"is_processing":b,"last_activity_ms":0,
//  "untranscribed":[{"startS","endS","speechS","chunks","error"}]}
nlohmann::ordered_json transcription_status(const TranscriptionProgress& progress);
Outcome log_update_check(std::string_view outcome, const std::optional<std::string>& current,
                         const std::optional<std::string>& offered, const std::optional<std::string>& error);
// Returns true when a provider cache was addressed.
bool clear_provider_models_cache(const AppHooks& hooks, std::string_view provider);

void register_app_core(AppContext& ctx);

}  // namespace corvane::app
