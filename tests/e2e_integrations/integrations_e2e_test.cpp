// CorvanePro's Integrations page commands end to end: one program driven
// through its page (WebDriver) and over loopback HTTP, then a relaunch.
// Switching the API, the LAN listener (kept on 127.0.0.1 for the test) and
// webhooks takes effect at once and shows in the snapshot, "LAN off" leaves
// no listener (the kernel's socket table), keys' grants and revocation hold from the next request,
// a pairing window approves one request and denies another, the audit page
// lists what happened newest first, and the switches survive the relaunch.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/atomic_file.hpp"
#include "gateway/config.hpp"
#include "gateway/db.hpp"
#include "gateway/schema.hpp"
#include "gateway/tls_cert.hpp"
#include "gateway/token_store.hpp"
#include "gateway/util.hpp"
#include "support/background_process.hpp"
#include "support/gateway_access.hpp"
#include "support/test_support.hpp"

namespace {

using namespace corvane;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BackgroundProcess;
using test::eventually;
using test::free_loopback_port;

size_t collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

struct Reply {
  long status = 0;
  CURLcode code = CURLE_OK;
  json body;
};

Reply http(const std::string& method, const std::string& url, const json& body = nullptr,
           const std::optional<std::string>& bearer = std::nullopt, const std::optional<std::string>& ca = std::nullopt) {
  CURL* c = curl_easy_init();
  std::string out, payload = body.is_null() ? std::string() : body.dump();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (bearer) headers = curl_slist_append(headers, ("Authorization: Bearer " + *bearer).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (method != "GET" && method != "DELETE") curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_blob blob{};
  if (ca) {
    blob.data = const_cast<char*>(ca->data());
    blob.len = ca->size();
    blob.flags = CURL_BLOB_COPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }
  Reply r;
  r.code = curl_easy_perform(c);
  if (r.code == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    r.body = json::parse(out, nullptr, false);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

// Whether something listens on TCP `port` (any address), from the kernel's
// socket tables: "sl local_address rem_address st ...", the address as
// HEX_IP:HEX_PORT, state 0A for a listening socket. Fails the test when
// neither table can be read, so that it never passes on an empty answer.
bool listening(int port) {
  constexpr const char* kTables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
  constexpr const char* kListenState = "0A";
  bool read_any = false;
  for (const char* table : kTables) {
    std::ifstream in(table);
    if (!in) continue;
    read_any = true;
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (!(fields >> slot >> local >> remote >> state)) continue;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || state != kListenState) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
  }
  EXPECT_TRUE(read_any) << "neither /proc/net/tcp nor /proc/net/tcp6 can be read";
  return false;
}

// A fresh data folder with the database created, a key that may read and
// record, and the gateway switched on with ports of the test's choosing.
struct DataFolder {
  test::IsolatedHome home;
  test::PrivateSessionBus bus;
  test::ScopedEnv lan_address{"CORVANE_GATEWAY_LAN_ADDRESS", "127.0.0.1"};
  int port = free_loopback_port();
  int tls_port = free_loopback_port();
  std::string token;
  std::string error;

  DataFolder() {
    auto r = test::run_process({(test::bin_dir() / "corvane-invoke").string(), "initialize_fresh_database", "{}"}, {},
                               120000);
    if (r.exit_code != 0) error = "initialize_fresh_database: " + r.out + r.err;
    auto opened = test::open_gateway(home.app_data(), {gateway::Scope::Read, gateway::Scope::Record}, port, tls_port);
    if (!opened) {
      error = opened.error().message;
      return;
    }
    token = *opened;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string lan() const { return "https://127.0.0.1:" + std::to_string(tls_port); }
  std::string log_text() const { return read_file(home.app_data() / "logs" / "Corvane Pro.log").value_or(""); }
  bool gateway_up() const { return http("GET", base() + "/health").status == 200; }
  std::string sql(const std::string& q) const {
    auto r = test::run_process({"sqlite3", "-cmd", ".timeout 10000", "-readonly", (home.app_data() / "meeting_minutes.sqlite").string(), q});
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  std::string cert() const { return read_file(gateway::gateway_tls_paths(home.app_data()).cert).value_or(""); }
};

// The program driven through WebKitWebDriver: commands as the page calls them.
class Program {
 public:
  Program(const test::TempDir& work, const std::string& name) {
    const int driver_port = free_loopback_port();
    driver_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(driver_port)}, work.path() / (name + ".log"));
    wd_ = "http://127.0.0.1:" + std::to_string(driver_port);
    if (!eventually([&] { return http("GET", wd_ + "/status").body.contains("value"); }, 30s)) return;
    json options = {{"binary", (test::bin_dir() / "CorvanePro").string()}, {"args", json::array({"--automation"})}};
    json session =
        http("POST", wd_ + "/session", {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}}).body;
    if (!session.contains("value") || !session["value"].contains("sessionId")) return;
    s_ = wd_ + "/session/" + session["value"]["sessionId"].get<std::string>();
    ready_ = eventually(
        [&] { return script("return document.getElementById('status') && document.getElementById('status').textContent") == "Ready"; },
        60s);
  }
  // Quits the program (through the quit guard's confirmed path), then ends the session.
  ~Program() {
    if (s_.empty()) return;
    invoke("force_quit_app");
    http("DELETE", s_);
  }
  bool ready() const { return ready_; }
  json script(const std::string& js) {
    return http("POST", s_ + "/execute/sync", {{"script", js}, {"args", json::array()}}).body["value"];
  }
  // {"ok": value} or {"err": error}.
  json invoke(const std::string& command, const json& args = json::object()) {
    return http("POST", s_ + "/execute/async",
                {{"script", "const done = arguments[arguments.length - 1];"
                            "window.__corvane.invoke(arguments[0], arguments[1]).then(v => done({ok: v}), e => done({err: e}));"},
                 {"args", json::array({command, args})}})
        .body["value"];
  }
  json ok(const std::string& command, const json& args = json::object()) {
    json r = invoke(command, args);
    EXPECT_TRUE(r.contains("ok")) << command << ": " << r.dump();
    return r.contains("ok") ? r["ok"] : json();
  }

 private:
  std::unique_ptr<BackgroundProcess> driver_;
  std::string wd_, s_;
  bool ready_ = false;
};

class IntegrationsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_SERVICE(test::have_display(), "Xvfb display");
    CORVANE_REQUIRE(access("/usr/bin/WebKitWebDriver", X_OK) == 0, "WebKitWebDriver (webkit2gtk-driver)");
  }
};

