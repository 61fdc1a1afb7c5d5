// The shipped-model install and the recording-time staging machinery.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/crypto.hpp"
#include "fixture.hpp"
#include "speakers/live_staging.hpp"
#include "speakers/models.hpp"
#include "support/background_process.hpp"
#include "support/log_capture.hpp"

namespace corvane::speakers::test {
namespace {

using namespace std::chrono_literals;

// Gives each test its own copy of the generated models as the shipped set, so damaging a shipped
// file does not spoil the copy that the whole test binary shares. The app data folder is not
// created here: a first install starts from nothing.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    shipped = tmp.path() / "share/corvane-pro/resources/models/diarization";
    app_data = tmp.path() / "data";
    fs::create_directories(shipped);
    fs::copy(models_dir(), shipped, fs::copy_options::recursive);
  }
  fs::path installed(const std::string& name = "") const { return app_data / "models/diarization" / name; }
  // The first candidate folder does not exist, so each install through this helper also shows that
  // the search goes on to the next one.
  Status install() { return install_bundled_diarization_models(app_data, {tmp.path() / "nowhere", shipped}); }
  fs::file_time_type stamp(const std::string& name) const { return fs::last_write_time(installed(name)); }

  corvane::test::TempDir tmp;
  fs::path shipped, app_data;
};

TEST_F(Install, CopiesVerifiesAndKeepsAnIntactCopy) {
  corvane::test::LogCapture log;
  ASSERT_TRUE(install());
  EXPECT_EQ(log.count("Refreshing bundled diarization resources in"), 1u);
  ASSERT_TRUE(verified_model_paths(app_data)) << verified_model_paths(app_data).error().message;
  // The installed manifest is compared with the shipped one parsed and serialized again, not byte
  // for byte, since the install writes it in the program's own form.
  EXPECT_EQ(*read_file(installed("manifest.json")),
            serialize_diarization_manifest(*parse_diarization_manifest(*read_file(shipped / "manifest.json"))));
  const auto t0 = stamp("plda.npz");
  // Long enough for a rewritten file to get a later time stamp; without the pause a needless copy
  // could go unnoticed.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(install());
  EXPECT_EQ(log.count("Refreshing bundled diarization resources in"), 1u);  // nothing to do
  EXPECT_EQ(stamp("plda.npz"), t0);

  // A model damaged in place, at its own size: found by its digest and
  // replaced; a file the manifest does not list (the PLDA cache) stays.
  ASSERT_TRUE(write_file_atomically(installed("plda_cache.bin"), "cache"));
  std::string bytes = *read_file(installed("plda.npz"));
  // XOR with a non-zero value changes the byte whatever it was, and the length stays, so a size
  // check alone would pass this file.
  bytes[bytes.size() / 2] ^= 0x5a;
  ASSERT_TRUE(write_file_atomically(installed("plda.npz"), bytes));
  EXPECT_FALSE(check_installed_models(app_data).ready());
  ASSERT_TRUE(install());
  EXPECT_EQ(log.count("Refreshing bundled diarization resources in"), 2u);
  EXPECT_EQ(*read_file(installed("plda.npz")), *read_file(shipped / "plda.npz"));
  EXPECT_EQ(*read_file(installed("plda_cache.bin")), "cache");
  EXPECT_TRUE(check_installed_models(app_data).ready());
}

