/*
 * Turns each request for the gateway into one HTTP exchange and maps the outcome to a value or a
 * ClientError. The public calls fill an Exchange and hand it to send, which builds the HTTP
 * request, has loopback addresses checked by check_local_listener where that applies, and only
 * then sends. Failures come from two sides: from_transport sorts exchanges that broke down,
 * from_status sorts answers of 400 and above. The only state that changes between calls is the
 * unnamed server address, which has to be set before requests start because nothing locks it.
 */
#include "cli/gateway_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "cli/connection.hpp"
#include "cli/local_gateway.hpp"
#include "cli/mcp/manifest.hpp"
#include "cli/tls_pin/fingerprint_store.hpp"
#include "core/http_client.hpp"
#include "core/paths.hpp"
#include "core/records.hpp"
#include "core/unicode_text.hpp"

namespace corvane::cli {

using json = nlohmann::ordered_json;

namespace {

constexpr long kMaxRedirects = 5;
constexpr std::size_t kErrorMessageChars = 2000;

// One request before its CallOptions are applied. The token is a pointer to the caller's optional,
// not a copy, so an Exchange must not outlive the call that built it; a null pointer and an empty
// optional both mean that no credential is sent. Set json_body or file, not both: send adds a
// Content-Type header for each.
struct Exchange {
  std::string method;
  std::string url;
  const std::optional<std::string>* token = nullptr;
  std::optional<std::string> json_body;  // compact text
  std::optional<std::filesystem::path> file;
  std::uint64_t seconds = 10;
  std::size_t max_body = kMaxTextBytes;
};

Exchange exchange(std::string method, const std::string& url, const std::optional<std::string>& token,
                  std::uint64_t seconds) {
  Exchange x;
  x.method = std::move(method);
  x.url = url;
  x.token = &token;
  x.seconds = seconds;
  return x;
}

std::chrono::milliseconds limit_of(std::uint64_t seconds) {
  // A limit of zero would mean "none" to the HTTP library; it means "at once" here.
  constexpr std::uint64_t kMaxSeconds = 10ull * 365 * 24 * 3600;
  // Capping before the multiplication keeps the product from overflowing: a huge value becomes
  // 315,360,000 seconds, or 315,360,000,000 ms. 10 seconds gives 10,000 ms, and 0 gives 1 ms.
  return std::chrono::milliseconds(std::max<std::uint64_t>(1, std::min(seconds, kMaxSeconds) * 1000));
}

// Whether a failed exchange ended because the peer refused, reset or
// aborted the connection before any answer: the HTTP library names the
// system's error in its text ("Recv failure: Connection reset by peer").
bool connection_dropped(const std::string& message) {
  for (const int code : {ECONNRESET, ECONNABORTED, ECONNREFUSED})
    if (message.find(std::strerror(code)) != std::string::npos) return true;
  return false;
}

// The kind chosen here decides the exit status, so Connect (3) is kept for cases where no server
// was reached. ErrorKind alone does not tell a failed TLS handshake from a missing server, or an
// oversized answer from another read error; the message prefixes do, and they must stay in step
// with the HTTP client's wording.
ClientError from_transport(const Error& e) {
  switch (e.kind) {
    case ErrorKind::TimedOut:
      return {ClientErrorKind::Timeout, 0, e.message};
    case ErrorKind::Unavailable:
      // A failed TLS handshake is not a missing server.
      if (e.message.rfind("SSL connect error", 0) == 0) return ClientError::other(e.message);
      return {ClientErrorKind::Connect, 0, e.message};
    case ErrorKind::Io:
      if (e.message.rfind("response body exceeds", 0) == 0) return ClientError::other("invalid response body: " + e.message);
      return ClientError::other(e.message);
    case ErrorKind::Cancelled:
      return ClientError::other("request cancelled");
    case ErrorKind::Failed:
      // No answer began (a broken answer is Io): a dropped connection is no connection.
      if (connection_dropped(e.message)) return {ClientErrorKind::Connect, 0, e.message};
      return ClientError::other(e.message);
    default:
      return ClientError::other(e.message);
  }
}

// "scheme://host:port" of a URL, without credentials, path or query.
std::string address_of(const std::string& url) {
  const auto scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::string authority = url.substr(start, end - start);
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  return url.substr(0, start) + authority;
}

// Picks the message from the best source that is not blank: the JSON member error.message, then
// the start of the raw body, then the reason phrase of the status. Each type is tested before it
// is read, so an answer of any other JSON shape falls through to the raw body instead of throwing.
ClientError from_status(const HttpResponse& r) {
  const std::string body = text::utf8_lossy(r.body);
  std::string message;
  const json parsed = parse_json_or_null(body);
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_object() &&
      parsed["error"].contains("message") && parsed["error"]["message"].is_string()) {
    message = std::string(text::trim(parsed["error"]["message"].get<std::string>()));
  }
  if (message.empty()) {
    const std::string_view trimmed = text::trim(body);
    // The limit counts characters, and the helper turns it into a byte length, so the cut does not
    // split a multi-byte UTF-8 character.
    message = std::string(trimmed.substr(0, text::prefix_bytes_for_chars(trimmed, kErrorMessageChars)));
  }
  if (message.empty()) {
    const std::string line = http_status_line(r.status);
    // Keeps what follows the first space. Without a space, find returns npos, npos + 1 wraps to 0,
    // and the whole line is kept.
    message = line.substr(line.find(' ') + 1);
  }
  const auto status = static_cast<std::uint16_t>(r.status);
  if (r.status == 401 || r.status == 403) return {ClientErrorKind::Denied, status, message};
  return {ClientErrorKind::Http, status, message};
}

// The scope the API description names for this request's route, if any.
std::optional<std::string> route_scope(const std::string& method, const std::string& url) {
  const auto scheme = url.find("://");
  const std::size_t path_at = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (path_at == std::string::npos) return std::nullopt;
  // With no query or fragment the count is npos - path_at, still far past the end, and substr
  // clamps it to the rest of the URL.
  const std::string path = url.substr(path_at, url.find_first_of("?#", path_at) - path_at);
  // Splits on '/' and drops empty pieces, so "/v1//meetings/" gives "v1" and "meetings". The
  // pieces are views into the argument, which is why path is a named local that lives as long as
  // have.
  auto segments = [](std::string_view p) {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < p.size();) {
      const auto slash = p.find('/', i);
      const auto end = slash == std::string_view::npos ? p.size() : slash;
      if (end > i) out.push_back(p.substr(i, end - i));
      i = end + 1;
    }
    return out;
  };
  const auto have = segments(path);
  // Parsed on the first call that gets this far and then shared; C++ makes this initialization
  // safe when several threads arrive at once, and the manifest is const afterwards.
  static const mcp::ApiManifest manifest = mcp::parse_api_manifest();
  for (const auto& op : manifest) {
    if (op.method != method || !op.required_scope) continue;
    const auto want = segments(op.path);
    // The gateway may sit below a path prefix: the route is the URL's tail.
    if (want.size() > have.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < want.size() && same; ++i) {
      const auto& w = want[i];
      // Compares from the right-hand end. With "/gw/v1/meetings/42" against "/v1/meetings/{id}",
      // have holds 4 segments and want 3, so the offset is 1 and "gw" is ignored; "{id}" accepts
      // "42" because a segment in braces matches any value. The first operation that fits decides
      // the scope, so manifest order counts where routes overlap.
      same = (w.size() > 1 && w.front() == '{' && w.back() == '}') || w == have[have.size() - want.size() + i];
    }
    if (same) return std::string(mcp::scope_name(*op.required_scope));
  }
  return std::nullopt;
}

