#include "core/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "core/crypto.hpp"

namespace corvane {

namespace {

std::once_flag g_curl_init_once;
CURLcode g_curl_init_result = CURLE_OK;

// Connections are opened close-on-exec (the library's own socket() does not
// ask for it), so child processes never inherit one.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// The body of send(), kept up to an optional limit.
struct BodySink {
  std::string* out = nullptr;
  std::size_t limit = 0;  // 0: none
  bool overflowed = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (sink->limit != 0 && sink->out->size() + size * n > sink->limit) {
    sink->overflowed = true;
    return 0;  // ends the transfer
  }
  sink->out->append(data, size * n);
  return size * n;
}

size_t read_body_file(char* buffer, size_t size, size_t n, void* user) {
  return std::fread(buffer, 1, size * n, static_cast<std::FILE*>(user));
}

// Trust by pin: the leaf certificate's SHA-256 decides alone (no chain, host
// name or date checks); OpenSSL still checks the handshake signatures.
struct PinCheck {
  std::string expected;  // lower-case hex
  std::string actual;
  bool mismatch = false;
};

int verify_pinned_leaf(X509_STORE_CTX* store, void* arg) {
  auto* pin = static_cast<PinCheck*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!leaf || X509_digest(leaf, EVP_sha256(), md, &len) != 1) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  pin->actual = to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
  if (pin->actual == pin->expected) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  pin->mismatch = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

CURLcode on_ssl_context(CURL*, void* context, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(context);
  SSL_CTX_set_cert_verify_callback(ctx, &verify_pinned_leaf, arg);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  return CURLE_OK;
}

// The request's pin, lower-cased (curl's options point into it for the transfer).
void set_pin(CURL* h, const HttpRequest& request, PinCheck& pin) {
  if (!request.pinned_sha256) return;
  pin.expected = *request.pinned_sha256;
  for (char& c : pin.expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &pin);
}

Error with_pin_detail(Error error, const PinCheck& pin) {
  if (pin.mismatch)
    error.message += fmt::format(": pinned cert fingerprint mismatch: expected {}, got {}", pin.expected, pin.actual);
  return error;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    auto trim = [](std::string s) {
      auto b = s.find_first_not_of(" \t\r\n");
      auto e = s.find_last_not_of(" \t\r\n");
      return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    headers->emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  } else if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new response (after a redirect or 100-continue)
  }
  return size * n;
}

int on_send_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancelled = static_cast<const std::function<bool()>*>(user);
  return (*cancelled)() ? 1 : 0;  // non-zero aborts the transfer
}

// The kind of a failed transfer: TimedOut, Cancelled (a progress probe asked
// to stop), Unavailable (no connection), Io (the answer began but broke off)
// or Failed.
Error transfer_error(CURLcode rc, const char* errbuf, long received_status) {
  std::string text = curl_easy_strerror(rc);
  if (errbuf[0]) text += std::string(": ") + errbuf;
  if (rc == CURLE_OPERATION_TIMEDOUT) return Error::timed_out(std::move(text));
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Error::cancelled(std::move(text));
  if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY ||
      rc == CURLE_SSL_CONNECT_ERROR)
    return Error::unavailable(std::move(text));
  if (received_status != 0) return Error::io(std::move(text));
  return Error::failed(std::move(text));
}

// The request's method and body (the body is borrowed from `request`).
void set_method(CURL* h, const HttpRequest& request) {
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body_file) return;  // send() reads the file
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Headers that carry a credential: they go only to the URL they were set
// for, never through a proxy in clear.
bool is_credential_header(std::string_view name) {
  const std::string n = lower_ascii(name);
  return n == "authorization" || n == "cookie" || n.ends_with("api-key");
}

// The scheme and host of a URL (lower case, IPv6 without brackets); empty
// parts when it does not parse.
struct UrlParts {
  std::string scheme, host;
  bool has_user = false;
};
UrlParts url_parts(const std::string& url) {
  UrlParts out;
  CURLU* u = curl_url();
  if (!u) return out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    auto part = [&](CURLUPart which) {
      char* value = nullptr;
      std::string text;
      if (curl_url_get(u, which, &value, 0) == CURLUE_OK && value) text = value;
      curl_free(value);
      return text;
    };
    out.scheme = lower_ascii(part(CURLUPART_SCHEME));
    out.host = lower_ascii(part(CURLUPART_HOST));
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
      out.host = out.host.substr(1, out.host.size() - 2);
    out.has_user = !part(CURLUPART_USER).empty();
  }
  curl_url_cleanup(u);
  return out;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  unsigned char v4[4];
  return ::inet_pton(AF_INET, host.c_str(), v4) == 1 && v4[0] == 127;
}

