// The control routes over a real gateway: recording control, jobs,
// configuration sections, devices, models, and the pairing poll's binding to
// the requesting address.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "gateway/pairing.hpp"
#include "gateway/runtime_state.hpp"
#include "routes_fixture.hpp"

using namespace corvane;
using namespace corvane::gateway;
using namespace corvane::gateway::testutil;
using nlohmann::json;

namespace {

// One gateway environment serves the whole suite and holds the four keys, while the scripted part
// of its fake host is reset before each test. Tests set values on the fake, send HTTP requests
// with a key, compare the answer, and read the calls the fake recorded through calls_snapshot().
class ControlRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new RoutesEnv();
    env_->start();
    // The reader and writer keys each hold a single scope, so a refusal can be pinned on the
    // missing one. The recorder key also reads.
    reader_ = env_->mint("reader", {Scope::Read});
    writer_ = env_->mint("writer", {Scope::Write});
    recorder_ = env_->mint("recorder", {Scope::Record, Scope::Read});
    scoped_ = env_->mint("scoped", {Scope::Read, Scope::Write});
    // The limit is set by consumer name, so it must match the name given to mint(). This key holds
    // both Read and Write, so when it is refused a job below, the cause is the meeting limit and
    // not a missing scope.
    env_->scope_consumer("scoped", "m1");
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  // Only what is listed here is reset. recordings_folder, config_section, devices and the recorded
  // calls carry over between tests, so a test sets the ones it needs, restores the folder itself,
  // and checks just the last recorded call.
  void SetUp() override {
    auto& f = *env_->fake;
    f.recording_snapshot = {};
    f.start_error.reset();
    f.stop_error.reset();
    f.pause_error.reset();
    f.stop_outcome = {};
    f.jobs.clear();
    f.job_action_error.reset();
    f.job_action_result.reset();
    f.submit_error.reset();
    f.config_error.reset();
    f.models_error.reset();
  }
  // Builds a job with fixed values; state, error, progress and retry manifest keep their defaults
  // until a test sets them. A job without a meeting is made by passing std::nullopt.
  static jobs::JobSnapshot job(const std::string& id, jobs::JobKind kind, std::optional<std::string> meeting) {
    jobs::JobSnapshot s;
    s.id = id;
    s.kind = kind;
    s.meeting_id = std::move(meeting);
    s.display_title = "Job " + id;
    s.provider = "localWhisper";
    // The milliseconds matter: the jobs test expects this exact text back, so parsing and
    // formatting must both keep them.
    s.created_at = *jobs::parse_timestamp("2025-03-04T09:15:02.250Z");
    return s;
  }
  static RoutesEnv* env_;
  static std::string reader_, writer_, recorder_, scoped_;
};
// Static members that are not inline need a definition outside the class. The keys stay empty
// until SetUpTestSuite fills them.
RoutesEnv* ControlRoutes::env_ = nullptr;
std::string ControlRoutes::reader_, ControlRoutes::writer_, ControlRoutes::recorder_, ControlRoutes::scoped_;