// A refusal for want of a scope says which scope the command needs, and
// that the program's built-in local key only reads.
void explain_missing_scope(ClientError& e, const Exchange& x, const HttpResponse& r) {
  // Appends to the message from_status has already built, so it must run after it. Other refusals,
  // such as a 403 without the code "insufficient_scope", keep their message unchanged.
  if (r.status != 403) return;
  const json parsed = parse_json_or_null(text::utf8_lossy(r.body));
  if (!parsed.is_object() || !parsed.contains("error") || !parsed["error"].is_object() ||
      parsed["error"].value("code", json()) != "insufficient_scope")
    return;
  const auto scope = route_scope(x.method, x.url);
  if (scope) e.message += fmt::format(": this needs the \"{}\" scope", *scope);
  bool builtin = false;
  // If the key file has no path or cannot be read, builtin stays false and the advice falls back
  // to granting the scope to the current key.
  if (x.token && *x.token)
    if (auto path = gateway_token_path())
      if (auto file = read_token_file(*path)) builtin = *file == **x.token;
  e.message += builtin ? "; the built-in local key only reads. Create a key with that scope in Corvane Pro > Settings > "
                         "Integrations and pass it with --token-file or CORVANE_PRO_TOKEN"
                       : "; grant it to this key in Corvane Pro > Settings > Integrations";
}

