#include "platform/desktop/second_instance.hpp"

#include <boost/url/parse.hpp>
#include <cctype>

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

std::vector<std::string> safe_args_for_log(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) {
    auto u = boost::urls::parse_uri_reference(a);
    if (u && u->has_scheme()) {
      std::string scheme(u->scheme());
      for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (scheme == "corvanepro") {
        out.push_back("corvanepro://" + std::string(u->encoded_host()) + std::string(u->encoded_path()));
        continue;
      }
    }
    out.push_back(a);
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
