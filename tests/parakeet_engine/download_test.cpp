// Resumable downloads against a loopback file server: Range resume (206), an
// ignored Range (200), 416, a stall, an unreachable mirror, error statuses,
// the start guard and cancellation. The large files of the model are laid
// out as complete sparse files, so only the small ones travel.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "fixtures.hpp"
#include "parakeet_engine/engine.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"

namespace corvane::parakeet_engine {
namespace {

namespace fs = std::filesystem;
using corvane::test::LoopbackListener;
using corvane::test::TempDir;

// The v3 model is asked of the mirror first and falls back to the v3 source when the mirror can't
// be reached; the v2 model has its own source and no fallback. The tests choose between the two
// names for that difference.
constexpr const char* kV3 = "parakeet-tdt-0.6b-v3-int8";
constexpr const char* kV2 = "parakeet-tdt-0.6b-v2-int8";

// Byte i depends on its position (7, 38, 69 and so on, repeating after 256 bytes), so a resumed
// file joined at the wrong place differs from a whole one. 50'000 is not a multiple of 256, which
// keeps a second copy of the start from passing as the tail.
std::string body(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  return s;
}

// Serves generated files by name under any prefix ("/mirror/x", "/v3/x"),
// honouring "Range: bytes=N-" unless the file's mode says otherwise.
class FileServer {
 public:
  // ShortWithoutLength: the first half of the body, no Content-Length, then
  // the connection closes; StallAtStart: the head, then nothing.
  enum class Mode { Normal, IgnoreRange, Refuse416, Stall, StallAtStart, ShortWithoutLength, NotFound };
  // range holds the header's value without "bytes=", so "bytes=50000-" is kept as "50000-"; an
  // empty string means the request had no Range header.
  struct Request {
    std::string path;
    std::string range;
  };
  // Must stay below the size of the file that stalls (140'000 for nemo128.onnx), or the body would
  // end before the stall. The resume test also spells this number out as "10000-".
  static constexpr std::size_t kStallAfter = 10'000;

  // The handler captures this, so a FileServer has to stay where it was built.
  FileServer() : server_([this](const corvane::test::SeenRequest& r) { return answer(r); }) {}
  std::string base(const std::string& prefix) const { return server_.base() + "/" + prefix; }
  // Modes go by file name, not by prefix, so one call changes the file for the mirror and for both
  // hubs. The mode is read once per request: a change affects later requests, not a reply already
  // made.
  void set_mode(const std::string& file, Mode m) {
    std::lock_guard lk(mu_);
    modes_[file] = m;
  }
  std::vector<Request> requests() const {
    std::vector<Request> out;
    for (const auto& r : server_.requests()) {
      auto it = r.headers.find("range");
      out.push_back({r.target, it == r.headers.end() ? "" : it->second.substr(std::string("bytes=").size())});
    }
    return out;
  }
  bool wait_for_requests(std::size_t n) { return server_.wait_for(n, std::chrono::seconds(10)); }

 private:
  corvane::test::Reply answer(const corvane::test::SeenRequest& req) {
    const std::string file = req.target.substr(req.target.rfind('/') + 1);
    Mode mode;
    {
      std::lock_guard lk(mu_);
      // count comes first because operator[] alone would insert an entry for a file that has no
      // mode set.
      mode = modes_.count(file) ? modes_[file] : Mode::Normal;
    }
    const auto size = sizes_.find(file);
    if (mode == Mode::NotFound || size == sizes_.end()) return {.status = 404};
    auto range = req.headers.find("range");
    // stoull stops at the dash, so "50000-" gives 50000. Without a Range header the reply starts
    // at byte 0.
    std::size_t from = range == req.headers.end() ? 0 : std::stoull(range->second.substr(std::string("bytes=").size()));
    // Refuses just the resumed request. The retry without a Range has from at 0 and gets the whole
    // body, which lets the download finish.
    if (mode == Mode::Refuse416 && from > 0) return {.status = 416};
    if (mode == Mode::IgnoreRange) from = 0;
    // The status follows from the offset: a resume at 50'000 of vocab.txt answers 206 with the
    // remaining 43'900 bytes, while IgnoreRange has reset from to 0 and so answers 200 with all
    // 93'900.
    corvane::test::Reply r{.status = from > 0 ? 206 : 200, .body = body(size->second).substr(from)};
    if (mode == Mode::Stall) r.stall_after = kStallAfter;
    if (mode == Mode::StallAtStart) r.stall_after = 0;
    if (mode == Mode::ShortWithoutLength) {
      // For vocab.txt fetched whole this leaves 46'950 of 93'900 bytes. With no length in the
      // head, the closed connection is the only sign of the end.
      r.body.resize(r.body.size() / 2);
      r.no_length = true;
    }
    return r;
  }

