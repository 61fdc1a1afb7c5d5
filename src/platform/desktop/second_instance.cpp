#include "platform/desktop/second_instance.hpp"

#include <cctype>
#include <optional>

#include "core/redact.hpp"

namespace corvane::desktop {

std::string strip_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

bool is_deep_link_argument(std::string_view arg) {
  std::string s = strip_line_breaks(arg);
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) <= 32) ++i;
  static constexpr std::string_view kPrefix = "corvanepro:";
  if (s.size() - i < kPrefix.size()) return false;
  for (std::size_t k = 0; k < kPrefix.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(s[i + k])) != kPrefix[k]) return false;
  return true;
}

namespace {

// The text as a web browser's URL parser first sees it: without tabs and line
// breaks, and without leading and trailing controls and spaces.
std::string url_input(std::string_view arg) {
  std::string s = strip_line_breaks(arg);
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

// The scheme of a URL in lower case: a letter, then letters, digits, "+",
// "-" or ".", then a colon. Nothing when the text does not start so.
std::optional<std::string> url_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
  std::size_t i = 1;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
    ++i;
  if (i == s.size() || s[i] != ':') return std::nullopt;
  std::string scheme(s.substr(0, i));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

// "corvanepro://" with the host and the path of a link; user, password,
// port, query and fragment are left out. Lenient like a browser: spaces and
// other characters a strict parser refuses do not stop the split.
std::string log_safe_link(std::string_view url) {
  std::string_view rest = url.substr(url.find(':') + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string_view host;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    const std::size_t bracket = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket))
      authority = authority.substr(0, colon);
    host = authority;
  }
  return "corvanepro://" + std::string(host) + std::string(rest);
}

}  // namespace

std::vector<std::string> safe_args_for_log(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) {
    const std::string input = url_input(a);
    const auto scheme = url_scheme(input);
    if (!scheme)
      out.push_back(a);
    else if (*scheme == "corvanepro")
      out.push_back(log_safe_link(input));
    else
      out.push_back(redact_url(input));  // any other URL loses credentials, query and fragment
  }
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

}  // namespace corvane::desktop
