/*
 * Works out the gateway address and the bearer token for a run, and decides whether the two may be
 * used together. The address and the token are looked up separately, each through a fixed order of
 * sources. A token source that is given but unusable ends the search with a message instead of
 * passing on to the next one. credential_guard then judges the pair, relying on the URL checks at
 * the end, which must recognise this computer by its host alone. Callers need to consult it before
 * sending a request.
 */
#include "cli/connection.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/commands/output.hpp"
#include "core/input_file.hpp"
#include "core/paths.hpp"
#include "core/records.hpp"
#include "core/unicode_text.hpp"

namespace corvane::cli {

namespace fs = std::filesystem;

// A variable that is set but empty comes back as an empty string, not as nothing, so it still wins
// over later sources.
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

// Each doubtful step falls back to kDefaultServer without a message, so a damaged settings file
// never stops a command.
std::string default_server() {
  // The settings file is a few hundred bytes; anything far larger is not it.
  constexpr std::uintmax_t kMaxSettingsBytes = 64 * 1024;
  auto dir = app_data_dir();
  if (!dir) return kDefaultServer;
  const fs::path file = *dir / "gateway_config.json";
  std::error_code ec;
  // The size is checked before reading because the whole file goes into memory below.
  const auto size = fs::file_size(file, ec);
  if (ec || size > kMaxSettingsBytes) return kDefaultServer;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  // Catches a file that could not be opened, for example one without read permission, although its
  // size was available.
  if (!in) return kDefaultServer;
  auto settings = parse_json_bounded(buf.str());
  if (!settings || !settings->is_object()) return kDefaultServer;
  auto port = settings->find("port");
  if (port == settings->end() || !port->is_number_integer()) return kDefaultServer;
  const auto value = port->get<std::int64_t>();
  constexpr std::int64_t kMaxPort = 65535;
  // Also catches integers too large for int64_t: 18446744073709551615 converts to -1 and fails the
  // lower bound.
  if (value < 1 || value > kMaxPort) return kDefaultServer;
  return "http://127.0.0.1:" + std::to_string(value);
}

namespace {

// A token is a few dozen characters; a file far larger is not one (a disk
// image, /dev/zero behind a link), and is never read whole.
constexpr std::size_t kMaxTokenFileBytes = 4096;
constexpr const char* kNotRead = "missing or empty";

// A credential goes out as one header line: a control character in it (a
// line feed would start a header of its own) means it is not a token.
bool holds_control(std::string_view token) {
  // next_code_point moves `at` forward, which is why the loop has no step of its own. Going by
  // code points lets the test see hidden characters of several bytes.
  for (std::size_t at = 0; at < token.size();)
    if (text::is_control_or_hidden(text::next_code_point(token, at))) return true;
  return false;
}

}  // namespace

// Checks run from cheap to costly: file kind, reported size, bytes read, encoding, then the token
// itself. Error messages are fragments, because resolve_credential puts them in parentheses.
Result<std::string> read_token_file(const fs::path& path) {
  // Never waits on what is not a file: a FIFO without a writer is refused.
  auto file = RegularFile::open(path);
  if (!file) {
    if (file.error().kind == ErrorKind::NotFound) return Error::not_found(kNotRead);
    return file.error();
  }
  if (file->size() > kMaxTokenFileBytes)
    return Error::invalid(fmt::format("it holds {} bytes, more than a token's {}", file->size(), kMaxTokenFileBytes));
  const int fd = file->fd();
  std::string content;
  // One byte larger than the limit, so a single read can already show that the content is too
  // long.
  char buf[kMaxTokenFileBytes + 1];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::io(std::strerror(errno));
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // The size reported earlier may be out of date if the file grew since, so the limit is
    // enforced again on what was really read.
    if (content.size() > kMaxTokenFileBytes)
      return Error::invalid(fmt::format("it holds more than a token's {} bytes", kMaxTokenFileBytes));
  }
  if (!text::is_valid_utf8(content)) return Error::invalid("it is not UTF-8 text");
  const std::string_view token = text::trim(content);
  // Trimming removes the line feed that editors leave at the end. A blank file counts as not
  // found, which lets resolve_credential pass over an empty loopback file in silence.
  if (token.empty()) return Error::not_found(kNotRead);
  if (holds_control(token)) return Error::invalid("the token in it holds a control character");
  return std::string(token);
}

