#pragma once
// Word-timing telemetry: two counters that exist only as structured log
// records (target "app_lib::telemetry::transcription"), so whoever reads the
// log can add them up. Callable from any thread; never fails.
#include <cstdint>
#include <string_view>

namespace corvane::audio::transcription {

// Debug "word_timestamps transcription counted counter="transcription.
// word_timestamps.total_count.<label>" provider="<label>" word_count=N".
void count_word_timestamps_total(std::string_view provider_label, std::uint64_t word_count);
// Warn "word_timestamps degraded to None: <reason> counter="transcription.
// word_timestamps.degraded_count.<label>" provider="<label>"".
void count_word_timestamps_degraded(std::string_view provider_label, std::string_view reason);

inline constexpr std::string_view kWhisperTelemetryLabel = "whisper";
inline constexpr std::string_view kBatchTelemetryLabel = "openai_compatible";

}  // namespace corvane::audio::transcription
