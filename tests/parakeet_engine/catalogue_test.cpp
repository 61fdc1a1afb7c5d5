// The catalogue's status rule and file check on sparse files at the size edges.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures.hpp"
#include "parakeet_engine/catalogue.hpp"
#include "support/test_support.hpp"

namespace corvane::parakeet_engine {
namespace {

namespace fs = std::filesystem;
using corvane::test::TempDir;
using K = ModelStatus::Kind;

// Looks an entry up by its exact name. An unknown name throws, which gtest reports as a failure of
// the running test, so a typo in a case's model can't pass unnoticed.
const CatalogueEntry& entry(std::string_view name) {
  for (const auto& e : model_catalogue())
    if (e.name == name) return e;
  throw std::logic_error("no such entry");
}

// Writes every required file of `q` at its minimum size, with overrides.
void fill(const fs::path& folder, ModelQuantization q, const std::map<std::string, std::uint64_t>& sizes = {}) {
  // Only names in the required list are written. An override for some other name is silently
  // ignored, so extra files have to be created separately.
  for (auto name : required_files(q)) {
    auto it = sizes.find(std::string(name));
    // The lookup is dereferenced directly, so each required file must have a row in
    // default_min_file_sizes().
    const auto size = it != sizes.end() ? it->second : default_min_file_sizes().find(name)->second;
    test::sparse_file(folder / name, size);
  }
}

TEST(ParakeetCatalogue, RowsAndJson) {
  const auto& rows = model_catalogue();
  // ASSERT rather than EXPECT, because the lines below index rows 0 to 2.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "parakeet-tdt-0.6b-v3-int8");
  EXPECT_EQ(rows[1].name, "parakeet-tdt-0.6b-v2-int8");
  EXPECT_EQ(rows[2].name, "parakeet-tdt-0.6b-v3-fp32");

  TempDir dir;
  auto row = model_status_row(rows[0], dir.path());
  // Replaces the computed status to exercise the nested form, where the kind becomes a key holding
  // its progress.
  row.status = ModelStatus{K::Downloading, 42};
  const auto j = to_ordered_json(row);
  const std::string expected = R"j({"name":"parakeet-tdt-0.6b-v3-int8","path":")j" +
                               (dir / "parakeet-tdt-0.6b-v3-int8").string() +
                               R"j(","size_mb":670,"quantization":"Int8","speed":"Ultra Fast (v3)",)j"
                               R"j("status":{"Downloading":{"progress":42}},)j"
                               R"j("description":"Int8 quantized: the latest version, fast on a CPU"})j";
  // Comparing the dumped text rather than parsed JSON also pins the key order and the compact
  // spacing.
  EXPECT_EQ(j.dump(), expected);
}

TEST(ParakeetCatalogue, StatusRuleOnSparseFiles) {
  struct Case {
    const char* name;
    std::string_view model;
    std::function<void(const fs::path&)> prepare;
    ModelStatus expected;  // for Corrupted, file_size 0 means "the sum of the files"
  };
  const std::uint64_t int8_min_sum = 580'000'000ull + 8'000'000 + 100'000 + 5'000;
  // The total is 2,302,105,000, beyond a signed 32-bit integer; the ull on the first term keeps
  // the sum in unsigned 64 bits.
  const std::uint64_t fp32_min_sum = 37'000'000ull + 2'200'000'000 + 65'000'000 + 100'000 + 5'000;
  const std::vector<Case> cases{
      {"empty folder", "parakeet-tdt-0.6b-v3-int8", [](const fs::path&) {}, {K::Missing}},
      {"int8 at the minimum", "parakeet-tdt-0.6b-v3-int8",
       [](const fs::path& p) { fill(p, ModelQuantization::Int8); }, {K::Available}},
      {"int8 encoder one byte short (v3)", "parakeet-tdt-0.6b-v3-int8",
       [](const fs::path& p) { fill(p, ModelQuantization::Int8, {{"encoder-model.int8.onnx", 579'999'999}}); },
       {K::Corrupted, 0, {}, int8_min_sum - 1, 702'545'920}},
      {"int8 encoder one byte short (v2)", "parakeet-tdt-0.6b-v2-int8",
       [](const fs::path& p) { fill(p, ModelQuantization::Int8, {{"encoder-model.int8.onnx", 579'999'999}}); },
       {K::Corrupted, 0, {}, int8_min_sum - 1, 693'108'736}},
      {"fp32 complete", "parakeet-tdt-0.6b-v3-fp32", [](const fs::path& p) { fill(p, ModelQuantization::FP32); },
       {K::Available}},
      {"fp32 weights one byte short", "parakeet-tdt-0.6b-v3-fp32",
       [](const fs::path& p) { fill(p, ModelQuantization::FP32, {{"encoder-model.onnx.data", 2'199'999'999}}); },
       {K::Corrupted, 0, {}, fp32_min_sum - 1, 2'673'868'800}},
      {"fp32 folder with a stray int8 encoder checks the int8 list", "parakeet-tdt-0.6b-v3-fp32",
       [](const fs::path& p) {
         fill(p, ModelQuantization::FP32);
         // The int8 encoder switches the check to the int8 list, which fails as there is no int8
         // decoder. The expected size still sums the FP32 files alone, without these 580,000,000
         // bytes.
         test::sparse_file(p / "encoder-model.int8.onnx", 580'000'000);
       },
       {K::Corrupted, 0, {}, fp32_min_sum, 2'673'868'800}},
      {"no vocab.txt is Missing", "parakeet-tdt-0.6b-v3-int8",
       [](const fs::path& p) {
         fill(p, ModelQuantization::Int8);
         // An absent vocab.txt gives Missing, while a file that is present but one byte short
         // gives Corrupted.
         fs::remove(p / "vocab.txt");
       },
       {K::Missing}},
  };
  for (const auto& c : cases) {
    // A new root for each case keeps one case's files from affecting the next.
    TempDir dir;
    c.prepare(dir / std::string(c.model));
    const auto row = model_status_row(entry(c.model), dir.path());
    EXPECT_EQ(row.status, c.expected) << c.name;
    EXPECT_EQ(row.path, dir / std::string(c.model));
  }
}

TEST(ParakeetCatalogue, FileCheckMessages) {
  TempDir dir;
  const fs::path p = dir.path();
  // Runs the check afresh on each call, so every assertion sees the files written just before it.
  auto message = [&] {
    auto r = validate_model_files(p);
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(message(), "vocab.txt not found");
  // One byte under the floor, yet the shortfall is reported only once all the files exist:
  // presence is checked before size.
  test::sparse_file(p / "vocab.txt", 4'999);
  EXPECT_EQ(message(), "No ONNX model files found");
  test::sparse_file(p / "encoder-model.int8.onnx", 580'000'000);
  EXPECT_EQ(message(), "Preprocessor (nemo128.onnx) not found");
  test::sparse_file(p / "nemo128.onnx", 100'000);
  EXPECT_EQ(message(), "decoder_joint-model.int8.onnx not found");
  test::sparse_file(p / "decoder_joint-model.int8.onnx", 8'000'000);
  EXPECT_EQ(message(), "vocab.txt is incomplete: 4999 bytes (expected at least 5000 bytes)");
  // Exactly 5,000 bytes passes, so the minimum is inclusive.
  test::sparse_file(p / "vocab.txt", 5'000);
  EXPECT_EQ(message(), "ok");
}

}  // namespace
}  // namespace corvane::parakeet_engine
