// The settings commands end to end through corvane-invoke, against a private
// app data folder: keys sealed at rest, provider readers, the custom
// endpoint's connection test against a loopback server, external links.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/secret_seal.hpp"
#include "database/repositories/settings.hpp"
#include "settings/external_url.hpp"
#include "settings/llm_error.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using nlohmann::json;

namespace {

std::string query(const fs::path& db, const std::string& sql) { return test::sqlite_query(db, sql); }

// A one-route HTTP server on 127.0.0.1 that answers every request with a set
// status and body after an optional delay, and keeps the last request.
class ScriptedServer {
 public:
  ScriptedServer(int status, std::string body, int delay_ms = 0)
      : status_(status), body_(std::move(body)), delay_ms_(delay_ms) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    listener_.stop();
    thread_.join();
  }
  std::string base() const { return listener_.url(); }
  std::string last_request() const {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  void serve() {
    const int fd = listener_.fd();
    for (;;) {
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      std::size_t need = std::string::npos;
      for (;;) {
        auto n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
        auto head = req.find("\r\n\r\n");
        if (head == std::string::npos) continue;
        if (need == std::string::npos) {
          std::size_t length = 0;
          auto cl = req.find("Content-Length: ");
          if (cl != std::string::npos && cl < head) length = std::stoul(req.substr(cl + 16));
          need = head + 4 + length;
        }
        if (req.size() >= need) break;
      }
      {
        std::lock_guard lk(mu_);
        last_ = req;
      }
      if (delay_ms_) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
      std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(c);
    }
  }
  int status_;
  std::string body_;
  int delay_ms_;
  test::LoopbackListener listener_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::string last_;
};

class SettingsInvoke : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(test::invoke_command("initialize_fresh_database"), (json{{"ok", nullptr}})); }
  fs::path db() const { return home.app_data() / "meeting_minutes.sqlite"; }
  test::IsolatedHome home;
};

}  // namespace

