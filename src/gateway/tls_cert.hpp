#pragma once
// The LAN listener's self-signed certificate (P-256, ECDSA-SHA256) and key,
// kept as gateway-cert.pem and gateway-key.pem in the app data folder.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane::gateway {

struct GatewayTlsMaterial {
  std::string cert_pem;
  std::string key_pem;
  std::string fingerprint;  // lower-case hex SHA-256 of the certificate's DER
};

struct TlsPaths {
  std::filesystem::path cert;
  std::filesystem::path key;
};
TlsPaths gateway_tls_paths(const std::filesystem::path& app_data_dir);

// Loads the pair when both files exist and belong together; otherwise makes
// a new pair and replaces both files. Fails with kind Io (a file),
// InvalidInput (a stored certificate that does not decode) or Failed (a new
// pair could not be made).
[[nodiscard]] Result<GatewayTlsMaterial> ensure_gateway_tls_cert(const std::filesystem::path& app_data_dir);
// DER bytes of the first PEM block; kind InvalidInput when there is none or
// its base64 is malformed.
[[nodiscard]] Result<std::string> decode_pem_body(std::string_view pem);
std::string certificate_fingerprint(std::string_view der);

}  // namespace corvane::gateway