TEST_F(ControlRoutes, RecordingStateStartAndStop) {
  // Comparing the body as text also pins the member order and that absent values are written as
  // null, not left out.
  EXPECT_EQ(env_->get("/v1/recording", reader_).body, R"({"state":"idle","active_meeting_id":null,"last_error":null})");
  // Error texts lose their paths, a home folder's too (the recorder's own states: tests/gateway_host).
  env_->fake->recording_snapshot.last_error = "Failed to open /home/ana/my recordings/x.wav now";
  // The folder name holds a space, so the path cannot simply end or begin at a blank:
  // "/home/ana/my recordings/x.wav now" must become "x.wav now", with the trailing word kept.
  EXPECT_EQ(env_->get("/v1/recording", reader_).body,
            R"({"state":"idle","active_meeting_id":null,"last_error":"Failed to open x.wav now"})");
  // A meeting folder is named after its meeting's title: what the recording
  // met names it "the meeting folder" for every caller, a caller scoped to
  // other meetings included.
  const auto kept_root = env_->fake->recordings_folder;
  const std::filesystem::path root = "/home/ana/Music/corvane-recordings";
  env_->fake->recordings_folder = root;
  // The folder name has spaces and parentheses, inside a text that has parentheses of its own.
  // Only the part up to the meeting folder is replaced; the file name and the system error after
  // it must survive.
  env_->fake->recording_snapshot.last_error =
      "Corvane couldn't write the transcript files of this meeting. Check the recordings folder and free space. "
      "(write " + (root / "FullA (2)_2026-12-30_16-57" / "metadata.json").string() +
      ": No space left on device (os error 28))";
  for (const auto& key : {reader_, scoped_})
    EXPECT_EQ(env_->get("/v1/recording", key).json()["last_error"],
              "Corvane couldn't write the transcript files of this meeting. Check the recordings folder and free "
              "space. (write the meeting folder/metadata.json: No space left on device (os error 28))");
  // SetUp does not reset this folder, so leaving it changed would reach the later tests.
  env_->fake->recordings_folder = kept_root;
  // The live meeting only for callers whose scope covers it.
  env_->fake->recording_snapshot = {"recording", "meeting-9", std::nullopt, true};
  EXPECT_EQ(env_->get("/v1/recording", reader_).json()["active_meeting_id"], "meeting-9");
  // This key covers only m1, so meeting-9 is shown to it as null.
  EXPECT_EQ(env_->get("/v1/recording", scoped_).json()["active_meeting_id"], nullptr);
  // Start: answered "starting" with the new meeting once the owner granted it.
  auto started = env_->call("POST", "/v1/recording/start", recorder_, R"({"meeting_name": "Sync"})");
  EXPECT_EQ(started.body, R"({"state":"starting","active_meeting_id":"meeting-1700000000000","last_error":null})");
  EXPECT_EQ(env_->fake->calls_snapshot().back(), "recording.start Sync -") << "no client name for a local caller";
  // The attestation may be left out, as in the start above, but an explicit false is refused with
  // its own message. A string in its place is a malformed body and gives 422.
  EXPECT_EQ(env_->call("POST", "/v1/recording/start", recorder_, R"({"consent_attested": false})").message(),
            "consent_attested must be true to start a recording");
  EXPECT_EQ(env_->call("POST", "/v1/recording/start", recorder_, R"({"consent_attested": "yes"})").status, 422);
  EXPECT_EQ(env_->call("POST", "/v1/recording/start", reader_, "{}").code(), "insufficient_scope");
  // The error stays set until it is replaced, so the starts that are meant to be judged on scope
  // or body come before it. The device name carried by the error ends up in the message.
  env_->fake->start_error = RecordingControlError{RecordingControlError::Kind::DeviceNotFound, "USB Mic"};
  EXPECT_EQ(env_->call("POST", "/v1/recording/start", recorder_, "{}").message(),
            "requested audio device not found: USB Mic");
  env_->fake->start_error = RecordingControlError{RecordingControlError::Kind::Conflict, "Recording already in progress"};
  auto conflict = env_->call("POST", "/v1/recording/start", recorder_, "{}");
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.json()["error"]["retryable"], true);
  // Stop: the claimed capture session, or nothing to stop.
  env_->fake->stop_outcome = {true, std::string("cs-00000000-0000-4000-8000-000000000001")};
  auto stop = env_->call("POST", "/v1/recording/stop?session=cs-00000000-0000-4000-8000-000000000001", recorder_);
  // The answer joins two sources: meeting-9 still comes from the recording snapshot set earlier,
  // the capture session from stop_outcome.
  EXPECT_EQ(stop.body, R"({"state":"stopping","active_meeting_id":"meeting-9",)"
                       R"("capture_session":"cs-00000000-0000-4000-8000-000000000001","last_error":null})");
  env_->fake->stop_outcome = {};
  // The snapshot has to be cleared along with the outcome, as it would otherwise still describe a
  // recording of meeting-9 when idle is expected.
  env_->fake->recording_snapshot = {};
  EXPECT_EQ(env_->call("POST", "/v1/recording/stop", recorder_).body,
            R"({"state":"idle","active_meeting_id":null,"capture_session":null,"last_error":null})");
  env_->fake->pause_error = RecordingControlError{RecordingControlError::Kind::Conflict, "Recording is already paused"};
  EXPECT_EQ(env_->call("POST", "/v1/recording/pause", recorder_).message(), "Recording is already paused");
  env_->fake->pause_error.reset();
  EXPECT_EQ(env_->call("POST", "/v1/recording/resume", recorder_).json()["state"], "recording");
}