bool carries_credential(const HttpRequest& request, const UrlParts& url) {
  if (url.has_user) return true;
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [](const auto& h) { return is_credential_header(h.first); });
}

// Whether the environment names a proxy for plain http:// URLs (what
// libcurl reads; it ignores HTTP_PROXY in capitals).
bool environment_names_http_proxy() {
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

// Why a request goes without the environment's proxy, if it does: loopback
// addresses are this machine's own; a credential to a plain http:// URL
// would cross the proxy in clear.
enum class ProxyBypass { None, Asked, Loopback, Credential };
ProxyBypass proxy_bypass(const HttpRequest& request) {
  if (request.ignore_proxy_env || request.connect_address) return ProxyBypass::Asked;
  const UrlParts url = url_parts(request.url);
  if (is_loopback_host(url.host)) return ProxyBypass::Loopback;
  if (url.scheme == "http" && carries_credential(request, url)) return ProxyBypass::Credential;
  return ProxyBypass::None;
}

// What every transfer sets alike: the connection cache, sockets opened
// close-on-exec, the address, redirects over http(s) only, the headers, the
// method and body. The returned header list is freed by the caller after the
// transfer.
curl_slist* set_common(CURL* h, CURLSH* share, const HttpRequest& request, char* errbuf) {
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // A body is sent at once: waiting for "100 Continue" stalls servers that never send it.
  if (!request.body.empty() || request.body_file) headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // The path goes out as the caller wrote it: newer libcurl folds "." and
  // ".." segments, spelled out or percent-encoded ("%2E%2E"), into their
  // parent, so a path segment the caller encoded to keep it a plain name
  // would otherwise reach the server as a step up the path.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Credentials stay with the host they were meant for (libcurl's default,
  // stated here on purpose); send() keeps them from redirects altogether.
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  if (proxy_bypass(request) != ProxyBypass::None) curl_easy_setopt(h, CURLOPT_PROXY, "");  // "" turns proxies off
  if (request.fresh_connection) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  set_method(h, request);
  return headers;
}

}  // namespace

struct HttpClient::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
  ~Impl() {
    if (share) curl_share_cleanup(share);
  }
};

HttpClient::HttpClient(std::chrono::milliseconds timeout, std::unique_ptr<Impl> impl)
    : timeout_(timeout), impl_(std::move(impl)) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(std::chrono::milliseconds timeout) {
  std::call_once(g_curl_init_once, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init_result != CURLE_OK) return Error::unavailable(curl_easy_strerror(g_curl_init_result));
  auto impl = std::make_unique<Impl>();
  impl->share = curl_share_init();
  if (!impl->share) return Error::unavailable("cannot create the connection cache");
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::shared_ptr<HttpClient>(new HttpClient(timeout, std::move(impl)));
}

