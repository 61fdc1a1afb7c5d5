#include "gateway/path_redaction.hpp"

#include <vector>

namespace corvane::gateway {

namespace {

bool has_separator(std::string_view word) { return word.find_first_of("/\\") != std::string_view::npos; }

// Whether a path starts at this word: an absolute POSIX path, a path with
// backslashes, a drive path ("C:").
bool starts_path(std::string_view word) {
  if (word.empty()) return false;
  return word.front() == '/' || word.find('\\') != std::string_view::npos || (word.size() >= 2 && word[1] == ':');
}

// Marks before a path that belong to the sentence around it: "(/tmp/x".
std::size_t opener_length(std::string_view word) {
  std::size_t n = 0;
  while (n < word.size() && (word[n] == '(' || word[n] == '[' || word[n] == '"' || word[n] == '\'')) ++n;
  return n;
}

// Splits `text` at single spaces and hands each piece on: a run of pieces
// that makes one path (its words joined, the marks before it left out) to
// `path`, every other piece to `word`; their answers joined with spaces. A
// path runs from a word that starts one to the last word with a separator
// before the next path or a word that ends with ':' (where the system's
// words on it begin), so that a folder named with spaces ("Budget (draft)
// review_2026-03-07_14-30") is one path, not a path and some words.
template <class Word, class Path>
std::string map_paths(std::string_view text, Word&& word, Path&& path) {
  std::vector<std::string_view> words;
  for (std::size_t start = 0;;) {
    const auto sp = text.find(' ', start);
    words.push_back(text.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < words.size();) {
    if (i) out += ' ';
    const std::size_t open = opener_length(words[i]);
    if (!starts_path(words[i].substr(open))) {
      out += word(words[i]);
      ++i;
      continue;
    }
    std::size_t last = i;
    if (!words[i].ends_with(':')) {
      for (std::size_t k = i + 1; k < words.size(); ++k) {
        if (starts_path(words[k].substr(opener_length(words[k])))) break;
        if (has_separator(words[k])) last = k;
        if (words[k].ends_with(':')) break;
      }
    }
    std::string joined(words[i].substr(open));
    for (std::size_t k = i + 1; k <= last; ++k) {
      joined += ' ';
      joined += words[k];
    }
    out += words[i].substr(0, open);
    out += path(joined);
    i = last + 1;
  }
  return out;
}

}  // namespace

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
  if (starts_path(word)) return path_file_name(word);
  return std::string(word);
}

std::string redact_message_paths(std::string_view text) {
  return map_paths(text, redact_path_word, redact_path_word);
}

std::string message_file_names(std::string_view text) {
  auto name = [](std::string_view path) { return path_file_name(path); };
  auto word = [](std::string_view w) { return redact_home_path(w) ? path_file_name(w) : std::string(w); };
  return map_paths(text, word, name);
}

}  // namespace corvane::gateway