  // The sizes of the two small files must agree with the totals and messages the tests expect. The
  // two model files are tiny here because the v3 tests place them on disk beforehand.
  const std::map<std::string, std::size_t> sizes_{{"nemo128.onnx", 140'000},
                                                  {"vocab.txt", 93'900},
                                                  {"encoder-model.int8.onnx", 1'000},
                                                  {"decoder_joint-model.int8.onnx", 1'000}};
  std::mutex mu_;
  std::map<std::string, Mode> modes_;  // guarded by mu_
  corvane::test::HttpServer server_;   // last: stops before the members its handler reads
};

class ParakeetDownload : public ::testing::Test {
 protected:
  // Lay out the model folder before calling this: discover_models scans it here, and the download
  // starts from that table. The stall limit defaults to one second so that the stall tests finish
  // quickly.
  std::shared_ptr<ParakeetEngine> make_engine(DownloadSources sources, std::chrono::milliseconds stall = std::chrono::milliseconds(1000)) {
    EngineOptions o;
    o.sources = std::move(sources);
    o.stall = stall;
    auto e = ParakeetEngine::create(root.path(), o);
    EXPECT_TRUE(e);
    (*e)->discover_models();
    return *e;
  }
  DownloadSources local() { return {server.base("v3"), server.base("v2"), server.base("mirror")}; }
  // The v3 int8 model's large files, complete and sparse.
  fs::path big_files_in_place() {
    // With nemo128.onnx and vocab.txt these make the expected total: 652'000'000 + 18'200'000 +
    // 140'000 + 93'900 = 670'433'900.
    const fs::path dir = root / "parakeet" / kV3;
    test::sparse_file(dir / "encoder-model.int8.onnx", 652'000'000);
    test::sparse_file(dir / "decoder_joint-model.int8.onnx", 18'200'000);
    return dir;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A name that is not in the table gives a default ModelStatus instead of a failure, so a
  // misspelt name shows up only through the kind the caller compares.
  ModelStatus status(ParakeetEngine& e, const std::string& name) {
    for (const auto& r : e.model_table())
      if (r.name == name) return r.status;
    return {};
  }
  // Collects ranges in order of arrival since the fixture was built, under whatever prefix. The
  // slash in front of the name keeps a longer file name with the same ending from matching.
  std::vector<std::string> ranges_for(const std::string& file) {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.path.ends_with("/" + file)) out.push_back(r.range);
    return out;
  }

  TempDir root;
  FileServer server;
};

TEST_F(ParakeetDownload, ResumeIgnoredRangeAnd416) {
  struct Case {
    const char* name;
    FileServer::Mode mode;
    std::string partial;                     // vocab.txt.part before the download
    std::vector<std::string> vocab_ranges;   // Range headers the server saw for vocab.txt
  };
  const std::string full = body(93'900);
  // The partial file of the first case is a true prefix, so appending gives the right content. The
  // other two hold 'z' bytes, which would remain in the result if the engine kept them after a 200
  // or a 416.
  const std::vector<Case> cases{
      {"206 appends to the partial file", FileServer::Mode::Normal, full.substr(0, 50'000), {"50000-"}},
      {"200 rewrites from the first byte", FileServer::Mode::IgnoreRange, std::string(50'000, 'z'), {"50000-"}},
      {"416 deletes and fetches whole", FileServer::Mode::Refuse416, std::string(50'000, 'z'), {"50000-", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = big_files_in_place();
    // The cases share one folder, and the previous one left both small files complete. Without
    // these removals the next case would have nothing to download.
    fs::remove(dir / "vocab.txt");
    fs::remove(dir / "nemo128.onnx");
    std::ofstream(dir / "vocab.txt.part", std::ios::binary) << c.partial;
    server.set_mode("vocab.txt", c.mode);
    // The server's request list also runs on across the cases; this index marks where the current
    // one begins.
    const auto before = server.requests().size();
    auto engine = make_engine(local());
    std::vector<ParakeetDownloadProgress> reports;
    auto r = engine->download_model(kV3, [&](const ParakeetDownloadProgress& p) { reports.push_back(p); });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read(dir / "vocab.txt"), full);
    EXPECT_FALSE(fs::exists(dir / "vocab.txt.part"));
    EXPECT_EQ(read(dir / "nemo128.onnx"), body(140'000));
    std::vector<std::string> ranges;
    // Matching the full mirror path also shows that the 416 retry goes to the mirror again, not to
    // the hub.
    for (std::size_t i = before; i < server.requests().size(); ++i)
      if (server.requests()[i].path == "/mirror/vocab.txt") ranges.push_back(server.requests()[i].range);
    EXPECT_EQ(ranges, c.vocab_ranges);
    EXPECT_EQ(status(*engine, kV3).kind, ModelStatus::Kind::Available);
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.back().percent, 100);
    // The total counts the files that were already in place and the resumed bytes, not just what
    // travelled in this attempt.
    EXPECT_EQ(reports.back().downloaded_bytes, 670'433'900u);
    EXPECT_EQ(reports.back().total_bytes, 670'433'900u);
    // 100 once, by the last report ("completed" is said once).
    for (std::size_t i = 0; i + 1 < reports.size(); ++i) EXPECT_LE(reports[i].percent, 99);
  }
}

TEST_F(ParakeetDownload, CompleteFilesNeedNoRequest) {
  const fs::path dir = big_files_in_place();
  // Filled with zeros instead of the served bytes, yet accepted: a file of the right size counts
  // as complete and its content is not compared.
  test::sparse_file(dir / "nemo128.onnx", 140'000);
  test::sparse_file(dir / "vocab.txt", 93'900);
  auto engine = make_engine(local());
  std::vector<ParakeetDownloadProgress> reports;
  ASSERT_TRUE(engine->download_model(kV3, [&](const ParakeetDownloadProgress& p) { reports.push_back(p); }));
  EXPECT_TRUE(server.requests().empty());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports.front().percent, 99);  // everything already counted, yet "completed" only at the end
  EXPECT_EQ(reports.back().percent, 100);
  EXPECT_EQ(status(*engine, kV3).kind, ModelStatus::Kind::Available);
}

TEST_F(ParakeetDownload, StallKeepsThePartialFileForTheNextAttempt) {
  const fs::path dir = big_files_in_place();
  server.set_mode("nemo128.onnx", FileServer::Mode::Stall);
  auto engine = make_engine(local());
  auto r = engine->download_model(kV3, nullptr);
  ASSERT_FALSE(r);
  // The wording is fixed: it says 10 seconds although this engine's limit is one second.
  EXPECT_EQ(r.error().message,
            "Download timeout - No data received for 10 seconds. Partial file saved; retry will resume from where "
            "it left off.");
  EXPECT_EQ(status(*engine, kV3).kind, ModelStatus::Kind::Missing);
  // The 10'000 bytes that arrived before the stall stay under the .part name, and the final name
  // does not appear until the file is whole.
  EXPECT_EQ(fs::file_size(dir / "nemo128.onnx.part"), FileServer::kStallAfter);
  EXPECT_FALSE(fs::exists(dir / "nemo128.onnx"));

  server.set_mode("nemo128.onnx", FileServer::Mode::Normal);
  ASSERT_TRUE(engine->download_model(kV3, nullptr));
  // The first attempt had no partial file and sent no Range; the second asks from the length of
  // the .part file.
  EXPECT_EQ(ranges_for("nemo128.onnx"), (std::vector<std::string>{"", "10000-"}));
  EXPECT_EQ(read(dir / "nemo128.onnx"), body(140'000));
}

// A stall before the first byte saves nothing and says so; the next attempt
// starts the file again.
TEST_F(ParakeetDownload, AStallBeforeAnyByteSavesNothingAndSaysSo) {
  const fs::path dir = big_files_in_place();
  server.set_mode("nemo128.onnx", FileServer::Mode::StallAtStart);
  auto engine = make_engine(local());
  auto r = engine->download_model(kV3, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Download timeout - No data received for 10 seconds. Nothing was saved; retry will start the file again.");
  EXPECT_FALSE(fs::exists(dir / "nemo128.onnx.part"));
  EXPECT_FALSE(fs::exists(dir / "nemo128.onnx"));
}

// A body without Content-Length that ends short of the file's size is a cut
// transfer, not a whole file: it stays partial and the next attempt resumes.
TEST_F(ParakeetDownload, AShortBodyWithoutALengthStaysPartial) {
  const fs::path dir = big_files_in_place();
  // Already complete, so vocab.txt is the one file left to fetch and the error can come from
  // nowhere else.
  test::sparse_file(dir / "nemo128.onnx", 140'000);
  server.set_mode("vocab.txt", FileServer::Mode::ShortWithoutLength);
  auto engine = make_engine(local());
  auto r = engine->download_model(kV3, nullptr);
  ASSERT_FALSE(r);
  // The connection ended in order, so only the comparison with the expected size reveals the cut:
  // 93'900 / 2 = 46'950 bytes arrived.
  EXPECT_EQ(r.error().message,
            "Stream interrupted - Network unstable: vocab.txt ended after 46950 of about 93900 bytes");
  EXPECT_FALSE(fs::exists(dir / "vocab.txt"));
  EXPECT_EQ(fs::file_size(dir / "vocab.txt.part"), 46'950u);
  EXPECT_EQ(status(*engine, kV3).kind, ModelStatus::Kind::Missing);

  server.set_mode("vocab.txt", FileServer::Mode::Normal);
  ASSERT_TRUE(engine->download_model(kV3, nullptr));
  EXPECT_EQ(ranges_for("vocab.txt"), (std::vector<std::string>{"", "46950-"}));
  EXPECT_EQ(read(dir / "vocab.txt"), body(93'900));
}

TEST_F(ParakeetDownload, MirrorFallbackAndErrorStatuses) {
  std::string closed;
  {
    // The listener is gone at the end of this block while its URL lives on, so connecting to it
    // later fails.
    LoopbackListener gone;
    closed = gone.url("/nowhere");
  }
  {
    SCOPED_TRACE("unreachable mirror: the hub serves the same request");
    big_files_in_place();
    auto engine = make_engine({server.base("v3"), server.base("v2"), closed});
    auto r = engine->download_model(kV3, nullptr);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(ranges_for("nemo128.onnx").size(), 1u);
    // The first request the server saw is already the hub's, because the attempt at the mirror
    // went to the closed address.
    EXPECT_EQ(server.requests().front().path, "/v3/nemo128.onnx");
  }
  {
    SCOPED_TRACE("a v2 model has no fallback");
    // The mirror works here and the v2 source does not, so a wrongly applied fallback would reach
    // the server and change the error. Nothing of v2 is on disk, hence the encoder as the first
    // file to fail.
    auto engine = make_engine({server.base("v3"), closed, server.base("mirror")});
    auto r = engine->download_model(kV2, nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Failed to start download for encoder-model.int8.onnx: "))
        << r.error().message;
    EXPECT_EQ(status(*engine, kV2).kind, ModelStatus::Kind::Missing);
  }
  {
    SCOPED_TRACE("an error status is not a sending failure");
    // The first block completed this model. Left in place, its files would satisfy the download
    // and the 404 would never be asked for.
    fs::remove_all(root / "parakeet" / kV3);
    big_files_in_place();
    server.set_mode("nemo128.onnx", FileServer::Mode::NotFound);
    const auto before = server.requests().size();
    auto engine = make_engine(local());
    auto r = engine->download_model(kV3, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Download failed for nemo128.onnx with status: 404 Not Found");
    // One request means that the 404 ended the download: neither the hub nor vocab.txt was tried
    // after it.
    EXPECT_EQ(server.requests().size(), before + 1);  // no fallback request
  }
}

TEST_F(ParakeetDownload, GuardAndCancel) {
  const fs::path dir = big_files_in_place();
  server.set_mode("nemo128.onnx", FileServer::Mode::Stall);
  std::string closed;
  {
    LoopbackListener gone;
    closed = gone.url("/hub");
  }
  // The stall limit is 20 seconds so that the first download is still waiting when it is
  // cancelled. The v2 source is closed so that the other model's download fails at once.
  auto engine = make_engine({server.base("v3"), closed, server.base("mirror")}, std::chrono::milliseconds(20'000));
  Status first = ok_status();
  std::thread t([&] { first = engine->download_model(kV3, nullptr); });
  // A request at the server proves that the first download has passed its start guard; calling
  // sooner could let the second one win.
  ASSERT_TRUE(server.wait_for_requests(1));
  auto second = engine->download_model(kV3, nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, std::string("Download already in progress for model: ") + kV3);
  // Cancelled once the stalled file's first bytes are on disk.
  for (int i = 0; i < 3000 && !fs::exists(dir / "nemo128.onnx.part"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above lasts at most 3000 x 10 ms, about 30 seconds. The partial file has to exist
  // before the cancel for the last checks to mean anything.
  ASSERT_TRUE(fs::exists(dir / "nemo128.onnx.part"));
  engine->cancel_download(kV3);
  // Another model's download starting now does not swallow the cancel.
  auto other = engine->download_model(kV2, nullptr);
  // first is written by the thread, so it may be read only after the join.
  t.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "Download cancelled by user");
  EXPECT_EQ(status(*engine, kV3).kind, ModelStatus::Kind::Missing);
  // Cancelling keeps the partial file, as a stall does.
  EXPECT_TRUE(fs::exists(dir / "nemo128.onnx.part"));
  EXPECT_FALSE(other);
}

}  // namespace
}  // namespace corvane::parakeet_engine
