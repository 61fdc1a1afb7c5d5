/*
 * Turns an OpenAPI text into a flat list of operations and finds operations in that list by id.
 * Parsing is strict about the paths object and the value of each path, but passes over members
 * that are not operations with a string operationId. The embedded document goes through the same
 * parser, and there a failure ends the process. Nothing is cached, so each call parses the text
 * again.
 */
#include "cli/mcp/manifest.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace corvane::cli::mcp {

using json = nlohmann::ordered_json;

std::optional<Scope> parse_scope(std::string_view name) {
  if (name == "read") return Scope::Read;
  if (name == "record") return Scope::Record;
  if (name == "write") return Scope::Write;
  if (name == "delete") return Scope::Delete;
  return std::nullopt;
}

std::string_view scope_name(Scope scope) {
  switch (scope) {
    case Scope::Read: return "read";
    case Scope::Record: return "record";
    case Scope::Write: return "write";
    case Scope::Delete: return "delete";
  }
  // Reached only by a value outside the enumerators, as the switch returns for all four.
  return "delete";
}

Result<ApiManifest, std::string> parse_manifest_text(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return std::string("mcp: embedded openapi manifest is not valid JSON: ") + e.what();
  }
  if (!doc.is_object() || !doc.contains("paths") || !doc["paths"].is_object())
    return std::string("mcp: embedded openapi manifest has no top-level \"paths\" object");
  ApiManifest out;
  // An ordered_json keeps members in text order, so the key order promised in the header is that
  // of the document itself; nothing is sorted here.
  for (const auto& [path, item] : doc["paths"].items()) {
    if (!item.is_object()) return "mcp: openapi manifest path " + path + " does not map to an object";
    for (const auto& [method, op] : item.items()) {
      if (!op.is_object() || !op.contains("operationId") || !op["operationId"].is_string()) continue;
      ApiOperation a;
      a.operation_id = op["operationId"].get<std::string>();
      // A flag counts only as a JSON true; when it is missing, or is the string "true", it reads
      // as false.
      auto flag = [&op](const char* key) { return op.contains(key) && op[key].is_boolean() && op[key].get<bool>(); };
      a.read_only = flag("x-corvane-read-only");
      a.idempotent = flag("x-corvane-idempotent");
      a.destructive = flag("x-corvane-destructive");
      if (op.contains("x-corvane-required-scope") && op["x-corvane-required-scope"].is_string())
        a.required_scope = parse_scope(op["x-corvane-required-scope"].get<std::string>());
      a.method = method;
      // Callers compare with upper-case names, so "get" becomes "GET". The cast matters because
      // toupper is undefined for negative char values.
      for (char& c : a.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      a.path = path;
      out.push_back(std::move(a));
    }
  }
  return out;
}

ApiManifest parse_api_manifest() {
  auto parsed = parse_manifest_text(embedded_manifest_json());
  if (!parsed) {
    // A defect of the build, never of input: stop rather than serve a wrong tool set.
    std::fprintf(stderr, "%s\n", parsed.error().c_str());
    std::abort();
  }
  return std::move(parsed).value();
}

// The pointer leads into the manifest passed in and dangles once that is destroyed or grows. The
// first match wins.
const ApiOperation* find_operation(const ApiManifest& manifest, std::string_view operation_id) {
  for (const auto& op : manifest)
    if (op.operation_id == operation_id) return &op;
  return nullptr;
}

}  // namespace corvane::cli::mcp