TEST(SecretSeal, SealsOpensAndRefusesWhatWasAltered) {
  test::TempDir dir;
  SecretSeal seal(dir / "data");
  auto a = seal.seal("sk-live-123");
  auto b = seal.seal("sk-live-123");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(SecretSeal::is_sealed(*a));
  EXPECT_EQ(a->find("sk-live"), std::string::npos);
  EXPECT_NE(*a, *b);  // a fresh nonce each time
  EXPECT_EQ(seal.open(*a).value_or(""), "sk-live-123");
  EXPECT_EQ(seal.open("plain-old-key").value_or(""), "plain-old-key");  // older data reads as itself

  // The key file is owner-only inside an owner-only folder.
  struct stat st {};
  ASSERT_EQ(::stat(seal.key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string flipped = *a;
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {flipped, a->substr(0, a->size() - 4), std::string(kSealPrefix) + "not base64!"}) {
    auto r = seal.open(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  }
  // Another user's (another folder's) key does not open it either.
  SecretSeal other(dir / "other");
  ASSERT_TRUE(other.seal("x"));
  EXPECT_FALSE(other.open(*a));
  // Without the key file a sealed value cannot be read.
  fs::remove(seal.key_file());
  SecretSeal fresh(dir / "data");
  auto gone = fresh.open(*a);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::Unavailable);
}

TEST_F(SettingsInvoke, SummaryKeySealedAtRestReadBackAndTamperRefused) {
  auto saved = test::invoke_command("api_save_model_config", {{"provider", "groq"},
                                                              {"model", "llama-3.3"},
                                                              {"whisperModel", "large-v3"},
                                                              {"apiKey", "gsk_test_secret_0001"},
                                                              {"ollamaEndpoint", "http://user:pw@localhost:11434"}});
  ASSERT_EQ(saved, (json{{"ok", {{"message", "Model configuration saved successfully"}, {"status", "success"}}}}));
  std::string stored = query(db(), "SELECT groqApiKey FROM settings WHERE id = '1'");
  EXPECT_EQ(stored.find("gsk_test_secret"), std::string::npos) << stored;
  EXPECT_EQ(stored.rfind(kSealPrefix, 0), 0u) << stored;

  auto cfg = test::invoke_command("api_get_model_config");
  ASSERT_TRUE(cfg.contains("ok")) << cfg;
  EXPECT_EQ(cfg["ok"]["apiKey"], "gsk_test_secret_0001");
  EXPECT_EQ(cfg["ok"]["model"], "llama-3.3");
  EXPECT_EQ(test::invoke_command("api_get_api_key", {{"provider", "groq"}}), (json{{"ok", "gsk_test_secret_0001"}}));

  // No log line carries the key or the endpoint's password.
  std::string logs;
  for (auto& e : fs::recursive_directory_iterator(home.app_data() / "logs", fs::directory_options::skip_permission_denied)) {
    std::ifstream in(e.path());
    logs += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(logs.find("gsk_test_secret"), std::string::npos);
  EXPECT_EQ(logs.find("pw@"), std::string::npos);

  // A stored value altered on disk is an error, never sent on as the key.
  std::string altered = stored.substr(0, stored.size() - 1);  // drop the ';' separator
  altered[altered.size() - 5] = altered[altered.size() - 5] == 'Q' ? 'R' : 'Q';
  query(db(), "UPDATE settings SET groqApiKey = '" + altered + "'");
  for (const auto& [cmd, payload] : std::vector<std::pair<std::string, json>>{
           {"api_get_model_config", json::object()}, {"api_get_api_key", {{"provider", "groq"}}}}) {
    auto r = test::invoke_command(cmd, payload);
    ASSERT_TRUE(r.contains("error")) << cmd << r;
    EXPECT_NE(r["error"].get<std::string>().find("cannot be used"), std::string::npos) << r;
  }
}

// The configuration's log lines show the endpoint as a quoted text without
// its query; the quote closing it stays.
TEST_F(SettingsInvoke, AnEndpointIsLoggedQuotedWithoutItsQuery) {
  test::ScopedEnv debug("CORVANE_DEBUG_LOG", "1");  // the API module's Info lines
  auto saved = test::invoke_command("api_save_model_config", {{"provider", "ollama"},
                                                              {"model", "llama3"},
                                                              {"whisperModel", "w"},
                                                              {"ollamaEndpoint", "http://localhost:11434/x?token=abc"}});
  ASSERT_TRUE(saved.contains("ok")) << saved;
  ASSERT_TRUE(test::invoke_command("api_get_model_config").contains("ok"));
  std::ifstream in(home.app_data() / "logs" / "Corvane Pro.log");
  const std::string logs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string shown = R"(ollamaEndpoint=Some("http://localhost:11434/x?<redacted>"))";
  std::size_t count = 0;
  for (auto at = logs.find(shown); at != std::string::npos; at = logs.find(shown, at + 1)) ++count;
  EXPECT_EQ(count, 2u) << "the save's and the read's line\n" << logs;
  EXPECT_EQ(logs.find("token=abc"), std::string::npos);
}

TEST_F(SettingsInvoke, PlainKeysOfOlderDataReadAndAreSealedAtTheNextSave) {
  query(db(), "INSERT INTO settings (id, provider, model, whisperModel, openaiApiKey, anthropicApiKey) VALUES "
              "('1', 'openai', 'gpt', 'w', 'sk-plain-openai-000', 'sk-ant-plain-000')");
  EXPECT_EQ(test::invoke_command("api_get_api_key", {{"provider", "claude"}}), (json{{"ok", "sk-ant-plain-000"}}));
  ASSERT_TRUE(test::invoke_command("api_save_model_config",
                                   {{"provider", "openai"}, {"model", "gpt-4o"}, {"whisperModel", "w"}})
                  .contains("ok"));
  auto stored = query(db(), "SELECT openaiApiKey, anthropicApiKey FROM settings");
  EXPECT_EQ(stored.find("plain"), std::string::npos) << stored;
  EXPECT_EQ(test::invoke_command("api_get_model_config")["ok"]["apiKey"], "sk-plain-openai-000");
  EXPECT_EQ(test::invoke_command("api_get_api_key", {{"provider", "claude"}}), (json{{"ok", "sk-ant-plain-000"}}));
}

TEST_F(SettingsInvoke, ModelConfigSavesAndRefusals) {
  struct Case {
    json payload;
    std::string error;  // empty: saved
  };
  const std::vector<Case> cases = {
      {{{"provider", "openai"}, {"model", "   "}, {"whisperModel", "w"}},
       "Model cannot be empty for provider 'openai'. Please select a model before saving."},
      // An unknown provider would break every later read: refused before anything is stored.
      {{{"provider", "Groq"}, {"model", "m"}, {"whisperModel", "w"}, {"apiKey", "k"}},
       "encountered unexpected or invalid data: Invalid provider: Groq"},
      {{{"provider", "custom-openai"}, {"model", ""}, {"whisperModel", "w"}, {"apiKey", "ignored"}}, ""},
  };
  for (const auto& c : cases) {
    auto r = test::invoke_command("api_save_model_config", c.payload);
    if (c.error.empty()) {
      EXPECT_TRUE(r.contains("ok")) << r;
    } else {
      EXPECT_EQ(r, (json{{"error", c.error}})) << c.payload;
    }
  }
  EXPECT_EQ(query(db(), "SELECT COUNT(*), provider, customOpenAIConfig FROM settings"), "1;custom-openai;NULL;");
  EXPECT_EQ(test::invoke_command("api_get_api_key", {{"provider", "hosted"}}), (json{{"ok", ""}}));
  EXPECT_EQ(test::invoke_command("api_get_api_key", {{"provider", "nope"}}),
            (json{{"error", "encountered unexpected or invalid data: Invalid provider: nope"}}));
}

TEST_F(SettingsInvoke, TranscriptionKeysColumnThenStoreAndTheDefaults) {
  // No row: the defaults, whatever the store holds.
  std::ofstream(home.app_data() / "transcription_config.json")
      << R"({"base_url":"http://stt","api_keys":{"parakeet":"k"},"sample_rate":16000.5})";
  EXPECT_EQ(test::invoke_command("api_get_transcript_config"),
            (json{{"ok", {{"provider", "parakeet"}, {"model", "parakeet-tdt-0.6b-v3-int8"}, {"apiKey", nullptr}}}}));

  ASSERT_TRUE(test::invoke_command("api_save_transcript_config", {{"provider", "groq"},
                                                                  {"model", "whisper-large-v3"},
                                                                  {"apiKey", "gsk_stt_key"},
                                                                  {"baseUrl", "https://stt.example"},
                                                                  {"sampleRate", 16000}})
                  .contains("ok"));
  EXPECT_EQ(query(db(), "SELECT groqApiKey FROM transcript_settings").find("gsk_stt"), std::string::npos);
  std::ifstream in(home.app_data() / "transcription_config.json");
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(file.find("gsk_stt"), std::string::npos) << file;
  EXPECT_EQ(test::invoke_command("api_get_transcript_config"),
            (json{{"ok",
                   {{"provider", "groq"},
                    {"model", "whisper-large-v3"},
                    {"apiKey", "gsk_stt_key"},
                    {"baseUrl", "https://stt.example"},
                    {"sampleRate", 16000}}}}));

  // A provider without a key column keeps its key in the store alone; saving
  // without a base URL removes it while the sample rate stays.
  ASSERT_TRUE(test::invoke_command("api_save_transcript_config",
                                   {{"provider", "together"}, {"model", "m"}, {"apiKey", "tg-key"}})
                  .contains("ok"));
  EXPECT_EQ(test::invoke_command("api_get_transcript_config"),
            (json{{"ok", {{"provider", "together"}, {"model", "m"}, {"apiKey", "tg-key"}, {"sampleRate", 16000}}}}));
  EXPECT_EQ(test::invoke_command("api_get_transcript_api_key", {{"provider", "together"}}), (json{{"ok", "tg-key"}}));
  // An empty key clears the column and the store entry.
  ASSERT_TRUE(test::invoke_command("api_save_transcript_config",
                                   {{"provider", "groq"}, {"model", "w"}, {"apiKey", ""}})
                  .contains("ok"));
  EXPECT_EQ(query(db(), "SELECT groqApiKey FROM transcript_settings"), "NULL;");
  EXPECT_EQ(test::invoke_command("api_get_transcript_api_key", {{"provider", "groq"}}), (json{{"ok", ""}}));
}

TEST_F(SettingsInvoke, TranscriptionKeyColumnDecidesEvenWhenNull) {
  // A provider with a key column saved without a key, while the store holds
  // an entry for it (a file written by hand or by an older version): the
  // column decides, so the key is the empty text and the entry is not used.
  ASSERT_TRUE(test::invoke_command("api_save_transcript_config", {{"provider", "groq"}, {"model", "whisper-large-v3"}})
                  .contains("ok"));
  ASSERT_EQ(query(db(), "SELECT groqApiKey FROM transcript_settings"), "NULL;");
  std::ofstream(home.app_data() / "transcription_config.json")
      << R"({"api_keys":{"groq":"gsk_from_store","together":"tg-key"}})";
  EXPECT_EQ(test::invoke_command("api_get_transcript_config"),
            (json{{"ok", {{"provider", "groq"}, {"model", "whisper-large-v3"}, {"apiKey", ""}}}}));
  EXPECT_EQ(test::invoke_command("api_get_transcript_api_key", {{"provider", "groq"}}), (json{{"ok", ""}}));
  // A provider without a key column still reads the store.
  EXPECT_EQ(test::invoke_command("api_get_transcript_api_key", {{"provider", "together"}}), (json{{"ok", "tg-key"}}));
  // Keys are kept in row '1': a row of another id (older data) holds none,
  // so the store's entry is the key.
  query(db(), "UPDATE transcript_settings SET id = 'x', groqApiKey = 'gsk_in_row_x'");
  EXPECT_EQ(test::invoke_command("api_get_transcript_config"),
            (json{{"ok", {{"provider", "groq"}, {"model", "whisper-large-v3"}, {"apiKey", "gsk_from_store"}}}}));
  EXPECT_EQ(test::invoke_command("api_get_transcript_api_key", {{"provider", "groq"}}),
            (json{{"ok", "gsk_from_store"}}));
}

TEST_F(SettingsInvoke, CustomEndpointStoredSealedAndItsConnectionTest) {
  json request = {{"endpoint", "http://127.0.0.1:1/v1"}, {"apiKey", "sk-custom-abcdefgh1234"}, {"model", "m"},
                  {"temperature", 1}};
  EXPECT_EQ(test::invoke_command("api_save_custom_openai_config", {{"request", request}}),
            (json{{"ok", {{"success", true}, {"data", nullptr}, {"error", nullptr}}}}));
  auto stored = query(db(), "SELECT provider, customOpenAIConfig FROM settings");
  EXPECT_EQ(stored.find("sk-custom"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"temperature\":1.0,\"topP\":null}"), std::string::npos) << stored;
  auto got = test::invoke_command("api_get_custom_openai_config");
  EXPECT_EQ(got["ok"]["data"]["apiKey"], "sk-custom-abcdefgh1234");
  EXPECT_TRUE(got["ok"]["data"]["maxTokens"].is_null());

  {
    ScriptedServer ok(200, R"({"choices":[]})", 150);
    auto r = test::invoke_command("api_test_custom_openai_connection",
                                  {{"request", {{"endpoint", ok.base() + "///"}, {"apiKey", ""}, {"model", "m1"}}}});
    ASSERT_TRUE(r.contains("ok")) << r;
    EXPECT_EQ(r["ok"]["data"]["success"], true);
    EXPECT_GE(r["ok"]["data"]["latencyMs"].get<std::uint64_t>(), 150u);
    auto req = ok.last_request();
    EXPECT_EQ(req.rfind("POST /chat/completions HTTP/1.1", 0), 0u) << req;
    EXPECT_NE(req.find("Authorization: Bearer \r\n"), std::string::npos);
    EXPECT_NE(req.find(R"({"max_tokens":5,"messages":[{"content":"test","role":"user"}],"model":"m1"})"),
              std::string::npos);
  }
  {
    ScriptedServer denied(401, R"({"error":{"message":"bad key sk-abcdefghijklmnop"}})");
    auto r = test::invoke_command("api_test_custom_openai_connection",
                                  {{"request", {{"endpoint", denied.base()}, {"apiKey", "k"}, {"model", "m"}}}});
    EXPECT_EQ(r["ok"]["data"]["success"], false);
    EXPECT_EQ(r["ok"]["data"]["error"], R"(Server returned 401 Unauthorized: {"error":{"message":"bad key [redacted]"}})");
  }
  auto refused = test::invoke_command("api_test_custom_openai_connection",
                                      {{"request", {{"endpoint", "no-scheme"}, {"apiKey", "k"}, {"model", "m"}}}});
  EXPECT_EQ(refused["ok"]["data"]["error"].get<std::string>().rfind("Connection failed: ", 0), 0u) << refused;
}

TEST_F(SettingsInvoke, BackendProbesReportTheStatusOrTheFailureTheyGot) {
  ScriptedServer missing(404, "");
  std::ofstream(home.app_data() / "profile_backend.json") << json{{"base_url", missing.base()}}.dump();
  EXPECT_EQ(test::invoke_command("test_backend_connection"), (json{{"ok", "Backend is reachable. Status: 404 Not Found"}}));
  EXPECT_NE(missing.last_request().find("GET /docs"), std::string::npos);
  EXPECT_EQ(test::invoke_command("debug_backend_connection"),
            (json{{"ok", "Backend connection successful! Status: 404 Not Found, URL: " + missing.base()}}));

  // Nothing listens: each probe says which one failed, then the transport's reason.
  std::ofstream(home.app_data() / "profile_backend.json") << json{{"base_url", "http://127.0.0.1:1"}}.dump();
  for (const auto& [command, prefix] : std::vector<std::pair<std::string, std::string>>{
           {"test_backend_connection", "Failed to connect to backend: "},
           {"debug_backend_connection", "Backend connection failed: "}}) {
    auto refused = test::invoke_command(command);
    ASSERT_TRUE(refused.contains("error")) << command << ": " << refused;
    const auto text = refused["error"].get<std::string>();
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << command << ": " << text;
    EXPECT_GT(text.size(), prefix.size()) << command;
  }
}

// The three profile commands reach the backend of the settings through the
// one request routine: their paths, methods, bodies and bearer tokens, the
// reply as it came, and the routine's failures.
TEST_F(SettingsInvoke, ProfileCommandsReachTheConfiguredBackend) {
  test::HttpServer backend([](const test::SeenRequest& r) -> test::Reply {
    const auto bearer = r.headers.find("authorization");
    if (r.target == "/get-profile" && bearer != r.headers.end() && bearer->second == "Bearer html")
      return {.body = "<html>Sign in</html>"};
    if (r.target == "/get-profile") return {.body = R"({"name":"Ann","email":"ann@example.com"})"};
    if (r.target == "/save-profile") return {.body = R"({"saved":true})"};
    return {.status = 401, .body = "token expired"};
  });
  std::ofstream(home.app_data() / "profile_backend.json") << json{{"base_url", backend.base()}}.dump();
  const json profile = {{"name", "Ann"}, {"email", "ann@example.com"}};

  EXPECT_EQ(test::invoke_command("api_get_profile", {{"authToken", "tok"}}),
            (json{{"ok", {{"name", "Ann"}, {"email", "ann@example.com"}}}}));
  EXPECT_EQ(test::invoke_command("api_save_profile", {{"profile", profile}}), (json{{"ok", {{"saved", true}}}}));
  EXPECT_EQ(test::invoke_command("api_update_profile", {{"profile", profile}, {"authToken", "tok"}}),
            (json{{"error", "HTTP 401 Unauthorized: token expired"}}));
  // A reply that is not JSON: the fixed text, then the parser's own reason.
  auto html = test::invoke_command("api_get_profile", {{"authToken", "html"}});
  ASSERT_TRUE(html.contains("error")) << html;
  const std::string why = html["error"].get<std::string>();
  EXPECT_EQ(why.rfind("Failed to parse JSON: syntax error while parsing value - ", 0), 0u) << html;
  EXPECT_TRUE(why.ends_with(" at line 1 column 1")) << html;
  // Each start of the program also asks the profile for the user's e-mail
  // (the hosted services' user), without a token: those are not the commands'.
  auto seen = backend.requests();
  std::erase_if(seen, [](const test::SeenRequest& r) {
    return r.method == "GET" && r.target == "/get-profile" && !r.headers.contains("authorization");
  });
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "GET /get-profile");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer tok");
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "POST /save-profile");
  EXPECT_FALSE(seen[1].headers.contains("authorization"));
  EXPECT_EQ(json::parse(seen[1].body), profile);
  EXPECT_EQ(seen[1].headers["content-type"], "application/json");
  EXPECT_EQ(seen[2].method + " " + seen[2].target, "POST /update-profile");

  // A backend that is not there, and settings that cannot be read.
  std::ofstream(home.app_data() / "profile_backend.json") << json{{"base_url", "http://127.0.0.1:1"}}.dump();
  auto refused = test::invoke_command("api_get_profile");
  EXPECT_EQ(refused["error"].get<std::string>().rfind("Request failed: ", 0), 0u) << refused;
  std::ofstream(home.app_data() / "profile_backend.json") << "[1]";
  auto unreadable = test::invoke_command("api_get_profile");
  EXPECT_EQ(unreadable["error"].get<std::string>().rfind("Failed to read profile backend settings: ", 0), 0u)
      << unreadable;
  EXPECT_EQ(test::invoke_command("api_save_profile"), (json{{"error", "invalid args `profile` for command `api_save_profile`: command api_save_profile missing required key profile"}}));
}

