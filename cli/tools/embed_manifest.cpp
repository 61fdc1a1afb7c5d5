// corvane-embed-manifest: turns the gateway's OpenAPI document (written at
// build time by the gateway's own document builder) into the C++ source of
// the copy compiled into corvane-pro: members in key order, two-space
// indentation, CRLF line ends with a final CRLF, and an empty info.version
// (the copy describes the routes, not a release).
//
//   corvane-embed-manifest INPUT.json OUTPUT.cpp
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/records.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: corvane-embed-manifest INPUT.json OUTPUT.cpp\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(buf.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("paths") || !doc["paths"].is_object()) {
    std::fprintf(stderr, "corvane-embed-manifest: %s is not an OpenAPI document with paths\n", argv[1]);
    return 1;
  }
  if (doc.contains("info") && doc["info"].is_object()) doc["info"]["version"] = "";
  const std::string text = corvane::with_sorted_keys(doc).dump(2);

  std::string out =
      "// Generated at build time from the gateway's OpenAPI document by corvane-embed-manifest; do not edit.\n"
      "#include \"cli/mcp/manifest.hpp\"\n\nnamespace corvane::cli::mcp {\n\n"
      "std::string_view embedded_manifest_json() {\n  static constexpr char kText[] =\n";
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    out += "      \"";
    for (char c : line) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    out += "\\r\\n\"\n";
  }
  out += "      ;\n  return {kText, sizeof kText - 1};\n}\n\n}  // namespace corvane::cli::mcp\n";
  const std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o << out;
    if (!o.good()) return 1;
  }
  return std::rename(tmp.c_str(), argv[2]) == 0 ? 0 : 1;
}
