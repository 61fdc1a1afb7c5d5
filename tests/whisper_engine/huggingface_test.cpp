// Custom models: input and URL parsing, display names, the custom models
// folder and the repository listing's selection.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "support/test_support.hpp"
#include "whisper_engine/huggingface.hpp"

namespace corvane::whisper_engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Port 443 is the https default, so URLs that name no port match this address.
const HubAddress kHub{"https", "huggingface.co", 443};
// Compared as a whole string, so any change to the parser's wording shows up as a failure here.
const std::string kRepoHint = "Invalid URL: Enter a repo (e.g., org/repo) or a full Hugging Face URL";

TEST(HubInput, RepoOrUrl) {
  struct Case {
    std::string input;
    std::optional<std::string> repo;  // Repo
    bool url = false;                 // DirectUrl
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"  org/repo \n", "org/repo"},
           {"my.org/my_repo-2", "my.org/my_repo-2"},
           {"Ünïcode/répo", "Ünïcode/répo"},
           {"org/repo/", {}, false, kRepoHint},
           {"org", {}, false, kRepoHint},
           {"/repo", {}, false, kRepoHint},
           {"org/my repo", {}, false, kRepoHint},
           {"org/a+b", {}, false, kRepoHint},
           {"HTTPS://huggingface.co/o/r/blob/main/x.bin", {}, false, kRepoHint},  // the prefix test is exact
           {"https://huggingface.co/o/r/resolve/main/x.bin", {}, true},
       }) {
    auto r = parse_hugging_face_model_input(c.input, kHub);
    if (!c.error.empty()) {
      // The assertion comes first because error() has a meaning only on a failed result. It ends
      // the test at the first wrong row, and the streamed input says which row that was.
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().display(), c.error) << c.input;
    } else if (c.repo) {
      ASSERT_TRUE(r) << c.input;
      EXPECT_EQ(r->kind, HfInput::Kind::Repo);
      EXPECT_EQ(r->repo_id, *c.repo);
      // Converting to plain json drops the key order, so this compares names and values only; the
      // direct URL branch checks that "type" comes first.
      EXPECT_EQ(nlohmann::json(to_ordered_json(*r)), (json{{"type", "Repo"}, {"repoId", *c.repo}}));
    } else {
      ASSERT_TRUE(r) << c.input;
      EXPECT_EQ(to_ordered_json(*r).begin().key(), "type");
      EXPECT_EQ(to_ordered_json(*r)["type"], "DirectUrl");
    }
  }
}