// A new shipped set with one bad file: nothing of it is installed, and the
// installed set (files and manifest) stays whole and usable.
TEST_F(Install, ARefreshThatMeetsABadFileLeavesTheInstalledSet) {
  ASSERT_TRUE(install());
  std::map<std::string, std::string> before;
  // Names mapped to whole contents, so the comparison after the failed install notices a file
  // added, lost or altered.
  for (const auto& e : fs::directory_iterator(installed())) before[e.path().filename()] = *read_file(e.path());
  auto manifest = *parse_diarization_manifest(*read_file(shipped / "manifest.json"));
  for (auto& f : manifest.files) {
    // Each shipped file grows by three bytes and its manifest entry follows, so the new set is
    // consistent, and differs from the installed one in every listed file, until the damage below.
    std::string bytes = *read_file(shipped / f.name) + "new";
    ASSERT_TRUE(write_file_atomically(shipped / f.name, bytes));
    f.size_bytes = bytes.size();
    f.sha256 = sha256_hex(bytes);
  }
  manifest.version += 1;
  ASSERT_TRUE(write_file_atomically(shipped / "manifest.json", serialize_diarization_manifest(manifest)));
  // The last file listed is damaged at its listed size.
  const std::string last = manifest.files.back().name;
  // Damaging the last entry leaves the others valid: an install that copied files into place as it
  // checked them would already have replaced some of the old set when it met this one.
  std::string bytes = *read_file(shipped / last);
  bytes[0] ^= 0x01;
  ASSERT_TRUE(write_file_atomically(shipped / last, bytes));

  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Bundled diarization resource '" + last + "' failed SHA-256 validation");
  std::map<std::string, std::string> after;
  for (const auto& e : fs::directory_iterator(installed())) after[e.path().filename()] = *read_file(e.path());
  EXPECT_TRUE(after == before);
  EXPECT_TRUE(check_installed_models(app_data).ready());
  // The models folder may hold nothing but the installed set, so a work folder that the failed
  // install did not clear away would show up here.
  for (const auto& e : fs::directory_iterator(app_data / "models"))
    EXPECT_EQ(e.path().filename(), "diarization") << "left behind: " << e.path();

  // Mended, the whole new set goes in at once.
  bytes[0] ^= 0x01;
  ASSERT_TRUE(write_file_atomically(shipped / last, bytes));
  ASSERT_TRUE(install());
  for (const auto& f : manifest.files) EXPECT_EQ(*read_file(installed(f.name)), *read_file(shipped / f.name)) << f.name;
  EXPECT_TRUE(check_installed_models(app_data).ready());
}

TEST_F(Install, RefusalsLeaveTheInstalledCopy) {
  ASSERT_TRUE(install());
  const std::string good = *read_file(installed("wespeaker-fc.npz"));
  // A shipped file one byte longer than listed: the install stops and the manifest stays old.
  std::string longer = *read_file(shipped / "wespeaker-fc.npz") + "x";
  ASSERT_TRUE(write_file_atomically(shipped / "wespeaker-fc.npz", longer));
  // With its manifest gone the installed set no longer counts as intact, so the install has to
  // turn to the shipped files and meets the longer one. The manifest must then still be absent:
  // writing it would vouch for a set that was never completed.
  fs::remove(installed("manifest.json"));
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("Bundled diarization resource 'wespeaker-fc.npz' has size"), std::string::npos)
      << r.error().message;
  EXPECT_FALSE(fs::exists(installed("manifest.json")));
  EXPECT_EQ(*read_file(installed("wespeaker-fc.npz")), good);

  ASSERT_TRUE(write_file_atomically(installed("manifest.json"), "{broken"));
  // The shipped file is still too long here, yet the error names the installed manifest: that one
  // is read first, and an unreadable one stops the install instead of being overwritten.
  r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("Installed diarization manifest is invalid JSON", 0), 0u);

  // With no existing candidate folder the install returns an error of its own, which callers can
  // tell from a damaged set by its fixed text.
  EXPECT_EQ(install_bundled_diarization_models(app_data, {tmp.path() / "nowhere"}).error().message, kNoShippedModels);
}

