// Downloads against a loopback hub: built-in models (progress, resume with
// Range, 404, a body that is no model, a stall, a cancel), custom models
// (header checks, auth, cancel, the token kept from other hosts), and the
// repository listing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <future>

#include "fixtures.hpp"
#include "support/log_capture.hpp"
#include "whisper_engine/state.hpp"

namespace corvane::whisper_engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using K = ModelStatus::Kind;
using namespace std::chrono_literals;

constexpr const char* kModel = "tiny-q5_1";
// This is 27 MiB, the floor for a listed size of 31. One byte less would turn the finished file
// into a Corrupted one.
constexpr std::uint64_t kModelBytes = 28'311'552;  // exactly the model's floor

// Builds a body that passes as a complete model: the right size, the magic and the format field.
// It is not a model that could be loaded.
std::string model_bytes() {
  std::string s(kModelBytes, '\0');
  s.replace(0, 4, "lmgg");
  s[44] = 1;  // F16
  // Puts a mark into every block of 4,096 bytes, starting behind the 48-byte header. Mark k holds
  // k modulo 256, so blocks that are lost or swapped with a neighbour show up when the file is
  // compared with the source.
  for (std::size_t i = 48; i < s.size(); i += 4096) s[i] = static_cast<char>(i / 4096);
  return s;
}

// A file that does not exist reads as an empty string, so a comparison with real content fails
// without an exception.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Drives the engine directly, without the commands. The server's handler reads `content`, so
// `content` is declared first: members are destroyed in reverse order, and it has to outlive the
// server.
struct BuiltinDownloads : ::testing::Test {
  test::TempDir dir;
  const std::string content = model_bytes();
  // The reply is built from the request, so a request with a Range header gets just the rest of
  // the file. The resume test depends on that.
  test::HubServer hub{[this](const test::HubRequest& r) { return test::HubReply::file(r, content); }};
  std::shared_ptr<WhisperEngine> engine;

  void SetUp() override {
    EngineOptions o;
    o.download.hub = *parse_hub_address(hub.base());
    // The stall test waits for this limit to run out, so it is kept at one second.
    o.download.limits.stall = 1s;
    engine = *WhisperEngine::create(dir.path(), std::move(o));
    // Fills the catalogue. `status` dereferences the entry of the model and needs it to exist.
    engine->discover_model_infos();
  }
  fs::path final_file() const { return dir / ("ggml-" + std::string(kModel) + ".bin"); }
  // Bytes are collected under this name and reach the final name only when the download is
  // complete and checked.
  fs::path part_file() const { return dir / ("ggml-" + std::string(kModel) + ".bin.part"); }
  ModelStatus status() { return engine->catalogue_entry(kModel)->status; }
};

TEST_F(BuiltinDownloads, CompletesWithProgress) {
  std::vector<int> seen;
  ASSERT_TRUE(engine->download_model(kModel, [&](std::uint8_t p) { seen.push_back(p); }));
  EXPECT_EQ(read_all(final_file()), content);
  EXPECT_FALSE(fs::exists(part_file()));
  EXPECT_EQ(status(), ModelStatus{K::Available});
  // At least the 0, the 100 and something in between, which shows that progress is reported during
  // the transfer.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), 0);
  EXPECT_EQ(seen.back(), 100);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_LE(seen.size(), 110u);  // about one report per percent
  EXPECT_EQ(hub.requests().back().target, "/ggerganov/whisper.cpp/resolve/main/ggml-tiny-q5_1.bin");
  // A finished download gives its name free, so the same model could be requested again.
  EXPECT_FALSE(engine->is_downloading(kModel));
}

