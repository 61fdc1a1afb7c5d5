// The route table over the real program's host bridge: the back end started
// in this process the way the desktop program starts it (a fresh profile,
// onboarding's database, the API switched on with the Integrations page's
// command), with no sound server to reach. Every row, given a valid request,
// answers something other than an internal error or a facility "not
// initialized"; and the host's own answers: the engines' models, the devices
// without a sound server, finished jobs, unknown speaker keys, a summary with
// no settings yet.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <fstream>
#include <regex>

#include "app/process.hpp"
#include "audio/capture/batch_slot.hpp"
#include "app_api/dispatcher.hpp"
#include "core/atomic_file.hpp"
#include "gateway/config.hpp"
#include "gateway/gateway.hpp"
#include "gateway/import_lifecycle.hpp"
#include "gateway/router.hpp"
#include "gateway/service.hpp"
#include "gateway/state.hpp"
#include "gateway/token_store.hpp"
#include "jobs/manager.hpp"
#include "jobs/worker_control.hpp"
#include "gw_test_util.hpp"
#include "support/background_process.hpp"

using namespace corvane;
using namespace corvane::gateway;
using namespace corvane::gateway::testutil;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct Answer {
  long status = 0;
  std::string body;
  json json_body() const { return json::parse(body, nullptr, false); }
  std::string code() const {
    auto j = json_body();
    return j.is_object() && j.contains("error") ? j["error"].value("code", "") : "";
  }
  std::string message() const {
    auto j = json_body();
    return j.is_object() && j.contains("error") ? j["error"].value("message", "") : "";
  }
};

// Silence as a 16 kHz mono WAV file (a second unless told otherwise).
std::string silent_wav(std::uint32_t samples = 16000) {
  const std::uint32_t data = samples * 2;
  std::string w = "RIFF";
  auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) w += static_cast<char>((v >> (8 * i)) & 0xFF); };
  auto u16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) w += static_cast<char>((v >> (8 * i)) & 0xFF); };
  u32(36 + data);
  w += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  w += "data";
  u32(data);
  w += std::string(data, '\0');
  return w;
}

class RealHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new test::IsolatedHome();
    // No sound server answers at this address.
    no_sound_ = new test::ScopedEnv("PULSE_SERVER", "unix:" + (home_->home() / "no-sound-server").string());
    GatewayConfig config;
    config.port = static_cast<std::uint16_t>(test::free_loopback_port());
    fs::create_directories(home_->app_data());
    ASSERT_TRUE(save_gateway_config(home_->app_data(), config));
    app_ = app::start_headless(std::make_shared<EventHub>()).release();
    ASSERT_TRUE(app_);
    // A fresh profile: the database comes from onboarding.
    auto made = call("initialize_fresh_database");
    ASSERT_TRUE(made.ok) << made.value.dump();
    audit_before_gateway_ = new app::Outcome(call("list_audit_recent"));
    api_answer_ = new app::Outcome(call("set_api_enabled", {{"enabled", true}}));
    base_ = "http://127.0.0.1:" + std::to_string(config.port);
    auto db = service()->db();
    ASSERT_TRUE(db);
    auto full = mint_consumer_credential(*db, "walker", "walker-client",
                                         {Scope::Read, Scope::Record, Scope::Write, Scope::Delete}, ConsumerKind::Key,
                                         Reach::Computer, std::nullopt);
    ASSERT_TRUE(full.ok()) << full.error().message;
    token_ = full->token;
    ASSERT_TRUE(db->exec("UPDATE gateway_consumers SET enabled = 1 WHERE id = 'walker'").ok());
    for (const char* id : {"walk", "walk-gone", "labelled"})
      ASSERT_TRUE(db->exec("INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?, 'Walk', "
                           "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
                           {std::string(id)})
                      .ok());
    ASSERT_TRUE(db->exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('t1', 'walk', "
                         "'We walk the table', '00:00:01')")
                    .ok());
  }
  static void TearDownTestSuite() {
    if (app_) app_->shutdown();
    delete app_;
    delete api_answer_;
    delete audit_before_gateway_;
    delete no_sound_;
    delete home_;
  }

  static app::Outcome call(const std::string& name, nlohmann::ordered_json payload = nlohmann::ordered_json::object()) {
    return app_->ctx->dispatcher().invoke(name, std::move(payload));
  }
  static std::shared_ptr<GatewayService> service() { return app_->ctx->states().get<GatewayService>(); }
  static Answer request(const std::string& method, const std::string& path, std::optional<std::string> body = {},
                        std::string content_type = "application/json") {
    return request_as(token_, method, path, std::move(body), std::move(content_type));
  }
  static Answer request_as(const std::string& token, const std::string& method, const std::string& path,
                           std::optional<std::string> body = {}, std::string content_type = "application/json") {
    std::vector<std::string> headers{"Authorization: Bearer " + token};
    if (body) headers.push_back("Content-Type: " + content_type);
    auto r = http({method, base_ + path, headers, body, {}, 30000});
    return {r.status, r.body};
  }
  // Waits until the job reaches a final state; its answer.
  static json finished_job(const std::string& id) {
    json job;
    test::eventually([&] {
      job = request("GET", "/v1/jobs/" + id).json_body();
      const std::string state = job.is_object() ? job.value("state", "") : "";
      return state == "succeeded" || state == "failed" || state == "cancelled";
    });
    return job;
  }

  static test::IsolatedHome* home_;
  static test::ScopedEnv* no_sound_;
  static app::RunningApp* app_;
  static app::Outcome* audit_before_gateway_;
  static app::Outcome* api_answer_;
  static std::string base_, token_;
};
test::IsolatedHome* RealHost::home_ = nullptr;
test::ScopedEnv* RealHost::no_sound_ = nullptr;
app::RunningApp* RealHost::app_ = nullptr;
app::Outcome* RealHost::audit_before_gateway_ = nullptr;
app::Outcome* RealHost::api_answer_ = nullptr;
std::string RealHost::base_, RealHost::token_;

