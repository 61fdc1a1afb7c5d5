#pragma once
// JSON written straight to text, byte for byte as the JSON library's writer
// puts it, for replies and records built without a JSON value per field.
#include <string>
#include <string_view>

namespace corvane {

// A JSON string: UTF-8 kept as it is, the writer's own escapes (control
// characters as \u00xx); text that is not valid UTF-8 goes through the writer
// itself, which replaces the invalid bytes with U+FFFD.
void append_json_string(std::string& out, std::string_view s);

// A number in the writer's shortest form that reads back ("2.0", "1e-07");
// null when not finite.
void append_json_number(std::string& out, double v);

}  // namespace corvane