// A stall counts as a lost connection, not as a bad file: the bytes received so far stay on disk
// and the next call asks for the rest only.
TEST_F(BuiltinDownloads, StallKeepsThePartAndTheNextDownloadResumes) {
  const std::size_t first = 8 * kMiB;
  hub.set_handler([&](const test::HubRequest& r) {
    auto reply = test::HubReply::file(r, content);
    // Only a request without a Range stalls. The first attempt therefore stops after 8 MiB, and
    // the resumed one runs to its end with the same handler.
    if (!r.header("Range")) reply.stall_after = first;
    return reply;
  });
  auto stalled = engine->download_model(kModel);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message.rfind("Failed to read chunk: ", 0), 0u) << stalled.error().message;
  // Everything received before the stall must have been written, since the size of the part file
  // decides where the next request starts.
  EXPECT_EQ(fs::file_size(part_file()), first);
  EXPECT_FALSE(fs::exists(final_file()));
  // The entry may not stay at Downloading after a failure; no file under the final name means
  // Missing.
  EXPECT_EQ(status(), ModelStatus{K::Missing});
  // A part file never counts as a model.
  EXPECT_EQ(engine->discover_model_infos()[6].status, ModelStatus{K::Missing});

  ASSERT_TRUE(engine->download_model(kModel));
  // The range is open-ended and starts at the size of the part file: "bytes=8388608-".
  EXPECT_EQ(hub.requests().back().header("Range"), "bytes=" + std::to_string(first) + "-");
  // Compares the joined file byte for byte, so a resume at the wrong offset, or one that started
  // over behind the old bytes, fails here.
  EXPECT_EQ(read_all(final_file()), content);
  EXPECT_FALSE(fs::exists(part_file()));
}

// Covers a refused request and a successful one whose body is a web page. In both cases there is
// nothing worth resuming.
TEST_F(BuiltinDownloads, RefusalsLeaveNoFile) {
  struct Case {
    test::HubReply reply;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {{404, "Not here"}, "Download failed with status: 404 Not Found"},
           {{200, "<html><body>Sign in</body></html>"},
            "Downloaded file is not a valid model: 33 bytes, where a complete tiny-q5_1 has at least 28311552 bytes "
            "and a GGML header"},
       }) {
    hub.set_handler([&](const test::HubRequest&) { return c.reply; });
    for (int twice = 0; twice < 2; ++twice) {  // the name is free again after a failure
      auto r = engine->download_model(kModel);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_FALSE(fs::exists(final_file()));
    // Unlike after a stall, the part is removed. Resuming behind the 33 bytes of a web page would
    // give a broken model.
    EXPECT_FALSE(fs::exists(part_file()));
    EXPECT_EQ(status(), ModelStatus{K::Missing});
  }
  const auto before = hub.requests().size();
  EXPECT_EQ(engine->download_model("TINY").error().message, "Unsupported model: TINY");
  // An unknown name is refused before the hub is contacted, so the number of requests stays the
  // same.
  EXPECT_EQ(hub.requests().size(), before);
}

// The download runs on its own thread, because the call blocks until the transfer ends, while this
// thread tries a second download and then cancels.
TEST_F(BuiltinDownloads, CancelStopsARunningDownload) {
  hub.set_handler([&](const test::HubRequest& r) {
    auto reply = test::HubReply::file(r, content);
    // Slows the transfer down, so that it is still running when the cancel arrives.
    reply.piece_delay = 20ms;
    return reply;
  });
  std::promise<void> progressed;
  // Progress is reported many times, but a promise can be set only once; a second `set_value`
  // would throw. The exchange lets just the first report of 1% or more through.
  std::atomic<bool> told{false};
  // The future is declared after the promise and the flag, so it is destroyed before them. If a
  // check below returns early, its destructor waits for the download, and the callback never
  // touches a variable that is gone.
  auto running = std::async(std::launch::async, [&] {
    return engine->download_model(kModel, [&](std::uint8_t p) {
      if (p >= 1 && !told.exchange(true)) progressed.set_value();
    });
  });
  ASSERT_EQ(progressed.get_future().wait_for(20s), std::future_status::ready);
  // One download per model at a time: the second call fails at once and leaves the first one
  // running.
  EXPECT_EQ(engine->download_model(kModel).error().message, "Download already in progress for model: tiny-q5_1");
  engine->cancel_download(kModel);
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Download cancelled by user");
  // A cancel discards the part, where a stall keeps it.
  EXPECT_FALSE(fs::exists(part_file()));
  EXPECT_FALSE(fs::exists(final_file()));
  EXPECT_EQ(status(), ModelStatus{K::Missing});
  // A cancel with nothing running touches no finished model.
  std::ofstream(final_file(), std::ios::binary) << content;
  // No download is running now, so the cancel has no part file to clean up and must leave the
  // finished model alone.
  engine->cancel_download(kModel);
  EXPECT_TRUE(fs::exists(final_file()));
}

