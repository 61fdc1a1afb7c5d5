#include "gateway/path_redaction.hpp"

namespace corvane::gateway {

std::optional<std::string> redact_home_path(std::string_view text) {
  for (std::string_view prefix : {std::string_view("/Users/"), std::string_view("/home/"), std::string_view("\\Users\\")}) {
    auto pos = text.find(prefix);
    if (pos == std::string_view::npos) continue;
    auto name_start = pos + prefix.size();
    auto sep = text.find_first_of("/\\", name_start);
    std::string out(text.substr(0, pos));
    out += "~";
    if (sep != std::string_view::npos) out += text.substr(sep);
    return out;
  }
  return std::nullopt;
}

std::string path_file_name(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  auto p = path.find_last_of("/\\");
  if (p == std::string_view::npos) return std::string(path);
  return std::string(path.substr(p + 1));
}

std::string redact_path_word(std::string_view word) {
  if (auto home = redact_home_path(word)) return *home;
  if (word.empty()) return {};
  if (word.front() == '/' || word.find('\\') != std::string_view::npos || (word.size() >= 2 && word[1] == ':'))
    return path_file_name(word);
  return std::string(word);
}

std::string redact_message_paths(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto sp = text.find(' ', start);
    auto piece = text.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    out += redact_path_word(piece);
    if (sp == std::string_view::npos) break;
    out += ' ';
    start = sp + 1;
  }
  return out;
}

}  // namespace corvane::gateway
