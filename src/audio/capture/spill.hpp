#pragma once
// Spill buffers: an import or retranscription job's decoded audio moved to a
// file while the job is parked, so that a paused job holds no samples in
// memory, and brought back when it resumes.
//
// The file is "decoded-<uuid v4>.bin" in the jobs spill folder: the samples
// exactly as held in memory, 32-bit little-endian floats, no header; it is
// written atomically (through "decoded-<uuid>.bin.tmp") with mode 0600. The
// spill deletes its file when it is dropped, and the start-up sweep removes
// what earlier runs left behind. A spill is owned by one job runner and is
// not shared; spill and restore block on file input and output.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/capture/decoded_audio.hpp"
#include "core/result.hpp"

namespace corvane::audio::capture {

// The folder every job spills into: "jobs-spill" in the app data folder.
std::filesystem::path jobs_spill_dir(const std::filesystem::path& app_data_dir);

class DecodedSpill {
 public:
  explicit DecodedSpill(DecodedAudio decoded);
  ~DecodedSpill();  // deletes the spill file, if any
  DecodedSpill(DecodedSpill&& o) noexcept;
  DecodedSpill& operator=(DecodedSpill&&) = delete;
  DecodedSpill(const DecodedSpill&) = delete;
  DecodedSpill& operator=(const DecodedSpill&) = delete;

  // Moves the samples to a new file in `dir` (created when missing). Already
  // spilled: nothing to do. On failure the samples stay in memory.
  [[nodiscard]] Status spill(const std::filesystem::path& dir);
  // Brings the samples back (or hands out the record it holds). On failure
  // the spill file is kept, so a later restore can still succeed; the drop
  // removes it.
  [[nodiscard]] Result<std::shared_ptr<const DecodedAudio>> restore();

  bool spilled() const { return spill_path_.has_value(); }
  const std::optional<std::filesystem::path>& spill_path() const { return spill_path_; }

 private:
  std::shared_ptr<const DecodedAudio> in_memory_;
  std::optional<std::filesystem::path> spill_path_;
  std::uint64_t sample_count_ = 0;
  double duration_secs_ = 0.0;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 0;
};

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
