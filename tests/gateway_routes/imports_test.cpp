// The import upload over a real gateway: the body lands in a new file in the
// imports folder and an import job is submitted with it; refusals (provider,
// extension, budget, size, empty body) leave no file and no reservation; the
// uploads that failed and cancelled jobs keep give way to new ones.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "routes_fixture.hpp"
#include "support/background_process.hpp"

using namespace corvane;
using namespace corvane::gateway;
using namespace corvane::gateway::testutil;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Sends `size` bytes of `fill` from a read callback (never held whole in
// memory), declaring `declared` bytes when given; chunked without a length.
struct Source {
  std::uint64_t left;
  char fill;
};
std::size_t read_cb(char* buf, std::size_t s, std::size_t n, void* ud) {
  auto* src = static_cast<Source*>(ud);
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(s * n, src->left));
  std::memset(buf, src->fill, k);
  src->left -= k;
  return k;
}

class ImportRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new RoutesEnv();
    env_->start();
    writer_ = env_->mint("importer", {Scope::Write});
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    env_->fake->submit_error.reset();
    env_->exec("DELETE FROM transcript_settings");
  }
  static fs::path imports_dir() { return env_->dir.path() / "agent-imports"; }
  static std::size_t staged_files() {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(imports_dir(), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
  static Reply upload(const std::string& query, const std::string& body) {
    return env_->call("POST", "/v1/jobs/import?" + query, writer_, body, {"Content-Type: application/octet-stream"});
  }
  static Reply upload_stream(const std::string& query, std::uint64_t size, std::optional<std::uint64_t> declared = {},
                             bool chunked = false) {
    Reply r;
    Source src{size, 'a'};
    CURL* c = curl_easy_init();
    const std::string url = env_->base + "/v1/jobs/import?" + query;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, read_cb);
    curl_easy_setopt(c, CURLOPT_READDATA, &src);
    if (!chunked) curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(declared.value_or(size)));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_cb);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 60000L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    const std::string auth = "Authorization: Bearer " + writer_;
    curl_slist* hs = curl_slist_append(nullptr, auth.c_str());
    hs = curl_slist_append(hs, "Content-Type: application/octet-stream");
    if (chunked) hs = curl_slist_append(hs, "Transfer-Encoding: chunked");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
    curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(hs);
    curl_easy_cleanup(c);
    return r;
  }
  // Ends a submitted job as the import lifecycle does: its slot and file go.
  static void finish(const std::string& job_id) {
    if (auto path = env_->rt->state()->imports->release_job(job_id)) fs::remove(*path);
  }
  static RoutesEnv* env_;
  static std::string writer_;
};
RoutesEnv* ImportRoutes::env_ = nullptr;
std::string ImportRoutes::writer_;

TEST_F(ImportRoutes, AcceptedUploadBecomesTheJobsSourceFile) {
  env_->fake->new_job_id = "job-import-1";
  auto r = upload("filename=Team%20Call.MP3", "ID3 not really audio");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body, R"({"job_id":"job-import-1"})");
  auto job = env_->fake->last_import();
  ASSERT_TRUE(job);
  const fs::path source(job->source_path);
  EXPECT_EQ(source.parent_path(), imports_dir());
  EXPECT_EQ(source.extension(), ".mp3");
  std::ifstream in(source, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ID3 not really audio");
  EXPECT_EQ(job->title, "Team Call.MP3");
  EXPECT_FALSE(job->provider);
  EXPECT_FALSE(job->model);
  EXPECT_EQ(fs::status(source).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The job owns the file now: it stays.
  EXPECT_EQ(staged_files(), 1u);
  finish("job-import-1");
  // A chunked body of several reads arrives whole.
  env_->fake->new_job_id = "job-chunked";
  ASSERT_EQ(upload_stream("filename=long.flac", 3000000, std::nullopt, true).status, 202);
  EXPECT_EQ(fs::file_size(env_->fake->last_import()->source_path), 3000000u);
  finish("job-chunked");
}

TEST_F(ImportRoutes, TitleAndProviderChoice) {
  env_->exec("INSERT INTO transcript_settings (id, provider, model) VALUES ('1', 'groq', 'whisper-large-v3')");
  struct Case {
    std::string query;
    std::optional<std::string> provider, model;
    std::string title;
  };
  const std::string long_title(300, 't');
  for (const auto& c : std::vector<Case>{
           {"filename=a.wav", "groq", "whisper-large-v3", "a.wav"},
           {"filename=a.wav&model=tiny", std::nullopt, "tiny", "a.wav"},
           {"filename=a.wav&provider=openai", "openai", std::nullopt, "a.wav"},
           {"filename=a.wav&title=" + long_title, "groq", "whisper-large-v3", std::string(200, 't')},
           // "é" is two bytes: the 200-byte cut falls inside it.
           {"filename=a.wav&title=" + std::string(199, 'a') + "%C3%A9z", "groq", "whisper-large-v3",
            std::string(199, 'a')}}) {
    env_->fake->new_job_id = "job-" + c.query;
    auto r = upload(c.query, "RIFF");
    ASSERT_EQ(r.status, 202) << c.query << " " << r.body;
    auto job = env_->fake->last_import();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->provider, c.provider) << c.query;
    EXPECT_EQ(job->model, c.model) << c.query;
    EXPECT_EQ(job->title, c.title) << c.query;
    finish("job-" + c.query);
  }
}

