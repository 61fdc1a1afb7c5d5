#include "gateway/server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <future>
#include <thread>
#include <unordered_map>

#include "core/log.hpp"
#include "gateway/error.hpp"

namespace corvane::gateway {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

namespace {
constexpr const char* kLog = "app_lib::gateway::server";
// After accept() fails for want of descriptors or memory, the listener
// waits this long instead of spinning on a socket that stays readable.
constexpr std::chrono::milliseconds kAcceptPause{100};
// The body limit when the server is given no per-route limits.
constexpr std::uint64_t kDefaultBodyLimit = 2 * 1024 * 1024;
// HTTP/1.1 in Beast's encoding of the version (major * 10 + minor).
constexpr unsigned kHttpVersion = 11;
constexpr unsigned kStatusHeaderFieldsTooLarge = 431;
// After refusing a request whose body was not read, the connection keeps
// reading (and dropping) what the client still sends, for at most this long
// and this many bytes, in pieces of kDiscardChunkBytes.
constexpr std::chrono::seconds kLingerTimeout{2};
constexpr std::size_t kMaxLingerBytes = 64 * 1024 * 1024;
constexpr std::size_t kDiscardChunkBytes = 16 * 1024;
constexpr std::size_t kUploadReadBytes = 256 * 1024;  // read buffer room while a body streams
// How long a connection over the limit, or one displaced to make room,
// gets to take its 503 answer (a TLS one to finish its handshake first).
constexpr std::chrono::seconds kRejectWriteTimeout{2};
// What a client turned away at the limit is told: try again in a second.
constexpr const char* kRetryAfterSeconds = "1";
constexpr const char* kTooManyConnections = "too many connections; try again shortly";
// What a client whose request body stopped arriving is told (408).
constexpr const char* kBodyLateText = "the request body did not arrive in time";
// Bounds on stopping: the wait for the listening socket to close on the
// server's threads, and (stop) for the connections to end before the
// threads are joined regardless.
constexpr std::chrono::seconds kAcceptorCloseWait{2};
constexpr std::chrono::seconds kStopWait{2};
constexpr std::size_t kIpv4Bytes = 4;
constexpr std::size_t kIpv6Bytes = 16;

// The answer of a connection turned away at the connection limit.
HttpResponse too_many_connections() {
  HttpResponse r = GatewayError::service_unavailable(kTooManyConnections).into_response();
  r.headers.set("Retry-After", kRetryAfterSeconds);
  r.close_connection = true;
  return r;
}

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void shutdown_gracefully() = 0;
  virtual void close_now() = 0;
  // Makes room for a new connection: whatever this one waits for, it is
  // answered 503 with Retry-After (an answer already on its way goes out
  // instead) and closed soon after; never closed with a request unanswered.
  virtual void displace() = 0;
  // Whether the connection may be displaced to make room for a new one: it has
  // never carried an authenticated request and no handler of it runs (it
  // waits for a request head or body, or an answer to an unauthenticated
  // request is being written). Any thread.
  virtual bool evictable() const = 0;
};

class TimerScheduler final : public Scheduler, public std::enable_shared_from_this<TimerScheduler> {
 public:
  explicit TimerScheduler(net::io_context& ioc) : ioc_(ioc) {}
  void retire() {
    std::lock_guard lk(mu_);
    retired_ = true;
  }
  std::function<void()> call_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    if (retired_) return [] {};
    auto timer = std::make_shared<net::steady_timer>(ioc_, delay);
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec) fn();
    });
    return [this, self = weak_from_this(), timer] {
      auto alive = self.lock();
      if (!alive) return;
      std::lock_guard lk(mu_);
      if (!retired_) net::post(ioc_, [timer] { timer->cancel(); });
    };
  }

 private:
  net::io_context& ioc_;
  std::mutex mu_;
  bool retired_ = false;
};

// The address a per-peer limit counts against: IPv4-mapped IPv6 addresses
// count as their IPv4 address.
std::string peer_key(const PeerAddress& peer) {
  IpAddress ip = peer.ip.v6 && peer.ip.is_v4_mapped() ? peer.ip.mapped_v4() : peer.ip;
  const std::size_t n = ip.v6 ? kIpv6Bytes : kIpv4Bytes;
  return std::string(ip.v6 ? "6" : "4") + std::string(reinterpret_cast<const char*>(ip.bytes.data()), n);
}

PeerAddress to_peer(const tcp::endpoint& ep) {
  PeerAddress p;
  p.port = ep.port();
  auto a = ep.address();
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    p.ip = IpAddress::v4(b[0], b[1], b[2], b[3]);
  } else {
    auto b = a.to_v6().to_bytes();
    p.ip.v6 = true;
    std::copy(b.begin(), b.end(), p.ip.bytes.begin());
  }
  return p;
}
}  // namespace

