#pragma once
// MCP resources under corvane:// (the meeting list, one meeting, its
// transcript, its summary) and the two prompts that point an assistant at a
// transcript. Pure functions over constants and the request's values.
#include <nlohmann/json.hpp>

#include <string>

#include "cli/mcp/manifest.hpp"
#include "core/result.hpp"

namespace corvane::cli::mcp {

nlohmann::ordered_json list_resources();           // {"resources":[...]}
nlohmann::ordered_json resource_templates();       // {"resourceTemplates":[...]}
// The gateway path behind a resource URI, or "not a corvane:// uri: ..." /
// "unknown resource uri: ...".
[[nodiscard]] Result<std::string, McpFailure> resource_path(const std::string& uri);
nlohmann::ordered_json list_prompts();             // {"prompts":[...]}
// {"description","messages"}, or "missing required argument: meeting_id" /
// "unknown prompt: ...".
[[nodiscard]] Result<nlohmann::ordered_json, std::string> get_prompt(const std::string& name, const nlohmann::ordered_json& arguments);

}  // namespace corvane::cli::mcp
