#pragma once
// The gateway's own request and response records, independent of the HTTP
// library, so that layers, routes and tests share one vocabulary.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "gateway/types.hpp"

namespace corvane::gateway {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  static std::optional<IpAddress> parse(std::string_view text);
  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  std::string to_string() const;  // dotted quad, or the compressed IPv6 form
  bool is_v4_mapped() const;       // ::ffff:a.b.c.d
  IpAddress mapped_v4() const;     // the IPv4 part of a mapped address
};

struct PeerAddress {
  IpAddress ip;
  std::uint16_t port = 0;
};

// Marker stored with a response (never sent) for the request counters.
enum class DenialKind : std::uint8_t { Unauthorized = 0, InsufficientScope = 1, NotPrearmed = 2 };

class Headers {
 public:
  void add(std::string name, std::string value) { items_.push_back({std::move(name), std::move(value)}); }
  void set(std::string name, std::string value);
  // First value of the header (names compared without letter case).
  std::optional<std::string> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Runs callbacks later on the server's own threads (long-poll deadlines).
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Calls `fn` after `delay` unless the returned cancel function runs first.
  virtual std::function<void()> call_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

class BodyReader;

struct HttpRequest {
  std::string method;  // as received
  std::string target;
  std::string path;  // the target's path ("/" when empty), not decoded
  std::optional<std::string> query;
  Headers headers;
  std::string body;
  // The body exceeded the route's limit and was not read: the router answers
  // 413 payload_too_large before any handler runs.
  bool body_too_large = false;
  std::optional<PeerAddress> peer;
  bool tls = false;
  std::optional<AuthContext> auth;
  std::map<std::string, std::string> path_params;
  std::shared_ptr<Scheduler> scheduler;
  // Set for routes that stream their body (then `body` stays empty).
  std::shared_ptr<BodyReader> body_reader;
};

// A request body that the handler pulls as it goes (routes whose body is not
// read before they run). Blocking: call it from a handler on the blocking pool.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `n` bytes into `buf`: their count, 0 at the end of the body,
  // or the text of the error that broke the stream.
  virtual Result<std::size_t, std::string> read(char* buf, std::size_t n) = 0;
  // The length the request declared (Content-Length), if any.
  virtual std::optional<std::uint64_t> declared_length() const = 0;
  // Whether the last read failed because the body stopped arriving in time.
  virtual bool timed_out() const { return false; }
};
// A reader over a body that was already read whole.
std::shared_ptr<BodyReader> memory_body_reader(std::string body);

// Sink of an event-stream response: the head is sent first, then each chunk.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Queues a chunk; false once the connection is gone.
  virtual bool send(std::string chunk) = 0;
  // Ends the stream (idempotent).
  virtual void finish() = 0;
  virtual bool closed() const = 0;
};

struct HttpResponse {
  int status = 200;
  Headers headers;
  std::string body;
  std::optional<DenialKind> denial;
  bool close_connection = false;

  // Long-poll: when set, the answer is produced later. The server calls it
  // once with a completion function that may be called from any thread and
  // holds no thread while waiting.
  using Complete = std::function<void(HttpResponse)>;
  std::function<void(Complete)> deferred;
  // Event stream: when set, the head (status and headers) is sent at once
  // and the function receives the writer for the chunks.
  std::function<void(std::shared_ptr<StreamWriter>)> stream;

  static HttpResponse json(const nlohmann::ordered_json& value, int status = 200);
  static HttpResponse empty(int status);
  static HttpResponse text(int status, std::string body);
};

// Applies `fn` to the final response: now, or when a deferred one completes.
void on_final(HttpResponse& response, std::function<void(HttpResponse&)> fn);

using Handler = std::function<HttpResponse(HttpRequest&)>;

}  // namespace corvane::gateway