TEST_F(ImportRoutes, RefusalsLeaveNoFile) {
  struct Case {
    std::string query, body;
    long status;
    std::string code, message;
  };
  for (const auto& c : std::vector<Case>{
           {"", "x", 400, "bad_request", ""},
           {"filename=a.wav&provider=localwhisper", "x", 422, "invalid_request",
            "unknown transcription provider 'localwhisper'; expected one of: localWhisper, parakeet, groq, openai, "
            "openai-compatible"},
           {"filename=recording", "x", 400, "bad_request",
            R"(unsupported audio extension recording; supported: ["mp4", "m4a", "wav", "mp3", "flac", "ogg", "aac", "mkv", "webm", "wma"])"},
           {"filename=.wav", "x", 400, "bad_request", "unsupported audio extension .wav; supported: "},
           {"filename=notes.txt", "x", 400, "bad_request", "unsupported audio extension txt; supported: "},
           {"filename=a.wav", "", 400, "bad_request", "request body was empty"}}) {
    auto r = upload(c.query, c.body);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.code(), c.code) << c.query;
    EXPECT_EQ(r.message().rfind(c.message, 0), 0u) << c.query << " " << r.body;
  }
  env_->fake->submit_error = GatewayError::conflict("JobManager unavailable");
  EXPECT_EQ(upload("filename=a.wav", "RIFF").status, 409);
  EXPECT_EQ(staged_files(), 0u);
}

TEST_F(ImportRoutes, SizeLimitsAreCheckedWhileStreaming) {
  // Declared over 2 GiB: refused before the body is read.
  auto declared = upload_stream("filename=a.wav", 1024, 2147483649ULL);
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.message(), "upload exceeds the 2147483648 byte limit");
  // An mp3 decodes to about twelve times its size: 357913942 bytes estimate over 4 GiB.
  auto big = upload_stream("filename=a.mp3", 357913942ULL);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.message(), "estimated decoded size 4294967304 bytes exceeds the 4294967296 byte in-memory limit");
  EXPECT_EQ(staged_files(), 0u);
}

TEST_F(ImportRoutes, TheBudgetAdmitsThreeAtOnce) {
  for (int i = 0; i < 3; ++i) {
    env_->fake->new_job_id = "job-held-" + std::to_string(i);
    auto r = upload("filename=a.wav", "RIFF");
    ASSERT_EQ(r.status, 202) << r.body;
  }
  auto full = upload("filename=a.wav", "RIFF");
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.code(), "import_budget_full");
  EXPECT_EQ(full.message(),
            "too many or too large imports in progress; retry shortly: 3 imports are in progress, the most at once (0 "
            "uploading, 3 running as jobs); one more can start when one of them ends: wait for it, or cancel one with "
            "POST /v1/jobs/{id}/cancel");
  EXPECT_EQ(full.headers["retry-after"], "5");
  EXPECT_EQ(full.json()["error"]["retryable"], true);
  EXPECT_EQ(staged_files(), 3u);
  // A finished job gives its slot back.
  finish("job-held-0");
  env_->fake->new_job_id = "job-held-3";
  EXPECT_EQ(upload("filename=a.wav", "RIFF").status, 202);
  for (int i = 1; i <= 3; ++i) finish("job-held-" + std::to_string(i));
  EXPECT_EQ(staged_files(), 0u);
}

// The 20 GiB budget against uploads that import jobs held when the gateway
// started (sparse files: their sizes cost no disk). The job manager is the
// stand-in; its jobs end through the events the real one emits.
class ImportBudget : public ::testing::Test {
 protected:
  struct Held {
    std::string id;
    jobs::JobState state;
    std::uint64_t bytes;
  };
  static constexpr std::uint64_t kGiB = 1ULL << 30;