// What a run finds in the installed folder, as files come and go there
// (in one process: a set put there is picked up without a restart).
TEST_F(Install, TheCheckNamesWhatIsMissingOrWrong) {
  const fs::path folder = app_data / "models/diarization";
  // The part shared by every message about missing files; each expectation adds the missing names
  // and the closing bracket. The names are spelled out here, so a change to the required list or
  // its order fails this test.
  const std::string needs = "Speaker identification needs its model files in " + folder.string() +
                            ": segmentation-3.0-fp16.onnx, wespeaker-resnet34-LM.onnx, plda.npz, xvec_transform.npz, "
                            "wespeaker-backbone.onnx and wespeaker-fc.npz, with a manifest.json that lists their "
                            "sizes and SHA-256 digests (missing: ";
  auto status = check_installed_models(app_data);
  EXPECT_EQ(status.state, ModelsStatus::State::Missing);
  // The required list counts manifest.json as well as the six models, so an empty folder misses
  // seven files.
  EXPECT_EQ(status.missing, required_model_files());
  EXPECT_EQ(status.message, needs +
                                "segmentation-3.0-fp16.onnx, wespeaker-resnet34-LM.onnx, plda.npz, xvec_transform.npz, "
                                "wespeaker-backbone.onnx, wespeaker-fc.npz and manifest.json).");
  auto paths = verified_model_paths(app_data);
  // A run gets its paths through this call, so its error has to carry the very sentence the check
  // produces, and is_models_status_message has to recognise it.
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(paths.error().message, status.message);
  EXPECT_TRUE(is_models_status_message(status.message));

  install_models(app_data);
  EXPECT_TRUE(check_installed_models(app_data).ready());
  const std::string manifest_text = *read_file(installed("manifest.json"));
  const auto manifest = *parse_diarization_manifest(manifest_text);
  const std::string fc = *read_file(installed("wespeaker-fc.npz"));

  // One way to spoil a complete set and the message it must lead to. An empty expectation marks
  // the case whose message ends in a reason not fixed here, so only its beginning is compared.
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string expected;  // the sentence's end
  };
  const std::string cannot = "Speaker identification cannot use the model files in " + folder.string() + ": ";
  auto without_fc = manifest;
  // Only the entry goes; the model file itself stays in the folder, which sets this case apart
  // from a missing file.
  std::erase_if(without_fc.files, [](const auto& f) { return f.name == "wespeaker-fc.npz"; });
  std::string flipped = fc;
  // Flips one bit and keeps the length, so the check gets past the size comparison and fails on
  // the digest.
  flipped[flipped.size() / 2] ^= 0x10;
  for (const auto& c : std::vector<Case>{
           {"no manifest", [&] { fs::remove(installed("manifest.json")); }, needs + "manifest.json)."},
           {"manifest not JSON", [&] { ASSERT_TRUE(write_file_atomically(installed("manifest.json"), "{")); }, ""},
           {"a model unlisted",
            [&] { ASSERT_TRUE(write_file_atomically(installed("manifest.json"), serialize_diarization_manifest(without_fc))); },
            cannot + "manifest.json does not list wespeaker-fc.npz."},
           {"a model of another size", [&] { ASSERT_TRUE(write_file_atomically(installed("wespeaker-fc.npz"), fc + "x")); },
            cannot + "wespeaker-fc.npz has " + std::to_string(fc.size() + 1) + " bytes where manifest.json lists " +
                std::to_string(fc.size()) + "."},
           {"a model altered at its size", [&] { ASSERT_TRUE(write_file_atomically(installed("wespeaker-fc.npz"), flipped)); },
            cannot + "wespeaker-fc.npz does not match its SHA-256 digest in manifest.json."},
       }) {
    // The checks right after this run in the same process as the earlier successful ones, so a
    // result remembered from the intact set would make them fail.
    c.damage();
    status = check_installed_models(app_data);
    EXPECT_FALSE(status.ready()) << c.name;
    if (c.expected.empty())
      EXPECT_EQ(status.message.rfind(cannot + "manifest.json is not valid (", 0), 0u) << c.name << ": " << status.message;
    else
      EXPECT_EQ(status.message, c.expected) << c.name;
    EXPECT_EQ(verified_model_paths(app_data).error().message, status.message) << c.name;
    // Put right again, the set is usable at once.
    ASSERT_TRUE(write_file_atomically(installed("manifest.json"), manifest_text));
    ASSERT_TRUE(write_file_atomically(installed("wespeaker-fc.npz"), fc));
    EXPECT_TRUE(check_installed_models(app_data).ready()) << c.name;
  }
}

