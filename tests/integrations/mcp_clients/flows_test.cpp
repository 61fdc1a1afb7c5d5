// The install, grant, uninstall and refresh flows over a real database in a
// private app data folder, with the real corvane-pro beside the test program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/crypto.hpp"
#include "gateway/analytics.hpp"
#include "gateway/config.hpp"
#include "app_api/app_context.hpp"
#include "core/runtime.hpp"
#include "gateway/schema.hpp"
#include "gateway/service.hpp"
#include "integrations/mcp_clients/service.hpp"
#include "gateway/host/bridge.hpp"
#include "integrations/mcp_clients/wiring.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace {

using namespace corvane;
using namespace corvane::integrations::mcp_clients;
using nlohmann::json;
namespace fs = std::filesystem;

// st starts zeroed and the stat result is not checked, so a missing path gives 0, which matches
// none of the modes the tests expect.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The fixture runs the flows against a real database and a saved gateway configuration, and routes
// three event outlets into one list, so a test can check the order of events across them.
class McpFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home.app_data());
    auto opened = gateway::GatewayDb::open(home.app_data() / "meeting_minutes.sqlite");
    ASSERT_TRUE(opened);
    db = *opened;
    ASSERT_TRUE(gateway::ensure_gateway_schema(*db));
    gateway::GatewayConfig config;
    config.enabled = true;
    // The port differs from the 8420 used in older entries, so a written address shows that the
    // value came from this configuration.
    config.port = 8431;
    ASSERT_TRUE(gateway::save_gateway_config(home.app_data(), config));
    ctx.app_data_dir = home.app_data();
    // The hooks capture this, so copies of ctx made in the tests must not be used after the
    // fixture is gone. The database is handed out as a shared_ptr, which keeps it open while a
    // flow uses it.
    ctx.db = [this] { return db; };
    ctx.emit_ui_event = [this](const std::string& name, const json&) { record(name); };
    // Just the first property in key order is recorded, which gives lines such as "mcp_detect
    // clients_found=0".
    ctx.usage_event = [this](const std::string& name, const std::map<std::string, std::string>& props) {
      record(name + (props.empty() ? "" : " " + props.begin()->first + "=" + props.begin()->second));
    };
    // This sink is set for the whole process and not through ctx. It records all properties in the
    // order of the map, so the expected strings below depend on that order.
    gateway::set_automation_event_sink([this](const std::string& name, const gateway::UsageProps& props) {
      std::string line = name;
      for (const auto& [k, v] : props) line += " " + k + "=" + v;
      record(line);
    });
  }
  // Unhooks the process-wide sink before the members it uses are destroyed; an event from a later
  // test would otherwise call into a dead fixture.
  void TearDown() override { gateway::set_automation_event_sink({}); }

  // The lock is needed because flows can report from several threads, as in the test that starts
  // four installs at once.
  void record(const std::string& e) {
    std::lock_guard lk(mu);
    events.push_back(e);
  }
  // Hands out the events and empties the list in one locked step, so each check sees just what
  // happened since the previous take.
  std::vector<std::string> take_events() {
    std::lock_guard lk(mu);
    return std::exchange(events, {});
  }
  // In the result each value is followed by a semicolon and rows run on without a break: two rows
  // of two columns read "read,write;1;read;0;". NULL is spelled out.
  std::string sql(const std::string& q) { return test::sqlite_query(home.app_data() / "meeting_minutes.sqlite", q); }
  fs::path token_file(const char* id) { return home.app_data() / "mcp-tokens" / id; }
  fs::path cursor_config() { return home.home() / ".cursor" / "mcp.json"; }

  // The private home is declared first and so destroyed last, after db has let go of the database
  // file inside it.
  test::IsolatedHome home;
  std::shared_ptr<gateway::GatewayDb> db;
  McpContext ctx;
  std::mutex mu;
  std::vector<std::string> events;  // guarded by mu
};