// Checks how page URLs turn into download URLs, and which URLs are refused with what message.
// Accepted ones have "blob" replaced by "resolve", the host lower-cased, doubled slashes merged,
// backslashes read as slashes and user info dropped, while a query stays in the download URL but
// not in the filename. The file extension is matched by exact case, so "model.BIN" is refused.
TEST(HubUrl, Parsing) {
  struct Case {
    std::string url;
    // Also selects the branch below: when empty, only the error text is compared and the other
    // expected fields are ignored.
    std::string download;  // empty: refused
    std::string filename;
    std::string repo;
    std::string error;
  };
  const std::string only = "Invalid URL: Only Hugging Face URLs are supported (huggingface.co)";
  for (const auto& c : std::vector<Case>{
           {"https://huggingface.co/org/repo/blob/main/ggml-small.bin",
            "https://huggingface.co/org/repo/resolve/main/ggml-small.bin", "ggml-small.bin", "org/repo"},
           {"https://huggingface.co/org/repo/resolve/main/sub/dir/model.ggml?download=true",
            "https://huggingface.co/org/repo/resolve/main/sub/dir/model.ggml?download=true", "model.ggml", "org/repo"},
           {" https://WWW.HuggingFace.co//org//repo/blob/main/a.bin",
            "https://www.huggingface.co/org/repo/resolve/main/a.bin", "a.bin", "org/repo"},
           {"https://huggingface.co\\org\\repo\\blob\\main\\b.bin", "https://huggingface.co/org/repo/resolve/main/b.bin",
            "b.bin", "org/repo"},
           // Only the revision part changes: a folder named "blob" further down stays.
           {"https://huggingface.co/org/repo/blob/main/blob/c.bin",
            "https://huggingface.co/org/repo/resolve/main/blob/c.bin", "c.bin", "org/repo"},
           // ".." is resolved before the parts are read, as a browser would.
           {"https://huggingface.co/evil/../org/repo/blob/main/d.bin",
            "https://huggingface.co/org/repo/resolve/main/d.bin", "d.bin", "org/repo"},
           {"https://huggingface.co/o/r/blob/main/my model.bin", "https://huggingface.co/o/r/resolve/main/my%20model.bin",
            "my%20model.bin", "o/r"},
           {"huggingface.co/o/r/blob/main/x.bin", "", "", "", "Invalid URL: Invalid URL format: relative URL without a base"},
           {"https://", "", "", "", "Invalid URL: Invalid URL format: empty host"},
           // A URL of another scheme without a host, then with one.
           {"file:///o/r/blob/main/x.bin", "", "", "", "Invalid URL: Missing host"},
           {"mailto:someone@huggingface.co", "", "", "", "Invalid URL: Missing host"},
           {"ftp://huggingface.co/o/r/blob/main/x.bin", "", "", "", only},
           {"https://evil.com/o/r/blob/main/x.bin", "", "", "", only},
           {"https://cdn.huggingface.co/o/r/blob/main/x.bin", "", "", "", only},
           {"https://huggingface.co.evil.com/o/r/blob/main/x.bin", "", "", "", only},
           {"https://user@evil.com@huggingface.co/o/r/blob/main/x.bin", "https://huggingface.co/o/r/resolve/main/x.bin",
            "x.bin", "o/r"},
           // The hub's scheme and port only: a token never goes out in clear text.
           {"http://huggingface.co/o/r/blob/main/x.bin", "", "", "", only},
           {"https://huggingface.co:8443/o/r/blob/main/x.bin", "", "", "", only},
           {"https://huggingface.co/o/r/main/x.bin", "", "", "",
            "Invalid URL: URL must include org/repo/resolve|blob/revision/filename"},
           {"https://huggingface.co/o/r/tree/main/x.bin", "", "", "", "Invalid URL: URL path must contain /resolve/ or /blob/"},
           {"https://huggingface.co/o/r/blob/main/model.gguf", "", "", "",
            "Invalid URL: File must be a GGML Whisper model (.bin or .ggml). GGUF format is not supported by whisper.cpp. "
            "Got .gguf"},
           {"https://huggingface.co/o/r/blob/main/model.BIN", "", "", "",
            "Invalid URL: File must be a GGML Whisper model (.bin or .ggml). GGUF format is not supported by whisper.cpp. "
            "Got .BIN"},
           {"https://huggingface.co/o/r/blob/main/noext", "", "", "",
            "Invalid URL: File must be a GGML Whisper model (.bin or .ggml). GGUF format is not supported by whisper.cpp. "
            "Got .noext"},
       }) {
    auto r = parse_hugging_face_url(c.url, kHub);
    if (c.download.empty()) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().display(), c.error) << c.url;
      // A refused URL has no parsed value, so the field checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(r) << c.url << ": " << r.error().display();
    EXPECT_EQ(r->download_url, c.download) << c.url;
    EXPECT_EQ(r->filename, c.filename) << c.url;
    EXPECT_EQ(r->repo_id, c.repo) << c.url;
    // The input comes back untouched, even the leading space of the "WWW" row, although the
    // download URL is normalised.
    EXPECT_EQ(r->original_url, c.url);
  }
  auto u = parse_hugging_face_url("https://huggingface.co/org/repo/blob/main/ggml-small.bin", kHub);
  // Comparing the dumped text pins the key names and their order as well as the values.
  EXPECT_EQ(to_ordered_json(*u).dump(),
            R"({"originalUrl":"https://huggingface.co/org/repo/blob/main/ggml-small.bin",)"
            R"("downloadUrl":"https://huggingface.co/org/repo/resolve/main/ggml-small.bin","filename":"ggml-small.bin",)"
            R"("repoId":"org/repo","displayName":"Small"})");
}