TEST_F(ControlRoutes, JobsWithinTheMeetingScope) {
  // The three jobs cover the cases of the meeting limit: one in m1, one in m2, and one with no
  // meeting at all.
  auto failed_import = job("j-import", jobs::JobKind::Import, "m2");
  failed_import.state = jobs::JobState::Failed;
  failed_import.error = "Failed to open D:\\Recordings\\team call.m4a";
  // The retry below expects source_gone, so this path must not exist on the machine running the
  // test. In the listing it is cut to its file name.
  failed_import.retry_manifest = jobs::ImportParams{"/gone/upload.wav", "Upload", std::nullopt, std::nullopt, "groq"};
  failed_import.progress = 0.1f;
  env_->fake->jobs = {job("j-dia", jobs::JobKind::Diarization, "m1"), failed_import,
                      job("j-free", jobs::JobKind::Retranscription, std::nullopt)};
  auto reply = env_->get("/v1/jobs", reader_);
  auto list = reply.json()["jobs"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1]["error"], "Failed to open team call.m4a");
  // The manifest keeps its own member order.
  EXPECT_NE(reply.body.find(
                R"("retry_manifest":{"kind":"import","sourcePath":"upload.wav","title":"Upload","language":null,"model":null,"provider":"groq"})"),
            std::string::npos)
      << reply.body;
  // The progress is a float. Widened plainly to double, 0.1f would print as 0.10000000149011612,
  // so it has to be written in its short form.
  EXPECT_EQ(list[1]["progress"].dump(), "0.1");
  EXPECT_EQ(list[0]["created_at"], "2025-03-04T09:15:02.250Z");
  // Pins the number of members in a job's answer; adding or dropping a field means changing this
  // count.
  EXPECT_EQ(list[0].size(), 20u);
  // A scoped caller sees its meeting's jobs only; others answer like unknown ids.
  auto mine = env_->get("/v1/jobs", scoped_).json()["jobs"];
  // Both other jobs are left out: j-import belongs to m2, and j-free has no meeting that the limit
  // could cover.
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["id"], "j-dia");
  EXPECT_EQ(env_->get("/v1/jobs/j-free", scoped_).status, 404);
  EXPECT_EQ(env_->get("/v1/jobs/j-free", reader_).status, 200);
  EXPECT_EQ(env_->call("POST", "/v1/jobs/j-import/cancel", scoped_).status, 404);
  // Imports are not paused through the API; a vanished upload cannot be retried.
  auto pause = env_->call("POST", "/v1/jobs/j-import/pause", writer_);
  EXPECT_EQ(pause.code(), "import_not_pausable");
  EXPECT_EQ(pause.message(), "imports cannot be paused via the API; cancel the import and re-submit it instead");
  EXPECT_EQ(env_->call("POST", "/v1/jobs/j-import/retry", writer_).code(), "source_gone");
  auto cancel = env_->call("POST", "/v1/jobs/j-import/cancel", writer_);
  EXPECT_EQ(cancel.status, 200);
  EXPECT_TRUE(cancel.body.empty());
  EXPECT_EQ(env_->call("POST", "/v1/jobs/none/cancel", writer_).status, 404);
  // A diarization retry names its meeting; the host's refusal texts keep their codes.
  env_->fake->job_action_result = "j-new";
  EXPECT_EQ(env_->call("POST", "/v1/jobs/j-dia/retry", writer_).body, R"({"job_id":"j-new"})");
  // The request names only the job, so the m1 at the end has to come from the stored job itself.
  EXPECT_EQ(env_->fake->calls_snapshot().back(), "job_action j-dia 4 m1");
  // The refusal is built from the message text alone, so the 409 and the code recording_active
  // below depend on this wording. job_action_result still holds j-new, which means the error has
  // to win over a result.
  env_->fake->job_action_error = host_refusal_from_message(
      "Cannot resume while a recording is starting, active, or stopping. Wait for the recording to finish saving, "
      "then resume.");
  auto resume = env_->call("POST", "/v1/jobs/j-dia/resume", writer_);
  EXPECT_EQ(resume.status, 409);
  EXPECT_EQ(resume.code(), "recording_active");
}

