#pragma once
// `mcp install` (prints the entry the desktop program writes for an AI
// client; writes nothing) and `mcp doctor` (whether the gateway answers and
// which scopes the token holds).
#include <string>

#include "cli/commands/output.hpp"
#include "cli/gateway_client.hpp"

namespace corvane::cli::mcp {

int print_mcp_install_handoff(const std::string& name, const OutputMode& mode);
int run_mcp_doctor(const GatewayClient& client, const OutputMode& mode);

}  // namespace corvane::cli::mcp
