// What CorvanePro keeps of a meeting when something outside it fails: the
// data folder's disk full from the start, the meeting folder removed (also
// under a recordings folder that is a link) or the recordings folder full,
// the program killed while it waits for the transcript at the stop, while a
// retranscription replaces a transcript or at each step of the recovery
// after a kill, and a library row that names no folder. Each case runs the real program
// with speech on the virtual microphone and a stand-in transcription service
// on 127.0.0.1, and checks what the next start makes of what was left. The
// figures kept (seconds of audio, rows, gaps) are printed with each case.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "program.hpp"
#include "support/program_under_test.hpp"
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

// Kills a process the moment a file of that name appears in a folder
// (created or moved there, as `mask` says): the watch is set when made, so
// that it sees what a program started after it does.
class KillWhenSeen {
 public:
  KillWhenSeen(const fs::path& folder, std::string name, std::uint32_t mask) : name_(std::move(name)) {
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ >= 0 && inotify_add_watch(fd_, folder.c_str(), mask) < 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~KillWhenSeen() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  KillWhenSeen(const KillWhenSeen&) = delete;
  KillWhenSeen& operator=(const KillWhenSeen&) = delete;
  bool ok() const { return fd_ >= 0; }
  void arm(pid_t pid) {
    thread_ = std::thread([this, pid] {
      alignas(inotify_event) char buf[4096];
      while (!done_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = read(fd_, buf, sizeof buf);
        for (char* at = buf; n > 0 && at < buf + n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(at);
          if (e->len && name_ == e->name) {
            ::kill(pid, SIGKILL);
            killed_ = true;
            return;
          }
          at += sizeof(inotify_event) + e->len;
        }
      }
    });
  }
  // True once the process was killed; false when `within` passed first.
  bool wait(std::chrono::seconds within) {
    return eventually([&] { return killed_.load(); }, within);
  }

 private:
  std::string name_;
  int fd_ = -1;
  std::atomic<bool> done_{false}, killed_{false};
  std::thread thread_;
};

// Seconds held by the longest raw microphone track waiting in the data
// folder (a recording's truth copy, until its stop or the next start moves it).
double staged_truth_seconds(const DataFolder& data) {
  double longest = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(data.app_data() / "truth-staging", ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() != "audio_truth_mic.wav") continue;
    const auto size = fs::file_size(it->path(), ec);
    if (!ec && size > 60) longest = std::max(longest, static_cast<double>(size - 60) / 32000);
  }
  return longest;
}