TEST_F(ControlRoutes, DiarizationSubmission) {
  auto ok = env_->call("POST", "/v1/jobs/diarization", writer_, R"({"meeting_id": "m1", "speaker_count": 3})");
  EXPECT_EQ(ok.body, R"({"job_id":"00000000-0000-4000-8000-000000000001"})");
  // The usage event is the last call recorded, so it follows the submission to the host.
  EXPECT_EQ(env_->fake->calls_snapshot().back(), "capture_usage_event agent_job_created");
  // By position too, the optional count given as null.
  EXPECT_EQ(env_->call("POST", "/v1/jobs/diarization", writer_, R"(["m1", null])").status, 200);
  // In the array form the count's place must be filled, if only with null: ["m1", null] passes
  // above, ["m1"] does not. In the object form speaker_count may be left out, but meeting_id may
  // not.
  for (const char* bad :
       {R"({"meeting_id": "m1", "speaker_count": -1})", R"({"meeting_id": "m1", "speaker_count": 2.5})",
        R"({"speaker_count": 2})", R"(["m1"])", R"(["m1", -1])"})
    EXPECT_EQ(env_->call("POST", "/v1/jobs/diarization", writer_, std::string(bad)).status, 422) << bad;
  // The body is well formed and the key may write, so the 404 comes from m2 lying outside its
  // meetings.
  EXPECT_EQ(env_->call("POST", "/v1/jobs/diarization", scoped_, R"({"meeting_id": "m2"})").status, 404);
  env_->fake->submit_error = host_refusal_from_message("invalid meetingId");
  EXPECT_EQ(env_->call("POST", "/v1/jobs/diarization", writer_, R"({"meeting_id": "a b"})").message(),
            "invalid meetingId");
}

TEST_F(ControlRoutes, ConfigurationSections) {
  // The members are out of alphabetical order on purpose, because the answer is expected sorted at
  // both levels. Withholding goes by member name at any depth and whatever the value's type, so
  // the number under "token" is hidden too, while a plain "key" is shown.
  env_->fake->config_section = nlohmann::ordered_json::parse(
      R"({"z": 1, "api_key": "s", "nested": {"token": 2, "a": [1], "signingKey": "k"}, "key": "shown"})");
  auto read = env_->get("/v1/config/vad", reader_);
  EXPECT_EQ(read.body,
            R"({"section":"vad","config":{"api_key":"[withheld]","key":"shown","nested":{"a":[1],)"
            R"("signingKey":"[withheld]","token":"[withheld]"},"z":1},)"
            R"("withheld":["api_key","nested.signingKey","nested.token"]})");
  // Section names are case-sensitive: "vad" was just read, "VAD" is unknown.
  auto unknown = env_->get("/v1/config/VAD", reader_);
  EXPECT_EQ(unknown.status, 422);
  EXPECT_EQ(unknown.message(),
            "unknown config section 'VAD'; valid sections: vad, diarization, speaker-identification, meeting-detection, "
            "global-shortcut, audio-player, custom-words, initial-prompt");
  // A read's answer can be sent back whole; the answer is what the host stored.
  env_->fake->config_section = nlohmann::ordered_json::parse(R"({"enabled": true})");
  auto put = env_->call("PUT", "/v1/config/audio-player", writer_,
                        R"({"section": "audio-player", "config": {"enabled": true}, "withheld": []})",
                        {"Content-Type: text/plain"});
  EXPECT_EQ(put.body, R"({"section":"audio-player","config":{"enabled":true},"withheld":[]})");
  // Only the inner config object reaches the host; the surrounding section and withheld members
  // are stripped. The text/plain content type does not stop the body from being read as JSON.
  EXPECT_EQ(env_->fake->calls_snapshot().back(), R"(replace_config_section audio-player {"enabled":true})");
  // A write replaces the whole section instead of merging into it, so a missing field is refused
  // rather than filled from the stored value.
  EXPECT_EQ(env_->call("PUT", "/v1/config/global-shortcut", writer_, R"({"enabled": true})").message(),
            "full-object-replace: missing required field 'custom_shortcut'");
  EXPECT_EQ(env_->call("PUT", "/v1/config/global-shortcut", writer_, "[]").message(),
            "config body must be a JSON object");
  // Text after a complete JSON object makes the whole body invalid.
  EXPECT_EQ(env_->call("PUT", "/v1/config/vad", writer_, "{} x").status, 422);
  // Arming automatic recording needs the record scope.
  env_->fake->config_section = nlohmann::ordered_json::parse(R"({"auto_record_start_enabled": false})");
  // The stored value is false and the body sets auto_record_start_enabled to true, which is the
  // change that counts as arming. The writer key has Write only.
  auto arm = env_->call("PUT", "/v1/config/meeting-detection", writer_,
                        R"({"enabled":true,"ignored_apps":[],"check_interval_seconds":5,"show_notifications":true,)"
                        R"("auto_record_start_enabled":true,"auto_record_end_enabled":false,)"
                        R"("auto_record_start_delay_seconds":10,"auto_record_end_delay_seconds":30})");
  EXPECT_EQ(arm.status, 403);
  EXPECT_EQ(arm.message(), "arming meeting-detection auto-record requires the Record scope");
}