// Display names drop the extension and one leading "ggml-" or "whisper-", turn dashes and
// underscores into spaces, and capitalise each word while lower-casing the rest. A dot inside a
// word stays, as in "Small.en". Casing follows Unicode, so a leading "ß" grows into "SS", and a
// name with nothing left after the prefix becomes empty.
TEST(HubUrl, DisplayNames) {
  for (auto [file, name] : std::vector<std::pair<std::string, std::string>>{
           {"ggml-large-v3-turbo.bin", "Large V3 Turbo"},
           {"ggml-large-v3-turbo-q5_0.bin", "Large V3 Turbo Q5 0"},
           {"whisper-small.en.bin", "Small.en"},
           {"my_MODEL-x.ggml", "My Model X"},
           {"ggml-whisper-x.bin", "Whisper X"},  // one prefix at most
           {"ßtraße-ÉCOLE.bin", "SStraße École"},
           {"ggml-.bin", ""},
       })
    EXPECT_EQ(model_name_from_filename(file), name) << file;
}

// Walks one temporary folder through its life: missing, created, filled with good and odd entries,
// listed, then emptied by name. The later steps depend on files written by the earlier ones.
TEST(CustomFolder, ListingAndRemoval) {
  test::TempDir dir;
  const fs::path custom = dir / "custom";
  EXPECT_TRUE(list_custom_whisper_models(custom).empty());  // no folder yet
  ASSERT_TRUE(ensure_custom_models_dir(custom));
  auto write = [&](const std::string& name, const std::string& bytes) {
    // The stream is a temporary, so the file is closed and its bytes written out before the next
    // statement reads the folder.
    std::ofstream(custom / name, std::ios::binary) << bytes;
  };
  // The first four bytes decide validity: "ggmf" passes below, while "GGUF" is still listed but
  // marked invalid.
  write("b.bin", "lmgg1234");
  write("A.ggml", "ggmf5678");
  write("a.bin", "GGUF0000");
  // The sidecar holds the source URL; the spaces and line break around it must be trimmed away.
  write("a.bin.meta", "  https://huggingface.co/o/r/blob/main/a.bin \n");
  write("b.bin.meta", " \n");
  write("notes.txt", "hello");
  write("model.BIN", "lmgg1234");
  write("tiny.bin", "lmgg1");
  write("x.bin.part", "lmgg1234");
  // A folder with a model's name: the listing skips it, yet it counts as existing and cannot be
  // removed as a model.
  fs::create_directories(custom / "c.bin");

  auto list = list_custom_whisper_models(custom);
  std::vector<std::string> names;
  for (const auto& m : list) names.push_back(m.filename);
  // Sorted by byte value, which puts "A.ggml" before "a.bin". Sidecars, the partial download, the
  // upper-case extension and the folder are left out. The index checks that follow rely on this
  // order.
  EXPECT_EQ(names, (std::vector<std::string>{"A.ggml", "a.bin", "b.bin", "tiny.bin"}));
  EXPECT_EQ(list[1], (CustomModelInfo{"custom:a.bin", "A", "a.bin", 8, "https://huggingface.co/o/r/blob/main/a.bin", false}));
  EXPECT_TRUE(list[0].is_valid);
  EXPECT_EQ(list[2].source_url, std::nullopt);  // a blank sidecar
  EXPECT_FALSE(list[3].is_valid);                // 5 bytes: shorter than the 8 read
  EXPECT_EQ(to_ordered_json(list[1]).dump(),
            R"({"id":"custom:a.bin","displayName":"A","filename":"a.bin","fileSizeBytes":8,)"
            R"("sourceUrl":"https://huggingface.co/o/r/blob/main/a.bin","isValid":false})");

  EXPECT_TRUE(custom_model_exists(custom, "c.bin"));
  // ensure on a plain file of that name succeeds and creates nothing.
  EXPECT_TRUE(ensure_custom_models_dir(custom / "notes.txt"));

  const std::string refused = "Invalid URL: Invalid filename: must not contain path separators or '..'";
  // The ".." test looks anywhere in the name, so "a..b.bin" is refused although it would stay
  // inside the folder.
  for (const char* bad : {"../x.bin", "sub/x.bin", "a..b.bin", "", "x\\y.bin"})
    EXPECT_EQ(remove_custom_model_file(custom, bad).error().display(), refused) << bad;
  // Removing a model must take its sidecar along, or a later file of the same name would inherit
  // the old source URL.
  ASSERT_TRUE(remove_custom_model_file(custom, "a.bin"));
  EXPECT_FALSE(fs::exists(custom / "a.bin"));
  EXPECT_FALSE(fs::exists(custom / "a.bin.meta"));
  write("gone.bin.meta", "x");
  EXPECT_TRUE(remove_custom_model_file(custom, "gone.bin"));  // no model: fine, stray sidecar removed
  EXPECT_FALSE(fs::exists(custom / "gone.bin.meta"));
  write("c.bin.meta", "x");
  // The folder is empty, so std::filesystem::remove would delete it; the function has to refuse
  // anything that is a directory.
  auto folder = remove_custom_model_file(custom, "c.bin");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().display().rfind("I/O error: Failed to remove model: ", 0), 0u);
  // When the model cannot be removed, its sidecar must survive too.
  EXPECT_TRUE(fs::exists(custom / "c.bin.meta"));
}

