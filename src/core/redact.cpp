#include "core/redact.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "core/unicode_text.hpp"

namespace corvane {
namespace {

// Unicode white space as a character-class body (RE2's \s is ASCII only).
#define CV_WS R"(\t\n\x0B\f\r\x{85}\p{Z})"
#define CV_DIGIT R"(\p{Nd})"

// Patterns are compiled once, on first use, and shared by every thread. A
// pattern that does not compile is a programming error.
const RE2& compiled(const RE2& re) {
  if (!re.ok()) std::abort();
  return re;
}

const RE2& re_secret_key() {
  static const RE2 re("sk-[A-Za-z0-9_-]{8,}");
  return compiled(re);
}
const RE2& re_bearer() {
  static const RE2 re("Bearer[" CV_WS "]+[A-Za-z0-9._-]+");
  return compiled(re);
}
const RE2& re_long_token() {
  static const RE2 re("[A-Za-z0-9]{32,}");
  return compiled(re);
}
const RE2& re_user_folder() {
  static const RE2 re(R"((?i)(?P<root>[\\/]Users|[\\/]home|[A-Z]:[\\/]+Users|/Volumes)(?P<sep>[\\/]+)[^\\/:]+)");
  return compiled(re);
}
const RE2& re_unc_host() {
  static const RE2 re(R"((?P<lead>^|[)" CV_WS R"(:'"(])\\\\(?P<host>[^\\/)" CV_WS R"(?.][^\\/)" CV_WS R"(]*))");
  return compiled(re);
}
const RE2& re_long_unc_host() {
  static const RE2 re(R"((?i)(?P<lead>\\\\\?\\UNC\\)[^\\/)" CV_WS R"(]+)");
  return compiled(re);
}
const RE2& re_meeting_title() {
  static const RE2 re(R"((?P<lead>[\\/])(?P<title>[^\\/]+)_(?P<ts>)" CV_DIGIT "{4}-" CV_DIGIT "{2}-" CV_DIGIT
                      "{2}_" CV_DIGIT "{2}-" CV_DIGIT "{2})");
  return compiled(re);
}
const RE2& re_url_user_part() {
  static const RE2 re("[^" CV_WS "/@]+@");
  return compiled(re);
}
// A URL in a text ends at white space, a closing parenthesis or a double
// quote (a URL holds none unescaped; a quoted URL keeps its closing quote).
const RE2& re_url() {
  static const RE2 re("https?://[^" CV_WS ")\"]+");
  return compiled(re);
}

// Replaces every match of `re` in `text` by what `fn(groups, text)` returns.
// Each search starts where the previous match ended. groups[0] is the whole
// match, groups[i] the i-th capturing group (empty data() when it did not take
// part).
template <typename Fn>
std::string replace_each(const RE2& re, std::string_view text, Fn&& fn) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n));
  const re2::StringPiece input(text.data(), text.size());
  std::string out;
  std::size_t pos = 0;
  std::size_t copied = 0;
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, groups.data(), n)) {
    const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    const std::size_t end = start + groups[0].size();
    out.append(text.substr(copied, start - copied));
    out += fn(groups, end);
    copied = end;
    pos = end > start ? end : end + 1;  // an empty match moves on by one byte
  }
  out.append(text.substr(copied));
  return out;
}

std::string sv(const re2::StringPiece& p) { return std::string(p.data() ? p.data() : "", p.size()); }

bool has_separator(std::string_view text) {
  return text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether a meeting-title match that ends at `end` is followed by a path or
// text boundary.
bool title_boundary_after(std::string_view text, std::size_t end) {
  if (end >= text.size()) return true;
  const char c = text[end];
  switch (c) {
    case '"': case '\'': case ')': case ',': case '/': case ':': case ';': case '\\': case ']':
      return true;
    case '.': {
      const std::size_t next = end + 1;
      if (next >= text.size()) return true;
      std::size_t pos = next;
      return text::is_unicode_space(text::next_code_point(text, pos));
    }
    default: {
      std::size_t pos = end;
      return text::is_unicode_space(text::next_code_point(text, pos));
    }
  }
}

// Cheap test run before the secret patterns: every one of them needs "sk-",
// "Bearer" or a run of at least 32 ASCII letters and digits.
bool may_hold_secret(std::string_view text) {
  if (text.find("sk-") != std::string_view::npos || text.find("Bearer") != std::string_view::npos) return true;
  std::size_t run = 0;
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    run = alnum ? run + 1 : 0;
    if (run >= 32) return true;
  }
  return false;
}

std::mutex& device_names_mutex() {
  static std::mutex mu;
  return mu;
}
std::set<std::string>& known_device_names() {
  static std::set<std::string> names;
  return names;
}
constexpr std::size_t kMaxKnownDeviceNames = 256;

std::string device_placeholder(std::string_view name) {
  uint32_t h = 0x811C9DC5u;
  for (unsigned char b : name) {
    h ^= b;
    h *= 0x01000193u;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "dev#";
  for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(h >> shift) & 0xF];
  return out;
}

