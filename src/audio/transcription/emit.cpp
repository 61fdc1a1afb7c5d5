#include "audio/transcription/emit.hpp"

#include <exception>
#include <nlohmann/json.hpp>

namespace corvane::audio::transcription {

namespace {
template <class F>
Status guarded(F&& f) {
  try {
    f();
    return ok_status();
  } catch (const std::exception& e) {
    return Error::failed(e.what());
  } catch (...) {
    return Error::failed("unknown error");
  }
}
}  // namespace

Status emit_event(EventSink& sink, std::string_view name, const nlohmann::json& payload) {
  return guarded([&] { sink.emit(name, payload); });
}

Status emit_ordered_event(EventSink& sink, std::string_view name, const nlohmann::ordered_json& payload) {
  return guarded([&] { sink.emit_ordered(name, payload); });
}

}  // namespace corvane::audio::transcription
