// The model catalogue: the status rule on sparse files, the header reads and
// the JSON forms.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "support/test_support.hpp"
#include "whisper_engine/catalogue.hpp"
#include "whisper_engine/huggingface.hpp"

namespace corvane::whisper_engine {
namespace {

namespace fs = std::filesystem;
using K = ModelStatus::Kind;

// A sparse file of `size` bytes that starts with `head`.
void sparse(const fs::path& p, std::uint64_t size, const std::string& head) {
  { std::ofstream(p, std::ios::binary) << head; }
  // The inner scope has closed the stream by now, so `head` is on disk before the file is resized.
  // Growing a file fills the new part with zero bytes; a `size` below the length of `head` would
  // cut it.
  fs::resize_file(p, size);
}

// Exactly 48 bytes: the magic, 40 zero bytes, then a little-endian 1 at offset 44, which
// `HeaderReads` reads back. The explicit length 4 keeps the zero bytes, which a plain C string
// would lose.
const std::string kGgmlHead = std::string("lmgg") + std::string(40, '\0') + std::string("\x01\0\0\0", 4);

TEST(Catalogue, BuiltinTable) {
  ASSERT_EQ(builtin_models().size(), 12u);
  EXPECT_EQ(builtin_models().front().name, "tiny");
  EXPECT_EQ(builtin_models().back().name, "large-v3-q5_0");
  // Each floor is nine tenths of the listed size with the fraction dropped: 74 gives 66.6, so 66,
  // and 31 gives 27.9, so 27.
  for (auto [mb, floor] : std::vector<std::pair<std::uint32_t, std::uint64_t>>{{74, 66}, {466, 419}, {31, 27}, {2951, 2655}})
    EXPECT_EQ(min_size_mib(mb), floor) << mb;
  EXPECT_EQ(builtin_file_name("base"), "ggml-base.bin");
  // Names match case-sensitively, and an unknown name gives a null pointer.
  EXPECT_EQ(find_builtin_model("TINY"), nullptr);
}

// Size decides before content: 512 KiB still counts as Missing, while 10 MiB is Corrupted against
// the floor of 66 MiB (69,206,016 bytes). The two `tiny-q5_1` rows sit on its floor of 27 MiB and
// one byte below it. A file above the floor still needs the right magic.
TEST(Catalogue, StatusRuleOnFiles) {
  test::TempDir dir;
  const auto& tiny = *find_builtin_model("tiny");
  const auto& q51 = *find_builtin_model("tiny-q5_1");
  const ModelStatus downloading{K::Downloading, 40};
  struct Case {
    const BuiltinModel* row;
    std::optional<std::uint64_t> size;  // none: no file
    std::string head;
    // The status held before the check. It matters while a file is below its floor: a running
    // download then keeps its progress and is not called Corrupted.
    std::optional<ModelStatus> previous;
    ModelStatus expected;
  };
  const std::uint64_t mib = kMiB;
  for (const auto& c : std::vector<Case>{
           {&tiny, std::nullopt, "", {}, {K::Missing}},
           {&tiny, 512 * 1024, kGgmlHead, {}, {K::Missing}},
           {&tiny, 10 * mib, kGgmlHead, {}, {K::Corrupted, 0, {}, 10 * mib, 69'206'016}},
           {&tiny, 10 * mib, kGgmlHead, downloading, downloading},
           {&tiny, 70 * mib, kGgmlHead, {}, {K::Available}},
           {&tiny, 70 * mib, kGgmlHead, downloading, {K::Available}},  // past its floor: judged by the file
           {&tiny, 70 * mib, "GGUF" + std::string(8, '\0'), {}, {K::Corrupted, 0, {}, 70 * mib, 69'206'016}},
           {&q51, 28'311'552, kGgmlHead, {}, {K::Available}},
           {&q51, 28'311'551, kGgmlHead, {}, {K::Corrupted, 0, {}, 28'311'551, 28'311'552}},
       }) {
    const fs::path f = dir / builtin_file_name(c.row->name);
    // Rows of one model share a file name, so the file of the row before must go first. Removing a
    // file that does not exist is no error.
    fs::remove(f);
    if (c.size) sparse(f, *c.size, c.head);
    EXPECT_EQ(builtin_file_status(f, *c.row, c.previous), c.expected)
        << c.row->name << " " << (c.size ? *c.size : 0) << " bytes";
  }
}

TEST(Catalogue, HeaderReads) {
  test::TempDir dir;
  // The temporary stream is destroyed at the end of its statement, so the bytes are flushed before
  // the path is returned.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  const auto f16 = write("f16.bin", kGgmlHead);
  // The magic is accepted in both byte orders: "ggml" here, "lmgg" in `f16`.
  const auto f32 = write("f32.bin", std::string("ggml") + std::string(44, '\0'));
  const auto gguf = write("gguf.bin", "GGUF" + std::string(60, '\0'));
  const auto short_file = write("short.bin", "lmgg" + std::string(20, '\0'));
  EXPECT_EQ(read_ggml_header_field(f16), 1u);
  EXPECT_EQ(read_ggml_header_field(f32), 0u);
  EXPECT_EQ(read_ggml_header_field(gguf), std::nullopt);
  EXPECT_EQ(read_ggml_header_field(short_file), std::nullopt);  // under 48 bytes
  EXPECT_EQ(read_ggml_header_field(dir / "none.bin"), std::nullopt);

  EXPECT_TRUE(check_ggml_magic(f16));
  auto bad = check_ggml_magic(gguf);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "Invalid model file: missing GGML magic number. Found: \"GGUF\". Note: GGUF format is not supported by "
            "whisper.cpp.");
  // The four bytes are the right magic, yet the file is too short for the header read. Only the
  // start of the message is compared.
  EXPECT_EQ(check_ggml_magic(write("tiny.bin", "lmgg")).error().message.rfind("Failed to read model file header: ", 0), 0u);
  EXPECT_EQ(check_ggml_magic(dir / "none.bin").error().message.rfind("Failed to open model file: ", 0), 0u);
}

TEST(Catalogue, JsonForms) {
  using nlohmann::ordered_json;
  EXPECT_EQ(to_ordered_json(ModelStatus{K::Available}).dump(), R"("Available")");
  EXPECT_EQ(to_ordered_json(ModelStatus{K::Downloading, 42}).dump(), R"({"Downloading":{"progress":42}})");
  EXPECT_EQ(to_ordered_json(ModelStatus{K::Error, 0, "x"}).dump(), R"({"Error":"x"})");
  EXPECT_EQ(to_ordered_json(ModelStatus{K::Corrupted, 0, {}, 5, 7}).dump(),
            R"({"Corrupted":{"file_size":5,"expected_min_size":7}})");

  ModelInfo m = builtin_entry("/m", *find_builtin_model("base"), {K::Missing});
  auto j = model_info_json(m);
  ASSERT_TRUE(j);
  // Comparing the dumped text also fixes the key order. This form carries the path and the source
  // URL; the one below leaves both out.
  EXPECT_EQ(j->dump(),
            R"({"name":"base","path":"/m/ggml-base.bin","size_mb":142,"accuracy":"Good","speed":"Fast",)"
            R"("status":"Missing","description":"Good balance of speed and accuracy","is_custom":false,"source_url":null})");
  EXPECT_EQ(model_dto_json(m).dump(),
            R"({"name":"base","size_mb":142,"accuracy":"Good","speed":"Fast","status":"Missing",)"
            R"("description":"Good balance of speed and accuracy","is_custom":false})");
  // The byte 0xFF cannot occur in UTF-8, so the form that contains the path has to fail.
  m.path = "/m/\xff.bin";
  EXPECT_EQ(model_info_json(m).error().message, "path contains invalid UTF-8 characters");

  CustomModelInfo info{"custom:x.bin", "X", "x.bin", 1'500'000, "https://example/x.bin", false};
  auto entry = custom_entry("/m/custom", info);
  EXPECT_EQ(entry.name, "custom:x.bin");
  // Only whole megabytes are shown: 1,500,000 bytes give 1.
  EXPECT_EQ(entry.size_mb, 1u);
  // The last field of `info` marks the model as not valid, which makes the entry Corrupted with
  // its real size and a minimum of 0.
  EXPECT_EQ(entry.status, (ModelStatus{K::Corrupted, 0, {}, 1'500'000, 0}));
  EXPECT_EQ(entry.description, "Custom model: X");
  EXPECT_EQ(entry.accuracy, "Unknown");
  EXPECT_TRUE(entry.is_custom);
}

}  // namespace
}  // namespace corvane::whisper_engine