// A function-local static, so it exists from its first use whatever the order of static
// initialization. It is handed out by reference without a lock: write it before any other thread
// sends. Empty means that no unnamed address was set.
std::string& unnamed_server() {
  static std::string server;
  return server;
}

// Reads the key file anew on each call, so a key replaced while the program runs is recognized. A
// blank token is turned away first and so never counts as the built-in key.
bool is_builtin_key(const std::optional<std::string>& token) {
  if (!token || text::trim(*token).empty()) return false;
  auto path = gateway_token_path();
  if (!path) return false;
  auto file = read_token_file(*path);
  return file && *file == text::trim(*token);
}

// Whether this request may go only to the desktop program's own gateway.
bool for_own_gateway_only(const Exchange& x) {
  const bool https = x.url.size() >= 8 && text::ascii_lower(std::string_view(x.url).substr(0, 8)) == "https://";
  if (https || !is_loopback_server(x.url)) return false;  // elsewhere the certificate or the user decides
  const std::string& unnamed = unnamed_server();
  // Two separate reasons to check the listener: the user did not name the address, or the request
  // carries the built-in key. The second holds even for a loopback address given by the user,
  // since that key is meant for one program only.
  if (!unnamed.empty() && x.url.rfind(unnamed, 0) == 0) return true;
  return x.token && is_builtin_key(*x.token);
}

// Nothing when the request may go out (and where to connect); otherwise the
// error that takes its place.
std::optional<ClientError> refuse_foreign_listener(const Exchange& x, HttpRequest& r) {
  // Fails closed: only the Gateway verdict, or a request that needs no check, lets the request
  // out. Nothing becomes Connect and Other becomes NotGateway, both with exit status 3, while
  // Unverified becomes a plain error with status 1.
  if (!for_own_gateway_only(x)) return std::nullopt;
  const ListenerCheck check = check_local_listener(x.url);
  const bool keyed = x.token && *x.token;
  const std::string withheld = keyed ? "the key was not sent" : "nothing was sent";
  switch (check.listener) {
    case LocalListener::Gateway:
      // Ties the connection to the address that was checked. Otherwise "localhost" would be
      // resolved again while connecting and could lead to the other loopback address.
      r.connect_address = check.connect_address;
      return std::nullopt;
    case LocalListener::Nothing:
      return ClientError{ClientErrorKind::Connect, 0, address_of(x.url)};
    case LocalListener::Other:
      return ClientError{
          ClientErrorKind::NotGateway, 0,
          fmt::format("Something else is listening on {}: it is not Corvane Pro's gateway, so {}. Start Corvane Pro "
                      "with its local API on (Corvane Pro > Settings > Integrations), or name the gateway's address "
                      "with --server",
                      check.where, withheld)};
    case LocalListener::Unverified:
      break;
  }
  return ClientError::other(fmt::format(
      "cannot tell whether the program listening on {} is Corvane Pro's gateway (/proc/net/tcp cannot be read), so {}",
      check.where, withheld));
}

