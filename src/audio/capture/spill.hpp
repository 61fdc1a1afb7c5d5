#pragma once
// The jobs spill folder and what lives in it: an import or retranscription
// job's 16 kHz mono audio, kept on disk instead of in memory while the job
// works through it, and the start-up sweep of whatever earlier runs left
// there.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "core/result.hpp"

namespace corvane::audio::capture {

// The folder every job spills into: "jobs-spill" in the app data folder.
std::filesystem::path jobs_spill_dir(const std::filesystem::path& app_data_dir);

// A job's 16 kHz mono audio kept on disk instead of in memory: written once,
// in order, then read back in stretches. The file is unlinked as soon as it
// is made, so it has no name, nothing else can open it, and the space goes
// back when the object goes (also after a crash). Writing is for one
// thread; reads are positional and may come from several threads at once.
class SampleScratch {
 public:
  // A new scratch file in `dir` (created 0700 when missing).
  [[nodiscard]] static Result<std::unique_ptr<SampleScratch>> create(const std::filesystem::path& dir);
  ~SampleScratch();
  SampleScratch(const SampleScratch&) = delete;
  SampleScratch& operator=(const SampleScratch&) = delete;

  [[nodiscard]] Status append(std::span<const float> samples);
  // Writes out what append buffered; reads see only what was written.
  [[nodiscard]] Status flush();
  std::uint64_t size() const { return written_ + pending_.size(); }
  // Samples [first, first + out.size()) into `out`; past the end is an error.
  [[nodiscard]] Status read(std::uint64_t first, std::span<float> out) const;
  [[nodiscard]] Result<std::vector<float>> read(std::uint64_t first, std::uint64_t count) const;

 private:
  explicit SampleScratch(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t written_ = 0;  // samples in the file
  std::vector<float> pending_;
};

// The start-up sweep: removes every file (not folders) in `spill_dir`,
// whatever its name or age. A missing folder is nothing to do.
void cleanup_spill_files(const std::filesystem::path& spill_dir);

}  // namespace corvane::audio::capture