// The texts of a meeting's three stores: its library rows, its folder's
// transcripts.json (in time order) and whether transcripts.txt holds each.
struct Stores {
  std::vector<std::string> rows, file;
  bool text_holds_rows = true;
};
Stores stores_of(const DataFolder& data, const std::string& meeting, const fs::path& folder) {
  Stores s;
  const std::string rows = sql(data.database(), "SELECT transcript FROM transcripts WHERE meeting_id = '" + meeting +
                                                    "' ORDER BY audio_start_time");
  for (std::size_t at = 0; at < rows.size();) {
    const auto nl = rows.find('\n', at);
    s.rows.push_back(rows.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    at = nl == std::string::npos ? rows.size() : nl + 1;
  }
  auto t = json::parse(read_file(folder / "transcripts.json").value_or(""), nullptr, false);
  if (t.is_object())
    for (const auto& seg : t["segments"]) s.file.push_back(seg.value("text", ""));
  const std::string txt = read_file(folder / "transcripts.txt").value_or("");
  for (const auto& r : s.rows) s.text_holds_rows = s.text_holds_rows && txt.find(r) != std::string::npos;
  return s;
}

// What a folder made for a meeting's raw tracks must hold, as a recording's
// folder does: every track file as long as the mix, and the library's
// transcript in transcripts.json and transcripts.txt.
void expect_whole_folder(const DataFolder& data, const std::string& meeting, const fs::path& folder) {
  const double mix = media_seconds(folder / "audio.mp4");
  for (const char* track : {"audio_mic.mp4", "audio_system.mp4", "audio_mic_post_aec.mp4"})
    EXPECT_NEAR(media_seconds(folder / track), mix, 0.25) << track;
  const Stores stores = stores_of(data, meeting, folder);
  EXPECT_FALSE(stores.rows.empty());
  EXPECT_EQ(stores.file, stores.rows);
  EXPECT_TRUE(stores.text_holds_rows) << read_file(folder / "transcripts.txt").value_or("(no transcripts.txt)");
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
  ASSERT_TRUE(data.set_music_folder(data.home.home() / "Music"));
  const fs::path root = data.home.home() / "Music" / "corvane-recordings";
  fs::create_directories(root);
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
    auto r = test::run_process({"sqlite3", "-cmd", ".timeout 10000", data.database().string(),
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

// The truth tracks of a recording whose meeting folder went away while it
// ran, or could not be made because the recordings folder was full: the
// stop (or, while there is still no room, the next start) makes the folder
// again under the recordings folder, the library names it, and the
// meeting's audio is rebuilt there from them, every track file with it, and
// the transcript files from the library; the stop says what it kept.
TEST_F(RecordingFaults, TruthTracksOfAMeetingWithoutItsFolderAreRebuiltIntoANewOne) {
  test::SmallFilesystem disk(64ull << 20);
  ASSERT_TRUE(disk.ok()) << disk.error();
  DataFolder data;
  ASSERT_TRUE(data.bus.ok());
  ASSERT_TRUE(data.error.empty()) << data.error;
  ASSERT_TRUE(data.set_music_folder(disk.path()));
  test::TempDir work;
  const auto staged = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(data.app_data() / "truth-staging", ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
      n += it->path().extension() == ".wav";
    return n;
  };

  // The window shows the library while the program records.
  auto app = std::make_unique<test::ProgramUnderTest>(work.path());
  ASSERT_TRUE(app->ready()) << app->failure();
  ASSERT_TRUE(eventually([&] { return data.gateway_up(); }, 60s)) << data.log_text();
  const auto listed_length = [&](const std::string& id) {
    auto t = app->script("const e = document.querySelector('[data-meeting-id=\"" + id +
                         "\"] .meeting-meta'); return e ? e.textContent : '';");
    return t.is_string() ? t.get<std::string>() : std::string();
  };

  // 1. The meeting folder is removed while the recording runs.
  Reply start = data.start_recording();
  ASSERT_EQ(start.status, 200) << start.body.dump();
  const std::string removed = start.body["active_meeting_id"];
  ASSERT_TRUE(eventually([&] { return recording_state(data).value("state", "") == "recording"; }, 30s));
  {
    Speech mic(work.path(), "removed1", "The first part of this meeting is spoken before its folder is removed.",
               "corvane_mic_feed");
    mic.wait();
  }
  auto folder = data.folder_of(removed);
  ASSERT_TRUE(folder) << sql(data.database(), "SELECT id, folder_path FROM meetings");
  fs::remove_all(*folder);
  {
    Speech mic(work.path(), "removed2", "The second part is spoken after the folder is gone.", "corvane_mic_feed");
    mic.wait();
  }
  // A quiet end, after the last words: the audio outlasts the transcript.
  std::this_thread::sleep_for(5s);
  const auto stop = [&] {
    ASSERT_EQ(http("POST", data.base() + "/v1/recording/stop", json::object(), data.token).status, 200);
    ASSERT_TRUE(eventually([&] { return recording_state(data).value("state", "") == "idle"; }, 120s));
  };
  const auto last_error = [&] { return recording_state(data)["last_error"].dump(); };
  // The rebuild of a meeting's audio has run its course.
  const auto rebuilt = [&](const std::string& id) {
    return eventually(
        [&] { return data.log_text().find("[RECOVER_AUDIO] meeting=" + id + " status=") != std::string::npos; }, 120s);
  };
  const double truth = staged_truth_seconds(data);
  stop();
  // The folder is made again at the stop, and the audio rebuilt there from
  // the whole raw tracks, every track file and the transcript files with it.
  EXPECT_NE(last_error().find("Corvane made it again and rebuilds the meeting's audio there"), std::string::npos)
      << last_error();
  ASSERT_TRUE(rebuilt(removed)) << data.log_text();
  EXPECT_GE(media_seconds(*folder / "audio.mp4") + 0.05, truth);
  expect_whole_folder(data, removed, *folder);
  EXPECT_EQ(staged(), 0u);
  EXPECT_EQ(data.status_of(removed), "interrupted");
  // The library gives the meeting its new audio's length, not its transcript's reach.
  const std::string length = std::to_string(static_cast<int>(media_seconds(*folder / "audio.mp4"))) + " s";
  EXPECT_TRUE(eventually([&] { return listed_length(removed).ends_with(" · " + length); }, 30s))
      << listed_length(removed) << " for " << length;
  std::printf("[FAULT] meeting folder removed while recording: before, %.1f s of raw tracks left in truth-staging and "
              "no audio; now %.1f s rebuilt into the folder made again at the stop\n",
              truth, media_seconds(*folder / "audio.mp4"));

  // A recording started with the recordings folder full, `text` spoken into
  // it: its meeting id (empty when it did not get that far).
  const auto record_into_a_full_folder = [&](const std::string& name, const std::string& text) {
    if (disk.fill() == 0) return std::string();
    Reply started = data.start_recording();
    if (started.status != 200 || !started.body["active_meeting_id"].is_string()) return std::string();
    if (!eventually([&] { return recording_state(data).value("state", "") == "recording"; }, 30s)) return std::string();
    Speech mic(work.path(), name, text, "corvane_mic_feed");
    mic.wait();
    return started.body["active_meeting_id"].get<std::string>();
  };

  // 2. The recordings folder is full before the start: no folder can be
  // made, not even at the stop; the raw tracks wait in the data folder.
  const std::string full =
      record_into_a_full_folder("full", "Nothing of this meeting fits into the recordings folder.");
  ASSERT_FALSE(full.empty()) << data.log_text();
  const double full_truth = staged_truth_seconds(data);
  stop();
  EXPECT_NE(last_error().find("The recording's raw tracks are kept in Corvane's data folder"), std::string::npos)
      << last_error();
  EXPECT_EQ(staged(), 2u);
  EXPECT_FALSE(data.folder_of(full));
  // With room again, the next start makes the meeting a folder and rebuilds its audio there.
  disk.release();
  app.reset();  // the program ends with the driver's session
  ASSERT_TRUE(eventually([&] { return !data.gateway_up(); }, 60s));
  BackgroundProcess next({kApp}, work.path() / "next.log");
  ASSERT_TRUE(eventually([&] {
    const auto made = data.folder_of(full);
    return made && media_seconds(*made / "audio.mp4") > 0;
  }, 120s))
      << data.log_text();
  const fs::path made = *data.folder_of(full);
  ASSERT_TRUE(rebuilt(full)) << data.log_text();
  EXPECT_GE(media_seconds(made / "audio.mp4") + 0.05, full_truth);
  expect_whole_folder(data, full, made);
  EXPECT_EQ(staged(), 0u);
  EXPECT_EQ(json::parse(read_file(made / "metadata.json").value_or("{}"), nullptr, false).value("meeting_id", ""), full);
  std::printf("[FAULT] recordings folder full at the start: before, %.1f s of raw tracks left in truth-staging and no "
              "audio; now %.1f s rebuilt into a new folder at the next start\n",
              full_truth, media_seconds(made / "audio.mp4"));

  // 3. Full at the start, with room again at the stop: the stop makes the
  // meeting its first folder, the one the library names.
  ASSERT_TRUE(eventually([&] { return data.gateway_up(); }, 60s)) << data.log_text();
  const std::string late = record_into_a_full_folder("late", "This meeting gets its folder only at the stop.");
  ASSERT_FALSE(late.empty()) << data.log_text();
  disk.release();
  const double late_truth = staged_truth_seconds(data);
  stop();
  EXPECT_NE(last_error().find("It made one now and rebuilds the meeting's audio there"), std::string::npos)
      << last_error();
  ASSERT_TRUE(rebuilt(late)) << data.log_text();
  const auto first = data.folder_of(late);
  ASSERT_TRUE(first) << sql(data.database(), "SELECT id, folder_path FROM meetings");
  EXPECT_GE(media_seconds(*first / "audio.mp4") + 0.05, late_truth);
  expect_whole_folder(data, late, *first);
  std::printf(
      "[FAULT] recordings folder full at the start, not at the stop: %.1f s of raw tracks, %.1f s rebuilt into "
      "the folder made at the stop\n",
      late_truth, media_seconds(*first / "audio.mp4"));
}

// The recordings folder a link to a folder elsewhere (as users move it to
// another disk): a meeting folder removed while recording is made again at
// the stop through the link, under the name the library keeps, and the
// meeting's audio is rebuilt there (the next start finds it where the
// library says); so is that of a meeting during which the link was pointed
// at another, empty folder.
TEST_F(RecordingFaults, WithALinkedRecordingsFolderAMeetingWhoseFolderWentIsRebuiltAtTheStop) {
  DataFolder data;
  ASSERT_TRUE(data.bus.ok());
  ASSERT_TRUE(data.error.empty()) << data.error;
  const fs::path music = data.home.home() / "Music", disk = data.home.home() / "disk";
  fs::create_directories(music);
  fs::create_directories(disk / "recordings");
  fs::create_directories(disk / "elsewhere");
  const fs::path link = music / "corvane-recordings";
  fs::create_directory_symlink(disk / "recordings", link);
  ASSERT_TRUE(data.set_music_folder(music));
  test::TempDir work;
  auto program = std::make_unique<BackgroundProcess>(std::vector<std::string>{kApp}, work.path() / "first.log");
  ASSERT_TRUE(eventually([&] { return data.gateway_up(); }, 60s)) << data.log_text();

  // A recording with `during` done to its folder between two phrases; its
  // meeting id and how long its raw microphone track was before the stop.
  const auto record = [&](const std::string& name, const std::function<void(const fs::path&)>& during) {
    std::pair<std::string, double> out;
    // A folder's name holds the minute its meeting started: the meeting runs
    // across the turn of a minute, so that a folder made anew at the stop
    // would not get the old name by chance.
    for (;;) {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      const auto second = std::chrono::duration_cast<std::chrono::seconds>(now).count() % 60;
      if (second >= 54 && second <= 56) break;  // the meeting lasts about 8 s
      std::this_thread::sleep_for(200ms);
    }
    Reply start = data.start_recording();
    if (start.status != 200 || !start.body["active_meeting_id"].is_string()) return out;
    const std::string id = start.body["active_meeting_id"];
    if (!eventually([&] { return recording_state(data).value("state", "") == "recording"; }, 30s)) return out;
    {
      Speech mic(work.path(), name + "1", "The first part of this meeting is spoken into its own folder.",
                 "corvane_mic_feed");
      mic.wait();
    }
    const auto folder = data.folder_of(id);
    if (!folder) return out;
    during(*folder);
    {
      Speech mic(work.path(), name + "2", "The second part is spoken after that.", "corvane_mic_feed");
      mic.wait();
    }
    std::this_thread::sleep_for(2s);
    const double truth = staged_truth_seconds(data);
    if (http("POST", data.base() + "/v1/recording/stop", json::object(), data.token).status != 200) return out;
    if (!eventually([&] { return recording_state(data).value("state", "") == "idle"; }, 120s)) return out;
    return std::pair<std::string, double>{id, truth};
  };
  const auto rebuilt_where_the_library_says = [&](const std::string& id, double truth) {
    EXPECT_TRUE(eventually(
        [&] { return data.log_text().find("[RECOVER_AUDIO] meeting=" + id + " status=") != std::string::npos; }, 120s))
        << data.log_text();
    const auto folder = data.folder_of(id);
    if (!folder) return -1.0;
    const double audio = media_seconds(*folder / "audio.mp4");
    EXPECT_GE(audio + 0.05, truth) << *folder;
    return audio;
  };

  // 1. The meeting's folder removed; the next start finds it where the library says, whole.
  const auto [removed, removed_truth] = record("removed", [](const fs::path& f) { fs::remove_all(f); });
  ASSERT_FALSE(removed.empty()) << data.log_text();
  EXPECT_NE(recording_state(data)["last_error"].dump().find("Corvane made it again"), std::string::npos);
  const double removed_audio = rebuilt_where_the_library_says(removed, removed_truth);
  ASSERT_TRUE(data.folder_of(removed));
  EXPECT_TRUE(fs::is_directory(disk / "recordings" / data.folder_of(removed)->filename()));
  program.reset();
  ASSERT_TRUE(eventually([&] { return !data.gateway_up(); }, 60s));
  program = std::make_unique<BackgroundProcess>(std::vector<std::string>{kApp}, work.path() / "next.log");
  ASSERT_TRUE(eventually([&] { return data.gateway_up(); }, 60s)) << data.log_text();
  ASSERT_TRUE(data.folder_of(removed));
  EXPECT_GE(media_seconds(*data.folder_of(removed) / "audio.mp4") + 0.05, removed_truth);
  EXPECT_EQ(data.status_of(removed), "interrupted");

  // 2. The link pointed at an empty folder while the meeting runs.
  const auto [moved, moved_truth] = record("repointed", [&](const fs::path&) {
    fs::remove(link);
    fs::create_directory_symlink(disk / "elsewhere", link);
  });
  ASSERT_FALSE(moved.empty()) << data.log_text();
  const double moved_audio = rebuilt_where_the_library_says(moved, moved_truth);
  ASSERT_TRUE(data.folder_of(moved));
  EXPECT_TRUE(fs::is_directory(disk / "elsewhere" / data.folder_of(moved)->filename()));
  std::printf(
      "[FAULT] linked recordings folder: %.1f s of raw tracks, %.1f s rebuilt at the stop into the folder made "
      "again (folder removed); %.1f s of raw tracks, %.1f s rebuilt (link pointed elsewhere)\n",
      removed_truth, removed_audio, moved_truth, moved_audio);
}

// A recording of about 40 s killed, then its recovery at the next start
// killed too, at each step where it writes: the mix recovered from the
// checkpoints just published (they cover the first 30 s only), a track's own
// file being rendered, the echo canceller's output being written. The start
// after that finishes the rebuild: every track holds the whole recording,
// nothing the killed start was writing is left, the raw tracks go once the
// audio is checked against them, and the phrase under way at the first
// kill, which was never transcribed, is part of the meeting's gap.
TEST_F(RecordingFaults, ARecoveryKilledAtEachOfItsStepsIsFinishedByTheNextStart) {
  DataFolder data;
  ASSERT_TRUE(data.bus.ok());
  ASSERT_TRUE(data.error.empty()) << data.error;
  ASSERT_TRUE(data.set_music_folder(data.home.home() / "Music"));
  test::TempDir work;
  std::string meeting;
  fs::path folder;
  {
    BackgroundProcess first({kApp}, work.path() / "first.log");
    ASSERT_TRUE(eventually([&] { return data.gateway_up(); }, 60s)) << data.log_text();
    meeting =
        record_speech(data, work.path(), "before", "Good morning everyone, this meeting is recorded until the end.");
    ASSERT_FALSE(meeting.empty()) << data.log_text();
    folder = *data.folder_of(meeting);
    // The first checkpoint (30 s) is written; the raw tracks go on past it.
    ASSERT_TRUE(eventually([&] { return fs::exists(folder / ".checkpoints" / "audio_chunk_000.mp4"); }, 90s))
        << data.log_text();
    std::this_thread::sleep_for(4s);
    Speech under_way(work.path(), "under_way",
                     "Now we come to the budget for the coming year, and to the plans for hiring that go with it.",
                     "corvane_mic_feed");
    std::this_thread::sleep_for(4s);
    first.end(SIGKILL);
  }
  const double recorded = staged_truth_seconds(data);
  ASSERT_GT(recorded, 35.0);
  // What the kill left, each case's start.
  const fs::path root = folder.parent_path(), kept = work.path() / "kept";
  const auto copy_tree = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::remove_all(to, ec);
    fs::create_directories(to.parent_path());
    return test::run_process({"cp", "-a", from.string(), to.string()}).exit_code == 0;
  };
  ASSERT_TRUE(copy_tree(data.app_data(), kept / "data") && copy_tree(root, kept / "recordings"));
  const auto launches = [&] {
    const std::string log = data.log_text();
    std::size_t n = 0;
    for (auto at = log.find("[RECOVER_AUDIO] launch "); at != std::string::npos;
         at = log.find("[RECOVER_AUDIO] launch ", at + 1))
      ++n;
    return n;
  };

  struct Stage {
    const char* file;
    std::uint32_t event;
    const char* step;
  };
  for (const Stage& stage : {Stage{"audio.mp4", IN_MOVED_TO, "the checkpoints' mix published"},
                             Stage{"audio_mic.mp4.partial", IN_CREATE, "a track file rendered"},
                             Stage{".echo-cancelled-render.wav", IN_CREATE, "the echo canceller's output written"}}) {
    SCOPED_TRACE(stage.step);
    ASSERT_TRUE(copy_tree(kept / "data", data.app_data()) && copy_tree(kept / "recordings", root));
    {
      KillWhenSeen killer(folder, stage.file, stage.event);
      ASSERT_TRUE(killer.ok());
      BackgroundProcess killed({kApp}, work.path() / "killed.log");
      killer.arm(killed.pid());
      ASSERT_TRUE(killer.wait(120s)) << data.log_text();
    }
    const std::size_t before = launches();
    BackgroundProcess last({kApp}, work.path() / "last.log");
    ASSERT_TRUE(eventually([&] { return launches() > before; }, 180s)) << data.log_text();

    std::string lengths;
    for (const char* track : {"audio.mp4", "audio_mic.mp4", "audio_system.mp4", "audio_mic_post_aec.mp4"}) {
      const double s = media_seconds(folder / track);
      EXPECT_GE(s + 0.25, recorded) << track;
      lengths += fmt::format(" {} {:.1f} s", track, s);
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".partial") || name == ".echo-cancelled-render.wav" || name.starts_with("audio_truth_"))
        left.push_back(name);
    }
    EXPECT_TRUE(left.empty()) << fmt::format("{}", fmt::join(left, ", "));
    const json meta = json::parse(read_file(folder / "metadata.json").value_or(""), nullptr, false);
    ASSERT_TRUE(meta.is_object());
    const json::json_pointer checked("/truth/checked_at");
    EXPECT_TRUE(meta.contains(checked) && meta.at(checked).is_string()) << meta.dump();
    // From the last moment transcribed to the end: the phrase under way at
    // the first kill is in the gap, and no line lies inside it.
    const double mix = media_seconds(folder / "audio.mp4");
    bool tail = false;
    std::string gaps;
    for (const auto& g : meta.value("transcript_gaps", json::array())) {
      if (g.value("reason", "") != "interrupted") continue;
      const double from = g.value("start_s", 0.0), to = g.value("end_s", 0.0);
      if (to >= mix - 0.5 && from <= mix - 3.0) tail = true;
      gaps += fmt::format(" {:.1f}-{:.1f} s", from, to);
      EXPECT_EQ(sql(data.database(), fmt::format("SELECT COUNT(*) FROM transcripts WHERE meeting_id = '{}' AND "
                                                 "audio_start_time < {} AND audio_end_time > {}",
                                                 meeting, to, from)),
                "0")
          << g.dump();
    }
    EXPECT_TRUE(tail) << meta.value("transcript_gaps", json::array()).dump() << " for " << mix << " s";
    const std::string rows =
        sql(data.database(), "SELECT COUNT(*) FROM transcripts WHERE meeting_id = '" + meeting + "'");
    std::printf(
        "[FAULT] recovery killed as %s, then started again: %.1f s recorded;%s; %s row(s); left: %zu file(s); "
        "gap to the end: %s (interrupted gaps:%s)\n",
        stage.step, recorded, lengths.c_str(), rows.c_str(), left.size(), tail ? "yes" : "no", gaps.c_str());
  }
}

// A service that takes 10 s for each request, and the program killed while
// its stop waits for the transcript: the speech it never got back has
// neither a row nor a gap, unless the next start finds it. It records every
// such stretch as the meeting's transcript gap, and the meeting's length is
// its rebuilt audio's, shown in the library once the audio is back.
TEST_F(RecordingFaults, SpeechAKillDuringTheStopsWaitLeftUntranscribedIsTheMeetingsGap) {
  DataFolder data;
  ASSERT_TRUE(data.bus.ok());
  ASSERT_TRUE(data.error.empty()) << data.error;
  data.stt.set_handler([](const test::SeenRequest& r) {
    test::Reply reply = stand_in_service(r);
    if (r.method != "GET") reply.delay = 10s;
    return reply;
  });
  test::TempDir work;
  std::string meeting;
  {
    BackgroundProcess program({kApp}, work.path() / "first.log");
    ASSERT_TRUE(eventually([&] { return data.gateway_up(); }, 60s)) << data.log_text();
    meeting = record_speech(data, work.path(), "slow",
                            "Good morning everyone. Let us review the quarterly numbers. Then we plan the next release. "
                            "Finally we talk about the budget for the coming year.");
    ASSERT_FALSE(meeting.empty()) << data.log_text();
    std::thread stopper([&] { http("POST", data.base() + "/v1/recording/stop", json::object(), data.token, 30); });
    // The watched step: the stop waits for the transcription of what is queued.
    const bool waiting = eventually(
        [&] { return data.log_text().find("Waiting for transcription with dynamic timeout") != std::string::npos; }, 60s);
    program.end(SIGKILL);
    stopper.join();
    ASSERT_TRUE(waiting) << data.log_text();
  }
  auto folder = data.folder_of(meeting);
  ASSERT_TRUE(folder);

  BackgroundProcess next({kApp}, work.path() / "next.log");
  ASSERT_TRUE(eventually([&] { return media_seconds(*folder / "audio.mp4") > 0; }, 120s)) << data.log_text();
  json meta;
  ASSERT_TRUE(eventually([&] {
    meta = json::parse(read_file(*folder / "metadata.json").value_or(""), nullptr, false);
    return meta.is_object() && meta.contains("truth");
  }, 60s)) << data.log_text();
  EXPECT_EQ(data.status_of(meeting), "interrupted");
  ASSERT_TRUE(meta.contains("transcript_gaps")) << meta.dump();
  double speech = 0;
  std::size_t chunks = 0;
  for (const auto& g : meta["transcript_gaps"]) {
    EXPECT_EQ(g["reason"], "interrupted") << g.dump();
    speech += g["speech_s"].get<double>();
    chunks += g["chunks"].get<std::size_t>();
    // No row lies in a stretch said to have none.
    const std::string inside =
        sql(data.database(), "SELECT COUNT(*) FROM transcripts WHERE meeting_id = '" + meeting + "' AND audio_start_time < " +
                                 std::to_string(g["end_s"].get<double>()) + " AND audio_end_time > " +
                                 std::to_string(g["start_s"].get<double>()));
    EXPECT_EQ(inside, "0") << g.dump();
  }
  EXPECT_GT(speech, 1.0) << meta.dump();
  EXPECT_FALSE(fs::exists(*folder / ".transcription-queue"));
  const std::string rows = sql(data.database(), "SELECT COUNT(*) FROM transcripts WHERE meeting_id = '" + meeting + "'");
  std::printf("[FAULT] kill during the stop's wait: %s rows, %zu untranscribed chunks (%.1f s of speech) kept as gaps, "
              "%.1f s of audio\n",
              rows.c_str(), chunks, speech, media_seconds(*folder / "audio.mp4"));

  // The library gives the meeting its audio's length.
  auto listed = test::run_process({(test::bin_dir() / "corvane-invoke").string(), "api_get_meetings", "{}"}, {}, 120000);
  const auto nl = listed.out.rfind('\n', listed.out.size() >= 2 ? listed.out.size() - 2 : 0);
  auto list = json::parse(nl == std::string::npos ? listed.out : listed.out.substr(nl + 1), nullptr, false);
  ASSERT_TRUE(list.is_object() && list["ok"].is_array()) << listed.out << listed.err;
  for (const auto& m : list["ok"])
    if (m["id"] == meeting) EXPECT_NEAR(m.value("duration_seconds", 0.0), media_seconds(*folder / "audio.mp4"), 0.5);
}

// Killed at the moment a span retranscription replaces the folder's
// transcripts.json: after the next start the library, transcripts.json and
// transcripts.txt tell the same transcript (here the old one: the new one
// never reached the library).
TEST_F(RecordingFaults, AKillWhileARetranscriptionReplacesTheTranscriptLeavesOneTranscript) {
  DataFolder data;
  ASSERT_TRUE(data.bus.ok());
  ASSERT_TRUE(data.error.empty()) << data.error;
  test::TempDir work;
  auto wav = test::spoken_phrase("Please import this short recording of our planning meeting.", 170);
  ASSERT_TRUE(wav);
  std::string meeting;
  std::optional<fs::path> folder;
  Stores before;
  {
    test::ProgramUnderTest app(work.path());
    ASSERT_TRUE(app.ready()) << app.failure();
    ASSERT_TRUE(eventually([&] { return data.gateway_up(); }, 60s)) << data.log_text();
    Reply job = upload(data.base() + "/v1/jobs/import?filename=planning.wav", read_file(*wav).value_or(""), data.token);
    ASSERT_EQ(job.status, 202) << job.body.dump();
    const std::string id = job.body.value("job_id", "");
    json done;
    ASSERT_TRUE(eventually([&] {
      done = http("GET", data.base() + "/v1/jobs/" + id, nullptr, data.token).body;
      return done.value("state", "") == "succeeded";
    }, 120s)) << done.dump();
    meeting = done.value("meeting_id", "");
    ASSERT_FALSE(meeting.empty()) << done.dump();
    folder = data.folder_of(meeting);
    ASSERT_TRUE(folder);
    before = stores_of(data, meeting, *folder);
    ASSERT_FALSE(before.rows.empty());
    ASSERT_EQ(before.rows, before.file);

    // The service now hears other words; the program dies the moment the
    // new transcripts.json takes the old one's place.
    data.stt.set_handler([](const test::SeenRequest& r) {
      test::Reply reply = stand_in_service(r);
      if (r.method != "GET")
        reply.body = R"({"text":"Entirely new words","segments":[{"text":"Entirely new words","start":0,"end":1.5,)"
                     R"("avg_logprob":-0.1}],"words":[]})";
      return reply;
    });
    const pid_t pid = std::atoi(read_file(data.app_data() / "instance.lock").value_or("0").c_str());
    ASSERT_GT(pid, 0);
    KillWhenSeen killer(*folder, "transcripts.json", IN_MOVED_TO);
    ASSERT_TRUE(killer.ok());
    killer.arm(pid);
    app.invoke("start_retranscription_command", {{"meetingId", meeting},
                                                 {"meetingFolderPath", ""},
                                                 {"force", false},
                                                 {"provider", "openai-compatible"},
                                                 {"model", "whisper-1"},
                                                 {"spanStartS", 0.0}});
    ASSERT_TRUE(killer.wait(120s)) << data.log_text();
  }
  const Stores torn = stores_of(data, meeting, *folder);
  std::printf("[FAULT] killed as transcripts.json was replaced: the library has %zu row(s) of the old transcript, the "
              "folder's transcripts.json %zu segment(s) of %s\n",
              torn.rows.size(), torn.file.size(), torn.file == torn.rows ? "the same" : "another");

  // The next start (corvane-invoke's, alone on the data folder) sets them straight.
  auto invoked = test::run_process({(test::bin_dir() / "corvane-invoke").string(), "get_language_preference"}, {}, 300000);
  ASSERT_EQ(invoked.exit_code, 0) << invoked.out << invoked.err;
  const Stores after = stores_of(data, meeting, *folder);
  EXPECT_EQ(after.rows, after.file);
  EXPECT_TRUE(after.text_holds_rows) << read_file(*folder / "transcripts.txt").value_or("");
  EXPECT_EQ(after.rows, before.rows) << "the change that never reached the library is undone";
  EXPECT_FALSE(fs::exists(data.app_data() / "retranscription-backups" / meeting));
  std::printf("[FAULT] after the next start: %zu row(s), %zu segment(s), transcripts.txt %s\n", after.rows.size(),
              after.file.size(), after.text_holds_rows ? "the same" : "another");
}
