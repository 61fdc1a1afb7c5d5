// The jobs spill folder in a temporary folder: the start-up sweep and a
// job's scratch audio.
#include "audio/capture/spill.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "support/test_support.hpp"

namespace cap = corvane::audio::capture;
namespace fs = std::filesystem;
using corvane::test::TempDir;

namespace {

std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  for (auto& e : fs::directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

}  // namespace

TEST(JobsSpill, StartupSweepRemovesFilesKeepsFolders) {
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
