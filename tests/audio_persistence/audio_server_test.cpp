// The local audio file server, driven with curl over 127.0.0.1: ranges, the
// run's key, the Host check, paths that try to leave the recordings root
// (parent segments, links) and the answers for missing files.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <sstream>

#include "audio/persistence/audio_server.hpp"
#include "support/test_support.hpp"

namespace corvane::audio::persistence {
namespace {

namespace fs = std::filesystem;

// One HTTP answer as curl saw it. A status of 0 means that curl reported no HTTP status, for
// instance because it could not connect.
struct Fetched {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Sends body and headers to files and leaves only the status code on standard output. The
// --path-as-is switch matters: without it curl would resolve ".." itself, and the parent-segment
// cases would never reach the server in that form.
Fetched fetch(const std::string& url, const std::vector<std::string>& extra = {}) {
  test::TempDir tmp;
  std::vector<std::string> argv = {"curl", "-s", "--path-as-is", "-o", (tmp / "body").string(), "-D",
                                   (tmp / "head").string(), "-w", "%{http_code}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  auto r = test::run_process(argv, {}, 20000);
  Fetched f;
  f.status = std::atoi(r.out.c_str());
  std::ifstream head(tmp / "head");
  for (std::string line; std::getline(head, line);) {
    auto colon = line.find(':');
    // Skips the status line and the blank line that ends the headers.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // The cast comes first because tolower is undefined for negative values, which a plain char
    // may hold.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    // A header that is sent twice keeps its last value.
    f.headers[name] = value;
  }
  // If curl wrote no body there is no file to open, and the body simply stays empty.
  std::ifstream body(tmp / "body", std::ios::binary);
  f.body.assign(std::istreambuf_iterator<char>(body), {});
  return f;
}

class AudioServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first because the temporary folder may itself be reached through a link, while the
    // cases below build absolute paths from root_.
    root_ = fs::canonical(dir_.path()) / "recordings";
    fs::create_directories(root_ / "Standup");
    fs::create_directories(root_ / "folder.mp4");
    // A sibling whose path begins with the same characters as the root. Comparing paths as plain
    // strings would take it for a part of the root.
    fs::create_directories(dir_ / "recordings-other");
    std::string bytes;
    // The byte at offset i is 'a' + i % 26, so a slice's content shows where it was taken from.
    for (int i = 0; i < 1000; ++i) bytes += static_cast<char>('a' + i % 26);
    std::ofstream(root_ / "Standup" / "audio.MP4", std::ios::binary) << bytes;
    std::ofstream(root_ / "Standup" / "50%.wav", std::ios::binary) << "wav!";
    std::ofstream(root_ / "Standup" / "notes.txt") << "text";
    std::ofstream(root_ / "empty.wav");
    std::ofstream(dir_ / "recordings-other" / "secret.mp4") << "outside";
    fs::create_symlink(dir_ / "recordings-other" / "secret.mp4", root_ / "Standup" / "link.mp4");
    fs::create_directory_symlink(dir_ / "recordings-other", root_ / "linked-dir");
    set_audio_server_allowed_dir(root_.string());
    // Port 0 lets the system pick a free port, so tests can run side by side.
    auto s = AudioServer::start(0);
    ASSERT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
  }
  // The path is appended as it stands, so it is given without a leading slash; base_url already
  // carries the run's key.
  std::string url(const std::string& path) const { return server_->base_url() + path; }

