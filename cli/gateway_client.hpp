#pragma once
// The companion's only way to the gateway: one blocking HTTP(S) request per
// call, sent once and never retried, with the program's headers and the
// bearer credential, a time limit per request, certificate pinning for paired
// HTTPS gateways (cli/tls_pin) and one error type whose kind decides the
// process exit status.
//
// Every call builds its own connection (no reuse, no proxy from the
// environment, at most 5 redirects), so calls from several threads (the MCP
// server's workers) share nothing and need no lock.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane::cli {

// The most of an answer any request reads: the whole body is held, then
// parsed into a value several times its size.
inline constexpr std::size_t kMaxTextBytes = 10 * 1024 * 1024;  // 10 MiB
// What a request for one meeting's whole content (its transcript, its JSON
// export) may read instead: a recording of many hours with its word times.
inline constexpr std::size_t kMaxMeetingAnswerBytes = 64 * 1024 * 1024;  // 64 MiB

// The connection settings resolved once per run (cli/connection.hpp).
struct GatewayClient {
  std::string base_url;
  std::optional<std::string> token;
  std::uint64_t timeout_secs = 10;
};

// NotGateway: something other than the desktop program's gateway listens at
// its local address, and the request was not sent (no connection to the
// gateway, like Connect).
enum class ClientErrorKind : std::uint8_t { Timeout, Connect, Denied, Http, Other, NotGateway };

struct ClientError {
  ClientErrorKind kind = ClientErrorKind::Other;
  std::uint16_t status = 0;  // Denied and Http
  std::string message;       // Connect: the address tried ("http://127.0.0.1:8420")

  // "request timed out", "cannot connect to server at {address}: {the
  // likely causes}", "access denied (HTTP 403): ...", "server returned HTTP
  // 404: ...", or the message alone.
  std::string text() const;
  static ClientError other(std::string message) { return {ClientErrorKind::Other, 0, std::move(message)}; }
};

template <class T>
using ClientResult = Result<T, ClientError>;

// Timeout 2, Connect and NotGateway 3, Denied 4, Http and Other 1.
int exit_status_for(const ClientError& error);

// What a call may add to the plain request.
struct CallOptions {
  // Trust this certificate fingerprint for an https:// URL instead of the
  // pin store's (pairing uses the fingerprint it was given before saving it).
  std::optional<std::string> pin;
  // When it becomes true the request is abandoned (within about a second).
  const std::atomic<bool>* cancel = nullptr;
  // The most answer bytes read, in place of kMaxTextBytes; a longer answer
  // fails with "invalid response body: response body exceeds N bytes".
  std::optional<std::size_t> max_answer_bytes;
};

// The server address that the user did not name (the program's own, from
// its settings); set once by the entry before any request. Requests to it,
// and every request that carries the program's built-in key, go out only
// when the desktop program's own gateway listens there
// (cli/local_gateway.hpp): no key, and no request of an unnamed address,
// reaches another program on that port.
void set_unnamed_server(std::string base_url);

// Requests. `url` is the full URL; `token` absent sends no Authorization
// header; `seconds` bounds the whole exchange (connecting, sending and reading
// the answer included). Answers are read up to kMaxTextBytes (or the call's
// `max_answer_bytes`); JSON nested deeper than kMaxJsonDepth is refused as an
// invalid response body.
[[nodiscard]] ClientResult<nlohmann::ordered_json> get_json(const std::string& url, const std::optional<std::string>& token,
                                                    std::uint64_t seconds, const CallOptions& options = {});
// The whole body as text (invalid UTF-8 replaced).
[[nodiscard]] ClientResult<std::string> get_text(const std::string& url, const std::optional<std::string>& token,
                                                 std::uint64_t seconds, const CallOptions& options = {});
// The value sent as compact JSON; an answer that is empty or white space
// only reads as null.
[[nodiscard]] ClientResult<nlohmann::ordered_json> post_json(const std::string& url, const std::optional<std::string>& token,
                                                     const nlohmann::ordered_json& body, std::uint64_t seconds,
                                                     const CallOptions& options = {});
[[nodiscard]] ClientResult<nlohmann::ordered_json> put_json(const std::string& url, const std::optional<std::string>& token,
                                                    const nlohmann::ordered_json& body, std::uint64_t seconds,
                                                    const CallOptions& options = {});
[[nodiscard]] ClientResult<nlohmann::ordered_json> patch_json(const std::string& url, const std::optional<std::string>& token,
                                                      const nlohmann::ordered_json& body, std::uint64_t seconds,
                                                      const CallOptions& options = {});
[[nodiscard]] ClientResult<Unit> delete_path(const std::string& url, const std::optional<std::string>& token,
                                             std::uint64_t seconds, const CallOptions& options = {});
// POSTs the file's bytes as the body (application/octet-stream), read from
// disk while sending. Like every exchange it ends within `seconds`, the
// answer included, so a server that drips its answer cannot hold it open.
[[nodiscard]] ClientResult<nlohmann::ordered_json> upload_file(const std::string& url,
                                                               const std::optional<std::string>& token,
                                                               const std::filesystem::path& file, std::uint64_t seconds,
                                                               const CallOptions& options = {});

// Percent-encodes every byte but ASCII letters, digits and "-._~" (upper-case
// hex); the dots of a whole "." or ".." too, which would otherwise be removed
// as path steps.
std::string encode_path_segment(std::string_view text);

// The value of a JSON text, or null when it does not parse or nests deeper
// than kMaxJsonDepth.
nlohmann::ordered_json parse_json_or_null(std::string_view text);

// The compact JSON text of a value (members in key order, invalid UTF-8 replaced).
std::string compact(const nlohmann::ordered_json& value);
// Two-space indented JSON text.
std::string pretty(const nlohmann::ordered_json& value);

}  // namespace corvane::cli
