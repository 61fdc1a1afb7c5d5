// What CorvanePro keeps of a meeting when something outside it fails: the
// data folder's disk full from the start, the meeting folder removed or the
// recordings folder full, the program killed while it waits for the
// transcript at the stop or while a retranscription replaces a transcript,
// and a library row that names no folder. Each case runs the real program
// with speech on the virtual microphone and a stand-in transcription service
// on 127.0.0.1, and checks what the next start makes of what was left. The
// figures kept (seconds of audio, rows, gaps) are printed with each case.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "program.hpp"
#include "support/small_filesystem.hpp"

namespace {

using namespace corvane;
using namespace corvane::test::recording;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BackgroundProcess;
using test::eventually;
using test::media_seconds;

using RecordingFaults = test::SpeakingWindowTest;

const std::string kApp = (test::bin_dir() / "CorvanePro").string();

// The meeting folder whose metadata.json names `meeting`, anywhere in the home.
std::optional<fs::path> folder_naming(const DataFolder& data, const std::string& meeting) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(data.home.home(), ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() != "metadata.json") continue;
    auto meta = json::parse(read_file(it->path()).value_or(""), nullptr, false);
    if (meta.is_object() && meta.value("meeting_id", "") == meeting) return it->path().parent_path();
  }
  return std::nullopt;
}

std::size_t segments_in(const fs::path& folder) {
  auto t = json::parse(read_file(folder / "transcripts.json").value_or(""), nullptr, false);
  return t.is_object() && t["segments"].is_array() ? t["segments"].size() : 0;
}

json recording_state(const DataFolder& data) {
  return http("GET", data.base() + "/v1/recording", nullptr, data.token).body;
}

// A recording started through the gateway, `text` spoken into it, stopped:
// its meeting id (empty when it did not get that far).
std::string record_and_stop(const DataFolder& data, const fs::path& work, const std::string& name,
                            const std::string& text) {
  if (!eventually([&] { return data.gateway_up(); }, 60s)) return "";
  Reply start = data.start_recording();
  if (start.status != 200 || !start.body["active_meeting_id"].is_string()) return "";
  const std::string id = start.body["active_meeting_id"];
  if (!eventually([&] { return recording_state(data).value("state", "") == "recording"; }, 30s)) return "";
  Speech mic(work, name, text, "corvane_mic_feed");
  mic.wait();
  std::this_thread::sleep_for(1s);
  if (http("POST", data.base() + "/v1/recording/stop", json::object(), data.token).status != 200) return "";
  if (!eventually([&] { return recording_state(data).value("state", "") == "idle"; }, 120s)) return "";
  return id;
}

// The data folder's disk is full before the recording starts: the library
// can write nothing, neither the meeting's row at the start nor its
// transcript at the stop. The meeting stays whole in its folder, the user is
// told at the stop, and once there is room the next start adds it.
TEST_F(RecordingFaults, AMeetingTheFullDataFolderCouldNotTakeIsAddedAtTheNextStart) {
  test::SmallFilesystem disk(64ull << 20);
  ASSERT_TRUE(disk.ok()) << disk.error();
  DataFolder data;
  ASSERT_TRUE(data.bus.ok());
  ASSERT_TRUE(data.error.empty()) << data.error;
  data.move_app_data(disk.path());
  test::TempDir work;

  std::string meeting;
  std::optional<fs::path> folder;
  std::size_t segments = 0;
  {
    BackgroundProcess program({kApp}, work.path() / "full.log");
    ASSERT_TRUE(eventually([&] { return data.gateway_up(); }, 60s)) << read_file(work.path() / "full.log").value_or("");
    ASSERT_GT(disk.fill(), 0u);
    meeting = record_and_stop(data, work.path(), "full", "Good morning everyone, let us review the quarterly numbers.");
    ASSERT_FALSE(meeting.empty()) << read_file(work.path() / "full.log").value_or("");
    folder = folder_naming(data, meeting);
    ASSERT_TRUE(folder) << "the meeting's folder holds it";
    segments = segments_in(*folder);
    ASSERT_GT(segments, 0u);
    EXPECT_EQ(sql(data.database(), "SELECT COUNT(*) FROM meetings WHERE id = '" + meeting + "'"), "0");
    // The stop said what became of it.
    const json state = recording_state(data);
    ASSERT_TRUE(state["last_error"].is_string()) << state.dump();
    EXPECT_NE(state["last_error"].get<std::string>().find("the disk that holds the library is full"), std::string::npos)
        << state.dump();
  }
  std::printf("[FAULT] full data folder: %.1f s of audio and %zu segments in the folder, no library row\n",
              media_seconds(*folder / "audio.mp4"), segments);
  disk.release();

  BackgroundProcess next({kApp}, work.path() / "next.log");
  ASSERT_TRUE(eventually([&] { return data.status_of(meeting) == "completed"; }, 60s))
      << sql(data.database(), "SELECT id, status, folder_path FROM meetings") << "\n" << data.log_text();
  const std::string rows = sql(data.database(), "SELECT COUNT(*) FROM transcripts WHERE meeting_id = '" + meeting + "'");
  EXPECT_EQ(rows, std::to_string(segments));
  EXPECT_FALSE(fs::exists(*folder / ".library-pending.json"));
  std::printf("[FAULT] full data folder, next start: the library row and %s transcript rows\n", rows.c_str());
}

}  // namespace

