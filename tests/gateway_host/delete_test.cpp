// DELETE /v1/meetings/:id?delete_files=true through the whole back end (its
// gateway, host bridge and recordings folder): the folder's deletion rules
// decide before any row goes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "app/process.hpp"
#include "config/neighbours.hpp"
#include "gateway/service.hpp"
#include "gw_test_util.hpp"
#include "support/test_support.hpp"

namespace {

using namespace corvane;
using namespace corvane::gateway;
using namespace corvane::gateway::testutil;
namespace fs = std::filesystem;

TEST(HostMeetingDelete, AFolderTheDeletionRulesRefuseKeepsItsMeeting) {
  test::IsolatedHome home;
  auto init = test::run_process({(test::bin_dir() / "corvane-invoke").string(), "initialize_fresh_database"});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  GatewayConfig config;
  config.enabled = true;
  config.port = 0;
  ASSERT_TRUE(save_gateway_config(home.app_data(), config));
  auto app = app::start_headless(std::make_shared<test::CapturingSink>());
  ASSERT_TRUE(app);
  auto service = app->ctx->states().get<GatewayService>();
  ASSERT_TRUE(service);
  for (int i = 0; i < 1500 && !service->runtime(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(service->runtime()) << "the gateway did not start";
  auto db = service->db();
  ASSERT_TRUE(db);
  auto roots = app->ctx->states().get<config::RecordingsRootSource>();
  ASSERT_TRUE(roots);
  const fs::path root = roots->recordings_root();

  // A meeting folder that is a link to a folder elsewhere: its removal is
  // refused. Beside it, an ordinary meeting folder.
  test::TempDir elsewhere;
  std::ofstream(elsewhere.path() / "audio.mp4") << "audio";
  fs::create_directories(root);
  fs::create_directory_symlink(elsewhere.path(), root / "Linked_2025-03-04_09-00");
  fs::create_directories(root / "Plain_2025-03-04_10-00");
  std::ofstream(root / "Plain_2025-03-04_10-00" / "audio.mp4") << "audio";
  for (const auto& [id, folder] : {std::pair{"linked", "Linked_2025-03-04_09-00"}, {"plain", "Plain_2025-03-04_10-00"}})
    ASSERT_TRUE(db->exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, ?, "
                         "'2025-03-04T09:00:00+00:00', '2025-03-04T09:00:00+00:00', ?)",
                         {std::string(id), std::string(id), (root / folder).string()})
                    .ok());
  auto minted = mint_consumer_credential(*db, "deleter", "deleter-client", {Scope::Delete}, ConsumerKind::Key,
                                         Reach::Computer, std::nullopt);
  ASSERT_TRUE(minted.ok());
  ASSERT_TRUE(db->exec("UPDATE gateway_consumers SET enabled = 1 WHERE id = 'deleter'").ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(service->runtime()->port());
  auto del = [&](const std::string& id) {
    return http({"DELETE", base + "/v1/meetings/" + id + "?delete_files=true", {"Authorization: Bearer " + minted->token}});
  };
  auto rows = [&](const std::string& id) {
    auto r = db->query_one("SELECT COUNT(*) AS n FROM meetings WHERE id = ?", {id});
    return r.ok() && *r ? (*r)->integer("n").value_or(-1) : -1;
  };

  auto refused = del("linked");
  EXPECT_EQ(refused.status, 409) << refused.body;
  auto body = nlohmann::json::parse(refused.body, nullptr, false);
  EXPECT_EQ(body["error"]["code"], "folder_not_removable") << refused.body;
  EXPECT_EQ(body["error"]["retryable"], false);
  const std::string message = body["error"].value("message", "");
  EXPECT_EQ(message.rfind("meeting linked was not deleted: its recording folder cannot be removed (", 0), 0u)
      << message;
  EXPECT_EQ(rows("linked"), 1) << "the refused folder keeps its meeting";
  EXPECT_TRUE(fs::exists(elsewhere.path() / "audio.mp4"));
  EXPECT_TRUE(fs::is_symlink(root / "Linked_2025-03-04_09-00"));

  auto deleted = del("plain");
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(rows("plain"), 0);
  EXPECT_FALSE(fs::exists(root / "Plain_2025-03-04_10-00"));
  app->shutdown();
}

}  // namespace
