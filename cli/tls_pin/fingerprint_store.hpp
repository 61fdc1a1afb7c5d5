#pragma once
// Certificate pins: the SHA-256 fingerprint of a paired gateway's leaf
// certificate, kept per server base URL in `paired-fingerprints.json` in the
// desktop program's data folder. Pairing writes pins; the gateway client
// reads them for every https:// request (the trust check itself is the HTTP
// client's, see `HttpRequest::pinned_sha256`).
//
// The store lives only on disk and is read afresh on every lookup and save.
// It is owner-only: written 0600 through a temporary sibling and a rename, in
// a folder created 0700. There is no fallback folder: without a data folder
// (neither XDG_DATA_HOME nor HOME) lookups find no pin and saves fail.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace corvane::cli::tls_pin {

struct FingerprintStore {
  std::map<std::string, std::string> servers;  // base URL as typed -> 64 lower-case hex digits
};

[[nodiscard]] Result<std::filesystem::path> fingerprint_store_path();

// A missing file is an empty store; an unreadable one fails with "failed to
// read fingerprint store: ..."; an invalid one (an empty file included) with
// "paired-fingerprints store is corrupt; refusing to overwrite it: ...". A
// file every user may write is refused too ("... is writable by every user
// ..."): its pins cannot be trusted, and it is not written over.
[[nodiscard]] Result<FingerprintStore> load_fingerprint_store(const std::filesystem::path& path);
// The five-line form for one pin: two-space indentation, no final newline.
std::string serialize_fingerprint_store(const FingerprintStore& store);

// The pin for a request URL: an entry whose key equals the URL or is
// followed by "/" in it; the first in key order wins. A store that cannot be
// read prints "warning: ..." on standard error and gives no pin.
std::optional<std::string> pinned_fingerprint_for(const std::string& url);

// Records (or replaces) the pin of `server`, lower-cased. A corrupt store is
// never overwritten.
[[nodiscard]] Status save_pinned_fingerprint(const std::string& server, const std::string& fingerprint);

}  // namespace corvane::cli::tls_pin