// A build without shipped models says so once, at Info, with where the
// files go; a failed install is an error.
TEST_F(Install, StartUpSaysOnceWhereTheModelsGo) {
  corvane::test::LogCapture log;
  // The first start has neither shipped nor installed models. That is a normal state for a build,
  // so the log must hold the hint and no error.
  install_models_at_startup(app_data, {tmp.path() / "nowhere"});
  EXPECT_EQ(log.count("no speaker models ship with this build; speaker identification stays off until "
                      "segmentation-3.0-fp16.onnx, wespeaker-resnet34-LM.onnx, plda.npz, xvec_transform.npz, "
                      "wespeaker-backbone.onnx and wespeaker-fc.npz and manifest.json are put in"),
            1u)
      << log.text();
  EXPECT_EQ(log.count("ERROR"), 0u) << log.text();
  EXPECT_EQ(log.count("diarization model install failed"), 0u);
  install_models(app_data);
  // The same start with a set put there by hand: the message changes from asking for the files to
  // saying which folder is used.
  install_models_at_startup(app_data, {tmp.path() / "nowhere"});
  EXPECT_EQ(log.count("no speaker models ship with this build; using the set installed in"), 1u) << log.text();
  // A shipped folder that exists but has a broken manifest is a failure, unlike an absent one, and
  // it is reported even though a usable set is already installed.
  ASSERT_TRUE(write_file_atomically(shipped / "manifest.json", "{"));
  install_models_at_startup(app_data, {shipped});
  EXPECT_EQ(log.count("diarization model install failed (diarization unavailable until fixed): Bundled diarization "
                      "manifest is invalid JSON"),
            1u)
      << log.text();
}

// The packaging option: a folder of model files goes into the build's
// resources with a manifest made at build time, and from there into the
// installed prefix, where the program's install takes it.
TEST_F(Install, PackagingShipsAFolderOfModelsWithAManifest) {
  const fs::path given = tmp.path() / "packager-models";
  fs::create_directories(given);
  // The manifest is left out on purpose, because the build has to make it from the files it is
  // given.
  for (const auto& name : required_model_files())
    if (name != "manifest.json") fs::copy_file(models_dir() / name, given / name);
  const fs::path project = tmp.path() / "project";
  fs::create_directories(project);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before CMake reads it. The project declares no languages, so configuring needs no compiler.
  std::ofstream(project / "CMakeLists.txt")
      << "cmake_minimum_required(VERSION 3.25)\nproject(ShipModels NONE)\ninclude("
      << (corvane::test::source_dir() / "cmake/DiarizationModels.cmake").string()
      << ")\ncorvane_ship_diarization_models()\n";
  const fs::path build = tmp.path() / "build", prefix = tmp.path() / "prefix";
  // Puts the CMake executable in front of the arguments, so each call below lists only what
  // follows the command name.
  auto cmake = [](std::vector<std::string> args) {
    args.insert(args.begin(), CORVANE_CMAKE_COMMAND);
    return corvane::test::run_process(args, {}, 120000);
  };
  // A folder that lacks a model is refused when configuring.
  fs::rename(given / "plda.npz", tmp.path() / "plda.npz");
  auto refused = cmake({"-S", project.string(), "-B", build.string(), "-DCORVANE_DIARIZATION_MODELS_DIR=" + given.string()});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE((refused.out + refused.err).find("lacks plda.npz"), std::string::npos) << refused.out << refused.err;
  fs::rename(tmp.path() / "plda.npz", given / "plda.npz");
  // Drops what the refused configure left behind, so the next one starts without its cache.
  fs::remove_all(build);

  // Configure, build and install depend on each other in this order; the assertion stops at the
  // first that fails and names it by its first argument.
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"-S", project.string(), "-B", build.string(), "-DCORVANE_DIARIZATION_MODELS_DIR=" + given.string()},
           {"--build", build.string()},
           {"--install", build.string(), "--prefix", prefix.string()}}) {
    auto r = cmake(step);
    ASSERT_EQ(r.exit_code, 0) << step[0] << ": " << r.out << r.err;
  }
  const fs::path packaged = prefix / "share/corvane-pro/resources/models/diarization";
  auto manifest = parse_diarization_manifest(*read_file(packaged / "manifest.json"));
  ASSERT_TRUE(manifest) << manifest.error().message;
  // Six, not seven: the manifest does not list itself.
  ASSERT_EQ(manifest->files.size(), 6u);
  for (const auto& f : manifest->files) {
    // Sizes and digests are compared with the packager's own files, so a manifest made from
    // anything else would be noticed.
    EXPECT_EQ(f.size_bytes, fs::file_size(given / f.name)) << f.name;
    EXPECT_EQ(f.sha256, sha256_hex(*read_file(given / f.name))) << f.name;
  }
  ASSERT_TRUE(install_bundled_diarization_models(app_data, {packaged}));
  EXPECT_TRUE(check_installed_models(app_data).ready()) << check_installed_models(app_data).message;
}