struct Server::Core : std::enable_shared_from_this<Server::Core> {
  explicit Core(net::io_context& io) : ioc(io) {}
  ServerOptions opts;
  Handler handler;
  BodyLimitFn body_limit;
  net::io_context& ioc;  // owned by the Server, destroyed after the threads end
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  tcp protocol = tcp::v4();
  std::optional<ssl::context> tls;
  std::optional<net::thread_pool> blocking;  // handlers that may block
  std::shared_ptr<TimerScheduler> scheduler;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> active{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> ended{false};  // ended unasked (reported once)
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t next_id = 1;
  struct Entry {
    std::weak_ptr<SessionBase> session;
    std::string peer;      // peer_key
    bool evicted = false;  // closed to make room; still counted until it ends
  };
  std::map<std::uint64_t, Entry> sessions;               // guarded by mu
  std::unordered_map<std::string, std::size_t> per_peer;  // guarded by mu
  std::uint16_t bound_port = 0;
  std::uint64_t socket_inode = 0;

  void do_accept();
  // The server ends unasked: reported once through on_ended, unless a stop
  // is under way. `close_listener` (on a server thread only) closes the
  // listening socket, so that a failed one is not waited on again.
  void end_unasked(const std::string& error, bool close_listener) {
    if (stopping.load() || ended.exchange(true)) return;
    if (close_listener && acceptor) {
      beast::error_code ec;
      acceptor->close(ec);
    }
    CV_ERROR(kLog, "gateway: the server stopped serving: {}", error);
    if (opts.on_ended) opts.on_ended(error);
  }
  // Takes every pending connection; false when accepting pauses.
  bool accept_pending();
  void on_accepted(tcp::socket socket);
  void session_ended(std::uint64_t id) {
    std::lock_guard lk(mu);
    if (auto it = sessions.find(id); it != sessions.end()) {
      if (auto p = per_peer.find(it->second.peer); p != per_peer.end() && --p->second == 0) per_peer.erase(p);
      sessions.erase(it);
    }
    active.fetch_sub(1);
    cv.notify_all();
  }
  void reject(tcp::socket socket);
  // Over a limit: displaces the oldest connection that never authenticated
  // and is idle (of `peer` only, when given) so that the new one can be served.
  // Caller holds mu; the sessions looked at go into `held`, to be released
  // after mu (a last reference ends a session, which takes mu). False when
  // there is none.
  bool evict_idle_locked(const std::string* peer, std::vector<std::shared_ptr<SessionBase>>& held);
  std::vector<std::shared_ptr<SessionBase>> live_sessions() {
    std::vector<std::shared_ptr<SessionBase>> live;
    std::lock_guard lk(mu);
    for (auto& [id, e] : sessions)
      if (auto s = e.session.lock()) live.push_back(s);
    return live;
  }
};

namespace {

template <class Stream>
tcp::socket::lowest_layer_type& lowest(Stream& s) {
  return beast::get_lowest_layer(s).socket();
}

// One pull of a streamed body: the bytes read, or why none could be, and
// whether the body's own deadline passed first.
struct BodyPull {
  Result<std::size_t, std::string> got;
  bool late = false;
};

// The blocking side of a streamed body: each read posts one pull to the
// session and waits for it (bounded: the session's own deadlines end a pull
// well before `limit`).
template <class S>
class SessionBodyReader final : public BodyReader {
 public:
  SessionBodyReader(std::weak_ptr<S> session, std::optional<std::uint64_t> declared, std::chrono::milliseconds limit)
      : session_(std::move(session)), declared_(declared), limit_(limit) {}
  Result<std::size_t, std::string> read(char* buf, std::size_t n) override {
    if (failed_) return std::string("the request body is no longer readable");
    auto s = session_.lock();
    if (!s) return std::string("the connection closed");
    auto promise = std::make_shared<std::promise<BodyPull>>();
    auto answer = promise->get_future();
    net::post(s->executor(), [s, buf, n, promise] {
      s->read_upload(buf, n, [promise](BodyPull pull) { promise->set_value(std::move(pull)); });
    });
    s.reset();
    if (answer.wait_for(limit_) != std::future_status::ready) {
      failed_ = timed_out_ = true;
      return std::string(kBodyLateText);
    }
    try {
      auto pull = answer.get();
      if (!pull.got) failed_ = true;
      timed_out_ = pull.late;
      return std::move(pull.got);
    } catch (const std::future_error&) {
      failed_ = true;
      return std::string("the connection closed");
    }
  }
  std::optional<std::uint64_t> declared_length() const override { return declared_; }
  bool timed_out() const override { return timed_out_; }

 private:
  std::weak_ptr<S> session_;
  std::optional<std::uint64_t> declared_;
  std::chrono::milliseconds limit_;
  bool failed_ = false;
  bool timed_out_ = false;
};

// Writes the chunks of an event-stream answer in order on the session.
template <class Session>
class ChunkWriter final : public StreamWriter {
 public:
  explicit ChunkWriter(std::shared_ptr<Session> s) : session_(std::move(s)) {}
  bool send(std::string chunk) override {
    if (closed_.load()) return false;
    auto s = session_;
    net::post(s->executor(), [s, c = std::move(chunk)]() mutable { s->queue_chunk(std::move(c), false); });
    return true;
  }
  void finish() override {
    if (closed_.exchange(true)) return;
    auto s = session_;
    net::post(s->executor(), [s]() { s->queue_chunk({}, true); });
  }
  bool closed() const override { return closed_.load() || session_->is_closed(); }
  void mark_closed() { closed_.store(true); }

 private:
  std::shared_ptr<Session> session_;
  std::atomic<bool> closed_{false};
};

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(std::shared_ptr<Server::Core> core, std::uint64_t id, PeerAddress peer, bool is_tls, Args&&... args)
      : core_(std::move(core)), id_(id), peer_(peer), tls_(is_tls), stream_(std::forward<Args>(args)...) {}

  ~Session() override { core_->session_ended(id_); }

