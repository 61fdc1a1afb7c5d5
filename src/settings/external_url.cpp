#include "settings/external_url.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace corvane::settings {

namespace {

bool c0_or_space(unsigned char c) { return c <= 0x20; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Code points a domain may not hold (the URL Standard's forbidden domain code points).
bool forbidden_in_domain(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\':
    case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

Error invalid(std::string_view reason) { return Error::invalid("Invalid URL: " + std::string(reason)); }

}  // namespace

Result<std::string> validate_external_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces are dropped; tabs and line
  // breaks inside are removed.
  while (!text.empty() && c0_or_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && c0_or_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  if (input.size() > 0xFFFFFFFFull) return invalid("URLs more than 4 GB are not supported");

  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  std::size_t colon = 0;
  if (input.empty() || !std::isalpha(static_cast<unsigned char>(input[0]))) return invalid("relative URL without a base");
  while (colon < input.size() &&
         (std::isalnum(static_cast<unsigned char>(input[colon])) || input[colon] == '+' || input[colon] == '-' ||
          input[colon] == '.'))
    ++colon;
  if (colon >= input.size() || input[colon] != ':') return invalid("relative URL without a base");
  const std::string scheme = lower(std::string_view(input).substr(0, colon));
  if (scheme != "http" && scheme != "https") return Error::invalid("Only http and https URLs are supported, got '" + scheme + "'");

  // Special schemes: any run of slashes (either kind) starts the authority.
  std::string_view rest = std::string_view(input).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::size_t end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  std::string userinfo;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = std::string(authority.substr(0, at + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return invalid("invalid IPv6 address");
    for (char c : host.substr(1, close - 1))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return invalid("invalid IPv6 address");
    std::string_view after = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid("invalid IPv6 address");
      port = after.substr(1);
    }
  } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  if (host.empty()) return invalid("empty host");
  if (host.front() != '[')
    for (char c : host)
      if (forbidden_in_domain(static_cast<unsigned char>(c))) return invalid("invalid domain character");
  std::string port_text;
  if (!port.empty()) {
    std::uint32_t value = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return invalid("invalid port number");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return invalid("invalid port number");
    }
    const std::uint32_t default_port = scheme == "http" ? 80 : 443;
    if (value != default_port) port_text = ":" + std::to_string(value);
  }
  std::string path(tail);
  // Backslashes count as slashes in the path of a special URL (not in its query or fragment).
  std::replace(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(std::min(path.find_first_of("?#"), path.size())),
               '\\', '/');
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  return scheme + "://" + userinfo + lower(host) + port_text + path;
}

}  // namespace corvane::settings