// ---------------------------------------------------------------- staging

// A worker that takes nothing until released, then drains and ends.
struct StalledWorker {
  // The worker's function reaches the queue and both atomics through this, so they are declared
  // before the worker: they are constructed first and destroyed after it.
  std::shared_ptr<StagingQueue> queue = std::make_shared<StagingQueue>(kStagingQueueCapacity);
  std::atomic<bool> go{false};
  std::atomic<std::size_t> taken{0};
  // The wait also ends on abort, so a test that never sets go can still be cleaned up. The loop
  // then pops until the queue gives nothing more, and the closing error stands in for a session.
  std::shared_ptr<StagingWorker> worker = std::make_shared<StagingWorker>([this](const std::atomic<bool>& abort)
                                                                              -> Result<StagingWorker::SessionPtr> {
    while (!go.load() && !abort.load()) std::this_thread::sleep_for(1ms);
    while (auto b = queue->pop()) ++taken;
    queue->close_consumer();
    return Error::failed("no session in this test");
  });
};

TEST(Staging, A_FullQueueTurnsTheStagedPathOffOnce) {
  corvane::test::LogCapture log;
  StalledWorker w;
  LiveStagingRecorder rec(w.queue, w.worker);
  // Each block is 0.6 s of sound (9600 samples at 16000 Hz). The stalled worker takes none, so 500
  // blocks fill the queue, the 501st overflows it and turns the path off, and the last 19 change
  // neither the count nor the log.
  for (int i = 0; i < 520; ++i) rec.push(std::vector<float>(9600, 0.1f), 16000);
  EXPECT_TRUE(rec.degraded());
  EXPECT_EQ(rec.dropped_chunks(), 1u);  // the 501st; later blocks are not even offered
  EXPECT_EQ(w.queue->size(), kStagingQueueCapacity);
  EXPECT_EQ(log.count("bounded queue overflowed"), 1u);
  // Set before the seal and the take: the worker has to drain the queue and return before its
  // error can be collected.
  w.go = true;
  const fs::path folder = "/tmp/staging-test-folder-a";
  rec.seal(folder);
  auto out = take_staged_precompute_result(folder, nullptr);
  ASSERT_TRUE(std::holds_alternative<StagedError>(out));
  // The worker's own failure is reported before the overflow is looked at.
  EXPECT_EQ(std::get<StagedError>(out).message, "no session in this test");
  // The first take removed the entry, so a staged result is handed out once and a second take
  // finds none.
  EXPECT_TRUE(std::holds_alternative<StagedNone>(take_staged_precompute_result(folder, nullptr)));
}

TEST(Staging, B_WorkerGoneSealsAndDiscards) {
  corvane::test::LogCapture log;
  StalledWorker w;
  w.go = true;
  LiveStagingRecorder rec(w.queue, w.worker);
  w.queue->close_consumer();  // the worker has ended
  // The first push finds the consumer closed and turns the path off; the second must not log
  // again. Neither counts as a dropped chunk, which is kept for overflow.
  rec.push({0.1f}, 16000);
  rec.push({0.1f}, 16000);
  EXPECT_TRUE(rec.degraded());
  EXPECT_EQ(rec.dropped_chunks(), 0u);
  EXPECT_EQ(log.count("staging worker channel closed early"), 1u);

  // Keys compare as paths; a discard removes the entry before any take.
  rec.seal(fs::path("/tmp//staging-test-folder-b/"));
  // The folder was sealed with a doubled and a trailing slash and is found under its plain
  // spelling. The second discard returns false because the first removed the entry.
  EXPECT_TRUE(discard_staged_precompute("/tmp/staging-test-folder-b"));
  EXPECT_FALSE(discard_staged_precompute("/tmp/staging-test-folder-b"));
  // Without a folder nothing is registered.
  StalledWorker w2;
  w2.go = true;
  LiveStagingRecorder rec2(w2.queue, w2.worker);
  rec2.seal(std::nullopt);
  EXPECT_EQ(log.count("dropping staged diarization because no meeting folder was bound"), 1u);
}

