#pragma once
// The front end embedded in the program, served to the web view under the
// app's own URL scheme. The table is generated at build time from the
// bundled front end (ui/): Brotli-compressed entries found by a perfect hash
// of the path; an entry is decompressed when it is requested.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::desktop {

inline constexpr const char* kScheme = "corvane";
inline constexpr const char* kOrigin = "corvane://app";

struct Asset {
  std::string bytes;  // decompressed
  std::string content_type;
  bool is_page = false;        // HTML pages get the content-security policy
  std::string script_hashes;   // pages: the hash sources of their inline scripts
};

// `path` as requested ("/index.html"; "/" means "/index.html"). Paths with
// ".." or a query are looked up literally and so are not found. Nothing when
// the path is not in the table (or its entry does not decompress).
std::optional<Asset> find_asset(std::string_view path);
std::string content_type_for(std::string_view path);
// The content-security policy shared by every page, without script hashes;
// with `audio_port`, pages may play from and reach the local audio server
// listening there.
std::string content_security_policy(std::optional<std::uint16_t> audio_port = std::nullopt);
// The policy a page is served with: the shared one, with the page's own
// inline scripts allowed by their hashes.
std::string page_security_policy(const Asset& page, std::optional<std::uint16_t> audio_port = std::nullopt);

}  // namespace corvane::desktop
