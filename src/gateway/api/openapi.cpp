/*
 * Builds the OpenAPI description from the router's own route tables, so that it follows the routes
 * without a second list. openapi_json_text passes the public and the scoped table to
 * build_openapi_document, which turns each route into an operation, groups the operations by path
 * and adds the component schemas; render_openapi_document then makes the text. The component names
 * are gathered before the routes are visited, because they decide whether a type is written as a
 * reference or as a plain object. Keys come out in the order they are assigned, apart from paths
 * and schemas, which std::map sorts by bytes.
 */
#include "gateway/api/openapi.hpp"

#include <map>
#include <set>

#include "core/http_client.hpp"
#include "gateway/api/components.hpp"
#include "gateway/routes.hpp"

namespace corvane::gateway::api {

namespace {
// A leading slash gives an empty first part: "/v1/meetings/:id" splits into "", "v1", "meetings"
// and ":id". openapi_path needs that empty part to put the slash back, and operation_id skips it.
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto p = path.find('/', start);
    out.push_back(path.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

std::string lower_method(HttpMethod m) {
  std::string s(method_name(m));
  // Shifts each letter by the distance from 'A' to 'a', so "GET" becomes "get". There is no test
  // for other characters, so method names must be made of capital letters only.
  for (auto& c : s) c = static_cast<char>(c - 'A' + 'a');
  return s;
}

const char* param_type(ParamType t) {
  switch (t) {
    case ParamType::Integer: return "integer";
    case ParamType::Boolean: return "boolean";
    // String leaves the switch to reach the shared return below, which also serves a value outside
    // the enumeration.
    case ParamType::String: break;
  }
  return "string";
}

// Wraps a schema in the shape OpenAPI wants for a body, for example
// {"application/json":{"schema":{...}}}.
nlohmann::ordered_json media(const std::string& type, nlohmann::ordered_json schema) {
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  m["schema"] = std::move(schema);
  nlohmann::ordered_json content = nlohmann::ordered_json::object();
  content[type] = std::move(m);
  return content;
}

// A reference is written only for a registered name, since one to a missing component would leave
// the document with a link that leads nowhere. Other names fall back to a plain object.
nlohmann::ordered_json typed(const std::string& name, const std::set<std::string>& registered) {
  nlohmann::ordered_json schema = nlohmann::ordered_json::object();
  if (registered.count(name)) schema["$ref"] = "#/components/schemas/" + name;
  else schema["type"] = "object";
  return schema;
}

// The answer of a successful request: its status's reason as description,
// and the body's media type and schema (a registered component where the
// route names one).
nlohmann::ordered_json success_response(const RouteSpec& r, const std::set<std::string>& registered) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const std::string status = http_status_line(r.success_status);
  // Keeps what follows the first space, so a line "200 OK" gives "OK". With no space, find returns
  // npos, adding 1 wraps to 0, and the whole line is kept.
  out["description"] = status.substr(status.find(' ') + 1);
  switch (r.response) {
    case ResponseKind::JsonType:
      out["content"] = media("application/json", typed(r.response_text, registered));
      break;
    case ResponseKind::JsonList: {
      nlohmann::ordered_json list = nlohmann::ordered_json::object();
      list["type"] = "array";
      list["items"] = typed(r.response_text, registered);
      out["content"] = media("application/json", std::move(list));
      break;
    }
    case ResponseKind::NoContent:
      // Adds to the reason set above instead of replacing it, and sets no "content", which is how
      // OpenAPI shows an answer without a body.
      out["description"] = out["description"].get<std::string>() + "; the answer has no body";
      break;
    case ResponseKind::Described: {
      // The description names the media type first ("text/event-stream: ...").
      out["description"] = r.response_text;
      nlohmann::ordered_json schema = nlohmann::ordered_json::object();
      // rfind with position 0 can only match at the start, so this is a prefix test. Text that
      // does not begin with this media type is described as a JSON object.
      if (r.response_text.rfind("text/event-stream", 0) == 0) {
        schema["type"] = "string";
        out["content"] = media("text/event-stream", std::move(schema));
      } else {
        schema["type"] = "object";
        out["content"] = media("application/json", std::move(schema));
      }
      break;
    }
  }
  return out;
}

// error_response refers to this name without looking it up among the registered ones, so the
// component registry has to contain it.
constexpr const char* kErrorComponent = "ErrorResponse";
constexpr int kStatusBadRequest = 400;
constexpr int kStatusUnauthorized = 401;
constexpr int kStatusForbidden = 403;
constexpr int kStatusRequestTimeout = 408;
constexpr int kStatusPayloadTooLarge = 413;
constexpr int kStatusUnprocessable = 422;
constexpr int kStatusServiceUnavailable = 503;

nlohmann::ordered_json error_response(const std::string& description) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["description"] = description;
  nlohmann::ordered_json schema = nlohmann::ordered_json::object();
  schema["$ref"] = std::string("#/components/schemas/") + kErrorComponent;
  out["content"] = media("application/json", std::move(schema));
  return out;
}

// The error answers of an operation, each with the error object: the ones
// its row names, those of the layers in front of every route (a path
// parameter that is not valid, a JSON body that cannot be read, a body over
// the route's limit or one that stops arriving, the API switched off; for
// table routes the credential
// and scope checks), and "default" for the server's own refusals (an
// unknown method, a malformed request head).
void add_error_responses(const RouteSpec& r, bool has_scope, nlohmann::ordered_json& responses) {
  // The set drops a status that several rules ask for and hands the codes out in ascending order.
  // For a scoped GET with one path parameter, no body and no errors of its own, that is 400, 401,
  // 403 and 503, followed by "default".
  std::set<int> statuses;
  // The error object is made only to ask which status its kind maps to; its other members are left
  // blank.
  for (ErrorKind k : r.errors) statuses.insert(GatewayError{k, {}, {}, 0}.status());
  if (!r.path_params().empty()) statuses.insert(kStatusBadRequest);
  if (r.request_body == RequestBodyKind::JsonType) {
    statuses.insert(kStatusBadRequest);
    statuses.insert(kStatusUnprocessable);
  }
  // Applies to uploads as well as JSON, since either kind of body can be too large or stop
  // arriving. The two statuses above concern JSON alone.
  if (r.request_body != RequestBodyKind::None) {
    statuses.insert(kStatusPayloadTooLarge);
    statuses.insert(kStatusRequestTimeout);
  }
  statuses.insert(kStatusServiceUnavailable);
  if (has_scope) {
    statuses.insert(kStatusUnauthorized);
    statuses.insert(kStatusForbidden);
  }
  for (int status : statuses) {
    // The successful answer is already in the map under its own code, and writing an error there
    // would replace its schema.
    if (status == r.success_status) continue;
    const std::string line = http_status_line(status);
    responses[std::to_string(status)] = error_response(line.substr(line.find(' ') + 1));
  }
  responses["default"] = error_response("Any other error");
}

// Path-item slots in the order they are written.
constexpr HttpMethod kMethodOrder[] = {HttpMethod::GET, HttpMethod::PUT, HttpMethod::POST, HttpMethod::DELETE,
                                       HttpMethod::PATCH};

// Describes one method of one path. has_scope separates the two route tables: with it the
// operation gets a security requirement and the 401 and 403 answers, without it neither is added
// by this flag.
nlohmann::ordered_json operation(const RouteSpec& r, bool has_scope, const std::set<std::string>& registered) {
  nlohmann::ordered_json op = nlohmann::ordered_json::object();
  op["operationId"] = operation_id(r.method, r.path);
  // Path parameters are declared too: OpenAPI requires every template of the
  // path key to be a declared parameter, and generators rely on it.
  nlohmann::ordered_json params = nlohmann::ordered_json::array();
  for (const auto& name : r.path_params()) {
    nlohmann::ordered_json p = nlohmann::ordered_json::object();
    p["name"] = name;
    p["in"] = "path";
    p["required"] = true;
    nlohmann::ordered_json schema = nlohmann::ordered_json::object();
    schema["type"] = "string";
    p["schema"] = std::move(schema);
    params.push_back(std::move(p));
  }
  // Query parameters follow the path parameters in one shared list, and the key is left out when
  // the list is empty.
  for (auto& q : route_query_parameters(r)) params.push_back(std::move(q));
  if (!params.empty()) op["parameters"] = std::move(params);
  // A JSON request type that is not registered gets no requestBody at all, unlike an answer, where
  // typed falls back to a plain object.
  if (r.request_body == RequestBodyKind::JsonType && registered.count(r.request_text)) {
    nlohmann::ordered_json schema = nlohmann::ordered_json::object();
    schema["$ref"] = "#/components/schemas/" + r.request_text;
    // This local name hides the media function inside the block, so the content object is put
    // together by hand here.
    nlohmann::ordered_json media = nlohmann::ordered_json::object();
    media["schema"] = std::move(schema);
    nlohmann::ordered_json content = nlohmann::ordered_json::object();
    content["application/json"] = std::move(media);
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["content"] = std::move(content);
    body["required"] = true;
    op["requestBody"] = std::move(body);
  } else if (r.request_body == RequestBodyKind::RawUpload) {
    nlohmann::ordered_json schema = nlohmann::ordered_json::object();
    // OpenAPI tools commonly read a string with format "binary" as raw bytes, not as text.
    schema["type"] = "string";
    schema["format"] = "binary";
    nlohmann::ordered_json media = nlohmann::ordered_json::object();
    media["schema"] = std::move(schema);
    nlohmann::ordered_json content = nlohmann::ordered_json::object();
    content["application/octet-stream"] = std::move(media);
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["content"] = std::move(content);
    body["required"] = true;
    op["requestBody"] = std::move(body);
  }
  nlohmann::ordered_json responses = nlohmann::ordered_json::object();
  // Goes in before the errors so that it is written first; add_error_responses then leaves this
  // code alone.
  responses[std::to_string(r.success_status)] = success_response(r, registered);
  add_error_responses(r, has_scope, responses);
  op["responses"] = std::move(responses);
  if (has_scope) {
    nlohmann::ordered_json req = nlohmann::ordered_json::object();
    // The key must equal the name of the security scheme that build_openapi_document registers,
    // because OpenAPI ties the two together by name. The list holds the one scope the route
    // requires.
    req["bearer"] = nlohmann::ordered_json::array({std::string(scope_name(r.scope))});
    op["security"] = nlohmann::ordered_json::array({std::move(req)});
  }
  op["x-corvane-read-only"] = r.read_only;
  op["x-corvane-idempotent"] = r.idempotent;
  op["x-corvane-destructive"] = r.destructive;
  // Written for public routes too, as null, so a reader can tell "no scope needed" from a missing
  // key.
  op["x-corvane-required-scope"] =
      has_scope ? nlohmann::ordered_json(std::string(scope_name(r.scope))) : nlohmann::ordered_json(nullptr);
  return op;
}
}  // namespace