  net::any_io_executor executor() { return stream_.get_executor(); }
  bool is_closed() const { return closed_.load(); }

  void start() {
    auto self = this->shared_from_this();
    net::dispatch(stream_.get_executor(), [self] { self->begin(); });
  }

  bool evictable() const override { return !proven_.load() && !handling_.load() && !closed_.load(); }

  void displace() override {
    auto self = this->shared_from_this();
    net::post(stream_.get_executor(), [self] { self->on_displaced(); });
  }

  void shutdown_gracefully() override {
    auto self = this->shared_from_this();
    net::post(stream_.get_executor(), [self] {
      self->keep_alive_ = false;
      if (!self->in_request_) self->close();
    });
  }
  void close_now() override {
    auto self = this->shared_from_this();
    net::post(stream_.get_executor(), [self] { self->close(); });
  }

  // Event-stream chunks (on the session's executor).
  void queue_chunk(std::string chunk, bool last) {
    if (closed_) return;
    chunks_.push_back({std::move(chunk), last});
    if (!writing_chunk_) write_next_chunk();
  }

 private:
  void begin() {
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      beast::get_lowest_layer(stream_).expires_after(core_->opts.header_timeout);
      auto self = this->shared_from_this();
      in_handshake_ = true;
      stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        self->in_handshake_ = false;
        if (ec) return self->close();
        if (self->displaced_) return self->answer_displaced();
        self->read_head();
      });
    } else {
      read_head();
    }
  }

  void read_head() {
    if (closed_) return;
    if (core_->stopping.load() || !keep_alive_) return close();
    in_request_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(core_->opts.header_limit));
    parser_->body_limit(boost::none);
    // A connection's first request must come soon; a kept-alive one may wait
    // longer for its next.
    beast::get_lowest_layer(stream_).expires_after(served_ ? core_->opts.header_timeout
                                                           : std::min(core_->opts.header_timeout,
                                                                      core_->opts.first_request_timeout));
    auto self = this->shared_from_this();
    reading_ = true;
    http::async_read_header(stream_, buffer_, *parser_, [self](beast::error_code ec, std::size_t) {
      self->reading_ = false;
      self->on_head(ec);
    });
  }

  // Displaced to make room (on this session's executor). A running handler
  // finishes and its answer goes out; an answer being written goes out; a
  // read of a request is cut short and answered 503. The connection then
  // closes, within kRejectWriteTimeout whatever the client does.
  void on_displaced() {
    if (closed_ || displaced_) return;
    displaced_ = true;
    keep_alive_ = false;
    if (handling_.load()) return;
    displaced_timer_ = std::make_unique<net::steady_timer>(stream_.get_executor(), kRejectWriteTimeout);
    std::weak_ptr<Session> weak = this->shared_from_this();
    displaced_timer_->async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->close();
    });
    if (in_handshake_) return;  // answered once the handshake is done
    if (reading_) {
      // The read's handler sees `displaced_` and answers.
      beast::get_lowest_layer(stream_).cancel();
      return;
    }
    if (writing_ || lingering_) return;  // an answer is on its way; the connection closes after it
    close();  // a deferred or streamed answer to a request that did not authenticate
  }

  void answer_displaced() { refuse_head(too_many_connections()); }

  void on_head(beast::error_code ec) {
    if (displaced_) return answer_displaced();
    if (ec == http::error::header_limit) {
      HttpResponse r = GatewayError::bad_request("request header fields too large");
      r.status = kStatusHeaderFieldsTooLarge;
      return refuse_head(std::move(r));
    }
    if (ec && ec.category() == http::make_error_code(http::error::bad_value).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      // A malformed head gets an answer, never a silent close: control bytes
      // in a header are refused like any other forbidden header (403), the
      // rest is a bad request (400).
      if (head_has_control_bytes()) return refuse_head(GatewayError::forbidden().into_response());
      return refuse_head(GatewayError::bad_request(head_error_text(ec)).into_response());
    }
    if (ec) return close();
    in_request_ = true;
    auto& h = parser_->get();
    if (h.count(http::field::host) > 1)
      return refuse_head(GatewayError::bad_request("more than one Host header").into_response());
    if (h.version() >= kHttpVersion && h.count(http::field::host) == 0)
      return refuse_head(GatewayError::bad_request("an HTTP/1.1 request needs a Host header").into_response());
    if (auto framing = transfer_coding_fault(h))
      return refuse_head(GatewayError::bad_request(*framing).into_response());
    req_ = HttpRequest{};
    req_.method = std::string(h.method_string());
    req_.target = std::string(h.target());
    auto q = req_.target.find('?');
    req_.path = req_.target.substr(0, q);
    if (q != std::string::npos) req_.query = req_.target.substr(q + 1);
    // Absolute-form targets: keep only the path part.
    if (req_.path.rfind("http://", 0) == 0 || req_.path.rfind("https://", 0) == 0) {
      auto p = req_.path.find('/', req_.path.find("//") + 2);
      req_.path = p == std::string::npos ? "/" : req_.path.substr(p);
    }
    if (req_.path.empty()) req_.path = "/";
    for (const auto& f : h) req_.headers.add(std::string(f.name_string()), std::string(f.value()));
    req_.peer = peer_;
    req_.tls = tls_;
    req_.scheduler = core_->scheduler;
    keep_alive_ = keep_alive_ && h.keep_alive();
    is_head_ = h.method() == http::verb::head;

    std::uint64_t limit = core_->body_limit ? core_->body_limit(req_.method, req_.path) : kDefaultBodyLimit;
    auto len = parser_->content_length();
    bool has_body = (len && *len > 0) || parser_->chunked();
    if (core_->blocking && core_->opts.streams_body && core_->opts.streams_body(req_.method, req_.path))
      return start_upload(has_body, len ? std::optional<std::uint64_t>(*len) : std::nullopt);
    if (len && *len > limit) {
      req_.body_too_large = true;
      keep_alive_ = false;  // the unread body makes the connection unusable
      return dispatch();
    }
    if (!has_body) return dispatch();
    parser_->body_limit(limit);
    auto expect = h[http::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, h.version());
      beast::get_lowest_layer(stream_).expires_after(core_->opts.write_timeout);
      auto self = this->shared_from_this();
      writing_ = true;
      http::async_write(stream_, *cont, [self, cont](beast::error_code wec, std::size_t) {
        self->writing_ = false;
        if (wec) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  // The handler pulls the body (SessionBodyReader) from the blocking pool;
  // each pull reads on this session's executor. A "100-continue" is sent on
  // the first pull, so a request refused before it reads sends no body. The
  // connection closes after the answer (what was not read is discarded).
  void start_upload(bool has_body, std::optional<std::uint64_t> declared) {
    keep_alive_ = false;
    continue_pending_ = has_body && beast::iequals(parser_->get()[http::field::expect], "100-continue");
    upload_version_ = parser_->get().version();
    if (has_body) {
      upload_.emplace(std::move(*parser_));
      upload_->body_limit(boost::none);
      // Each pull reads as much as the buffer has room for: give it room.
      buffer_.reserve(kUploadReadBytes);
      linger_ = true;
    }
    req_.body_reader = std::make_shared<SessionBodyReader<Session>>(this->weak_from_this(), declared,
                                                                   core_->opts.body_timeout + core_->opts.write_timeout);
    dispatch();
  }

 public:
  // One pull: up to `n` bytes into `buf` (0 at the end), then `done`. Each
  // pull has the body's deadline; a pull that passes it ends late, with the
  // connection still open for the answer.
  void read_upload(char* buf, std::size_t n, std::function<void(BodyPull)> done) {
    if (closed_) return done({std::string("the connection closed")});
    if (!upload_ || upload_->is_done()) {
      if (upload_) linger_ = false;
      return done({std::size_t{0}});
    }
    auto self = this->shared_from_this();
    if (continue_pending_) {
      continue_pending_ = false;
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, upload_version_);
      beast::get_lowest_layer(stream_).expires_after(core_->opts.write_timeout);
      http::async_write(stream_, *cont, [self, cont, buf, n, done](beast::error_code ec, std::size_t) {
        if (ec) return done({ec.message()});
        self->read_upload(buf, n, done);
      });
      return;
    }
    auto& body = upload_->get().body();
    body.data = buf;
    body.size = n;
    body.more = true;
    arm_body_deadline(core_->opts.body_timeout);
    http::async_read_some(stream_, buffer_, *upload_, [self, buf, n, done](beast::error_code ec, std::size_t) {
      if (self->body_cut_short(ec)) return done({std::string(kBodyLateText), true});
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return done({ec.message()});
      const std::size_t got = n - self->upload_->get().body().size;
      // Chunk framing alone carries no data: read on.
      if (got == 0 && !self->upload_->is_done()) return self->read_upload(buf, n, done);
      if (self->upload_->is_done()) self->linger_ = false;
      done({got});
    });
  }

 private:
  // The body's own deadline: when it passes, the read under way is cut short
  // (the socket stays open, unlike at a stream expiry, so that the client is
  // told) and its handler sees body_cut_short.
  void arm_body_deadline(std::chrono::milliseconds limit) {
    body_late_ = false;
    body_read_pending_ = true;
    const std::uint64_t read = ++body_reads_;
    beast::get_lowest_layer(stream_).expires_never();
    if (!body_timer_) body_timer_ = std::make_unique<net::steady_timer>(stream_.get_executor());
    body_timer_->expires_after(limit);
    std::weak_ptr<Session> weak = this->shared_from_this();
    body_timer_->async_wait([weak, read](const boost::system::error_code& ec) {
      if (ec) return;
      auto s = weak.lock();
      // A deadline that expired as its read completed must not cut short a
      // later read of the connection.
      if (!s || s->closed_ || s->body_reads_ != read || !s->body_read_pending_) return;
      s->body_late_ = true;
      beast::get_lowest_layer(s->stream_).cancel();
    });
  }
  // In a body read's handler: ends the deadline; whether it cut the read short.
  bool body_cut_short(beast::error_code ec) {
    body_read_pending_ = false;
    body_timer_->cancel();
    return body_late_ && ec == net::error::operation_aborted;
  }

  void read_body() {
    if (displaced_) return answer_displaced();
    arm_body_deadline(core_->opts.body_timeout);
    auto self = this->shared_from_this();
    reading_ = true;
    http::async_read(stream_, buffer_, *parser_, [self](beast::error_code ec, std::size_t) {
      self->reading_ = false;
      const bool late = self->body_cut_short(ec);
      if (self->displaced_) return self->answer_displaced();
      if (late) return self->refuse_head(GatewayError::request_timeout(kBodyLateText).into_response());
      if (ec == http::error::body_limit) {
        self->req_.body_too_large = true;
        self->keep_alive_ = false;
        return self->dispatch();
      }
      if (ec) return self->close();
      self->req_.body = std::move(self->parser_->get().body());
      self->dispatch();
    });
  }

  // Answers a request head that cannot be served, then closes.
  void refuse_head(HttpResponse r) {
    in_request_ = true;
    keep_alive_ = false;
    is_head_ = false;
    req_ = HttpRequest{};
    linger_ = true;  // unread request bytes must not reset the answer away
    write_response(std::move(r), false, false);
  }

  // Whether the unparsed request head holds a control byte other than the
  // line ends (NUL, DEL and the like).
  bool head_has_control_bytes() const {
    const auto data = buffer_.cdata();
    std::string_view head(static_cast<const char*>(data.data()), data.size());
    head = head.substr(0, head.find("\r\n\r\n"));
    for (unsigned char c : head)
      if ((c < 0x20 && c != '\r' && c != '\n' && c != '\t') || c == 0x7F) return true;
    return false;
  }

  // What is wrong with the request's transfer codings, if anything. The body
  // is read only in the one framing the server decodes: exactly "chunked",
  // on HTTP/1.1. Any other coding, or "chunked" not alone, leaves the body's
  // length unknown to us while a peer in front of us may have read it
  // otherwise, so that bytes of the body would be taken for the next
  // request: such a request is refused and its connection closed. The same
  // for HTTP/1.0, which has no transfer codings at all.
  static std::optional<std::string> transfer_coding_fault(const http::request_parser<http::string_body>::value_type& h) {
    if (h.count(http::field::transfer_encoding) == 0) return std::nullopt;
    if (h.version() < kHttpVersion) return "Transfer-Encoding is not allowed in an HTTP/1.0 request";
    std::size_t codings = 0;
    bool chunked_only = true;
    for (auto range = h.equal_range(http::field::transfer_encoding); range.first != range.second; ++range.first) {
      std::string_view value = range.first->value();
      for (std::size_t start = 0; start <= value.size();) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        std::string_view coding = value.substr(start, comma - start);
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
        if (!coding.empty()) {
          ++codings;
          if (!beast::iequals(coding, "chunked")) chunked_only = false;
        }
        start = comma + 1;
      }
    }
    if (codings == 1 && chunked_only) return std::nullopt;
    return "unsupported Transfer-Encoding: only \"chunked\", alone, is accepted";
  }

  static std::string head_error_text(beast::error_code ec) {
    if (ec == http::error::bad_content_length) return "invalid Content-Length header";
    if (ec == http::error::bad_transfer_encoding) return "invalid Transfer-Encoding header";
    return "malformed request: " + ec.message();
  }

  HttpResponse call_handler() {
    try {
      return core_->handler(req_);
    } catch (const std::exception& e) {
      return GatewayError::internal(std::string("handler failed: ") + e.what());
    } catch (...) {
      return GatewayError::internal("handler failed");
    }
  }

  void dispatch() {
    handling_.store(true);
    const auto& inline_fn = core_->opts.runs_inline;
    if (!core_->blocking || (inline_fn && inline_fn(req_.method, req_.path))) return answer(call_handler());
    // The handler may block (database work): it runs on the blocking pool and
    // the answer comes back to this connection's executor.
    beast::get_lowest_layer(stream_).expires_never();
    auto self = this->shared_from_this();
    net::post(*core_->blocking, [self] {
      HttpResponse resp = self->call_handler();
      net::post(self->executor(), [self, resp = std::move(resp)]() mutable { self->answer(std::move(resp)); });
    });
  }

  void answer(HttpResponse resp) {
    if (closed_) return;
    // The handler has returned: its authentication verdict is final.
    if (req_.auth) proven_.store(true);
    handling_.store(false);
    if (resp.deferred) {
      auto self = this->shared_from_this();
      auto once = std::make_shared<std::atomic<bool>>(false);
      auto start = std::move(resp.deferred);
      beast::get_lowest_layer(stream_).expires_never();
      start([self, once](HttpResponse r) {
        if (once->exchange(true)) return;
        net::post(self->executor(), [self, r = std::move(r)]() mutable {
          if (r.deferred) r = GatewayError::internal("a deferred answer completed with another deferred answer");
          self->write_response(std::move(r), false, false);
        });
      });
      return;
    }
    if (resp.stream) return start_stream(std::move(resp));
    write_response(std::move(resp), false, false);
  }

  void write_response(HttpResponse r, bool, bool) {
    if (closed_) return;
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(kHttpVersion);
    res->result(static_cast<unsigned>(r.status));
    for (const auto& [n, v] : r.headers.items()) res->insert(n, v);
    bool ka = keep_alive_ && !r.close_connection && !core_->stopping.load();
    keep_alive_ = ka;
    res->keep_alive(ka);
    if (is_head_) {
      res->content_length(r.body.size());
    } else {
      res->body() = std::move(r.body);
      res->prepare_payload();
    }
    beast::get_lowest_layer(stream_).expires_after(displaced_ ? std::chrono::milliseconds(kRejectWriteTimeout)
                                                              : core_->opts.write_timeout);
    auto self = this->shared_from_this();
    writing_ = true;
    if (is_head_) {
      auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
      http::async_write_header(stream_, *sr, [self, res, sr](beast::error_code ec, std::size_t) {
        self->after_write(ec);
      });
      return;
    }
    http::async_write(stream_, *res, [self, res](beast::error_code ec, std::size_t) { self->after_write(ec); });
  }

  void after_write(beast::error_code ec) {
    writing_ = false;
    if (!ec && (req_.body_too_large || linger_)) return linger();
    if (ec || !keep_alive_) return close();
    served_ = true;
    read_head();
  }

  // After refusing an unread body: stop sending, then discard what the client
  // still sends (bounded in time and bytes) so that closing does not reset the
  // connection before the client has read the answer.
  void linger() {
    lingering_ = true;
    beast::error_code ec;
    lowest(stream_).shutdown(tcp::socket::shutdown_send, ec);
    beast::get_lowest_layer(stream_).expires_after(kLingerTimeout);
    discard_ = std::make_shared<std::array<char, kDiscardChunkBytes>>();
    read_discard();
  }
  void read_discard() {
    auto self = this->shared_from_this();
    beast::get_lowest_layer(stream_).async_read_some(net::buffer(*discard_), [self](beast::error_code ec, std::size_t n) {
      self->discarded_ += n;
      if (ec || self->discarded_ > kMaxLingerBytes) return self->close();
      self->read_discard();
    });
  }

  void start_stream(HttpResponse r) {
    auto res = std::make_shared<http::response<http::empty_body>>();
    res->version(kHttpVersion);
    res->result(static_cast<unsigned>(r.status));
    for (const auto& [n, v] : r.headers.items()) res->insert(n, v);
    res->keep_alive(false);
    keep_alive_ = false;
    res->chunked(true);
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
    beast::get_lowest_layer(stream_).expires_after(core_->opts.write_timeout);
    auto self = this->shared_from_this();
    auto writer = std::make_shared<ChunkWriter<Session>>(self);
    writer_ = writer;
    auto on_start = std::move(r.stream);
    http::async_write_header(stream_, *sr, [self, res, sr, writer, on_start](beast::error_code ec, std::size_t) {
      if (ec) {
        writer->mark_closed();
        return self->close();
      }
      beast::get_lowest_layer(self->stream_).expires_never();
      on_start(writer);
    });
  }

  void write_next_chunk() {
    if (chunks_.empty() || closed_) return;
    writing_chunk_ = true;
    auto item = std::make_shared<std::pair<std::string, bool>>(std::move(chunks_.front()));
    chunks_.pop_front();
    beast::get_lowest_layer(stream_).expires_after(core_->opts.write_timeout);
    auto self = this->shared_from_this();
    auto done = [self, item](beast::error_code ec, std::size_t) {
      self->writing_chunk_ = false;
      if (ec) return self->close();
      if (item->second) return self->close();
      beast::get_lowest_layer(self->stream_).expires_never();
      self->write_next_chunk();
    };
    if (item->second) {
      if (item->first.empty()) {
        net::async_write(stream_, http::make_chunk_last(), done);
      } else {
        auto bufs = std::make_shared<std::string>(item->first);
        net::async_write(stream_, http::make_chunk(net::buffer(*bufs)),
                         [self, bufs, item](beast::error_code ec, std::size_t) {
                           if (ec) return self->close();
                           net::async_write(self->stream_, http::make_chunk_last(),
                                            [self](beast::error_code, std::size_t) { self->close(); });
                         });
      }
      return;
    }
    net::async_write(stream_, http::make_chunk(net::buffer(item->first)), done);
  }

  void close() {
    if (closed_.exchange(true)) return;
    if (auto w = writer_.lock()) w->mark_closed();
    beast::error_code ec;
    auto& sock = lowest(stream_);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  std::shared_ptr<Server::Core> core_;
  std::uint64_t id_;
  PeerAddress peer_;
  bool tls_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::request_parser<http::buffer_body>> upload_;  // a streamed body
  bool continue_pending_ = false;
  unsigned upload_version_ = 11;
  HttpRequest req_;
  bool keep_alive_ = true;
  bool in_request_ = false;
  bool served_ = false;                // a request was answered on this connection
  std::atomic<bool> proven_{false};    // a request of it authenticated
  std::atomic<bool> handling_{false};  // a handler of it runs (cleared only after proven_ is set)
  bool is_head_ = false;
  bool linger_ = false;
  // Where the connection stands (this session's executor only): what a
  // displacement has to cut short or wait for.
  bool in_handshake_ = false;
  bool reading_ = false;    // a request head or body is being read
  bool writing_ = false;    // an answer (or a "100 Continue") is being written
  bool lingering_ = false;  // answered; what the client still sends is discarded
  bool displaced_ = false;  // made room for a new connection
  std::unique_ptr<net::steady_timer> displaced_timer_;
  std::unique_ptr<net::steady_timer> body_timer_;  // the body's own deadline
  std::uint64_t body_reads_ = 0;                    // body reads begun, to tell the deadline's read
  bool body_read_pending_ = false;                  // a body read is under way
  bool body_late_ = false;                          // its deadline passed
  std::atomic<bool> closed_{false};
  std::deque<std::pair<std::string, bool>> chunks_;
  bool writing_chunk_ = false;
  std::weak_ptr<ChunkWriter<Session>> writer_;
  std::shared_ptr<std::array<char, kDiscardChunkBytes>> discard_;
  std::size_t discarded_ = 0;
};

}  // namespace