// Every public call passes through here. The order matters near the end: the listener check may
// write connect_address into the request, so it must come before the client sends it, and a
// refusal returns before any byte leaves.
ClientResult<HttpResponse> send(const Exchange& x, const CallOptions& options) {
  auto client = shared_http_client();
  if (!client) return ClientError::other(client.error().message);
  HttpRequest r;
  r.method = x.method;
  r.url = x.url;
  r.headers.emplace_back("X-Corvane-Client-Version", kVersion);
  if (x.token && *x.token) r.headers.emplace_back("Authorization", "Bearer " + **x.token);
  if (x.json_body) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = *x.json_body;
  }
  if (x.file) {
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.body_file = x.file;
  }
  r.timeout = limit_of(x.seconds);
  r.max_redirects = kMaxRedirects;
  r.ignore_proxy_env = true;
  r.fresh_connection = true;
  r.max_body_bytes = options.max_answer_bytes.value_or(x.max_body);
  // The lambda copies the pointer, not the flag, so the caller must keep the atomic alive until
  // the call returns.
  if (options.cancel) r.cancelled = [c = options.cancel] { return c->load(); };
  // A fingerprint given by the caller takes precedence, and the store is not consulted then;
  // pairing depends on this because its fingerprint is not saved yet.
  if (x.url.rfind("https://", 0) == 0) r.pinned_sha256 = options.pin ? options.pin : tls_pin::pinned_fingerprint_for(x.url);
  if (auto refused = refuse_foreign_listener(x, r)) return *refused;
  auto resp = (*client)->send(r);
  if (!resp) {
    ClientError e = from_transport(resp.error());
    if (e.kind == ClientErrorKind::Connect) e.message = address_of(x.url);  // the text names where it tried
    return e;
  }
  if (resp->status >= 400) {
    ClientError e = from_status(*resp);
    explain_missing_scope(e, x, *resp);
    return e;
  }
  return std::move(resp).value();
}

// POST, PUT, PATCH and uploads: empty answers read as null.
ClientResult<json> read_json_answer(ClientResult<HttpResponse> sent) {
  if (!sent) return std::move(sent).error();
  std::string body = text::utf8_lossy(sent->body);
  sent->body = std::string();  // the answer is held once, not twice, while it is parsed
  // An answer without a body, such as 204 No Content, is a success here and must not reach the
  // parser, since empty text is not valid JSON.
  if (text::trim(body).empty()) return json(nullptr);
  auto parsed = parse_json_bounded(body);
  if (!parsed) return ClientError::other("invalid response body: " + parsed.error().message);
  return std::move(parsed).value();
}

ClientResult<json> send_json(const std::string& method, const std::string& url, const std::optional<std::string>& token,
                             const json& body, std::uint64_t seconds, const CallOptions& options) {
  Exchange x = exchange(method, url, token, seconds);
  x.json_body = compact(body);
  return read_json_answer(send(x, options));
}

}  // namespace

// Only Connect, Denied and Http wrap the message. Other and NotGateway already carry a full
// sentence, and Timeout drops the transport's text for a fixed one.
std::string ClientError::text() const {
  switch (kind) {
    case ClientErrorKind::Timeout: return "request timed out";
    case ClientErrorKind::Connect:
      if (message.empty()) return "cannot connect to server";
      // The three usual causes, each with what to do about it.
      return fmt::format(
          "cannot connect to server at {}: is the Corvane Pro desktop program running, with its local API switched "
          "on (Corvane Pro > Settings > Integrations)? If it listens on another port, say so with --server or "
          "CORVANE_PRO_SERVER",
          message);
    case ClientErrorKind::Denied: return fmt::format("access denied (HTTP {}): {}", status, message);
    case ClientErrorKind::Http: return fmt::format("server returned HTTP {}: {}", status, message);
    case ClientErrorKind::Other:
    case ClientErrorKind::NotGateway: break;
  }
  return message;
}

