#pragma once
// http and https URLs read the way the URL Standard (WHATWG) reads them, for
// the forms the program meets: controls and spaces around the text dropped,
// tabs and line breaks inside removed, scheme lower-cased, any run of
// slashes or backslashes after the scheme, the last "@" ending the user
// information, the host percent-decoded and in its ASCII form (international
// names through UTS #46, a host ending in a number read as an IPv4 address
// in any of its forms and written dotted decimal), a port of at most 65535,
// backslashes in the path read as "/". Pure; quotes no more of the input
// than its scheme.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane {

struct WebUrl {
  std::string scheme;                 // "http" or "https"
  std::string userinfo;               // with its trailing "@", or empty
  std::string host;                   // lower-case ASCII; dotted decimal for IPv4; "[...]" for IPv6
  std::optional<std::uint16_t> port;  // as written; none: the scheme's default
  std::string path;                   // empty, or "/..." with backslashes made "/"
  std::string tail;                   // "?query#fragment" as written, or empty
  std::uint16_t effective_port() const { return port.value_or(scheme == "http" ? 80 : 443); }
};

// The text is read whole, by its own scheme's rules (those of http for ws,
// wss and ftp; file's; an opaque host for any other scheme), before its
// scheme is judged. Fails with InvalidInput carrying the Standard's reason
// ("relative URL without a base", "empty host", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid international
// domain name", "invalid domain character", "URLs more than 4 GB are not
// supported"), or, for a URL that reads but is not http or https, with
// Unsupported carrying its lower-cased scheme.
[[nodiscard]] Result<WebUrl> parse_web_url(std::string_view text);

// One percent-encoded component: each "%XX" as its byte, "+" as a space when
// asked (a form-encoded query); nothing when an escape is malformed.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view s, bool plus_as_space = false);

}  // namespace corvane
