// Model loading from folders of generated graphs, the vocabulary and the mel
// statistics files, feature normalisation and the encoder's axis order
// against hand-worked values, and whole transcriptions through the three
// sessions with scripted logits.
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures.hpp"
#include "parakeet_engine/model.hpp"
#include "support/test_support.hpp"

namespace corvane::parakeet_engine {
namespace {

namespace fs = std::filesystem;
using corvane::test::TempDir;
using namespace test;

const ParakeetModel::AbortCheck kNever = [] { return false; };

// The stream is closed on return, so the content is complete when the loader under test opens the
// file.
void write(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

TEST(ParakeetModel, VocabularyTable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> pieces;
    int blank;
  };
  const std::string mark = "\xE2\x96\x81";
  // The highest id sets the table length, so ids 0, 1 and 5 give six entries with 2 to 4 empty. In
  // the bad-lines case "solo" has no id, "y" is no number and the doubled space spoils "z  2", yet
  // "+3" reads as 3 and stretches the table to four entries.
  const std::vector<Case> cases{
      {"LF", "a 0\n<blk> 1\n", {"a", "<blk>"}, 1},
      {"CRLF like LF, no final LF", "a 0\r\n<blk> 1", {"a", "<blk>"}, 1},
      {"gaps hold empty pieces", "a 0\nb 1\n<blk> 5\n", {"a", "b", "", "", "", "<blk>"}, 5},
      {"bad lines skipped, plus sign read", "solo\nx y\nz  2\nq +3\n<blk> 0\n", {"<blk>", "", "", "q"}, 0},
      {"word marks become spaces", mark + "word 0\n" + mark + mark + "x 1\n<blk> 2\n", {" word", "  x", "<blk>"}, 2},
      {"later line wins, last blank counts", "a 0\nb 0\n<blk> 1\n<blk> 2\n", {"b", "<blk>", "<blk>"}, 2},
      {"extra fields ignored", "a 0 extra\n<blk> 1 more\n", {"a", "<blk>"}, 1},
  };
  for (const auto& c : cases) {
    auto v = parse_vocabulary(c.text);
    ASSERT_TRUE(v) << c.name << ": " << v.error().cause;
    EXPECT_EQ(v->pieces, c.pieces) << c.name;
    EXPECT_EQ(v->blank_id, c.blank) << c.name;
  }
  // Two lines are enough for 1025 entries, because the length follows from the largest id and not
  // from the number of lines.
  auto big = parse_vocabulary(std::string(5, 'x') + " 3\n<blk> 1024\n");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->pieces.size(), 1025u);
  EXPECT_EQ(big->blank_id, 1024);

  // Empty text and text without a <blk> line fail alike, since decoding needs a blank id. The
  // cause holds the detail, while display() gives just the general wording.
  for (const std::string& bad : {std::string(), std::string("a 0\nb 1\n")}) {
    auto v = parse_vocabulary(bad);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, ParakeetErrorKind::Io);
    EXPECT_EQ(v.error().cause, "Missing <blk> token in vocabulary");
    EXPECT_EQ(v.error().display(), "I/O error");
  }
  // A damaged file cannot ask for an enormous table.
  auto huge = parse_vocabulary("<blk> 0\nx 4000000000\n");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, ParakeetErrorKind::Io);
}

// A JSON array of n rising numbers as text: numbers(3, 1) is "[1.000000,2.000000,3.000000]". The
// missing closing or opening bracket needed by a case is made with substr.
std::string numbers(int n, double base = 0) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(base + i);
  return s + "]";
}

TEST(ParakeetModel, NormStatsFileTable) {
  TempDir dir;
  const fs::path p = dir / "preprocessor_norm_stats.json";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool kept;
  };
  // Statistics are kept when both lists yield exactly 128 numbers; otherwise the result is empty
  // and not an error. In the case with a text, substr(1) drops the opening bracket so that "x"
  // becomes the first of 129 elements, and 128 numbers remain once it is skipped.
  const std::vector<Case> cases{
      {"no file", std::nullopt, false},
      {"128 and 128", R"({"mean":)" + numbers(128) + R"(,"std":)" + numbers(128, 1) + "}", true},
      {"80 bins", R"({"mean":)" + numbers(80) + R"(,"std":)" + numbers(80) + "}", false},
      {"128 and 127", R"({"mean":)" + numbers(128) + R"(,"std":)" + numbers(127) + "}", false},
      {"empty mean", R"({"mean":[],"std":)" + numbers(128) + "}", false},
      {"mean an object", R"({"mean":{},"std":)" + numbers(128) + "}", false},
      {"mean a number", R"({"mean":3,"std":)" + numbers(128) + "}", false},
      {"a text among 129 is skipped",
       R"({"mean":["x",)" + numbers(128).substr(1) + R"(,"std":)" + numbers(128) + R"(,"other":1})", true},
      {"not JSON", "mean: 1", false},
  };
  for (const auto& c : cases) {
    // The cases share one path, so the file of the case before has to go, or "no file" could find
    // one.
    fs::remove(p);
    if (c.content) write(p, *c.content);
    auto stats = load_norm_stats(p);
    EXPECT_EQ(stats.has_value(), c.kept) << c.name;
    if (stats) {
      EXPECT_EQ(stats->mean.size(), 128u);
      // The value 5 at index 5 shows that a skipped element leaves no hole: after "x" that number
      // stands at index 6 of the JSON list.
      EXPECT_EQ(stats->mean[5], 5.0f) << c.name;
    }
  }
}