// The Integrations page reads the gateway's tables before the gateway ever
// ran; switching the API on answers the state the start produced.
TEST_F(RealHost, IntegrationsPageOnAFreshProfile) {
  EXPECT_TRUE(audit_before_gateway_->ok) << audit_before_gateway_->value.dump();
  EXPECT_EQ(audit_before_gateway_->value, nlohmann::ordered_json::array());
  ASSERT_TRUE(api_answer_->ok) << api_answer_->value.dump();
  EXPECT_EQ(api_answer_->value["api"]["running"], true) << api_answer_->value.dump();
  EXPECT_EQ(request("GET", "/health").status, 200);
}

TEST_F(RealHost, EveryRowAnswersWithoutAnInternalError) {
  auto state = service()->current_state();
  ASSERT_TRUE(state);
  auto router = state->router.lock();
  ASSERT_TRUE(router);
  // The ids the rows name: a stored meeting, a job of the real job manager.
  auto import = request("POST", "/v1/jobs/import?filename=walk.wav", silent_wav(), "application/octet-stream");
  ASSERT_EQ(import.status, 202) << import.body;
  const std::string job = import.json_body()["job_id"];
  const std::string vad = request("GET", "/v1/config/vad").json_body()["config"].dump();
  struct Valid {
    std::string path;
    std::optional<std::string> body;
    std::string content_type = "application/json";
  };
  const std::map<std::string, Valid> valid = {
      {"PATCH /v1/meetings/:id", {"/v1/meetings/walk", R"({"title":"Walked"})"}},
      {"DELETE /v1/meetings/:id", {"/v1/meetings/walk-gone", {}}},
      {"PUT /v1/meetings/:id/summary", {"/v1/meetings/walk/summary", R"({"text":"Walked the table."})"}},
      {"POST /v1/meetings/:id/summary/regenerate", {"/v1/meetings/walk/summary/regenerate", "{}"}},
      {"GET /v1/meetings/:id/summary/operations/:operation_id/wait",
       {"/v1/meetings/walk/summary/operations/op/wait?timeout_ms=100", {}}},
      {"PUT /v1/meetings/:id/speaker-labels", {"/v1/meetings/walk/speaker-labels", R"({"labels":{}})"}},
      {"GET /v1/meetings/:id/export", {"/v1/meetings/walk/export?format=json", {}}},
      {"GET /v1/search", {"/v1/search?q=walk", {}}},
      {"GET /v1/config/:section", {"/v1/config/vad", {}}},
      {"PUT /v1/config/:section", {"/v1/config/vad", vad}},
      {"POST /v1/jobs/diarization", {"/v1/jobs/diarization", R"({"meeting_id":"walk"})"}},
      {"POST /v1/jobs/import", {"/v1/jobs/import?filename=again.wav", silent_wav(), "application/octet-stream"}},
      {"GET /v1/jobs/:id/wait", {"/v1/jobs/" + job + "/wait?timeout=1", {}}},
      {"POST /v1/recording/start", {"/v1/recording/start", R"({"consent_attested":true})"}},
      {"GET /v1/recording/wait", {"/v1/recording/wait?until=stopped&timeout=1", {}}},
      {"POST /v1/pair/request", {"/v1/pair/request", R"({"client_name":"walker","scopes":["read"]})"}},
      {"POST /v1/webhooks", {"/v1/webhooks", R"({"url":"https://hooks.example/x","events":["job.failed"]})"}},
  };
  // "not available" is the absent facility's answer (an unwired host member).
  const std::regex unwired("not (initialized|wired|available)", std::regex::icase);
  std::size_t walked = 0;
  for (const auto& row : router->table()) {
    const std::string method(method_name(row.method));
    const std::string key = method + " " + row.path;
    Valid v;
    if (auto it = valid.find(key); it != valid.end()) {
      v = it->second;
    } else {
      const bool job_row = row.path.rfind("/v1/jobs/:id", 0) == 0;
      v.path = std::regex_replace(row.path, std::regex(":operation_id"), "op");
      v.path = std::regex_replace(v.path, std::regex(":section"), "vad");
      v.path = std::regex_replace(v.path, std::regex(":id"), job_row ? job : std::string("walk"));
    }
    auto r = request(method, v.path, v.body, v.content_type);
    ++walked;
    EXPECT_NE(r.status, 500) << key << " " << r.body;
    EXPECT_NE(r.status, 0) << key << " got no answer";
    if (r.status == 503) {
      EXPECT_FALSE(std::regex_search(r.message(), unwired)) << key << " " << r.body;
    }
  }
  EXPECT_EQ(walked, router->table().size());
}

// A meeting id of white space only (a space, two, a tab, a no-break or an
// ideographic space, a line feed, a carriage return) names no meeting: every
// route that names one answers 404 in the error shape, not retryable, and
// changes nothing, whatever the request's body.
TEST_F(RealHost, ABlankMeetingIdIsNoMeetingOnEveryRoute) {
  auto state = service()->current_state();
  ASSERT_TRUE(state);
  auto router = state->router.lock();
  ASSERT_TRUE(router);
  // What a request could change: the meetings, their summaries and speakers.
  auto library = [] {
    json rows = json::array();
    auto db = service()->db();
    for (const char* sql : {"SELECT id, title, updated_at FROM meetings ORDER BY id",
                            "SELECT meeting_id, status, result FROM summary_processes ORDER BY meeting_id",
                            "SELECT meeting_id, placeholder_label, updated_at FROM meeting_speakers ORDER BY id"}) {
      auto found = db->query(sql);
      if (!found.ok()) {
        rows.push_back(found.error().message);
        continue;
      }
      for (const auto& row : *found) {
        json values = json::array();
        for (const auto& v : row.values) values.push_back(std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "");
        rows.push_back(values);
      }
    }
    return rows;
  };
  const json before = library();
  // A valid body for each route that takes one.
  const std::map<std::string, std::string> bodies = {{"PATCH /v1/meetings/:id", R"({"title":"Blank"})"},
                                                     {"PUT /v1/meetings/:id/summary", R"({"text":"Blank."})"},
                                                     {"POST /v1/meetings/:id/summary/regenerate", "{}"},
                                                     {"PUT /v1/meetings/:id/speaker-labels", R"({"labels":{}})"}};
  std::size_t routes = 0;
  for (const auto& row : router->table()) {
    if (row.path.rfind("/v1/meetings/:id", 0) != 0) continue;
    ++routes;
    const std::string method(method_name(row.method));
    const std::string key = method + " " + row.path;
    const auto body = bodies.find(key);
    for (const char* blank : {"%20", "%20%20", "%09", "%C2%A0", "%E3%80%80", "%0A", "%0D"}) {
      std::string path = std::regex_replace(row.path, std::regex(":operation_id"), "op");
      path = std::regex_replace(path, std::regex(":id"), blank);
      if (row.path.ends_with("/wait")) path += "?timeout_ms=100";
      auto r = request(method, path, body == bodies.end() ? std::nullopt : std::optional<std::string>(body->second));
      EXPECT_EQ(r.status, 404) << key << " " << blank << " " << r.body;
      EXPECT_EQ(r.code(), "not_found") << key << " " << blank << " " << r.body;
      EXPECT_EQ(r.json_body()["error"]["retryable"], false) << key << " " << blank << " " << r.body;
    }
  }
  EXPECT_EQ(routes, 11u);
  EXPECT_EQ(library(), before);
}

// Both engines' catalogues, whether or not a model is downloaded.
TEST_F(RealHost, ModelsComeFromTheEngines) {
  fs::create_directories(home_->app_data() / "models" / "custom");
  std::ofstream(home_->app_data() / "models" / "custom" / "my-model.bin") << "not a real model";
  auto r = request("GET", "/v1/models");
  ASSERT_EQ(r.status, 200) << r.body;
  const json models = r.json_body()["models"];
  std::vector<std::string> names;
  std::vector<std::uint32_t> sizes;
  for (const auto& m : models) {
    names.push_back(m["name"]);
    sizes.push_back(m["size_mb"]);
  }
  ASSERT_EQ(names.size(), 16u) << r.body;
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 12),
            (std::vector<std::string>{"tiny", "base", "small", "medium", "large-v3-turbo", "large-v3", "tiny-q5_1",
                                      "base-q5_1", "small-q5_1", "medium-q5_0", "large-v3-turbo-q5_0", "large-v3-q5_0"}));
  EXPECT_EQ(std::vector<std::uint32_t>(sizes.begin(), sizes.begin() + 12),
            (std::vector<std::uint32_t>{74, 142, 466, 1463, 1549, 2951, 31, 57, 181, 514, 547, 1031}));
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(models[i]["status"], "Missing") << names[i];
  EXPECT_EQ(r.body.rfind(R"({"models":[{"name":"tiny","size_mb":74,"accuracy":"Decent","speed":"Very Fast",)"
                        R"("status":"Missing","description":"Fastest processing, good for real-time use",)"
                        R"("is_custom":false},)",
                        0),
            0u)
      << r.body;
  EXPECT_EQ(names[12], "custom:my-model.bin");
  EXPECT_EQ(models[12]["is_custom"], true);
  EXPECT_EQ(models[12]["accuracy"], "Unknown");
  EXPECT_EQ(std::vector<std::string>(names.begin() + 13, names.end()),
            (std::vector<std::string>{"parakeet-tdt-0.6b-v3-int8", "parakeet-tdt-0.6b-v2-int8",
                                      "parakeet-tdt-0.6b-v3-fp32"}));
  EXPECT_EQ(models[13]["status"], "Missing");
  EXPECT_EQ(models[13]["is_custom"], false);
}

