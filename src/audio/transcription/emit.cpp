#include "audio/transcription/emit.hpp"

#include <nlohmann/json.hpp>

namespace corvane::audio::transcription {

Status emit_event(EventSink& sink, std::string_view name, const nlohmann::json& payload) {
  return sink.deliver(name, payload);
}

Status emit_ordered_event(EventSink& sink, std::string_view name, const nlohmann::ordered_json& payload) {
  return sink.deliver_ordered(name, payload);
}

}  // namespace corvane::audio::transcription
