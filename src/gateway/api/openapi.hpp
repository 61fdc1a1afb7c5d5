#pragma once
// The gateway's OpenAPI 3.1.0 document, built from the route specifications
// the router serves (the public routes and the route table) and the schema
// components (gateway/api/components.hpp). Nothing is cached: every
// GET /openapi.json builds and renders it anew. Pure; any thread.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/result.hpp"
#include "gateway/router.hpp"

namespace corvane::gateway::api {

inline constexpr const char* kApiTitle = "Corvane Gateway API";
inline constexpr const char* kApiDescription =
    "Local loopback HTTP API to drive a running Corvane desktop app. Generated; do not edit by hand.";

// "get_v1_meetings_id_speaker_labels" for PUT /v1/meetings/:id/speaker-labels
// would be "put_..."; the method's lower-case name, then "_" and each path
// segment without leading ":" and with "-" turned into "_".
std::string operation_id(HttpMethod method, const std::string& path);
// "/v1/meetings/:id" -> "/v1/meetings/{id}".
std::string openapi_path(const std::string& path);
nlohmann::ordered_json route_query_parameters(const RouteSpec& spec);

// `public_routes` have no scope (no security requirement); `table` rows each
// carry theirs. Operations are placed under their path keys in byte order.
nlohmann::ordered_json build_openapi_document(const std::vector<RouteSpec>& public_routes,
                                              const std::vector<RouteSpec>& table);
// The document as pretty-printed JSON (two spaces, no final newline); the
// rendering error (e.g. text that is not UTF-8) instead of a document.
[[nodiscard]] Result<std::string> render_openapi_document(const nlohmann::ordered_json& document);

// The document of the routes `router` serves.
[[nodiscard]] Result<std::string> openapi_json_text(const Router& router);

}  // namespace corvane::gateway::api