// The models the engines list, and the devices without a sound server:
// real_host_test.cpp, over the program's own host.
TEST_F(ControlRoutes, DevicesAndWhoami) {
  // Two devices may share a name and differ only in direction; both must be listed, in the host's
  // order.
  env_->fake->devices = {{"Mic", "Input"}, {"Mic", "Output"}};
  EXPECT_EQ(env_->get("/v1/devices", reader_).body,
            R"({"devices":[{"name":"Mic","device_type":"Input"},{"name":"Mic","device_type":"Output"}]})");
  auto me = env_->get("/v1/whoami", recorder_).json();
  // JSON arrays compare in order, so the scopes must come back in the order they were minted.
  EXPECT_EQ(me["scopes"], json({"record", "read"}));
  EXPECT_EQ(me["server_version"], "1.11.2");
  EXPECT_EQ(me["expires_at"], nullptr);
  EXPECT_TRUE(me["name"].is_string()) << me.dump();
}

// The pairing credential goes only to a poller at the address that filed the
// request; a poll from another (loopback) address learns nothing.
TEST_F(ControlRoutes, PairingCredentialOnlyForTheRequestingAddress) {
  // The row is inserted directly so that the test can choose the address recorded as the
  // requester's.
  env_->exec(
      "INSERT INTO pairing_requests (id, client_name, requested_scopes, status, created_at, peer_ip) VALUES "
      "('p-1', 'laptop', 'read', 'pending', ?, '127.0.0.2')",
      {rfc3339_now()});
  ASSERT_TRUE(approve_pairing(*env_->db, "p-1", {"read"}).ok());
  // A fresh handle for each poll means a new connection, so the source address chosen for one poll
  // cannot carry over to the next.
  auto poll_from = [&](const char* source) {
    HttpResult r;
    CURL* c = curl_easy_init();
    const std::string url = env_->base + "/v1/pair/p-1";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // The "host!" prefix tells libcurl to take the rest as an address or host name, not as an
    // interface name. The gateway then sees that address as the peer.
    curl_easy_setopt(c, CURLOPT_INTERFACE, source);
    // Turns off any proxy set in the environment, since the gateway would then see the proxy's
    // address instead of the chosen one.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_perform(c);
    // If the transfer fails before an answer arrives, the code is 0, so the status checks below
    // fail even though curl_easy_perform's result is not looked at.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_cleanup(c);
    return r;
  };
  // The stranger polls first on purpose: its attempt must not use up the token, which the owner
  // still receives afterwards.
  auto stranger = poll_from("host!127.0.0.1");
  EXPECT_EQ(stranger.status, 404);
  EXPECT_EQ(stranger.body.find("token"), std::string::npos);
  auto owner = poll_from("host!127.0.0.2");
  EXPECT_EQ(owner.status, 200);
  EXPECT_TRUE(json::parse(owner.body).contains("token")) << owner.body;
  // The token is handed out once. The same address polling again gets only the status.
  EXPECT_EQ(json::parse(poll_from("host!127.0.0.2").body), json({{"status", "active"}}));
  // The loopback refusal names no route that does not exist; that path is only a poll.
  auto local = env_->call("POST", "/v1/pair/request", "", R"({"client_name": "x", "scopes": ["read"]})");
  EXPECT_EQ(local.status, 400);
  EXPECT_EQ(local.message().find("/v1/pair/loopback"), std::string::npos) << local.message();
  EXPECT_EQ(env_->get("/v1/pair/loopback").status, 404);
}

}  // namespace