TEST_F(McpFlows, InstallMintsAnOwnerOnlyTokenAndWritesTheEntryThenARegrantRetiresTheOldToken) {
  fs::create_directories(cursor_config().parent_path());
  std::ofstream(cursor_config()) << R"({"mcpServers":{"mine":{"command":"keep-me"}}})";
  McpGrant write_grant;
  // read is left unset here, yet the stored scopes below are "read,write", because a grant
  // includes read in any case.
  write_grant.write = true;
  ASSERT_TRUE(install_mcp_client(ctx, "cursor", write_grant));

  const std::string token = read_file(token_file("cursor")).value_or("");
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(mode_of(token_file("cursor")), 0600u);
  EXPECT_EQ(mode_of(token_file("cursor").parent_path()), 0700u);
  EXPECT_EQ(sql("SELECT kind, name, enabled FROM gateway_consumers WHERE id = 'mcp-mcp:cursor'"), "assistant;mcp:cursor;1;")
      << "an assistant added in the window is on at once";
  // The table holds a hash and not the token itself. The comparison with the token file's hash is
  // done inside the query and comes back as the final 1.
  EXPECT_EQ(sql("SELECT scopes, reach, is_revoked, token_hash = '" + sha256_hex(token) +
                "' FROM gateway_tokens WHERE client_name = 'mcp:cursor'"),
            "read,write;computer;0;1;");
  // The difference of two julianday values is a floating-point number that can come out just under
  // 90, so it is rounded before the cast, which would cut it down to 89.
  EXPECT_EQ(sql("SELECT CAST(ROUND(julianday(expires_at) - julianday(created_at)) AS INTEGER) FROM gateway_tokens"), "90;");
  auto config = json::parse(read_file(cursor_config()).value_or("{}"));
  EXPECT_EQ(config["mcpServers"]["mine"]["command"], "keep-me");
  EXPECT_EQ(config["mcpServers"]["corvane"]["args"],
            json::array({"mcp", "--server", "http://127.0.0.1:8431", "--token-file", token_file("cursor").string()}));
  EXPECT_EQ(config["mcpServers"]["corvane"]["command"], (test::bin_dir() / "corvane-pro").string());
  EXPECT_EQ(take_events(), (std::vector<std::string>{"automation_consumer_granted kind=mcp scope_count=2",
                                                      "automation_assistant_setup outcome=succeeded step=install",
                                                      "integrations-consumers-changed"}));

  // The grant view reads the token without counting a use.
  auto grant = mcp_client_grant(ctx, "cursor");
  // There are two layers: the outer result says whether the lookup worked, the inner optional
  // whether the client holds a grant. Both must be tested before the fields are read.
  ASSERT_TRUE(grant && *grant);
  EXPECT_TRUE((*grant)->read && (*grant)->write && !(*grant)->record && !(*grant)->del);
  // Showing the grant must not look like the assistant being active, so the last-used time stays
  // unset.
  EXPECT_EQ(sql("SELECT last_used_at FROM gateway_tokens"), "NULL;");

  // A narrower re-grant: a new token, the old one revoked with its webhooks;
  // an assistant the user switched off stays off.
  ASSERT_TRUE(db->exec("UPDATE gateway_consumers SET enabled = 0 WHERE id = 'mcp-mcp:cursor'"));
  // One token row exists at this point, so the query gives its id followed by the separator; the
  // insert below cuts off that last character.
  const std::string old_id = sql("SELECT id FROM gateway_tokens");
  ASSERT_TRUE(db->exec("INSERT INTO webhook_subscriptions (id, owner_token_id, url, events, delivery_mode, hmac_secret, "
                       "created_at) VALUES ('w1', ?, 'https://x', '[]', 'at-least-once', 's', '2024-01-01T00:00:00Z')",
                       {old_id.substr(0, old_id.size() - 1)}));
  // Makes sure that the row really went in; without this check, the count of 0 after the re-grant
  // could pass for the wrong reason.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM webhook_subscriptions"), "1;");
  ASSERT_TRUE(install_mcp_client(ctx, "cursor", McpGrant{}));
  // Two installs in quick succession can carry the same created_at, so is_revoked DESC breaks the
  // tie and keeps the retired token first.
  EXPECT_EQ(sql("SELECT scopes, is_revoked FROM gateway_tokens ORDER BY created_at, is_revoked DESC"),
            "read,write;1;read;0;");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM webhook_subscriptions"), "0;");
  EXPECT_EQ(sql("SELECT enabled FROM gateway_consumers WHERE id = 'mcp-mcp:cursor'"), "0;");
  EXPECT_NE(read_file(token_file("cursor")).value_or(""), token);
  auto narrowed = mcp_client_grant(ctx, "cursor");
  EXPECT_TRUE((*narrowed)->read && !(*narrowed)->write);
  // Read is always granted, also to a token whose stored scopes leave it out.
  ASSERT_TRUE(db->exec("UPDATE gateway_tokens SET scopes = 'record' WHERE is_revoked = 0"));
  auto recorded = mcp_client_grant(ctx, "cursor");
  ASSERT_TRUE(recorded && *recorded);
  EXPECT_TRUE((*recorded)->read && (*recorded)->record && !(*recorded)->write && !(*recorded)->del);

  // Uninstall: entry, tokens and file gone; the user's own server stays.
  take_events();
  ASSERT_TRUE(mcp_uninstall(ctx, "cursor"));
  config = json::parse(read_file(cursor_config()).value_or("{}"));
  EXPECT_FALSE(config["mcpServers"].contains("corvane"));
  EXPECT_EQ(config["mcpServers"]["mine"]["command"], "keep-me");
  EXPECT_FALSE(fs::exists(token_file("cursor")));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM gateway_tokens WHERE is_revoked = 0"), "0;");
  // The star opens the outer result; what is tested is the inner optional, which is empty because
  // there is no grant left.
  EXPECT_FALSE(*mcp_client_grant(ctx, "cursor"));
  EXPECT_EQ(take_events(), (std::vector<std::string>{"automation_assistant_setup outcome=succeeded step=uninstall",
                                                      "integrations-consumers-changed"}));
  // Uninstall can be repeated: a missing entry, token and file are the wanted end state and not
  // errors.
  ASSERT_TRUE(mcp_uninstall(ctx, "cursor"));  // again: nothing left, still fine
}