int exit_status_for(const ClientError& error) {
  switch (error.kind) {
    case ClientErrorKind::Timeout: return 2;
    case ClientErrorKind::Connect:
    case ClientErrorKind::NotGateway: return 3;
    case ClientErrorKind::Denied: return 4;
    case ClientErrorKind::Http:
    case ClientErrorKind::Other: break;
  }
  return 1;
}

void set_unnamed_server(std::string base_url) { unnamed_server() = std::move(base_url); }

// Unlike the sending calls, a GET has no shortcut for an empty body: it goes to the parser like
// any other, because a caller that asked for data needs a value.
ClientResult<json> get_json(const std::string& url, const std::optional<std::string>& token, std::uint64_t seconds,
                            const CallOptions& options) {
  Exchange x = exchange("GET", url, token, seconds);
  auto sent = send(x, options);
  if (!sent) return std::move(sent).error();
  auto parsed = parse_json_bounded(sent->body);
  if (!parsed) return ClientError::other("invalid response body: Failed to read JSON: " + parsed.error().message);
  return std::move(parsed).value();
}

ClientResult<std::string> get_text(const std::string& url, const std::optional<std::string>& token,
                                   std::uint64_t seconds, const CallOptions& options) {
  Exchange x = exchange("GET", url, token, seconds);
  auto sent = send(x, options);
  if (!sent) return std::move(sent).error();
  return text::utf8_lossy(sent->body);
}

ClientResult<json> post_json(const std::string& url, const std::optional<std::string>& token, const json& body,
                             std::uint64_t seconds, const CallOptions& options) {
  return send_json("POST", url, token, body, seconds, options);
}

ClientResult<json> put_json(const std::string& url, const std::optional<std::string>& token, const json& body,
                            std::uint64_t seconds, const CallOptions& options) {
  return send_json("PUT", url, token, body, seconds, options);
}

ClientResult<json> patch_json(const std::string& url, const std::optional<std::string>& token, const json& body,
                              std::uint64_t seconds, const CallOptions& options) {
  return send_json("PATCH", url, token, body, seconds, options);
}

// Success depends on the status alone; a body in the answer is read within the usual limit but not
// looked at.
ClientResult<Unit> delete_path(const std::string& url, const std::optional<std::string>& token, std::uint64_t seconds,
                               const CallOptions& options) {
  Exchange x = exchange("DELETE", url, token, seconds);
  auto sent = send(x, options);
  if (!sent) return std::move(sent).error();
  return Unit{};
}

ClientResult<json> upload_file(const std::string& url, const std::optional<std::string>& token,
                               const std::filesystem::path& file, std::uint64_t seconds, const CallOptions& options) {
  Exchange x = exchange("POST", url, token, seconds);
  x.file = file;
  return read_json_answer(send(x, options));
}

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "." and ".." as a whole segment would be resolved away before sending
  // ("meetings delete .." must never become DELETE /v1/): their dots are encoded.
  if (text == "." || text == "..") return text == "." ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(text.size());
  // The unsigned type is needed: where char is signed, a byte such as 0xC3 would be negative and
  // index outside kHex. Here it gives 0xC and 0x3, so "a/ü" in UTF-8 becomes "a%2F%C3%BC".
  // Encoding '/' keeps the text within one path segment.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// A valid text "null" gives the same result as a failed parse, so use this only where the two may
// be treated alike.
json parse_json_or_null(std::string_view text) {
  auto parsed = parse_json_bounded(text);
  return parsed ? std::move(parsed).value() : json(nullptr);
}

// The client prints and sends JSON with its keys sorted, whatever order the
// gateway answered in; written straight from the value, without a sorted copy.
std::string compact(const json& value) { return sorted_json_text(value); }

std::string pretty(const json& value) { return sorted_json_text(value, 2); }

}  // namespace corvane::cli