  // The jobs and their uploads, written oldest first, then the gateway.
  void start_with(const std::vector<Held>& held) {
    fs::create_directories(imports());
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
    int age = 0;
    for (const auto& h : held) {
      const fs::path file = upload_of(h.id);
      std::ofstream(file, std::ios::binary) << "RIFF";
      fs::resize_file(file, h.bytes);
      fs::last_write_time(file, base + std::chrono::seconds(age++));
      jobs::JobSnapshot j;
      j.id = h.id;
      j.kind = jobs::JobKind::Import;
      j.state = h.state;
      j.retry_manifest = jobs::ImportParams{file.string(), h.id};
      env.fake->jobs.push_back(j);
    }
    env.start();
    writer = env.mint("importer", {Scope::Write});
  }
  fs::path imports() const { return env.dir.path() / "agent-imports"; }
  fs::path upload_of(const std::string& id) const { return imports() / (id + ".wav"); }
  Reply upload(const std::string& filename, const std::string& job_id) {
    env.fake->new_job_id = job_id;
    return env.call("POST", "/v1/jobs/import?filename=" + filename, writer, std::string(89 * 1024, 'm'),
                    {"Content-Type: application/octet-stream"});
  }
  std::vector<std::string> kept() const {
    std::vector<std::string> ids;
    for (const auto& j : env.fake->jobs)
      if (fs::exists(upload_of(j.id))) ids.push_back(j.id);
    return ids;
  }

  RoutesEnv env;
  std::string writer;
};

TEST_F(ImportBudget, UploadsOfEndedJobsGiveWayOldestFirst) {
  // Eight failed imports of 2 GiB each hold 16 GiB; an mp4 is first
  // reserved at three times the 2 GiB upload cap. A cancelled import kept
  // no upload: one left from before is removed when the gateway starts.
  std::vector<Held> held;
  for (int i = 0; i < 8; ++i) held.push_back({"ended-" + std::to_string(i), jobs::JobState::Failed, 2 * kGiB});
  held.push_back({"cancelled", jobs::JobState::Cancelled, 2 * kGiB});
  start_with(held);
  EXPECT_FALSE(fs::exists(upload_of("cancelled")));
  EXPECT_EQ(env.rt->state()->imports->active(), 0u);
  auto r = upload("call.mp4", "job-mp4");
  ASSERT_EQ(r.status, 202) << r.body;
  // Exactly as much as needed went, the longest kept first.
  EXPECT_EQ(kept(), (std::vector<std::string>{"ended-1", "ended-2", "ended-3", "ended-4", "ended-5", "ended-6",
                                              "ended-7"}));
  EXPECT_FALSE(env.rt->state()->imports->has_claim("ended-0"));
  // Its retry says that the upload is gone and what to do.
  auto retry = env.call("POST", "/v1/jobs/ended-0/retry", writer, std::string("{}"));
  EXPECT_EQ(retry.status, 409) << retry.body;
  EXPECT_EQ(retry.code(), "source_gone");
}

TEST_F(ImportBudget, AnImportInProgressKeepsItsUploadUntilItEnds) {
  start_with({{"running", jobs::JobState::Running, 16 * kGiB},
              {"ended-a", jobs::JobState::Failed, 1 * kGiB},
              {"ended-b", jobs::JobState::Failed, 1 * kGiB}});
  // 16 GiB in progress and 6 GiB for an mp4 pass the budget whatever the
  // ended jobs give back: refused, and nothing is let go.
  auto refused = upload("call.mp4", "job-mp4");
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_EQ(refused.code(), "import_budget_full");
  EXPECT_EQ(refused.message(),
            "too many or too large imports in progress; retry shortly: 1 import in progress (0 uploading, 1 running as "
            "jobs) holds 16.0 GiB of the 20.0 GiB import budget, and a new upload is first reserved at up to 6.0 GiB; "
            "one more can start when one of them ends: wait for it, or cancel one with POST /v1/jobs/{id}/cancel");
  EXPECT_EQ(kept(), (std::vector<std::string>{"running", "ended-a", "ended-b"}));
  // A WAV (2 GiB at first) fits exactly: nothing goes. The next one needs
  // room: the older ended upload goes, the running job's stays.
  ASSERT_EQ(upload("one.wav", "job-wav-1").status, 202);
  EXPECT_EQ(kept(), (std::vector<std::string>{"running", "ended-a", "ended-b"}));
  ASSERT_EQ(upload("two.wav", "job-wav-2").status, 202);
  EXPECT_EQ(kept(), (std::vector<std::string>{"running", "ended-b"}));
  // Once the running job is cancelled its upload goes with it, at once: the
  // mp4 then gets the room without taking the failed job's.
  env.hub->emit("job-cancelled", nlohmann::ordered_json{{"id", "running"}, {"kind", "import"}});
  ASSERT_TRUE(test::eventually([&] { return env.rt->state()->imports->active() == 2; }));
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(upload_of("running")); }));
  auto admitted = upload("call.mp4", "job-mp4");
  EXPECT_EQ(admitted.status, 202) << admitted.body;
  EXPECT_EQ(kept(), (std::vector<std::string>{"ended-b"}));
}

}  // namespace
