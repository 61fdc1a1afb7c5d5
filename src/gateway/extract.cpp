#include "gateway/extract.hpp"

#include <set>

#include "core/record_reader.hpp"
#include "core/web_url.hpp"

namespace corvane::gateway {

namespace {

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool is_json_content_type(const std::optional<std::string>& ct) {
  if (!ct) return false;
  std::string v = lower(*ct);
  auto semi = v.find(';');
  std::string mime = v.substr(0, semi);
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.pop_back();
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.erase(mime.begin());
  if (mime == "application/json") return true;
  if (mime.rfind("application/", 0) == 0 && mime.size() > 17 && mime.compare(mime.size() - 5, 5, "+json") == 0)
    return true;
  return false;
}

std::string type_name(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::null: return "null";
    case nlohmann::ordered_json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case nlohmann::ordered_json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::ordered_json::value_t::string: return "string " + v.dump();
    case nlohmann::ordered_json::value_t::array: return "sequence";
    case nlohmann::ordered_json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

Result<nlohmann::ordered_json, GatewayError> read_json_body(const HttpRequest& req) {
  if (!is_json_content_type(req.headers.get("content-type")))
    return GatewayError::bad_request("Expected request with `Content-Type: application/json`");
  // A key given twice is refused: the parsed value would keep only one of the two.
  try {
    return rec::parse_text(req.body);
  } catch (const rec::DuplicateFieldError& e) {
    return GatewayError::invalid_request(std::string("Failed to deserialize the JSON body into the target type: ") +
                                         e.what());
  } catch (const RecordError& e) {
    // Syntax errors, and numbers too large for a double (1e400), with their place.
    return GatewayError::bad_request(std::string("Failed to parse the request body as JSON: ") + e.what());
  }
}

nlohmann::ordered_json members_of(nlohmann::ordered_json body, const BodyShape& shape) {
  const std::string expected = "struct " + std::string(shape.name);
  if (body.is_object()) return body;
  if (!body.is_array()) throw ShapeError{"invalid type: " + type_name(body) + ", expected " + expected};
  const std::size_t n = shape.members.size();
  if (body.size() != n)
    throw ShapeError{"invalid length " + std::to_string(body.size()) + ", expected " + expected + " with " +
                     std::to_string(n) + (n == 1 ? " element" : " elements")};
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < n; ++i) out[std::string(shape.members[i])] = std::move(body[i]);
  return out;
}

void require_object(const nlohmann::ordered_json& v) {
  if (!v.is_object()) throw ShapeError{"invalid type: " + type_name(v) + ", expected a map"};
}

std::string require_string(const nlohmann::ordered_json& obj, const char* key) {
  require_object(obj);
  auto it = obj.find(key);
  // A required member given as null is there, with the wrong type.
  if (it == obj.end()) throw ShapeError{std::string("missing field `") + key + "`"};
  if (!it->is_string()) throw ShapeError{std::string(key) + ": invalid type: " + type_name(*it) + ", expected a string"};
  return it->get<std::string>();
}

std::optional<std::string> optional_string(const nlohmann::ordered_json& obj, const char* key) {
  require_object(obj);
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw ShapeError{std::string(key) + ": invalid type: " + type_name(*it) + ", expected a string"};
  return it->get<std::string>();
}

std::vector<std::string> require_string_array(const nlohmann::ordered_json& obj, const char* key) {
  require_object(obj);
  auto it = obj.find(key);
  if (it == obj.end()) throw ShapeError{std::string("missing field `") + key + "`"};
  if (!it->is_array())
    throw ShapeError{std::string(key) + ": invalid type: " + type_name(*it) + ", expected a sequence"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < it->size(); ++i) {
    const auto& e = (*it)[i];
    if (!e.is_string())
      throw ShapeError{std::string(key) + "[" + std::to_string(i) + "]: invalid type: " + type_name(e) +
                       ", expected a string"};
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<bool> optional_bool(const nlohmann::ordered_json& obj, const char* key) {
  require_object(obj);
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean())
    throw ShapeError{std::string(key) + ": invalid type: " + type_name(*it) + ", expected a boolean"};
  return it->get<bool>();
}

Result<Query, GatewayError> Query::parse(const std::optional<std::string>& raw) {
  Query q;
  if (!raw || raw->empty()) return q;
  std::set<std::string> seen;
  std::string_view s = *raw;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t amp = s.find('&', start);
    std::string_view part = s.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!part.empty()) {
      auto eq = part.find('=');
      auto k = percent_decode(part.substr(0, eq), true);
      auto v = percent_decode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
      if (!k || !v) return GatewayError::bad_request("Failed to deserialize query string: invalid percent-encoding");
      if (!seen.insert(*k).second)
        return GatewayError::bad_request("Failed to deserialize query string: duplicate field `" + *k + "`");
      q.pairs_.emplace_back(std::move(*k), std::move(*v));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return q;
}

std::optional<std::string> Query::text(const std::string& key) const {
  for (const auto& [k, v] : pairs_)
    if (k == key) return v;
  return std::nullopt;
}

Result<std::optional<std::int64_t>, GatewayError> Query::integer(const std::string& key) const {
  auto v = text(key);
  if (!v) return std::optional<std::int64_t>{};
  try {
    std::size_t pos = 0;
    long long x = std::stoll(*v, &pos);
    if (pos == v->size() && !v->empty() && (*v)[0] != ' ') return std::optional<std::int64_t>(x);
  } catch (...) {
  }
  return GatewayError::bad_request("Failed to deserialize query string: " + key + ": invalid digit found in string");
}

Result<std::optional<bool>, GatewayError> Query::boolean(const std::string& key) const {
  auto v = text(key);
  if (!v) return std::optional<bool>{};
  if (*v == "true") return std::optional<bool>(true);
  if (*v == "false") return std::optional<bool>(false);
  return GatewayError::bad_request("Failed to deserialize query string: " + key +
                                   ": provided string was not `true` or `false`");
}

Result<std::string, GatewayError> Query::required_text(const std::string& key) const {
  auto v = text(key);
  if (!v) return GatewayError::bad_request("Failed to deserialize query string: missing field `" + key + "`");
  return *v;
}

}  // namespace corvane::gateway