TEST(ExternalUrl, OnlyHttpAndHttpsPass) {
  struct Case {
    std::string url;
    std::string expected;  // the normalised URL, or the error
  };
  const std::vector<Case> cases = {
      {"https://Example.COM", "https://example.com/"},
      {"  HTTP://example.com:80/a?q=1#f \n", "http://example.com/a?q=1#f"},
      {"file:///etc/passwd", "Only http and https URLs are supported, got 'file'"},
      {"mailto:someone@example.com", "Only http and https URLs are supported, got 'mailto'"},
      {"javascript:alert(1)", "Only http and https URLs are supported, got 'javascript'"},
      {"example.com", "Invalid URL: relative URL without a base"},
      {"", "Invalid URL: relative URL without a base"},
      {"http://", "Invalid URL: empty host"},
      {"http://example.com:65536/", "Invalid URL: invalid port number"},
      // Another scheme's URL is read by that scheme's rules before its scheme is refused.
      {"ftp://", "Invalid URL: empty host"},
      {"ftp://files.example.com/a", "Only http and https URLs are supported, got 'ftp'"},
      {"WSS://example.com:70000", "Invalid URL: invalid port number"},
      {"ws://user@/x", "Invalid URL: empty host"},
      {"file://", "Only http and https URLs are supported, got 'file'"},
      {"file://server:80/share", "Invalid URL: invalid domain character"},
      {"file://C:/Windows", "Only http and https URLs are supported, got 'file'"},
      {"vnc://:5900", "Invalid URL: empty host"},
      {"vnc://host:99999", "Invalid URL: invalid port number"},
      {"vnc://[::1", "Invalid URL: invalid IPv6 address"},
      {"vnc://a b/", "Invalid URL: invalid domain character"},
      {"vnc://", "Only http and https URLs are supported, got 'vnc'"},
      {"x-app:a b c", "Only http and https URLs are supported, got 'x-app'"},
      // A host that ends in a number is an IPv4 address, in any of its forms.
      {"http://0x7f.1/x", "http://127.0.0.1/x"},
      {"http://192.168.0.257/", "Invalid URL: invalid IPv4 address"},
      {"http://1.2.3.4.5/", "Invalid URL: invalid IPv4 address"},
      {"http://example.09/", "Invalid URL: invalid IPv4 address"},
      // International names go out in their ASCII form.
      {"https://B\u00fccher.example/", "https://xn--bcher-kva.example/"},
      {"https://xn--a.example/", "Invalid URL: invalid international domain name"},
      {"http://exa%6Dple.com/", "http://example.com/"},
      // The opener gets the serialised URL: "." and ".." segments resolved,
      // and what may not stand in a path, query, fragment or user name
      // percent-encoded (each by its own set); an escape already there stays.
      {"http://x.example/a b?q=c d#e f", "http://x.example/a%20b?q=c%20d#e%20f"},
      {"http://x.example/a/../b/./c", "http://x.example/b/c"},
      {"http://x.example/a/%2e%2E/b/.", "http://x.example/b/"},
      {"http://x.example/..", "http://x.example/"},
      {"http://x.example/p\"q<r>`{}^|", "http://x.example/p%22q%3Cr%3E%60%7B%7D^|"},
      {"https://b\u00fccher.example/\u00fc?\u00fc=1#\u00fc",
       "https://xn--bcher-kva.example/%C3%BC?%C3%BC=1#%C3%BC"},
      {"http://x.example/?a='b'&c=`", "http://x.example/?a=%27b%27&c=`"},
      {"http://x.example/a#b c`\"<>", "http://x.example/a#b%20c%60%22%3C%3E"},
      {"http://x.example/%7e?x=%zz", "http://x.example/%7e?x=%zz"},
      {"http://us er:p@ss@h.example/", "http://us%20er:p%40ss@h.example/"},
      {"http://:@h.example/", "http://h.example/"},
      {"http://:p@h.example/", "http://:p@h.example/"},
  };
  for (const auto& c : cases) {
    auto r = settings::validate_external_url(c.url);
    EXPECT_EQ(r ? *r : r.error().message, c.expected) << c.url;
  }
}

