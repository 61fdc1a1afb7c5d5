// The engine over folders of generated graphs (the size floors set to one
// byte so tiny graphs count as complete): loading by name, switching,
// refusals by status, transcription, and the slot transcription uses.
#include <gtest/gtest.h>

#include <fstream>

#include "audio/transcription/engine.hpp"
#include "fixtures.hpp"
#include "parakeet_engine/engine.hpp"
#include "parakeet_engine/engine_slot.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace corvane::parakeet_engine {
namespace {

namespace fs = std::filesystem;
using corvane::test::TempDir;
using namespace test;

constexpr const char* kV3 = "parakeet-tdt-0.6b-v3-int8";
constexpr const char* kV2 = "parakeet-tdt-0.6b-v2-int8";

EngineOptions tiny_options() {
  EngineOptions o;
  // The binding must be a reference, since a copy would leave the real floors in place. With a
  // floor of 1 an empty file still counts as damaged, which the load test relies on.
  for (auto& [name, size] : o.min_sizes) size = 1;
  o.abort = [] { return false; };
  return o;
}

// A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests use engine
// without checking it. The engine is declared after root and so lets go of its pointer before the
// folder object is destroyed.
class ParakeetEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PARAKEET_REQUIRE_GRAPHS();
    auto e = ParakeetEngine::create(root.path(), tiny_options());
    ASSERT_TRUE(e) << e.error().message;
    engine = *e;
  }
  TempDir root;
  std::shared_ptr<ParakeetEngine> engine;
};

TEST_F(ParakeetEngineTest, LoadSwitchTranscribeUnload) {
  EXPECT_EQ(engine->models_dir(), root / "parakeet");
  EXPECT_TRUE(fs::is_directory(root / "parakeet"));
  scripted_model_folder(engine->models_dir() / kV3, true);
  scripted_model_folder(engine->models_dir() / kV2, true);

  // Both folders are already on disk, but no scan has run, so the name is still unknown. This
  // differs from a known model whose files are absent, which is "not downloaded".
  auto early = engine->load_model(kV3);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, std::string("Model ") + kV3 + " not found");

  // Three models are known and two folders were written, so the last row stays Missing.
  const auto rows = engine->discover_models();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].status.kind, ModelStatus::Kind::Available);
  EXPECT_EQ(rows[2].status.kind, ModelStatus::Kind::Missing);

  auto none = engine->transcribe_audio(hello_world_samples());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No Parakeet model loaded. Please load a model first.");
  // With nothing loaded, unload_model returns false; it is not an error.
  EXPECT_FALSE(engine->unload_model());

  ASSERT_TRUE(engine->load_model(kV3));
  EXPECT_TRUE(engine->is_model_loaded());
  EXPECT_EQ(engine->get_current_model(), kV3);
  ASSERT_TRUE(engine->load_model(kV3));  // already loaded: nothing happens

  // Switches without an unload in between: loading another name replaces the current model.
  ASSERT_TRUE(engine->load_model(kV2));
  EXPECT_EQ(engine->get_current_model(), kV2);
  auto t = engine->transcribe_audio(hello_world_samples());
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->text, "Hello world,");
  ASSERT_EQ(t->words.size(), 2u);
  EXPECT_EQ(t->words[1].word, "world,");

  // The loaded model's folder is found damaged later: it cannot be asked for
  // again, but stays loaded.
  std::ofstream(engine->models_dir() / kV2 / "vocab.txt", std::ios::trunc).close();
  // vocab.txt now has 0 bytes, below the floor of 1, so this scan marks the model as corrupted.
  // The scan changes the table and leaves the loaded model alone.
  engine->discover_models();
  // The status is checked before the "already loaded" shortcut, so even the current model is
  // refused.
  auto again = engine->load_model(kV2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, std::string("Parakeet model ") + kV2 + " is corrupted and cannot be loaded");
  EXPECT_EQ(engine->get_current_model(), kV2);

  EXPECT_TRUE(engine->unload_model());
  EXPECT_FALSE(engine->is_model_loaded());
  EXPECT_EQ(engine->get_current_model(), std::nullopt);
}

