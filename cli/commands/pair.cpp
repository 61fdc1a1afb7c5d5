// LAN pairing: request, wait for the approval in the desktop program, keep
// the one-time key in an owner-only file, pin the server's certificate.
#include <fmt/format.h>

#include <cctype>
#include <thread>

#include "cli/commands/commands.hpp"
#include "cli/connection.hpp"
#include "cli/tls_pin/fingerprint_store.hpp"
#include "core/atomic_file.hpp"
#include "core/paths.hpp"
#include "core/unicode_text.hpp"

namespace corvane::cli::commands {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStatusShownChars = 64;

bool is_https(const std::string& url) { return url.rfind("https://", 0) == 0; }

// A host given as an IPv6 address ("https://[fd00::5]:8421").
bool ipv6_literal_host(const std::string& url) {
  // Looks only at the character right after "://". A URL without a scheme counts as no IPv6
  // literal; if nothing follows the scheme, compare sees an empty string and the result is false.
  const auto scheme = url.find("://");
  return scheme != std::string::npos && url.compare(scheme + 3, 1, "[") == 0;
}

// The status text as the warning shows it: control characters removed, at
// most 64 characters, quoted and escaped.
std::string shown_status(const json& status) {
  // The marker carries no quotes, so it cannot be confused with a status whose text is
  // "<missing>", which is shown quoted. A number or null is reported this way too.
  if (!status.is_string()) return "<missing>";
  std::string clean;
  const std::string s = status.get<std::string>();
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t at = pos;
    const char32_t cp = text::next_code_point(s, pos);
    // Drops C0 controls, DEL and C1 controls. From ESC followed by "[0m" only the harmless-looking
    // "[0m" stays, as plain characters.
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) continue;
    clean.append(s, at, pos - at);
  }
  // Cut after cleaning, so dropped characters do not use up the limit, and at a character
  // boundary, so no UTF-8 sequence is split.
  clean.resize(text::prefix_bytes_for_chars(clean, kStatusShownChars));
  // The round brackets matter: json{clean} would make an array holding the string instead of the
  // string itself.
  return compact(json(clean));
}

// Saves the key 0600 (the mode is set before any byte is written) and
// prints where it is; the key itself is never printed.
int finish_pairing(const OutputMode& mode, const std::string& host, const std::optional<std::string>& server_fingerprint,
                   const std::optional<std::string>& token) {
  // run_pair passes no token when the status says approved but the answer carried no key. Polling
  // on could not bring it back, so this ends with a failure.
  if (!token)
    return report_failure(mode,
                          "pairing was approved, but its one-time key was already collected by another request. If you "
                          "did not run pair twice, revoke this device in Settings > Integrations and pair again");
  auto path = paired_token_path(host);
  // `saved` gathers the outcome of three steps: finding the path, making its folder, writing the
  // file. Each step runs only if the ones before it succeeded, and `path` is dereferenced further
  // down only once `saved` holds.
  Status saved = path ? Status(ok_status()) : Status(path.error());
  if (path) {
    if (auto made = create_private_dirs(path->parent_path()); !made) saved = made.error();
  }
  if (saved) {
    AtomicWriteOptions options;
    options.mode = 0600;
    if (auto written = write_file_atomically(*path, *token, options); !written) saved = Error::io(written.error().message);
  }
  if (!saved)
    return report_failure(mode, "pairing was approved, but its key could not be saved (" + saved.error().message +
                                    "); it is handed out only once, so revoke this device in Settings > Integrations "
                                    "and pair again");
  if (mode.json) {
    print_json(compact(json{{"status", "approved"}, {"token_file", path->string()}}));
  } else if (mode.quiet) {
    // Quiet mode still prints the path, alone on its line, so a script can capture where the key
    // went.
    print_out(path->string());
  } else {
    print_out(fmt::format("paired. the key for {} is saved in {} (readable only by you)\n"
                          "  use it with: corvane-pro --server {} --token-file {} <command>\n"
                          "Turn this device on in Corvane (Settings > Integrations) before using the key.",
                          host, path->string(), host, path->string()));
  }
  // The answer came over a verified TLS connection, so its fingerprint is
  // the server's own; a plain http host has nothing to pin.
  if (server_fingerprint && is_https(host)) {
    // A failure here is only a warning, and the exit status stays 0: the key is already on disk
    // and could not be fetched a second time.
    if (auto pinned = tls_pin::save_pinned_fingerprint(host, *server_fingerprint); !pinned)
      print_err("warning: the key above is valid, but re-saving the server's certificate fingerprint failed: " +
                pinned.error().message);
  }
  return 0;
}

}  // namespace