// Derived from method and path alone, so the id stays the same as long as the route does: GET
// "/v1/meetings/:id/transcript" gives "get_v1_meetings_id_transcript". Client generators commonly
// take function names from it, so changing the rule renames them.
std::string operation_id(HttpMethod method, const std::string& path) {
  std::string out = lower_method(method);
  for (const auto& seg : segments(path)) {
    if (seg.empty()) continue;
    const auto first = seg.find_first_not_of(':');
    // Strips all leading colons. A part made of nothing but colons becomes empty and adds only an
    // underscore.
    std::string s = first == std::string::npos ? std::string() : seg.substr(first);
    for (auto& c : s)
      if (c == '-') c = '_';
    out += "_" + s;
  }
  return out;
}

// Turns the router's ":name" into OpenAPI's "{name}": "/v1/meetings/:id" becomes
// "/v1/meetings/{id}". The name between the braces has to agree with the one operation declares as
// a path parameter.
std::string openapi_path(const std::string& path) {
  std::string out;
  bool first = true;
  for (const auto& seg : segments(path)) {
    if (!first) out += "/";
    first = false;
    out += !seg.empty() && seg[0] == ':' ? "{" + seg.substr(1) + "}" : seg;
  }
  return out;
}

// Gives an empty array, not null, for a route without query parameters, so operation can loop over
// the result directly.
nlohmann::ordered_json route_query_parameters(const RouteSpec& spec) {
  nlohmann::ordered_json params = nlohmann::ordered_json::array();
  for (const auto& q : spec.query) {
    nlohmann::ordered_json p = nlohmann::ordered_json::object();
    p["name"] = q.name;
    p["in"] = "query";
    p["required"] = q.required;
    nlohmann::ordered_json schema = nlohmann::ordered_json::object();
    schema["type"] = param_type(q.type);
    p["schema"] = std::move(schema);
    params.push_back(std::move(p));
  }
  return params;
}

