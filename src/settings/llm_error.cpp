#include "settings/llm_error.hpp"

#include "core/record_reader.hpp"

namespace corvane::settings {

using json = nlohmann::ordered_json;

Result<std::string> read_llm_error_message(std::string_view body) {
  try {
    return rec::read_text(body, [](const json& value) -> Result<std::string> {
      rec::ObjectReader response(value, "LLMErrorResponse", {"error"});
      const json& error = response.need("error");
      // Structured first: an object whose `message` is a string.
      if (error.is_object()) {
        auto it = error.find("message");
        if (it != error.end() && it->is_string()) return it->get<std::string>();
      }
      if (error.is_string()) return error.get<std::string>();
      return Error::invalid("data did not match any variant of untagged enum LLMError");
    });
  } catch (const std::exception& e) {
    return Error::invalid(e.what());
  }
}

}  // namespace corvane::settings
