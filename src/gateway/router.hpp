#pragma once
// The route table and the router built from it. Later areas add their rows
// to the table; the router and the API description read the same table.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gateway/error.hpp"
#include "gateway/http.hpp"

namespace corvane::gateway {

enum class HttpMethod : std::uint8_t { GET = 0, POST = 1, PUT = 2, PATCH = 3, DELETE = 4 };
std::string_view method_name(HttpMethod m);

enum class RequestBodyKind : std::uint8_t { None, JsonType, Described, RawUpload };
enum class ResponseKind : std::uint8_t { JsonType, JsonList, NoContent, Described };
enum class ParamType : std::uint8_t { String = 0, Integer = 1, Boolean = 2 };

struct QueryParamSpec {
  std::string name;
  ParamType type = ParamType::String;
  bool required = false;
};

// One row of the route table.
struct RouteSpec {
  HttpMethod method = HttpMethod::GET;
  std::string path;  // ":name" segments are parameters
  Scope scope = Scope::Read;
  Handler handler;
  // Read by the API description only.
  RequestBodyKind request_body = RequestBodyKind::None;
  std::string request_text;
  ResponseKind response = ResponseKind::JsonType;
  std::string response_text;
  int success_status = 200;  // the status of a successful answer
  std::vector<QueryParamSpec> query;
  std::vector<ErrorKind> errors;
  bool read_only = false;
  bool idempotent = false;
  bool destructive = false;
  // Largest body the server reads for this route (JSON routes: 2 MiB).
  std::uint64_t max_body = 2097152;
  // The body is not read before the handler runs: the handler pulls it from
  // HttpRequest::body_reader (raw uploads), up to `max_body` bytes.
  bool streams_body = false;

  std::vector<std::string> path_params() const;
};

// The layers the router puts around table routes, in the order
// authentication, audit, scope check (outside in).
struct RouterLayers {
  // Validates the caller and sets req.auth; a rejection answer stops the request.
  std::function<std::optional<HttpResponse>(HttpRequest&)> authenticate;
  // Sees every answer of a matched table path (also 405), after it is final.
  std::function<void(const HttpRequest&, HttpResponse&)> audit;
  // Per-route scope and reach check.
  std::function<std::optional<HttpResponse>(HttpRequest&, Scope)> require_scope;
};

class Router {
 public:
  // Routes registered without authentication (health, pairing).
  void add_public(HttpMethod method, std::string path, Handler handler, std::uint64_t max_body = 2097152);
  // The same with the route's description (its scope is ignored: none).
  void add_public(RouteSpec spec);
  const std::vector<RouteSpec>& public_table() const { return public_table_; }
  // Adds a table row; a second row with the same method and path, or a
  // malformed path, throws std::logic_error (a programming error).
  void add_route(RouteSpec spec);
  const std::vector<RouteSpec>& table() const { return table_; }
  void set_layers(RouterLayers layers) { layers_ = std::move(layers); }

  // Serves one request (the outer hardening layers are the caller's).
  HttpResponse handle(HttpRequest& req) const;
  // Body limit for the route the request will reach (2 MiB when none).
  std::uint64_t max_body_for(std::string_view method, std::string_view path) const;
  // Whether that route pulls its body itself.
  bool streams_body_for(std::string_view method, std::string_view path) const;

 private:
  struct Entry {
    HttpMethod method;
    std::string path;
    std::vector<std::string> segments;
    Handler handler;
    std::optional<Scope> scope;  // none for public routes
    std::uint64_t max_body;
    bool streams_body = false;
  };
  // Entries of the best-matching path pattern, with the decoded parameters.
  std::vector<const Entry*> match(const std::vector<Entry>& entries, std::string_view path,
                                  std::map<std::string, std::string>& params, bool& bad_param) const;
  static void check_path(const std::string& path);

  std::vector<Entry> public_;
  std::vector<Entry> protected_;
  std::vector<RouteSpec> table_;
  std::vector<RouteSpec> public_table_;
  RouterLayers layers_;
};

}  // namespace corvane::gateway
