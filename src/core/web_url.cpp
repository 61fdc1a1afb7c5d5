#include "core/web_url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" replaced by its byte. A "%" without two hex digits after it fails
// the strict form and stays as written in the lenient one.
std::optional<std::string> decode_percent(std::string_view s, bool plus_as_space, bool strict) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const int hi = c == '%' && i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_value(s[i + 2]) : -1;
    if (lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '%' && strict) {
      return std::nullopt;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, octal after a leading "0", or
// hexadecimal after "0x"; none when it is no such number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    // Anything above 2^32 is out of range whatever follows.
    value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d),
                                    std::uint64_t{1} << 40);
  }
  return value;
}

// True when the host's last label is a number: the host is then an IPv4 address.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  return ipv4_number(last).has_value();
}

// The address in dotted decimal form.
Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return Error::invalid("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return Error::invalid("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return Error::invalid("invalid IPv4 address");
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Error::invalid("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool needs_idna(std::string_view host) {
  if (std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) return true;
  for (auto label : split_dots(host))
    if (label.size() >= 4 && text::ascii_lower(label.substr(0, 4)) == "xn--") return true;
  return false;
}

// A domain in its ASCII form (UTS #46, non-transitional, without the DNS
// length and hyphen rules), as a browser resolves it.
Result<std::string> domain_to_ascii(std::string_view host) {
  if (!needs_idna(host)) return text::ascii_lower(host);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna(
      uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status), uidna_close);
  if (U_FAILURE(status)) return Error::invalid("invalid international domain name");
  std::string out(host.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n = uidna_nameToASCII_UTF8(idna.get(), host.data(), static_cast<int32_t>(host.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &status);
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0 || n <= 0) return Error::invalid("invalid international domain name");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view s, bool plus_as_space) {
  return decode_percent(s, plus_as_space, true);
}

namespace {

// Code points no host may hold (the URL Standard's forbidden host code
// points): what an opaque host, one of a scheme without host rules, is
// checked against.
bool forbidden_in_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

Result<std::string> parse_ipv6(std::string_view host) {
  // "[...]" with hex digits, colons and dots inside.
  if (host.size() < 2 || host.back() != ']') return Error::invalid("invalid IPv6 address");
  for (char c : host.substr(1, host.size() - 2))
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return Error::invalid("invalid IPv6 address");
  return text::ascii_lower(host);
}

// The host of a scheme with host rules (http, https, ws, wss, ftp, file):
// percent-decoded, in its ASCII form, an IPv4 address in dotted decimal.
Result<std::string> parse_domain_host(std::string_view host) {
  if (!host.empty() && host.front() == '[') return parse_ipv6(host);
  CORVANE_TRY(ascii, domain_to_ascii(*decode_percent(host, false, false)));
  if (ascii.empty()) return Error::invalid("invalid international domain name");
  for (char c : ascii)
    if (forbidden_in_domain(static_cast<unsigned char>(c))) return Error::invalid("invalid domain character");
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

Result<std::string> parse_opaque_host(std::string_view host) {
  if (!host.empty() && host.front() == '[') return parse_ipv6(host);
  for (char c : host)
    if (forbidden_in_host(static_cast<unsigned char>(c))) return Error::invalid("invalid domain character");
  return std::string(host);
}

// The authority ("user@host:port") into `url`. An empty host is refused
// where the scheme has host rules, and everywhere after an "@" or before a port.
Status parse_authority(std::string_view authority, bool host_rules, WebUrl& url) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at + 1));
    authority.remove_prefix(at + 1);
    if (authority.empty()) return Error::invalid("empty host");
  }
  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return Error::invalid("invalid IPv6 address");
    std::string_view behind = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!behind.empty()) {
      if (behind.front() != ':') return Error::invalid("invalid IPv6 address");
      port = behind.substr(1);
    }
  } else if (auto c = host.find(':'); c != std::string_view::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
    if (host.empty()) return Error::invalid("empty host");
  }
  if (host.empty() && host_rules) return Error::invalid("empty host");
  if (!host.empty()) {
    CORVANE_TRY(parsed, host_rules ? parse_domain_host(host) : parse_opaque_host(host));
    url.host = std::move(parsed);
  }
  if (port && !port->empty()) {
    std::uint32_t value = 0;
    for (char c : *port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return Error::invalid("invalid port number");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return Error::invalid("invalid port number");
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  return ok_status();
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

}  // namespace

// The URL is read whole, by the rules of its own scheme, before the scheme
// is judged: an "ftp://" without a host is an invalid URL, not an ftp one.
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
  std::string_view rest = std::string_view(input).substr(colon + 1);
  const bool web = url.scheme == "http" || url.scheme == "https";
  auto slash = [](char c) { return c == '/' || c == '\\'; };

  if (url.scheme == "file") {
    // A host only after two slashes; it takes no port, and may be empty.
    if (rest.size() >= 2 && slash(rest[0]) && slash(rest[1])) {
      rest.remove_prefix(2);
      std::string_view host = rest.substr(0, rest.find_first_of("/\\?#"));
      const bool drive = host.size() == 2 && std::isalpha(static_cast<unsigned char>(host[0])) &&
                         (host[1] == ':' || host[1] == '|');
      if (!host.empty() && !drive) CORVANE_CHECK(parse_domain_host(host));
    }
    return Error::unsupported(url.scheme);
  }
  if (web || one_of(url.scheme, {"ws", "wss", "ftp"})) {
    // Schemes with host rules: any run of slashes (either kind) starts the authority.
    while (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
    const std::size_t end = rest.find_first_of("/\\?#");
    CORVANE_CHECK(parse_authority(rest.substr(0, end), true, url));
    if (!web) return Error::unsupported(url.scheme);
    const std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    const std::size_t path_end = std::min(after.find_first_of("?#"), after.size());
    url.path = std::string(after.substr(0, path_end));
    // Backslashes count as slashes in the path of such a URL (not in its query or fragment).
    std::replace(url.path.begin(), url.path.end(), '\\', '/');
    url.tail = std::string(after.substr(path_end));
    return url;
  }
  // Any other scheme: an authority only after "//", with an opaque host;
  // without one the rest is a path, which no text makes invalid.
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    CORVANE_CHECK(parse_authority(rest.substr(0, rest.find_first_of("/?#")), false, url));
  }
  return Error::unsupported(url.scheme);
}

}  // namespace corvane
