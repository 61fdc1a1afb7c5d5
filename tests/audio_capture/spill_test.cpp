// Spill buffers in a temporary folder: the round trip and its file, a
// restore that fails keeps the file for a later one, and the start-up sweep.
#include "audio/capture/spill.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <regex>

#include "support/test_support.hpp"

namespace cap = corvane::audio::capture;
namespace fs = std::filesystem;
using corvane::test::TempDir;

namespace {

cap::DecodedAudio audio(std::size_t n) {
  cap::DecodedAudio d;
  for (std::size_t i = 0; i < n; ++i) d.samples.push_back(static_cast<float>(i) * 0.25f - 3.0f);
  d.duration_secs = static_cast<double>(n) / 2 / 44100;
  d.sample_rate = 44100;
  d.channels = 2;
  return d;
}

std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  for (auto& e : fs::directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

}  // namespace

TEST(DecodedSpill, RoundTripThroughAPrivateFile) {
  TempDir tmp;
  const fs::path dir = tmp / "app" / "jobs-spill";
  for (std::size_t n : {std::size_t{0}, std::size_t{1000}}) {
    const auto original = audio(n);
    cap::DecodedSpill spill(original);
    ASSERT_TRUE(spill.spill(dir).ok());
    ASSERT_TRUE(spill.spilled());
    const fs::path file = *spill.spill_path();
    EXPECT_TRUE(std::regex_match(file.filename().string(),
                                 std::regex("decoded-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.bin")));
    EXPECT_EQ(fs::file_size(file), n * 4);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(spill.spill(dir).ok());  // already spilled: nothing written
    EXPECT_EQ(files_in(dir), 1u);

    auto back = spill.restore();
    ASSERT_TRUE(back.ok());
    EXPECT_EQ((*back)->samples, original.samples);
    EXPECT_EQ((*back)->sample_rate, 44100u);
    EXPECT_EQ((*back)->channels, 2);
    EXPECT_DOUBLE_EQ((*back)->duration_secs, original.duration_secs);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(spill.restore()->get(), back->get());  // in memory: the same record
  }
}

// A restore that cannot read the file leaves it in place: once the file is
// readable again the audio comes back. (Losing it would fail the job.)
TEST(DecodedSpill, FailedRestoreKeepsTheFile) {
  TempDir tmp;
  const auto original = audio(500);
  cap::DecodedSpill spill(original);
  ASSERT_TRUE(spill.spill(tmp.path()).ok());
  const fs::path file = *spill.spill_path();
  fs::rename(file, tmp / "aside");
  auto r = spill.restore();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("Failed to read spill file"), std::string::npos);
  ASSERT_EQ(spill.spill_path(), file);
  fs::rename(tmp / "aside", file);
  auto again = spill.restore();
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ((*again)->samples, original.samples);
}

TEST(DecodedSpill, TruncatedFileIsReportedKeptAndRemovedByTheDrop) {
  TempDir tmp;
  fs::path file;
  {
    cap::DecodedSpill spill(audio(100));
    ASSERT_TRUE(spill.spill(tmp.path()).ok());
    file = *spill.spill_path();
    fs::resize_file(file, 398);
    auto r = spill.restore();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Spill file size mismatch: expected 400 bytes, got 398");
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_FALSE(fs::exists(file));
}

TEST(DecodedSpill, SpillThatCannotWriteKeepsTheAudio) {
  TempDir tmp;
  std::ofstream(tmp / "not-a-folder") << "x";
  cap::DecodedSpill spill(audio(10));
  auto st = spill.spill(tmp / "not-a-folder" / "jobs-spill");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("Failed to create spill dir"), std::string::npos);
  EXPECT_FALSE(spill.spilled());
  EXPECT_EQ(spill.restore().value()->samples.size(), 10u);
}

TEST(DecodedSpill, StartupSweepRemovesFilesKeepsFolders) {
  TempDir tmp;
  cap::cleanup_spill_files(tmp / "missing");  // nothing there: nothing to do
  const fs::path dir = cap::jobs_spill_dir(tmp.path());
  fs::create_directories(dir / "keep");
  for (auto name : {"decoded-a.bin", "decoded-b.bin.tmp", "other"}) std::ofstream(dir / name) << "data";
  std::ofstream(dir / "keep" / "inner.bin") << "data";
  cap::cleanup_spill_files(dir);
  EXPECT_EQ(files_in(dir), 0u);
  EXPECT_TRUE(fs::exists(dir / "keep" / "inner.bin"));
}

// The scratch audio of a job: read back exactly as written, in any stretch,
// from several threads at once; nothing of it shows in the folder; a read
// past what was written is refused.
TEST(SampleScratch, WrittenOnceReadInStretches) {
  TempDir tmp;
  const fs::path dir = tmp / "app" / "jobs-spill";
  auto scratch = cap::SampleScratch::create(dir);
  ASSERT_TRUE(scratch) << scratch.error().message;
  std::vector<float> all(1'000'003);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<float>(i) * 0.5f;
  for (std::size_t at = 0; at < all.size(); at += 77'777)
    ASSERT_TRUE((*scratch)->append(std::span<const float>(all).subspan(at, std::min<std::size_t>(77'777, all.size() - at))));
  EXPECT_EQ((*scratch)->size(), all.size());
  ASSERT_TRUE((*scratch)->flush());
  EXPECT_EQ(files_in(dir), 0u);
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (std::size_t t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      for (std::size_t first = t * 1000; first + 5000 <= all.size(); first += 250'000) {
        auto got = (*scratch)->read(first, 5000);
        if (!got || !std::equal(got->begin(), got->end(), all.begin() + static_cast<std::ptrdiff_t>(first))) ++wrong;
      }
    });
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE((*scratch)->read(all.size() - 10, 11));
  EXPECT_TRUE((*scratch)->read(all.size() - 10, 10));
}
