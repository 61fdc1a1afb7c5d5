#include "audio/persistence/audio_server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "audio/persistence/metrics.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"
#include "core/web_url.hpp"

namespace corvane::audio::persistence {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "app_lib::audio_server";
constexpr std::size_t kChunkBytes = 64 * 1024;

// Requests on both server threads read the folder under a shared lock, and only a change of folder
// takes the exclusive one.
std::shared_mutex g_dir_mu;
std::optional<fs::path> g_allowed_dir;  // guarded by g_dir_mu

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Works byte by byte, so a UTF-8 letter becomes one escape per byte and a space becomes %20. The
// slash stays plain because it separates components, and a percent sign becomes %25, which the
// single decoding in serve_audio_file turns back.
std::string percent_encode_path(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~' || c == '/';
    if (plain)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Collects the differences of all bytes before answering, so the time taken does not show how many
// leading characters of a guessed key were right. Only a different length returns early.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// 24 random bytes become 48 hex digits, which need no escaping in a URL. getrandom may deliver
// fewer bytes than asked or be interrupted by a signal, hence the loop; any other failure throws,
// so no key is ever made from a partly filled buffer.
std::string random_secret() {
  unsigned char bytes[24];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t r = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw std::runtime_error("getrandom failed");
    got += static_cast<std::size_t>(r);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

// Purely lexical: nothing here touches the disk. A returned list is never empty and holds single
// names without slashes or dots, which is what open_below relies on.
std::optional<std::vector<std::string>> confined_components(const fs::path& requested, const fs::path& root) {
  fs::path rel = requested;
  if (requested.is_absolute()) {
    auto ri = root.begin();
    auto pi = requested.begin();
    // Whole path elements are compared, not characters: with root /data/rec, /data/rec/a/b.mp3
    // leaves a/b.mp3, while /data/records/b.mp3 fails at the second name although its text starts
    // the same way.
    for (; ri != root.end(); ++ri, ++pi) {
      if (ri->empty()) continue;
      if (pi == requested.end() || *pi != *ri) return std::nullopt;
    }
    rel.clear();
    for (; pi != requested.end(); ++pi) rel /= *pi;
  }
  std::vector<std::string> parts;
  for (const auto& c : rel) {
    const std::string s = c.string();
    if (s.empty() || s == "." || s == "/") continue;
    // A ".." may only take back a name already collected. So a/../b.mp3 gives b.mp3, but ../b.mp3
    // and a/../../b.mp3 are refused at the moment they would climb above the root, even if later
    // names led back inside.
    if (s == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(s);
  }
  // The root itself is no file to serve, so a path that cancels out, such as a/.., is refused too.
  if (parts.empty()) return std::nullopt;
  return parts;
}

// Walks down one directory descriptor at a time, holding just the current one. Each entry of parts
// must be a single name, since O_NOFOLLOW guards only the last component of what openat is given,
// and parts must not be empty. Errors close the current directory before returning, so the caller
// has a descriptor to close only on Opened.
Opened open_below(const fs::path& root, const std::vector<std::string>& parts) {
  Opened o;
  int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    o.outcome = errno == ENOENT ? OpenOutcome::Missing : OpenOutcome::Failed;
    o.error = std::strerror(errno);
    return o;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    struct stat st {};
    // This look at the entry itself lets a link be reported as "a link". It is not the guard: the
    // entry can change before openat, which therefore carries O_NOFOLLOW as well.
    if (::fstatat(dir, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      o.outcome = errno == ENOENT || errno == ENOTDIR ? OpenOutcome::Missing : OpenOutcome::Failed;
      o.error = std::strerror(errno);
      ::close(dir);
      return o;
    }
    if (S_ISLNK(st.st_mode)) {
      o.outcome = OpenOutcome::Refused;
      o.error = "a link";
      ::close(dir);
      return o;
    }
    // Directories on the way are opened with O_PATH, which serves for walking and needs no read
    // permission on them. O_NONBLOCK on the last name keeps a FIFO without a writer from blocking
    // a server thread in open; serve_audio_file then turns away whatever is not a regular file.
    const int flags = last ? (O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                           : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int next = ::openat(dir, parts[i].c_str(), flags);
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(dir);
    // ENOTDIR on a middle name counts as Missing, because a plain file in a directory's place
    // gives it too: a.mp3/b.mp3 stops at a.mp3. ELOOP means a link at any position and is Refused.
    if (next < 0) {
      // ELOOP/ENOTDIR here: the entry was swapped for a link since the check.
      o.outcome = err == ENOENT ? OpenOutcome::Missing
                  : (err == ELOOP || err == ENOTDIR) ? (last || err == ELOOP ? OpenOutcome::Refused : OpenOutcome::Missing)
                                                     : OpenOutcome::Failed;
      o.error = std::strerror(err);
      return o;
    }
    dir = next;
  }
  o.outcome = OpenOutcome::Opened;
  o.fd = dir;
  return o;
}

namespace {

AudioResponse status_only(int status) {
  AudioResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Length", "0");
  return r;
}

}  // namespace

// The descriptor has one owner at a time: the source is set to -1, so its destructor closes
// nothing.
AudioResponse::AudioResponse(AudioResponse&& o) noexcept
    : status(o.status), headers(std::move(o.headers)), fd(o.fd), offset(o.offset), length(o.length),
      head_only(o.head_only) {
  o.fd = -1;
}
AudioResponse& AudioResponse::operator=(AudioResponse&& o) noexcept {
  // Without this test a self-move would close the descriptor the object goes on using.
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    status = o.status;
    headers = std::move(o.headers);
    fd = o.fd;
    offset = o.offset;
    length = o.length;
    head_only = o.head_only;
    o.fd = -1;
  }
  return *this;
}
AudioResponse::~AudioResponse() {
  if (fd >= 0) ::close(fd);
}

// An unusable folder clears the old one instead of keeping it, so serving stops rather than going
// on from the previous root. If canonical fails, for example because the folder does not exist
// yet, the path is stored as given.
void set_audio_server_allowed_dir(std::string_view folder) {
  const fs::path p(folder);
  if (folder.empty() || !p.is_absolute()) {
    CV_WARN(kTarget, "Audio server allowed dir invalid (empty or relative); denying all file serving");
    std::unique_lock lk(g_dir_mu);
    g_allowed_dir.reset();
    return;
  }
  std::error_code ec;
  fs::path canon = fs::canonical(p, ec);
  if (ec) canon = p;
  CV_INFO(kTarget, "Audio server restricted to: {}", redact_path_for_log(canon));
  std::unique_lock lk(g_dir_mu);
  g_allowed_dir = canon;
}

std::optional<fs::path> audio_server_allowed_dir() {
  std::shared_lock lk(g_dir_mu);
  return g_allowed_dir;
}

// Also decides what may be served: has_audio_extension takes the fallback type as "not audio", so
// adding an extension here opens such files to the route, and giving one the fallback type would
// close it.
std::string_view audio_content_type(std::string_view path) {
  const std::string p = text::ascii_lower(path);
  if (ends_with(p, ".mp4") || ends_with(p, ".m4a")) return "audio/mp4";
  if (ends_with(p, ".mp3")) return "audio/mpeg";
  if (ends_with(p, ".wav")) return "audio/wav";
  if (ends_with(p, ".ogg")) return "audio/ogg";
  if (ends_with(p, ".webm")) return "audio/webm";
  if (ends_with(p, ".flac")) return "audio/flac";
  // What an import may have kept as it came (the web view plays these where
  // its media stack can; imports add a playable copy).
  if (ends_with(p, ".aac")) return "audio/aac";
  if (ends_with(p, ".mkv")) return "audio/x-matroska";
  if (ends_with(p, ".wma")) return "audio/x-ms-wma";
  return "application/octet-stream";
}

bool has_audio_extension(std::string_view path) { return audio_content_type(path) != "application/octet-stream"; }

namespace {
// The two positions of one "bytes=first-last" value, as written (either may
// be absent, not both); none when the value is not one such range.
struct RangeSpec {
  std::optional<std::uint64_t> first, last;
};
// Lists such as 0-1,5-6 hold a second dash and are turned down here. A bad number, or a last
// position before the first, also gives none, which makes serve_audio_file send the whole file.
std::optional<RangeSpec> range_spec(std::string_view v) {
  if (v.size() < 6 || v.substr(0, 6) != "bytes=") return std::nullopt;
  const std::string_view rest = v.substr(6);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || rest.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view a = rest.substr(0, dash), b = rest.substr(dash + 1);
  RangeSpec r;
  if (!a.empty() && !(r.first = text::parse_decimal_u64(a))) return std::nullopt;
  if (!b.empty() && !(r.last = text::parse_decimal_u64(b))) return std::nullopt;
  if (!r.first && !r.last) return std::nullopt;
  if (r.first && r.last && *r.last < *r.first) return std::nullopt;  // not a range at all
  return r;
}
}  // namespace

// Separates the two reasons parse_byte_range can give none. For 1000 bytes, "bytes=1000-" is well
// formed but starts past the end and returns true, while "bytes=9-5" is malformed and returns
// false. An empty file never gives true, so it is answered 200 with length 0.
bool byte_range_unsatisfiable(std::string_view v, std::uint64_t size) {
  auto r = range_spec(v);
  if (!r || size == 0) return false;
  if (r->first) return *r->first >= size;
  return *r->last == 0;  // the last 0 bytes
}

// For a file of 1000 bytes, "bytes=900-" gives 900 to 999, "bytes=900-5000" is clamped to the same
// pair, and "bytes=-100" asks for the last 100 bytes and gives it too. Both ends are inclusive.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_byte_range(std::string_view v, std::uint64_t size) {
  if (v.size() < 6 || v.substr(0, 6) != "bytes=") return std::nullopt;
  const std::string_view rest = v.substr(6);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || rest.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view a = rest.substr(0, dash), b = rest.substr(dash + 1);
  // Has to come before the uses of size - 1, which would wrap around for an empty file.
  if (size == 0) return std::nullopt;
  std::uint64_t first, last;
  if (!a.empty()) {
    auto f = text::parse_decimal_u64(a);
    if (!f) return std::nullopt;
    first = *f;
    if (b.empty()) {
      last = size - 1;
    } else {
      auto l = text::parse_decimal_u64(b);
      if (!l) return std::nullopt;
      last = std::min(*l, size - 1);  // a range reaching past the end is clamped to the file
    }
  } else {
    auto n = text::parse_decimal_u64(b);
    if (!n) return std::nullopt;
    // Asking for more than the file holds means all of it: the last 5000 bytes of 1000 start at 0,
    // where a plain subtraction would wrap.
    first = *n > size ? 0 : size - *n;
    last = size - 1;
  }
  // Catches what the steps above let through: a reversed pair, a start at or past the end, and
  // "bytes=-0", where first equals size.
  if (first > last || first >= size) return std::nullopt;
  return std::make_pair(first, last);
}

// Decides the whole answer without sending anything; Session writes it out later. The checks run
// from cheap to costly, and the disk is not touched until route, method, Host, key, path and
// extension have passed.
AudioResponse serve_audio_file(const AudioRequest& req, std::uint16_t port, std::string_view secret) {
  constexpr std::string_view kPrefix = "/audio/";
  std::string_view target = req.target;
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  if (target.substr(0, kPrefix.size()) != kPrefix) return status_only(404);
  if (req.method != "GET" && req.method != "HEAD") {
    AudioResponse r = status_only(405);
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  // Only this computer's loopback name for this port: a page that reached
  // the port through another host name (DNS rebinding) is refused.
  if (!req.host || *req.host != fmt::format("127.0.0.1:{}", port)) {
    CV_WARN(kTarget, "Rejected audio request with an unexpected Host header");
    return status_only(403);
  }
  std::string_view rest = target.substr(kPrefix.size());
  const auto slash = rest.find('/');
  // The key is everything up to the first slash, so a target that stops after the key has no path
  // and gets the same 403 as a wrong key.
  if (slash == std::string_view::npos || !constant_time_equal(rest.substr(0, slash), secret)) {
    CV_WARN(kTarget, "Rejected audio request without this run's key");
    return status_only(403);
  }
  // One decoding: a percent sign in a file name is sent encoded once.
  auto decoded = percent_decode(rest.substr(slash + 1));
  // A NUL would make the checks and the kernel see different names: "notes.txt%00.mp3" ends in
  // .mp3 here, but as a C string it stops at notes.txt.
  if (!decoded || decoded->find('\0') != std::string::npos) return status_only(403);
  const std::string& path = *decoded;
  // One copy of the root serves both the path check and the open, so a folder changed in between
  // cannot mix two roots in one request.
  auto root = audio_server_allowed_dir();
  auto parts = root ? confined_components(fs::path(path), *root) : std::nullopt;
  if (!has_audio_extension(path) || !parts) {
    CV_WARN(kTarget, "Rejected unsafe audio path: {}", redact_for_log(path));
    return status_only(403);
  }
  CV_DEBUG(kTarget, "Audio request for: {}", redact_for_log(path));
  Opened opened = open_below(*root, *parts);
  switch (opened.outcome) {
    case OpenOutcome::Opened: break;
    case OpenOutcome::Refused:
      CV_WARN(kTarget, "Rejected unsafe audio path: {}", redact_for_log(path));
      return status_only(403);
    case OpenOutcome::Missing:
    case OpenOutcome::Failed:
      CV_WARN(kTarget, "Audio file not found: {} - {}", redact_path_for_log(fs::path(path)), opened.error);
      return status_only(404);
  }
  AudioResponse r;
  // From here the response owns the descriptor, so the early returns below close it when r is
  // destroyed.
  r.fd = opened.fd;
  struct stat st {};
  if (::fstat(r.fd, &st) != 0) {
    CV_ERROR(kTarget, "Failed to get file metadata: {}", std::strerror(errno));
    return status_only(500);
  }
  if (!S_ISREG(st.st_mode)) {
    CV_WARN(kTarget, "Audio file not found: {} - {}", redact_path_for_log(fs::path(path)), "not a regular file");
    return status_only(404);
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  r.head_only = req.method == "HEAD";
  r.headers.emplace_back("Content-Type", std::string(audio_content_type(path)));
  std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
  bool unsatisfiable = false;
  if (req.range) {
    // A Range with characters outside printable ASCII and tab is ignored as if it had not been
    // sent, and the whole file follows.
    bool visible = true;
    for (unsigned char c : *req.range)
      if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) visible = false;
    if (visible) {
      range = parse_byte_range(*req.range, size);
      unsatisfiable = !range && byte_range_unsatisfiable(*req.range, size);
    }
  }
  if (unsatisfiable) {
    // A player seeking past the end learns the size instead of receiving
    // the whole file again.
    r.status = 416;
    r.length = 0;
    r.headers.emplace_back("Content-Length", "0");
    r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
  } else if (range) {
    r.status = 206;
    r.offset = range->first;
    // Both ends count: 0 to 499 is 500 bytes.
    r.length = range->second - range->first + 1;
    r.headers.emplace_back("Content-Length", std::to_string(r.length));
    r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->second, size));
  } else {
    r.status = 200;
    r.length = size;
    r.headers.emplace_back("Content-Length", std::to_string(size));
  }
  r.headers.emplace_back("Accept-Ranges", "bytes");
  return r;
}

// ---- the server ----

namespace {

// One connection. The object keeps itself alive through the shared_ptr captured in the pending
// handler, and ends when a handler returns without starting another operation. Each step is
// started from the previous one's handler, so the buffers and the answer belong to one request at
// a time.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::uint16_t port, std::string secret)
      : stream_(std::move(socket)), port_(port), secret_(std::move(secret)) {}

  void run() { read(); }

 private:
  void read() {
    // A parser handles a single message, so each request gets a new one. buffer_ is kept, since it
    // may already hold the start of the next request on this connection.
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    // The route takes no request body; one that announces a body fails in the read and the
    // connection is closed.
    parser_->body_limit(0);
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) return close();
    auto& req = parser_->get();
    AudioRequest ar;
    ar.method = std::string(req.method_string());
    ar.target = std::string(req.target());
    if (auto it = req.find(http::field::host); it != req.end()) ar.host = std::string(it->value());
    if (auto it = req.find(http::field::range); it != req.end()) ar.range = std::string(it->value());
    keep_alive_ = req.keep_alive();
    version_ = req.version();
    // Runs on the server's own thread, including the file system calls, and body_ keeps the file
    // open until done.
    body_ = serve_audio_file(ar, port_, secret_);
    start_response();
  }

  void start_response() {
    res_.emplace();
    res_->version(version_);
    res_->result(static_cast<unsigned>(body_.status));
    for (const auto& [k, v] : body_.headers) res_->set(k, v);
    res_->keep_alive(keep_alive_);
    res_->body().data = nullptr;
    // HEAD keeps the Content-Length of the full answer but sends no bytes; answers without a file
    // have none to send either.
    remaining_ = body_.head_only || body_.fd < 0 ? 0 : body_.length;
    res_->body().more = remaining_ > 0;
    sr_.emplace(*res_);
    stream_.expires_after(std::chrono::seconds(30));
    // The header goes out alone, before any file data is read, and write_more then feeds the body.
    http::async_write_header(stream_, *sr_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->write_more();
    });
  }