TEST_F(McpFlows, RefusalsAndFailuresKeepTheirTexts) {
  EXPECT_EQ(install_mcp_client(ctx, "claude", {}).error().message, "unknown MCP client: claude");
  EXPECT_EQ(mcp_uninstall(ctx, "Cursor").error().message, "unknown MCP client: Cursor");
  // An unknown id is turned away before the flow starts, so no setup outcome is reported for it.
  EXPECT_TRUE(take_events().empty());
  // Working on a copy changes one hook and leaves the fixture's own ctx usable for the later
  // steps.
  McpContext no_db = ctx;
  no_db.db = [] { return std::shared_ptr<gateway::GatewayDb>(); };
  EXPECT_EQ(install_mcp_client(no_db, "cursor", {}).error().message, "app state is not available");

  McpContext no_companion = ctx;
  no_companion.locate_companion = []() -> Result<std::string> {
    return Error::not_found("the bundled MCP helper (corvane-pro) was not found next to the app; the packaged build may be incomplete");
  };
  EXPECT_EQ(install_mcp_client(no_companion, "cursor", {}).error().message,
            "the bundled MCP helper (corvane-pro) was not found next to the app; the packaged build may be incomplete");
  // The companion program is looked up before the key is made, so not even the token folder exists
  // after this failure.
  EXPECT_FALSE(fs::exists(home.app_data() / "mcp-tokens"));
  // The list also covers the attempt without a database above. It holds a single failed setup, so
  // that refusal reported nothing.
  EXPECT_EQ(take_events(), (std::vector<std::string>{"automation_assistant_setup outcome=failed step=install",
                                                      "integrations-consumers-changed"}));

  // Claude Code without its program: the entry cannot be written, and the
  // install takes back the key it made: no token row, no consumer, no file.
  test::ScopedEnv path("PATH", (home.home() / "nothing").string());
  // The PATH set above stays in force to the end of this test, and the uninstall of claude-code
  // further down fails for the same reason.
  auto code = install_mcp_client(ctx, "claude-code", {});
  EXPECT_EQ(code.error().message, "cannot find the claude CLI");
  EXPECT_FALSE(fs::exists(token_file("claude-code")));
  // The row is deleted and not just revoked: the query has no is_revoked condition and still
  // counts 0.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM gateway_tokens WHERE client_name = 'mcp:claude-code'"), "0;");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM gateway_consumers WHERE id = 'mcp-mcp:claude-code'"), "0;");
  // A failed re-install leaves the earlier install as it was: its key
  // valid, its file holding it.
  ASSERT_TRUE(install_mcp_client(ctx, "cursor", {}));
  const std::string cursor_key = read_file(token_file("cursor")).value_or("");
  // A folder in place of the file makes the write fail after the install has begun, which is the
  // case where a new key has to be taken back.
  fs::remove(cursor_config());
  fs::create_directories(cursor_config());  // the client's file cannot be written now
  EXPECT_FALSE(install_mcp_client(ctx, "cursor", {}));
  EXPECT_EQ(read_file(token_file("cursor")).value_or(""), cursor_key);
  // A count of 1 with a revoked sum of 0 shows both halves: the new token's row is gone, and the
  // old one was not revoked early. Revoking the old key before the client's file is written would
  // leave the client with a dead one.
  EXPECT_EQ(sql("SELECT COUNT(*), SUM(is_revoked) FROM gateway_tokens WHERE client_name = 'mcp:cursor'"), "1;0;");
  fs::remove(cursor_config());

  // Claude Desktop with a folder where its configuration file belongs: refused
  // before a key is made.
  const auto claude = fs::path(std::getenv("XDG_CONFIG_HOME")) / "Claude" / "claude_desktop_config.json";
  // create_directories is given the full file path, so its last part becomes a folder as well.
  fs::create_directories(claude);
  EXPECT_EQ(install_mcp_client(ctx, "claude-desktop", {}).error().message,
            "Claude Desktop config is not a file: " + claude.string());
  EXPECT_EQ(sql("SELECT COUNT(*) FROM gateway_consumers WHERE id = 'mcp-mcp:claude-desktop'"), "0;");
  EXPECT_FALSE(fs::exists(token_file("claude-desktop")));
  fs::remove(claude);

  // A revoked consumer is never reconnected.
  ASSERT_TRUE(install_mcp_client(ctx, "windsurf", {}));
  const std::string before = read_file(token_file("windsurf")).value_or("");
  (void)db->exec("UPDATE gateway_consumers SET revoked_at = '2024-01-01T00:00:00Z' WHERE id = 'mcp-mcp:windsurf'");
  // The refusal has to come before the token file is touched, which the comparison with the
  // earlier content confirms.
  EXPECT_EQ(install_mcp_client(ctx, "windsurf", {}).error().message,
            "This assistant was revoked in Settings > Integrations. A revoke is final, so it cannot be reconnected.");
  EXPECT_EQ(read_file(token_file("windsurf")).value_or(""), before);

  // Uninstall of a client whose configuration cannot be changed: the tokens still go.
  auto codex = mcp_uninstall(ctx, "claude-code");
  EXPECT_EQ(codex.error().message,
            "Access revoked, but the client configuration could not be removed: cannot find the claude CLI");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM gateway_tokens WHERE client_name = 'mcp:claude-code' AND is_revoked = 0"), "0;");

  // A token file that cannot be read grants nothing, and the log says why;
  // a missing one is no news.
  test::LogCapture log;
  ASSERT_TRUE(log.ok());
  // The token file does not exist yet, so this call gives no grant and logs nothing; the single
  // log line counted below must come from the second call.
  EXPECT_FALSE(*mcp_client_grant(ctx, "vs-code"));
  // A folder under the token file's name gives a read error that is not "not found", and it does
  // so for root as well, unlike a permission change.
  fs::create_directories(token_file("vs-code"));
  EXPECT_FALSE(*mcp_client_grant(ctx, "vs-code"));
  EXPECT_TRUE(log.wait_for("mcp: could not read the token file for a connected client: Is a directory"));
  EXPECT_EQ(log.count("mcp: could not read the token file"), 1u);
}

