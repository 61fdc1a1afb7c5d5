/*
 * Runs one command line from its arguments to an exit status. Parsing either stops with finished
 * text and a status or yields a command, for which the output mode, server, credential and timeout
 * are gathered into one client record. Commands that do not use that record are handled first; the
 * others pass the credential guard before they are dispatched by name. The order matters: a
 * command placed above the guard could send a token where it must not go.
 */
#include "cli/entry.hpp"

#include <cstdio>

#include "cli/args.hpp"
#include "cli/commands/commands.hpp"
#include "cli/connection.hpp"
#include "cli/mcp/commands.hpp"
#include "cli/mcp/server.hpp"

namespace corvane::cli {

using commands::print_err;
using commands::print_out;

int run_cli(const std::vector<std::string>& argv) {
  auto parsed = parse_command_line(argv);
  // The parser has already chosen the status, so help and usage errors leave by the same path.
  if (auto* stop = std::get_if<ParseStop>(&parsed)) {
    // Help and usage texts name words the user typed (a help topic, an
    // option's value): the terminal gets them as text only.
    std::fputs(commands::terminal_text(stop->out).c_str(), stdout);
    std::fputs(commands::terminal_text(stop->err).c_str(), stderr);
    std::fflush(stdout);
    return stop->status;
  }
  // A reference into `parsed`, as is `a` below, so `parsed` has to live until the command returns.
  const ParsedCommand& cmd = std::get<ParsedCommand>(parsed);
  // Refused before any server or credential is looked up, so the token given this way is never
  // used.
  if (cmd.cli.token) {
    print_err(
        "error: --token is no longer accepted: it exposes the token to other local users via the process list; pass "
        "the token with --token-file <path> or the CORVANE_PRO_TOKEN environment variable");
    return 1;
  }
  const OutputMode mode{cmd.cli.json, cmd.cli.quiet};
  GatewayClient client;
  client.base_url = resolve_server(cmd.cli.server);
  // Tests the same two sources that resolve_server tries first, so this call happens exactly when
  // default_server supplied the address.
  if (!cmd.cli.server && !env_text("CORVANE_PRO_SERVER")) set_unnamed_server(client.base_url);
  client.token = resolve_credential(cmd.cli.token_file);
  client.timeout_secs = cmd.cli.timeout;
  const Args& a = cmd.args;

  // version, install-cli and pair return before the guard because none of them is handed the
  // client with its token.
  if (cmd.command == "version") {
    print_out(commands::render_version(mode));
    return 0;
  }
  if (cmd.command == "install-cli") return commands::run_install_cli(a.dir, a.force, a.copy, mode);
  if (cmd.command == "pair") {
    commands::PairSettings settings;
    settings.host = a.host;
    settings.client_name = a.client_name;
    settings.scopes = commands::split_list(a.scopes);
    settings.fingerprint = a.fingerprint;
    settings.timeout_secs = cmd.cli.timeout;
    return commands::run_pair(settings, mode);
  }
  // The single gate for the commands below. New commands that take the client belong after it.
  if (auto refused = credential_guard(client.base_url, explicit_credential_given(cmd.cli.token_file),
                                      client.token.has_value())) {
    print_err(*refused);
    return 1;
  }

  // Each name is compared in turn, and one that matches nothing falls through to the mcp part, so
  // a new command needs a branch here.
  const std::string& c = cmd.command;
  if (c == "health") return commands::run_health(client, mode);
  if (c == "doctor") return commands::run_doctor(client, mode);
  if (c == "whoami") return commands::run_whoami(client, mode);
  if (c == "search") return commands::run_search(client, mode, a.query);
  if (c == "meetings") return commands::run_meetings(client, mode, cmd.sub, a);
  if (c == "transcript") return commands::run_transcript_get(client, mode, a.id);
  if (c == "summary") return commands::run_summary(client, mode, cmd.sub, a);
  if (c == "jobs") return commands::run_jobs(client, mode, cmd.sub, a);
  if (c == "config") return commands::run_config(client, mode, cmd.sub, a);
  if (c == "devices") return commands::run_devices_list(client, mode);
  if (c == "models") return commands::run_models_list(client, mode);
  if (c == "recording") return commands::run_recording(client, mode, cmd.sub, a);
  if (c == "webhooks") return commands::run_webhooks(client, mode, cmd.sub, a);
  // mcp
  if (cmd.sub == "install") return mcp::print_mcp_install_handoff(a.name, mode);
  if (cmd.sub == "doctor") return mcp::run_mcp_doctor(client, mode);
  // Any mcp subcommand other than install and doctor starts the server, with the address and token
  // that passed the guard.
  mcp::McpSettings settings;
  settings.server = client.base_url;
  settings.token = client.token;
  settings.timeout_secs = client.timeout_secs;
  settings.read_only = a.read_only;
  settings.allow_webhooks = a.allow_webhooks;
  return mcp::run_mcp_server(settings);
}

}  // namespace corvane::cli
