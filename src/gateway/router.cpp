/*
 * Matches a request path against registered patterns and runs the handler of the best one. Adding
 * a route checks its pattern and splits it into segments once; handle splits the request path the
 * same way and compares piece by piece. Public patterns are tried first and bypass authentication,
 * scope check and audit; the rest pass through the layers. The body limit and streaming lookups
 * walk the tables in the same order, so they speak of the route handle will pick. There is no
 * lock, so routes and layers must be set before requests are served.
 */
#include "gateway/router.hpp"

#include <stdexcept>

#include "core/web_url.hpp"
#include "gateway/extract.hpp"

namespace corvane::gateway {

std::string_view method_name(HttpMethod m) {
  switch (m) {
    case HttpMethod::GET: return "GET";
    case HttpMethod::POST: return "POST";
    case HttpMethod::PUT: return "PUT";
    case HttpMethod::PATCH: return "PATCH";
    case HttpMethod::DELETE: return "DELETE";
  }
  return "GET";
}

namespace {
// Keeps empty pieces: "/a/b" gives {a, b}, "/a/" gives {a, ""} and "/" gives {""}. A path without
// a leading slash gives no segments, which matches no route.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path[0] != '/') return out;
  std::size_t start = 1;
  for (;;) {
    std::size_t p = path.find('/', start);
    out.emplace_back(path.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A continuation byte
    // in lead position, such as 0x80, fits no case and gives 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // Each following byte must have the form 10xxxxxx; the length check above keeps the index
    // inside the text.
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

// HEAD is served by the GET route. An unknown method gives nullopt rather than an error, so a
// known path can still answer 405.
std::optional<HttpMethod> parse_method(std::string_view m) {
  if (m == "GET" || m == "HEAD") return HttpMethod::GET;
  if (m == "POST") return HttpMethod::POST;
  if (m == "PUT") return HttpMethod::PUT;
  if (m == "PATCH") return HttpMethod::PATCH;
  if (m == "DELETE") return HttpMethod::DELETE;
  return std::nullopt;
}
}  // namespace

// The names without their colon, in path order: "/keys/:id/hosts/:host" gives {id, host}.
std::vector<std::string> RouteSpec::path_params() const {
  std::vector<std::string> out;
  for (const auto& s : split_path(path))
    if (!s.empty() && s[0] == ':') out.push_back(s.substr(1));
  return out;
}

void Router::check_path(const std::string& path) {
  auto segs = split_path(path);
  if (segs.empty()) throw std::logic_error("route path must start with '/': " + path);
  // Only the root "/" may have an empty segment; "/a//b" and "/a/" are refused at registration.
  for (const auto& s : segs)
    if (s.empty() && path != "/") throw std::logic_error("route path has an empty segment: " + path);
}

void Router::add_public(HttpMethod method, std::string path, Handler handler, std::uint64_t max_body) {
  check_path(path);
  for (const auto& e : public_)
    if (e.method == method && e.path == path) throw std::logic_error("duplicate public route " + path);
  // No scope is stored, and streams_body stays false for a public entry.
  public_.push_back({method, path, split_path(path), std::move(handler), std::nullopt, max_body});
}

void Router::add_public(RouteSpec spec) {
  // Registers before the spec is moved from; if this throws, the description table stays as it
  // was.
  add_public(spec.method, spec.path, spec.handler, spec.max_body);
  public_table_.push_back(std::move(spec));
}

void Router::add_route(RouteSpec spec) {
  check_path(spec.path);
  for (const auto& e : protected_)
    if (e.method == spec.method && e.path == spec.path) throw std::logic_error("duplicate route " + spec.path);
  protected_.push_back(
      {spec.method, spec.path, split_path(spec.path), spec.handler, spec.scope, spec.max_body, spec.streams_body});
  table_.push_back(std::move(spec));
}

// Returns the entries of one pattern, one per method, or nothing. The pointers lead into the given
// vector and hold only until a route is added to it.
std::vector<const Router::Entry*> Router::match(const std::vector<Entry>& entries, std::string_view path,
                                                std::map<std::string, std::string>& params, bool& bad_param) const {
  auto segs = split_path(path);
  // Static segments win over parameters: compare patterns by where their
  // first parameter appears.
  const Entry* best = nullptr;
  std::vector<bool> best_key;
  for (const auto& e : entries) {
    if (e.segments.size() != segs.size()) continue;
    bool ok = true;
    std::vector<bool> key;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      const auto& pat = e.segments[i];
      if (!pat.empty() && pat[0] == ':') {
        // A parameter needs text: "/keys/" does not match "/keys/:id".
        ok = !segs[i].empty();
        key.push_back(false);
      } else {
        ok = pat == segs[i];
        key.push_back(true);
      }
    }
    if (!ok) continue;
    // Keys compare from the left, true above false: for "/a/b", the pattern "/a/:x" (true, false)
    // beats "/:x/b" (false, true). On a tie the earlier entry stays.
    if (!best || key > best_key) {
      best = &e;
      best_key = key;
    }
  }
  std::vector<const Entry*> out;
  if (!best) return out;
  // Grouped by the pattern's exact text, so all methods of one path must spell its parameters
  // alike.
  for (const auto& e : entries)
    if (e.path == best->path) out.push_back(&e);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const auto& pat = best->segments[i];
    if (!pat.empty() && pat[0] == ':') {
      // Decoded only after splitting, so an encoded slash (%2F) stays inside its parameter and
      // cannot add a segment.
      auto dec = percent_decode(segs[i], false);
      if (!dec || !valid_utf8(*dec)) bad_param = true;
      else params[pat.substr(1)] = *dec;
    }
  }
  return out;
}

namespace {
constexpr const char* kBadParamMessage = "Invalid URL: path parameter is not valid UTF-8";

// A body over its route's limit is not read (Server); every route answers it
// alike, before its handler runs.
std::optional<HttpResponse> refuse_unread_body(const HttpRequest& req) {
  if (!req.body_too_large) return std::nullopt;
  return GatewayError::payload_too_large("Failed to buffer the request body: length limit exceeded").into_response();
}

std::string allow_header(const std::vector<HttpMethod>& methods) {
  std::string out;
  auto add = [&](std::string_view m) {
    if (!out.empty()) out += ",";
    out += m;
  };
  for (auto m : methods) {
    add(method_name(m));
    // GET and POST together give "GET,HEAD,POST".
    if (m == HttpMethod::GET) add("HEAD");
  }
  return out;
}

// A path served with other methods: the error object, and Allow naming them.
HttpResponse method_not_allowed(const std::vector<HttpMethod>& allowed) {
  const std::string allow = allow_header(allowed);
  HttpResponse r = GatewayError::method_not_allowed("Method not allowed: this path answers " + allow).into_response();
  r.headers.set("Allow", allow);
  return r;
}
}  // namespace

HttpResponse Router::handle(HttpRequest& req) const {
  auto method = parse_method(req.method);
  std::map<std::string, std::string> params;
  bool bad_param = false;

  // Public routes first.
  auto pub = match(public_, req.path, params, bad_param);
  // A public pattern that matches settles the request, even with a wrong method: it answers 405
  // and the protected table is not consulted.
  if (!pub.empty()) {
    if (bad_param) return GatewayError::bad_request(kBadParamMessage).into_response();
    std::vector<HttpMethod> allowed;
    for (const Entry* e : pub) {
      allowed.push_back(e->method);
      if (method && e->method == *method) {
        if (auto refused = refuse_unread_body(req)) return std::move(*refused);
        req.path_params = params;
        return e->handler(req);
      }
    }
    return method_not_allowed(allowed);
  }

  // Everything else passes authentication, also unknown paths.
  if (layers_.authenticate) {
    if (auto rejection = layers_.authenticate(req)) return std::move(*rejection);
  }
  params.clear();
  bad_param = false;
  auto prot = match(protected_, req.path, params, bad_param);
  // Comes after authentication, so a rejected caller cannot tell unknown paths from existing ones.
  // This answer is not audited.
  if (prot.empty()) return GatewayError::not_found().into_response();

  HttpResponse resp;
  const Entry* target = nullptr;
  std::vector<HttpMethod> allowed;
  for (const Entry* e : prot) {
    // The loop goes on after a hit, so that the Allow list is complete for a 405.
    allowed.push_back(e->method);
    if (method && e->method == *method) target = e;
  }
  if (bad_param) {
    resp = GatewayError::bad_request(kBadParamMessage).into_response();
  } else if (!target) {
    resp = method_not_allowed(allowed);
  } else {
    std::optional<HttpResponse> denied;
    if (layers_.require_scope && target->scope) denied = layers_.require_scope(req, *target->scope);
    // Scope comes first: a caller without it gets that refusal even when the body is also too
    // large.
    if (!denied) denied = refuse_unread_body(req);
    if (denied) {
      resp = std::move(*denied);
    } else {
      req.path_params = params;
      resp = target->handler(req);
    }
  }
  if (layers_.audit) {
    auto audit = layers_.audit;
    // The request outlives a deferred answer only through this copy.
    auto copy = std::make_shared<HttpRequest>();
    // Just these three fields reach the audit; one that needs more of the request must have it
    // copied here.
    copy->method = req.method;
    copy->path = req.path;
    copy->auth = req.auth;
    on_final(resp, [audit, copy](HttpResponse& r) { audit(*copy, r); });
  }
  return resp;
}

// HEAD gets the limit of the GET route. A known path with another method falls to the default.
std::uint64_t Router::max_body_for(std::string_view method, std::string_view path) const {
  auto m = parse_method(method);
  std::map<std::string, std::string> params;
  bool bad = false;
  for (const auto* set : {&public_, &protected_}) {
    auto found = match(*set, path, params, bad);
    for (const Entry* e : found)
      if (m && e->method == *m) return e->max_body;
    // Stops at a public match even without the method, as handle does, so a protected route's
    // limit is not used by mistake.
    if (!found.empty()) break;
  }
  return 2097152;
}

bool Router::streams_body_for(std::string_view method, std::string_view path) const {
  auto m = parse_method(method);
  std::map<std::string, std::string> params;
  bool bad = false;
  for (const auto* set : {&public_, &protected_}) {
    auto found = match(*set, path, params, bad);
    for (const Entry* e : found)
      if (m && e->method == *m) return e->streams_body;
    if (!found.empty()) break;
  }
  return false;
}

}  // namespace corvane::gateway
