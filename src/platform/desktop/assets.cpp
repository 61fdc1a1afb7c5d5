#include "platform/desktop/assets.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include "platform/desktop/asset_table.hpp"

namespace corvane::desktop {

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
  const auto& t = asset_table::kTable;
  const short slot = t.slots[asset_table::path_hash(path, t.seed) & (t.slot_count - 1)];
  if (slot < 0) return std::nullopt;
  const auto& e = t.entries[slot];
  if (path != e.path) return std::nullopt;
  Asset out;
  out.bytes.resize(e.size);
  std::size_t size = e.size;
  if (BrotliDecoderDecompress(e.packed_size, e.packed, &size, reinterpret_cast<std::uint8_t*>(out.bytes.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != e.size)
    return std::nullopt;
  out.content_type = content_type_for(path);
  out.is_page = out.content_type.rfind("text/html", 0) == 0;
  out.script_hashes = e.script_hashes;
  return out;
}

std::string content_security_policy(std::optional<std::uint16_t> audio_port) {
  // Scripts come only from the app's own files, plus a page's own inline
  // scripts by hash (added per page); never eval. Media and requests may
  // reach the local audio server on the port it listens on this run (it
  // takes another port when its usual one is taken), and no other.
  const std::string audio =
      audio_port ? fmt::format(" http://localhost:{0} http://127.0.0.1:{0}", *audio_port) : std::string();
  return "default-src 'self'; "
         "script-src 'self'; "
         "style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob:; "
         "media-src 'self'" + audio + "; "
         "connect-src 'self' http://localhost:11434 http://localhost:5167 http://localhost:8178" + audio + "; "
         "frame-src 'self'; "
         "child-src 'self' blob:; "
         "worker-src 'self' blob:";
}

std::string page_security_policy(const Asset& page, std::optional<std::uint16_t> audio_port) {
  std::string csp = content_security_policy(audio_port);
  if (page.script_hashes.empty()) return csp;
  const std::string directive = "script-src 'self'";
  csp.insert(csp.find(directive) + directive.size(), " " + page.script_hashes);
  return csp;
}

}  // namespace corvane::desktop