TEST_F(ParakeetEngineTest, FailedSwitchLeavesNoModel) {
  scripted_model_folder(engine->models_dir() / kV3, true);
  scripted_model_folder(engine->models_dir() / kV2, true);
  // Eleven bytes pass the one-byte floor, so the scan accepts the folder and the failure comes
  // from loading the graph.
  std::ofstream(engine->models_dir() / kV2 / "encoder-model.int8.onnx", std::ios::trunc) << "not a graph";
  engine->discover_models();
  ASSERT_TRUE(engine->load_model(kV3));
  auto r = engine->load_model(kV2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with(std::string("Failed to load Parakeet model ") + kV2 + ": ORT error: "))
      << r.error().message;
  // The earlier model is not restored after the failed switch, so a caller has to load one again
  // before transcribing.
  EXPECT_FALSE(engine->is_model_loaded());
  EXPECT_EQ(engine->get_current_model(), std::nullopt);
}

// A load error names its cause: which file, and what went wrong with it.
TEST_F(ParakeetEngineTest, LoadErrorsNameTheirCause) {
  scripted_model_folder(engine->models_dir() / kV3, true);
  // Long enough for the size floor, but without a <blk> entry, so the scan passes and reading the
  // vocabulary fails.
  std::ofstream(engine->models_dir() / kV3 / "vocab.txt", std::ios::trunc) << "a 1\nb 2\n";
  engine->discover_models();
  auto r = engine->load_model(kV3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            std::string("Failed to load Parakeet model ") + kV3 + ": I/O error: Missing <blk> token in vocabulary");
}

// The custom-words file is read as the whole record on every transcription:
// a file the lenient readers would take in part (no `matching_threshold`, a
// word without `word`) fails as a whole and is logged; the text is the
// model's in every case.
TEST(ParakeetEngineSetup, TheCustomWordsFileIsReadStrictlyOnEveryTranscription) {
  PARAKEET_REQUIRE_GRAPHS();
  corvane::test::LogCapture log;
  ASSERT_TRUE(log.ok());
  TempDir root;
  auto options = tiny_options();
  // The path is fixed when the engine is created, while the file need not exist yet; the loop
  // below writes it.
  options.custom_words_path = root / "custom_words.json";
  auto e = ParakeetEngine::create(root.path(), options);
  ASSERT_TRUE(e) << e.error().message;
  auto engine = *e;
  scripted_model_folder(engine->models_dir() / kV3, true);
  engine->discover_models();
  ASSERT_TRUE(engine->load_model(kV3));
  struct Case {
    std::string file, warning;  // warning: "" for none
  };
  const std::string prefix = "Failed to parse custom words config: ";
  // A running total, because the captured log is not cleared between the cases. Over the five
  // files it goes 0, 1, 2, 3, 4.
  std::size_t warnings = 0;
  for (const auto& c : std::vector<Case>{
           {R"({"enabled":true,"matching_threshold":0.2,"words":[{"word":"Corvane"}]})", ""},
           {R"({"enabled":true,"words":[{"word":"Corvane"}]})", "missing field `matching_threshold`"},
           {R"({"enabled":true,"matching_threshold":0.2,"words":[{"word":"a"},{"category":"b"}]})",
            "missing field `word`"},
           {R"({"enabled":true,"enabled":false,"matching_threshold":0.2,"words":[]})", "duplicate field `enabled`"},
           {"{not json", ""},  // any parser text
       }) {
    // The same engine stays loaded while the file changes under it, so a reading kept from an
    // earlier transcription would give the wrong count.
    std::ofstream(root / "custom_words.json", std::ios::trunc) << c.file;
    auto t = engine->transcribe_audio(hello_world_samples());
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->text, "Hello world,") << c.file;
    // An empty warning alone does not mean a valid file: "{not json" has one too, since its parser
    // text is left open. The start of the string tells them apart, so a new valid case must begin
    // with these two fields in this order.
    const bool valid = c.file.rfind("{\"enabled\":true,\"matching_threshold\"", 0) == 0 && c.warning.empty();
    if (!valid) ++warnings;
    EXPECT_EQ(log.count(prefix), warnings) << c.file << "\n" << log.text();
    if (!c.warning.empty()) {
      EXPECT_NE(log.text().find(prefix + c.warning), std::string::npos) << log.text();
    }
  }
}