namespace {
// A connection turned away at accept: it is answered 503 without its request
// being read, then what the client still sends is discarded until it closes
// (bounded in time), so that closing does not reset the answer away before
// the client has read it.
class Rejected : public std::enable_shared_from_this<Rejected> {
 public:
  Rejected(tcp::socket socket, std::string answer)
      : sock_(std::move(socket)), answer_(std::move(answer)), timer_(sock_.get_executor(), kRejectWriteTimeout + kLingerTimeout) {}
  void start() {
    auto self = shared_from_this();
    timer_.async_wait([self](const boost::system::error_code& ec) {
      if (!ec) self->close();
    });
    net::async_write(sock_, net::buffer(answer_), [self](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      beast::error_code e;
      self->sock_.shutdown(tcp::socket::shutdown_send, e);
      self->discard();
    });
  }

 private:
  void discard() {
    auto self = shared_from_this();
    sock_.async_read_some(net::buffer(buf_), [self](beast::error_code ec, std::size_t n) {
      self->discarded_ += n;
      if (ec || self->discarded_ > kMaxLingerBytes) return self->close();
      self->discard();
    });
  }
  void close() {
    beast::error_code e;
    sock_.close(e);
    timer_.cancel();
  }

  tcp::socket sock_;
  std::string answer_;
  net::steady_timer timer_;
  std::array<char, kDiscardChunkBytes> buf_{};
  std::size_t discarded_ = 0;
};
}  // namespace