TEST_F(RealHost, AnUploadThatIsNotAudioIsRefusedAsSuch) {
  auto r = request("POST", "/v1/jobs/import?filename=notes.wav", std::string("RIFF-not-audio"),
                   "application/octet-stream");
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_NE(r.message().find("could not be read as audio"), std::string::npos) << r.body;
}

// No transcription model, no sound server: the start is answered, then
// fails; a wait opened after that failure answers with it.
TEST_F(RealHost, AStartThatFailedIsTheWaitsAnswer) {
  auto settled = [] {
    const auto state = request("GET", "/v1/recording").json_body().value("state", "");
    return state == "idle" || state == "broken";
  };
  ASSERT_TRUE(test::eventually(settled));
  auto start = request("POST", "/v1/recording/start", R"({"consent_attested":true})");
  ASSERT_EQ(start.status, 200) << start.body;
  json status;
  ASSERT_TRUE(test::eventually([&] {
    status = request("GET", "/v1/recording").json_body();
    return settled() && status["last_error"].is_string();
  }));
  auto wait = request("GET", "/v1/recording/wait?until=started&timeout=5");
  EXPECT_EQ(wait.body.rfind("event: recording.failed\n", 0), 0u) << wait.body;
  EXPECT_NE(wait.body.find("\"message\":"), std::string::npos) << wait.body;
}

