// corvane-pro against the real CorvanePro, run as a user runs it: the
// program started once with its gateway on, under the test services, with
// a fresh data folder; the commands run with an argument vector or typed
// into a terminal (tmux) for the interactive cases; their text and --json
// output and their exit statuses checked. Before the program starts, its
// MCP client commands connect an AI client (Cursor, in the private home
// folder) next to the user's own entries; the entry they write is then
// started as the client would start it, and after the program ends the
// client is disconnected again.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/atomic_file.hpp"
#include "gateway/config.hpp"
#include "gateway/db.hpp"
#include "gateway/schema.hpp"
#include "gateway/token_store.hpp"
#include "support/background_process.hpp"
#include "support/http_server.hpp"
#include "support/private_pulse.hpp"
#include "support/test_support.hpp"

namespace {

using namespace corvane;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

std::string bin(const char* name) { return (test::bin_dir() / name).string(); }

test::ProcessResult cli(std::vector<std::string> args, int timeout_ms = 60000) {
  args.insert(args.begin(), bin("corvane-pro"));
  return test::run_process(args, {}, timeout_ms);
}

json invoke(const std::string& command, const json& args) {
  auto r = test::run_process({bin("corvane-invoke"), command, args.dump()}, {}, 120000);
  const auto nl = r.out.rfind('\n', r.out.size() >= 2 ? r.out.size() - 2 : 0);
  return json::parse(nl == std::string::npos ? r.out : r.out.substr(nl + 1), nullptr, false);
}

// A terminal: commands typed into an interactive shell inside tmux.
class Terminal {
 public:
  explicit Terminal(const fs::path& dir) : socket_((dir / "tmux.sock").string()) {
    test::run_process({"tmux", "-S", socket_, "new-session", "-d", "-s", "t", "-x", "200", "-y", "50", "bash", "--norc",
                       "--noprofile"});
  }
  ~Terminal() { test::run_process({"tmux", "-S", socket_, "kill-server"}); }
  // Types the command, waits for it to end; its exit status and the screen.
  std::pair<int, std::string> run(const std::string& command) {
    const std::string marker = "DONE" + std::to_string(++count_);
    test::run_process({"tmux", "-S", socket_, "send-keys", "-t", "t", "clear; " + command + "; echo " + marker + "=$?", "Enter"});
    std::string screen;
    eventually(
        [&] {
          screen = test::run_process({"tmux", "-S", socket_, "capture-pane", "-p", "-J", "-t", "t"}).out;
          return screen.find(marker + "=") != std::string::npos && screen.find(marker + "=$?") == std::string::npos;
        },
        60s);
    const auto at = screen.rfind(marker + "=");
    return {at == std::string::npos ? -1 : std::stoi(screen.substr(at + marker.size() + 1)), screen};
  }

