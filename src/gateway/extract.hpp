#pragma once
// Request readers: the JSON body and the query string, turning every
// rejection into a GatewayError with the fixed message prefixes.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "gateway/error.hpp"
#include "gateway/http.hpp"

namespace corvane::gateway {

// Thrown by the typed readers below when valid JSON has the wrong shape.
struct ShapeError {
  std::string text;
};

// Reads the request body as JSON: content type application/json (or
// application/...+json), readable, valid JSON without duplicate keys.
// Failures: 400 "bad_request" with the fixed prefixes; a duplicate key is a
// wrong shape (422).
[[nodiscard]] Result<nlohmann::ordered_json, GatewayError> read_json_body(const HttpRequest& req);

// A request type: its name and its members in order. A body gives the
// members as an object or, positionally, as an array of them in this order.
struct BodyShape {
  std::string_view name;  // "RenameMeetingRequest"
  std::vector<std::string_view> members;
};

// The body as an object of the shape's members: an object as it is; an array
// of exactly one element per member, each taken as the member of its place;
// anything else throws ShapeError ("invalid length 2, expected struct
// RenameMeetingRequest with 1 element", "invalid type: string \"x\",
// expected struct RenameMeetingRequest").
nlohmann::ordered_json members_of(nlohmann::ordered_json body, const BodyShape& shape);

// Decodes a body of the given shape into T with `decode(json object) -> T`,
// which throws ShapeError for a wrong shape (answered 422 "Failed to
// deserialize the JSON body into the target type: ...").
template <class T, class Decode>
[[nodiscard]] Result<T, GatewayError> read_json_as(const HttpRequest& req, const BodyShape& shape, Decode decode) {
  auto body = read_json_body(req);
  if (!body) return body.error();
  try {
    return decode(members_of(std::move(body).value(), shape));
  } catch (const ShapeError& s) {
    return GatewayError::invalid_request("Failed to deserialize the JSON body into the target type: " + s.text);
  }
}

// Field readers for decode functions: keys matched exactly; an optional field
// may be absent or null.
std::string require_string(const nlohmann::ordered_json& obj, const char* key);
std::optional<std::string> optional_string(const nlohmann::ordered_json& obj, const char* key);
std::vector<std::string> require_string_array(const nlohmann::ordered_json& obj, const char* key);
std::optional<bool> optional_bool(const nlohmann::ordered_json& obj, const char* key);
void require_object(const nlohmann::ordered_json& v);

// The decoded query string: form-encoded pairs, percent-decoded, '+' as space.
class Query {
 public:
  // Fails with 400 "Failed to deserialize query string: ..." on a malformed
  // escape or a key given twice.
  [[nodiscard]] static Result<Query, GatewayError> parse(const std::optional<std::string>& raw);
  std::optional<std::string> text(const std::string& key) const;
  // Typed reads fail with the query prefix when the value does not parse.
  [[nodiscard]] Result<std::optional<std::int64_t>, GatewayError> integer(const std::string& key) const;
  [[nodiscard]] Result<std::optional<bool>, GatewayError> boolean(const std::string& key) const;
  [[nodiscard]] Result<std::string, GatewayError> required_text(const std::string& key) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace corvane::gateway
