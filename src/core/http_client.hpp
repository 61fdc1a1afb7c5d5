#pragma once
// The shared outgoing HTTP client (libcurl underneath). One per process,
// built on first use; every request it sends has a total time limit of 10 s,
// counted from sending (name resolution, connecting and TLS included) until
// the response body has been read to the end.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace corvane {

// Credentials: a header named Authorization or Cookie, or one whose name
// ends in "api-key", or a user name in the URL. Such a request goes to a
// plain http:// URL directly, never through the environment's proxy (it would
// read them in clear), and send() follows its redirects without them. Loopback
// addresses (127.0.0.0/8, ::1, localhost) never go through a proxy.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty (or when the method is POST/PUT/PATCH)
  // For send(): this request's own total time limit in place of the client's
  // (0: no total limit).
  std::optional<std::chrono::milliseconds> timeout;
  // For send(): asked while the request is under way (at least about once a
  // second); answering true abandons it with a Cancelled error. Called on the
  // sending thread; must not block. (stream() asks its handlers instead.)
  std::function<bool()> cancelled;
  // For send(): connect to this IP address instead of resolving the URL's
  // host (the Host header and TLS keep the host name); no lookup is made and
  // no proxy is used.
  std::optional<std::string> connect_address;
  bool follow_redirects = true;  // for send()
  // Redirects followed at most (send and stream).
  long max_redirects = 10;
  // TLS trust by pin (send and stream): the server is trusted exactly when
  // the SHA-256 of its leaf certificate's DER bytes equals these 64 hex
  // digits (any case). Chain, host name and validity dates are then not
  // checked; the handshake signatures still are, so the server must hold the
  // certificate's key. TLS 1.2 and newer, a fresh connection and no session
  // resumption. A mismatch fails the request (Failed) with "pinned cert
  // fingerprint mismatch: expected X, got Y" at the end of its message.
  std::optional<std::string> pinned_sha256;
  // Proxy settings of the environment (http_proxy and the like) are ignored.
  bool ignore_proxy_env = false;
  // A connection of its own, closed after the request (send and stream).
  bool fresh_connection = false;
  // For send(): the body is read from this file while it is sent, in place
  // of `body` (POST, or any other method as an upload); an unreadable file
  // fails the request (Io) before anything is sent.
  std::optional<std::filesystem::path> body_file;
  // For send(): the most body bytes kept (0: no limit); a longer answer
  // fails (Io) with "response body exceeds N bytes".
  std::size_t max_body_bytes = 0;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One part of a multipart/form-data body (RFC 7578).
struct FormPart {
  std::string name;
  std::string value;
  std::string filename;      // a file part when not empty
  std::string content_type;  // written only when not empty
};
// The body and its Content-Type header value ("multipart/form-data; boundary=...").
// The boundary is random and checked not to occur in any part.
struct MultipartBody {
  std::string content_type;
  std::string body;
};
MultipartBody encode_multipart(const std::vector<FormPart>& parts);

// How a streamed transfer (downloads) is bounded: no total time limit, but a
// limit on connecting and on a stall (no byte received for that long).
struct HttpStreamLimits {
  std::chrono::milliseconds connect{30'000};
  std::chrono::seconds stall{30};  // whole seconds; at least 1
  std::chrono::milliseconds total{0};  // the whole exchange; 0: no limit
};

// What a streamed transfer tells its caller, on the calling thread.
struct HttpStreamHandlers {
  // Once, when the final response (after redirects) has its headers: the
  // status, the headers and the declared body length. Return false to end
  // the transfer (it then fails with Cancelled).
  std::function<bool(long status, const std::vector<std::pair<std::string, std::string>>& headers,
                     std::optional<std::uint64_t> content_length)>
      on_response;
  // Each piece of the body in order. Return false to end the transfer (Cancelled).
  std::function<bool(std::string_view piece)> on_data;
  // Asked about once a second and at every piece, also while connecting or
  // waiting; true ends the transfer (Cancelled). Unset: never.
  std::function<bool()> cancelled;
};

class HttpClient {
 public:
  // Builds a client; fails when the library cannot be set up.
  [[nodiscard]] static Result<std::shared_ptr<HttpClient>> create(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::chrono::milliseconds timeout() const { return timeout_; }
  // Blocking; safe to call from several threads at once (connections are
  // shared). A response of any status is a success; a transport failure
  // carries the HTTP library's description and is TimedOut when the time
  // limit ran out, Cancelled when the request's `cancelled` asked to stop,
  // Unavailable when no connection could be made (refused, unknown host, TLS
  // handshake), Io when the answer began but could not be read to its end,
  // else Failed.
  [[nodiscard]] Result<HttpResponse> send(const HttpRequest& request) const;

  // Blocking streamed request (downloads, streamed replies; GET unless the
  // request names another method): the body goes to the handlers piece by
  // piece and is never held whole. Ignores the client's time limit and uses
  // `limits` instead. Redirects are followed (http and https only); an
  // "Authorization" header is sent to the first host only, never to the host
  // of a redirect. The value is the final status; failures as for send(), and
  // Cancelled when a handler or `cancelled` ended the transfer.
  [[nodiscard]] Result<long> stream(const HttpRequest& request, const HttpStreamHandlers& handlers,
                                    const HttpStreamLimits& limits = {}) const;

 private:
  struct Impl;
  HttpClient(std::chrono::milliseconds timeout, std::unique_ptr<Impl> impl);
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Impl> impl_;
};

inline constexpr std::chrono::milliseconds kSharedHttpTimeout{10'000};

// "404 Not Found": the code, a blank and its standard reason phrase, or
// "<unknown status code>" for a code without one.
std::string http_status_line(long status);

// The process-wide client; built once (concurrent first callers wait for the
// build). A failed build reads "Failed to create HTTP client: <cause>"; a
// later call tries again.
[[nodiscard]] Result<std::shared_ptr<HttpClient>> shared_http_client();

}  // namespace corvane