// A start through the route first waits, through the program's one engine
// gate, for an import told to pause that has not parked yet, and goes on
// once it has.
TEST_F(RealHost, AStartWaitsForAPausingImportToLetGoOfTheEngine) {
  auto settled = [] {
    const auto state = request("GET", "/v1/recording").json_body().value("state", "");
    return state == "idle" || state == "broken";
  };
  ASSERT_TRUE(test::eventually(settled));
  // No job of the earlier tests still runs: their workers own the flags.
  const json listed = request("GET", "/v1/jobs").json_body();
  for (const auto& job : listed.value("jobs", json::array())) finished_job(job["id"]);
  auto manager = app_->ctx->states().get<jobs::JobManager>();
  ASSERT_TRUE(manager);
  auto& import = manager->worker_control()->of(jobs::JobKind::Import);
  import.pause_requested = true;  // what a pausing import's worker shows until it parks
  const fs::path log_file = home_->app_data() / "logs" / "Corvane Pro.log";
  auto logged = [&](const std::string& line) {
    return test::eventually([&] { return read_file(log_file).value_or("").find(line) != std::string::npos; });
  };
  auto start = request("POST", "/v1/recording/start", R"({"consent_attested":true})");
  ASSERT_EQ(start.status, 200) << start.body;
  const bool waited = logged(
      "wait_for_local_engine_idle: in-flight job not yet drained (import_pause=true retr_pause=false cancel=false); "
      "waiting up to 60s");
  EXPECT_EQ(request("GET", "/v1/recording").json_body().value("state", ""), "starting");
  import.parked = true;
  EXPECT_TRUE(waited);
  EXPECT_TRUE(logged("wait_for_local_engine_idle: drained, recording can start"));
  // Then the start itself runs: with no sound server it fails for its own reason.
  json status;
  ASSERT_TRUE(test::eventually([&] {
    status = request("GET", "/v1/recording").json_body();
    return settled() && status["last_error"].is_string();
  }));
  EXPECT_EQ(status["last_error"].get<std::string>().find("in progress"), std::string::npos) << status.dump();
  import.pause_requested = false;
  import.parked = false;
}

TEST_F(RealHost, DevicesWithoutASoundServerNameIt) {
  auto r = request("GET", "/v1/devices");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.code(), "service_unavailable");
  EXPECT_NE(r.message().find("sound server"), std::string::npos) << r.body;
}