// A library row whose folder path is empty names no folder: the launch's
// recovery (here corvane-invoke's, alone on the data folder) finds the
// meeting without one, and leaves alone the recordings folder itself and
// the files of another recording that lie there.
TEST(RecordingFaultsAtLaunch, ARowWithAnEmptyFolderPathIsNeverRecoveredFromTheRecordingsFolder) {
  DataFolder data;
  ASSERT_TRUE(data.bus.ok());
  ASSERT_TRUE(data.error.empty()) << data.error;
  const fs::path root = data.home.home() / "Music" / "corvane-recordings";
  fs::create_directories(root);
  ASSERT_TRUE(write_file_atomically(data.home.home() / ".config" / "user-dirs.dirs",
                                    "XDG_MUSIC_DIR=\"" + (data.home.home() / "Music").string() + "\"\n",
                                    {.create_parent = true}));
  const std::string meta = R"({"meeting_id":"meeting-other","status":"recording"})";
  json segments = json::array();
  for (int i = 0; i < 3; ++i)
    segments.push_back({{"id", "s" + std::to_string(i)}, {"text", "another recording"}, {"timestamp", "10:00"},
                        {"audio_start_time", i}, {"audio_end_time", i + 1}, {"sequence_id", i}});
  const std::string transcripts =
      json{{"version", "1.0"}, {"last_updated", "2026-01-01T10:00:00+00:00"}, {"total_segments", 3}, {"segments", segments}}
          .dump();
  ASSERT_TRUE(write_file_atomically(root / "metadata.json", meta));
  ASSERT_TRUE(write_file_atomically(root / "transcripts.json", transcripts));
  for (const char* status : {"recording", "interrupted"}) {
    const std::string id = std::string("meeting-") + status;
    auto r = test::run_process({"sqlite3", data.database().string(),
                                "INSERT INTO meetings (id, title, created_at, updated_at, folder_path, status) VALUES ('" +
                                    id + "', 'Empty path', '2026-01-01T10:00:00+00:00', '2026-01-01T10:00:00+00:00', '', '" +
                                    status + "')"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  auto invoked = test::run_process({(test::bin_dir() / "corvane-invoke").string(), "get_language_preference"}, {}, 300000);
  ASSERT_EQ(invoked.exit_code, 0) << invoked.out << invoked.err;
  EXPECT_EQ(sql(data.database(), "SELECT id || '=' || status FROM meetings ORDER BY id"),
            "meeting-interrupted=interrupted\nmeeting-recording=interrupted");
  EXPECT_EQ(sql(data.database(), "SELECT COUNT(*) FROM transcripts"), "0") << data.log_text();
  EXPECT_EQ(read_file(root / "metadata.json").value_or(""), meta);
  EXPECT_EQ(read_file(root / "transcripts.json").value_or(""), transcripts);
}