nlohmann::ordered_json build_openapi_document(const std::vector<RouteSpec>& public_routes,
                                              const std::vector<RouteSpec>& table) {
  // Has to come before the routes are described, since operation looks up request and answer types
  // in this set of names. The same map is written out further down.
  const auto schemas = build_api_components();
  std::set<std::string> registered;
  for (const auto& [name, _] : schemas) registered.insert(name);

  // path key -> method -> operation; std::map orders the keys by bytes.
  std::map<std::string, std::map<HttpMethod, nlohmann::ordered_json>> paths;
  for (const auto& r : public_routes) paths[openapi_path(r.path)][r.method] = operation(r, false, registered);
  // Runs after the public routes, so if both tables held the same method and path, the scoped
  // operation would replace the public one.
  for (const auto& r : table) paths[openapi_path(r.path)][r.method] = operation(r, true, registered);

  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["openapi"] = "3.1.0";
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["title"] = kApiTitle;
  info["description"] = kApiDescription;
  info["version"] = kServerVersion;
  doc["info"] = std::move(info);
  nlohmann::ordered_json path_items = nlohmann::ordered_json::object();
  for (auto& [key, ops] : paths) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    // The map is ordered by the enumeration's values, so the fixed list decides the written order
    // instead. A method missing from kMethodOrder would be dropped here without a message, so a
    // new one must be added there.
    for (HttpMethod m : kMethodOrder) {
      auto it = ops.find(m);
      // Moves the operation out, which leaves the map's entry hollow; paths is not read again
      // after this loop.
      if (it != ops.end()) item[lower_method(m)] = std::move(it->second);
    }
    path_items[key] = std::move(item);
  }
  doc["paths"] = std::move(path_items);
  nlohmann::ordered_json components = nlohmann::ordered_json::object();
  nlohmann::ordered_json schema_json = nlohmann::ordered_json::object();
  for (const auto& [name, schema] : schemas) schema_json[name] = to_json(schema);
  components["schemas"] = std::move(schema_json);
  nlohmann::ordered_json bearer = nlohmann::ordered_json::object();
  bearer["type"] = "http";
  bearer["scheme"] = "bearer";
  nlohmann::ordered_json schemes = nlohmann::ordered_json::object();
  // This is the name that the "security" entries of the operations refer to, so both must change
  // together.
  schemes["bearer"] = std::move(bearer);
  components["securitySchemes"] = std::move(schemes);
  doc["components"] = std::move(components);
  return doc;
}

// dump throws when a string in the document is not valid UTF-8. The exception is turned into an
// Error here, so callers test the Result instead of catching. The text is indented by two spaces.
Result<std::string> render_openapi_document(const nlohmann::ordered_json& document) {
  try {
    return document.dump(2);
  } catch (const nlohmann::ordered_json::exception& e) {
    return Error::failed(std::string("could not render the API description: ") + e.what());
  }
}

// Builds the whole document anew on each call and keeps nothing between calls.
Result<std::string> openapi_json_text(const Router& router) {
  return render_openapi_document(build_openapi_document(router.public_table(), router.table()));
}

}  // namespace corvane::gateway::api