TEST_F(RealHost, ASummaryWithNoSettingsSaysWhichIsMissing) {
  auto r = request("POST", "/v1/meetings/walk/summary/regenerate", "{}");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.code(), "summary_not_configured");
  EXPECT_EQ(r.message().rfind("no summary provider is set up yet: choose one in Corvane Pro > Settings > Summaries", 0), 0u)
      << r.body;
  // A provider named in the request still needs a model from somewhere.
  EXPECT_EQ(request("POST", "/v1/meetings/walk/summary/regenerate", R"({"model":"openai"})").message().rfind(
                "no summary model is set up yet", 0),
            0u);
}

// Control of a job that already ended is refused with its state, never
// answered as done.
TEST_F(RealHost, AFinishedJobRefusesControlWithItsState) {
  auto import = request("POST", "/v1/jobs/import?filename=quiet.wav", silent_wav(), "application/octet-stream");
  ASSERT_EQ(import.status, 202) << import.body;
  const std::string id = import.json_body()["job_id"];
  const std::string ended = finished_job(id).value("state", "");
  ASSERT_FALSE(ended.empty());
  auto r = request("POST", "/v1/jobs/" + id + "/cancel");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.code(), "job_finished");
  EXPECT_EQ(r.message(), "job " + id + " has already ended (" + ended + "); it cannot be cancelled");
  // Imports are never paused through the API: that refusal comes first.
  EXPECT_EQ(request("POST", "/v1/jobs/" + id + "/pause").code(), "import_not_pausable");
  EXPECT_EQ(request("GET", "/v1/jobs/" + id).json_body()["state"], ended) << "nothing changed";

  // A diarization job may be paused and resumed while it runs; once it
  // ended, neither is done (here: of the imported meeting).
  const json imported = request("GET", "/v1/jobs/" + id).json_body();
  ASSERT_TRUE(imported["meeting_id"].is_string()) << imported.dump();
  auto queued = request("POST", "/v1/jobs/diarization", json({{"meeting_id", imported["meeting_id"]}}).dump());
  ASSERT_EQ(queued.status, 200) << queued.body;
  const std::string diarization = queued.json_body()["job_id"];
  const std::string over = finished_job(diarization).value("state", "");
  ASSERT_FALSE(over.empty());
  for (const auto& [action, verb] : std::vector<std::pair<std::string, std::string>>{
           {"pause", "paused"}, {"resume", "resumed"}, {"cancel", "cancelled"}}) {
    auto refused = request("POST", "/v1/jobs/" + diarization + "/" + action);
    EXPECT_EQ(refused.status, 409) << action << " " << refused.body;
    EXPECT_EQ(refused.message(), "job " + diarization + " has already ended (" + over + "); it cannot be " + verb)
        << action;
  }
  EXPECT_EQ(request("GET", "/v1/jobs/" + diarization).json_body()["state"], over) << "nothing changed";
}

TEST_F(RealHost, SpeakerLabelsNameOnlyTheMeetingsSpeakers) {
  auto enabled = request("PUT", "/v1/config/diarization", R"({"enabled":true})");
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  auto db = service()->db();
  ASSERT_TRUE(db->exec("INSERT INTO meeting_speakers (meeting_id, source_cluster_key, placeholder_label, created_at, "
                       "updated_at) VALUES ('labelled', 'SPEAKER_00', 'Speaker 1', '2026-01-01T00:00:00+00:00', "
                       "'2026-01-01T00:00:00+00:00')")
                  .ok());
  auto label = [&] {
    auto row = db->query_one("SELECT placeholder_label FROM meeting_speakers WHERE meeting_id = 'labelled'");
    return row.ok() && *row ? (*row)->text("placeholder_label").value_or("") : std::string();
  };
  auto unknown = request("PUT", "/v1/meetings/labelled/speaker-labels",
                         R"({"labels":{"SPEAKER_00":"Ana","SPEAKER_09":"Bo"}})");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(unknown.message(), "no speaker with key 'SPEAKER_09' in meeting labelled");
  EXPECT_EQ(label(), "Speaker 1") << "all labels or none";
  auto named = request("PUT", "/v1/meetings/labelled/speaker-labels", R"({"labels":{"SPEAKER_00":"Ana"}})");
  EXPECT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(label(), "Ana");
}