  void write_more() {
    if (remaining_ == 0) {
      res_->body().data = nullptr;
      res_->body().more = false;
    } else {
      // For a length of 100000 the first round sends 65536 bytes and the second the remaining
      // 34464. pread takes the position from body_.offset, so a range needs no seek beforehand.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, chunk_.size()));
      ssize_t got;
      do {
        got = ::pread(body_.fd, chunk_.data(), want, static_cast<off_t>(body_.offset));
      } while (got < 0 && errno == EINTR);
      // Content-Length has already been sent, so no error status can follow; closing is what tells
      // the client that the body is incomplete.
      if (got <= 0) return close();  // the file shrank or failed: end this answer only
      body_.offset += static_cast<std::uint64_t>(got);
      remaining_ -= static_cast<std::uint64_t>(got);
      res_->body().data = chunk_.data();
      res_->body().size = static_cast<std::size_t>(got);
      res_->body().more = remaining_ > 0;
    }
    stream_.expires_after(std::chrono::seconds(30));
    http::async_write(stream_, *sr_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // With buffer_body, need_buffer is no failure: the serializer has used up the chunk while
      // more is still true. chunk_ must stay untouched until then.
      if (ec == http::error::need_buffer) return self->write_more();
      if (ec) return self->close();
      self->done();
    });
  }

  void done() {
    // Closes the file now, not when the next request comes, for which the connection may wait up
    // to 30 seconds. The serializer goes before the response because it refers to it.
    body_ = AudioResponse();
    sr_.reset();
    res_.reset();
    if (!keep_alive_) return close();
    read();
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::optional<http::response<http::buffer_body>> res_;
  std::optional<http::response_serializer<http::buffer_body>> sr_;
  AudioResponse body_;
  std::vector<char> chunk_ = std::vector<char>(kChunkBytes);
  std::uint64_t remaining_ = 0;
  bool keep_alive_ = false;
  unsigned version_ = 11;
  std::uint16_t port_;
  std::string secret_;
};

}  // namespace