void Server::Core::reject(tcp::socket socket) {
  // Over the connection limit with none to displace: a short answer, never queued.
  if (tls) {
    beast::error_code ec;
    socket.close(ec);
    return;
  }
  const HttpResponse r = too_many_connections();
  std::string text = "HTTP/1.1 503 Service Unavailable\r\n";
  for (const auto& [name, value] : r.headers.items()) text += name + ": " + value + "\r\n";
  text += "Connection: close\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
  std::make_shared<Rejected>(std::move(socket), std::move(text))->start();
}

bool Server::Core::evict_idle_locked(const std::string* peer, std::vector<std::shared_ptr<SessionBase>>& held) {
  // std::map orders sessions by id: the oldest first.
  for (auto& [id, e] : sessions) {
    if (e.evicted || (peer && e.peer != *peer)) continue;
    auto s = e.session.lock();
    if (!s) continue;
    held.push_back(s);
    if (!s->evictable()) continue;
    e.evicted = true;
    s->displace();
    return true;
  }
  return false;
}

void Server::Core::do_accept() {
  auto self = shared_from_this();
  // Readiness only: the connection itself is taken with accept4, so that
  // its descriptor is close-on-exec from the start.
  acceptor->async_wait(tcp::acceptor::wait_read, [self](beast::error_code ec) {
    if (ec) {
      if (ec == net::error::operation_aborted || !self->acceptor->is_open()) return;
      // The listening socket itself failed: waiting on it again would spin.
      return self->end_unasked("accept failed: " + ec.message(), true);
    }
    if (self->accept_pending()) self->do_accept();
  });
}

