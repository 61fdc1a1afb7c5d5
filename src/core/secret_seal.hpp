#pragma once
// Small secrets at rest (API keys): sealed with AES-256-GCM under a random
// per-user key that lives in the owner-only file "secrets.key" (mode 0600)
// of the app data folder (mode 0700).
//
// A sealed value is text: "cvseal1:" followed by the standard base64 of
// nonce (12 bytes) | ciphertext | tag (16 bytes). The prefix makes a value
// that is not in protected form recognisable: such a value (a key stored in
// plain text by older data) opens as itself, while a sealed value that fails
// to open (altered, truncated, or sealed under another key) is an error and
// never passes for the secret.
//
// Callers never log what they seal or open. An object is safe to share
// between threads; the key is read from its file on first use and kept.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane {

inline constexpr std::string_view kSealPrefix = "cvseal1:";
inline constexpr const char* kSealKeyFile = "secrets.key";

class SecretSeal {
 public:
  explicit SecretSeal(std::filesystem::path app_data_dir);
  ~SecretSeal();
  SecretSeal(const SecretSeal&) = delete;
  SecretSeal& operator=(const SecretSeal&) = delete;

  // True when `stored` carries the sealed-value prefix.
  static bool is_sealed(std::string_view stored);

  // Seals `plain`. Creates the key file (and the app data folder) on first use.
  [[nodiscard]] Result<std::string> seal(std::string_view plain) const;

  // The secret of a stored value: an unsealed value as it is, a sealed one
  // decrypted. Fails (InvalidInput) when a sealed value does not open, and
  // (Unavailable) when the key file is missing or unreadable.
  [[nodiscard]] Result<std::string> open(std::string_view stored) const;

  const std::filesystem::path& key_file() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