TEST(ParakeetModel, NormalisationAgainstHandValues) {
  // The values lie bin by bin with two frames each, so bin 127, frame 0 is at 127 * 2 + 0 = 254.
  FloatArray features{{1, 128, 2}, std::vector<float>(256, 0.0f)};
  MelNormStats stats{std::vector<float>(128, 0.0f), std::vector<float>(128, 1.0f)};
  // (bin, frame, x, mean, std) and (x - mean) / (std + 1e-5) worked out by hand.
  struct Case {
    int bin, frame;
    float x, mean, sd;
    double expected;
  };
  // Mean and deviation are stored per bin, so the two rows for bin 3 must carry the same pair; the
  // later row overwrites the earlier one.
  const std::vector<Case> cases{{3, 0, 3.0f, 1.0f, 0.5f, 3.9999200015999685},
                                {3, 1, 0.0f, 1.0f, 0.5f, -1.9999600007999842},
                                {0, 1, 0.0f, 2.0f, 4.0f, -0.49999875000312505},
                                {127, 0, 7.5f, -1.25f, 0.25f, 34.998600055997755}};
  for (const auto& c : cases) {
    features.values[c.bin * 2 + c.frame] = c.x;
    stats.mean[c.bin] = c.mean;
    stats.std[c.bin] = c.sd;
  }
  normalise_features(features, stats);
  // The relative tolerance is narrow enough to notice a missing epsilon. For bin 127, 8.75 / 0.25
  // would be 35, which is 0.0014 from the expected value, while about 0.00035 is allowed.
  for (const auto& c : cases)
    EXPECT_NEAR(features.values[c.bin * 2 + c.frame], c.expected, 1e-5 * std::abs(c.expected)) << c.bin;
  // Untouched bins with mean 0 and std 1 only lose the epsilon.
  EXPECT_FLOAT_EQ(features.values[10 * 2], 0.0f);

  FloatArray other{{1, 80, 1}, std::vector<float>(80, 2.0f)};
  normalise_features(other, stats);  // 80 bins against 128 statistics: unchanged
  EXPECT_EQ(other.values, std::vector<float>(80, 2.0f));
}

// GoogleTest builds a new fixture object for each test, so a test may rename, remove or rewrite
// files in its folder without touching the next one's.
class ParakeetModelGraphs : public ::testing::Test {
 protected:
  // The check stands in SetUp because a skip or fatal failure there keeps the test body from
  // running.
  void SetUp() override { PARAKEET_REQUIRE_GRAPHS(); }
  TempDir dir;
};