TEST_F(McpFlows, ATokenFolderThatCannotBeMadeOwnerOnlyStopsTheInstallBeforeAKeyExists) {
  // The token folder is a link to a folder others can read.
  const auto elsewhere = home.home() / "shared";
  fs::create_directories(elsewhere);
  // Mode 0755 lets others list the folder. A token file placed here through the link would be kept
  // outside the private app data folder.
  fs::permissions(elsewhere, fs::perms(0755));
  fs::create_directories(home.app_data());
  fs::create_directory_symlink(elsewhere, home.app_data() / "mcp-tokens");
  auto r = install_mcp_client(ctx, "cursor", {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("to its owner"), std::string::npos) << r.error().message;
  // Three places are checked for traces: no token file behind the link, no row in the database,
  // and no entry in the client's file.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM gateway_tokens"), "0;");
  EXPECT_FALSE(fs::exists(cursor_config()));
}

TEST_F(McpFlows, InstallsOfOneClientRunOneAtATime) {
  McpGrant g;
  std::vector<std::thread> threads;
  // The threads share ctx and g by reference, which holds because they are joined before either
  // goes out of scope. The results are ignored: what counts is the state left behind.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { (void)install_mcp_client(ctx, "vs-code", g); });
  for (auto& t : threads) t.join();
  // Each install retires the token before it, so four in a row leave one live token. Two that
  // overlapped could each miss the other's row and leave two.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM gateway_tokens WHERE is_revoked = 0"), "1;");
  const std::string token = read_file(token_file("vs-code")).value_or("");
  // The live row must also belong to the key in the file; with mixed steps, one install's file
  // could end up beside another's row and lock the client out.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM gateway_tokens WHERE is_revoked = 0 AND token_hash = '" + sha256_hex(token) + "'"), "1;");
}

TEST_F(McpFlows, DetectionFollowsTheIntegrationsSwitch) {
  auto found = mcp_detect(ctx);
  ASSERT_TRUE(found);
  // A record comes back for each known client, installed or not; the event's clients_found=0 shows
  // that it counts something narrower than the records.
  EXPECT_EQ(found->size(), 6u);
  EXPECT_EQ(take_events(), std::vector<std::string>{"mcp_detect clients_found=0"});
  // A default configuration has Integrations switched off, so saving it is enough to turn
  // detection off.
  gateway::GatewayConfig off;
  ASSERT_TRUE(gateway::save_gateway_config(home.app_data(), off));
  EXPECT_TRUE(mcp_detect(ctx)->empty());
  EXPECT_TRUE(take_events().empty());
}

TEST_F(McpFlows, RefreshFollowsPortAndProgramButAddsNothing) {
  const auto windsurf = home.home() / ".codeium" / "windsurf" / "mcp_config.json";
  const auto vscode = fs::path(std::getenv("XDG_CONFIG_HOME")) / "Code" / "User" / "mcp.json";
  const auto claude = fs::path(std::getenv("XDG_CONFIG_HOME")) / "Claude" / "claude_desktop_config.json";
  const std::string companion = (test::bin_dir() / "corvane-pro").string();
  auto put = [](const fs::path& p, const json& j) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << j.dump(2);
  };
  // An outdated entry: old port, old program path and an extra env member. Its token file /t/c is
  // the one value that must be carried over.
  put(cursor_config(), {{"mcpServers", {{"corvane", {{"args", {"mcp", "--server", "http://127.0.0.1:8420", "--token-file", "/t/c"}},
                                                      {"command", "/old/corvane-pro"}, {"env", json::object()}}}}}});
  put(windsurf, {{"mcpServers", {{"corvane", {{"args", {"mcp"}}, {"command", "/old"}}}}}});  // no token file: untouched
  put(claude, {{"mcpServers", json::object()}});                                            // no entry: none added
  fs::create_directories(vscode.parent_path());
  // Broken JSON cannot be updated without losing what the user wrote, so the refresh has to leave
  // these bytes alone.
  std::ofstream(vscode) << "{broken";
  const auto before_windsurf = read_file(windsurf).value_or("");
  const auto before_claude = read_file(claude).value_or("");

  mcp_refresh_clients(ctx);
  auto cursor = json::parse(read_file(cursor_config()).value_or("{}"));
  // The command is the companion beside the test program and the port is the saved 8431, while
  // /t/c comes from the old entry.
  EXPECT_EQ(cursor["mcpServers"]["corvane"], mcp_entry(companion, "/t/c", 8431));  // the extra member dropped
  EXPECT_EQ(read_file(windsurf).value_or(""), before_windsurf);
  EXPECT_EQ(read_file(claude).value_or(""), before_claude);
  EXPECT_EQ(read_file(vscode).value_or(""), "{broken");

  const auto written = fs::last_write_time(cursor_config());
  const auto bytes = read_file(cursor_config()).value_or("");
  mcp_refresh_clients(ctx);
  // The bytes alone would also match after a rewrite with equal content; the unchanged time shows
  // that nothing was written.
  EXPECT_EQ(fs::last_write_time(cursor_config()), written);
  EXPECT_EQ(read_file(cursor_config()).value_or(""), bytes);
  // An entry with the current values is current whatever the order of its members.
  const std::string reordered = R"({"mcpServers":{"corvane":{"command":")" + companion +
                                R"(","args":["mcp","--server","http://127.0.0.1:8431","--token-file","/t/w"]}}})";
  std::ofstream(windsurf, std::ios::trunc) << reordered;
  mcp_refresh_clients(ctx);
  // The text is compact and has command before args, so a rewrite would show at once in the
  // indentation and the order of members.
  EXPECT_EQ(read_file(windsurf).value_or(""), reordered);

  // With Integrations off nothing is read or written.
  gateway::GatewayConfig off;
  // 9999 differs from the 8431 in the entry, so a refresh that ignored the switch would change the
  // file and fail the check below.
  off.port = 9999;
  ASSERT_TRUE(gateway::save_gateway_config(home.app_data(), off));
  mcp_refresh_clients(ctx);
  EXPECT_EQ(read_file(cursor_config()).value_or(""), bytes);
}

