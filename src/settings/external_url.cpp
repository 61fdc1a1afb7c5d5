#include "settings/external_url.hpp"

#include <string>
#include <vector>

#include "core/web_url.hpp"

namespace corvane::settings {

namespace {

// The characters each part of a URL percent-encodes when it is serialised,
// besides the C0 controls and everything above "~" (non-ASCII bytes
// included). An escape already in the text ("%7e", even "%zz") stays as it is.
constexpr std::string_view kFragmentSet = " \"<>`";
constexpr std::string_view kQuerySet = " \"#<>'";  // http and https: the special-query set
constexpr std::string_view kPathSet = " \"#<>?`{}";
constexpr std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";

std::string percent_encoded(std::string_view s, std::string_view set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b <= 0x1F || b >= 0x7F || set.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

// "." and "..", also with their dots written "%2e" or "%2E".
std::string dots_folded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && s[i + 1] == '2' && (s[i + 2] == 'e' || s[i + 2] == 'E')) {
      out += '.';
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}
bool is_single_dot(std::string_view s) { return s.size() <= 3 && dots_folded(s) == "."; }
bool is_double_dot(std::string_view s) { return s.size() <= 6 && dots_folded(s) == ".."; }

// "/a/./b/../c d" as "/a/c%20d": the segments resolved, each one encoded.
std::string serialised_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string> segments;
  for (;;) {
    const auto slash = path.find('/');
    const std::string_view seg = path.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (is_double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encoded(seg, kPathSet));
    }
    if (last) break;
    path.remove_prefix(slash + 1);
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

// "user:password@" with each part encoded; nothing when both are empty.
std::string serialised_userinfo(std::string_view userinfo) {
  if (!userinfo.empty() && userinfo.back() == '@') userinfo.remove_suffix(1);
  const auto colon = userinfo.find(':');
  const std::string user = percent_encoded(userinfo.substr(0, colon), kUserinfoSet);
  const std::string password =
      colon == std::string_view::npos ? std::string() : percent_encoded(userinfo.substr(colon + 1), kUserinfoSet);
  if (user.empty() && password.empty()) return {};
  return user + (password.empty() ? "" : ":" + password) + "@";
}

// "?query#fragment" with each part encoded by its own set.
std::string serialised_tail(std::string_view tail) {
  std::string out;
  const auto hash = tail.find('#');
  const std::string_view query = tail.substr(0, hash);
  if (!query.empty()) out += "?" + percent_encoded(query.substr(1), kQuerySet);
  if (hash != std::string_view::npos) out += "#" + percent_encoded(tail.substr(hash + 1), kFragmentSet);
  return out;
}

}  // namespace

Result<std::string> validate_external_url(std::string_view text) {
  auto url = parse_web_url(text);
  if (!url) {
    if (url.error().is(ErrorKind::Unsupported))
      return Error::invalid("Only http and https URLs are supported, got '" + url.error().message + "'");
    return Error::invalid("Invalid URL: " + url.error().message);
  }
  const std::uint16_t default_port = url->scheme == "http" ? 80 : 443;
  const std::string port_text = url->port && *url->port != default_port ? ":" + std::to_string(*url->port) : "";
  return url->scheme + "://" + serialised_userinfo(url->userinfo) + url->host + port_text +
         serialised_path(url->path) + serialised_tail(url->tail);
}

}  // namespace corvane::settings
