/*
 * Turns what a user enters into a hub reference, lists the model files of a repository, downloads
 * one into the custom models folder, and lists or removes what lies there.
 * parse_hugging_face_model_input yields either a URL for download_custom_model or a repo id for
 * hf_list_repo_models, whose entries carry ready download URLs. Parsing and listing take a
 * HubAddress, since a token may go to that hub alone. Downloads share a CustomDownloads, which
 * refuses a second one of the same file name and passes on cancellation. On disk a model is its
 * file plus a ".meta" sidecar holding the source URL.
 */
#include "whisper_engine/huggingface.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/http_client.hpp"
#include "core/input_file.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"
#include "core/web_url.hpp"
#include "whisper_engine/catalogue.hpp"
#include "whisper_engine/part_file.hpp"

namespace corvane::whisper_engine {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using nlohmann::ordered_json;

namespace {

constexpr const char* kLog = "app_lib::whisper_engine::huggingface";
constexpr const char* kDefaultHub = "https://huggingface.co";
// The header check needs the bytes up to the end of the four-byte field at kFtypeOffset: 44 + 4 =
// 48.
constexpr std::size_t kHeaderBytes = 48;
constexpr std::size_t kFtypeOffset = 44;
constexpr auto kListingTimeout = std::chrono::seconds(60);

std::uint16_t default_port(std::string_view scheme) { return scheme == "http" ? 80 : 443; }

// The text after the last "." (the whole text when it has none).
std::string_view extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// The comparison is case-sensitive, so "BIN" is refused.
bool is_model_extension(std::string_view ext) { return ext == "bin" || ext == "ggml"; }

std::vector<std::string_view> split_keep_empty(std::string_view s, char sep) {
  // The pieces are views into `s`, which must outlive them. n separators give n + 1 pieces: "a//b"
  // gives "a", "" and "b", and an empty text gives one empty piece. Callers deal with the empty
  // ones themselves.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Percent-encodes the bytes of `s` that `keep` refuses.
template <class Keep>
std::string percent_encode(std::string_view s, Keep keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned so that a byte from 0x80 up gives a shift result of 8 to 15; as
  // a negative char it would index outside `hex`. A space, 0x20, becomes "%20".
  for (unsigned char c : s) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The URL Standard's path percent-encode set: C0 controls, space, '"', '#',
// '<', '>', '?', '`', '{', '}' and every non-ASCII byte.
bool path_char(unsigned char c) {
  return c > 0x20 && c < 0x7F && c != '"' && c != '#' && c != '<' && c != '>' && c != '?' && c != '`' && c != '{' &&
         c != '}';
}
// The special-query set: C0 controls, space, '"', '#', '<', '>', '\'' and non-ASCII.
bool query_char(unsigned char c) {
  return c > 0x20 && c < 0x7F && c != '"' && c != '#' && c != '<' && c != '>' && c != '\'';
}
// Characters kept as they are inside one path segment that we build ourselves.
bool segment_char(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// The URL Standard reads an encoded dot in a segment as a dot, so "%2e" and "%2E" have to count
// here as well.
bool is_dot(std::string_view seg) { return seg == "." || text::ascii_lower(seg) == "%2e"; }
bool is_dot_dot(std::string_view seg) {
  const std::string l = text::ascii_lower(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path of a parsed URL as the URL Standard keeps it: "." and ".."
// segments resolved, unsafe bytes percent-encoded; empty segments kept.
std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (auto seg : split_keep_empty(path, '/')) {
    if (is_dot(seg)) continue;
    if (is_dot_dot(seg)) {
      // At the root there is nothing to step back from, and the segment is just dropped.
      // "/a/b/%2e%2e/c" gives "a" and "c".
      if (!out.empty()) out.pop_back();
      continue;
    }
    // path_char keeps '%', so an escape already in the text is not encoded twice: "a%20b" stays as
    // it is, and "a b" becomes "a%20b".
    out.push_back(percent_encode(seg, path_char));
  }
  return out;
}

// The query of a parsed URL's tail ("?query#fragment"), percent-encoded.
std::optional<std::string> query_of(std::string_view tail) {
  if (tail.empty() || tail.front() != '?') return std::nullopt;
  tail.remove_prefix(1);
  // The fragment is cut off at '#'. A lone "?" gives an empty query, which differs from having
  // none.
  return percent_encode(tail.substr(0, tail.find('#')), query_char);
}

// Whether a URL of a scheme other than http and https names a host, read the
// way the URL Standard reads such URLs: "scheme://" followed by an authority
// whose host part is not empty ("file:///x" and "mailto:x" name none).
bool names_a_host(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A bracket opens an IPv6 address, whose own colons would confuse the port cut below; it counts
  // as a host without a closer look.
  if (authority.empty() || authority.front() == '[') return !authority.empty();
  return !authority.substr(0, authority.find(':')).empty();
}

bool alnum_unicode(char32_t c) {
  // Letters and digits beyond ASCII pass too. The number categories are asked for separately
  // because decimal digits do not have the Alphabetic property.
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_repo_part(std::string_view part) {
  if (part.empty()) return false;
  for (std::size_t pos = 0; pos < part.size();) {
    // next_code_point moves `pos` on, which is what ends the loop.
    const char32_t c = text::next_code_point(part, pos);
    if (!(alnum_unicode(c) || c == U'-' || c == U'_' || c == U'.')) return false;
  }
  return true;
}

std::string title_word(std::string_view word) {
  // The split falls after the first code point and not the first byte, so a multi-byte letter is
  // not cut in two. The root locale keeps the result independent of the user's language, such as
  // Turkish with its dotted and dotless i. "TURBO" becomes "Turbo". The word must not be empty;
  // model_name_from_filename passes no empty ones.
  std::size_t first_end = 0;
  text::next_code_point(word, first_end);
  std::string head, tail;
  icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<int32_t>(first_end)))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(head);
  icu::UnicodeString::fromUTF8(
      icu::StringPiece(word.data() + first_end, static_cast<int32_t>(word.size() - first_end)))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(tail);
  return head + tail;
}

// "/org/repo" with each part escaped; "." and ".." are escaped too, so no
// part can climb out of the route it is put in.
std::string escaped_path(std::string_view slash_separated) {
  std::string out;
  for (auto part : split_keep_empty(slash_separated, '/')) {
    // Empty parts vanish, so leading and doubled slashes collapse: "a//b c" becomes "/a/b%20c".
    if (part.empty()) continue;
    out += '/';
    const bool dots = part.find_first_not_of('.') == std::string_view::npos;
    out += dots ? percent_encode(part, [](unsigned char) { return false; }) : percent_encode(part, segment_char);
  }
  return out;
}

std::string os_error(int e) { return std::strerror(e); }

std::uint32_t le32(const char* b) {
  // Going through unsigned char keeps a byte from 0x80 up from sign-extending into the higher
  // bytes. The caller must supply four readable bytes; 01 02 00 00 gives 1 + 2 * 256 = 513 on a
  // host of either byte order.
  auto u = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
  return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}

}  // namespace

// ---------------------------------------------------------------- settings

std::string HubAddress::base() const {
  std::string out = scheme + "://" + host;
  if (port != default_port(scheme)) out += ":" + std::to_string(port);
  return out;
}

std::optional<HubAddress> parse_hub_address(std::string_view text) {
  auto url = parse_web_url(text);
  if (!url) return std::nullopt;
  // The effective port is stored, so later comparisons do not depend on whether the port was
  // written out. A path or query in the text is dropped.
  return HubAddress{url->scheme, url->host, url->effective_port()};
}

HubAddress model_hub_address() {
  const char* env = std::getenv("CORVANE_MODEL_HUB_URL");
  // An unset and an empty variable both mean the default hub, without a warning. The variable is
  // read on each call.
  if (env && *env) {
    if (auto hub = parse_hub_address(env)) return *hub;
    CV_WARN(kLog, "CORVANE_MODEL_HUB_URL is not an http(s) address; using {}", kDefaultHub);
  }
  return *parse_hub_address(kDefaultHub);
}

// ---------------------------------------------------------------- records

std::string HfError::display() const {
  // What `message` holds depends on the kind: the file name for AlreadyExists, the detail for
  // kinds that print it, and nothing that is shown for AuthRequired, NotFound, InvalidGgml and
  // Cancelled.
  switch (kind) {
    case Kind::InvalidUrl: return "Invalid URL: " + message;
    case Kind::AuthRequired: return "Authentication required";
    case Kind::NotFound: return "Model not found";
    case Kind::Network: return "Network error: " + message;
    case Kind::InvalidGgml: return "Downloaded file is not a valid GGML model";
    case Kind::UnsupportedFormat: return "Unsupported model format: " + message;
    case Kind::AlreadyExists: return "Model '" + message + "' already exists";
    case Kind::Cancelled: return "Download cancelled";
    case Kind::Io: return "I/O error: " + message;
  }
  return message;
}

std::string command_error_text(const HfError& e) {
  // A missing or refused login becomes a fixed marker that a caller can compare with; other kinds
  // become the readable sentence.
  return e.kind == HfError::Kind::AuthRequired ? "AUTH_REQUIRED" : e.display();
}

ordered_json to_ordered_json(const HuggingFaceUrl& v) {
  return ordered_json{{"originalUrl", v.original_url}, {"downloadUrl", v.download_url}, {"filename", v.filename},
                      {"repoId", v.repo_id},           {"displayName", v.display_name}};
}

ordered_json to_ordered_json(const HfInput& v) {
  ordered_json j;
  // The "type" value tells a reader which keys to expect: Repo has just repoId, while DirectUrl
  // has the URL's five fields flat beside it, not nested.
  if (v.kind == HfInput::Kind::Repo) {
    j["type"] = "Repo";
    j["repoId"] = v.repo_id;
    return j;
  }
  j["type"] = "DirectUrl";
  j["originalUrl"] = v.url.original_url;
  j["downloadUrl"] = v.url.download_url;
  j["filename"] = v.url.filename;
  j["repoId"] = v.url.repo_id;
  j["displayName"] = v.url.display_name;
  return j;
}

ordered_json to_ordered_json(const CustomModelInfo& v) {
  // An unknown source is written as an explicit null, so the set of keys stays the same.
  return ordered_json{{"id", v.id},
                      {"displayName", v.display_name},
                      {"filename", v.filename},
                      {"fileSizeBytes", v.file_size_bytes},
                      {"sourceUrl", v.source_url ? ordered_json(*v.source_url) : ordered_json(nullptr)},
                      {"isValid", v.is_valid}};
}

ordered_json to_ordered_json(const HfRepoModel& v) {
  return ordered_json{{"filename", v.filename},
                      {"sizeBytes", v.size_bytes},
                      {"displayName", v.display_name},
                      {"downloadUrl", v.download_url},
                      {"repoId", v.repo_id}};
}

// ---------------------------------------------------------------- references

Result<HfInput, HfError> parse_hugging_face_model_input(std::string_view raw, const HubAddress& hub) {
  const std::string_view trimmed = text::trim(raw);
  // The prefix decides how the text is judged. Once it looks like a URL, the URL parser's error is
  // returned and the repo form is not tried.
  if (trimmed.substr(0, 7) == "http://" || trimmed.substr(0, 8) == "https://") {
    auto url = parse_hugging_face_url(trimmed, hub);
    if (!url) return url.error();
    HfInput in;
    in.kind = HfInput::Kind::DirectUrl;
    in.url = std::move(*url);
    return in;
  }
  // Exactly two non-empty parts make a repo id. "org/repo/" splits into three pieces, the last one
  // empty, and is refused.
  auto parts = split_keep_empty(trimmed, '/');
  if (parts.size() == 2 && is_repo_part(parts[0]) && is_repo_part(parts[1])) {
    HfInput in;
    in.kind = HfInput::Kind::Repo;
    in.repo_id = std::string(trimmed);
    return in;
  }
  return HfError::invalid_url("Enter a repo (e.g., org/repo) or a full Hugging Face URL");
}

Result<HuggingFaceUrl, HfError> parse_hugging_face_url(std::string_view text, const HubAddress& hub) {
  const std::string not_hub = "Only Hugging Face URLs are supported (" + hub.host + ")";
  auto parsed = parse_web_url(text);
  if (!parsed) {
    // Another scheme names no hub file (and a token must not travel over it).
    if (parsed.error().is(ErrorKind::Unsupported))
      return HfError::invalid_url(names_a_host(text) ? not_hub : "Missing host");
    return HfError::invalid_url("Invalid URL format: " + parsed.error().message);
  }
  const WebUrl& url = *parsed;
  // The hub's own host, scheme and port: a hub token must not go elsewhere, nor in clear text.
  const bool host_ok = url.host == hub.host || url.host == "www." + hub.host;
  // A matching host is not enough: for a hub at https on port 443, the same host with http, or
  // with port 8443, is refused.
  if (!host_ok || url.scheme != hub.scheme || url.effective_port() != hub.port) return HfError::invalid_url(not_hub);
  std::vector<std::string> parts;
  for (const auto& s : path_segments(url.path))
    if (!s.empty()) parts.push_back(s);
  // The five are org, repo, "resolve" or "blob", revision and file name; files in subfolders have
  // more. "/org/repo/blob/main/sub/ggml-tiny.bin" has six, with repo id "org/repo" and file name
  // "ggml-tiny.bin", and "sub" stays in the download URL.
  if (parts.size() < 5) return HfError::invalid_url("URL must include org/repo/resolve|blob/revision/filename");
  if (parts[2] != "blob" && parts[2] != "resolve")
    return HfError::invalid_url("URL path must contain /resolve/ or /blob/");
  HuggingFaceUrl out;
  out.repo_id = parts[0] + "/" + parts[1];
  // This is the name in its percent-encoded form, so a space in it reads "%20" here and later in
  // the file name on disk.
  out.filename = parts.back();
  const std::string_view ext = extension_of(out.filename);
  if (!is_model_extension(ext))
    return HfError::invalid_url(
        "File must be a GGML Whisper model (.bin or .ggml). GGUF format is not supported by whisper.cpp. Got ." +
        std::string(ext));
  // Fetch what was checked: the parsed URL, with only its "blob" part made "resolve".
  parts[2] = "resolve";
  out.download_url = hub.scheme + "://" + url.host;
  if (url.effective_port() != default_port(url.scheme)) out.download_url += ":" + std::to_string(url.effective_port());
  for (const auto& p : parts) out.download_url += "/" + p;
  if (auto query = query_of(url.tail)) out.download_url += "?" + *query;
  out.original_url = std::string(text);
  out.display_name = model_name_from_filename(out.filename);
  return out;
}

std::string model_name_from_filename(std::string_view filename) {
  // Without a dot rfind gives npos and the whole name is the stem. One prefix at most is removed:
  // "ggml-whisper-x.bin" becomes "Whisper X".
  std::string_view stem = filename.substr(0, filename.rfind('.'));
  if (stem.substr(0, 5) == "ggml-") {
    stem.remove_prefix(5);
  } else if (stem.substr(0, 8) == "whisper-") {
    stem.remove_prefix(8);
  }
  std::string out;
  std::size_t start = 0;
  // The loop runs one step past the end, so the last word is closed as if a separator followed.
  // "ggml-large-v3_turbo.bin" gives "Large V3 Turbo", and doubled separators add no empty word.
  for (std::size_t i = 0; i <= stem.size(); ++i) {
    if (i < stem.size() && stem[i] != '-' && stem[i] != '_') continue;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out += title_word(stem.substr(start, i - start));
    }
    start = i + 1;
  }
  return out;
}

// ---------------------------------------------------------------- folder

bool is_ggml_model_file(const fs::path& file) {
  InputFile in(file);
  if (!in) return false;
  char head[8];
  in.read(head, sizeof head);
  // Eight bytes must be readable although the magic takes the first four, so a shorter file counts
  // as invalid.
  return in.gcount() == static_cast<std::streamsize>(sizeof head) && is_ggml_magic(le32(head));
}

std::vector<CustomModelInfo> list_custom_whisper_models(const fs::path& dir) {
  std::vector<CustomModelInfo> out;
  std::error_code ec;
  // A folder that does not exist yet gives an empty list without a warning.
  if (!fs::exists(dir, ec)) return out;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    CV_WARN(kLog, "Failed to read custom models directory: {}", ec.message());
    return out;
  }
  // increment(ec) reports through `ec` instead of throwing. A read error partway ends the loop,
  // and the models found so far are returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    std::error_code e2;
    if (fs::is_directory(path, e2)) continue;
    const std::string name = path.filename().string();
    // The name ends up in JSON, and nlohmann's writer throws on invalid UTF-8 by default; such
    // files are left out of the list.
    if (!text::is_valid_utf8(name)) continue;
    if (name.size() > 4 && name.ends_with(".meta")) continue;
    if (!is_model_extension(extension_of(name))) continue;
    const auto size = fs::file_size(path, e2);
    // A file that vanished since the folder was read, or one whose size can't be told, is skipped
    // without ending the listing.
    if (e2) continue;
    CustomModelInfo info;
    info.id = "custom:" + name;
    info.display_name = model_name_from_filename(name);
    info.filename = name;
    info.file_size_bytes = size;
    fs::path meta = path;
    meta += ".meta";
    // The sidecar is optional: when it is missing, unreadable or blank, source_url stays empty.
    if (auto content = read_file(meta)) {
      const std::string_view url = text::trim(*content);
      if (!url.empty()) info.source_url = std::string(url);
    }
    // A file that fails the header test is still listed, marked invalid, so that the user can see
    // it.
    info.is_valid = is_ggml_model_file(path);
    out.push_back(std::move(info));
  }
  // Directory iteration has no fixed order; sorting by file name makes the list repeatable.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.filename < b.filename; });
  return out;
}

bool custom_model_exists(const fs::path& dir, std::string_view filename) {
  std::error_code ec;
  // A failed lookup counts as "does not exist" instead of throwing.
  return fs::exists(dir / std::string(filename), ec);
}

Result<Unit, HfError> ensure_custom_models_dir(const fs::path& dir) {
  std::error_code ec;
  // Whatever already exists at this path is accepted as it is, and its permissions are not
  // changed.
  if (fs::exists(dir, ec)) return Unit{};
  if (auto made = create_private_dirs(dir); !made)
    return HfError::io("Failed to create custom models directory: " + made.error().message);
  return Unit{};
}

Result<Unit, HfError> write_model_meta_sidecar(const fs::path& model, std::string_view url) {
  fs::path meta = model;
  // += appends to the full name: "x.bin" becomes "x.bin.meta", which is where
  // list_custom_whisper_models and remove_custom_model_file look. replace_extension would give
  // "x.meta".
  meta += ".meta";
  AtomicWriteOptions options;
  options.mode = 0600;
  auto written = write_file_atomically(meta, url, options);
  if (!written) return HfError::io("Failed to write .meta sidecar: " + written.error().message);
  return Unit{};
}

Result<Unit, HfError> remove_custom_model_file(const fs::path& dir, std::string_view filename) {
  const auto refuse = [] {
    return HfError::invalid_url("Invalid filename: must not contain path separators or '..'");
  };
  // The test is on ".." anywhere in the name, so "a..b.bin" is refused too. The backslash is
  // refused although POSIX allows it in file names.
  if (filename.empty() || filename.find('/') != std::string_view::npos ||
      filename.find('\\') != std::string_view::npos || filename.find("..") != std::string_view::npos)
    return refuse();
  const fs::path path = dir / std::string(filename);
  // The joined path must lie directly in `dir`. The comparison is by path elements, so `dir` has
  // to come without a trailing slash.
  if (path.parent_path() != dir || fs::path(std::string(filename)).is_absolute()) return refuse();
  std::error_code ec;
  // symlink_status looks at a link itself, so a dangling link is found as well, and unlink removes
  // the link and not its target. A missing model is no error, and its sidecar is still cleared
  // below.
  if (fs::exists(fs::symlink_status(path, ec))) {
    // unlink() refuses a folder, which is not a model.
    if (::unlink(path.c_str()) != 0) return HfError::io("Failed to remove model: " + os_error(errno));
  }
  fs::path meta = path;
  meta += ".meta";
  // The result is ignored: with the model gone, a leftover sidecar does not make the removal fail.
  if (fs::exists(fs::symlink_status(meta, ec))) ::unlink(meta.c_str());
  return Unit{};
}

// ---------------------------------------------------------------- downloads

struct CustomDownloads::Ticket {
  // Written by begin before the ticket is shared and unchanged afterwards. `cancelled` is atomic
  // because cancel_all sets it while the download's thread polls it.
  std::string filename;
  std::atomic<bool> cancelled{false};
};

std::shared_ptr<CustomDownloads::Ticket> CustomDownloads::begin(const std::string& filename) {
  std::lock_guard lk(mu_);
  // The list holds weak pointers and the download owns its ticket. The name is therefore free
  // again as soon as the download returns, on whichever path, with no call to end it; dead entries
  // are swept out here.
  std::erase_if(running_, [](const auto& w) { return w.expired(); });
  // The search and the insertion share one lock, so two simultaneous calls for the same name
  // cannot both get a ticket.
  for (const auto& w : running_)
    if (auto t = w.lock(); t && t->filename == filename) return nullptr;
  auto t = std::make_shared<Ticket>();
  t->filename = filename;
  running_.push_back(t);
  return t;
}

void CustomDownloads::cancel_all() {
  std::lock_guard lk(mu_);
  // This reaches the downloads running now. One begun later has a fresh ticket and is not
  // affected.
  for (const auto& w : running_)
    if (auto t = w.lock()) t->cancelled = true;
}

bool CustomDownloads::cancelled(const Ticket& t) { return t.cancelled.load(); }

Result<CustomModelInfo, HfError> download_custom_model(const fs::path& dir, const HuggingFaceUrl& url,
                                                       const std::optional<std::string>& token,
                                                       const CustomProgress& progress, CustomDownloads& downloads,
                                                       const CustomDownloadLimits& limits) {
  if (custom_model_exists(dir, url.filename)) return HfError{HfError::Kind::AlreadyExists, url.filename};
  // The ticket must live until this function returns: it reserves the name and carries the cancel
  // flag that the stream polls. A name already being downloaded is reported like an existing file.
  auto ticket = downloads.begin(url.filename);
  if (!ticket) return HfError{HfError::Kind::AlreadyExists, url.filename};
  if (auto made = ensure_custom_models_dir(dir); !made) return made.error();
  const fs::path leaf = fs::path(url.filename).filename();
  if (leaf.empty() || leaf == "." || leaf == "..") return HfError::io("Invalid filename (path traversal rejected)");
  const fs::path dest = dir / leaf;

  auto client = HttpClient::create(std::chrono::milliseconds(0));
  if (!client) return HfError::network("Failed to connect: " + client.error().message);
  HttpRequest request;
  request.url = url.download_url;
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);

