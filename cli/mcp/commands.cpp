/*
 * Prints the configuration entry a client needs to launch this program as an MCP server, or the
 * outcome of one probe of the gateway. The first touches neither network nor files; the second
 * makes a single GET of /v1/whoami and sorts success and failure alike into a report. Both take
 * their form from the output mode, which changes what is printed but not the returned status. JSON
 * is tested before quiet, so a mode with both set prints JSON.
 */
#include "cli/mcp/commands.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "core/paths.hpp"
#include "core/unicode_text.hpp"

namespace corvane::cli::mcp {

using json = nlohmann::ordered_json;
using commands::print_json;
using commands::print_out;

namespace {

std::string self_path() {
  // With an error_code the read does not throw. If the link cannot be read, the entry carries the
  // bare program name, which whoever launches it has to find through PATH.
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("corvane-pro") : text::utf8_lossy(self.string());
}

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

int print_mcp_install_handoff(const std::string& name, const OutputMode& mode) {
  const std::string open_line = std::string("open ") + commands::kSettingsPlace;
  json entry = {{"mcpServers",
                 {{name, {{"args", json::array({"mcp", "--token-file", "<the app writes this path>"})}, {"command", self_path()}}}}}};
  if (mode.json) {
    print_json(compact(json{{"action", "handoff"}, {"entry", entry}, {"screen", commands::kSettingsScreen}}));
  } else if (mode.quiet) {
    print_out(open_line);
  } else {
    print_out(fmt::format(
        "Corvane connects assistants from inside the app, where it mints a scoped, least-privilege credential for each "
        "one.\nTo connect '{}': {}\nThe app will write this entry for you:\n{}",
        name, open_line, pretty(entry)));
  }
  return 0;
}

int run_mcp_doctor(const GatewayClient& client, const OutputMode& mode) {
  auto answer = get_json(trim_slashes(client.base_url) + "/v1/whoami", client.token, client.timeout_secs);
  if (answer) {
    const auto scopes = commands::json_string_items(commands::member(*answer, "scopes"));
    std::optional<std::string> server_version;
    if (answer->is_object() && answer->contains("server_version") && (*answer)["server_version"].is_string())
      server_version = (*answer)["server_version"].get<std::string>();
    // A version that is missing or not a string leaves skew false; the JSON form then carries null
    // for server_version, which tells that case from two equal versions.
    const bool skew = server_version && *server_version != kVersion;
    if (mode.json) {
      json names = json::array();
      for (const auto& s : scopes) names.push_back(s);
      print_json(compact(json{{"ok", true},
                              {"reachable", true},
                              {"scopes", names},
                              {"server_version", server_version ? json(*server_version) : json(nullptr)},
                              {"version_skew", skew}}));
    } else if (!mode.quiet) {
      std::string out = "PASS  gateway       reachable at " + client.base_url + "\n";
      out += "PASS  token_scopes  " +
             (scopes.empty() ? std::string("(none)") : commands::line_text(commands::join(scopes, ", "))) + "\n";
      if (skew)
        out += fmt::format(
            "WARN  version       client/server version skew: CLI is {}, gateway is {}; update the CLI (`corvane-pro` "
            "binary) if commands misbehave",
            kVersion, commands::line_text(*server_version));
      else
        out += std::string("PASS  version       CLI ") + kVersion;
      print_out(out);
    }
    return 0;
  }
  const ClientError& e = answer.error();
  // Chooses the wording and the JSON field only; the exit status is worked out from the error
  // itself at the end.
  const bool reachable =
      e.kind == ClientErrorKind::Timeout || e.kind == ClientErrorKind::Denied || e.kind == ClientErrorKind::Http;
  std::string hint;
  // There is no default case, so a new error kind would leave the hint empty until it is given a
  // case here.
  switch (e.kind) {
    case ClientErrorKind::Timeout: hint = "the gateway did not respond in time; it may be busy - retry, or raise --timeout."; break;
    case ClientErrorKind::Connect:
    case ClientErrorKind::NotGateway:
    case ClientErrorKind::Other:
      hint = "start the Corvane app with Integrations enabled, then retry; run `corvane-pro doctor` for local checks.";
      break;
    case ClientErrorKind::Denied:
    case ClientErrorKind::Http:
      hint = "the gateway is reachable but rejected the request; check the token (--token-file) and try `corvane-pro whoami`.";
      break;
  }
  if (mode.json) {
    // The remediation hint belongs to the text form; JSON readers get the error text and the two
    // flags.
    print_json(compact(json{{"error", e.text()}, {"ok", false}, {"reachable", reachable}}));
  } else if (!mode.quiet) {
    print_out((reachable ? "WARN  gateway       reachable, but request rejected: " : "FAIL  gateway       not reachable: ") +
              commands::shown_error_text(e) + "\n      remediation   " + hint);
  }
  return exit_status_for(e);
}

}  // namespace corvane::cli::mcp