bool Server::Core::accept_pending() {
  for (;;) {
    const int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return true;
      // The socket is no longer a listening one (closed or shut down under
      // us): nothing will ever be accepted on it again.
      if (err == EBADF || err == EINVAL || err == ENOTSOCK || err == EFAULT) {
        end_unasked(std::string("accept failed: ") + std::strerror(err), true);
        return false;
      }
      CV_WARN(kLog, "gateway: accept failed: {}", std::strerror(err));
      auto timer = std::make_shared<net::steady_timer>(ioc, kAcceptPause);
      timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code& tec) {
        if (!tec && !self->stopping.load()) self->do_accept();
      });
      return false;
    }
    tcp::socket socket(net::make_strand(ioc));
    beast::error_code aec;
    socket.assign(protocol, fd, aec);
    if (aec) {
      ::close(fd);
      continue;
    }
    if (stopping.load()) {
      socket.close(aec);
      return false;
    }
    on_accepted(std::move(socket));
  }
}

void Server::Core::on_accepted(tcp::socket socket) {
  beast::error_code pec;
  auto ep = socket.remote_endpoint(pec);
  PeerAddress peer;
  if (!pec) peer = to_peer(ep);
  const std::string key = peer_key(peer);
  std::uint64_t id;
  std::vector<std::shared_ptr<SessionBase>> looked_at;  // released after mu
  {
    std::lock_guard lk(mu);
    auto& of_peer = per_peer[key];
    // Connections that never authenticated cannot hold the limits: an idle
    // one makes room for the newcomer (counted until it has ended).
    const bool peer_full = of_peer >= opts.max_connections_per_peer;
    const bool all_full = active.load() >= opts.max_connections;
    const bool room = (!peer_full || evict_idle_locked(&key, looked_at)) &&
                      (!all_full || peer_full || evict_idle_locked(nullptr, looked_at));
    if (!room) {
      if (of_peer == 0) per_peer.erase(key);
      reject(std::move(socket));
      return;
    }
    ++of_peer;
    id = next_id++;
    active.fetch_add(1);
    // Registered before the session exists: its end always finds the entry.
    sessions[id] = Entry{{}, key};
  }
  std::shared_ptr<SessionBase> base;
  auto self = shared_from_this();
  if (tls) {
    auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(self, id, peer, true, std::move(socket),
                                                                             *tls);
    base = s;
    {
      std::lock_guard lk(mu);
      if (auto it = sessions.find(id); it != sessions.end()) it->second.session = base;
    }
    s->start();
  } else {
    auto s = std::make_shared<Session<beast::tcp_stream>>(self, id, peer, false, std::move(socket));
    base = s;
    {
      std::lock_guard lk(mu);
      if (auto it = sessions.find(id); it != sessions.end()) it->second.session = base;
    }
    s->start();
  }
}

