#pragma once
// The front end embedded in the program, served to the web view under the
// app's own URL scheme.
#include <optional>
#include <string>
#include <string_view>

namespace corvane::desktop {

inline constexpr const char* kScheme = "corvane";
inline constexpr const char* kOrigin = "corvane://app";

struct Asset {
  std::string_view bytes;
  std::string content_type;
  bool is_page = false;  // HTML pages get the content-security policy
};

// `path` as requested ("/index.html"; "/" means "/index.html"). Paths with
// ".." or a query are looked up literally and so are not found.
std::optional<Asset> find_asset(std::string_view path);
std::string content_type_for(std::string_view path);
// The content-security policy of every page.
const std::string& content_security_policy();

}  // namespace corvane::desktop
