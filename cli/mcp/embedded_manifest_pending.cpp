// Stand-in for the build-time copy of the gateway's API document until the
// document builder's render step exists: no operations, so no tools.
#include "cli/mcp/manifest.hpp"

namespace corvane::cli::mcp {

std::string_view embedded_manifest_json() { return "{\r\n  \"paths\": {}\r\n}\r\n"; }

}  // namespace corvane::cli::mcp
