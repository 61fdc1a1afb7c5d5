/*
 * Wraps OpenSSL for digests, random bytes and ids. A digest owns one context from construction to
 * destruction: bytes go in through update, in one or more pieces, finish closes it, and the
 * one-shot helpers run that same sequence. Hex text and UUIDs share one encoder.
 */
#include "core/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <random>
#include <stdexcept>

namespace corvane {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::size_t kUuidBytes = 16;
}  // namespace

std::string to_hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that a byte from 0x80 up still gives indexes of 0 to 15: 0xA7 yields "a7".
  for (unsigned char c : bytes) {
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 0x0F]);
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

struct Digest::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(Algorithm algorithm) : impl_(std::make_unique<Impl>()) {
  // impl_ is already built at this point, so a throw from here on still frees the context.
  if (!impl_->ctx) throw std::bad_alloc();
  const EVP_MD* md = algorithm == Algorithm::Sha384 ? EVP_sha384() : EVP_sha256();
  if (EVP_DigestInit_ex(impl_->ctx, md, nullptr) != 1) throw std::runtime_error("cannot start a digest");
}

Digest::~Digest() = default;

void Digest::update(const void* data, std::size_t size) {
  // An empty view may hold a null pointer, which is not passed on.
  if (size > 0) EVP_DigestUpdate(impl_->ctx, data, size);
}

std::vector<std::uint8_t> Digest::finish() {
  // Sized for the largest digest, then cut to the length OpenSSL reports.
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1) throw std::runtime_error("cannot finish a digest");
  out.resize(len);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Digest d(Digest::Algorithm::Sha256);
  d.update(bytes);
  return d.finish_hex();
}

std::vector<std::uint8_t> sha384(std::string_view bytes) {
  Digest d(Digest::Algorithm::Sha384);
  d.update(bytes);
  return d.finish();
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("the system random generator failed");
  return out;
}

std::string uuid_v4() {
  std::array<unsigned char, kUuidBytes> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // Only the upper bits are fixed, the rest stay random: 0xAB becomes 0x4B here and 0xFF becomes
  // 0xBF below.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string h = to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace corvane
