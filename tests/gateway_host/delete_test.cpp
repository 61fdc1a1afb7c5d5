// DELETE /v1/meetings/:id through the whole back end (its gateway, host
// bridge and recordings folder): the folder's deletion rules decide before
// any row goes, and a meeting whose folder lies in an earlier recordings
// location is deleted like any other.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>
#include <vector>

#include "app/process.hpp"
#include "app_api/dispatcher.hpp"
#include "config/neighbours.hpp"
#include "gateway/service.hpp"
#include "gw_test_util.hpp"
#include "headless_gateway.hpp"
#include "support/test_support.hpp"

namespace {

using namespace corvane;
using namespace corvane::gateway;
using namespace corvane::gateway::testutil;
namespace fs = std::filesystem;

// Drives meeting deletion over HTTP against a headless back end and checks the answers, the
// meetings rows and the files on disk. Each test has its own isolated home, writes folders and
// rows directly, and mints a credential holding the delete scope. The first takes linked,
// ordinary, relocated and foreign folders in turn, the second freezes one folder in four ways, and
// the third runs a second process on the same home. The back end has to start before folders and
// rows are written, because it supplies the recordings root and the database handle, and it is
// shut down while its home still exists.
TEST(HostMeetingDelete, TheFolderRulesOfOneMeetingsDeleteDecideBeforeAnyRowGoes) {
  test::IsolatedHome home;
  HeadlessGateway started;
  // The helper's own ASSERT failures merely return from the helper. This wrapper ends the test as
  // well, which would otherwise go on with a null app, service or database.
  ASSERT_NO_FATAL_FAILURE(start_headless_gateway(home, GatewayConfig{}, std::make_shared<test::CapturingSink>(), started));
  auto& app = started.app;
  auto& service = started.service;
  auto& db = started.db;
  // The root is asked of the running program, so the folders below are made where the program
  // itself looks for recordings.
  auto roots = app->ctx->states().get<config::RecordingsRootSource>();
  ASSERT_TRUE(roots);
  const fs::path root = roots->recordings_root();

  // A meeting folder that is a link to a folder elsewhere: its removal is
  // refused. Beside it, an ordinary meeting folder.
  test::TempDir elsewhere;
  std::ofstream(elsewhere.path() / "audio.mp4") << "audio";
  // Kept as a string so that the file can be compared byte for byte after both refusals. It names
  // the linked meeting itself, so a wrong owner cannot be what gets this folder refused.
  const std::string linked_meta = nlohmann::json{{"meeting_id", "linked"}}.dump();
  std::ofstream(elsewhere.path() / "metadata.json") << linked_meta;
  // create_directory_symlink makes no parent directories, so the root has to exist before the link
  // is placed in it.
  fs::create_directories(root);
  fs::create_directory_symlink(elsewhere.path(), root / "Linked_2025-03-04_09-00");
  // This folder gets no metadata.json, and its delete is still expected to succeed: under the
  // recordings root a folder without an owner on record can go.
  fs::create_directories(root / "Plain_2025-03-04_10-00");
  std::ofstream(root / "Plain_2025-03-04_10-00" / "audio.mp4") << "audio";
  // Folders left at an earlier location, stored as absolute paths: two of
  // their meetings' own, one that says it belongs to another meeting.
  test::TempDir earlier;
  // Name and owner are separate so that a folder can carry another meeting's id. Each stream is a
  // temporary, closed at the end of its statement, so the files are complete on disk before a
  // request is sent.
  auto old_folder = [&](const std::string& name, const std::string& owner) {
    fs::create_directories(earlier.path() / name);
    std::ofstream(earlier.path() / name / "audio.mp4") << "audio";
    std::ofstream(earlier.path() / name / "metadata.json") << nlohmann::json{{"meeting_id", owner}}.dump();
    return earlier.path() / name;
  };
  const fs::path moved = old_folder("Moved_2025-03-04_11-00", "moved");
  const fs::path kept = old_folder("Kept_2025-03-04_12-00", "kept");
  const fs::path foreign = old_folder("Foreign_2025-03-04_13-00", "someone-else");
  const std::vector<std::pair<std::string, fs::path>> meetings = {{"linked", root / "Linked_2025-03-04_09-00"},
                                                                  {"plain", root / "Plain_2025-03-04_10-00"},
                                                                  {"moved", moved},
                                                                  {"kept", kept},
                                                                  {"foreign", foreign}};
  // The id doubles as the title. Folders under the current root are stored with their full path
  // too, just like those of the earlier location.
  for (const auto& [id, folder] : meetings)
    ASSERT_TRUE(db->exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, ?, "
                         "'2025-03-04T09:00:00+00:00', '2025-03-04T09:00:00+00:00', ?)",
                         {id, id, folder.string()})
                    .ok());
  auto minted = mint_consumer_credential(*db, "deleter", "deleter-client", {Scope::Delete}, ConsumerKind::Key,
                                         Reach::Computer, std::nullopt);
  ASSERT_TRUE(minted.ok());
  // The consumer is switched on directly in the database, so the requests do not depend on the
  // state in which minting leaves it.
  ASSERT_TRUE(db->exec("UPDATE gateway_consumers SET enabled = 1 WHERE id = 'deleter'").ok());
  // The helper configures port 0, which lets the system choose a free port, so the real one has to
  // be read from the running gateway.
  const std::string base = "http://127.0.0.1:" + std::to_string(service->runtime()->port());
  // Files are deleted by default here; passing false leaves the query parameter out altogether
  // instead of sending it as false.
  auto del = [&](const std::string& id, bool files = true) {
    return http({"DELETE", base + "/v1/meetings/" + id + (files ? "?delete_files=true" : ""),
                 {"Authorization: Bearer " + minted->token}});
  };
  // A failed query gives -1, so a database error can pass neither for a deleted meeting (0) nor
  // for a kept one (1).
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
  // rfind with position 0 tests for a prefix. The text stops at the opening bracket, which leaves
  // the reason inside it free to vary.
  EXPECT_EQ(message.rfind("meeting linked was not deleted: its recording folder cannot be removed (", 0), 0u)
      << message;
  EXPECT_EQ(rows("linked"), 1) << "the refused folder keeps its meeting";
  // A removal that followed the link would have emptied the folder behind it, so both the target's
  // file and the link itself are checked.
  EXPECT_TRUE(fs::exists(elsewhere.path() / "audio.mp4"));
  EXPECT_TRUE(fs::is_symlink(root / "Linked_2025-03-04_09-00"));
  // Kept on disk, it cannot be marked deleted through its link: a refusal no
  // retry changes, which says what to do.
  auto unmarkable = del("linked", /*files=*/false);
  EXPECT_EQ(unmarkable.status, 409) << unmarkable.body;
  body = nlohmann::json::parse(unmarkable.body, nullptr, false);
  EXPECT_EQ(body["error"]["code"], "folder_not_markable") << unmarkable.body;
  EXPECT_EQ(body["error"]["retryable"], false);
  const std::string advice = body["error"].value("message", "");
  EXPECT_EQ(advice.rfind("meeting linked was not deleted (it and its files are unchanged): its recording folder "
                         "cannot be marked deleted: ",
                         0),
            0u)
      << advice;
  EXPECT_NE(advice.find("put the folder the link points to in its place, or remove the link, then delete the "
                        "meeting again"),
            std::string::npos)
      << advice;
  EXPECT_EQ(advice.find(root.string()), std::string::npos) << "paths are redacted: " << advice;
  EXPECT_EQ(rows("linked"), 1);
  // Read from the real folder, not through the link: identical bytes show that no deletion mark
  // was written to the target by way of the link.
  std::ifstream linked_after(elsewhere.path() / "metadata.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(linked_after), {}), linked_meta);

  auto deleted = del("plain");
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(rows("plain"), 0);
  EXPECT_FALSE(fs::exists(root / "Plain_2025-03-04_10-00"));

  // An earlier location's folder goes with its meeting.
  auto moved_gone = del("moved");
  // The folder lies outside the current root, but its metadata.json names this same meeting;
  // compare the foreign folder below, which differs in that owner id.
  EXPECT_EQ(moved_gone.status, 200) << moved_gone.body;
  EXPECT_EQ(rows("moved"), 0);
  EXPECT_FALSE(fs::exists(moved));
  // Kept on disk, it is marked deleted where it is.
  auto kept_gone = del("kept", /*files=*/false);
  EXPECT_EQ(kept_gone.status, 200) << kept_gone.body;
  EXPECT_EQ(rows("kept"), 0);
  std::ifstream kept_meta(kept / "metadata.json");
  // With exceptions off, unreadable text gives a discarded value, which is not an object, so the
  // check below fails with a message instead of throwing.
  auto marked = nlohmann::json::parse(kept_meta, nullptr, false);
  EXPECT_TRUE(marked.is_object() && marked.contains("deleted_at")) << marked.dump();
  EXPECT_TRUE(fs::exists(kept / "audio.mp4"));
  // A folder there that is not recorded as this meeting's stays, and so does
  // the meeting.
  auto foreign_refused = del("foreign");
  // This request asks for file deletion just as the one for the moved meeting did. Both folders
  // sit side by side in the earlier location, so the owner id alone decides between 200 and 409.
  EXPECT_EQ(foreign_refused.status, 409) << foreign_refused.body;
  EXPECT_EQ(nlohmann::json::parse(foreign_refused.body, nullptr, false)["error"]["code"], "folder_not_removable");
  EXPECT_EQ(rows("foreign"), 1);
  EXPECT_TRUE(fs::exists(foreign / "audio.mp4"));
  // The two temporary directories are declared after the back end and so are destroyed before it.
  // Stopping it here keeps it from running while they go.
  app->shutdown();
}

// A meeting folder that takes no change (an immutable or append-only folder
// or metadata.json, as chattr makes them) cannot carry the deletion mark:
// the delete keeps the meeting and everything in its folder, leaves no
// temporary there, and answers a conflict no retry changes that names the
// folder. So does a delete-all for that meeting.
TEST(HostMeetingDelete, AFolderThatTakesNoChangeKeepsItsMeetingAndNamesTheFolder) {
  test::IsolatedHome home;
  HeadlessGateway started;
  ASSERT_NO_FATAL_FAILURE(start_headless_gateway(home, GatewayConfig{}, std::make_shared<test::CapturingSink>(), started));
  auto& db = started.db;
  auto roots = started.app->ctx->states().get<config::RecordingsRootSource>();
  ASSERT_TRUE(roots);
  // The last path component is what the refusal message is expected to name further down, so the
  // two have to change together.
  const fs::path folder = roots->recordings_root() / "Frozen_2025-03-04_09-00";
  fs::create_directories(folder);
  const std::string meta = nlohmann::json{{"meeting_id", "frozen"}, {"status", "completed"}}.dump();
  std::ofstream(folder / "metadata.json") << meta;
  std::ofstream(folder / "audio.mp4") << "audio";
  ASSERT_TRUE(db->exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('frozen', "
                       "'Frozen', '2025-03-04T09:00:00+00:00', '2025-03-04T09:00:00+00:00', ?)",
                       {folder.string()})
                  .ok());
  auto minted = mint_consumer_credential(*db, "deleter", "deleter-client", {Scope::Delete}, ConsumerKind::Key,
                                         Reach::Computer, std::nullopt);
  ASSERT_TRUE(minted.ok());
  ASSERT_TRUE(db->exec("UPDATE gateway_consumers SET enabled = 1 WHERE id = 'deleter'").ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(started.service->runtime()->port());
  // A file that cannot be opened reads as an empty string, which differs from both expected
  // contents, so a missing file fails the comparison too.
  auto text_of = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Run after each request and again after the delete-all. It uses EXPECT, so one difference does
  // not hide the others.
  auto unchanged = [&] {
    auto row = db->query_one("SELECT COUNT(*) AS n FROM meetings WHERE id = 'frozen'", {});
    EXPECT_TRUE(row.ok() && *row && (*row)->integer("n").value_or(-1) == 1) << "the meeting stays";
    EXPECT_EQ(text_of(folder / "metadata.json"), meta);
    EXPECT_EQ(text_of(folder / "audio.mp4"), "audio");
    EXPECT_FALSE(fs::exists(folder / ".metadata.json.tmp")) << "a temporary was left";
  };

  struct Case {
    const char* what;
    fs::path entry;
    test::EntryAttribute::Kind kind;
  };
  // The attributes block different steps. An append-only directory accepts new files but lets none
  // be renamed or removed, so a temporary created there could be neither moved into place nor
  // cleaned up; an immutable one refuses new entries at once. On metadata.json itself, either
  // attribute prevents replacing the file while the folder stays writable.
  for (const Case& c : {Case{"append-only folder", folder, test::EntryAttribute::AppendOnly},
                        Case{"immutable metadata.json", folder / "metadata.json", test::EntryAttribute::Immutable},
                        Case{"immutable folder", folder, test::EntryAttribute::Immutable},
                        Case{"append-only metadata.json", folder / "metadata.json", test::EntryAttribute::AppendOnly}}) {
    SCOPED_TRACE(c.what);
    // Lives until the end of this pass, so the two HTTP deletes and the delete-all below all meet
    // the same frozen entry.
    test::EntryAttribute frozen(c.entry, c.kind);
    // Without the attribute the folder would be an ordinary one and the first delete would go
    // through, so there is no point in continuing.
    ASSERT_TRUE(frozen.ok()) << c.entry << " could not be made so";
    // Both forms have to give folder_not_markable, even the one that asks for the files to go.
    // That differs from the linked folder of the test above, where the same query gives
    // folder_not_removable.
    for (const char* query : {"", "?delete_files=true"}) {
      auto r = http({"DELETE", base + "/v1/meetings/frozen" + query, {"Authorization: Bearer " + minted->token}});
      EXPECT_EQ(r.status, 409) << query << ": " << r.body;
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      EXPECT_EQ(body["error"]["code"], "folder_not_markable") << r.body;
      EXPECT_EQ(body["error"]["retryable"], false) << r.body;
      const std::string message = body["error"].value("message", "");
      EXPECT_EQ(message.rfind("meeting frozen was not deleted (it and its files are unchanged): its recording folder "
                              "cannot be marked deleted: ",
                              0),
                0u)
          << message;
      EXPECT_NE(message.find("Frozen_2025-03-04_09-00 cannot be changed ("), std::string::npos) << message;
      EXPECT_NE(message.find("then delete the meeting again"), std::string::npos) << message;
      // The next request needs the row and folder this one left behind, so they are checked before
      // it is sent.
      unchanged();
    }
    // Called through the program's dispatcher, not over HTTP. The command as a whole succeeds and
    // reports the frozen meeting in its counts: 0 deleted, 1 failed.
    auto all = started.app->ctx->dispatcher().invoke("api_delete_all_recordings", {{"confirm", true}});
    ASSERT_TRUE(all.ok) << all.value;
    EXPECT_EQ(all.value["deletedMeetings"], 0) << all.value;
    EXPECT_EQ(all.value["wholeMeetingFailed"], 1) << all.value;
    unchanged();
  }
  started.app->shutdown();
}

// A stop that found the database locked left its meeting to the next launch
// (a marker; the row without its folder). Deleted before that launch, the
// meeting stays deleted.
TEST(HostMeetingDelete, AMeetingDeletedBeforeItsPendingFinalisationStaysDeleted) {
  // Declared outside the block so that it outlives the first back end: the later launch and the
  // final query use the same database.
  test::IsolatedHome home;
  const fs::path pending = home.app_data() / "pending-finalize" / "late.json";
  {
    HeadlessGateway started;
    ASSERT_NO_FATAL_FAILURE(
        start_headless_gateway(home, GatewayConfig{}, std::make_shared<test::CapturingSink>(), started));
    auto roots = started.app->ctx->states().get<config::RecordingsRootSource>();
    ASSERT_TRUE(roots);
    const fs::path folder = roots->recordings_root() / "Late_2025-03-04_09-00";
    fs::create_directories(folder);
    // The folder says completed while the row below still says recording and has no folder_path,
    // which is the disagreement a pending finalisation would settle.
    std::ofstream(folder / "metadata.json") << nlohmann::json{{"meeting_id", "late"}, {"status", "completed"}}.dump();
    std::ofstream(folder / "transcripts.json")
        << nlohmann::json{{"version", "1.0"}, {"last_updated", "2025-03-04T09:10:00+00:00"}, {"total_segments", 1},
                          {"segments", {{{"id", "s1"}, {"text", "late words"}, {"timestamp", "09:05"}}}}}
               .dump();
    ASSERT_TRUE(started.db->exec("INSERT INTO meetings (id, title, created_at, updated_at, status) VALUES ('late', "
                                 "'Late', '2025-03-04T09:00:00+00:00', '2025-03-04T09:00:00+00:00', 'recording')")
                    .ok());
    fs::create_directories(pending.parent_path());
    // Written once this back end is already up, so its own start finds no marker to act on and the
    // delete comes first.
    std::ofstream(pending) << nlohmann::json{{"meeting_id", "late"}, {"folder", folder.string()},
                                             {"folder_path", "Late_2025-03-04_09-00"}, {"status", "completed"}}
                                  .dump();
    auto minted = mint_consumer_credential(*started.db, "deleter", "deleter-client", {Scope::Delete},
                                           ConsumerKind::Key, Reach::Computer, std::nullopt);
    ASSERT_TRUE(minted.ok());
    ASSERT_TRUE(started.db->exec("UPDATE gateway_consumers SET enabled = 1 WHERE id = 'deleter'").ok());
    auto deleted = http({"DELETE", "http://127.0.0.1:" + std::to_string(started.service->runtime()->port()) +
                                       "/v1/meetings/late",
                         {"Authorization: Bearer " + minted->token}});
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    // The marker has to go together with the row; left behind, it would still give the next launch
    // the meeting's id, folder and status.
    EXPECT_FALSE(fs::exists(pending));
    // Stopped before another process opens the same database.
    started.app->shutdown();
  }
  // The next launch.
  auto launch = test::run_process({(test::bin_dir() / "corvane-invoke").string(), "check_first_launch"});
  // A launch that failed early would also leave the row absent, so the count below means something
  // only after a clean exit.
  ASSERT_EQ(launch.exit_code, 0) << launch.err;
  EXPECT_EQ(test::sqlite_query(home.app_data() / "meeting_minutes.sqlite",
                               "SELECT COUNT(*) FROM meetings WHERE id = 'late'"),
            "0;");
}

}  // namespace
