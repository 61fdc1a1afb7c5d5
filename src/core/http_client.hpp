#pragma once
// The shared outgoing HTTP client (libcurl underneath). One per process,
// built on first use; every request it sends has a total time limit of 10 s,
// counted from sending (name resolution, connecting and TLS included) until
// the response body has been read to the end.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace corvane {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty (or when the method is POST/PUT/PATCH)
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
  // limit ran out, Unavailable when no connection could be made (refused,
  // unknown host, TLS handshake), Io when the answer began but could not be
  // read to its end, else Failed.
  [[nodiscard]] Result<HttpResponse> send(const HttpRequest& request) const;

 private:
  struct Impl;
  HttpClient(std::chrono::milliseconds timeout, std::unique_ptr<Impl> impl);
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Impl> impl_;
};

inline constexpr std::chrono::milliseconds kSharedHttpTimeout{10'000};

// The process-wide client; built once (concurrent first callers wait for the
// build). A failed build reads "Failed to create HTTP client: <cause>"; a
// later call tries again.
[[nodiscard]] Result<std::shared_ptr<HttpClient>> shared_http_client();

}  // namespace corvane
