#pragma once
// The API manifest: the gateway's OpenAPI document, compiled into the
// program at build time (rendered from the desktop program's own document
// builder, so the two never drift). The MCP tools take each operation's
// method, path template, hints and scope from it by `operationId`. Only
// `paths` and the operations' `operationId` and `x-corvane-*` members are read.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace corvane::cli::mcp {

// A failure text of the tool and resource helpers, reported to the client.
struct McpFailure {
  std::string message;
};

enum class Scope { Read, Record, Write, Delete };
std::optional<Scope> parse_scope(std::string_view name);  // exact, lower case
std::string_view scope_name(Scope scope);

struct ApiOperation {
  std::string operation_id;
  std::string method;  // "GET", "POST", "PUT", "PATCH", "DELETE"
  std::string path;    // with {name} placeholders
  bool read_only = false;
  bool idempotent = false;
  bool destructive = false;
  std::optional<Scope> required_scope;  // none for the public routes
};

// Path keys in byte order, and within a path the method keys in byte order.
using ApiManifest = std::vector<ApiOperation>;

// The embedded document (CRLF line ends).
std::string_view embedded_manifest_json();

// Reads a manifest text. The failures ("mcp: embedded openapi manifest is
// not valid JSON: ...", "... has no top-level "paths" object", "mcp: openapi
// manifest path {path} does not map to an object") are defects of the build.
[[nodiscard]] Result<ApiManifest, std::string> parse_manifest_text(std::string_view text);
// The embedded manifest; a defective one stops the process with its message.
ApiManifest parse_api_manifest();
const ApiOperation* find_operation(const ApiManifest& manifest, std::string_view operation_id);

}  // namespace corvane::cli::mcp