Server::Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Result<std::unique_ptr<Server>> Server::start(ServerOptions options, Handler handler, BodyLimitFn body_limit) {
  auto io = std::make_shared<net::io_context>();
  auto core = std::make_shared<Core>(*io);
  core->acceptor.emplace(*io);
  core->opts = std::move(options);
  core->handler = std::move(handler);
  core->body_limit = std::move(body_limit);
  core->scheduler = std::make_shared<TimerScheduler>(core->ioc);
  if (core->opts.tls_cert_pem || core->opts.tls_key_pem) {
    try {
      core->tls.emplace(ssl::context::tls_server);
      core->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      const std::string& cert = core->opts.tls_cert_pem.value();
      const std::string& key = core->opts.tls_key_pem.value();
      core->tls->use_certificate_chain(net::buffer(cert));
      core->tls->use_private_key(net::buffer(key), ssl::context::pem);
      if (SSL_CTX_check_private_key(core->tls->native_handle()) != 1)
        throw std::runtime_error("the private key does not match the certificate");
    } catch (const std::exception& e) {
      return Error::invalid(std::string("TLS configuration: ") + e.what());
    }
  }
  if (core->opts.before_bind) core->opts.before_bind();
  beast::error_code ec;
  auto addr = net::ip::make_address(core->opts.bind_address, ec);
  if (ec) return Error::invalid("invalid address " + core->opts.bind_address + ": " + ec.message());
  tcp::endpoint ep(addr, core->opts.port);
  core->protocol = ep.protocol();
  // The listening socket is close-on-exec: a child process (the web view's
  // helpers, FFmpeg) must never keep the port bound.
  const int lfd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (lfd < 0) return Error::io(std::string("cannot create a socket: ") + std::strerror(errno));
  core->acceptor->assign(ep.protocol(), lfd, ec);
  if (ec) ::close(lfd);
  if (!ec) core->acceptor->non_blocking(true, ec);
  // Address reuse lets a fixed port be bound again while connections of an
  // earlier run linger. An ephemeral port (0) goes without it: with it, a
  // process that binds the same number on purpose (a port it picked as free
  // a moment ago) may share the port until our listen, which then fails
  // with "address in use".
  if (!ec && core->opts.port != 0) core->acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) core->acceptor->bind(ep, ec);
  if (!ec) core->acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    core->acceptor.reset();
    if (ec == net::error::address_in_use) return Error::conflict(ec.message());
    return Error::io(ec.message());
  }
  core->bound_port = core->acceptor->local_endpoint().port();
  if (struct stat st{}; ::fstat(core->acceptor->native_handle(), &st) == 0) core->socket_inode = st.st_ino;
  if (core->opts.blocking_threads > 0) core->blocking.emplace(core->opts.blocking_threads);
  core->work.emplace(net::make_work_guard(core->ioc));
  core->do_accept();
  std::size_t n = std::max<std::size_t>(1, core->opts.threads);
  for (std::size_t i = 0; i < n; ++i)
    core->threads.emplace_back([c = core.get()] {
      c->ioc.run();
      // The work guard keeps the threads in run() until the server stops.
      if (!c->stopping.load()) c->end_unasked("a server thread ended while the server was not stopping", false);
    });
  auto server = std::unique_ptr<Server>(new Server(core));
  server->io_ = std::move(io);
  return server;
}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return core_->bound_port; }
std::uint64_t Server::socket_inode() const { return core_->socket_inode; }
std::size_t Server::active_connections() const { return core_->active.load(); }

