#pragma once
// Small cryptographic helpers shared by every area (OpenSSL underneath):
// SHA-256 and SHA-384 digests, lowercase hex text, random bytes and random
// (version 4) UUIDs. Thread-safe; callable from any thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Lowercase hex of every byte ("00ff10...").
std::string to_hex(std::string_view bytes);
std::string to_hex(std::span<const std::uint8_t> bytes);

// An incremental digest: feed it with update(), read it once with finish().
class Digest {
 public:
  enum class Algorithm { Sha256, Sha384 };
  explicit Digest(Algorithm algorithm = Algorithm::Sha256);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The raw digest: 32 bytes for SHA-256, 48 for SHA-384. Call once.
  std::vector<std::uint8_t> finish();
  std::string finish_hex() { return to_hex(finish()); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view bytes);
std::vector<std::uint8_t> sha384(std::string_view bytes);

// `n` bytes from the system's cryptographic generator (for secrets: tokens,
// keys). Throws std::runtime_error when the generator fails.
std::string random_bytes(std::size_t n);

// A random version-4 UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in
// lowercase hex. For ids, not secrets: should the cryptographic generator
// fail it falls back to std::random_device rather than fail.
std::string uuid_v4();

}  // namespace corvane
