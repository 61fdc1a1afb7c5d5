#pragma once
// The check every external link passes before the system opens it: an
// absolute URL (WHATWG URL Standard rules for http and https) whose scheme is
// http or https. Pure; logs nothing and quotes no more of the input than its
// scheme.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane::settings {

// The URL's serialised text (scheme and host in lower case, default port
// dropped, "/" for an empty path, "." and ".." segments resolved, the path,
// query, fragment and user name percent-encoded), or "Invalid URL: {reason}" /
// "Only http and https URLs are supported, got '{scheme}'".
[[nodiscard]] Result<std::string> validate_external_url(std::string_view text);

}  // namespace corvane::settings