  std::optional<PartFile> file;
  // The handlers stop the stream by returning false and leave the reason here for the code after
  // the stream.
  std::optional<HfError> failure;
  std::string header;
  bool header_checked = false;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;

  HttpStreamHandlers handlers;
  handlers.cancelled = [&] { return CustomDownloads::cancelled(*ticket); };
  handlers.on_response = [&](long status, const auto&, std::optional<std::uint64_t> length) {
    // The status is judged before a file is opened, so a refused request leaves nothing on disk.
    if (status == 401 || status == 403) {
      failure = HfError{HfError::Kind::AuthRequired, {}};
    } else if (status == 404) {
      failure = HfError{HfError::Kind::NotFound, {}};
    } else if (status < 200 || status > 299) {
      failure = HfError::network("HTTP " + http_status_line(status));
    }
    if (failure) return false;
    // Without a declared length `total` is 0, which the progress callback has to take as unknown.
    total = length.value_or(0);
    auto opened = PartFile::open(dest, /*resume=*/false);
    if (!opened) {
      failure = HfError::io("Failed to create file: " + opened.error().message);
      return false;
    }
    file.emplace(std::move(*opened));
    return true;
  };
  handlers.on_data = [&](std::string_view piece) {
    // Pieces can have any size, so bytes are gathered until the header is whole. With pieces of 20
    // bytes the check runs on the third, at 60 bytes; the first two are in the part file by then,
    // and a refusal discards it.
    if (!header_checked) {
      header.append(piece);
      if (header.size() >= kHeaderBytes) {
        if (!is_ggml_magic(le32(header.data()))) {
          failure = HfError{HfError::Kind::InvalidGgml, {}};
          return false;
        }
        if (le32(header.data() + kFtypeOffset) == 0) {
          failure = HfError{HfError::Kind::UnsupportedFormat,
                            "F32 models are not supported by whisper.cpp. Please download the F16 or quantized "
                            "version instead."};
          return false;
        }
        header_checked = true;
        header.clear();
      }
    }
    // Data is written while the header is still incomplete, too; `header` is a copy for the check
    // and not a buffer to be flushed later.
    if (auto w = file->write(piece); !w) {
      failure = HfError::io("Write error: " + w.error().message);
      return false;
    }
    downloaded += piece.size();
    if (progress) progress(downloaded, total);
    return true;
  };