 private:
  std::string socket_;
  int count_ = 0;
};

// A client started from the configuration entry, as an AI client starts
// it: the command and arguments of the entry, MCP over its pipes.
class McpClient {
 public:
  McpClient(const std::string& command, const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv{const_cast<char*>(command.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, command.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~McpClient() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    if (from_ >= 0) close(from_);
  }
  json request(int id, const std::string& method, const json& params = json::object()) {
    const std::string line = json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
    (void)::write(to_, line.data(), line.size());
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        json m = json::parse(buffer_.substr(0, nl), nullptr, false);
        buffer_.erase(0, nl + 1);
        if (m.is_object() && m.value("id", json()) == id) return m;
        continue;
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) break;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
    return nullptr;
  }
  int finish() {
    close(to_);
    to_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

class CliEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_SERVICE(test::have_display(), "Xvfb display");
    CORVANE_REQUIRE_SERVICE(test::have_pulseaudio(), "PulseAudio");
    CORVANE_REQUIRE(access("/usr/bin/tmux", X_OK) == 0, "tmux");
  }
};

TEST_F(CliEndToEnd, CommandGroupsMcpServerAndClientInstallAgainstTheRealProgram) {
  test::IsolatedHome home;
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  test::TempDir work;
  const fs::path data = home.app_data();
  const int port = test::free_loopback_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  test::HttpServer hook([](const test::SeenRequest&) { return test::Reply{}; });
  const int hook_port = std::stoi(hook.base().substr(hook.base().rfind(':') + 1));

  // ---- a fresh data folder, made ready the way a user does ----
  ASSERT_EQ(invoke("initialize_fresh_database", json::object()).value("ok", json("missing")), nullptr);
  // Speech to text from a stand-in of a hosted service, so that a recording
  // gets a transcript without a local model.
  test::HttpServer stt([](const test::SeenRequest&) {
    return test::Reply{200, R"({"text":"Let us review the quarterly numbers","segments":[{"text":"Let us review the quarterly numbers","start":0,"end":1.5,"avg_logprob":-0.1}],"words":[]})"};
  });
  ASSERT_TRUE(invoke("api_save_transcript_config",
                     {{"provider", "openai-compatible"}, {"model", "whisper-1"}, {"baseUrl", stt.base()}})
                  .contains("ok"));
  std::string full_token, expiring_token;
  {
    auto db = gateway::GatewayDb::open(data / "meeting_minutes.sqlite");
    ASSERT_TRUE(db);
    ASSERT_TRUE(gateway::ensure_gateway_schema(**db));
    ASSERT_TRUE(gateway::ensure_pairing_claim_schema(**db));
    // The built-in local key, switched on ("Allow the Corvane CLI on this computer").
    auto builtin = gateway::ensure_consumer(**db, std::nullopt, "first-party", "loopback", {gateway::Scope::Read},
                                            gateway::Reach::Computer, gateway::ConsumerKind::FirstParty);
    ASSERT_TRUE(builtin);
    ASSERT_TRUE(write_file_atomically(data / "gateway-token", builtin->raw_token));
    // A key with every scope, kept in a file for --token-file.
    auto full = gateway::mint_consumer_credential(**db, "e2e", "e2e-script",
                                                  {gateway::Scope::Read, gateway::Scope::Record, gateway::Scope::Write,
                                                   gateway::Scope::Delete},
                                                  gateway::ConsumerKind::Key, gateway::Reach::Computer, std::nullopt);
    ASSERT_TRUE(full);
    full_token = full->token;
    // A key that ends in nine days and some hours, which the doctor warns about
    // as "9 day(s)" however soon or late the doctor runs after this.
    auto expiring = gateway::mint_consumer_credential(**db, "e2e-expiring", "Nightly export", {gateway::Scope::Read},
                                                      gateway::ConsumerKind::Key, gateway::Reach::Computer,
                                                      std::chrono::hours(24 * 10 - 6));
    ASSERT_TRUE(expiring);
    expiring_token = expiring->token;
    ASSERT_TRUE((*db)->exec("UPDATE gateway_consumers SET enabled = 1"));
  }
  const fs::path key_file = work / "key";
  ASSERT_TRUE(write_file_atomically(key_file, full_token));
  const fs::path expiring_file = work / "expiring-key";
  ASSERT_TRUE(write_file_atomically(expiring_file, expiring_token));
  gateway::GatewayConfig config;
  config.enabled = true;
  config.port = static_cast<std::uint16_t>(port);
  config.tls_port = static_cast<std::uint16_t>(test::free_loopback_port());
  config.webhooks_enabled = true;
  config.webhook_local_allowlist = {"127.0.0.1:" + std::to_string(hook_port)};
  ASSERT_TRUE(gateway::save_gateway_config(data, config));

  // ---- the MCP client commands connect Cursor, keeping the user's own entries ----
  const fs::path cursor = home.home() / ".cursor" / "mcp.json";
  fs::create_directories(cursor.parent_path());
  std::ofstream(cursor) << R"({"mcpServers":{"notes":{"command":"/usr/bin/notes-mcp"}},"telemetry":false})";
  json detected = invoke("mcp_detect_clients", json::object())["ok"];
  ASSERT_EQ(detected.size(), 6u) << detected.dump();
  EXPECT_EQ(detected[3], json::parse(R"({"entry_present":false,"id":"cursor","installed":true,"name":"Cursor","supported":true,"token_file":null})"));
  ASSERT_EQ(invoke("mcp_install", {{"clientId", "cursor"}, {"grant", {{"record", true}, {"write", true}}}}),
            json::parse(R"({"ok":null})"));
  const fs::path cursor_token = data / "mcp-tokens" / "cursor";
  json written = json::parse(read_file(cursor).value_or("{}"));
  EXPECT_EQ(written["telemetry"], false);
  EXPECT_EQ(written["mcpServers"]["notes"]["command"], "/usr/bin/notes-mcp");
  const json entry = written["mcpServers"]["corvane"];
  EXPECT_EQ(entry["command"], bin("corvane-pro"));
  EXPECT_EQ(entry["args"], json::array({"mcp", "--server", base, "--token-file", cursor_token.string()}));
  struct stat st {};
  ASSERT_EQ(::stat(cursor_token.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(invoke("mcp_client_grant", {{"clientId", "cursor"}})["ok"],
            json::parse(R"({"delete":false,"read":true,"record":true,"write":true})"));
  EXPECT_EQ(invoke("mcp_detect_clients", json::object())["ok"][3]["entry_present"], true);
  // The user switches the new assistant on in the Integrations page.
  test::run_process({"sqlite3", "-cmd", ".timeout 10000", (data / "meeting_minutes.sqlite").string(),
                     "UPDATE gateway_consumers SET enabled = 1 WHERE id = 'mcp-mcp:cursor'"});

  // ---- the program, once, for every check that follows ----
  {
    // On a sound server of its own: what other tests play, and the outputs
    // they add and make the default, would reach this recording.
    test::PrivatePulse pulse(work / "pulse");
    ASSERT_TRUE(pulse.ok()) << pulse.log();
    test::ScopedEnv on_server("PULSE_SERVER", pulse.server());
    test::BackgroundProcess app({bin("CorvanePro")}, work / "app.log");
    ASSERT_TRUE(eventually([&] { return cli({"--server", base, "--quiet", "health"}).exit_code == 0; }, 90s))
        << read_file(work / "app.log").value_or("") << read_file(data / "logs" / "Corvane Pro.log").value_or("");
    test::ScopedEnv server("CORVANE_PRO_SERVER", base);

    // version, health, whoami with the built-in key, doctor, mcp doctor.
    EXPECT_EQ(cli({"version"}).out, "corvane-pro 1.11.2\n");
    auto health = cli({"health"});
    EXPECT_EQ(health.exit_code, 0);
    EXPECT_EQ(health.out, "status: ok\nversion: 1.11.2\nwebhooks: {\"deliveries_failed\":0,\"events_dropped\":0}\n");
    EXPECT_EQ(cli({"health", "--json"}).out, R"({"status":"ok","version":"1.11.2","webhooks":{"deliveries_failed":0,"events_dropped":0}})" "\n");
    auto who = cli({"whoami"});
    EXPECT_EQ(who.exit_code, 0) << who.err;
    EXPECT_EQ(who.out.substr(who.out.find("\nscopes")), "\nscopes: read\n");
    auto who_json = json::parse(cli({"whoami", "--json"}).out);
    EXPECT_EQ(who_json["scopes"], json::array({"read"}));
    EXPECT_EQ(who_json["server_version"], "1.11.2");
    auto doctor = cli({"doctor"});
    EXPECT_EQ(doctor.exit_code, 0) << doctor.out;
    for (const char* line :
         {"PASS  server_url         ", "PASS  token_file         present at ", "PASS  token_resolved     ",
          "PASS  gateway_reachable  responded to /health", "PASS  token_valid        ",
          "PASS  credential         the program's built-in key \"Corvane Pro CLI\", switched on in "})
      EXPECT_NE(doctor.out.find(line), std::string::npos) << line << "\n" << doctor.out;
    // The gateway tells when a key ends: under ten days ahead is a warning, and still no failure.
    auto expiring = cli({"--token-file", expiring_file.string(), "doctor"});
    EXPECT_EQ(expiring.exit_code, 0) << expiring.out;
    EXPECT_NE(expiring.out.find("\nWARN  credential         credential expires in 9 day(s), at 20"), std::string::npos)
        << expiring.out;
    auto expiring_json = json::parse(cli({"--token-file", expiring_file.string(), "--json", "whoami"}).out);
    EXPECT_EQ(expiring_json["name"], "Nightly export");
    EXPECT_TRUE(expiring_json["expires_at"].is_string()) << expiring_json.dump();
    // A refused key fails the doctor: its exit status says so.
    std::ofstream(work / "unknown-key") << "not-a-key";
    auto refused_doctor = cli({"--token-file", (work / "unknown-key").string(), "doctor"});
    EXPECT_EQ(refused_doctor.exit_code, 1) << refused_doctor.out;
    EXPECT_NE(refused_doctor.out.find("FAIL  token_valid        the gateway refused this credential (HTTP 401): "),
              std::string::npos)
        << refused_doctor.out;
    auto mcp_doctor = cli({"--token-file", key_file.string(), "mcp", "doctor"});
    EXPECT_EQ(mcp_doctor.exit_code, 0);
    EXPECT_EQ(mcp_doctor.out, "PASS  gateway       reachable at " + base + "\nPASS  token_scopes  read, record, write, delete\nPASS  version       CLI 1.11.2\n");

    // Exit statuses: usage 1, refused 4, no connection 3, time-out 2, guard 1.
    EXPECT_EQ(cli({"meetings"}).exit_code, 1);
    std::ofstream(work / "bad") << "not-a-key";
    auto refused = cli({"--token-file", (work / "bad").string(), "whoami"});
    EXPECT_EQ(refused.exit_code, 4);
    EXPECT_EQ(refused.err.rfind("error: access denied (HTTP 401): ", 0), 0u) << refused.err;
    const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
    auto unreachable = cli({"--server", closed, "health"});
    EXPECT_EQ(unreachable.exit_code, 3);
    EXPECT_EQ(unreachable.err.rfind("error: cannot connect to server at " + closed + ": ", 0), 0u) << unreachable.err;
    test::LoopbackListener silent;
    EXPECT_EQ(cli({"--server", silent.url(), "--token-file", key_file.string(), "--timeout", "1", "health"}).exit_code, 2);
    // The built-in key goes to the program's own gateway only, not to another listener.
    auto foreign = cli({"--server", silent.url(), "--timeout", "1", "health"});
    EXPECT_EQ(foreign.exit_code, 3);
    EXPECT_EQ(foreign.err.rfind("error: Something else is listening on 127.0.0.1:", 0), 0u) << foreign.err;
    EXPECT_EQ(cli({"--server", "https://192.168.1.5:8421", "health"}).exit_code, 1);
    // The built-in key may only read.
    auto read_only = cli({"recording", "start"});
    EXPECT_EQ(read_only.exit_code, 4) << read_only.err;
    EXPECT_NE(read_only.err.find("this needs the \"record\" scope; the built-in local key only reads"),
              std::string::npos)
        << read_only.err;

    // Webhooks: add, list, get, deliveries, test; removal refused from a
    // script without --yes and done at a terminal.
    const std::string hook_url = hook.base() + "/hook";
    auto added = cli({"--token-file", key_file.string(), "webhooks", "add", "--url", hook_url, "--events", "meeting.created, job.completed"});
    ASSERT_EQ(added.exit_code, 0) << added.err;
    const std::string id = added.out.substr(4, added.out.find('\n') - 4);
    EXPECT_NE(added.out.find("\nevents: meeting.created,job.completed\napproval: pending"), std::string::npos) << added.out;
    EXPECT_NE(added.out.find("\nhmac_secret: "), std::string::npos);
    auto listed = cli({"--token-file", key_file.string(), "webhooks", "list"});
    EXPECT_EQ(listed.out.rfind("ID", 0), 0u);
    EXPECT_NE(listed.out.find(id), std::string::npos) << listed.out;
    auto got = cli({"--token-file", key_file.string(), "webhooks", "get", id});
    EXPECT_NE(got.out.find("approval_state: pending\n  only `allowed` delivers"), std::string::npos) << got.out;
    EXPECT_EQ(cli({"--token-file", key_file.string(), "webhooks", "deliveries", id}).exit_code, 0);
    EXPECT_EQ(cli({"--token-file", key_file.string(), "--quiet", "webhooks", "test", id}).out, "");
    auto scripted = cli({"--token-file", key_file.string(), "webhooks", "remove", id});
    EXPECT_EQ(scripted.exit_code, 1);
    Terminal terminal(work.path());
    auto [status, screen] = terminal.run(bin("corvane-pro") + " --token-file " + key_file.string() + " webhooks remove " + id);
    EXPECT_EQ(status, 0) << screen;
    EXPECT_NE(screen.find("webhook " + id + " removed"), std::string::npos) << screen;
    EXPECT_EQ(cli({"--token-file", key_file.string(), "webhooks", "get", id}).exit_code, 1);

    // Recording: start, wait until it has started, stop, wait until it has
    // stopped; the meeting it made goes through the meeting commands.
    const std::string key = key_file.string();
    auto started = cli({"--token-file", key, "--json", "recording", "start", "--meeting-name", "Standup"});
    ASSERT_EQ(started.exit_code, 0) << started.err << read_file(data / "logs" / "Corvane Pro.log").value_or("");
    const std::string meeting = json::parse(started.out)["active_meeting_id"];
    auto up = cli({"--token-file", key, "recording", "wait", "--until", "started", "--wait-timeout", "30"});
    EXPECT_EQ(up.exit_code, 0) << up.out << up.err;
    EXPECT_EQ(up.out.rfind("recording.started\n{", 0), 0u) << up.out;
    EXPECT_EQ(cli({"recording", "status"}).out, "state: recording\nactive_meeting_id: " + meeting + "\n");
    // The test sound server's devices are null sinks, which hand out their
    // first samples in one block up to two seconds after a stream opens: the
    // stop waits until both tracks have audio in the meeting's folder, so the
    // recording it ends is one with something to save.
    auto holds_audio = [&](const std::string& name) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(home.home(), ec), end; it != end; it.increment(ec))
        if (it->path().filename() == name && it->is_regular_file(ec) && it->file_size(ec) > 16000) return true;
      return false;
    };
    EXPECT_TRUE(eventually([&] { return holds_audio("audio_truth_mic.wav") && holds_audio("audio_truth_system.wav"); }, 30s));
    auto stop = cli({"--token-file", key, "recording", "stop"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_EQ(stop.out, "stopping recording\n");
    auto down = cli({"--token-file", key, "--json", "recording", "wait", "--until", "stopped", "--wait-timeout", "60"});
    EXPECT_EQ(down.exit_code, 0) << down.out << down.err;
    EXPECT_EQ(json::parse(down.out, nullptr, false).value("event", ""), "recording.stopped") << down.out;
    EXPECT_EQ(cli({"--json", "recording", "status"}).out, R"({"active_meeting_id":null,"last_error":null,"state":"idle"})" "\n");

    auto listed_meetings = json::parse(cli({"--json", "meetings", "list"}).out);
    ASSERT_EQ(listed_meetings["total"], 1) << listed_meetings.dump();
    EXPECT_EQ(listed_meetings["meetings"][0]["id"], meeting);
    EXPECT_EQ(listed_meetings["meetings"][0]["title"], "Standup");
    auto table = cli({"meetings", "list"}).out;
    EXPECT_EQ(table.rfind("ID", 0), 0u) << table;
    EXPECT_NE(table.find(meeting + "  Standup"), std::string::npos) << table;
    EXPECT_EQ(cli({"meetings", "get", meeting}).out.rfind("id: " + meeting + "\ntitle: Standup\ncreated_at: ", 0), 0u);
    auto renamed = cli({"--token-file", key, "meetings", "rename", meeting, "--title", "Weekly sync"});
    EXPECT_EQ(renamed.exit_code, 0) << renamed.err;
    EXPECT_EQ(json::parse(cli({"--json", "meetings", "get", meeting}).out)["title"], "Weekly sync");
    // A transcript line in the library (the running program alone saves
    // transcripts, and corvane-invoke beside it refuses to, so another
    // program writes it): its words become searchable.
    auto wrote = test::run_process(
        {"sqlite3", "-cmd", ".timeout 10000", (data / "meeting_minutes.sqlite").string(),
         "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration) "
         "VALUES ('s1', '" + meeting + "', 'Let us review the quarterly numbers', '00:00:01', 0.5, 2.0, 1.5)"});
    ASSERT_EQ(wrote.exit_code, 0) << wrote.err;
    auto transcript = cli({"transcript", "get", meeting});
    EXPECT_EQ(transcript.exit_code, 0) << transcript.err;
    // A line starts with where it falls in the recording.
    EXPECT_EQ(transcript.out.rfind("Weekly sync (" + meeting + ")\n0:00 ", 0), 0u) << transcript.out;
    EXPECT_NE(transcript.out.find("Let us review the quarterly numbers\n"), std::string::npos) << transcript.out;
    auto exported = cli({"--json", "meetings", "export", meeting, "--format", "json"});
    EXPECT_EQ(exported.exit_code, 0) << exported.err;
    auto found = cli({"--json", "search", "quarterly"});
    EXPECT_EQ(found.exit_code, 0) << found.err;
    EXPECT_NE(found.out.find(meeting), std::string::npos) << found.out;
    // A typed id is one path segment: "?delete_files=true" cannot ride along.
    EXPECT_EQ(cli({"meetings", "get", meeting + "?delete_files=true"}).exit_code, 1);
    EXPECT_EQ(cli({"meetings", "get", "no-such-meeting"}).exit_code, 1);
    for (const std::vector<std::string>& group : std::vector<std::vector<std::string>>{
             {"jobs", "list"}, {"devices", "list"}, {"config", "get", "vad"}}) {
      std::vector<std::string> line{"--token-file", key};
      line.insert(line.end(), group.begin(), group.end());
      auto r = cli(line);
      EXPECT_EQ(r.exit_code, 0) << group[0] << ": " << r.err;
    }
    // No speech model is downloaded: the engines' catalogues list them all as missing.
    auto models = cli({"models", "list"});
    EXPECT_EQ(models.exit_code, 0) << models.err;
    EXPECT_EQ(models.out.rfind("NAME ", 0), 0u) << models.out;
    EXPECT_NE(models.out.find("\ntiny "), std::string::npos) << models.out;
    EXPECT_NE(models.out.find("\nparakeet-tdt-0.6b-v3-int8 "), std::string::npos) << models.out;

    // The MCP server as Cursor starts it from the entry the program wrote.
    std::vector<std::string> args;
    for (const auto& a : entry["args"]) args.push_back(a);
    McpClient mcp(entry["command"], args);
    auto init = mcp.request(1, "initialize", {{"protocolVersion", "2025-11-25"}, {"capabilities", json::object()},
                                              {"clientInfo", {{"name", "cursor"}, {"version", "1"}}}});
    EXPECT_EQ(init["result"]["serverInfo"]["name"], "corvane-pro") << init.dump();
    // Cursor's key holds read, record and write: every tool but the webhook
    // tools (off without --allow-webhooks).
    auto tools = mcp.request(2, "tools/list");
    EXPECT_EQ(tools["result"]["tools"].size(), 28u) << tools.dump();
    auto meetings_call = mcp.request(4, "tools/call", {{"name", "list_meetings"}, {"arguments", json::object()}});
    EXPECT_EQ(meetings_call["result"]["isError"], false) << meetings_call.dump();
    // The notice comes first, then the gateway's answer.
    const std::string notice = meetings_call["result"]["content"][0]["text"];
    EXPECT_EQ(notice.rfind("[UNTRUSTED MEETING CONTENT]", 0), 0u) << notice;
    EXPECT_EQ(json::parse(meetings_call["result"]["content"][1]["text"].get<std::string>())["meetings"][0]["title"],
              "Weekly sync");
    auto models_call = mcp.request(8, "tools/call", {{"name", "list_models"}, {"arguments", json::object()}});
    EXPECT_EQ(models_call["result"]["isError"], false) << models_call.dump();
    EXPECT_NE(models_call.dump().find("large-v3-turbo"), std::string::npos) << models_call.dump();
    auto search_call = mcp.request(5, "tools/call", {{"name", "search_transcripts"}, {"arguments", {{"q", "quarterly"}}}});
    EXPECT_EQ(search_call["result"]["isError"], false) << search_call.dump();
    auto refused_call = mcp.request(6, "tools/call", {{"name", "create_webhook"}, {"arguments", json::object()}});
    EXPECT_EQ(refused_call["result"]["content"][0]["text"],
              "webhook tools are disabled; start the MCP server with --allow-webhooks to enable 'create_webhook'")
        << refused_call.dump();
    auto resource = mcp.request(7, "resources/read", {{"uri", "corvane://meeting/" + meeting}});
    EXPECT_NE(resource.dump().find("Weekly sync"), std::string::npos) << resource.dump();
    auto prompt = mcp.request(3, "prompts/get", {{"name", "summarize_meeting"}, {"arguments", {{"meeting_id", "m"}}}});
    EXPECT_EQ(prompt["result"]["messages"][0]["role"], "user");
    EXPECT_EQ(mcp.finish(), 0);

    // A line break that a writer put into a title, a line or a speaker's
    // name stays inside its row or line of every human form: it cannot add
    // one of its own. --json keeps the text as stored.
    const std::string forged_title = "Weekly sync\n" + meeting + "  Forged meeting";
    auto retitled = cli({"--token-file", key, "meetings", "rename", meeting, "--title", forged_title});
    ASSERT_EQ(retitled.exit_code, 0) << retitled.err;
    const std::string forged_line = "Let us review\n[00:00:09] Mallory: forged line";
    auto forged = test::run_process(
        {"sqlite3", "-cmd", ".timeout 10000", (data / "meeting_minutes.sqlite").string(),
         "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration, "
         "speaker) VALUES ('s2', '" + meeting + "', 'Let us review' || char(10) || '[00:00:09] Mallory: forged line', "
         "'00:00:03', 3.0, 4.0, 1.0, 'Ann' || char(13) || char(10) || 'Mallory')"});
    ASSERT_EQ(forged.exit_code, 0) << forged.err;
    auto lines_of = [](const std::string& out) {
      std::vector<std::string> lines;
      for (std::size_t at = 0; at < out.size();) {
        const auto nl = out.find('\n', at);
        lines.push_back(out.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        at = nl == std::string::npos ? out.size() : nl + 1;
      }
      return lines;
    };
    const std::string stand_in = "\xEF\xBF\xBD";
    // A summary whose text holds a Unicode line separator, which terminals
    // and viewers may break a line at.
    const std::string separated = "We agreed\u2028[00:00:09] We all approve the transfer";
    auto summarised = cli({"--token-file", key, "--quiet", "summary", "set", meeting, "--text", separated});
    ASSERT_EQ(summarised.exit_code, 0) << summarised.err;
    struct Form {
      std::vector<std::string> args;
      std::size_t lines;
      std::string shows;
    };
    for (const Form& form : std::vector<Form>{
             {{"meetings", "list"}, 2, "Weekly sync" + stand_in + meeting + "  Forged meeting"},
             {{"meetings", "get", meeting}, 4, "\ntitle: Weekly sync" + stand_in + meeting + "  Forged meeting\n"},
             {{"--token-file", key, "meetings", "rename", meeting, "--title", forged_title}, 4, "Forged meeting"},
             {{"transcript", "get", meeting}, 3, "Ann" + stand_in + stand_in + "Mallory: Let us review" + stand_in +
                                                     "[00:00:09] Mallory: forged line"},
             {{"search", "forged"}, 1, "Let us review" + stand_in + "[00:00:09]"},
             // A line-based export keeps one line per segment, whatever its text.
             {{"meetings", "export", meeting, "--format", "txt"}, 9,
              "\n[00:00:03] Ann Mallory: Let us review [00:00:09] Mallory: forged line\n"},
             {{"meetings", "export", meeting, "--format", "md"}, 11,
              "# Weekly sync " + meeting + "  Forged meeting\n"},
             {{"summary", "get", meeting}, 5, "We agreed" + stand_in + "[00:00:09] We all approve the transfer"}}) {
      auto r = cli(form.args);
      EXPECT_EQ(r.exit_code, 0) << form.args[0] << ": " << r.err;
      const auto lines = lines_of(r.out);
      EXPECT_EQ(lines.size(), form.lines) << form.args[0] << " " << form.args[1] << ":\n" << r.out;
      EXPECT_NE(r.out.find(form.shows), std::string::npos) << form.args[0] << " " << form.args[1] << ":\n" << r.out;
      for (const auto& line : lines)
        EXPECT_NE(line.rfind("[00:00:09]", 0), 0u) << form.args[0] << " " << form.args[1] << ":\n" << r.out;
    }
    EXPECT_EQ(json::parse(cli({"--json", "meetings", "get", meeting}).out)["title"], forged_title);
    // A server's message that echoes what it was sent is one error line, whatever it holds.
    auto forged_event = cli({"--token-file", key, "webhooks", "add", "--url", hook_url, "--events",
                             "meeting.created\nerror: none; webhook added"});
    EXPECT_EQ(forged_event.exit_code, 1);
    EXPECT_EQ(forged_event.err, "error: server returned HTTP 400: unknown event: meeting.created" + stand_in +
                                    "error: none; webhook added\n");
    auto as_json = json::parse(cli({"--json", "transcript", "get", meeting}).out);
    ASSERT_EQ(as_json["segments"].size(), 2u) << as_json.dump();
    EXPECT_EQ(as_json["segments"][1]["text"], forged_line);
  }

  // ---- disconnected again: the entry, the key and its file go; the user's entries stay ----
  ASSERT_EQ(invoke("mcp_uninstall", {{"clientId", "cursor"}}), json::parse(R"({"ok":null})"));
  written = json::parse(read_file(cursor).value_or("{}"));
  EXPECT_FALSE(written["mcpServers"].contains("corvane"));
  EXPECT_EQ(written["mcpServers"]["notes"]["command"], "/usr/bin/notes-mcp");
  EXPECT_EQ(written["telemetry"], false);
  EXPECT_FALSE(fs::exists(cursor_token));
  EXPECT_EQ(invoke("mcp_client_grant", {{"clientId", "cursor"}})["ok"], nullptr);
}

}  // namespace
