#pragma once
// The layout of the embedded front end's table: written at build time by
// ui/tools/embed_assets, read by assets.cpp. Header-only and free of other
// headers, so the generator and the lookup share one path hash.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane::desktop::asset_table {

struct Entry {
  const char* path;             // "/index.html"
  const unsigned char* packed;  // Brotli-compressed bytes
  std::size_t packed_size;
  std::size_t size;             // bytes once decompressed
  const char* script_hashes;    // HTML pages: "'sha256-…' …" of their inline scripts
};

// A perfect hash: `slots[path_hash(path, seed) & (slot_count - 1)]` is the
// index of the entry with that path, or -1; no two paths share a slot.
struct Table {
  const Entry* entries;
  std::size_t count;
  const short* slots;
  std::uint32_t slot_count;  // a power of two
  std::uint32_t seed;
};

extern const Table kTable;

// FNV-1a over the bytes, the seed folded into the basis, then mixed.
inline std::uint32_t path_hash(std::string_view s, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ seed;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  return h;
}

}  // namespace corvane::desktop::asset_table