namespace {
// Closes the listening socket on the server's threads and waits for it.
void close_acceptor(const std::shared_ptr<Server::Core>& c) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  net::post(c->ioc, [c, done] {
    beast::error_code ec;
    if (c->acceptor) c->acceptor->close(ec);
    done->set_value();
  });
  fut.wait_for(kAcceptorCloseWait);
}
}  // namespace

bool Server::drain(std::chrono::milliseconds timeout) {
  if (!core_) return true;
  core_->stopping.store(true);
  close_acceptor(core_);
  auto live = core_->live_sessions();
  for (auto& s : live) s->shutdown_gracefully();
  live.clear();
  std::unique_lock lk(core_->mu);
  return core_->cv.wait_for(lk, timeout, [&] { return core_->active.load() == 0; });
}

void Server::stop() {
  if (!core_) return;
  core_->stopping.store(true);
  close_acceptor(core_);
  auto live = core_->live_sessions();
  for (auto& s : live) s->close_now();
  live.clear();
  {
    std::unique_lock lk(core_->mu);
    core_->cv.wait_for(lk, kStopWait, [&] { return core_->active.load() == 0; });
  }
  // Handlers still running finish (their answers go nowhere); queued ones
  // are dropped.
  if (core_->blocking) {
    core_->blocking->stop();
    core_->blocking->join();
  }
  core_->work.reset();
  core_->ioc.stop();
  for (auto& t : core_->threads)
    if (t.joinable()) t.join();
  core_->threads.clear();
  core_->scheduler->retire();
  core_->acceptor.reset();
  // Destroying the context destroys the handlers still queued, which
  // releases every session and timer that held the core.
  io_.reset();
  core_.reset();
}

}  // namespace corvane::gateway