// io is declared first, so it is destroyed last, after the acceptor that uses it.
struct AudioServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  std::string secret;
  std::once_flag stopped;

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (!acceptor.is_open()) return;
      // A failed accept costs only that connection; the next accept is started all the same, until
      // the acceptor is closed.
      if (!ec) std::make_shared<Session>(std::move(socket), port, secret)->run();
      accept();
    });
  }
};

AudioServer::AudioServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<AudioServer>> AudioServer::start(std::uint16_t port, std::string secret) {
  auto impl = std::make_unique<Impl>();
  impl->secret = secret.empty() ? random_secret() : std::move(secret);
  const std::string address = fmt::format("127.0.0.1:{}", port);
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  // Each later step runs only while ec is clear, so the message names the first failure.
  impl->acceptor.open(ep.protocol(), ec);
  // Address reuse for a fixed port only: on an ephemeral one it would let
  // another process bind the same number before our listen (see the gateway's server).
  if (!ec && port != 0) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::io(fmt::format("Failed to bind audio server to {}: {}", address, ec.message()));
  // Read back from the socket, because with port 0 the system chose the number; Host checks and
  // URLs need the real one.
  impl->port = impl->acceptor.local_endpoint().port();
  // Queued before the threads start, since run returns at once when the io_context has no work.
  impl->accept();
  auto* raw = impl.get();
  for (int i = 0; i < 2; ++i)
    impl->threads.emplace_back([raw] {
      name_this_thread("corvane-audio-srv");
      raw->io.run();
    });
  return std::unique_ptr<AudioServer>(new AudioServer(std::move(impl)));
}

