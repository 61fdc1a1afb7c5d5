#pragma once
// The incremental saver of one recorded stream (mixed, mic, system or mic
// after echo cancellation): it writes the stream to checkpoint files of
// about 30 s while the recording runs, so a crash costs at most the audio
// since the last one, and at the stop joins them into the stream's final file.
//
// One FFmpeg encoder is fed the whole stream; a checkpoint is a run of its
// AAC frames written as an MP4 file (temporary sibling, fsync, rename), so
// consecutive checkpoints join without a gap or a click. When FFmpeg dies it
// is started again on the input it had not encoded yet (with a few frames of
// overlap that the checkpoints leave out); when a checkpoint cannot be written its
// frames are kept and the write is tried again after 1, 2, 4, 8, 16, then
// every 30 s of further audio. What is given up is counted, never dropped in
// silence.
//
// Threads: one feeding thread calls `add_chunk` (the recording saver's
// accumulation thread); the saver's own threads read FFmpeg and write the
// checkpoints, so no caller ever waits for an encode. `finalize` is called
// once, after the last `add_chunk`; `interrupt` may be called from any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture/chunk.hpp"
#include "audio/persistence/ffmpeg.hpp"
#include "audio/persistence/save_counters.hpp"
#include "core/result.hpp"

namespace corvane::audio::persistence {

namespace fs = std::filesystem;

struct IncrementalSaverOptions {
  FfmpegLocator ffmpeg = default_ffmpeg_locator();
  CheckpointLedger ledger;  // unset: no ledger lines
  // Input FFmpeg may refuse for this long before it is taken for hung and restarted.
  std::chrono::milliseconds encoder_stall{std::chrono::seconds(20)};
};

class IncrementalSaver {
 public:
  using Options = IncrementalSaverOptions;

  // Fails with "Checkpoints directory does not exist: {path}" when the
  // checkpoint sub-folder is missing (it is never created here).
  static Result<std::shared_ptr<IncrementalSaver>> create(fs::path meeting_folder, std::uint32_t sample_rate,
                                                          std::string checkpoint_subfolder, std::string final_file,
                                                          Options options = {});
  ~IncrementalSaver();
  IncrementalSaver(const IncrementalSaver&) = delete;
  IncrementalSaver& operator=(const IncrementalSaver&) = delete;

  // Takes the chunk's samples (moved). Never waits for an encode; it may
  // wait while FFmpeg's input pipe is full. Returns the first failure seen
  // since the previous call (FFmpeg could not run, a checkpoint could not be
  // written), for the caller to log and report; the audio is kept either way.
  Status add_chunk(capture::PipelineChunk chunk);

  // Ends the stream: waits for the last frames, writes the last checkpoint,
  // joins all checkpoints into the final file, checks it reached the disk
  // and is as long as the checkpoints, then deletes them. Returns the final
  // file. Blocks (bounded); run it on the stop's thread, not a runtime worker.
  // Errors: "No audio checkpoints to merge - recording may have failed",
  // "Checkpoint file missing: {path}", "FFmpeg not found. Please install
  // FFmpeg to finalize recordings.", "FFmpeg concat failed: {stderr}", ...
  Result<fs::path> finalize();

  // Unblocks a feeding thread stuck on FFmpeg (the encoder is killed, later
  // chunks are only kept); `finalize` still saves everything received.
  void interrupt();

  std::shared_ptr<SaveCounters> counters() const;
  const fs::path& checkpoints_folder() const;
  // The running encoder's process id (tests stop it to exercise a restart).
  std::optional<int> encoder_pid() const;

 private:
  IncrementalSaver();
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::audio::persistence
