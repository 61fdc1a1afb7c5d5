// Places in JSON text: where a parse or a record read of a document failed,
// as " at line L column C" (lines from 1; the column is the byte of the line
// where the fault was found, from 1: the end of the value at fault, the
// closing bracket of a record that lacks something, the closing quote of a
// key). Found only once a read has failed, by walking the text beside the
// parsed document; nothing is kept for reads that succeed.
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/record_reader.hpp"

namespace corvane::rec {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// " at line L column C" of the byte at `offset` (past the end: one more
// than the last byte, as a parser reports the end of the input).
std::string place_text(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

// What the walk looks for.
struct Target {
  enum Kind { Value, Key, FirstDuplicate, Overflow, Depth } kind = Value;
  const json* node = nullptr;  // Value, Key
  std::string key;             // Key
  std::size_t depth = 0;       // Depth: the first opening bracket deeper than this
};

// Walks well-formed text (the parser accepted it up to the fault) beside
// the document parsed from it, without recursion. Answers the byte offset
// of what `target` names, or none.
class Walk {
 public:
  Walk(std::string_view text, const Target& target) : t_(text), target_(target) {}

  std::optional<std::size_t> run(const json* root) {
    std::size_t i = 0;
    if (auto found = value(root, i)) return found;
    while (!frames_.empty()) {
      skip(i);
      if (i >= t_.size()) return std::nullopt;
      Frame& f = frames_.back();
      const char c = t_[i];
      if (c == ',') {
        ++i;
      } else if (c == '}' || c == ']') {
        if (auto found = close(i)) return found;
        ++i;
        continue;
      } else if (f.members > 0) {
        return std::nullopt;  // not text a parser accepted
      }
      skip(i);
      if (i >= t_.size()) return std::nullopt;
      if (t_[i] == '}' || t_[i] == ']') continue;  // an empty object or array
      const json* child = nullptr;
      if (frames_.back().object) {
        if (t_[i] != '"') return std::nullopt;
        const std::size_t key_end = string_end(i);
        if (auto found = key(t_.substr(i, key_end - i + 1), key_end)) return found;
        child = frames_.back().child;
        i = key_end + 1;
        skip(i);
        if (i >= t_.size() || t_[i] != ':') return std::nullopt;
        ++i;
      } else {
        Frame& a = frames_.back();
        if (a.node && a.node->is_array() && a.members < a.node->size()) child = &(*a.node)[a.members];
      }
      ++frames_.back().members;
      if (auto found = value(child, i)) return found;
    }
    return std::nullopt;
  }

 private:
  struct Frame {
    const json* node;
    bool object;
    std::size_t members = 0;
    const json* child = nullptr;  // the value of the key just read
    std::set<std::string> keys;
    std::optional<std::size_t> first_key_end;  // Key: where the key was first seen
  };

  void skip(std::size_t& i) const {
    while (i < t_.size() && blank(t_[i])) ++i;
  }
  std::size_t string_end(std::size_t open) const {
    for (std::size_t j = open + 1; j < t_.size(); ++j) {
      if (t_[j] == '\\')
        ++j;
      else if (t_[j] == '"')
        return j;
    }
    return t_.size() - 1;
  }
  std::size_t scalar_end(std::size_t start) const {
    std::size_t j = start;
    while (j < t_.size() && !blank(t_[j]) && t_[j] != ',' && t_[j] != ']' && t_[j] != '}' && t_[j] != ':') ++j;
    return j == start ? start : j - 1;
  }

  // A value starting at `i`: a scalar is done at once, a bracket opens a frame.
  std::optional<std::size_t> value(const json* node, std::size_t& i) {
    skip(i);
    if (i >= t_.size()) return std::nullopt;
    const char c = t_[i];
    if (c == '{' || c == '[') {
      frames_.push_back(Frame{node, c == '{'});
      if (target_.kind == Target::Depth && frames_.size() > target_.depth) return i;
      ++i;
      return std::nullopt;
    }
    const std::size_t end = c == '"' ? string_end(i) : scalar_end(i);
    if (target_.kind == Target::Value && node && node == target_.node) return end;
    if (target_.kind == Target::Overflow && c != '"') {
      const std::string token(t_.substr(i, end - i + 1));
      if (!token.empty() && (token[0] == '-' || (token[0] >= '0' && token[0] <= '9')) &&
          !std::isfinite(std::strtod(token.c_str(), nullptr)))
        return end;
    }
    i = end + 1;
    return std::nullopt;
  }

  std::optional<std::size_t> close(std::size_t at) {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (f.node && f.node == target_.node) {
      if (target_.kind == Target::Value) return at;
      if (target_.kind == Target::Key && f.first_key_end) return f.first_key_end;
    }
    return std::nullopt;
  }

  std::optional<std::size_t> key(std::string_view quoted, std::size_t key_end) {
    Frame& f = frames_.back();
    std::string name;
    try {
      name = json::parse(quoted).get<std::string>();
    } catch (const json::exception&) {
      name = std::string(quoted);
    }
    f.child = nullptr;
    if (f.node && f.node->is_object())
      if (auto it = f.node->find(name); it != f.node->end()) f.child = &*it;
    const bool again = !f.keys.insert(name).second;
    if (target_.kind == Target::FirstDuplicate && again) return key_end;
    if (target_.kind == Target::Key && f.node && f.node == target_.node && name == target_.key) {
      if (f.first_key_end) return key_end;  // a key given twice: where it came again
      f.first_key_end = key_end;
    }
    return std::nullopt;
  }

  std::string_view t_;
  const Target& target_;
  std::vector<Frame> frames_;
};

// The last byte of the document, for a fault the walk cannot place.
std::size_t document_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && blank(text[end - 1])) --end;
  return end == 0 ? 0 : end - 1;
}