TEST_F(IntegrationsEndToEnd, SwitchesKeysPairingAndAuditThroughTheProgramThenARelaunch) {
  DataFolder data;
  ASSERT_TRUE(data.bus.ok()) << "needs dbus-daemon";
  ASSERT_TRUE(data.error.empty()) << data.error;
  test::TempDir work;
  {
    Program app(work, "first");
    ASSERT_TRUE(app.ready()) << data.log_text();
    ASSERT_TRUE(eventually([&] { return data.gateway_up(); }, 60s)) << data.log_text();
    json snap = app.ok("get_integrations_snapshot");
    EXPECT_EQ(snap["api"]["running"], true);
    EXPECT_EQ(snap["doors"]["loopback"]["port"], data.port);

    // The API switch: off closes the listener at once, on opens it again.
    json off = app.ok("set_api_enabled", {{"enabled", false}});
    EXPECT_EQ(off["api"]["running"], false);
    EXPECT_FALSE(listening(data.port));
    EXPECT_NE(http("GET", data.base() + "/health").code, CURLE_OK);
    app.ok("set_api_enabled", {{"enabled", true}});
    ASSERT_TRUE(eventually([&] { return data.gateway_up(); }, 20s)) << data.log_text();

    // The LAN listener: on binds it, LAN off by hand closes it.
    json doors = app.ok("set_lan_enabled", {{"enabled", true}});
    ASSERT_TRUE(eventually([&] { return listening(data.tls_port); }, 20s)) << data.log_text();
    EXPECT_EQ(app.ok("get_integrations_snapshot")["doors"]["lan"]["bound"], true);
    EXPECT_EQ(http("GET", data.lan() + "/health", nullptr, std::nullopt, data.cert()).status, 200);
    doors = app.ok("set_door_off", {{"door", "lan"}, {"off", true}});
    EXPECT_EQ(doors["lan"]["manualOff"], true);
    EXPECT_EQ(doors["lan"]["bound"], false);
    // The gateway restarts without its LAN listener, and the command answers
    // before the restart has bound the loopback one again: wait for that, then
    // check that the restarted gateway left the LAN port closed.
    ASSERT_TRUE(eventually([&] { return data.gateway_up(); }, 20s)) << data.log_text();
    EXPECT_FALSE(listening(data.tls_port)) << "LAN off leaves no listener";
    EXPECT_EQ(app.ok("get_integrations_snapshot")["doors"]["lan"]["bound"], false);

    // Webhooks on, and off by hand.
    doors = app.ok("set_webhooks_enabled", {{"enabled", true}});
    EXPECT_EQ(doors["webhooks"]["enabled"], true);
    doors = app.ok("set_door_off", {{"door", "webhooks"}, {"off", true}});
    EXPECT_EQ(doors["webhooks"]["manualOff"], true);

    // An app key: on as made, switched off and on, widened, revoked; each from the next request on.
    json created = app.ok("create_app_key", {{"name", "script"}, {"scopes", {"read"}}});
    const std::string key = created["secret"], id = created["consumer"]["id"];
    EXPECT_EQ(http("GET", data.base() + "/v1/whoami", nullptr, key).status, 200) << "a key made in the window works at once";
    app.ok("set_consumer_enabled", {{"consumerId", id}, {"enabled", false}});
    EXPECT_EQ(http("GET", data.base() + "/v1/whoami", nullptr, key).status, 403);
    app.ok("set_consumer_enabled", {{"consumerId", id}, {"enabled", true}});
    Reply who = http("GET", data.base() + "/v1/whoami", nullptr, key);
    ASSERT_EQ(who.status, 200);
    EXPECT_EQ(who.body["scopes"], json::array({"read"}));
    json refused = app.invoke("update_key_grants", {{"consumerId", id}, {"scopes", {"read", "write"}}});
    EXPECT_EQ(refused["err"]["code"], "scope_widen_refused") << refused.dump();
    app.ok("update_key_grants", {{"consumerId", id}, {"scopes", {"read", "write"}}, {"widenConsent", true}});
    EXPECT_EQ(http("GET", data.base() + "/v1/whoami", nullptr, key).body["scopes"], json::array({"read", "write"}));
    app.ok("revoke_consumer", {{"consumerId", id}});
    EXPECT_EQ(http("GET", data.base() + "/v1/whoami", nullptr, key).status, 401);

    // A pairing window: not while the LAN door is closed (devices pair
    // through it); then one request approved and claimed, another denied.
    EXPECT_EQ(app.invoke("open_pairing_window", {{"minutes", 5}})["err"]["code"], "lan_off");
    app.ok("set_door_off", {{"door", "lan"}, {"off", false}});
    ASSERT_TRUE(eventually([&] { return data.gateway_up() && listening(data.tls_port); }, 20s)) << data.log_text();
    json window = app.ok("open_pairing_window", {{"minutes", 5}});
    EXPECT_TRUE(window["expiresAt"].is_string());
    const std::string now = gateway::rfc3339_now();
    auto db = gateway::GatewayDb::open(data.home.app_data() / "meeting_minutes.sqlite");
    ASSERT_TRUE(db);
    (void)(*db)->exec(
        "INSERT INTO pairing_requests (id, client_name, requested_scopes, status, created_at, peer_ip) VALUES "
        "('phone', 'phone', 'read', 'pending', ?, '127.0.0.1'), ('tablet', 'tablet', 'read', 'pending', ?, '127.0.0.1')",
        {now, now});
    EXPECT_EQ(app.ok("list_pending_pairings").size(), 2u);
    app.ok("approve_pairing", {{"pairingId", "phone"}, {"scopes", {"read"}}});
    app.ok("deny_pairing", {{"pairingId", "tablet"}});
    EXPECT_EQ(app.invoke("deny_pairing", {{"pairingId", "phone"}})["err"], "pairing request is not pending (status: pending_claim)");
    Reply claimed = http("GET", data.base() + "/v1/pair/phone");
    EXPECT_EQ(claimed.body["status"], "active");
    EXPECT_TRUE(claimed.body["token"].is_string());
    EXPECT_EQ(http("GET", data.base() + "/v1/pair/tablet").body["status"], "denied");
    json closed = app.ok("close_pairing_window");
    EXPECT_TRUE(closed["lan"]["pairingWindow"].is_null());
    app.ok("set_door_off", {{"door", "lan"}, {"off", true}});
    ASSERT_TRUE(eventually([&] { return data.gateway_up() && !listening(data.tls_port); }, 20s)) << data.log_text();

    // The audit page: newest first; the revoked key's refusal is the newest entry.
    json page;
    ASSERT_TRUE(eventually([&] {
      page = app.ok("list_audit_recent", {{"limit", 50}});
      return page.is_array() && !page.empty() && page[0]["result"] == 401;
    }, 10s)) << page.dump();
    for (std::size_t i = 1; i < page.size(); ++i)
      EXPECT_GE(page[i - 1]["timestamp"].get<std::string>(), page[i]["timestamp"].get<std::string>());
  }

  // The relaunch keeps every switch: the API serves, LAN stays closed, webhooks stay on and off by hand.
  ASSERT_TRUE(eventually([&] { return !data.gateway_up(); }, 30s));
  Program again(work, "second");
  ASSERT_TRUE(again.ready()) << data.log_text();
  ASSERT_TRUE(eventually([&] { return data.gateway_up(); }, 60s)) << data.log_text();
  json snap = again.ok("get_integrations_snapshot");
  EXPECT_EQ(snap["api"]["enabled"], true);
  EXPECT_EQ(snap["doors"]["lan"]["enabled"], true);
  EXPECT_EQ(snap["doors"]["lan"]["manualOff"], true);
  EXPECT_EQ(snap["doors"]["lan"]["bound"], false);
  EXPECT_FALSE(listening(data.tls_port));
  EXPECT_EQ(snap["doors"]["webhooks"]["enabled"], true);
  EXPECT_EQ(snap["doors"]["webhooks"]["manualOff"], true);
  EXPECT_EQ(http("GET", data.base() + "/v1/whoami", nullptr, data.token).status, 200);
}

}  // namespace