Result<fs::path> gateway_token_path() {
  auto dir = app_data_dir();
  if (!dir) return Error::unavailable("cannot locate the data folder (neither XDG_DATA_HOME nor HOME is set)");
  return *dir / "gateway-token";
}

// Returns the token to send, or nothing. Having no credential does not end the run here; the
// caller decides whether an unauthenticated request may go out.
std::optional<std::string> resolve_credential(const std::optional<std::string>& token_file) {
  using commands::line_text;
  using commands::print_err;
  if (token_file) {
    auto token = read_token_file(*token_file);
    if (token) return *token;
    print_err(fmt::format("error: --token-file {} could not be read ({}); refusing to fall back to a "
                          "different-scoped credential - this request will be unauthenticated",
                          line_text(*token_file), token.error().message));
    return std::nullopt;
  }
  if (auto env = env_text("CORVANE_PRO_TOKEN")) {
    // The value goes out as it stands (not trimmed): a line break at its end
    // would end the request's header block as well as one inside it.
    if (!holds_control(*env)) return env;
    print_err(
        "error: CORVANE_PRO_TOKEN holds a control character (a line break?), so it is no token; refusing to fall back "
        "to a different-scoped credential - this request will be unauthenticated");
    return std::nullopt;
  }
  auto path = gateway_token_path();
  if (!path) return std::nullopt;
  auto token = read_token_file(*path);
  if (token) return *token;
  // No token file yet: the desktop program has not run with its API on.
  if (token.error().kind == ErrorKind::NotFound) return std::nullopt;
  print_err(fmt::format("error: the local credential {} could not be read ({}); this request will be unauthenticated",
                        line_text(path->string()), token.error().message));
  return std::nullopt;
}

// Looks at whether a source was named, not whether it gave a token. A --token-file that cannot be
// read is still explicit, so the guard lets that request go out without a token.
bool explicit_credential_given(const std::optional<std::string>& token_file) {
  return token_file.has_value() || env_text("CORVANE_PRO_TOKEN").has_value();
}

std::optional<std::string> credential_guard(const std::string& server, bool explicit_credential,
                                            bool credential_present) {
  // Does not look at credential_present: with no explicit source, a remote server is refused even
  // when no local token was found.
  if (!explicit_credential && !is_loopback_server(server)) {
    return "refusing to send the built-in local credential to " + commands::line_text(server) +
           ": it is not this computer. Give a credential for that server explicitly with --token-file <path> "
           "or the CORVANE_PRO_TOKEN environment variable";
  }
  // Applies to explicit credentials too, but a request without a token may still use plain http.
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
  // URL parsers disagree on whether a backslash ends the authority, so the host would be
  // uncertain; such a URL is treated as remote.
  if (authority.find('\\') != std::string_view::npos) return false;
  std::string_view host_part = authority;
  if (auto at = host_part.rfind('@'); at != std::string_view::npos) host_part = host_part.substr(at + 1);
  std::string host;
  if (!host_part.empty() && host_part.front() == '[') {
    const auto close = host_part.find(']');
    if (close == std::string_view::npos) return false;
    // After the closing bracket only the end or a port may follow: "[::1]:8420" passes, "[::1]x"
    // does not.
    if (close + 1 != host_part.size() && host_part[close + 1] != ':') return false;
    host = std::string(host_part.substr(1, close - 1));
  } else {
    const auto colon = host_part.rfind(':');
    host = std::string(colon == std::string_view::npos ? host_part : host_part.substr(0, colon));
  }
  if (host.size() == 9 && text::ascii_lower(host) == "localhost") return true;
  in_addr v4{};
  // inet_pton accepts only the full dotted form, so "127.1" is not loopback. ntohl puts the first
  // octet in the top 8 bits, where the shift leaves it for the comparison with 127.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

// An address without a scheme counts as plain http, so "example.com" is remote here while
// "localhost:8420" is not.
bool is_plain_http_remote(std::string_view url) {
  const bool https = url.size() >= 8 && text::ascii_lower(url.substr(0, 8)) == "https://";
  return !https && !is_loopback_server(url);
}

}  // namespace corvane::cli