  auto streamed = (*client)->stream(request, handlers, HttpStreamLimits{limits.connect, limits.stall});
  auto fail = [&](HfError e) -> Result<CustomModelInfo, HfError> {
    if (file) (void)file->discard();  // a deletion that fails is not the download's failure
    return e;
  };
  // A reason set by a handler comes first, because it names the cause, while the stream's result
  // may tell no more than that it was stopped.
  if (failure) return fail(*failure);
  if (!streamed) {
    if (streamed.error().is(ErrorKind::Cancelled)) return fail(HfError{HfError::Kind::Cancelled, {}});
    // The file is opened once a good response arrives, so its absence separates a failed
    // connection from a break in the body.
    if (!file) return fail(HfError::network("Failed to connect: " + streamed.error().message));
    return fail(HfError::network("Stream error: " + streamed.error().message));
  }
  // The lines below dereference `file`, which is empty when the stream ended well without a
  // response having opened it.
  if (!file) return fail(HfError::io("Failed to create file: no response body"));
  if (auto done = file->finish(); !done) return fail(HfError::io("Flush error: " + done.error().message));
  // Fewer than 48 bytes arrived in total, so the header was not checked and the file cannot be a
  // model.
  if (!header_checked) return fail(HfError{HfError::Kind::InvalidGgml, {}});
  // The existence test at the start may be long past. With no_replace, a file that has appeared
  // under this name since then is kept and reported as AlreadyExists.
  if (auto moved = file->commit(dest, /*no_replace=*/true); !moved) {
    if (moved.error().is(ErrorKind::Conflict)) return fail(HfError{HfError::Kind::AlreadyExists, url.filename});
    return fail(HfError::io("Failed to create file: " + moved.error().message));
  }
  CV_INFO(kLog, "Custom model downloaded: {} ({} bytes)", redact_path_for_log(dest), downloaded);
  if (auto meta = write_model_meta_sidecar(dest, url.original_url); !meta) return meta.error();

