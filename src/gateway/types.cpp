/*
 * Converts the gateway's enums to and from the words stored in the database, and scope lists to
 * and from comma-separated text. Each name function and its parser must agree on the spelling, or
 * stored rows stop being readable.
 */
#include "gateway/types.hpp"

namespace corvane::gateway {

std::string_view scope_name(Scope s) {
  // No default case, so compilers that check enum switches can point out a new enumerator. A value
  // outside the enum falls through to "read".
  switch (s) {
    case Scope::Read: return "read";
    case Scope::Record: return "record";
    case Scope::Write: return "write";
    case Scope::Delete: return "delete";
  }
  return "read";
}
std::optional<Scope> parse_scope(std::string_view n) {
  if (n == "read") return Scope::Read;
  if (n == "record") return Scope::Record;
  if (n == "write") return Scope::Write;
  if (n == "delete") return Scope::Delete;
  return std::nullopt;
}
std::string_view reach_name(Reach r) { return r == Reach::Network ? "network" : "computer"; }
std::string_view consumer_kind_name(ConsumerKind k) {
  switch (k) {
    case ConsumerKind::FirstParty: return "first_party";
    case ConsumerKind::Assistant: return "assistant";
    case ConsumerKind::Key: return "key";
    case ConsumerKind::Device: return "device";
  }
  return "key";
}
// Compares with the stored word rather than a parsed kind, so an unknown kind simply keeps its
// stored name.
std::string consumer_display_name(std::string_view kind_text, const std::string& stored_name) {
  return kind_text == consumer_kind_name(ConsumerKind::FirstParty) ? std::string(kBuiltInKeyName) : stored_name;
}
std::optional<ConsumerKind> parse_consumer_kind(std::string_view t) {
  if (t == "first_party") return ConsumerKind::FirstParty;
  if (t == "assistant") return ConsumerKind::Assistant;
  if (t == "key") return ConsumerKind::Key;
  if (t == "device") return ConsumerKind::Device;
  return std::nullopt;
}
std::string join_scopes(const std::vector<Scope>& scopes) {
  std::string out;
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    if (i) out += ",";
    out += scope_name(scopes[i]);
  }
  return out;
}
// "read,write" is cut at 4, then the tail from 5 is added. An empty list from join_scopes does not
// come back empty: it returns as one empty piece.
std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = text.find(',', start);
    if (p == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      break;
    }
    out.emplace_back(text.substr(start, p - start));
    start = p + 1;
  }
  return out;
}

}  // namespace corvane::gateway
