/*
 * Implements the address, header, response and body helpers that the gateway's layers share.
 * Addresses are kept as network-order bytes and converted by the system's inet functions.
 * Responses are plain values, except that a deferred one is produced later, and on_final lets a
 * layer treat both alike.
 */
#include "gateway/http.hpp"

#include <algorithm>

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <mutex>

namespace corvane::gateway {

namespace {
// Folds only the ASCII letters, independent of the locale: "Content-Type" equals "content-type",
// while other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  IpAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

bool IpAddress::is_v4_mapped() const {
  if (!v6) return false;
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return false;
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

// Meaningful only after is_v4_mapped answered true; the prefix is not checked again here.
IpAddress IpAddress::mapped_v4() const { return v4(bytes[12], bytes[13], bytes[14], bytes[15]); }

// A match keeps its place and the spelling of its name and gets the new value; it is the same
// entry that get returns.
void Headers::set(std::string name, std::string value) {
  for (auto& [n, v] : items_)
    if (iequals(n, name)) {
      v = std::move(value);
      return;
    }
  add(std::move(name), std::move(value));
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : items_)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

HttpResponse HttpResponse::json(const nlohmann::ordered_json& value, int status) {
  HttpResponse r;
  r.status = status;
  // Compact output. The replace handler puts U+FFFD for invalid UTF-8, where the default handler
  // would throw.
  r.body = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  r.headers.set("Content-Type", "application/json");
  return r;
}

HttpResponse HttpResponse::empty(int status) {
  HttpResponse r;
  r.status = status;
  return r;
}

HttpResponse HttpResponse::text(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  return r;
}

void on_final(HttpResponse& response, std::function<void(HttpResponse&)> fn) {
  if (response.deferred) {
    auto inner = std::move(response.deferred);
    // Wraps the old producer instead of running it. With two calls, the function given first still
    // runs first, as it does for an immediate response.
    response.deferred = [inner = std::move(inner), fn = std::move(fn)](HttpResponse::Complete done) {
      inner([fn, done = std::move(done)](HttpResponse r) {
        fn(r);
        done(std::move(r));
      });
    };
    return;
  }
  fn(response);
}

namespace {
class MemoryBodyReader final : public BodyReader {
 public:
  explicit MemoryBodyReader(std::string body) : body_(std::move(body)) {}
  Result<std::size_t, std::string> read(char* buf, std::size_t n) override {
    // At the end of the body k is 0, the end sign: 10 bytes read 4 at a time give 4, 4, 2, 0.
    const std::size_t k = std::min(n, body_.size() - pos_);
    std::copy_n(body_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  std::optional<std::uint64_t> declared_length() const override { return body_.size(); }

 private:
  std::string body_;
  std::size_t pos_ = 0;
};
}  // namespace

std::shared_ptr<BodyReader> memory_body_reader(std::string body) {
  return std::make_shared<MemoryBodyReader>(std::move(body));
}

}  // namespace corvane::gateway