// Accepts the usual written forms and reduces them to 64 lower-case hex digits. "SHA256
// Fingerprint=AB:CD:..." loses everything up to the first "=", then its colons and spaces.
// "sha256:" followed by 64 digits is refused, since dropping the colon leaves 70 characters.
std::optional<std::string> normalize_fingerprint_input(const std::string& input) {
  std::string_view rest = input;
  if (auto eq = rest.find('='); eq != std::string_view::npos) rest = rest.substr(eq + 1);
  std::string out;
  for (std::size_t pos = 0; pos < rest.size();) {
    const std::size_t at = pos;
    const char32_t cp = text::next_code_point(rest, pos);
    if (cp == ':' || text::is_unicode_space(cp)) continue;
    out.append(rest.substr(at, pos - at));
  }
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.size() != 64) return std::nullopt;
  // The length alone proves nothing about the content. This check works on bytes, so full-width
  // digits and other non-ASCII characters fail here.
  for (char c : out)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return out;
}

Result<fs::path> paired_token_path(const std::string& host) {
  auto dir = app_data_dir();
  if (!dir) return Error::unavailable("cannot locate the data folder (neither XDG_DATA_HOME nor HOME is set)");
  std::string name;
  for (unsigned char c : host) name += (std::isalnum(c) && c < 0x80) || c == '.' || c == '-' ? static_cast<char>(c) : '_';
  // Every byte is ASCII by now, so the cut cannot split a character; 200 stays under the 255-byte
  // limit usual for file names.
  if (name.size() > 200) name.resize(200);
  return *dir / "paired-tokens" / name;
}