void replace_all_literal(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

bool is_default_port(std::string_view scheme, std::string_view port) {
  return (scheme == "http" && port == "80") || (scheme == "https" && port == "443") ||
         (scheme == "ws" && port == "80") || (scheme == "wss" && port == "443") || (scheme == "ftp" && port == "21");
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Resolves "." and ".." segments of a path (RFC 3986, section 5.2.4).
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const std::size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const std::size_t next = in.find('/', 1);
      const std::size_t n = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

// Serialises a parsed URL without credentials, query and fragment, normalised
// the way a web browser shows it (lower-case scheme and host, default port
// dropped, dot segments resolved, "/" for an empty path of a web scheme).
std::optional<std::string> strip_parsed_url(std::string_view text, bool& had_query, bool& untouched) {
  auto parsed = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  const bool has_user = u.has_userinfo() && !u.encoded_user().empty();
  const bool has_password = u.has_password() && !u.encoded_password().empty();
  had_query = u.has_query();
  const bool has_fragment = u.has_fragment();
  if (!has_user && !has_password && !had_query && !has_fragment) {
    untouched = true;
    return std::string(text);
  }
  const std::string scheme = ascii_lower(std::string_view(u.scheme().data(), u.scheme().size()));
  const bool special = is_special_scheme(scheme);
  std::string out = scheme + ":";
  if (u.has_authority()) {
    out += "//";
    const auto host = u.encoded_host();
    out += special ? ascii_lower(std::string_view(host.data(), host.size())) : std::string(host.data(), host.size());
    const std::string port(u.port().data(), u.port().size());
    if (u.has_port() && !port.empty() && !is_default_port(scheme, port)) out += ":" + port;
  }
  const auto path = u.encoded_path();
  std::string p(path.data(), path.size());
  if (u.has_authority() || (!p.empty() && p[0] == '/')) p = remove_dot_segments(p);
  if (special && p.empty()) p = "/";
  out += p;
  return out;
}

// The user's home folder as the environment names it (HOME), without
// trailing slashes; nothing when unset, relative or the root itself.
std::string home_folder() {
  const char* env = std::getenv("HOME");
  if (!env || env[0] != '/') return {};
  std::string home(env);
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home.size() > 1 ? home : std::string();
}

// Characters that can carry a path on from a folder name ("alice2",
// "alice.bak"); anything else ends it.
bool continues_name(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c >= 0x80;
}

// Every occurrence of the real home folder as a whole path prefix keeps its
// parent and loses its own name: with HOME=/srv/alice, "/srv/alice/x" reads
// "/srv/<user>/x" whatever folder the home lies in.
std::string redact_home_folder(std::string_view text) {
  const std::string home = home_folder();
  if (home.empty() || text.find(home) == std::string_view::npos) return std::string(text);
  const std::string replacement = home.substr(0, home.rfind('/') + 1) + "<user>";
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = text.find(home); at != std::string_view::npos; at = text.find(home, at + 1)) {
    const std::size_t end = at + home.size();
    const bool starts = at == 0 || !continues_name(static_cast<unsigned char>(text[at - 1]));
    bool ends = end == text.size() || !continues_name(static_cast<unsigned char>(text[end]));
    // A full stop that closes a sentence still ends the folder name.
    if (!ends && text[end] == '.')
      ends = end + 1 == text.size() || text[end + 1] == ' ' || text[end + 1] == '\n';
    if (!starts || !ends || at < copied) continue;
    out.append(text.substr(copied, at - copied));
    out += replacement;
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string redact_for_log(std::string_view text) {
  if (!has_separator(text)) return std::string(text);

  // 0. The real home folder, wherever it lies (/root, /srv/alice).
  const std::string homeless = redact_home_folder(text);
  text = homeless;
  // 1. User folders: keep the root and separator, hide the folder name.
  std::string s = replace_each(re_user_folder(), text, [](const std::vector<re2::StringPiece>& g, std::size_t) {
    const std::string root = sv(g[1]);
    const bool volume = text::char_count(root) == 8 && equals_ascii_ci(root, "/Volumes");
    return root + sv(g[2]) + (volume ? "<volume>" : "<user>");
  });
  // 2. UNC hosts (a host starting with "?" or "." is a device path).
  s = replace_each(re_unc_host(), s, [](const std::vector<re2::StringPiece>& g, std::size_t) {
    return sv(g[1]) + "\\\\<host>";
  });
  // 3. Long UNC hosts.
  s = replace_each(re_long_unc_host(), s, [](const std::vector<re2::StringPiece>& g, std::size_t) {
    return sv(g[1]) + "<host>";
  });
  // 4. Meeting titles in recording folder names.
  const std::string before_titles = s;
  const std::string_view whole(before_titles);
  s = replace_each(re_meeting_title(), whole, [&](const std::vector<re2::StringPiece>& g, std::size_t end) {
    const std::string_view title(g[2].data(), g[2].size());
    if (title.rfind("<title:", 0) == 0 || !title_boundary_after(whole, end)) return sv(g[0]);
    return sv(g[1]) + "<title:" + std::to_string(text::char_count(title)) + " chars>_" + sv(g[3]);
  });
  return s;
}

std::string redact_path_for_log(const std::filesystem::path& path) {
  return redact_for_log(text::utf8_lossy(path.native()));
}

std::string redact_secrets(std::string_view text) {
  if (!may_hold_secret(text)) return std::string(text);
  std::string s(text);
  RE2::GlobalReplace(&s, re_secret_key(), "[redacted]");
  RE2::GlobalReplace(&s, re_bearer(), "[redacted]");
  RE2::GlobalReplace(&s, re_long_token(), "[redacted]");
  return s;
}

std::string redact_url(std::string_view url) {
  bool had_query = false;
  bool untouched = false;
  if (auto stripped = strip_parsed_url(url, had_query, untouched)) {
    if (untouched) return *stripped;
    if (had_query) *stripped += "?<redacted>";
    return *stripped;
  }
  // Not a URL: drop anything that looks like credentials, then cut at the
  // first query or fragment mark.
  std::string s(url);
  RE2::GlobalReplace(&s, re_url_user_part(), "");
  const std::size_t mark = s.find_first_of("?#");
  if (mark == std::string::npos) return s;
  s.resize(mark + 1);
  s += "<redacted>";
  return s;
}

std::string redact_urls(std::string_view text) {
  if (text.find("http://") == std::string_view::npos && text.find("https://") == std::string_view::npos) {
    return std::string(text);
  }
  return replace_each(re_url(), text, [](const std::vector<re2::StringPiece>& g, std::size_t) {
    return redact_url(std::string_view(g[0].data(), g[0].size()));
  });
}

std::string sanitize_log_value(std::optional<std::string_view> value, std::string_view fallback) {
  const std::string_view v = value.value_or(std::string_view{});
  std::string s = redact_secrets(redact_for_log(redact_urls(v)));
  s = text::join_words(s, "_");
  s.resize(text::prefix_bytes_for_chars(s, 120));
  if (s.empty()) return std::string(fallback);
  return s;
}

std::string pseudonymize_device_name(std::string_view name) {
  if (name.size() > 4) {
    std::lock_guard lock(device_names_mutex());
    auto& names = known_device_names();
    if (names.size() < kMaxKnownDeviceNames) names.emplace(name);
  }
  return device_placeholder(name);
}


std::string redacted_title(std::string_view title) {
  return "<title:" + std::to_string(text::char_count(title)) + " chars>";
}

std::string format_optional_display(std::optional<std::string_view> value, DisplayFormatter formatter) {
  if (!value) return "None";
  return "Some(" + formatter(*value) + ")";
}

std::string redact_log_message(std::string_view message) {
  std::lock_guard lock(device_names_mutex());
  const auto& names = known_device_names();
  bool names_one = false;
  for (const auto& n : names) {
    if (message.find(n) != std::string_view::npos) {
      names_one = true;
      break;
    }
  }
  if (names_one) {
    std::string s = redact_for_log(message);
    std::vector<const std::string*> present;
    for (const auto& n : names) {
      if (s.find(n) != std::string::npos) present.push_back(&n);
    }
    std::stable_sort(present.begin(), present.end(),
                     [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
    for (const std::string* n : present) replace_all_literal(s, *n, device_placeholder(*n));
    return s;
  }
  if (has_separator(message)) return redact_for_log(message);
  return std::string(message);
}

std::string rename_analytics_to_metrics(std::string_view text) {
  if (text.find("analytics") == std::string_view::npos && text.find("Analytics") == std::string_view::npos &&
      text.find("ANALYTICS") == std::string_view::npos) {
    return std::string(text);
  }
  std::string s(text);
  replace_all_literal(s, "analytics", "metrics");
  replace_all_literal(s, "Analytics", "Metrics");
  replace_all_literal(s, "ANALYTICS", "METRICS");
  return s;
}

std::array<std::string, 3> redact_log_record(std::string_view target, std::string_view file,
                                             std::string_view message) {
  const bool analytics_module = target.find("::analytics") != std::string_view::npos;
  return {rename_analytics_to_metrics(target), rename_analytics_to_metrics(file),
          analytics_module ? rename_analytics_to_metrics(message) : std::string(message)};
}

bool is_secret_key_name(std::string_view key) {
  std::string l(key);
  for (auto& c : l)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The five words of the original list, and the names of other secrets
  // (signing keys, HMAC keys, private keys) that a list of five would serve in clear.
  static constexpr std::string_view kWords[] = {"api_key", "apikey",  "token", "secret",     "password", "passphrase",
                                                "private", "signing", "hmac",  "credential", "cookie"};
  for (auto w : kWords)
    if (l.find(w) != std::string::npos) return true;
  return l.size() > 3 && l.ends_with("key");
}

}  // namespace corvane
