#pragma once
// Event emission for this area. An event that a subscriber failed to take
// is a failed emission (EventSink::deliver): the error comes back so the
// caller can count what did not reach the window.
#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "core/event_sink.hpp"
#include "core/result.hpp"

namespace corvane::audio::transcription {

[[nodiscard]] Status emit_event(EventSink& sink, std::string_view name, const nlohmann::ordered_json& payload);

}  // namespace corvane::audio::transcription