  test::TempDir dir_;
  fs::path root_;
  std::unique_ptr<AudioServer> server_;
};

TEST_F(AudioServerTest, RangesOfAFile) {
  auto whole = fetch(url("Standup/audio.MP4"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 1000u);
  EXPECT_EQ(whole.headers["content-type"], "audio/mp4");
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");

  struct Case {
    std::string range;
    int status;
    std::string content_range;  // empty for a 200
    std::size_t length;
  };
  // Three outcomes. A usable range gives 206, clamped to the file: the last 300 of 1000 bytes are
  // 700-999, and a suffix of 2000 is the whole file. A range with nothing to send, starting at
  // 1000 or later or asking for the last 0 bytes, gives 416 with the size. A header the server
  // does not accept, such as a reversed range, several ranges, another case of the unit or a
  // space, is ignored, and the whole file comes with 200.
  for (const Case& c : std::vector<Case>{{"bytes=0-", 206, "bytes 0-999/1000", 1000},
                                         {"bytes=-300", 206, "bytes 700-999/1000", 300},
                                         {"bytes=-2000", 206, "bytes 0-999/1000", 1000},
                                         {"bytes=500-500", 206, "bytes 500-500/1000", 1},
                                         {"bytes=+1-+2", 206, "bytes 1-2/1000", 2},
                                         {"bytes=0-1000", 206, "bytes 0-999/1000", 1000},  // clamped to the file
                                         {"bytes=990-5000", 206, "bytes 990-999/1000", 10},
                                         {"bytes=5-2", 200, "", 1000},
                                         {"bytes=1000-", 416, "bytes */1000", 0},  // past the end
                                         {"bytes=1500-2000", 416, "bytes */1000", 0},
                                         {"bytes=-0", 416, "bytes */1000", 0},
                                         {"bytes=0-1,5-6", 200, "", 1000},
                                         {"Bytes=0-1", 200, "", 1000},
                                         {"bytes= 0-1", 200, "", 1000}}) {
    auto f = fetch(url("Standup/audio.MP4"), {"-H", "Range: " + c.range});
    EXPECT_EQ(f.status, c.status) << c.range;
    EXPECT_EQ(f.body.size(), c.length) << c.range;
    // Counted first so that an absent header compares as empty, which is what the 200 rows expect.
    EXPECT_EQ(f.headers.count("content-range") ? f.headers["content-range"] : "", c.content_range) << c.range;
  }
  auto ranged = fetch(url("Standup/audio.MP4"), {"-H", "Range: bytes=26-28"});
  // 26 % 26 is 0, so offset 26 starts the alphabet again.
  EXPECT_EQ(ranged.body, "abc");

  // No range fits an empty file, yet the answer is a plain 200 with length 0 and not 416.
  auto empty = fetch(url("empty.wav"), {"-H", "Range: bytes=0-10"});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers["content-length"], "0");

  // A HEAD request must report the full length although no body follows.
  auto head = fetch(url("Standup/audio.MP4"), {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "1000");
}

TEST_F(AudioServerTest, RefusesWhatIsNotThisRunsRecordings) {
  // Without the key, unlike url(), so a case can leave it out or put in another.
  const std::string base = fmt::format("http://127.0.0.1:{}", server_->port());
  const std::string abs_inside = (root_ / "Standup" / "audio.MP4").string();
  struct Case {
    std::string what;
    std::string url;
    std::vector<std::string> extra;
    int status;
  };
  // For paths, 403 means refused and 404 means allowed but not found as a file. An absolute path
  // counts only if its leading slash survives as %2F; without it the path is taken as relative and
  // does not exist below the root. Names are decoded exactly once: "50%25.wav" becomes "50%.wav",
  // which is on disk.
  const std::vector<Case> cases = {
      {"no key", base + "/audio/Standup/audio.MP4", {}, 403},
      {"wrong key", base + "/audio/0000/Standup/audio.MP4", {}, 403},
      {"other host name", url("Standup/audio.MP4"), {"-H", "Host: attacker.example:" + std::to_string(server_->port())}, 403},
      {"localhost name", url("Standup/audio.MP4"), {"-H", "Host: localhost"}, 403},
      {"absolute path without its slash", url(abs_inside.substr(1)), {}, 404},  // relative: looked for below the root
      {"absolute path, encoded", url("%2F" + abs_inside.substr(1)), {}, 200},
      {"parent segments staying inside", url("Standup/../Standup/audio.MP4"), {}, 200},
      {"parent segments leaving the root", url("Standup/../../recordings-other/secret.mp4"), {}, 403},
      {"encoded parent segments", url("Standup/%2E%2E/%2E%2E/recordings-other/secret.mp4"), {}, 403},
      {"sibling folder with the root's name as prefix", url("%2F" + (root_.parent_path() / "recordings-other" / "secret.mp4").string().substr(1)), {}, 403},
      {"link to a file outside", url("Standup/link.mp4"), {}, 403},
      {"link to a folder outside", url("linked-dir/secret.mp4"), {}, 403},
      {"missing file inside the root", url("Standup/gone.wav"), {}, 404},
      {"folder named like audio", url("folder.mp4"), {}, 404},
      {"not an audio file", url("Standup/notes.txt"), {}, 403},
      {"percent sign encoded once", url("Standup/50%25.wav"), {}, 200},
      {"other route", base + "/other", {}, 404},
      {"other method", url("Standup/audio.MP4"), {"-X", "POST"}, 405},
  };
  for (const auto& c : cases) EXPECT_EQ(fetch(c.url, c.extra).status, c.status) << c.what;
  // A refusal for the method must also name the methods that are accepted.
  EXPECT_EQ(fetch(url("Standup/audio.MP4"), {"-X", "DELETE"}).headers["allow"], "GET, HEAD");

  // A relative allowed folder denies everything until a valid one is set.
  set_audio_server_allowed_dir("relative/dir");
  EXPECT_EQ(fetch(url("Standup/audio.MP4")).status, 403);
  set_audio_server_allowed_dir(root_.string());
  EXPECT_EQ(fetch(url("Standup/audio.MP4")).status, 200);
}

TEST(AudioServer, ProcessServerStartsOnceAndGivesUrls) {
  test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "Team sync");
  std::ofstream(root / "Team sync" / "audio.mp4") << "mp4 bytes";
  auto first = start_audio_server(root, 0);
  ASSERT_TRUE(first) << first.error().message;
  // Both arguments differ from the first call and both must be ignored, so the URL returned is the
  // same.
  auto second = start_audio_server(root / "elsewhere", 1);  // keeps the running server and its folder
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  auto u = audio_file_url(root / "Team sync" / "audio.mp4");
  ASSERT_TRUE(u);
  // The space is encoded, but the slash between folder and file is kept as a separator.
  EXPECT_NE(u->find("Team%20sync/audio.mp4"), std::string::npos);
  // Fetched without any extra header, so the URL by itself must carry all that the server asks
  // for.
  auto f = fetch(*u);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "mp4 bytes");
  // A path outside the folder gets no URL at all, so the refusal comes before any request is made.
  EXPECT_FALSE(audio_file_url("/etc/passwd"));
}

}  // namespace
}  // namespace corvane::audio::persistence
