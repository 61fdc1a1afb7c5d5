// The built-in model manager: status from sparse files at the size-window
// edges, delete and cancel, and downloads from a loopback server (range
// resume, fallback address, stall, cancel, validation before the file takes
// the model's name).
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "fixture.hpp"
#include "summary/llm/model_manager.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::summary::llm;
using namespace std::chrono_literals;
namespace tl = corvane::test::llm;

namespace {

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string rather
// than an exception, so a missing model shows up as a failed comparison with `body`.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only for names in the manager's catalogue: an unknown name has no value to take the status from.
ModelStatus::Kind kind_of(const ModelManager& m, const std::string& name) {
  return m.get_model_info(name).value().status.kind;
}

// A model file body: the GGUF magic, then a pattern.
std::string model_body(std::size_t size, std::string_view magic = "GGUF") {
  std::string b(magic);
  // The pattern depends on the absolute offset: byte i is 'a' + i % 23, so byte 300,000 is 'l'
  // (remainder 11). A resume that repeats or skips bytes therefore changes the content unless the
  // shift is a multiple of 23.
  b.reserve(size);
  while (b.size() < size) b.push_back(static_cast<char>('a' + b.size() % 23));
  // Only matters when `size` is shorter than the magic, which the loop above leaves uncut.
  b.resize(size);
  return b;
}

// Serves `body` at /model.gguf honouring "Range: bytes=N-" (206) unless told
// to ignore it; anything else is 404.
test::Reply serve_file(const test::SeenRequest& r, const std::string& body, bool ranges = true) {
  if (r.target != "/model.gguf") return {404, "missing"};
  test::Reply reply;
  auto range = r.headers.find("range");
  if (ranges && range != r.headers.end()) {
    // Skips the six characters of "bytes=". std::stoull stops at the dash, so "bytes=300000-"
    // gives 300000. An offset past the end of `body` would make substr throw below.
    const auto from = std::stoull(range->second.substr(6));
    reply.status = 206;
    reply.body = body.substr(from);
    // The last position is inclusive: resuming 700,000 bytes at 300,000 gives "bytes
    // 300000-699999/700000".
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                    std::to_string(body.size() - 1) + "/" + std::to_string(body.size()));
  } else {
    reply.body = body;
  }
  return reply;
}

}  // namespace

TEST(ModelScan, StatusFromFileSizes) {
  test::TempDir dir;
  ModelManager m(dir / "models" / "summary");
  ASSERT_TRUE(m.init());
  EXPECT_TRUE(fs::is_directory(dir / "models" / "summary")) << "the folder is made";
  // Dereferences the lookup unchecked, so it takes only names from the built-in catalogue.
  auto path = [&](const std::string& name) { return m.models_dir() / find_builtin_model(name)->gguf_file; };
  struct Case {
    std::string name;
    std::optional<std::uint64_t> bytes;  // none: no file
    ModelStatus::Kind kind;
    // Both sizes are in whole MiB and stay 0 for a model that is available or missing; only a
    // corrupted one reports them.
    std::uint64_t file_size = 0, expected_min = 0;
  };
  // Sizes are cut down to whole MiB before they are compared. For the 1270 MB model the window is
  // 1143 to 1397: one byte under 1143 MiB counts as 1142 and fails, while one byte under 1398 MiB
  // counts as 1397 and passes. In the same way 1,048,575 bytes, one short of a MiB, is reported as
  // 0.
  const std::vector<Case> cases = {
      {"qwen3.5:2b", 1143 * kMiB, ModelStatus::Kind::Available},
      {"qwen3.5:2b", 1143 * kMiB - 1, ModelStatus::Kind::Corrupted, 1142, 1143},
      {"qwen3.5:2b", 1397 * kMiB + kMiB - 1, ModelStatus::Kind::Available},
      {"qwen3.5:2b", 1398 * kMiB, ModelStatus::Kind::Corrupted, 1398, 1143},
      {"gemma3:1b", 1048575, ModelStatus::Kind::Corrupted, 0, 917},
      {"gemma3:1b", std::nullopt, ModelStatus::Kind::Missing},
  };
  for (const auto& c : cases) {
    // Cases reuse the same models, so the file of the case before has to go first; otherwise the
    // last case would find a file where it expects none.
    fs::remove(path(c.name));
    if (c.bytes) tl::make_sparse(path(c.name), *c.bytes);
    // The status is a snapshot taken by the scan, so the files must be in place before it runs.
    ASSERT_TRUE(m.scan_models());
    auto info = m.get_model_info(c.name);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status.kind, c.kind) << c.name << " " << c.bytes.value_or(0);
    EXPECT_EQ(info->status.file_size, c.file_size) << c.name;
    EXPECT_EQ(info->status.expected_min_size, c.expected_min) << c.name;
  }
  // An unfinished download never counts, whatever its size.
  tl::make_sparse(m.part_path(*find_builtin_model("qwen3.5:4b")), 2614 * kMiB);
  ASSERT_TRUE(m.scan_models());
  EXPECT_EQ(kind_of(m, "qwen3.5:4b"), ModelStatus::Kind::Missing);

  // The first entry still has the 1398 MiB file left by the fourth case, which is why the JSON
  // below expects "corrupted" with that size.
  auto listed = m.list_models();
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].name, "qwen3.5:2b");
  EXPECT_EQ(listed[3].name, "gemma3:1b");
  // The path is that of the finished model, even though only the partial file exists on disk.
  EXPECT_EQ(listed[1].path, path("qwen3.5:4b"));
  EXPECT_FALSE(m.get_model_info("nope"));
  auto j = model_info_json(listed[0]);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["status"], (nlohmann::json{{"type", "corrupted"}, {"file_size", 1398}, {"expected_min_size", 1143}}));
  EXPECT_EQ((*j)["size_mb"], 1270);

  // Delete and cancel change the status until the next scan shows the disk again.
  ASSERT_TRUE(m.delete_model("qwen3.5:2b"));
  EXPECT_FALSE(fs::exists(path("qwen3.5:2b")));
  EXPECT_EQ(kind_of(m, "qwen3.5:2b"), ModelStatus::Kind::Missing);
  ASSERT_TRUE(m.delete_model("qwen3.5:2b")) << "nothing to delete is fine";
  // Names must match in full; the start of a catalogue name is not enough.
  EXPECT_EQ(m.delete_model("qwen").error().message, "Unknown model: qwen");
  tl::make_sparse(path("gemma3:4b"), 2200 * kMiB);
  ASSERT_TRUE(m.scan_models());
  // No download is running here. The cancel still marks the model as missing although its file
  // stays on disk, and the scan that follows finds it again.
  m.cancel_download("gemma3:4b");
  EXPECT_EQ(kind_of(m, "gemma3:4b"), ModelStatus::Kind::Missing);
  ASSERT_TRUE(m.scan_models());
  EXPECT_EQ(kind_of(m, "gemma3:4b"), ModelStatus::Kind::Available);
}

