// `doctor`: the companion's own environment, one PASS/WARN/FAIL line per
// check. Checks that need the gateway are skipped while it is unreachable.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "cli/commands/commands.hpp"
#include "cli/connection.hpp"
#include "core/paths.hpp"
#include "core/unicode_text.hpp"

namespace corvane::cli::commands {

using json = nlohmann::ordered_json;

namespace {

// Tested with `<` on the seconds left: exactly 14 days (1209600) still warns, and 1209601 passes.
constexpr std::int64_t kExpiryWarnSeconds = 1'209'601;  // 14 days and one second

// Only the exact text "FAIL" turns the exit status of `doctor` to 1; a WARN is shown and still
// ends with 0.
struct Check {
  std::string status;  // PASS, WARN, FAIL
  std::string name;
  std::string detail;
};

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day last. January and February therefore
  // belong to the year before: February 2026 is computed with y = 2025.
  y -= m <= 2;
  // Division truncates towards zero, so a negative year is shifted by 399 to round down: -1 gives
  // -400 / 400 = -1. January of year 0000 gets here with y = -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 and February month 11. (153 * month + 2) / 5 gives the days before that
  // month, for example 155 / 5 = 31 for April. The -3 wraps as unsigned, and the sum wraps back to
  // the right month.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 2026-03-01: era 5, yoe 26, doe 9496, so 730485 + 9496 - 719468 = 20513.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Takes exactly n digits, with no sign or space, and gives nothing when the field would run past
// the end. The callers ask for at most four digits, so the int cannot overflow.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

Check token_file_check() {
  auto path = gateway_token_path();
  if (!path) return {"WARN", "token_file", "not found: " + path.error().message};
  const std::string shown = path->string();
  struct stat st {};
  // stat follows symbolic links: a link to a regular file passes, and a dangling one gives ENOENT.
  // The file is not opened, so PASS tells nothing about its content.
  if (::stat(path->c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) return {"PASS", "token_file", "present at " + shown};
    return {"FAIL", "token_file", shown + " exists but is not a regular file"};
  }
  // A missing file is only a WARN. Other errors, such as a folder that may not be searched, go on
  // to the FAIL below.
  if (errno == ENOENT || errno == ENOTDIR)
    return {"WARN", "token_file", "not found at " + shown + " (is the app running with Integrations enabled?)"};
  return {"FAIL", "token_file", fmt::format("cannot read {}: {}", shown, std::strerror(errno))};
}

}  // namespace

std::optional<std::int64_t> parse_expiry(const std::string& text) {
  // YYYY-MM-DDTHH:MM:SS, an optional fraction, then Z or an offset (none: UTC).
  const std::string_view s = text;
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The seconds field was read above, so the text has at least 19 characters and these fixed
  // positions are in range. Keep this test after that one.
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
  if (*day > kDays[*month - 1] + (*month == 2 && leap(*year) ? 1 : 0)) return std::nullopt;
  // Second 60 is accepted for leap seconds and counts as the first second of the next minute.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::size_t at = 19;
  // A fraction is skipped and does not round the result; a dot without a digit after it refuses
  // the whole text.
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (at < s.size()) {
    if (s[at] == 'Z' || s[at] == 'z') {
      ++at;
    } else if (s[at] == '+' || s[at] == '-') {
      auto oh = digits(s, at + 1, 2), om = digits(s, at + 4, 2);
      if (!oh || !om || at + 3 >= s.size() || s[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
      offset = (s[at] == '+' ? 1 : -1) * (*oh * 3600 + *om * 60);
      at += 6;
    } else {
      return std::nullopt;
    }
  }
  if (at != s.size()) return std::nullopt;
  // For "2026-03-01T10:00:00+05:00" this is 20513 * 86400 + 36000 = 1772359200. A zone ahead of
  // UTC has a positive offset, here 18000, which is subtracted to give 1772341200.
  const std::int64_t local = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
                             *hour * 3600 + *minute * 60 + *second;
  return local - offset;
}

int run_doctor(const GatewayClient& client, const OutputMode& mode) {
  std::vector<Check> checks;
  checks.push_back({"PASS", "server_url", client.base_url});
  checks.push_back(token_file_check());
  checks.push_back(client.token ? Check{"PASS", "token_resolved", "a bearer token resolved"}
                                : Check{"WARN", "token_resolved", "no bearer token resolved"});

  // No failure of this request becomes a FAIL, so `doctor` can end with 0 while the gateway is not
  // running.
  auto health = get_json(url_of(client, "/health"), client.token, client.timeout_secs);
  if (health) {
    checks.push_back({"PASS", "gateway_reachable", "responded to /health"});
  } else if (health.error().kind == ClientErrorKind::NotGateway) {
    checks.push_back({"WARN", "gateway_reachable", shown_error_text(health.error())});
  } else if (auto hint = reachability_hint(health.error())) {
    checks.push_back({"WARN", "gateway_reachable", *hint});
  } else {
    checks.push_back({"WARN", "gateway_reachable", "not reachable: " + shown_error_text(health.error())});
  }
  // Each test makes the next one valid: a value, an object, the key, then a string, since
  // get<std::string>() throws on another type.
  if (health && health->is_object() && health->contains("version") && (*health)["version"].is_string() &&
      (*health)["version"].get<std::string>() != kVersion) {
    checks.push_back({"WARN", "version_skew",
                      fmt::format("CLI is {}, gateway is {}; update the corvane-pro binary if commands misbehave",
                                  kVersion, line_text((*health)["version"].get<std::string>()))});
  }

  // Decided by comparing the token in use with the content of the token file, not by where the
  // token came from. If the file cannot be read, this stays false.
  bool builtin = false;
  if (client.token && !text::trim(*client.token).empty()) {
    if (auto path = gateway_token_path()) {
      if (auto file = read_token_file(*path)) builtin = text::trim(*client.token) == *file;
    }
  }

  // Asked only with a token and a healthy gateway. A refusal becomes a FAIL; an error of another
  // kind adds no line, as it does not settle whether the key is good.
  if (client.token && health) {
    auto who = get_json(url_of(client, "/v1/whoami"), client.token, client.timeout_secs);
    if (who) {
      checks.push_back({"PASS", "token_valid", "the gateway accepted this credential"});
      if (builtin) {
        // Named as the gateway names it, which is the name its row in the window shows.
        const std::string name = shown_field(*who, "name");
        checks.push_back({"PASS", "credential",
                          fmt::format("the program's built-in key{}, switched on in {}",
                                      name.empty() ? std::string() : " \"" + name + "\"", kSettingsPlace)});
      } else if (who->is_object() && who->contains("expires_at") && (*who)["expires_at"].is_string()) {
        // The raw text is what gets parsed; the `line_text` form is for display. A time that
        // cannot be parsed adds no credential line.
        const std::string stamp = (*who)["expires_at"].get<std::string>();
        const std::string at = line_text(stamp);
        if (auto expiry = parse_expiry(stamp)) {
          const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
          // Measured against this machine's clock. The division by 86400 below drops the part day:
          // 90000 seconds left shows 1 day, and anything under a day shows 0.
          const std::int64_t remaining = *expiry - now;
          if (remaining <= 0)
            checks.push_back({"WARN", "credential", "credential expired at " + at});
          else if (remaining < kExpiryWarnSeconds)
            checks.push_back({"WARN", "credential", fmt::format("credential expires in {} day(s), at {}", remaining / 86400, at)});
          else
            checks.push_back({"PASS", "credential", "credential valid until " + at});
        }
      }
    } else if (who.error().kind == ClientErrorKind::Denied) {
      // The gateway's message says why (a key switched off names it); the
      // second line says where to act on it.
      const std::string act =
          builtin ? fmt::format("turn the built-in key on in {}", kSettingsPlace)
                  : fmt::format("check this key in {}: it may be switched off, revoked or expired", kSettingsPlace);
      checks.push_back({"FAIL", "token_valid",
                        fmt::format("the gateway refused this credential (HTTP {}): {}\n{}", who.error().status,
                                    line_text(who.error().message), act)});
    }
  }

  bool ok = true;
  for (const auto& c : checks) ok = ok && c.status != "FAIL";
  // --json takes precedence over --quiet, which silences only the text form.
  if (mode.json) {
    // ordered_json keeps the order of insertion, so the order written here is the order of the
    // keys in the output.
    json list = json::array();
    for (const auto& c : checks) list.push_back({{"detail", c.detail}, {"name", c.name}, {"status", c.status}});
    print_json(compact(json{{"checks", list}, {"ok", ok}}));
  } else if (!mode.quiet) {
    std::string out;
    // The name column is 18 wide and the longest name, "gateway_reachable", has 17 characters; a
    // longer one would push its detail out of line.
    for (const auto& c : checks) out += fmt::format("{:<5} {:<18} {}\n", c.status, c.name, c.detail);
    // Drops the last line break. At least four checks are present by now, so the text is not
    // empty.
    out.pop_back();
    print_out(out);
  }
  return ok ? 0 : 1;
}

}  // namespace corvane::cli::commands