  CustomModelInfo info;
  info.id = "custom:" + url.filename;
  info.display_name = url.display_name;
  info.filename = url.filename;
  std::error_code ec;
  const auto size = fs::file_size(dest, ec);
  // If the size cannot be read back, the count of bytes written stands in for it.
  info.file_size_bytes = ec ? downloaded : size;
  info.source_url = url.original_url;
  // The magic was checked while streaming, so the file is not opened again.
  info.is_valid = true;
  return info;
}

// ---------------------------------------------------------------- listing

std::vector<HfRepoModel> list_hugging_face_repo_files(std::string_view repo_id, const json& tree,
                                                      const HubAddress& hub) {
  std::vector<HfRepoModel> out;
  if (!tree.is_array()) return out;
  auto whole_size = [](const json& v) -> std::optional<std::uint64_t> {
    // nlohmann's is_number_integer is also true for unsigned values, so those are taken first and
    // keep their full range. Negative numbers, fractions and other types give no size.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
  };
  for (const auto& e : tree) {
    if (!e.is_object()) continue;
    auto type = e.find("type");
    auto path = e.find("path");
    // Folders and entries without a text path are passed over, so one odd entry does not spoil the
    // list.
    if (type == e.end() || !type->is_string() || *type != "file" || path == e.end() || !path->is_string()) continue;
    const std::string p = path->get<std::string>();
    if (!is_model_extension(extension_of(p))) continue;
    std::optional<std::uint64_t> size;
    if (auto lfs = e.find("lfs"); lfs != e.end() && lfs->is_object())
      if (auto s = lfs->find("size"); s != lfs->end()) size = whole_size(*s);
    // The size in the "lfs" object is preferred, as it is that of the stored content; the entry's
    // plain size serves when it is missing or unusable.
    if (!size)
      if (auto s = e.find("size"); s != e.end()) size = whole_size(*s);
    HfRepoModel m;
    // The file name loses its folders while the download URL keeps them: "sub/ggml-tiny.bin" is
    // shown as "ggml-tiny.bin" and fetched from "sub".
    m.filename = std::string(p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1));
    m.display_name = model_name_from_filename(m.filename);
    m.download_url = hub.base() + escaped_path(repo_id) + "/resolve/main" + escaped_path(p);
    m.repo_id = std::string(repo_id);
    // An unknown size becomes 0, so such an entry sorts to the front.
    m.size_bytes = size.value_or(0);
    out.push_back(std::move(m));
  }
  // The stable sort leaves models of equal size in the order in which the hub listed them.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size_bytes < b.size_bytes; });
  return out;
}