TEST(McpGrantArgument, ObjectOrArrayOfBooleans) {
  // Members left out are false, and an unknown member is ignored even when its value is not a
  // boolean, as "other":1 shows.
  auto g = grant_from_json(json::parse(R"({"write":true,"other":1})"));
  EXPECT_TRUE(!g.read && g.write && !g.record && !g.del);
  // In the array form the first and third places are read and write, and places that are left out
  // count as false.
  auto a = grant_from_json(json::parse("[true,false,true]"));
  EXPECT_TRUE(a.read && !a.record && a.write && !a.del);
  // Three refusals: a known member that is not a boolean, one array element too many, and a root
  // that is neither object nor array.
  for (const char* bad : {R"({"read":"yes"})", "[true,true,true,true,true]", "\"read\""})
    EXPECT_THROW(grant_from_json(json::parse(bad)), std::invalid_argument) << bad;
  // The empty grant has no bit set but still maps to the Read scope, so a token without a scope
  // cannot be asked for.
  EXPECT_EQ(grant_scopes(McpGrant{}), std::vector<gateway::Scope>{gateway::Scope::Read});
  EXPECT_EQ(grant_bits(grant_from_bits(0xF)), 0xFu);
}

}  // namespace

namespace corvane::app {
void register_mcp_clients(AppContext& ctx);
}