// Runs in a fixed order: local checks, the pairing request, saving the pin, then polling until a
// key, a refusal or the last poll. Local checks come first so that a mistake in the arguments
// leaves no request waiting in the desktop program.
int run_pair(const PairSettings& settings, const OutputMode& mode) {
  const std::string& host = settings.host;
  // The new key comes back in the answer: never over an unencrypted network.
  if (is_plain_http_remote(host))
    return report_failure(mode, "refusing to pair with " + host +
                                    " over plain http: the new key would cross the network unencrypted; use the "
                                    "gateway's https:// address");
  std::optional<std::string> pre_pin;
  if (settings.fingerprint) {
    pre_pin = normalize_fingerprint_input(*settings.fingerprint);
    if (!pre_pin)
      return report_failure(mode,
                            "--fingerprint must be the certificate's SHA-256: 64 hex characters, as shown in Corvane's "
                            "Pair a device sheet");
    // A store that could not take the pin later fails now, before anything is sent.
    auto path = tls_pin::fingerprint_store_path();
    if (!path) return report_failure(mode, "failed to pre-pin fingerprint: " + path.error().message);
    if (auto store = tls_pin::load_fingerprint_store(*path); !store)
      return report_failure(mode, "failed to pre-pin fingerprint: " + store.error().message);
  }
  CallOptions call;
  // A pin applies to a TLS certificate, so with a plain http host the fingerprint is checked for
  // form but neither used nor stored. The same `call` goes to every poll, which holds them to the
  // same pin.
  if (pre_pin && is_https(host)) call.pin = pre_pin;

  // Starts as an array, not a default json, so that no scopes are sent as [] and not as null.
  json scopes = json::array();
  for (const auto& s : settings.scopes) scopes.push_back(s);
  auto filed = post_json(host + "/v1/pair/request", std::nullopt, json{{"client_name", settings.client_name}, {"scopes", scopes}},
                         settings.timeout_secs, call);
  if (!filed && filed.error().kind == ClientErrorKind::Connect && ipv6_literal_host(host)) {
    // The desktop program's network door listens on IPv4 only, so the usual
    // hints (is it running, is its API on) would send the user the wrong way.
    print_error(mode, "cannot connect to " + host +
                          ": Corvane Pro's network door listens on IPv4 addresses only; pair with this computer's "
                          "address on the local network (such as https://192.168.1.5:8421)");
    // Only the wording differs from the usual report; the exit status is still the one for a
    // connection error.
    return exit_status_for(filed.error());
  }
  if (!filed) return report_client_error(mode, filed.error());
  // The first answer over the pinned connection proves the pin: only now is it kept.
  if (call.pin) {
    // The pin stays stored even if the request is later denied or runs out of polls.
    if (auto pinned = tls_pin::save_pinned_fingerprint(host, *call.pin); !pinned)
      return report_failure(mode, "failed to pre-pin fingerprint: " + pinned.error().message);
  }
  // The type is tested before each use of operator[], which throws on an array and would insert a
  // null for a missing key.
  if (!filed->is_object() || !filed->contains("pairing_id") || !(*filed)["pairing_id"].is_string())
    return report_failure(mode, "pairing response missing pairing_id");
  const std::string pairing_id = (*filed)["pairing_id"].get<std::string>();
  std::optional<std::string> server_fingerprint;
  if (filed->contains("fingerprint") && (*filed)["fingerprint"].is_string())
    server_fingerprint = (*filed)["fingerprint"].get<std::string>();
  if (!mode.quiet) {
    print_out("pairing_id: " + line_text(pairing_id));
    print_out(server_fingerprint ? "fingerprint: " + line_text(*server_fingerprint)
                                 : "fingerprint: none (server has no LAN TLS cert configured - HTTPS pinning unavailable)");
    print_out("waiting for approval in the Corvane app...");
  }

  bool warned = false;
  for (int poll = 0; poll < settings.max_polls; ++poll) {
    // The first poll goes out at once and waits fall only between polls: with max_polls 3 and an
    // interval of 2 seconds, the command sleeps 4 seconds in all. A max_polls of 0 goes straight
    // to the timeout.
    if (poll > 0) std::this_thread::sleep_for(settings.poll_interval);
    // The server chose the id, so it is encoded before it becomes part of the path. A failed poll
    // ends the command; it is not tried again.
    auto answer = get_json(host + "/v1/pair/" + encode_path_segment(pairing_id), std::nullopt, settings.timeout_secs, call);
    if (!answer) return report_client_error(mode, answer.error());
    // The token is looked at before the status, so a key that arrives is saved whatever status
    // comes with it. A blank token counts as none.
    if (answer->is_object() && answer->contains("token") && (*answer)["token"].is_string() &&
        !text::trim((*answer)["token"].get<std::string>()).empty())
      return finish_pairing(mode, host, server_fingerprint, (*answer)["token"].get<std::string>());
    const json status = answer->is_object() && answer->contains("status") ? (*answer)["status"] : json();
    if (status == "approved" || status == "active") return finish_pairing(mode, host, server_fingerprint, std::nullopt);
    if (status == "denied") return report_failure(mode, "pairing request was denied");
    if (status == "expired") return report_failure(mode, "pairing request expired");
    // An unknown or missing status does not end the wait. The warning comes once, not on each
    // poll, and `warned` is set in quiet mode too, though nothing is printed there.
    if (status != "pending" && !warned) {
      warned = true;
      if (!mode.quiet)
        print_err("warning: the server sent pairing status " + shown_status(status) +
                  ", which this CLI does not recognise (it may be older than the Corvane app); still waiting for "
                  "approval");
    }
  }
  print_error(mode, "timed out waiting for pairing approval");
  // Differs from the 1 that report_failure gives, so a script can tell a timeout from a denied or
  // expired request.
  return 2;
}

}  // namespace corvane::cli::commands