Result<std::vector<HfRepoModel>, HfError> hf_list_repo_models(std::string_view repo_id,
                                                              const std::optional<std::string>& token,
                                                              const HubAddress& hub) {
  auto client = HttpClient::create(std::chrono::duration_cast<std::chrono::milliseconds>(kListingTimeout));
  if (!client) return HfError::network("Failed to fetch repo: " + client.error().message);
  HttpRequest request;
  // The recursive listing brings in files from subfolders, which the hub otherwise gives as folder
  // entries.
  request.url = hub.base() + "/api/models" + escaped_path(repo_id) + "/tree/main?recursive=true";
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  auto reply = (*client)->send(request);
  if (!reply) return HfError::network("Failed to fetch repo: " + reply.error().message);
  if (reply->status == 401 || reply->status == 403) return HfError{HfError::Kind::AuthRequired, {}};
  if (reply->status == 404) return HfError{HfError::Kind::NotFound, {}};
  if (reply->status < 200 || reply->status > 299) return HfError::network("HTTP " + http_status_line(reply->status));
  // With exceptions off, a broken reply gives a discarded value, which has to be tested before
  // use.
  auto tree = json::parse(reply->body, nullptr, /*allow_exceptions=*/false);
  if (tree.is_discarded()) return HfError::network("Failed to parse response: the reply is not JSON");
  // An object is valid JSON too, but list_hugging_face_repo_files would turn it into an empty
  // list, which looks like a repo without models.
  if (!tree.is_array()) return HfError::network("Failed to parse response: expected a JSON array");
  return list_hugging_face_repo_files(repo_id, tree, hub);
}

}  // namespace corvane::whisper_engine