// Gives each test its own folder, a loopback server and a list of progress reports. Managers made
// by one test share the "summary" folder, so a later one finds the partial or finished file that
// an earlier one left.
class Download : public ::testing::Test {
 protected:
  // One catalogue model of about 1 MiB (window 0-1 MiB) served by the test
  // server. `stall`: how long a transfer may go without a byte (long unless
  // the test means to pass it, so that a busy machine's pauses are no stall).
  std::unique_ptr<ModelManager> manager(std::uint64_t size_mb = 1, const std::string& primary = "/model.gguf",
                                        std::optional<std::string> fallback = std::nullopt,
                                        std::chrono::seconds stall = 60s) {
    // A copy of the catalogue entry, so the name and file name stay real while the size and
    // addresses are replaced.
    BuiltinModelDef d = *find_builtin_model("gemma3:1b");
    d.size_mb = size_mb;
    d.download_url = server.base() + primary;
    // Without a fallback argument the catalogue's own fallback address is cleared, so a failing
    // primary cannot send the test out to the network.
    d.fallback_url = fallback ? std::optional(server.base() + *fallback) : std::nullopt;
    DownloadLimits limits;
    limits.stall = stall;
    // Shorter than the 60 ms between chunks in the test without a length, which needs at least
    // three reports.
    limits.report_every = 50ms;
    limits.final_pause = 0ms;
    auto m = std::make_unique<ModelManager>(dir / "summary", std::vector<BuiltinModelDef>{d}, limits);
    // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(m->init());
    return m;
  }
  // Must stay equal to the catalogue's file name for gemma3:1b, which `manager` leaves unchanged.
  fs::path final_file() const { return dir / "summary" / "gemma-3-1b-it-Q8_0.gguf"; }
  fs::path part_file() const { return dir / "summary" / "gemma-3-1b-it-Q8_0.gguf.part"; }

  test::TempDir dir;
  // Under 1 MiB, so it counts as 0 MiB and fits the 0-1 window of a 1 MB model.
  const std::string body = model_body(700'000);
  // Declared after `body`, which the handler reads, so the server is destroyed first.
  test::HttpServer server{[this](const test::SeenRequest& r) { return serve_file(r, body); }};
  // Grows across downloads; a test that checks the first report or the number of reports clears it
  // beforehand.
  std::vector<DownloadProgress> reports;
  ProgressCallback record = [this](const DownloadProgress& p) { reports.push_back(p); };
};

TEST_F(Download, FallsBackResumesAndValidatesBeforeNaming) {
  auto m = manager(1, "/missing.gguf", "/model.gguf");
  ASSERT_TRUE(m->download_model("gemma3:1b", record));
  EXPECT_EQ(read_file(final_file()), body);
  EXPECT_FALSE(fs::exists(part_file()));
  EXPECT_EQ(kind_of(*m, "gemma3:1b"), ModelStatus::Kind::Available);
  auto seen = server.requests();
  // Exactly one request per source: the 404 moves straight on to the fallback without a second
  // try.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/missing.gguf");
  EXPECT_EQ(seen[1].target, "/model.gguf");
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.back().percent, 100);
  EXPECT_EQ(reports.back().total_bytes, body.size());