// Entries count when they are typed as files and end in exactly ".bin" or ".ggml", at any depth;
// malformed entries are skipped without failing the whole listing.
TEST(RepoListing, Selection) {
  const json tree = json::parse(R"([
    {"type":"file","path":"ggml-tiny.bin","size":134,"lfs":{"size":75000000}},
    {"type":"file","path":"ggml-base.bin","size":142000000},
    {"type":"file","path":"README.md","size":10},
    {"type":"directory","path":"q5"},
    {"type":"file","path":"q5/ggml-base-q5_1.bin","size":57000000},
    {"type":"file","path":"nolfs.bin","size":5,"lfs":{"oid":"x"}},
    {"type":"file","path":"nosize.ggml"},
    {"type":"file","path":"model.gguf","size":1},
    {"type":"file","path":"model.BIN","size":1},
    "junk", {"path":"typeless.bin"}
  ])");
  auto list = list_hugging_face_repo_files("org/repo", tree, kHub);
  std::vector<std::string> names;
  for (const auto& m : list) names.push_back(m.filename);
  // Smallest first. A missing size sorts as the lowest, and an "lfs" object without a size falls
  // back to the outer one, which puts "nolfs.bin" at 5 bytes.
  EXPECT_EQ(names, (std::vector<std::string>{"nosize.ggml", "nolfs.bin", "ggml-base-q5_1.bin", "ggml-tiny.bin",
                                             "ggml-base.bin"}));
  // The URL keeps the "q5/" folder although the listed filename is just the last path part.
  EXPECT_EQ(list[2].download_url, "https://huggingface.co/org/repo/resolve/main/q5/ggml-base-q5_1.bin");
  EXPECT_EQ(list[2].display_name, "Base Q5 1");
  // The size inside "lfs" wins over the outer 134, which would have put this file near the front.
  EXPECT_EQ(list[3].size_bytes, 75000000u);
  EXPECT_EQ(to_ordered_json(list[3]).begin().key(), "filename");
  // Every listed URL is one the download accepts.
  for (const auto& m : list) EXPECT_TRUE(parse_hugging_face_url(m.download_url, kHub)) << m.download_url;
  EXPECT_TRUE(list_hugging_face_repo_files("org/repo", json::array(), kHub).empty());
}

}  // namespace
}  // namespace corvane::whisper_engine