// ---- custom models and the listing, through the commands ----

struct HubCommands : test::AreaTest {
  // Every path answers 404 until a test installs its own handler.
  test::HubServer hub{[](const test::HubRequest&) { return test::HubReply{404, ""}; }};
  // Points the commands at the loopback server for the life of the fixture. It is built from `hub`
  // and so has to be declared after it.
  test::ScopedEnv hub_env = hub.as_hub();

  void SetUp() override {
    register_area();
    ASSERT_TRUE(ctx.run_startup(false));
    // Short limits let the stalled transfer in `CancelAndStall` end quickly.
    ctx.states().get<WhisperState>()->set_download_limits({std::chrono::milliseconds(5000), 1s});
  }
  // Gives the address of the file's web page, with "blob" in the path. The commands turn it into
  // the "resolve" path before they request the file.
  std::string url(const std::string& file) const { return hub.base() + "/org/repo/blob/main/" + file; }
  fs::path custom() const { return models() / "custom"; }
};

TEST_F(HubCommands, BuiltinDownloadEvents) {
  ASSERT_TRUE(call("whisper_init").ok);
  call("whisper_get_available_models");
  auto failed = call("whisper_download_model", {{"modelName", kModel}});
  // The command's answer has a prefix that the event below lacks.
  EXPECT_EQ(failed.value, "Failed to download model: Download failed with status: 404 Not Found");
  auto errors = sink->named("model-download-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, (json{{"modelName", kModel}, {"error", "Download failed with status: 404 Not Found"}}));

  const std::string content = model_bytes();
  hub.set_handler([&](const test::HubRequest& r) { return test::HubReply::file(r, content); });
  ASSERT_TRUE(call("whisper_download_model", {{"modelName", kModel}}).ok);
  auto progress = sink->named("model-download-progress");
  ASSERT_FALSE(progress.empty());
  // Progress starts at 0 and ends at 100, also in the events, so the UI can show the whole range.
  EXPECT_EQ(progress.front().payload, (json{{"modelName", kModel}, {"progress", 0}}));
  EXPECT_EQ(progress.back().payload, (json{{"modelName", kModel}, {"progress", 100}}));
  EXPECT_EQ(sink->named("model-download-complete").size(), 1u);
  EXPECT_EQ(call("whisper_get_available_models").value[6]["status"], "Available");
  // Cancelling with nothing running is a success with a null value.
  EXPECT_EQ(call("whisper_cancel_download", {{"modelName", kModel}}).value, nullptr);
  EXPECT_TRUE(fs::exists(models() / "ggml-tiny-q5_1.bin"));  // a cancel of nothing keeps the model
}

// The steps of a download are logged, and so is every event the window does
// not take; the commands answer as they would with the events taken.
TEST_F(HubCommands, DownloadsLogTheirStepsAndRefusedEvents) {
  test::LogCapture log;
  ASSERT_TRUE(log.ok());
  // Only the window's side is refused. The downloads themselves must still run, fail and succeed
  // as usual.
  for (const char* name : {"model-download-progress", "model-download-complete", "model-download-error",
                           "custom-model-download-progress", "custom-model-download-error"})
    sink->refuse(name);
  ASSERT_TRUE(call("whisper_init").ok);
  call("whisper_get_available_models");
  EXPECT_EQ(call("whisper_download_model", {{"modelName", kModel}}).value,
            "Failed to download model: Download failed with status: 404 Not Found");
  EXPECT_EQ(call("hf_add_custom_model", {{"url", url("x.bin")}}).value, "Model not found");

  const std::string content = model_bytes();
  // A 48-byte header with a format field of 1, followed by four bytes of body.
  const std::string custom_model = std::string("lmgg") + std::string(40, 'x') + std::string("\x01\0\0\0", 4) + "body";
  hub.set_handler([&](const test::HubRequest& r) {
    // One handler serves both kinds: paths under "/org/" are custom models, everything else is the
    // built-in one.
    return test::HubReply::file(r, r.target.find("/org/") == 0 ? custom_model : content);
  });
  ASSERT_TRUE(call("whisper_download_model", {{"modelName", kModel}}).ok);
  ASSERT_TRUE(call("hf_add_custom_model", {{"url", url("y.bin")}}).ok);

  // Four downloads have run by now, a failed and a successful one of each kind.
  EXPECT_EQ(log.count("Creating HTTP client and starting request..."), 2u);
  EXPECT_EQ(log.count("File created successfully at: "), 2u);
  // 28,311,552 bytes divided by 1,048,576 are 27.0.
  EXPECT_EQ(log.count("Expected size: 27.0 MB"), 1u);
  EXPECT_EQ(log.count("Failed to emit download error event: the window is gone"), 1u);
  EXPECT_EQ(log.count("Failed to emit download complete event: the window is gone"), 1u);
  // A lower bound, as the number of progress events depends on how the data arrives. The reports
  // at 0 and 100 make two.
  EXPECT_GE(log.count("Failed to emit download progress event: the window is gone"), 2u);
  EXPECT_EQ(log.count("Failed to emit HF download error: the window is gone"), 1u);
  EXPECT_GE(log.count("Failed to emit HF download progress: the window is gone"), 1u);
}

// Tries bodies and status codes that must be refused, then a good file that arrives in small
// pieces, and finally the same file again.
TEST_F(HubCommands, CustomDownloadChecks) {
  const std::string good = std::string("lmgg") + std::string(40, 'x') + std::string("\x08\0\0\0", 4) + std::string(200, 'w');
  // `answer` is both the command's error and the text of its event; `event` says whether there is
  // one. The two authorization refusals raise none. Among the bodies, "lmgg" with 43 more bytes is
  // 47 long, one short of a full header, and a zero format field means F32.
  struct Case {
    test::HubReply reply;
    std::string answer;
    bool event;
  };
  for (const auto& c : std::vector<Case>{
           {{200, "<!DOCTYPE html><html><head><title>Hub</title></head><body></body></html>"},
            "Downloaded file is not a valid GGML model", true},
           {{200, "lmgg" + std::string(43, 'x')}, "Downloaded file is not a valid GGML model", true},
           {{200, ""}, "Downloaded file is not a valid GGML model", true},
           {{200, std::string("lmgg") + std::string(44, '\0') + "rest"},
            "Unsupported model format: F32 models are not supported by whisper.cpp. Please download the F16 or "
            "quantized version instead.",
            true},
           {{403, "no"}, "AUTH_REQUIRED", false},
           {{401, "no"}, "AUTH_REQUIRED", false},
           {{404, "no"}, "Model not found", true},
           {{500, "no"}, "Network error: HTTP 500 Internal Server Error", true},
           {{451, "no"}, "Network error: HTTP 451 Unavailable For Legal Reasons", true},
           {{507, "no"}, "Network error: HTTP 507 Insufficient Storage", true},
       }) {
    sink->clear();
    hub.set_handler([&](const test::HubRequest&) { return c.reply; });
    auto r = call("hf_add_custom_model", {{"url", url("x.bin")}, {"token", "tok"}});
    ASSERT_FALSE(r.ok) << c.answer;
    EXPECT_EQ(r.value, c.answer);
    auto errors = sink->named("custom-model-download-error");
    EXPECT_EQ(errors.size(), c.event ? 1u : 0u) << c.answer;
    if (c.event) {
      EXPECT_EQ(errors[0].payload, (json{{"filename", "x.bin"}, {"error", c.answer}}));
    }
    // A refused body leaves nothing behind, not even a part, so the same name can be used for the
    // next row.
    EXPECT_FALSE(fs::exists(custom() / "x.bin")) << c.answer;
    EXPECT_FALSE(fs::exists(custom() / "x.bin.part")) << c.answer;
  }
  // A first piece of 10 bytes and a second of 100: checked on the first 48 of 110.
  sink->clear();
  hub.set_handler([&](const test::HubRequest&) {
    test::HubReply reply{200, good.substr(0, 110)};
    reply.piece = 10;
    // Without a declared length the total is unknown. Progress then stays at 0 and the total is
    // reported as 0, while the count of downloaded bytes still rises to 110.
    reply.declare_length = false;
    return reply;
  });
  auto ok = call("hf_add_custom_model", {{"url", url("ggml-small.bin")}});
  ASSERT_TRUE(ok.ok) << ok.value;
  EXPECT_EQ(ok.value, (json{{"id", "custom:ggml-small.bin"}, {"displayName", "Small"}, {"filename", "ggml-small.bin"},
                            {"fileSizeBytes", 110}, {"sourceUrl", url("ggml-small.bin")}, {"isValid", true}}));
  // The source address is kept beside the model in the form the user gave, not in the form that
  // was requested.
  EXPECT_EQ(read_all(custom() / "ggml-small.bin.meta"), url("ggml-small.bin"));
  // No token was passed in this call, so no header may be sent, even though the calls before it
  // had one.
  EXPECT_FALSE(hub.requests().back().header("Authorization"));
  EXPECT_EQ(hub.requests().back().target, "/org/repo/resolve/main/ggml-small.bin");
  auto progress = sink->named("custom-model-download-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().payload,
            (json{{"filename", "ggml-small.bin"}, {"progress", 0}, {"downloadedBytes", 110}, {"totalBytes", 0}}));

  // Already there: refused before any request.
  const auto before = hub.requests().size();
  auto again = call("hf_add_custom_model", {{"url", url("ggml-small.bin")}});
  EXPECT_EQ(again.value, "Model 'ggml-small.bin' already exists");
  EXPECT_EQ(hub.requests().size(), before);
  // The sink was cleared before the good download, so this one event comes from the refusal of the
  // existing file.
  EXPECT_EQ(sink->named("custom-model-download-error").size(), 1u);
  // The ".meta" file lies in the same folder but is not listed as a model.
  EXPECT_EQ(call("hf_get_custom_models").value.size(), 1u);
}

// The hub redirects the file to another host, as a content network would. The token belongs to the
// first request only.
TEST_F(HubCommands, TokenStaysWithTheHub) {
  const std::string good = std::string("lmgg") + std::string(40, 'x') + std::string("\x01\0\0\0", 4) + "payload";
  hub.set_handler([&](const test::HubRequest& r) {
    if (r.target.rfind("/cdn/", 0) == 0) return test::HubReply{200, good};
    test::HubReply redirect{302, ""};
    redirect.headers.emplace_back("Location", "http://localhost:" + std::to_string(hub.port()) + "/cdn/y.bin");
    return redirect;
  });
  auto r = call("hf_add_custom_model", {{"url", url("y.bin")}, {"token", "hf_secret"}});
  ASSERT_TRUE(r.ok) << r.value;
  auto seen = hub.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer hf_secret");
  // Confirms that the second request really went to the other host name; without that, the missing
  // header below would prove nothing.
  EXPECT_EQ(seen[1].header("Host").value_or("").rfind("localhost", 0), 0u);
  EXPECT_FALSE(seen[1].header("Authorization"));
  // A URL on another host, or over http when the hub is https, is refused outright.
  auto other = call("hf_add_custom_model", {{"url", "http://localhost:" + std::to_string(hub.port()) + "/o/r/blob/main/z.bin"}});
  EXPECT_EQ(other.value, "Invalid URL: Only Hugging Face URLs are supported (127.0.0.1)");
  // A refused address raises no event, unlike a file that already exists.
  EXPECT_TRUE(sink->named("custom-model-download-error").empty());
}

TEST_F(HubCommands, CancelAndStall) {
  // The 4 MiB behind the header, sent in delayed pieces, keep the transfer running long enough to
  // be cancelled.
  const std::string big = std::string("lmgg") + std::string(40, 'x') + std::string("\x01\0\0\0", 4) + std::string(4 << 20, 'z');
  hub.set_handler([&](const test::HubRequest&) {
    test::HubReply reply{200, big};
    reply.piece_delay = 20ms;
    return reply;
  });
  // A cancel with nothing running is not kept for the next download.
  EXPECT_TRUE(call("hf_cancel_download").ok);
  auto running = std::async(std::launch::async, [&] { return call("hf_add_custom_model", {{"url", url("c.bin")}}); });
  // Waits until data is flowing. A cancel sent before the download had begun would be dropped, as
  // the call above shows.
  ASSERT_TRUE(sink->wait_for("custom-model-download-progress", 3, 20000));
  // The name is taken from the moment a download runs, not only once the final file exists.
  EXPECT_EQ(call("hf_add_custom_model", {{"url", url("c.bin")}}).value, "Model 'c.bin' already exists");
  ASSERT_TRUE(call("hf_cancel_download").ok);
  auto r = running.get();
  EXPECT_EQ(r.value, "Download cancelled");
  EXPECT_FALSE(fs::exists(custom() / "c.bin"));
  EXPECT_FALSE(fs::exists(custom() / "c.bin.part"));

  hub.set_handler([&](const test::HubRequest&) {
    test::HubReply reply{200, big};
    // The stall comes after the 48 header bytes, so the file has passed its check and the error is
    // one of the stream.
    reply.stall_after = 100;
    return reply;
  });
  auto stalled = call("hf_add_custom_model", {{"url", url("s.bin")}});
  EXPECT_EQ(stalled.value.get<std::string>().rfind("Network error: Stream error: ", 0), 0u) << stalled.value;
  // A custom download does not keep its part after a stall, unlike a built-in one.
  EXPECT_FALSE(fs::exists(custom() / "s.bin.part"));
}

TEST_F(HubCommands, RepositoryListing) {
  // The handler picks its answer by the repository name in the path. The normal answer lists two
  // files, of which only the ".bin" one is a model.
  hub.set_handler([](const test::HubRequest& r) {
    if (r.target.find("/private/") != std::string::npos) return test::HubReply{401, "{}"};
    if (r.target.find("/object/") != std::string::npos) return test::HubReply{200, R"({"error":"x"})"};
    if (r.target.find("/missing/") != std::string::npos) return test::HubReply{404, "{}"};
    return test::HubReply{200, R"([{"type":"file","path":"sub dir/ggml-a.bin","size":3},{"type":"file","path":"r.md"}])"};
  });
  auto ok = call("hf_list_repo_models", {{"repoId", "org/repo"}, {"token", "tok"}});
  ASSERT_TRUE(ok.ok) << ok.value;
  ASSERT_EQ(ok.value.size(), 1u);
  // The space is escaped, but the slash between the folders stays, so the path keeps its
  // structure.
  EXPECT_EQ(ok.value[0]["downloadUrl"], hub.base() + "/org/repo/resolve/main/sub%20dir/ggml-a.bin");
  EXPECT_EQ(hub.requests().back().target, "/api/models/org/repo/tree/main?recursive=true");
  EXPECT_EQ(hub.requests().back().header("Authorization"), "Bearer tok");
  EXPECT_EQ(call("hf_list_repo_models", {{"repoId", "org/private"}}).value, "AUTH_REQUIRED");
  EXPECT_EQ(call("hf_list_repo_models", {{"repoId", "org/missing"}}).value, "Model not found");
  // The status is 200, but the body is an object. The listing has to be an array, so this is an
  // error and not an empty result.
  EXPECT_EQ(call("hf_list_repo_models", {{"repoId", "org/object"}}).value,
            "Network error: Failed to parse response: expected a JSON array");
  // The id is escaped into the path: it cannot leave the listing route.
  call("hf_list_repo_models", {{"repoId", "../../x?y"}});
  // Each part between slashes is escaped by itself: ".." becomes "%2E%2E", and "?" becomes "%3F",
  // so it cannot begin a query.
  EXPECT_EQ(hub.requests().back().target, "/api/models/%2E%2E/%2E%2E/x%3Fy/tree/main?recursive=true");
}

}  // namespace
}  // namespace corvane::whisper_engine
