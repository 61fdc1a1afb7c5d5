#include "cli/connection.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/commands/output.hpp"
#include "core/paths.hpp"
#include "core/records.hpp"
#include "core/unicode_text.hpp"

namespace corvane::cli {

namespace fs = std::filesystem;

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string resolve_server(const std::optional<std::string>& server_flag) {
  if (server_flag) return *server_flag;
  if (auto env = env_text("CORVANE_PRO_SERVER")) return *env;
  return default_server();
}

std::string default_server() {
  // The settings file is a few hundred bytes; anything far larger is not it.
  constexpr std::uintmax_t kMaxSettingsBytes = 64 * 1024;
  auto dir = app_data_dir();
  if (!dir) return kDefaultServer;
  const fs::path file = *dir / "gateway_config.json";
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size > kMaxSettingsBytes) return kDefaultServer;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  if (!in) return kDefaultServer;
  auto settings = parse_json_bounded(buf.str());
  if (!settings || !settings->is_object()) return kDefaultServer;
  auto port = settings->find("port");
  if (port == settings->end() || !port->is_number_integer()) return kDefaultServer;
  const auto value = port->get<std::int64_t>();
  constexpr std::int64_t kMaxPort = 65535;
  if (value < 1 || value > kMaxPort) return kDefaultServer;
  return "http://127.0.0.1:" + std::to_string(value);
}

std::optional<std::string> read_token_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string content = buf.str();
  if (!text::is_valid_utf8(content)) return std::nullopt;
  const std::string_view token = text::trim(content);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

Result<fs::path> gateway_token_path() {
  auto dir = app_data_dir();
  if (!dir) return Error::unavailable("cannot locate the data folder (neither XDG_DATA_HOME nor HOME is set)");
  return *dir / "gateway-token";
}

std::optional<std::string> resolve_credential(const std::optional<std::string>& token_file) {
  if (token_file) {
    if (auto token = read_token_file(*token_file)) return token;
    commands::print_err("error: --token-file " + commands::line_text(*token_file) +
                        " could not be read (missing or empty); refusing to fall back to a different-scoped "
                        "credential - this request will be unauthenticated");
    return std::nullopt;
  }
  if (auto env = env_text("CORVANE_PRO_TOKEN")) return env;
  auto path = gateway_token_path();
  if (!path) return std::nullopt;
  return read_token_file(*path);
}

bool explicit_credential_given(const std::optional<std::string>& token_file) {
  return token_file.has_value() || env_text("CORVANE_PRO_TOKEN").has_value();
}

std::optional<std::string> credential_guard(const std::string& server, bool explicit_credential,
                                            bool credential_present) {
  if (!explicit_credential && !is_loopback_server(server)) {
    return "refusing to send the built-in local credential to " + commands::line_text(server) +
           ": it is not this computer. Give a credential for that server explicitly with --token-file <path> "
           "or the CORVANE_PRO_TOKEN environment variable";
  }
  if (credential_present && is_plain_http_remote(server)) {
    return "refusing to send a credential to " + commands::line_text(server) +
           " over plain http: the token would cross the network unencrypted. Use the server's https:// address "
           "(pinned with `corvane-pro pair`) or a loopback address";
  }
  return std::nullopt;
}

bool is_loopback_server(std::string_view url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest = rest.substr(scheme + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('\\') != std::string_view::npos) return false;
  std::string_view host_part = authority;
  if (auto at = host_part.rfind('@'); at != std::string_view::npos) host_part = host_part.substr(at + 1);
  std::string host;
  if (!host_part.empty() && host_part.front() == '[') {
    const auto close = host_part.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 != host_part.size() && host_part[close + 1] != ':') return false;
    host = std::string(host_part.substr(1, close - 1));
  } else {
    const auto colon = host_part.rfind(':');
    host = std::string(colon == std::string_view::npos ? host_part : host_part.substr(0, colon));
  }
  if (host.size() == 9 && text::ascii_lower(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

bool is_plain_http_remote(std::string_view url) {
  const bool https = url.size() >= 8 && text::ascii_lower(url.substr(0, 8)) == "https://";
  return !https && !is_loopback_server(url);
}

}  // namespace corvane::cli