AudioServer::~AudioServer() { stop(); }

void AudioServer::stop() {
  // Explicit calls and the destructor both end up here, and call_once makes the second harmless.
  // It must not be called from a server thread, which would have to join itself.
  std::call_once(impl_->stopped, [this] {
    asio::post(impl_->io, [this] {
      beast::error_code ec;
      impl_->acceptor.close(ec);
    });
    // Makes both run calls return after the handler in progress, so answers still under way are
    // cut off, not finished.
    impl_->io.stop();
    for (auto& t : impl_->threads)
      if (t.joinable()) t.join();
  });
}

std::uint16_t AudioServer::port() const { return impl_->port; }
const std::string& AudioServer::secret() const { return impl_->secret; }
std::string AudioServer::base_url() const {
  return fmt::format("http://127.0.0.1:{}/audio/{}/", impl_->port, impl_->secret);
}

namespace {
std::mutex g_server_mu;
std::atomic<bool> g_running{false};
// The outer pointer is never deleted, so exit does not run the server's destructor and join its
// threads.
std::unique_ptr<AudioServer>* g_server = new std::unique_ptr<AudioServer>();  // guarded by g_server_mu; lives until exit
}  // namespace

Result<std::string> start_audio_server(const fs::path& folder, std::uint16_t port) {
  // The exchange lets one caller through. Others get the URL, or "starting" while the first has
  // not stored its server yet; their folder and port are ignored.
  if (g_running.exchange(true)) {
    CV_INFO(kTarget, "Audio server already running");
    auto url = audio_server_base_url();
    if (url) return *url;
    return Error::unavailable("Audio server is starting");
  }
  set_audio_server_allowed_dir(folder.string());
  auto server = AudioServer::start(port);
  if (!server && port != 0) {
    // Another program (another user's copy of this one, say) holds the
    // port: any free loopback port serves as well, since the front end and
    // the window's policy take the port from the running server.
    CV_WARN(kTarget, "{}; listening on another free port", server.error().message);
    server = AudioServer::start(0);
  }
  if (!server) {
    // Gives the claim back, so a later call can try again.
    g_running.store(false);
    return server.error();
  }
  CV_INFO(kTarget, "Audio streaming server listening on http://127.0.0.1:{}", (*server)->port());
  // Taken before the move below empties server.
  std::string url = (*server)->base_url();
  std::lock_guard lk(g_server_mu);
  *g_server = std::move(*server);
  return url;
}

std::optional<std::string> audio_server_base_url() {
  std::lock_guard lk(g_server_mu);
  if (!*g_server) return std::nullopt;
  return (*g_server)->base_url();
}

std::optional<std::uint16_t> audio_server_port() {
  std::lock_guard lk(g_server_mu);
  if (!*g_server) return std::nullopt;
  return (*g_server)->port();
}

// Neither the existence nor the extension of the file is checked here, so a URL may still be
// answered 404 or 403.
std::optional<std::string> audio_file_url(const fs::path& file) {
  auto base = audio_server_base_url();
  auto root = audio_server_allowed_dir();
  if (!base || !root) return std::nullopt;
  auto parts = confined_components(file, *root);
  if (!parts) return std::nullopt;
  std::string rel;
  // Built from the cleaned components, so the URL is relative to the root: /data/rec/x/../a b.wav
  // under /data/rec ends in a%20b.wav.
  for (const auto& p : *parts) {
    if (!rel.empty()) rel += '/';
    rel += p;
  }
  return *base + percent_encode_path(rel);
}

}  // namespace corvane::audio::persistence