// The int8 flag is a preference settled per graph and not for the folder as a whole. The steps
// depend on each other: the same folder is changed from int8 graphs only, to a mix, to one without
// a vocabulary.
TEST_F(ParakeetModelGraphs, Int8FirstPerStemAndFallback) {
  scripted_model_folder(dir.path(), true);
  auto both = ParakeetModel::load(dir.path(), true);
  ASSERT_TRUE(both) << both.error().cause;
  EXPECT_EQ((*both)->files().encoder, "encoder-model.int8.onnx");
  EXPECT_EQ((*both)->files().decoder_joint, "decoder_joint-model.int8.onnx");
  EXPECT_EQ((*both)->files().preprocessor, "nemo128.onnx");
  EXPECT_EQ((*both)->vocab_size(), 5u);
  EXPECT_EQ((*both)->blank_idx(), 4);
  // The scripted folder has no statistics file, and loading succeeds without one.
  EXPECT_FALSE((*both)->norm_stats().has_value());

  // A regular request in a folder of int8 graphs finds no encoder.
  auto regular = ParakeetModel::load(dir.path(), false);
  ASSERT_FALSE(regular);
  EXPECT_EQ(regular.error().kind, ParakeetErrorKind::OnnxRuntime);
  EXPECT_EQ(regular.error().display(), "ORT error");

  // Only the encoder quantized: the decoder-joint falls back on its own.
  fs::rename(dir / "decoder_joint-model.int8.onnx", dir / "decoder_joint-model.onnx");
  auto mixed = ParakeetModel::load(dir.path(), true);
  ASSERT_TRUE(mixed) << mixed.error().cause;
  EXPECT_EQ((*mixed)->files().encoder, "encoder-model.int8.onnx");
  EXPECT_EQ((*mixed)->files().decoder_joint, "decoder_joint-model.onnx");

  // The graphs are still in place, so this failure comes from the vocabulary alone. It is reported
  // as Io, unlike the missing encoder above, which is an OnnxRuntime error.
  fs::remove(dir / "vocab.txt");
  auto no_vocab = ParakeetModel::load(dir.path(), true);
  ASSERT_FALSE(no_vocab);
  EXPECT_EQ(no_vocab.error().kind, ParakeetErrorKind::Io);
}

TEST_F(ParakeetModelGraphs, TranscribesScriptedUtterance) {
  scripted_model_folder(dir.path(), false);
  auto model = ParakeetModel::load(dir.path(), false);
  ASSERT_TRUE(model) << model.error().cause;
  InferenceTimings timings;
  auto t = (*model)->transcribe_samples(hello_world_samples(), kNever, &timings);
  ASSERT_TRUE(t) << t.error().display() << " " << t.error().cause;
  EXPECT_EQ(t->text, "Hello world,");
  ASSERT_EQ(t->words.size(), 2u);
  // A word starts at the frame of its first token and ends one frame after that of its last: "Hel"
  // is on frame 3, and the comma on frame 9 gives an end at 10.
  EXPECT_DOUBLE_EQ(t->words[0].startSec, 3 * 0.07999999821186066);
  EXPECT_DOUBLE_EQ(t->words[1].endSec, 10 * 0.07999999821186066);
  // One run for each visited frame, 0, 3, 4, 7 and 9; the five frames jumped over cost none.
  EXPECT_EQ(timings.decoder_runs, 5u);
  EXPECT_GT(timings.session.count(), 0);

  // Every frame blank: an empty transcript, not an error.
  auto silent = (*model)->transcribe_samples(scripted_samples(std::vector<FrameScript>(4, {-1, 0})), kNever);
  // These blanks ask for a move of 0 frames, so the call can return only if the decoder still gets
  // past such a frame.
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->text, "");

  // An abort request stops the call before the first decoder run.
  auto aborted = (*model)->transcribe_samples(hello_world_samples(), [] { return true; });
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().display(), "transcription aborted (pause/cancel requested)");
}

TEST_F(ParakeetModelGraphs, EncoderAxesAndNamedOutputs) {
  scripted_model_folder(dir.path(), false);
  auto model = ParakeetModel::load(dir.path(), false);
  ASSERT_TRUE(model);
  // Features [1, 8, 3] with value 10 * d + t; the encoder passes them through as [1, D, T].
  FloatArray features{{1, kDim, 3}, {}};
  for (int d = 0; d < kDim; ++d)
    for (int t = 0; t < 3; ++t) features.values.push_back(static_cast<float>(10 * d + t));
  // The length tensor has shape [1] and the value 3, one entry for the single item of the batch.
  auto enc = (*model)->encode(features, Int64Array{{1}, {3}});
  ASSERT_TRUE(enc);
  // The model swaps the last two axes of the graph's output, so each frame's values lie together.
  // The value for d = 4, t = 2 is 42: it goes in at 4 * 3 + 2 = 14 and comes out at 2 * 10 + 4 =
  // 24.
  EXPECT_EQ(enc->first.shape, (std::vector<std::int64_t>{1, 3, kDim}));
  for (int t = 0; t < 3; ++t)
    for (int d = 0; d < kDim; ++d) EXPECT_EQ(enc->first.values[t * kDim + d], 10 * d + t);
  EXPECT_EQ(enc->second.values, (std::vector<std::int64_t>{3}));
}

