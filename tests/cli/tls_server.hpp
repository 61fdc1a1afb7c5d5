/*
 * Runs an accept loop on a thread of its own: each connection gets an SSL object from the current
 * context, has one request read and parsed, and is closed after the handler's answer. The test's
 * thread may swap the certificate meanwhile, so the context and its fingerprint share a mutex,
 * while the stop flag and handshake count are atomic. The handler is called on the server's
 * thread, so whatever it captures must outlive the server.
 */
#pragma once
// An HTTPS server on 127.0.0.1 for the pinning and pairing tests: a
// self-signed certificate (made like the gateway's LAN certificate), one
// request per connection, each answered by a handler with a JSON body. The
// certificate can be swapped while the port stays, as when a gateway
// regenerates its certificate.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "gateway/tls_cert.hpp"
#include "support/test_support.hpp"

namespace corvane::test {

struct TlsRequest {
  std::string method;
  std::string target;
  std::string body;
};

class TlsServer {
 public:
  using Handler = std::function<std::pair<int, std::string>(const TlsRequest&)>;

  explicit TlsServer(Handler handler) : handler_(std::move(handler)) {
    // Has to come before the thread starts, because the loop takes its context from here.
    swap_certificate();
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    // Set before the listener stops, so that the loop sees it when accept fails and returns. The
    // context is freed only after the join.
    stopping_ = true;
    listener_.stop();
    thread_.join();
    std::lock_guard lk(mu_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(listener_.port()); }
  std::string fingerprint() const {
    std::lock_guard lk(mu_);
    return fingerprint_;
  }
  int handshakes() const { return handshakes_; }
  // A new key and certificate for the connections that follow.
  void swap_certificate() {
    // A new folder for each call, so no earlier certificate lies there to be reused.
    TempDir dir;
    auto material = gateway::ensure_gateway_tls_cert(dir.path());
    if (!material) return;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(material->cert_pem.data(), static_cast<int>(material->cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(material->key_pem.data(), static_cast<int>(material->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    // The context holds its own references to the certificate and key, so these can go.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    std::lock_guard lk(mu_);
    // Contexts are reference counted: a connection already under way keeps the old one alive until
    // its SSL object is freed.
    if (ctx_) SSL_CTX_free(ctx_);
    ctx_ = ctx;
    fingerprint_ = material->fingerprint;
  }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      SSL* ssl = nullptr;
      {
        // The lock covers only the creation, so a slow client cannot hold up a swap.
        std::lock_guard lk(mu_);
        ssl = SSL_new(ctx_);
      }
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        handle(ssl);
      }
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(fd);
    }
  }

  void handle(SSL* ssl) {
    std::string in;
    char buf[4096];
    std::size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      header_end = in.find("\r\n\r\n");
    }
    TlsRequest req;
    const auto first_space = in.find(' ');
    req.method = in.substr(0, first_space);
    // For "GET /v1/whoami HTTP/1.1" the spaces are at 3 and 14, so the target is the 10 characters
    // from position 4.
    req.target = in.substr(first_space + 1, in.find(' ', first_space + 1) - first_space - 1);
    std::size_t length = 0;
    const auto cl = in.find("Content-Length: ");
    // 16 is the length of the searched text. Without that header before the blank line the body
    // counts as empty.
    if (cl != std::string::npos && cl < header_end) length = std::stoul(in.substr(cl + 16));
    while (in.size() < header_end + 4 + length) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    req.body = in.substr(header_end + 4, length);
    auto [status, body] = handler_(req);
    // The reason phrase is OK even for a 404; only the number differs.
    const std::string out = "HTTP/1.1 " + std::to_string(status) + " OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    SSL_write(ssl, out.data(), static_cast<int>(out.size()));
  }

  Handler handler_;
  LoopbackListener listener_;
  mutable std::mutex mu_;
  SSL_CTX* ctx_ = nullptr;    // guarded by mu_
  std::string fingerprint_;   // guarded by mu_
  std::atomic<bool> stopping_{false};
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

}  // namespace corvane::test
