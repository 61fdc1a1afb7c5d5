#include "settings/external_url.hpp"

#include "core/web_url.hpp"

namespace corvane::settings {

Result<std::string> validate_external_url(std::string_view text) {
  auto url = parse_web_url(text);
  if (!url) {
    if (url.error().is(ErrorKind::Unsupported))
      return Error::invalid("Only http and https URLs are supported, got '" + url.error().message + "'");
    return Error::invalid("Invalid URL: " + url.error().message);
  }
  const std::uint16_t default_port = url->scheme == "http" ? 80 : 443;
  const std::string port_text = url->port && *url->port != default_port ? ":" + std::to_string(*url->port) : "";
  return url->scheme + "://" + url->userinfo + url->host + port_text + (url->path.empty() ? "/" : url->path) +
         url->tail;
}

}  // namespace corvane::settings
