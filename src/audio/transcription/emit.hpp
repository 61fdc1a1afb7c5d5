#pragma once
// Event emission for this area. A sink that throws (a failing subscriber)
// is a failed emission: the error text comes back instead of the exception.
#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "core/event_sink.hpp"
#include "core/result.hpp"

namespace corvane::audio::transcription {

[[nodiscard]] Status emit_event(EventSink& sink, std::string_view name, const nlohmann::json& payload);
[[nodiscard]] Status emit_ordered_event(EventSink& sink, std::string_view name, const nlohmann::ordered_json& payload);

}  // namespace corvane::audio::transcription