namespace host_operations {

using namespace corvane;
using namespace corvane::integrations::mcp_clients;

// The host interface's MCP client operations: the area registers them, the
// host bridge answers through them.
TEST(McpHostOperations, FailuresBecomeInternalErrorsWithTheIntegrationsText) {
  test::IsolatedHome home;
  fs::create_directories(home.app_data());
  auto db = gateway::GatewayDb::open(home.app_data() / "meeting_minutes.sqlite");
  ASSERT_TRUE(db);
  ASSERT_TRUE(gateway::ensure_gateway_schema(**db));
  gateway::GatewayConfig config;
  config.enabled = true;
  ASSERT_TRUE(gateway::save_gateway_config(home.app_data(), config));
  auto events = std::make_shared<test::CapturingSink>();
  app::AppContext ctx(home.app_data(), events, std::make_shared<Runtime>(2));
  auto service = std::make_shared<gateway::GatewayService>(home.app_data(), events);
  service->set_db(*db);
  // The service and its database are in the context's states before any host is built from that
  // context.
  ctx.states().manage<gateway::GatewayService>(service);

  // This host is made before the registration below, so it answers with an error instead of an
  // empty list that could pass for "no clients found".
  EXPECT_EQ(gateway::host::make_gateway_host(ctx).detect_mcp_clients().error().message,
            "the MCP client integration is not available");
  app::register_mcp_clients(ctx);
  gateway::GatewayHost h = gateway::host::make_gateway_host(ctx);
  ASSERT_TRUE(h.grant_mcp_client("windsurf", 1 | 4));  // read, write
  auto scope = h.mcp_client_token_status("windsurf");
  ASSERT_TRUE(scope && *scope);
  EXPECT_TRUE((*scope)->read && (*scope)->write && !(*scope)->record && !(*scope)->del);
  {
    // A token file that cannot be read: no grant, and the log says why.
    const fs::path file = home.app_data() / "mcp-tokens" / "windsurf";
    // The real token file is set aside and not deleted, because the steps after this block need
    // the grant to be intact.
    const fs::path kept = file.string() + ".kept";
    fs::rename(file, kept);
    fs::create_directory(file);
    test::LogCapture log;
    ASSERT_TRUE(log.ok());
    auto unreadable = h.mcp_client_token_status("windsurf");
    // An unreadable token file is not a failure of the call: the outer result is good and the
    // optional inside is empty.
    ASSERT_TRUE(unreadable);
    EXPECT_FALSE(*unreadable);
    EXPECT_TRUE(log.wait_for("mcp: could not read the token file for a connected client: Is a directory"))
        << log.text();
    // The folder has to go first, since a file cannot be renamed over a folder.
    fs::remove(file);
    fs::rename(kept, file);
  }
  auto found = h.detect_mcp_clients();
  ASSERT_TRUE(found);
  // Index 4 is windsurf, as the records follow the order of the client list.
  EXPECT_TRUE((*found)[4].entry_present);
  EXPECT_TRUE(events->wait_for("integrations-consumers-changed"));
  auto unknown = h.uninstall_mcp_client("Windsurf");
  ASSERT_FALSE(unknown);
  // Ids are case-sensitive, so "Windsurf" is unknown. The host turns the integration's failure
  // into the Internal kind but passes its text on unchanged.
  EXPECT_EQ(unknown.error().kind, gateway::ErrorKind::Internal);
  EXPECT_EQ(unknown.error().message, "unknown MCP client: Windsurf");
  ASSERT_TRUE(h.uninstall_mcp_client("windsurf"));
  EXPECT_FALSE(*h.mcp_client_token_status("windsurf"));
}

}  // namespace host_operations
