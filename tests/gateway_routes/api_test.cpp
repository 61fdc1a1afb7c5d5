// The API description: the schema vocabulary's exact JSON, the component
// registry, and GET /openapi.json over a real gateway, which must validate
// against the OpenAPI 3.1 schema and describe exactly the routes served.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "gateway/api/components.hpp"
#include "gateway/api/openapi.hpp"
#include "gateway/api/schema.hpp"
#include "gateway/router.hpp"
#include "gateway/routes/table.hpp"
#include "routes_fixture.hpp"

using namespace corvane;
using namespace corvane::gateway;
using namespace corvane::gateway::testutil;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::string dump(const api::NodePtr& n) { return api::to_json(*n).dump(); }

TEST(SchemaVocabulary, MemberFormsWriteTheirExactKeys) {
  namespace f = api::form;
  struct Case {
    api::NodePtr node;
    const char* json;
  };
  const std::vector<Case> cases{
      {f::text(), R"({"type":"string"})"},
      {f::optional_text("why"), R"({"type":["string","null"],"description":"why"})"},
      {f::text_example("completed", "d"), R"({"type":"string","description":"d","example":"completed"})"},
      {f::date_time(), R"({"type":"string","format":"date-time"})"},
      {f::optional_date_time(), R"({"type":["string","null"],"format":"date-time"})"},
      {f::optional_i64(), R"({"type":["integer","null"],"format":"int64"})"},
      {f::u32(), R"({"type":"integer","format":"int32","minimum":0})"},
      {f::count(), R"({"type":"integer","minimum":0})"},
      {f::optional_count(), R"({"type":["integer","null"],"minimum":0})"},
      {f::f32(), R"({"type":"number","format":"float"})"},
      {f::optional_f64(), R"({"type":["number","null"],"format":"double"})"},
      {f::boolean(), R"({"type":"boolean"})"},
      {f::optional_boolean(), R"({"type":["boolean","null"]})"},
      {f::free_object(), R"({"type":"object"})"},
      {f::optional_free_object(), R"({"type":["object","null"]})"},
      {f::text_list("d"), R"({"type":"array","items":{"type":"string"},"description":"d"})"},
      {f::component_list("MeetingDto"), R"({"type":"array","items":{"$ref":"#/components/schemas/MeetingDto"}})"},
      {f::optional_object_list(), R"({"type":["array","null"],"items":{"type":"object"}})"},
      {f::text_map(),
       R"({"type":"object","additionalProperties":{"type":"string"},"propertyNames":{"type":"string"}})"},
      {f::component("MeetingDto"), R"({"$ref":"#/components/schemas/MeetingDto"})"},
      {f::optional_component("SummaryDto"),
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/SummaryDto"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(c.node), c.json);
  // Whole floats below 2^63 are written as integers; others in their shortest form.
  EXPECT_EQ(api::number_json(api::SchemaNumber{0.0}).dump(), "0");
  EXPECT_EQ(api::number_json(api::SchemaNumber{2.5}).dump(), "2.5");
  // A property added twice keeps the second node; names are kept in byte order.
  api::ObjectSchema s;
  s.add_property("speaker_display_name", f::text()).add_property("speaker", f::text());
  s.add_property("Z", f::text()).add_property("_x", f::text()).add_property("speaker", f::boolean());
  EXPECT_EQ(api::to_json(s).dump(), R"({"type":"object","properties":{"Z":{"type":"string"},"_x":{"type":"string"},)"
                                    R"("speaker":{"type":"boolean"},"speaker_display_name":{"type":"string"}}})");
}

TEST(SchemaComponents, RegistryOrderRequiredListsAndReferences) {
  const auto registry = api::build_api_components();
  ASSERT_EQ(registry.size(), 29u);
  EXPECT_EQ(registry.begin()->first, "ConfigDto");
  EXPECT_EQ(registry.rbegin()->first, "WhoamiResponse");
  // Properties in byte order, "required" in declaration order.
  const auto meeting = api::to_json(registry.at("MeetingDto"));
  std::vector<std::string> props;
  for (auto it = meeting["properties"].begin(); it != meeting["properties"].end(); ++it) props.push_back(it.key());
  EXPECT_EQ(props, (std::vector<std::string>{"created_at", "id", "status", "title", "updated_at"}));
  EXPECT_EQ(meeting["required"], ordered_json({"id", "title", "created_at", "updated_at", "status"}));
  EXPECT_EQ(meeting["properties"]["status"]["example"], "completed");
  // All-optional types carry no "required" key; JobDto's lists its always-present members.
  EXPECT_FALSE(api::to_json(registry.at("StartRecordingRequest")).contains("required"));
  EXPECT_FALSE(api::to_json(registry.at("RegenerateSummaryRequest")).contains("required"));
  EXPECT_EQ(api::to_json(registry.at("JobDto"))["required"],
            ordered_json({"id", "kind", "state", "resource_class", "display_title", "provider", "stage", "progress",
                          "created_at", "is_retryable", "origin"}));
  EXPECT_EQ(api::to_json(registry.at("ModelDto"))["required"].size(), 7u);
  // The error object every error answer carries.
  EXPECT_EQ(api::to_json(registry.at("ErrorResponse"))["properties"]["error"].dump(),
            R"({"$ref":"#/components/schemas/ErrorDetail"})");
  EXPECT_EQ(api::to_json(registry.at("ErrorDetail"))["required"], ordered_json({"code", "message", "retryable"}));
  // ExportDto brings in what it refers to, and what that refers to.
  std::vector<std::pair<std::string, api::ObjectSchema>> refs;
  api::find_component("ExportDto")->referenced_components(refs);
  std::vector<std::string> names;
  for (const auto& r : refs) names.push_back(r.first);
  EXPECT_EQ(names,
            (std::vector<std::string>{"MeetingDto", "TranscriptResponse", "SummaryDto", "TranscriptSegmentDto"}));
  EXPECT_EQ(api::to_json(registry.at("ExportDto"))["properties"]["summary"].dump(),
            R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/SummaryDto"}]})");
}

TEST(OpenApiNames, OperationIdsAndPathKeys) {
  EXPECT_EQ(api::operation_id(HttpMethod::GET, "/openapi.json"), "get_openapi.json");
  EXPECT_EQ(api::operation_id(HttpMethod::PUT, "/v1/meetings/:id/speaker-labels"), "put_v1_meetings_id_speaker_labels");
  EXPECT_EQ(api::operation_id(HttpMethod::GET, "/v1/meetings/:id/summary/operations/:operation_id/wait"),
            "get_v1_meetings_id_summary_operations_operation_id_wait");
  EXPECT_EQ(api::openapi_path("/v1/meetings/:id/summary/operations/:operation_id"),
            "/v1/meetings/{id}/summary/operations/{operation_id}");
}

// One gateway serves the document for the checks below.
class OpenApiServed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new RoutesEnv();
    env_->start();
    reader_ = env_->mint("reader", {Scope::Read});
    deleter_ = env_->mint("deleter", {Scope::Delete});
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  static RoutesEnv* env_;
  static std::string reader_, deleter_;
};
RoutesEnv* OpenApiServed::env_ = nullptr;
std::string OpenApiServed::reader_, OpenApiServed::deleter_;

TEST_F(OpenApiServed, ValidatesAgainstTheOpenApiSchema) {
  auto r = env_->get("/openapi.json", reader_);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json");
  ASSERT_FALSE(r.body.empty());
  EXPECT_NE(r.body.back(), '\n');
  EXPECT_NE(r.body.find("\n  \"info\": {"), std::string::npos) << "two-space pretty print";
  const auto file = env_->dir.path() / "openapi.json";
  std::ofstream(file, std::ios::binary) << r.body;
  const std::string modules = CORVANE_OPENAPI_VALIDATOR_MODULES;
  ASSERT_TRUE(std::filesystem::exists(modules + "/@seriousme/openapi-schema-validator"))
      << "the OpenAPI validator is missing: run scripts/setup";
  const std::string cmd = "node '" CORVANE_OPENAPI_VALIDATE_SCRIPT "' '" + modules + "' '" + file.string() + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
}

TEST_F(OpenApiServed, DescribesExactlyTheRoutesTheRouterServes) {
  auto doc = ordered_json::parse(env_->get("/openapi.json", reader_).body);
  auto router = env_->rt->state()->router.lock();
  ASSERT_TRUE(router);
  // Every row is described with its scope and hints ...
  std::set<std::pair<std::string, std::string>> rows;
  auto check = [&](const RouteSpec& r, bool has_scope) {
    std::string method(method_name(r.method));
    for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string key = api::openapi_path(r.path);
    rows.insert({key, method});
    ASSERT_TRUE(doc["paths"].contains(key)) << key;
    ASSERT_TRUE(doc["paths"][key].contains(method)) << method << " " << key;
    const auto& op = doc["paths"][key][method];
    EXPECT_EQ(op["operationId"], api::operation_id(r.method, r.path));
    EXPECT_EQ(op["x-corvane-read-only"], r.read_only) << key;
    EXPECT_EQ(op["x-corvane-idempotent"], r.idempotent) << key;
    EXPECT_EQ(op["x-corvane-destructive"], r.destructive) << key;
    if (has_scope) {
      EXPECT_EQ(op["x-corvane-required-scope"], std::string(scope_name(r.scope))) << key;
      EXPECT_EQ(op["security"], ordered_json::parse(R"([{"bearer":[")" + std::string(scope_name(r.scope)) + "\"]}]"));
    } else {
      EXPECT_TRUE(op["x-corvane-required-scope"].is_null()) << key;
      EXPECT_FALSE(op.contains("security")) << key;
    }
    // The route's success status, with the component it answers, and its
    // error answers with the error object: those its row names, the
    // credential and scope refusals of table routes, and any other.
    const std::string status = std::to_string(r.success_status);
    std::set<std::string> errors;
    for (auto it = op["responses"].begin(); it != op["responses"].end(); ++it) {
      if (it.key() == status) continue;
      errors.insert(it.key());
      EXPECT_TRUE(it.key() == "default" || it.key() >= "400") << key << " " << it.key();
      EXPECT_EQ(it.value()["content"]["application/json"]["schema"].dump(),
                R"({"$ref":"#/components/schemas/ErrorResponse"})")
          << method << " " << key << " " << it.key();
    }
    EXPECT_TRUE(errors.count("default")) << method << " " << key;
    if (has_scope) EXPECT_TRUE(errors.count("401") && errors.count("403")) << method << " " << key;
    for (gateway::ErrorKind k : r.errors) {
      const auto s = std::to_string(GatewayError{k, {}, {}, 0}.status());
      EXPECT_TRUE(s == status || errors.count(s)) << method << " " << key << " " << s;
    }
    ASSERT_TRUE(op["responses"].contains(status)) << method << " " << key << " " << op["responses"].dump();
    const auto& answer = op["responses"][status];
    if (r.response == ResponseKind::JsonType && doc["components"]["schemas"].contains(r.response_text))
      EXPECT_EQ(answer["content"]["application/json"]["schema"]["$ref"], "#/components/schemas/" + r.response_text)
          << key;
    EXPECT_EQ(answer.contains("content"), r.response != ResponseKind::NoContent) << key;
  };
  for (const auto& r : router->public_table()) check(r, false);
  for (const auto& r : router->table()) check(r, true);
  EXPECT_EQ(router->public_table().size(), 3u);
  EXPECT_EQ(router->table().size(), routes::kRouteTableSize);
  // ... and every operation of the document is a served row.
  std::size_t operations = 0;
  for (auto p = doc["paths"].begin(); p != doc["paths"].end(); ++p)
    for (auto m = p.value().begin(); m != p.value().end(); ++m) {
      ++operations;
      EXPECT_TRUE(rows.count({p.key(), m.key()})) << m.key() << " " << p.key() << " is not routed";
    }
  EXPECT_EQ(operations, 43u);
  EXPECT_EQ(doc["paths"].size(), 37u);
}

TEST_F(OpenApiServed, DocumentShape) {
  auto doc = ordered_json::parse(env_->get("/openapi.json", reader_).body);
  std::vector<std::string> top;
  for (auto it = doc.begin(); it != doc.end(); ++it) top.push_back(it.key());
  EXPECT_EQ(top, (std::vector<std::string>{"openapi", "info", "paths", "components"}));
  EXPECT_EQ(doc["openapi"], "3.1.0");
  EXPECT_EQ(doc["info"]["title"], "Corvane Gateway API");
  EXPECT_EQ(doc["info"]["version"], "1.11.2");
  std::vector<std::string> keys;
  for (auto it = doc["paths"].begin(); it != doc["paths"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "/health");
  EXPECT_EQ(keys[1], "/openapi.json");
  EXPECT_EQ(keys.back(), "/v1/whoami");
  auto pos = [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_LT(pos("/v1/jobs/import"), pos("/v1/jobs/{id}"));
  EXPECT_LT(pos("/v1/jobs/diarization"), pos("/v1/jobs/import"));
  std::vector<std::string> methods;
  for (auto it = doc["paths"]["/v1/meetings/{id}"].begin(); it != doc["paths"]["/v1/meetings/{id}"].end(); ++it)
    methods.push_back(it.key());
  EXPECT_EQ(methods, (std::vector<std::string>{"get", "delete", "patch"}));
  // The upload: an octet stream and five query parameters, only filename required.
  const auto& upload = doc["paths"]["/v1/jobs/import"]["post"];
  EXPECT_EQ(
      upload["requestBody"].dump(),
      R"({"content":{"application/octet-stream":{"schema":{"type":"string","format":"binary"}}},"required":true})");
  std::vector<std::string> params;
  for (const auto& p : upload["parameters"]) {
    params.push_back(p["name"].get<std::string>() + (p["required"].get<bool>() ? "!" : ""));
    EXPECT_EQ(p["in"], "query");
  }
  EXPECT_EQ(params, (std::vector<std::string>{"filename!", "title", "language", "model", "provider"}));
  // A JSON body refers to its component; a described body has none.
  EXPECT_EQ(doc["paths"]["/v1/meetings/{id}"]["patch"]["requestBody"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/RenameMeetingRequest");
  EXPECT_FALSE(doc["paths"]["/v1/config/{section}"]["put"].contains("requestBody"));
  // Path templates are declared parameters (required strings), before the query ones.
  const auto& op_wait = doc["paths"]["/v1/meetings/{id}/summary/operations/{operation_id}/wait"]["get"];
  EXPECT_EQ(op_wait["parameters"].size(), 3u);
  EXPECT_EQ(op_wait["parameters"][0].dump(), R"({"name":"id","in":"path","required":true,"schema":{"type":"string"}})");
  EXPECT_EQ(op_wait["parameters"][2]["name"], "timeout_ms");
  EXPECT_EQ(doc["components"]["securitySchemes"].dump(), R"({"bearer":{"type":"http","scheme":"bearer"}})");
  EXPECT_EQ(doc["paths"]["/v1/webhooks/{id}"]["delete"]["x-corvane-required-scope"], "write");
  EXPECT_EQ(doc["paths"]["/v1/webhooks"]["post"]["x-corvane-required-scope"], "write");
  EXPECT_EQ(doc["paths"]["/v1/webhooks"]["get"]["x-corvane-required-scope"], "read");
  // The statuses the routes really answer, and the replies' schemas.
  auto answered = [&](const char* path, const char* method) {
    const auto& responses = doc["paths"][path][method]["responses"];
    return responses.empty() ? std::string() : responses.begin().key();
  };
  EXPECT_EQ(answered("/v1/webhooks", "post"), "201");
  EXPECT_EQ(answered("/v1/webhooks/{id}/test", "post"), "202");
  EXPECT_EQ(answered("/v1/meetings/{id}/summary/regenerate", "post"), "202");
  EXPECT_EQ(answered("/v1/jobs/import", "post"), "202");
  EXPECT_EQ(answered("/v1/meetings/{id}", "delete"), "200");
  EXPECT_EQ(doc["paths"]["/v1/meetings"]["get"]["responses"]["200"].dump(),
            R"({"description":"OK","content":{"application/json":{"schema":{"$ref":"#/components/schemas/MeetingListResponse"}}}})");
  EXPECT_EQ(doc["paths"]["/v1/jobs/{id}/wait"]["get"]["responses"]["200"]["content"].begin().key(), "text/event-stream");
  EXPECT_EQ(doc["components"]["schemas"]["ModelDto"]["properties"]["status"].dump(),
            R"({"oneOf":[{"type":"string"},{"type":"object"}]})");
}

// The router's own refusals carry the error object like every other error:
// a path parameter that is not valid UTF-8 or not valid percent-encoding, an
// unknown path, a method the path does not answer (public paths too).
TEST_F(OpenApiServed, RouterRefusalsCarryTheErrorObject) {
  struct Case {
    const char* method;
    const char* path;
    long status;
    const char* code;
    const char* allow;  // the Allow header of a 405
  };
  const Case cases[] = {
      {"GET", "/v1/config/%ff", 400, "bad_request", nullptr},
      {"GET", "/v1/config/%zz", 400, "bad_request", nullptr},
      {"GET", "/v1/pair/%ff", 400, "bad_request", nullptr},
      {"GET", "/v1/no-such-route", 404, "not_found", nullptr},
      {"GET", "/v1/meetings/a/b/c/d", 404, "not_found", nullptr},
      {"DELETE", "/v1/whoami", 405, "method_not_allowed", "GET,HEAD"},
      {"POST", "/health", 405, "method_not_allowed", "GET,HEAD"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.method) + " " + c.path;
    auto r = env_->call(c.method, c.path, reader_);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.headers["content-type"], "application/json") << what;
    const auto body = r.json();
    ASSERT_TRUE(body.is_object() && body["error"].is_object()) << what << ": " << r.body;
    EXPECT_EQ(body["error"]["code"], c.code) << what;
    EXPECT_TRUE(body["error"]["message"].is_string() && !body["error"]["message"].get<std::string>().empty()) << what;
    EXPECT_EQ(body["error"]["retryable"], false) << what;
    if (c.allow) EXPECT_EQ(r.headers["allow"], c.allow) << what;
  }
  EXPECT_EQ(env_->get("/v1/config/%ff", reader_).message(), "Invalid URL: path parameter is not valid UTF-8");
}

// A client typed by the served document reads the error answers (a 404 among
// them) with the schema the document declares for them.
TEST_F(OpenApiServed, TypedClientReadsTheErrorAnswers) {
  const std::string modules = CORVANE_OPENAPI_VALIDATOR_MODULES;
  ASSERT_TRUE(std::filesystem::exists(modules + "/ajv")) << "the OpenAPI validator is missing: run scripts/setup";
  const std::string cmd = "node '" CORVANE_OPENAPI_READ_ERROR_SCRIPT "' '" + modules + "' '" + env_->base + "' '" +
                          reader_ + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
}

// A read-only credential can look at webhooks but not make the program send anything.
TEST_F(OpenApiServed, WebhookChangesNeedTheWriteScope) {
  EXPECT_EQ(env_->get("/v1/webhooks", reader_).status, 200);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/v1/webhooks"}, {"DELETE", "/v1/webhooks/w1"}, {"POST", "/v1/webhooks/w1/test"}}) {
    auto r = env_->call(method, path, reader_, R"({"url":"https://hooks.example/x","events":["job.failed"]})");
    EXPECT_EQ(r.status, 403) << method << " " << path;
    EXPECT_EQ(r.code(), "insufficient_scope") << method << " " << path;
  }
}

TEST_F(OpenApiServed, NeedsTheReadScope) {
  EXPECT_EQ(env_->get("/openapi.json").status, 401);
  auto r = env_->get("/openapi.json", deleter_);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.code(), "insufficient_scope");
}

// Every row of the table: a credential without the row's scope is refused
// with the envelope, and a JSON body that does not parse, or holds a number
// beyond any double, is refused as bad input (never a retryable 500).
TEST_F(OpenApiServed, EveryRowChecksItsScopeAndItsBody) {
  auto router = env_->rt->state()->router.lock();
  ASSERT_TRUE(router);
  const std::vector<Scope> all = {Scope::Read, Scope::Record, Scope::Write, Scope::Delete};
  std::map<Scope, std::string> without;
  std::map<Scope, std::string> with;
  for (Scope s : all) {
    std::vector<Scope> others;
    for (Scope o : all)
      if (o != s) others.push_back(o);
    // Any scope but delete also reads: the credential without read holds delete only.
    if (s == Scope::Read) others = {Scope::Delete};
    without[s] = env_->mint("all-but-" + std::string(scope_name(s)), others);
    with[s] = env_->mint("only-" + std::string(scope_name(s)), {s});
  }
  // Parameters name one stored meeting (and nothing else), so that a body is
  // read where the row reads it.
  env_->add_meeting("walk", "Walk", "2026-01-01T00:00:00+00:00");
  for (const auto& r : router->table()) {
    std::string path;
    for (std::size_t i = 0; i < r.path.size();) {
      if (r.path[i] == ':') {
        path += "walk";
        while (i < r.path.size() && r.path[i] != '/') ++i;
      } else {
        path += r.path[i++];
      }
    }
    const std::string method(method_name(r.method));
    const std::string row = method + " " + r.path;
    const bool json_body = r.request_body == RequestBodyKind::JsonType;
    auto refused =
        env_->call(method, path, without[r.scope], json_body ? std::optional<std::string>("{}") : std::nullopt);
    EXPECT_EQ(refused.status, 403) << row << " " << refused.body;
    EXPECT_EQ(refused.code(), "insufficient_scope") << row;
    if (json_body) {
      auto malformed = env_->call(method, path, with[r.scope], std::string("{\"unterminated"));
      // The speaker labels route reads its body itself and answers the parser's refusal as a wrong shape.
      const long expected = r.path == "/v1/meetings/:id/speaker-labels" ? 422 : 400;
      EXPECT_EQ(malformed.status, expected) << row << " " << malformed.body;
      EXPECT_FALSE(malformed.code().empty()) << row << " " << malformed.body;
      // The reader's words with their place after them, as every reader of JSON text gives them.
      const std::string said = malformed.message();
      if (expected == 400) EXPECT_EQ(said.rfind("Failed to parse the request body as JSON: ", 0), 0u) << row << " " << said;
      EXPECT_EQ(said.find("[json.exception"), std::string::npos) << row << " " << said;
      EXPECT_NE(said.find(" at line 1 column 15"), std::string::npos) << row << " " << said;
    }
    if (json_body || r.request_body == RequestBodyKind::Described) {
      // The configuration route answers its own body refusals as 422.
      const bool own_reader = r.path == "/v1/meetings/:id/speaker-labels" || r.path == "/v1/config/:section";
      const std::string at = r.path == "/v1/config/:section" ? "/v1/config/vad" : path;
      auto huge = env_->call(method, at, with[r.scope], std::string(R"({"title":1e400,"n":1e400})"));
      EXPECT_EQ(huge.status, own_reader ? 422 : 400) << row << " " << huge.body;
      EXPECT_EQ(huge.json()["error"]["retryable"], false) << row << " " << huge.body;
      EXPECT_EQ(huge.message().find("[json.exception"), std::string::npos) << row << " " << huge.body;
      EXPECT_NE(huge.message().find(" at line 1 column "), std::string::npos) << row << " " << huge.body;
    }
  }
}

// A body one byte over the limit gets one answer on every route that takes
// a body, public or not, whatever the route would make of it: 413
// payload_too_large, which no retry changes, and the API description names it.
TEST_F(OpenApiServed, EveryRouteAnswersABodyOverItsLimitAlike) {
  auto router = env_->rt->state()->router.lock();
  ASSERT_TRUE(router);
  const std::string every_scope = env_->mint("every-scope", {Scope::Read, Scope::Record, Scope::Write, Scope::Delete});
  const auto doc = ordered_json::parse(env_->get("/openapi.json", reader_).body);
  std::size_t checked = 0;
  for (const auto* table : {&router->public_table(), &router->table()}) {
    for (const auto& r : *table) {
      if (r.request_body == RequestBodyKind::None || r.streams_body) continue;
      const std::string path = std::regex_replace(r.path, std::regex(":section"), "vad");
      const std::string method(method_name(r.method));
      const std::string row = method + " " + r.path;
      for (const std::size_t size : {r.max_body, r.max_body + 1}) {
        auto answer = env_->call(method, std::regex_replace(path, std::regex(":[a-z_]+"), "walk"), every_scope,
                                 std::string(size, ' '));
        if (size <= r.max_body) {
          EXPECT_NE(answer.status, 413) << row << " " << answer.body;
          continue;
        }
        EXPECT_EQ(answer.status, 413) << row << " " << answer.body;
        EXPECT_EQ(answer.body, R"({"error":{"code":"payload_too_large","message":"Failed to buffer the request )"
                               R"(body: length limit exceeded","retryable":false}})")
            << row;
      }
      std::string lower = method;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string doc_path = std::regex_replace(r.path, std::regex(":([a-z_]+)"), "{$1}");
      EXPECT_TRUE(doc["paths"][doc_path][lower]["responses"].contains("413")) << row;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 9u);  // every route but the raw upload, which reads and limits its own body
}

// A document that cannot be rendered is a failure (500), never "{}" with 200.
TEST(OpenApiRenderFailure, AnswersInternal) {
  RoutesEnv env;
  RouteSpec odd;
  odd.method = HttpMethod::GET;
  odd.path = "/v1/test/\xff";  // not UTF-8: the writer refuses it
  odd.scope = Scope::Read;
  odd.handler = [](HttpRequest&) { return HttpResponse::empty(200); };
  env.start({}, {{500, odd}});
  auto r = env.get("/openapi.json", env.mint("reader", {Scope::Read}));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.code(), "internal");
  EXPECT_NE(r.body, "{}");
}

}  // namespace
