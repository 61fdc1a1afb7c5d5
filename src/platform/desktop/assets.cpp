#include "platform/desktop/assets.hpp"

#include <cstddef>

namespace corvane::desktop {

struct EmbeddedAsset {
  std::string_view path;
  const unsigned char* data;
  std::size_t size;
};
extern const EmbeddedAsset kEmbeddedAssets[];

std::string content_type_for(std::string_view path) {
  auto ends = [&](std::string_view s) { return path.size() >= s.size() && path.substr(path.size() - s.size()) == s; };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".woff")) return "font/woff";
  return "application/octet-stream";
}

std::optional<Asset> find_asset(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const EmbeddedAsset* a = kEmbeddedAssets; a->data; ++a) {
    if (a->path == path) {
      Asset out;
      out.bytes = std::string_view(reinterpret_cast<const char*>(a->data), a->size);
      out.content_type = content_type_for(path);
      out.is_page = out.content_type.rfind("text/html", 0) == 0;
      return out;
    }
  }
  return std::nullopt;
}

const std::string& content_security_policy() {
  // Scripts come only from the app's own files: no inline scripts, no eval.
  static const std::string csp =
      "default-src 'self'; "
      "script-src 'self'; "
      "style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob:; "
      "media-src 'self' http://localhost:9876 http://127.0.0.1:9876; "
      "connect-src 'self' http://localhost:11434 http://localhost:5167 http://localhost:8178 "
      "http://localhost:9876 http://127.0.0.1:9876; "
      "frame-src 'self'; "
      "child-src 'self' blob:; "
      "worker-src 'self' blob:";
  return csp;
}

}  // namespace corvane::desktop