// Eight imports asked for through the API end (failed: too short for
// speech) and keep their uploads for a retry. Grown to almost 2 GiB each
// (sparse: no disk) and taken up again by a restarted gateway they hold
// nearly 16 GiB of the 20 GiB budget, where an mp4 is first reserved at
// 6 GiB: it still gets in, and the longest-kept upload gives way.
TEST_F(RealHost, KeptUploadsOfEndedImportsGiveWayToANewOne) {
  constexpr std::uint64_t kKeptBytes = (2ULL << 30) - (1ULL << 20);
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    // Four tenths of the 250 ms that speech detection needs. Three imports
    // run at once: the others wait for a slot.
    Answer r;
    ASSERT_TRUE(test::eventually([&] {
      r = request("POST", "/v1/jobs/import?filename=short-" + std::to_string(i) + ".wav", silent_wav(1600),
                  "application/octet-stream");
      return r.status != 429;
    }));
    ASSERT_EQ(r.status, 202) << r.body;
    ids.push_back(r.json_body()["job_id"]);
  }
  for (const auto& id : ids) ASSERT_EQ(finished_job(id).value("state", ""), "failed") << id;
  ASSERT_TRUE(test::eventually([] { return service()->current_state()->imports->active() == 0; }));
  std::map<std::string, fs::path> uploads;
  auto jobs = service()->current_state()->host().fetch_jobs();
  ASSERT_TRUE(jobs);
  for (const auto& j : *jobs)
    if (j.retry_manifest)
      if (const auto* p = std::get_if<jobs::ImportParams>(&*j.retry_manifest)) uploads[j.id] = p->source_path;
  const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(fs::exists(uploads[ids[i]])) << ids[i] << " kept no upload";
    fs::resize_file(uploads[ids[i]], kKeptBytes);
    fs::last_write_time(uploads[ids[i]], an_hour_ago + std::chrono::seconds(i));
  }
  ASSERT_TRUE(call("set_api_enabled", {{"enabled", false}}).ok);
  ASSERT_TRUE(call("set_api_enabled", {{"enabled", true}}).ok);
  ASSERT_TRUE(test::eventually([] { return request("GET", "/health").status == 200; }));
  ASSERT_GE(service()->current_state()->imports->reserved_bytes(), 8 * kKeptBytes);

  const fs::path mp4 = home_->home() / "tenth.mp4";
  auto made = test::run_process({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                 "anullsrc=r=16000:cl=mono", "-t", "0.1", "-c:a", "aac", mp4.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::ifstream in(mp4, std::ios::binary);
  auto r = request("POST", "/v1/jobs/import?filename=tenth.mp4", std::string(std::istreambuf_iterator<char>(in), {}),
                   "application/octet-stream");
  ASSERT_EQ(r.status, 202) << r.body;
  std::vector<std::string> still_kept;
  for (const auto& id : ids)
    if (fs::exists(uploads[id])) still_kept.push_back(id);
  EXPECT_EQ(still_kept, std::vector<std::string>(ids.begin() + 1, ids.end()));
  auto retry = request("POST", "/v1/jobs/" + ids[0] + "/retry", "{}");
  EXPECT_EQ(retry.status, 409) << retry.body;
  EXPECT_EQ(retry.code(), "source_gone");
  finished_job(r.json_body()["job_id"]);
}

// A request whose body's framing the gateway does not decode is refused
// and its connection closed, so that a request hidden after it in the same
// write never runs: here a DELETE with a key that may delete. Sent through a
// raw socket to the program's own listener; the same pair with a framing
// the gateway does read serves both requests.
TEST_F(RealHost, ARequestHiddenBehindAnUndecodedTransferCodingNeverRuns) {
  auto db = service()->db();
  ASSERT_TRUE(db);
  const auto port = static_cast<std::uint16_t>(std::stoi(base_.substr(base_.rfind(':') + 1)));
  const std::string host = "Host: 127.0.0.1\r\n";
  auto exchange = [&](const std::string& meeting, const std::string& first) {
    EXPECT_TRUE(db->exec("INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?, 'Hidden', "
                         "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
                         {meeting})
                    .ok());
    const std::string hidden = "DELETE /v1/meetings/" + meeting + " HTTP/1.1\r\n" + host +
                               "Authorization: Bearer " + token_ + "\r\nConnection: close\r\n\r\n";
    const int fd = connect_to(port);
    EXPECT_GE(fd, 0);
    const std::string both = first + hidden;
    EXPECT_EQ(::send(fd, both.data(), both.size(), MSG_NOSIGNAL), static_cast<ssize_t>(both.size()));
    auto [answers, closed] = read_until_closed(fd, 30000);
    ::close(fd);
    EXPECT_TRUE(closed) << answers;
    return answers;
  };
  auto answers_in = [](const std::string& data) {
    std::size_t n = 0;
    for (auto at = data.find("HTTP/1.1 "); at != std::string::npos; at = data.find("HTTP/1.1 ", at + 1)) ++n;
    return n;
  };
  auto still_there = [&](const std::string& meeting) {
    auto row = db->query_one("SELECT id FROM meetings WHERE id = ?", {meeting});
    return row.ok() && *row;
  };
  const std::pair<std::string, std::string> smuggled[] = {
      {"hidden-xchunked", "POST /v1/whoami HTTP/1.1\r\n" + host + "Transfer-Encoding: xchunked\r\nContent-Length: 0\r\n\r\n"},
      {"hidden-http10", "POST /v1/whoami HTTP/1.0\r\n" + host +
                            "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
  };
  for (const auto& [meeting, first] : smuggled) {
    const std::string answers = exchange(meeting, first);
    EXPECT_EQ(answers.rfind("HTTP/1.1 400", 0), 0u) << meeting << ": " << answers;
    EXPECT_EQ(answers_in(answers), 1u) << meeting << ": " << answers;
    EXPECT_TRUE(still_there(meeting)) << meeting << ": the hidden DELETE ran";
  }
  const std::string served = exchange("hidden-chunked", "POST /v1/whoami HTTP/1.1\r\n" + host +
                                                              "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  EXPECT_EQ(answers_in(served), 2u) << served;
  EXPECT_FALSE(still_there("hidden-chunked")) << served;
}

// A meeting whose folder holds a file that cannot be deleted: its rows go,
// the answer says so, where what is left lies, and that asking again is of
// no use (it would find no meeting); the folder keeps its metadata.json,
// with the deletion mark, so that nothing brings the meeting back.
TEST_F(RealHost, ADeleteWhoseFolderOutlivesItsMeetingSaysWhatIsLeftAndWhere) {
  auto db = service()->db();
  ASSERT_TRUE(db);
  const fs::path folder = service()->current_state()->host().recordings_root() / "Stuck_2026-01-01_10-00";
  fs::create_directories(folder / "held");
  std::ofstream(folder / "metadata.json") << R"({"version":"1.0","meeting_id":"stuck","title":"Stuck"})";
  const fs::path held = folder / "held" / "audio.wav";
  std::ofstream(held) << "RIFF";
  ASSERT_TRUE(db->exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('stuck', 'Stuck', "
                       "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', ?)",
                       {folder.string()})
                  .ok());
  std::optional<test::UndeletableFile> stays(std::in_place, held);
  ASSERT_TRUE(stays->ok()) << held << " could not be made undeletable";
  auto r = request("DELETE", "/v1/meetings/stuck?delete_files=true");
  stays.reset();
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.code(), "folder_left") << r.body;
  EXPECT_EQ(r.json_body()["error"]["retryable"], false) << r.body;
  EXPECT_NE(r.message().find("meeting stuck was deleted, but its recording folder could not be removed ("),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.message().find("what is left of it is in " + folder.string() + ": remove that folder yourself"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(request("GET", "/v1/meetings/stuck").status, 404);
  EXPECT_EQ(request("DELETE", "/v1/meetings/stuck?delete_files=true").status, 404);
  ASSERT_TRUE(fs::exists(held));
  const json metadata = json::parse(read_file(folder / "metadata.json").value_or(""), nullptr, false);
  EXPECT_TRUE(metadata.is_object() && metadata["deleted_at"].is_string()) << metadata.dump();
  fs::remove_all(folder);
}

// A cancelled import's upload is removed with its cancellation; it does not
// wait on disk for the budget to need its room or for the next start.
TEST_F(RealHost, ACancelledImportTakesItsUploadWithIt) {
  const json listed = request("GET", "/v1/jobs").json_body();
  for (const auto& job : listed.value("jobs", json::array())) finished_job(job["id"]);
  // A retranscription holds the batch slot: the import waits for it, so that
  // the cancellation finds it at work whatever the machine's speed.
  ASSERT_TRUE(audio::capture::try_acquire_batch_slot(jobs::BatchJobKind::Retranscription));
  auto r = request("POST", "/v1/jobs/import?filename=cancelled.wav", silent_wav(), "application/octet-stream");
  ASSERT_EQ(r.status, 202) << r.body;
  const std::string id = r.json_body()["job_id"];
  fs::path upload;
  if (auto job = service()->current_state()->host().fetch_job(id); job && *job && (*job)->retry_manifest)
    if (const auto* p = std::get_if<jobs::ImportParams>(&*(*job)->retry_manifest)) upload = p->source_path;
  ASSERT_FALSE(upload.empty());
  EXPECT_TRUE(fs::exists(upload));
  const auto cancelled = request("POST", "/v1/jobs/" + id + "/cancel");
  EXPECT_LT(cancelled.status, 300) << cancelled.body;
  audio::capture::release_batch_slot(jobs::BatchJobKind::Retranscription);
  EXPECT_EQ(finished_job(id).value("state", ""), "cancelled");
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(upload); })) << upload << " stayed";
  EXPECT_FALSE(service()->current_state()->imports->has_claim(id));
}

// Arming meeting detection's automatic recording start needs the record
// scope whatever form the body takes: the record's array form (its members
// by position) included. What is refused leaves the saved file as it was.
TEST_F(RealHost, ArmingAutoRecordNeedsTheRecordScopeInEveryBodyForm) {
  auto db = service()->db();
  ASSERT_TRUE(db);
  auto writer = mint_consumer_credential(*db, "config-writer", "config-writer-client", {Scope::Read, Scope::Write},
                                         ConsumerKind::Key, Reach::Computer, std::nullopt);
  ASSERT_TRUE(writer.ok()) << writer.error().message;
  ASSERT_TRUE(db->exec("UPDATE gateway_consumers SET enabled = 1 WHERE id = 'config-writer'").ok());
  auto armed = [] {
    return request("GET", "/v1/config/meeting-detection").json_body()["config"]["auto_record_start_enabled"];
  };
  ASSERT_EQ(armed(), false);
  const std::string as_object =
      R"({"enabled":true,"ignored_apps":[],"check_interval_seconds":5,"show_notifications":true,)"
      R"("auto_record_start_enabled":true,"auto_record_end_enabled":false,"auto_record_start_delay_seconds":10,)"
      R"("auto_record_end_delay_seconds":30})";
  const std::string as_array = R"([true,[],5,true,true,false,10,30])";
  for (const auto& body : {as_object, as_array}) {
    auto refused = request_as(writer->token, "PUT", "/v1/config/meeting-detection", body);
    EXPECT_EQ(refused.status, 403) << body << ": " << refused.body;
    EXPECT_EQ(refused.message(), "arming meeting-detection auto-record requires the Record scope") << body;
    EXPECT_EQ(armed(), false) << body;
  }
  // A body that does not decode is refused as such, before the guard, and
  // arms nothing.
  struct Malformed {
    std::string body, message;
  };
  for (const auto& m : std::vector<Malformed>{
           {R"({"auto_record_start_enabled":true})", "missing field `enabled`"},
           {as_object.substr(0, as_object.size() - 1) + R"(,"armed_by":"agent"})", "unknown field `armed_by`"},
           {R"([true,[],5,true,true])", ""},
           {R"([true,[],5,true,true,false,10,"30"])", ""},
       }) {
    auto refused = request_as(writer->token, "PUT", "/v1/config/meeting-detection", m.body);
    EXPECT_EQ(refused.status, 422) << m.body << ": " << refused.body;
    EXPECT_EQ(refused.message().rfind(m.message, 0), 0u) << m.body << ": " << refused.body;
    EXPECT_EQ(armed(), false) << m.body;
  }
  // The same array from a caller with the record scope arms it; turning it
  // off again needs no record scope.
  auto put = request("PUT", "/v1/config/meeting-detection", as_array);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(armed(), true);
  EXPECT_EQ(request_as(writer->token, "PUT", "/v1/config/meeting-detection", R"([true,[],5,true,false,false,10,30])")
                .status,
            200);
  EXPECT_EQ(armed(), false);
}

// The replace bodies are the sections' request records: a member a record
// does not name is refused, and the diarization section takes its switch
// under the name the desktop's effective view gives it too.
TEST_F(RealHost, ReplaceBodiesAreTheSectionsRequestRecords) {
  struct Case {
    const char* section;
    const char* body;
    const char* message;
  };
  const Case refused[] = {
      {"audio-player", R"({"config": 5, "enabled": true})", "unknown field `config`, expected `enabled`"},
      {"diarization", R"({"enabled": true, "preferenceEnabled": true})", "duplicate field `enabled`"},
      {"diarization", R"({"enabled": true, "extra": 1})",
       "unknown field `extra`, expected one of `enabled`, `effectivelyEnabled`, `configured`"},
      {"initial-prompt", R"({"enabled": true, "default_prompt": "", "extra": 1})",
       "unknown field `extra`, expected `enabled` or `default_prompt`"},
      {"audio-player", R"({"enabled": true, "enabled": false})", "duplicate field `enabled`"},
      {"custom-words", R"({"enabled": true, "matching_threshold": 0.3, "words": [{"word": "a", "word": "b"}]})",
       "duplicate field `word`"},
  };
  for (const auto& c : refused) {
    auto r = request("PUT", std::string("/v1/config/") + c.section, std::string(c.body));
    EXPECT_EQ(r.status, 422) << c.section << " " << c.body << ": " << r.body;
    EXPECT_EQ(r.message(), c.message) << c.section << " " << c.body;
  }
  for (bool on : {false, true}) {
    const std::string body = std::string(R"({"preferenceEnabled": )") + (on ? "true" : "false") +
                             R"(, "effectivelyEnabled": )" + (on ? "false" : "true") + R"(, "configured": null})";
    auto put = request("PUT", "/v1/config/diarization", body);
    ASSERT_EQ(put.status, 200) << body << ": " << put.body;
    EXPECT_EQ(put.json_body()["config"], json({{"enabled", on}})) << put.body;
    EXPECT_EQ(request("GET", "/v1/config/diarization").json_body()["config"], json({{"enabled", on}}));
  }
}

}  // namespace