TEST_F(SettingsInvoke, OpenExternalUrlRefusesOtherSchemesAndNeedsADesktop) {
  EXPECT_EQ(test::invoke_command("open_external_url", {{"url", "ftp://files.example.com"}}),
            (json{{"error", "Only http and https URLs are supported, got 'ftp'"}}));
  EXPECT_EQ(test::invoke_command("open_external_url", {{"url", "https://example.com"}}),
            (json{{"error", "Failed to open URL: no desktop session to open it in"}}));
}

TEST(ProviderRecords, CustomEndpointConfigAndLlmErrorBodies) {
  struct Case {
    std::string text;
    std::string expected;  // written back, or the reader's message (a fragment of it)
  };
  const std::vector<Case> configs = {
      {R"({"endpoint":"e","model":"m"})",
       R"({"endpoint":"e","apiKey":null,"model":"m","maxTokens":null,"temperature":null,"topP":null})"},
      {R"({"endpoint":"e","model":"m","temperature":1,"topP":0.7,"maxTokens":-1,"end_point":"x"})",
       R"({"endpoint":"e","apiKey":null,"model":"m","maxTokens":-1,"temperature":1.0,"topP":0.7})"},
      {R"(["e",null,"m",2147483647,null,null])",
       R"({"endpoint":"e","apiKey":null,"model":"m","maxTokens":2147483647,"temperature":null,"topP":null})"},
      {R"({"endpoint":"e","model":"m","maxTokens":2147483648})", "expected i32"},
      {R"({"endpoint":"e","model":"m","maxTokens":1000.0})", "expected i32"},
      {R"({"model":"m"})", "missing field `endpoint`"},
      {R"({"endpoint":"e","model":"m","model":"n"})", "duplicate field `model`"},
      {R"(["e",null,"m",null,null])", "expected struct CustomOpenAIConfig with 6 elements"},
      {R"({"endpoint":"e","model":"m"} x)", "trailing characters at line 1 column 30"},
  };
  for (const auto& c : configs) {
    std::string err;
    auto cfg = database::settings::parse_custom_openai_config(c.text, err);
    if (cfg) {
      EXPECT_EQ(database::settings::serialize_custom_openai_config(*cfg), c.expected) << c.text;
    } else {
      EXPECT_NE(err.find(c.expected), std::string::npos) << c.text << " -> " << err;
    }
  }

  const std::vector<Case> bodies = {
      {R"({"error":{"message":"Invalid key","type":"auth","code":401},"id":1})", "Invalid key"},
      {R"({"error":"rate limited"})", "rate limited"},
      {R"([{"message":"as array"}])", "as array"},
      {R"({"error":{"message":null}})", "data did not match any variant of untagged enum LLMError"},
      {R"({"error":[1]})", "data did not match any variant of untagged enum LLMError"},
      {R"({"detail":"x"})", "missing field `error` at line 1 column 14"},
  };
  for (const auto& c : bodies) {
    auto r = settings::read_llm_error_message(c.text);
    EXPECT_EQ(r ? *r : r.error().message, c.expected) << c.text;
  }
}
