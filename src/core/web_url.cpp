#include "core/web_url.hpp"

#include <algorithm>
#include <cctype>

#include "core/unicode_text.hpp"

namespace corvane {

namespace {

bool c0_or_space(unsigned char c) { return c <= 0x20; }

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

}  // namespace

Result<WebUrl> parse_web_url(std::string_view text) {
  while (!text.empty() && c0_or_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && c0_or_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  if (input.size() > 0xFFFFFFFFull) return Error::invalid("URLs more than 4 GB are not supported");

  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  std::size_t colon = 0;
  if (input.empty() || !std::isalpha(static_cast<unsigned char>(input[0])))
    return Error::invalid("relative URL without a base");
  while (colon < input.size() &&
         (std::isalnum(static_cast<unsigned char>(input[colon])) || input[colon] == '+' || input[colon] == '-' ||
          input[colon] == '.'))
    ++colon;
  if (colon >= input.size() || input[colon] != ':') return Error::invalid("relative URL without a base");
  WebUrl url;
  url.scheme = text::ascii_lower(std::string_view(input).substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") return Error::unsupported(url.scheme);

  // Special schemes: any run of slashes (either kind) starts the authority.
  std::string_view rest = std::string_view(input).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const std::size_t end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  const std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return Error::invalid("invalid IPv6 address");
    for (char c : host.substr(1, close - 1))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
        return Error::invalid("invalid IPv6 address");
    std::string_view behind = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!behind.empty()) {
      if (behind.front() != ':') return Error::invalid("invalid IPv6 address");
      port = behind.substr(1);
    }
  } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  if (host.empty()) return Error::invalid("empty host");
  if (host.front() != '[')
    for (char c : host)
      if (forbidden_in_domain(static_cast<unsigned char>(c))) return Error::invalid("invalid domain character");
  url.host = text::ascii_lower(host);
  if (!port.empty()) {
    std::uint32_t value = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return Error::invalid("invalid port number");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return Error::invalid("invalid port number");
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  const std::size_t path_end = std::min(after.find_first_of("?#"), after.size());
  url.path = std::string(after.substr(0, path_end));
  // Backslashes count as slashes in the path of a special URL (not in its query or fragment).
  std::replace(url.path.begin(), url.path.end(), '\\', '/');
  url.tail = std::string(after.substr(path_end));
  return url;
}

}  // namespace corvane
