#pragma once
// Where the FFmpeg executable is, how it is run, and the command line that
// mixes truth tracks.
//
// FFmpeg is never downloaded or installed: `ffmpeg_path` looks for one that
// is present, beside the program first, then along PATH, and only ever takes
// a regular executable file. The working folder is never searched (a program
// dropped there would be run). A found path is kept for the life of the
// process; an absence is remembered only briefly, so an FFmpeg installed
// while the program runs is seen without a restart.
//
// Every path handed to FFmpeg goes through `ffmpeg_file_arg` ("file:" and the
// absolute path), so a name with a colon is never read as a protocol.
// `run_ffmpeg` runs one command to completion with a time limit
// (core/child_process.hpp); it blocks, so call it from a thread of its own or
// a blocking worker, never from a runtime worker.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture/resource_registry.hpp"
#include "core/child_process.hpp"
#include "core/result.hpp"

namespace corvane::audio::persistence {

namespace fs = std::filesystem;

// The process-wide FFmpeg location (searched on first use, see above).
// Concurrent first callers wait for the one search.
std::optional<fs::path> ffmpeg_path();

// How a component finds FFmpeg; tests pass their own (a fake script, or none).
using FfmpegLocator = std::function<std::optional<fs::path>()>;
inline FfmpegLocator default_ffmpeg_locator() { return [] { return ffmpeg_path(); }; }

// The places one search looks at, so the search itself is testable.
struct FfmpegSearch {
  std::optional<fs::path> program_dir;  // folder of the running executable
  std::string path_env;                 // the value of PATH
  std::optional<std::string> target;    // the value of TARGET (name suffix)
};
// The current process's places (/proc/self/exe, $PATH, $TARGET).
FfmpegSearch current_ffmpeg_search();
// One search, no caching: beside the program ("ffmpeg", "ffmpeg-<triple>",
// then any "ffmpeg-*" or case-insensitive "ffmpeg" in that folder), then the
// absolute folders of PATH in order, then "bin/ffmpeg" and "ffmpeg" one
// sub-folder below the program's. Only regular executable files count.
std::optional<fs::path> find_ffmpeg_path(const FfmpegSearch& where);

// The cached answer behind `ffmpeg_path`: a found path is kept for good; an
// absence only for `kFfmpegAbsentRetry`, then the next call searches again.
inline constexpr std::chrono::seconds kFfmpegAbsentRetry{30};
class FfmpegPathCache {
 public:
  using Search = std::function<std::optional<fs::path>()>;
  explicit FfmpegPathCache(Search search);
  // Concurrent callers wait for one search.
  std::optional<fs::path> get(std::chrono::steady_clock::time_point now);

 private:
  Search search_;
  std::mutex mu_;
  std::optional<fs::path> found_;                                 // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> absent_at_;  // guarded by mu_
};

// "file:" followed by the absolute form of `path`.
std::string ffmpeg_file_arg(const fs::path& path);

// Time limits of the FFmpeg runs that have no better measure.
inline constexpr std::chrono::minutes kFfmpegDefaultTimeout{10};
// The scheduling niceness FFmpeg runs get added (they must not starve capture).
inline constexpr int kFfmpegNice = 5;

// Where a run's FFmpeg child is kept account of: registered in `registry`
// as a child process under `label` ("import", "decoder") with the detail
// "pid={process id}" from its start until it has been reaped. No registry:
// the run is not registered.
struct FfmpegRegistration {
  std::shared_ptr<capture::ResourceRegistry> registry;
  std::string_view label;
};

// Runs FFmpeg to completion (see core/child_process.hpp). `input` absent:
// standard input is /dev/null.
Result<ChildResult> run_ffmpeg(const ChildCommand& cmd, std::optional<std::string_view> input,
                               std::chrono::milliseconds timeout, const std::atomic<bool>* cancel = nullptr,
                               const FfmpegRegistration& registration = {});

// "[a{i0}][a{i0+1}]...[a{n-1}]" (empty when i0 >= n).
std::string mix_input_labels(std::size_t i0, std::size_t n);

// The filter text of the truth mix: each input delayed by its own delay (ms)
// on all channels, then summed without level normalisation for as long as
// the longest delayed input.
std::string truth_mix_filter(const std::vector<std::uint64_t>& delays_ms);

// One truth track on the meeting's timeline: delayed by `delay_ms` and
// padded with silence to `length_s`, so it lines up with the rendered mix.
ChildCommand build_truth_track_command(const fs::path& ffmpeg, const fs::path& track, std::uint64_t delay_ms,
                                       double length_s, const fs::path& output);
// The command that mixes truth WAV files into one AAC-LC 192k MP4 at `output`
// (written whatever its name ends in). One delay per track.
ChildCommand build_truth_mix_command(const fs::path& ffmpeg, const std::vector<fs::path>& tracks,
                                     const std::vector<std::uint64_t>& delays_ms, const fs::path& output);

}  // namespace corvane::audio::persistence
