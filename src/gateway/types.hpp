#pragma once
// Shared gateway vocabulary: scopes, reach, consumer kinds and the caller's
// identity as the authentication layer establishes it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::gateway {

enum class Scope : std::uint8_t { Read = 0, Record = 1, Write = 2, Delete = 3 };
enum class Reach : std::uint8_t { Computer, Network };
enum class ConsumerKind : std::uint8_t { FirstParty, Assistant, Key, Device };

std::string_view scope_name(Scope s);
std::optional<Scope> parse_scope(std::string_view name);  // exact, case-sensitive
std::string_view reach_name(Reach r);
std::string_view consumer_kind_name(ConsumerKind k);
std::optional<ConsumerKind> parse_consumer_kind(std::string_view text);  // exact, case-sensitive
// The one name of the built-in local key (the first-party consumer), as the
// window lists it and the gateway's refusals name it. Its stored name and
// client name stay "loopback": the start-up retires older tokens by it.
inline constexpr std::string_view kBuiltInKeyName = "Corvane Pro CLI";
// How a consumer is named to people: the built-in key by its one name, every
// other consumer by its stored name.
std::string consumer_display_name(std::string_view kind_text, const std::string& stored_name);
std::string join_scopes(const std::vector<Scope>& scopes);
// Splits at every "," keeping empty pieces; an empty text gives one empty piece.
std::vector<std::string> split_commas(std::string_view text);

struct AuthContext {
  std::string token_id;
  std::vector<Scope> scopes;
  Reach reach = Reach::Computer;
  std::optional<ConsumerKind> consumer_kind;
  // The consumer's stored meeting scope mode (nothing: NULL), read with the
  // credential; unset when the authentication did not read it (the routes
  // then read it from the database).
  std::optional<std::optional<std::string>> meeting_scope_mode;
  // The key's name as the window shows it and its expiry (RFC 3339), read
  // with the credential; unset when it has none.
  std::optional<std::string> name;
  std::optional<std::string> expires_at;
};

}  // namespace corvane::gateway
