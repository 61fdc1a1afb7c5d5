#pragma once
// The gateway's HTTP/1.1 server (plain or TLS) on its own threads: keep-alive,
// limits on headers, bodies, time and connections (in all and per peer
// address), and answers that arrive later (long-poll) or in chunks (event
// streams) without holding a thread. Handlers that may block (database work)
// run on a pool of their own, so the I/O threads keep serving. Every socket
// it opens is close-on-exec.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "gateway/http.hpp"

namespace corvane::gateway {

struct ServerOptions {
  std::string bind_address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: an ephemeral port
  // PEM certificate chain and private key; set for the HTTPS listener.
  std::optional<std::string> tls_cert_pem;
  std::optional<std::string> tls_key_pem;
  std::size_t threads = 2;
  std::size_t max_connections = 256;
  // Connections of one peer address (loopback counts as one), below the cap
  // above so that one client cannot take every slot. At either limit a new
  // connection takes the place of the oldest one that never carried an
  // authenticated request and runs no handler (it waits for a request head
  // or body, or is sent an answer); only when there is none is it turned
  // away. Either way the connection that gives way is answered 503 with
  // Retry-After (one being answered already gets that answer), never closed
  // with its request unanswered; on the TLS listener a connection turned
  // away before its handshake is closed.
  std::size_t max_connections_per_peer = 64;
  // Threads that run the handler when `runs_inline` does not claim the
  // request; 0 runs every handler on the I/O threads.
  std::size_t blocking_threads = 0;
  // Requests whose handler never blocks (answered on the I/O thread).
  std::function<bool(std::string_view method, std::string_view path)> runs_inline;
  // Requests whose body the handler pulls through HttpRequest::body_reader
  // (not read before it runs, no body limit applied by the server). Needs
  // the blocking pool; without one the body is read whole first.
  std::function<bool(std::string_view method, std::string_view path)> streams_body;
  std::size_t header_limit = 16 * 1024;
  // Deadline for the whole request head (also a keep-alive connection's wait
  // for its next request), for the body, and for writing an answer. A body
  // read whole must arrive within `body_timeout`; a streamed one must bring
  // its next bytes within it. A body past its deadline is answered 408
  // "request_timeout" and the connection closed; a head past its deadline is
  // closed unanswered.
  std::chrono::milliseconds header_timeout{10000};
  // Deadline for a new connection's first request head (TLS handshake
  // included): a connection that sends no request is closed soon.
  std::chrono::milliseconds first_request_timeout{3000};
  std::chrono::milliseconds body_timeout{60000};
  std::chrono::milliseconds write_timeout{30000};
  // Called once, on a server thread, when the server ends without being
  // asked: its listening socket failed for good (it accepts nothing more;
  // open connections finish) or a thread left its loop. Must not stop the
  // server itself.
  std::function<void(const std::string& error)> on_ended;
  // Called once on the starting thread, after the TLS material was taken
  // and before the address is bound.
  std::function<void()> before_bind;
};

// The body limit of the route a request is headed for.
using BodyLimitFn = std::function<std::uint64_t(std::string_view method, std::string_view path)>;

class Server {
 public:
  // Binds and starts serving. Fails with kind Conflict when the address is
  // in use, InvalidInput for a bad address or TLS material, Io otherwise.
  [[nodiscard]] static Result<std::unique_ptr<Server>> start(ServerOptions options, Handler handler,
                                                             BodyLimitFn body_limit);
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // The listening socket's inode, as the kernel's socket tables
  // (/proc/net/tcp) show it; 0 when it could not be read.
  std::uint64_t socket_inode() const;
  std::size_t active_connections() const;
  // Graceful stop: no new connections; idle connections are closed and busy
  // ones close after their answer. Waits up to `timeout` for them to end;
  // answers whether every connection ended.
  bool drain(std::chrono::milliseconds timeout);
  // Closes everything and joins the threads.
  void stop();

 struct Core;  // internal

 private:
  explicit Server(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
  std::shared_ptr<void> io_;
};

}  // namespace corvane::gateway