namespace {

// One transfer. With `redirect_url` set, redirects are not followed and the
// address the answer points to (if any) is stored there.
Result<HttpResponse> send_once(CURLSH* share, std::chrono::milliseconds default_timeout, const HttpRequest& request,
                               std::string* redirect_url) {
  HttpResponse response;
  // An uploaded file is opened first: a file that cannot be read sends nothing.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> upload(nullptr, &std::fclose);
  std::uint64_t upload_size = 0;
  if (request.body_file) {
    upload.reset(std::fopen(request.body_file->c_str(), "rbe"));
    std::error_code ec;
    if (upload) upload_size = std::filesystem::file_size(*request.body_file, ec);
    if (!upload || ec)
      return Error::io(fmt::format("cannot read {}: {}", request.body_file->string(),
                                   ec ? ec.message() : std::strerror(errno)));
  }
  CURL* h = curl_easy_init();
  if (!h) return Error::unavailable("cannot create a request handle");
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = set_common(h, share, request, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.value_or(default_timeout).count()));
  if (upload) {
    if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload_size));
    } else {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload_size));
    }
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_body_file);
    curl_easy_setopt(h, CURLOPT_READDATA, upload.get());
  }
  PinCheck pin;
  set_pin(h, request, pin);
  if (request.cancelled) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_send_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &request.cancelled);
  }
  if (!request.follow_redirects || redirect_url) curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Pinning: every host and port of this request go to the given address and
  // the URL's port ("::addr:"), so the name is never looked up.
  curl_slist* connect_to = nullptr;
  if (request.connect_address) {
    std::string addr = *request.connect_address;
    if (addr.find(':') != std::string::npos) addr = "[" + addr + "]";
    connect_to = curl_slist_append(connect_to, ("::" + addr + ":").c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // a proxy would connect elsewhere
  }
  BodySink sink{&response.body, request.max_body_bytes};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);

  CURLcode rc = curl_easy_perform(h);
  long received_status = 0;  // non-zero once the answer began
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &received_status);
  if (rc == CURLE_OK) response.status = received_status;
  if (rc == CURLE_OK && redirect_url) {
    char* location = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) *redirect_url = location;
  }
  if (headers) curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (connect_to) curl_slist_free_all(connect_to);
  if (rc == CURLE_OK) return response;
  if (sink.overflowed) return Error::io(fmt::format("response body exceeds {} bytes", sink.limit));
  Error failed = with_pin_detail(transfer_error(rc, errbuf, received_status), pin);
  if (failed.kind == ErrorKind::Unavailable && proxy_bypass(request) == ProxyBypass::Credential &&
      environment_names_http_proxy())
    failed.message += " (connected directly, not through the environment's proxy: a credential for a plain http:// "
                      "address is never sent through a proxy; use https:// to go through it)";
  return failed;
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  // A request that carries a credential follows its redirects here, hop by
  // hop, and sends the credential to its own URL only: libcurl would repeat
  // it on a redirect to the same host.
  if (!request.follow_redirects || !carries_credential(request, url_parts(request.url)))
    return send_once(impl_->share, timeout_, request, nullptr);
  HttpRequest hop = request;
  const auto limit = request.timeout.value_or(timeout_);
  const auto started = std::chrono::steady_clock::now();
  for (long redirects = 0;; ++redirects) {
    if (limit.count() > 0) {
      const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      if (left.count() <= 0) return Error::timed_out(fmt::format("Timeout was reached: {} ms passed", limit.count()));
      hop.timeout = left;
    }
    std::string location;
    auto answer = send_once(impl_->share, timeout_, hop, &location);
    if (!answer || !is_redirect_status(answer->status) || location.empty()) return answer;
    if (redirects >= request.max_redirects)
      return Error::failed(fmt::format("Number of redirects hit maximum amount: {} followed", redirects));
    const std::string scheme = url_parts(location).scheme;
    if (scheme != "http" && scheme != "https")
      return Error::failed("Unsupported protocol: a redirect to " + scheme + " is not followed");
    hop.url = location;
    std::erase_if(hop.headers, [](const auto& h) { return is_credential_header(h.first); });
    // As libcurl does: See Other turns into GET, and so does POST after 301 or 302.
    if (answer->status == 303 || (hop.method == "POST" && (answer->status == 301 || answer->status == 302))) {
      hop.method = "GET";
      hop.body.clear();
      hop.body_file.reset();
    }
  }
}

namespace {

// Per-transfer state of HttpClient::stream, reached from libcurl's callbacks.
struct StreamState {
  CURL* handle = nullptr;
  const HttpStreamHandlers* handlers = nullptr;
  std::vector<std::pair<std::string, std::string>> headers;
  bool response_told = false;
  bool stopped = false;  // a handler or the cancel probe ended the transfer
  bool stalled = false;  // no byte arrived for the stall limit
  std::chrono::milliseconds stall{0};
  curl_off_t last_bytes = -1;
  std::chrono::steady_clock::time_point last_change = std::chrono::steady_clock::now();

  bool tell_response() {
    if (response_told) return true;
    response_told = true;
    if (!handlers->on_response) return true;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> declared;
    if (length >= 0) declared = static_cast<std::uint64_t>(length);
    return handlers->on_response(status, headers, declared);
  }