// The parser's own words: "[json.exception.parse_error.101] parse error at
// line 1, column 5: syntax error ..." gives "syntax error ...".
std::string parser_words(const char* what) {
  std::string s = what;
  if (s.rfind("[json.exception", 0) == 0)
    if (auto p = s.find("] "); p != std::string::npos) s = s.substr(p + 2);
  if (s.rfind("parse error", 0) == 0)
    if (auto p = s.find(": "); p != std::string::npos) s = s.substr(p + 2);
  return s;
}

RecordError placed_error(std::string message, std::string_view text, std::size_t offset) {
  RecordError e(message + place_text(text, offset));
  e.placed = true;
  return e;
}

}  // namespace

json parse_json(std::string_view text, const json::parser_callback_t& cb, std::size_t max_depth) {
  bool too_deep = false;
  json::parser_callback_t watch = cb;
  if (max_depth > 0)
    watch = [&too_deep, &cb, max_depth](int depth, json::parse_event_t ev, json& parsed) {
      if ((ev == json::parse_event_t::object_start || ev == json::parse_event_t::array_start) &&
          static_cast<std::size_t>(depth) >= max_depth)
        too_deep = true;
      return cb ? cb(depth, ev, parsed) : true;
    };
  json out;
  try {
    out = watch ? json::parse(text.begin(), text.end(), watch) : json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    // The parser counts the bytes it read, the one it stopped at included.
    std::string words = parser_words(e.what());
    if (words.find("; expected end of input") != std::string::npos) words = "trailing characters";
    throw placed_error(std::move(words), text, e.byte == 0 ? 0 : e.byte - 1);
  } catch (const json::exception& e) {
    // A number beyond a double: the parser names it, the walk finds it.
    Target overflow;
    overflow.kind = Target::Overflow;
    throw placed_error(parser_words(e.what()), text, Walk(text, overflow).run(nullptr).value_or(document_end(text)));
  }
  if (too_deep) {
    Target deep;
    deep.kind = Target::Depth;
    deep.depth = max_depth;
    throw placed_error("recursion limit exceeded", text, Walk(text, deep).run(nullptr).value_or(0));
  }
  return out;
}

RecordError placed_in_text(const RecordError& e, std::string_view text, const json& doc) {
  if (e.placed) return e;
  std::optional<std::size_t> offset;
  if (e.at) {
    Target target;
    target.node = static_cast<const json*>(e.at);
    if (e.key) {
      target.kind = Target::Key;
      target.key = *e.key;
    }
    offset = Walk(text, target).run(&doc);
  }
  return placed_error(e.what(), text, offset.value_or(document_end(text)));
}

std::string first_duplicate_place(std::string_view text) {
  Target dup;
  dup.kind = Target::FirstDuplicate;
  return place_text(text, Walk(text, dup).run(nullptr).value_or(document_end(text)));
}

[[noreturn]] void fail_at(const json& at, std::string message, std::optional<std::string> key) {
  RecordError e(message);
  e.at = &at;
  e.key = std::move(key);
  throw e;
}

}  // namespace corvane::rec
