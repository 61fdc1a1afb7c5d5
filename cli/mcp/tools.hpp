#pragma once
// The MCP tool catalogue: 33 tools, each a thin wrapper of one gateway
// operation. Names, descriptions and query/body parameters are fixed here;
// the operation's method, path, hints and scope come from the manifest by
// `operationId`. Also: which tools a scope set may see, the gating classes,
// and the translation of a call's arguments into a URL, a body or a bounded
// wait. Pure functions over constants and the call's values.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/mcp/manifest.hpp"
#include "core/result.hpp"

namespace corvane::cli::mcp {

struct ToolParam {
  std::string name;
  std::string json_type;  // string, integer, boolean, object, array
  bool required = false;
};

struct ToolSpec {
  std::string operation_id;
  std::string name;
  std::string description;
  std::vector<ToolParam> query_params;
  std::vector<ToolParam> body_params;
};

const std::vector<ToolSpec>& tool_catalogue();
const ToolSpec* find_tool(std::string_view name);

// Whether the granted scopes cover `required` (read: any of read, record,
// write; record, write, delete: themselves; no scope: delete).
bool scope_granted(const std::vector<Scope>& granted, std::optional<Scope> required);

// The MCP tool object ({name, description, inputSchema, annotations}), or
// nothing when the operation is missing (a line on standard error), the
// scopes do not cover it, or read-only mode hides it.
std::optional<nlohmann::ordered_json> tool_for_spec(const ToolSpec& spec, const ApiManifest& manifest,
                                            const std::vector<Scope>& granted, bool read_only);
// The scope a call needs; delete when the tool, its operation or its scope is unknown.
Scope required_scope(std::string_view tool, const ApiManifest& manifest);
bool scope_missing(bool scopes_unknown, const std::vector<Scope>& granted, Scope required);
bool is_write_tool(std::string_view tool, const ApiManifest& manifest);
bool is_wait_tool(std::string_view tool, const ApiManifest& manifest);

// Checks a call's arguments against the tool's input schema (see
// tool_for_spec): an object (or none) naming only the tool's parameters, each
// of its type and, where the schema lists them, one of its values, and every
// required one present (a meeting's `id` also as `meeting_id`). A null counts
// as not given. The first fault, in words; nothing when the call fits.
std::optional<std::string> check_arguments(const ToolSpec& spec, const ApiManifest& manifest,
                                           const nlohmann::ordered_json& arguments);

[[nodiscard]] Result<std::string, McpFailure> build_url(const std::string& base_url, const ApiManifest& manifest,
                                                         std::string_view tool, const nlohmann::ordered_json& arguments);
std::string method_for(std::string_view tool, const ApiManifest& manifest);
nlohmann::ordered_json build_body(std::string_view tool, const nlohmann::ordered_json& arguments);

struct WaitCall {
  std::string url;
  std::uint64_t limit_secs = 35;  // the wait plus 5 s
};
[[nodiscard]] Result<WaitCall, std::string> prepare_wait_call(const std::string& base_url, const ApiManifest& manifest,
                                                              std::string_view tool, const nlohmann::ordered_json& arguments);
// {"data","event","resolved"} from the text of a wait's event stream.
nlohmann::ordered_json parse_wait_stream(const std::string& stream);

// The text form of a query or path value; none for null, arrays and objects.
std::optional<std::string> query_text(const nlohmann::ordered_json& value);

}  // namespace corvane::cli::mcp