TEST(Staging, C_SevenFinalisationsRunOneAtATimeAndNameTheEvicted) {
  corvane::test::LogCapture log;
  auto& exec = FinalizeExecutor::instance();
  // running goes up on entry and down before the work ends, so two finalisations at once would
  // push most to 2.
  std::atomic<int> running{0}, most{0}, done{0};
  std::atomic<bool> release_first{false};
  auto work = [&](bool first) {
    const int now = ++running;
    most = std::max(most.load(), now);
    while (first && !release_first.load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);
    --running;
    ++done;
  };
  std::vector<std::thread> takes;
  // However the test ends, the first finalisation is let go and every
  // thread joined.
  struct JoinAll {
    // Declared after the flag and the threads, so it is destroyed before them. A failed assertion
    // returns early, and destroying a thread that is still joinable would end the whole program;
    // joining without the release would wait for ever on the first finalisation.
    std::atomic<bool>& release;
    std::vector<std::thread>& threads;
    ~JoinAll() {
      release = true;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } join_all{release_first, takes};
  // The first finalisation holds the executor until released. The wait after it makes sure it is
  // running, so that waiting() counts only the later ones.
  takes.emplace_back([&] { exec.run("meeting-1", [&] { work(true); }); });
  while (running.load() == 0) std::this_thread::sleep_for(1ms);
  for (int i = 2; i <= 7; ++i) {
    // The number is captured by value because the loop moves on while the thread runs.
    takes.emplace_back([&, i] { exec.run("meeting-" + std::to_string(i), [&] { work(false); }); });
    // They ask in this order: the next one starts once this one waits (the
    // seventh finds five waiting and evicts the oldest).
    const std::size_t expected = std::min<std::size_t>(i - 1, FinalizeExecutor::kPendingDepth);
    // For meetings 2 to 6 the expected count goes from 1 to 5, with about ten seconds allowed for
    // each. The seventh is skipped: the count is at five before it asks, so it could not show that
    // the seventh has arrived.
    for (int waited = 0; i < 7 && exec.waiting() < expected && waited < 10000; ++waited)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(i == 7 || exec.waiting() == expected) << "meeting-" << i << " never queued";
  }
  // The eviction has to be seen before the first is released; otherwise a place could come free in
  // time and nothing would be evicted.
  ASSERT_TRUE(log.wait_for("finalize queue at depth 5; evicting oldest pending meeting meeting-2"));
  release_first = true;
  for (auto& t : takes) t.join();
  // All seven are done, meeting-2 included: being evicted costs it its place in the queue, but its
  // work still runs, and still not alongside another.
  EXPECT_EQ(done.load(), 7);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(log.count("finalize queue reported dropped pending meeting meeting-2 while taking meeting-7"), 1u);
}

TEST(Staging, D_ARateChangeEndsTheWorker) {
  auto paths = [] {
    corvane::test::TempDir* d = new corvane::test::TempDir();  // lives to the end of the binary
    install_models(d->path());
    return *diarization_model_paths(d->path());
  }();
  // A real worker over the generated models gets one second at 48000 Hz and then one at 44100 Hz.
  // The pushes themselves report nothing; the failure comes out when the staged result is taken.
  auto rec = start_live_precompute_worker(paths);
  ASSERT_TRUE(rec);
  (*rec)->push(std::vector<float>(48000, 0.0f), 48000);
  (*rec)->push(std::vector<float>(44100, 0.0f), 44100);
  (*rec)->seal(fs::path("/tmp/staging-test-folder-d"));
  auto out = take_staged_precompute_result("/tmp/staging-test-folder-d", nullptr);
  ASSERT_TRUE(std::holds_alternative<StagedError>(out));
  EXPECT_NE(std::get<StagedError>(out).message.find("the sample rate changed from 48000 to 44100 Hz"), std::string::npos)
      << std::get<StagedError>(out).message;
}

TEST(Staging, F_AWorkerThatCrashesEndsOnlyItsStagedPath) {
  auto queue = std::make_shared<StagingQueue>(kStagingQueueCapacity);
  auto worker = std::make_shared<StagingWorker>([queue](const std::atomic<bool>&) -> Result<StagingWorker::SessionPtr> {
    // Takes a block before it throws, so the crash comes from a worker already at work. The queue
    // is captured by value and lives as long as the function needs it.
    queue->pop();
    throw std::runtime_error("out of memory");
  });
  LiveStagingRecorder rec(queue, worker);
  // Leaves the recorder as the holder of the worker, as in a real recording, so the crash has to
  // reach the take through what the seal registers.
  worker.reset();
  rec.push(std::vector<float>(9600, 0.1f), 16000);
  rec.seal(fs::path("/tmp/staging-test-folder-f"));
  auto out = take_staged_precompute_result("/tmp/staging-test-folder-f", nullptr);
  ASSERT_TRUE(std::holds_alternative<StagedError>(out));
  // The exception ends up as an error value, with its text after a fixed beginning, instead of
  // ending the process.
  EXPECT_EQ(std::get<StagedError>(out).message, "Staged diarization worker join failed: out of memory");
}

// A recorder whose worker drains its queue and ends without a session; the
// recorder holds the only reference to it.
std::unique_ptr<LiveStagingRecorder> draining_recorder() {
  auto queue = std::make_shared<StagingQueue>(kStagingQueueCapacity);
  auto worker = std::make_shared<StagingWorker>([queue](const std::atomic<bool>&) -> Result<StagingWorker::SessionPtr> {
    while (queue->pop()) {
    }
    queue->close_consumer();
    return Error::failed("no session in this test");
  });
  // The worker is moved in, so no reference stays in this function and destroying the recorder can
  // let the worker go.
  auto rec = std::make_unique<LiveStagingRecorder>(queue, std::move(worker));
  rec->push(std::vector<float>(9600, 0.1f), 16000);
  return rec;
}

TEST(Staging, E_NoStagedSessionOutlivesItsRecording) {
  corvane::test::TempDir tmp;
  // Both counts cover the whole process and other tests use the same machinery, so the checks
  // below compare with these starting values and not with zero.
  const auto workers = live_staging_worker_count();
  const auto staged = staged_precompute_count();

  // A recording that failed before its stop (never sealed), and one stopped
  // without a meeting folder (discarded): nothing stays behind.
  draining_recorder().reset();
  // The recorder is a temporary and is gone at the end of the statement, so the counts that follow
  // are taken after its destruction.
  draining_recorder()->seal(std::nullopt);
  EXPECT_EQ(live_staging_worker_count(), workers);
  EXPECT_EQ(staged_precompute_count(), staged);

  // Sealed, then the meeting folder went (a discarded recording, a deleted
  // meeting), or no diarization ever took it.
  const fs::path removed = tmp.path() / "removed", kept = tmp.path() / "kept";
  fs::create_directories(removed);
  fs::create_directories(kept);
  // Here the entry outlives the temporary recorder: sealing with a folder hands the staged work to
  // the registry, which is why both still count below.
  draining_recorder()->seal(removed);
  draining_recorder()->seal(kept);
  EXPECT_EQ(staged_precompute_count(), staged + 2);
  EXPECT_EQ(release_unclaimed_staged_precompute(), 0u) << "both folders are there and the entries are fresh";
  fs::remove_all(removed);
  // Only the entry whose folder is gone is released; the failed discard after it confirms which
  // one it was.
  EXPECT_EQ(release_unclaimed_staged_precompute(), 1u);
  EXPECT_FALSE(discard_staged_precompute(removed));
  // Passing a time one full lifetime ahead makes the remaining entry old enough without waiting.
  // Its folder still exists, so age alone releases it.
  EXPECT_EQ(release_unclaimed_staged_precompute(std::chrono::steady_clock::now() + kUnclaimedStagingLifetime), 1u);
  EXPECT_FALSE(discard_staged_precompute(kept));
  EXPECT_EQ(live_staging_worker_count(), workers);
  EXPECT_EQ(staged_precompute_count(), staged);

  // The service's sweeper does it on its own.
  {
    // The removed folder does not exist, so the entry sealed next is due at the sweeper's next
    // pass, 20 ms apart. The block ends the sweeper before the last worker count is taken.
    StagingSweeper sweeper(std::chrono::milliseconds(20));
    draining_recorder()->seal(removed);
    EXPECT_TRUE(corvane::test::eventually([&] { return staged_precompute_count() == staged; }));
  }
  EXPECT_EQ(live_staging_worker_count(), workers);
}

}  // namespace
}  // namespace corvane::speakers::test