  // Complete already: no request, one report of 100 %.
  reports.clear();
  ASSERT_TRUE(m->download_model("gemma3:1b", record));
  EXPECT_EQ(server.requests().size(), 2u);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].percent, 100);

  // A partial file resumes with a range request and the server's 206.
  fs::remove(final_file());
  { std::ofstream(part_file(), std::ios::binary) << body.substr(0, 300'000); }
  reports.clear();
  ASSERT_TRUE(m->download_model("gemma3:1b", record));
  EXPECT_EQ(server.requests().back().headers["range"], "bytes=300000-");
  EXPECT_EQ(read_file(final_file()), body);
  // Progress counts the bytes already on disk, and the total is the full 700,000 rather than the
  // 400,000 still to come.
  EXPECT_EQ(reports.front().downloaded_bytes, 300'000u);
  EXPECT_EQ(reports.front().total_bytes, body.size());

  // A server that ignores the range starts the file afresh.
  server.set_handler([this](const test::SeenRequest& r) { return serve_file(r, body, false); });
  // The finished file has to go, since a complete model ends the call without a request.
  fs::remove(final_file());
  { std::ofstream(part_file(), std::ios::binary) << body.substr(0, 300'000); }
  ASSERT_TRUE(m->download_model("gemma3:1b"));
  // Appending the full reply to the old part would give 1,000,000 bytes, still under 1 MiB and
  // with the right magic, so only comparing the content catches it.
  EXPECT_EQ(read_file(final_file()), body);
}

TEST_F(Download, StallKeepsThePartialFileForTheNextAttempt) {
  server.set_handler([this](const test::SeenRequest& r) {
    auto reply = serve_file(r, body);
    // Only a request without a range stalls, so the first attempt stops at 200,000 bytes and the
    // resumed one runs to the end on the same handler.
    if (!r.headers.contains("range")) reply.stall_after = 200'000;
    return reply;
  });
  auto m = manager(1, "/model.gguf", std::nullopt, 1s);
  auto stalled = m->download_model("gemma3:1b", record);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message,
            "Download timeout - No data received for 1 seconds. Partial file saved; retry will resume from where it "
            "left off.");
  EXPECT_FALSE(fs::exists(final_file())) << "an interrupted download is never the model";
  // All the bytes received before the stall must have reached the disk, since the file's size sets
  // where the next attempt resumes.
  EXPECT_EQ(fs::file_size(part_file()), 200'000u);
  EXPECT_EQ(kind_of(*m, "gemma3:1b"), ModelStatus::Kind::Missing);
  ASSERT_TRUE(m->scan_models());
  EXPECT_EQ(kind_of(*m, "gemma3:1b"), ModelStatus::Kind::Missing);

  // The next attempt (of a manager with the usual patience) resumes it.
  m = manager();
  ASSERT_TRUE(m->download_model("gemma3:1b"));
  EXPECT_EQ(server.requests().back().headers["range"], "bytes=200000-");
  EXPECT_EQ(read_file(final_file()), body);
}

TEST_F(Download, ACancelIsNotLostWhenAnotherDownloadStarts) {
  // Two models on the same slow server.
  BuiltinModelDef a = *find_builtin_model("gemma3:1b"), b = *find_builtin_model("gemma3:4b");
  for (auto* d : {&a, &b}) {
    d->size_mb = 1;
    d->download_url = server.base() + "/slow/" + d->gguf_file;
    // Without this a failed transfer could go on to the catalogue's real fallback address.
    d->fallback_url.reset();
  }
  server.set_handler([this](const test::SeenRequest&) {
    test::Reply reply;
    // Ten chunks of 70,000 bytes, 150 ms apart, keep a transfer open long enough to cancel it or
    // to try a duplicate.
    for (std::size_t at = 0; at < body.size(); at += 70'000) reply.chunks.push_back(body.substr(at, 70'000));
    reply.chunk_delay = 150ms;
    return reply;
  });
  DownloadLimits limits;
  limits.stall = 60s;
  limits.final_pause = 0ms;
  ModelManager m(dir / "summary", {a, b}, limits);
  ASSERT_TRUE(m.init());
  // download_model blocks until the transfer ends, so it needs its own thread. The future is
  // declared after `m`, and its destructor waits for the task, so an early return from a failed
  // ASSERT cannot destroy the manager while it is in use.
  auto first = std::async(std::launch::async, [&] { return m.download_model(a.name); });
  // Cancelled once its partial file is there (the body takes ~2 s to arrive).
  while (!fs::exists(m.part_path(a))) std::this_thread::sleep_for(5ms);
  m.cancel_download(a.name);
  // Started right after the cancel, when the first transfer may not have noticed it yet. A cancel
  // flag shared by the downloads and cleared at each start would be lost here.
  auto second = std::async(std::launch::async, [&] { return m.download_model(b.name); });
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Download cancelled");
  EXPECT_TRUE(second.get()) << "the other model's download goes on";
  EXPECT_TRUE(fs::exists(m.models_dir() / b.gguf_file));
  EXPECT_TRUE(fs::exists(m.part_path(a))) << "the cancelled download keeps its partial file";

  // A second download of a model already downloading is refused at once.
  auto again = std::async(std::launch::async, [&] { return m.download_model(a.name); });
  while (server.requests().size() < 3) std::this_thread::sleep_for(5ms);
  // The third request shows that the repeated download is under way, so this call meets a running
  // transfer. That one must still succeed afterwards, which also shows that the earlier cancel
  // does not carry over.
  auto dup = m.download_model(a.name);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "Download already in progress");
  EXPECT_TRUE(again.get());
}

TEST_F(Download, RefusedFilesNeverBecomeTheModel) {
  struct Case {
    std::string body;
    std::uint64_t size_mb;
    std::string error;
  };
  // Each body fails one check. 'X' is byte 88, and 5000 bytes count as 0 MB, which fits the 0-1
  // window, so the first case fails on its magic alone. The last has a good magic, but a 3 MB
  // model allows only 2-3 MB.
  const std::vector<Case> cases = {
      {model_body(5000, "XXXX"), 1,
       "File validation failed: Invalid model file: magic number [88, 88, 88, 88] doesn't match GGUF/GGML"},
      {"GG", 1, "File validation failed: Failed to read model file header: the file has fewer than 4 bytes"},
      {model_body(5000), 3, "File validation failed: Invalid model file: 0 MB, expected 2-3 MB"},
  };
  for (const auto& c : cases) {
    // The handler refers to an element of `cases` and stays installed after the loop, so `cases`
    // must outlive the requests made below.
    server.set_handler([&](const test::SeenRequest& r) { return serve_file(r, c.body); });
    auto m = manager(c.size_mb);
    auto r = m->download_model("gemma3:1b");
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_FALSE(fs::exists(final_file()));
    // A part left behind would make the next case resume from refused bytes, as the cases share
    // one folder.
    EXPECT_FALSE(fs::exists(part_file())) << "a refused file is removed";
  }
  // Neither address exists on the server. The error names only the last source tried, by host
  // without its port.
  auto m = manager(1, "/none", "/nothing");
  EXPECT_EQ(m->download_model("gemma3:1b").error().message,
            "Failed to download from all sources: fallback source (127.0.0.1) returned status 404 Not Found");
  // A built-in name, but this manager was given a catalogue with a single other model.
  EXPECT_EQ(m->download_model("qwen3.5:2b").error().message, "Unknown model: qwen3.5:2b");
}

TEST_F(Download, WithoutALengthTheStatusDoesNotClaimCompletion) {
  server.set_handler([this](const test::SeenRequest&) {
    test::Reply reply;
    // Sent as seven chunks of 100,000 bytes instead of a plain body, so the client is told no
    // total.
    for (std::size_t at = 0; at < body.size(); at += 100'000) reply.chunks.push_back(body.substr(at, 100'000));
    reply.chunk_delay = 60ms;
    return reply;
  });
  auto m = manager();
  std::vector<std::uint8_t> status_seen;
  ProgressCallback watch = [&](const DownloadProgress& p) {
    reports.push_back(p);
    // Asks the manager for the status from inside its own callback, so the manager must not hold a
    // lock that get_model_info needs while it reports.
    status_seen.push_back(m->get_model_info("gemma3:1b")->status.progress);
  };
  ASSERT_TRUE(m->download_model("gemma3:1b", watch));
  ASSERT_GE(reports.size(), 3u);
  // Leaves out the last report, the only one that may say 100 %, as it comes once the whole file
  // has arrived.
  for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
    EXPECT_EQ(reports[i].total_bytes, 0u);
    EXPECT_EQ(reports[i].percent, 0);
    EXPECT_EQ(status_seen[i], 0) << "no length: nothing is known to be complete";
  }
  EXPECT_EQ(reports.back().percent, 100);
  EXPECT_EQ(read_file(final_file()), body);
}