TEST_F(ParakeetEngineTest, RefusalsByStatus) {
  engine->discover_models();
  // The scan has made the name known but found no files, hence "not downloaded" and not "not
  // found".
  auto missing = engine->load_model(kV3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, std::string("Parakeet model ") + kV3 + " is not downloaded");
}

TEST(ParakeetEngineSetup, AbortAndSlot) {
  PARAKEET_REQUIRE_GRAPHS();
  TempDir root;
  auto options = tiny_options();
  // Shared, because options is copied into the engine: the test and the engine's callback must
  // look at the same flag.
  auto abort = std::make_shared<std::atomic<bool>>(false);
  options.abort = [abort] { return abort->load(); };
  audio::transcription::EngineSlots slots;
  // The factory captures root and options by reference, so both must be alive whenever ensure may
  // call it.
  slots.set_factory(audio::transcription::LocalEngineKind::Parakeet, [&]() -> Result<std::shared_ptr<audio::transcription::LocalSpeechEngine>> {
    auto e = ParakeetEngine::create(root.path(), options);
    if (!e) return e.error();
    return std::shared_ptr<audio::transcription::LocalSpeechEngine>(std::make_shared<ParakeetSpeechEngine>(*e));
  });
  auto local = slots.ensure(audio::transcription::LocalEngineKind::Parakeet);
  ASSERT_TRUE(local);
  // Reaches the engine inside the slot's adapter. The folder written through it is found by the
  // adapter's own scan below, which shows that both use one engine.
  auto engine = engine_in_slot(slots);
  ASSERT_TRUE(engine);
  scripted_model_folder(engine->models_dir() / kV3, true);

  auto models = (*local)->discover_models();
  ASSERT_TRUE(models);
  EXPECT_EQ((*models)[0].quantization, "Int8");
  auto fell_back = (*local)->load_model(kV3, true);
  ASSERT_TRUE(fell_back);
  // The call succeeded and its value is false: the model loaded as asked, without falling back.
  EXPECT_FALSE(*fell_back);
  EXPECT_TRUE((*local)->probe_loaded_model().loaded);

  auto t = (*local)->transcribe(hello_world_samples(), std::nullopt);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text, "Hello world,");
  ASSERT_TRUE(t->words.has_value());
  EXPECT_EQ(t->words->size(), 2u);

  // Set after a successful run, so the same loaded model goes from a full text to a refusal with
  // nothing changed but the flag.
  abort->store(true);
  auto stopped = (*local)->transcribe(hello_world_samples(), std::nullopt);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "Parakeet transcription failed: transcription aborted (pause/cancel requested)");
  // Callers can tell a stop on request from a real failure by this kind, without reading the
  // message. The model stays loaded, so a later transcription needs no new load.
  EXPECT_TRUE(stopped.error().is(ErrorKind::Cancelled));
  EXPECT_TRUE((*local)->is_model_loaded());
}

TEST(ParakeetEngineSetup, FolderWithoutRoot) {
  // Must come before create, which picks a folder by itself when given no root and makes it on
  // disk.
  corvane::test::IsolatedHome home;
  auto e = ParakeetEngine::create(std::nullopt, tiny_options());
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->models_dir().filename(), "parakeet");
  // The expected shape is Corvane, one folder in between, then parakeet; the name of the middle
  // one is not checked.
  EXPECT_EQ((*e)->models_dir().parent_path().parent_path().filename(), "Corvane");
  EXPECT_TRUE(fs::is_directory((*e)->models_dir()));
}

}  // namespace
}  // namespace corvane::parakeet_engine
