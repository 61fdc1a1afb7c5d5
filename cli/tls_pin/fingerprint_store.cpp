/*
 * Keeps a JSON object of server-to-fingerprint pairs on disk, answering lookups and adding or
 * replacing single entries. Lookup and save both resolve the file's location, then go through the
 * same loader, which checks the raw text before parsing and the JSON's shape while filling the
 * map. A lookup turns a failure at either step into a warning and no pin, whereas a save hands the
 * error to its caller. Saving rewrites the whole file from the loaded map plus one entry, so the
 * load has to come first.
 */
#include "cli/tls_pin/fingerprint_store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/atomic_file.hpp"
#include "core/input_file.hpp"
#include "core/paths.hpp"
#include "core/unicode_text.hpp"

namespace corvane::cli::tls_pin {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kStoreName = "paired-fingerprints.json";
constexpr const char* kTempName = "paired-fingerprints.json.tmp";

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, so a plain char has to be cast
  // to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads the store's text; nothing when the file does not exist. Only a
// regular file is read, and it is opened without waiting: a FIFO in its
// place would hold every HTTPS request. A store that other users may write
// is refused: whoever can change a pin can put their own server in place of
// the paired one.
Result<std::optional<std::string>> read_store_text(const fs::path& path) {
  auto file = RegularFile::open(path);
  if (!file) {
    // Absence is a success holding an empty optional, which lets the very first save start from an
    // empty map.
    if (file.error().kind == ErrorKind::NotFound) return std::optional<std::string>{};
    return Error::io("failed to read fingerprint store: " + file.error().message);
  }
  // The mode comes from the open descriptor, so it describes the same file that is read below. For
  // example, 0666 has the other-write bit and is refused, while 0644 passes.
  struct stat st {};
  if (::fstat(file->fd(), &st) == 0 && (st.st_mode & S_IWOTH) != 0)
    return Error::invalid(fmt::format("paired-fingerprints store {} is writable by every user (mode {:04o}); its pins "
                                      "are not trusted until only you can write it (chmod 600 {})",
                                      path.string(), st.st_mode & 07777, path.string()));
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(file->fd(), buf, sizeof buf);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::io("failed to read fingerprint store: " + std::string(std::strerror(errno)));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // An empty file passes this check and returns as present but empty text, which the JSON parser
  // then rejects, so it is not taken for a missing one.
  if (!text::is_valid_utf8(text)) return Error::io("failed to read fingerprint store: stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(text));
}

Error corrupt(const std::string& detail) {
  return Error::invalid("paired-fingerprints store is corrupt; refusing to overwrite it: " + detail);
}

}  // namespace

Result<fs::path> fingerprint_store_path() {
  auto dir = app_data_dir();
  if (!dir) return Error::unavailable("cannot locate the data folder (neither XDG_DATA_HOME nor HOME is set)");
  return *dir / kStoreName;
}

Result<FingerprintStore> load_fingerprint_store(const fs::path& path) {
  CORVANE_TRY(text, read_store_text(path));
  FingerprintStore store;
  if (!text) return store;
  // "servers" given twice at the top level is refused; a key repeated
  // inside it keeps its last value.
  int servers_seen = 0;
  json doc;
  try {
    // Duplicates have to be counted during parsing, because the finished object holds one entry
    // per key. Keys of the outermost object arrive at depth 1, so {"servers":{"servers":"x"}}
    // counts one. Returning true keeps the parsed element.
    doc = json::parse(*text, [&](int depth, json::parse_event_t event, json& parsed) {
      if (event == json::parse_event_t::key && depth == 1 && parsed == "servers") ++servers_seen;
      return true;
    });
  } catch (const json::exception& e) {
    return corrupt(e.what());
  }
  if (servers_seen > 1) return corrupt("duplicate field `servers`");
  if (!doc.is_object()) return corrupt("the top level is not an object");
  auto it = doc.find("servers");
  if (it == doc.end()) return store;
  if (!it->is_object()) return corrupt("`servers` is not an object");
  for (const auto& [key, value] : it->items()) {
    if (!value.is_string()) return corrupt("the pin of " + key + " is not a string");
    store.servers[key] = value.get<std::string>();
  }
  return store;
}

std::string serialize_fingerprint_store(const FingerprintStore& store) {
  json doc = json::object();
  // Created up front so that an empty store still writes a "servers" object.
  doc["servers"] = json::object();
  for (const auto& [k, v] : store.servers) doc["servers"][k] = v;
  // The replace handler substitutes U+FFFD for invalid UTF-8, where the default strict handler
  // would throw.
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> pinned_fingerprint_for(const std::string& url) {
  auto path = fingerprint_store_path();
  if (!path) {
    std::fprintf(stderr, "warning: %s; no certificate pin is used\n", path.error().message.c_str());
    return std::nullopt;
  }
  auto store = load_fingerprint_store(*path);
  if (!store) {
    std::fprintf(stderr, "warning: %s\n", store.error().message.c_str());
    return std::nullopt;
  }
  for (const auto& [key, value] : store->servers) {
    if (url == key || (url.size() > key.size() && url.compare(0, key.size(), key) == 0 && url[key.size()] == '/'))
      return value;
  }
  return std::nullopt;
}

Status save_pinned_fingerprint(const std::string& server, const std::string& fingerprint) {
  CORVANE_TRY(path, fingerprint_store_path());
  if (auto made = create_private_dirs(path.parent_path()); !made)
    return Error::io("failed to create config directory: " + made.error().message);
  CORVANE_TRY(store, load_fingerprint_store(path));
  store.servers[server] = lower(fingerprint);
  AtomicWriteOptions options;
  options.mode = 0600;
  options.temp_name = kTempName;
  if (auto written = write_file_atomically(path, serialize_fingerprint_store(store), options); !written) {
    const auto& e = written.error();
    return Error::io((e.at_rename ? "failed to finalize fingerprint store write: " : "failed to write temp fingerprint store: ") +
                     e.message);
  }
  return ok_status();
}

}  // namespace corvane::cli::tls_pin