  static size_t on_piece(char* data, size_t size, size_t n, void* user) {
    auto* st = static_cast<StreamState*>(user);
    const size_t bytes = size * n;
    if (!st->tell_response() || (st->handlers->cancelled && st->handlers->cancelled()) ||
        (st->handlers->on_data && !st->handlers->on_data(std::string_view(data, bytes)))) {
      st->stopped = true;
      return bytes == 0 ? 1 : 0;  // any other count ends the transfer
    }
    return bytes;
  }
  // Called about once a second while nothing moves, more often while data flows.
  static int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* st = static_cast<StreamState*>(user);
    if (st->handlers->cancelled && st->handlers->cancelled()) {
      st->stopped = true;
      return 1;
    }
    const auto now = std::chrono::steady_clock::now();
    if (received != st->last_bytes) {
      st->last_bytes = received;
      st->last_change = now;
    } else if (now - st->last_change >= st->stall) {
      st->stalled = true;
      return 1;
    }
    return 0;
  }
};

}  // namespace

Result<long> HttpClient::stream(const HttpRequest& request, const HttpStreamHandlers& handlers,
                                const HttpStreamLimits& limits) const {
  CURL* h = curl_easy_init();
  if (!h) return Error::unavailable("cannot create a request handle");
  StreamState st;
  st.handle = h;
  st.handlers = &handlers;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = set_common(h, impl_->share, request, errbuf);
  PinCheck pin;
  set_pin(h, request, pin);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  if (limits.total.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  st.stall = std::max<std::chrono::milliseconds>(limits.stall, std::chrono::seconds(1));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &StreamState::on_piece);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &st.headers);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &StreamState::on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &st);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // An empty body never reached the write callback: the caller still hears of the response.
  if (rc == CURLE_OK && !st.tell_response()) st.stopped = true;
  if (headers) curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (st.stopped) return Error::cancelled("transfer stopped by the caller");
  if (st.stalled)
    return Error::timed_out(fmt::format("no data received for {} s", std::chrono::duration_cast<std::chrono::seconds>(st.stall).count()));
  if (rc == CURLE_OK) return status;
  return with_pin_detail(transfer_error(rc, errbuf, status), pin);
}

std::string http_status_line(long status) {
  // The standard reason phrases of the registered status codes.
  static const std::map<long, const char*> phrases = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"}};
  auto it = phrases.find(status);
  return std::to_string(status) + " " + (it == phrases.end() ? "<unknown status code>" : it->second);
}

MultipartBody encode_multipart(const std::vector<FormPart>& parts) {
  // Quotes and line breaks cannot appear inside a quoted header value.
  auto quoted = [](const std::string& v) {
    std::string out;
    for (char c : v) {
      if (c == '"') out += "%22";
      else if (c == '\r') out += "%0D";
      else if (c == '\n') out += "%0A";
      else out += c;
    }
    return out;
  };
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string boundary;
  for (bool clash = true; clash;) {
    boundary = fmt::format("----corvane-{:016x}{:016x}", rng(), rng());
    clash = false;
    for (const auto& p : parts) clash = clash || p.value.find(boundary) != std::string::npos;
  }
  MultipartBody out;
  out.content_type = "multipart/form-data; boundary=" + boundary;
  for (const auto& p : parts) {
    out.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quoted(p.name) + "\"";
    if (!p.filename.empty()) out.body += "; filename=\"" + quoted(p.filename) + "\"";
    out.body += "\r\n";
    if (!p.content_type.empty()) out.body += "Content-Type: " + p.content_type + "\r\n";
    out.body += "\r\n";
    out.body += p.value;
    out.body += "\r\n";
  }
  out.body += "--" + boundary + "--\r\n";
  return out;
}

Result<std::shared_ptr<HttpClient>> shared_http_client() {
  static std::mutex mu;
  static std::shared_ptr<HttpClient> client;
  std::lock_guard lk(mu);
  if (client) return client;
  auto built = HttpClient::create(kSharedHttpTimeout);
  if (!built) return Error{built.error().kind, "Failed to create HTTP client: " + built.error().message};
  client = *built;
  return client;
}

}  // namespace corvane
