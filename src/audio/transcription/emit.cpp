/*
 * Forwards a named JSON event to the sink and hands its delivery status back unchanged.
 */
#include "audio/transcription/emit.hpp"

#include <nlohmann/json.hpp>

namespace corvane::audio::transcription {

Status emit_event(EventSink& sink, std::string_view name, const nlohmann::ordered_json& payload) {
  return sink.deliver(name, payload);
}

}  // namespace corvane::audio::transcription