TEST_F(ParakeetModelGraphs, PreprocessorOutputsTakenByName) {
  scripted_model_folder(dir.path(), false);
  // This replaces the preprocessor graph alone; the encoder, decoder-joint and vocabulary written
  // before stay in use. The model has to be loaded again to see the new file.
  make_graphs(dir.path(), {{{"name", "nemo128.onnx"}, {"kind", "preprocessor"}, {"mels", kDim}, {"swap", true}}});
  auto swapped = ParakeetModel::load(dir.path(), false);
  ASSERT_TRUE(swapped);
  auto ok = (*swapped)->transcribe_samples(scripted_samples({{0, 1}}), kNever);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text, "Hel");

  make_graphs(dir.path(),
              {{{"name", "nemo128.onnx"}, {"kind", "preprocessor"}, {"mels", kDim}, {"featuresName", "mel"}}});
  auto renamed = ParakeetModel::load(dir.path(), false);
  // Loading does not check the output names, so a graph with a wrong one is accepted here and the
  // error comes with the first transcription.
  ASSERT_TRUE(renamed);
  auto r = (*renamed)->transcribe_samples(scripted_samples({{0, 1}}), kNever);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Model output not found: features");
}

TEST_F(ParakeetModelGraphs, EncodedLengthBeyondFramesIsClamped) {
  scripted_model_folder(dir.path(), false);
  make_graphs(dir.path(), {{{"name", "encoder-model.onnx"}, {"kind", "encoder"}, {"mels", kDim}, {"dim", kDim},
                            {"extraLength", 5}}});
  auto model = ParakeetModel::load(dir.path(), false);
  ASSERT_TRUE(model);
  // The blank on frame 0 moves to frame 1, where "Hel" is emitted, and its move of 1 leads to
  // frame 2, which does not exist. Decoding has to end there by the real frame count, not by the
  // longer length the encoder reports.
  auto t = (*model)->transcribe_samples(scripted_samples({{-1, 1}, {0, 1}}), kNever);
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(t->text, "Hel");
}

// The scripted folder has ten rows, and normalisation leaves features alone unless their bin count
// matches the 128 statistics. This test therefore writes its own three graphs with 128 rows.
TEST_F(ParakeetModelGraphs, StatisticsNormaliseThePreprocessorOutput) {
  // 128 mel rows of 2 frames: feature [bin, frame] is sample bin * 2 + frame.
  make_graphs(dir.path(), {{{"name", "nemo128.onnx"}, {"kind", "preprocessor"}, {"mels", 128}},
                           {{"name", "encoder-model.onnx"}, {"kind", "encoder"}, {"mels", 128}, {"dim", 128}},
                           {{"name", "decoder_joint-model.onnx"}, {"kind", "decoder_joint"}, {"dim", 128}, {"logits", 128}}});
  // A vocabulary with just the blank is enough to load the model, as the test stops after the
  // preprocessor and decodes nothing.
  write(dir / "vocab.txt", "<blk> 0\n");
  std::string mean = "[", sd = "[";
  for (int i = 0; i < 128; ++i) {
    // Bin 3 alone gets a mean of 1 and a deviation of 0.5. The others have 0 and 1, so they change
    // by no more than the epsilon.
    mean += std::string(i ? "," : "") + (i == 3 ? "1.0" : "0");
    sd += std::string(i ? "," : "") + (i == 3 ? "0.5" : "1");
  }
  write(dir / "preprocessor_norm_stats.json", R"({"mean":)" + mean + R"(],"std":)" + sd + "]}");
  auto model = ParakeetModel::load(dir.path(), false);
  ASSERT_TRUE(model);
  ASSERT_TRUE((*model)->norm_stats().has_value());
  std::vector<float> wave(256, 0.0f);
  wave[3 * 2 + 0] = 3.0f;
  wave[5 * 2 + 1] = 2.0f;
  // One waveform of 256 samples, cut into 128 rows, gives the 2 frames checked below.
  auto pre = (*model)->preprocess(wave, 1, {256});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->first.shape, (std::vector<std::int64_t>{1, 128, 2}));
  EXPECT_NEAR(pre->first.values[3 * 2 + 0], 3.9999200015999685, 1e-5);
  // This sample was left at 0 and still changes, to (0 - 1) / (0.5 + 1e-5), which shows that the
  // mean is applied to both frames of the bin.
  EXPECT_NEAR(pre->first.values[3 * 2 + 1], -1.9999600007999842, 1e-5);
  EXPECT_NEAR(pre->first.values[5 * 2 + 1], 1.99998000019999, 1e-5);  // 2 / (1 + 1e-5)
  EXPECT_EQ(pre->second.values, (std::vector<std::int64_t>{2}));      // lengths untouched
}

}  // namespace
}  // namespace corvane::parakeet_engine
