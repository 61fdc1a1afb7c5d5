#pragma once
// The truth writer: keeps the raw per-track copy of a recording on disk
// while the meeting runs, independently of the pipeline and the encoder.
//
// Start (`start_truth_writer`, on a blocking worker once capture is live):
// decides whether the truth copy runs and where: a folder of its own under
// the local app-data folder, "truth-staging/<key>" when the recording saves
// audio and "temporary-audio/<key>" when it does not; writes
// "truth-session.json" there and spawns the writer. Otherwise it closes the
// feed and the recording runs without a truth copy.
//
// Writing (`TruthWriter`): one thread per track ("corvane-truth-mic",
// "corvane-truth-system"; kernel names "corvane-tr-mic", "corvane-tr-sys")
// drains the feed into "audio_truth_<track>.wav" and ".anchors", writing
// when 250 ms of audio are pending; one thread "corvane-truth-sync"
// ("corvane-tr-sync") forces every file to disk every second and watches the
// free space. A power cut loses what was not forced yet: at most the sync
// cadence plus its 250 ms tick plus the 250 ms not yet written (1.5 s). A write failure starts an episode: the audio is counted as
// lost, the user is told once, writes are retried every 5 s, and the files
// are cut back to their last complete length before the next write.
//
// Hand-over (`finish_truth`, at the stop after `TruthFeed::finish`): once
// the writer has closed its files, staged truth files are sealed into the
// meeting folder (moved, made durable, the staging folder removed), where
// the rebuild of an interrupted meeting looks for them; temporary ones are
// deleted. A recording that never reaches the hand-over (crash, kill) is
// sealed by the launch-time rebuild (`seal_staged_truth`).
//
// The writer owns its threads: destroying it ends them (they drain what is
// queued and close their files) and joins them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "audio/capture/truth_feed.hpp"
#include "audio/devices/recording_notices.hpp"
#include "audio/persistence/truth_format.hpp"
#include "audio/persistence/volume.hpp"
#include "core/result.hpp"

namespace corvane::audio::persistence {

// The writer reaches the disk only through these.
class TruthFile {
 public:
  virtual ~TruthFile() = default;
  virtual Status write_all(std::span<const std::uint8_t> bytes) = 0;
  // Writes at `offset`, then continues at the end.
  virtual Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  // Cuts the file to `length`, then continues at the end.
  virtual Status truncate_to(std::uint64_t length) = 0;
  virtual Status sync() = 0;
  // An independent descriptor of the file for the sync thread (close-on-exec,
  // owned by the caller), or -1.
  virtual int sync_handle() = 0;
};

class TruthFileFactory {
 public:
  virtual ~TruthFileFactory() = default;
  // Creates the file, or truncates an existing one (mode 0600).
  virtual Result<std::unique_ptr<TruthFile>> create(const fs::path& path) = 0;
};
std::shared_ptr<TruthFileFactory> posix_truth_file_factory();

using NoticeSink = std::function<void(const devices::RecordingNotice&)>;

// The free-space warnings of one recording: each is given once.
struct DiskWarningFlags {
  bool low_logged = false;
  bool almost_full_announced = false;
};
inline constexpr std::uint64_t kDiskAlmostFullBytes = 500'000'000;
inline constexpr std::uint64_t kDiskLowBytes = 1'000'000'000;
void truth_disk_low(DiskWarningFlags& flags, std::optional<std::uint64_t> free_bytes, const NoticeSink& sink);

struct TruthWriterOptions {
  std::chrono::milliseconds retry_after{5000};  // after a failed write
  std::chrono::milliseconds sync_every{1000};   // durability cadence
  std::chrono::milliseconds disk_check_every{60'000};
  std::chrono::milliseconds sync_tick{250};
  std::uint64_t flush_samples = 4000;  // 250 ms of audio
  VolumeProbe volume;
};

class TruthWriter {
 public:
  using Options = TruthWriterOptions;

  // Attaches to a "Buffering" feed and starts the threads; null when the
  // feed refuses ("[TRUTH] attach refused: the feed is {state}").
  static std::shared_ptr<TruthWriter> spawn(const std::shared_ptr<capture::TruthFeed>& feed, fs::path folder,
                                            std::shared_ptr<TruthFileFactory> files, NoticeSink notices,
                                            Options options = {});
  ~TruthWriter();
  TruthWriter(const TruthWriter&) = delete;
  TruthWriter& operator=(const TruthWriter&) = delete;

  // Waits until every thread has ended (after the feed was finished or
  // closed); true when they did within `timeout`.
  bool wait_finished(std::chrono::milliseconds timeout);
  const fs::path& folder() const;

  // What the periodic forcing to disk has cost so far.
  struct SyncStats {
    std::uint64_t rounds = 0;            // rounds of fsync over every file
    std::chrono::nanoseconds busy{0};    // time spent inside them
    std::chrono::nanoseconds longest{0};  // the slowest round
    // The widest span between the ends of two rounds (from the start to the
    // first): how old the oldest audio not yet on disk ever got.
    std::chrono::nanoseconds widest_gap{0};
  };
  SyncStats sync_stats() const;

  struct Shared;

 private:
  explicit TruthWriter(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

struct TruthStartRequest {
  std::optional<fs::path> recording_folder;  // the meeting folder, when there is one
  std::optional<fs::path> local_data_dir;    // the app data folder
  std::optional<std::string> meeting_id;
  bool auto_save = true;  // the meeting's audio files are kept
};
// What the start reads of the session owner's start snapshot.
struct TruthStartSnapshot {
  bool truth_writer = false;  // feature flag
  std::string session_key;    // lower-case hyphenated UUID text
};
struct TruthStarted {
  fs::path folder;
  TruthPlace place = TruthPlace::Staging;
  std::shared_ptr<TruthWriter> writer;
};

// (folder, place) for a selector: RecordingFolder when asked and the meeting
// folder exists, else Staging or Temporary under the local data folder.
std::pair<fs::path, TruthPlace> truth_place(TruthPlace wanted, const std::optional<fs::path>& meeting_folder,
                                            const fs::path& local_data_dir, std::string_view key);

// Errors carry the reason texts "no start snapshot", "flag off",
// "no local app-data folder", "truth folder not writable".
Result<TruthStarted> start_truth_writer(const std::shared_ptr<capture::TruthFeed>& feed,
                                        const std::optional<TruthStartSnapshot>& snapshot,
                                        const TruthStartRequest& request, std::shared_ptr<TruthFileFactory> files,
                                        NoticeSink notices, TruthWriter::Options options = {});

// Moves the truth files of `truth_dir` ("audio_truth_*" and
// "truth-session.json") into `meeting_folder`, durably, then removes the
// emptied folder. Returns the number of files moved.
Result<std::size_t> seal_truth_folder(const fs::path& truth_dir, const fs::path& meeting_folder);
// At the stop: waits for the writer (up to `wait`), then seals a staged copy
// into the meeting folder or deletes a temporary one.
Status finish_truth(TruthStarted& started, const std::optional<fs::path>& meeting_folder,
                    std::chrono::milliseconds wait);
// At launch, for an interrupted meeting: seals the staged truth files of
// `meeting_id` (written by a run that never reached its stop) into
// `meeting_folder`. Returns the number of files moved (0 when none waited).
Result<std::size_t> seal_staged_truth(const fs::path& local_data_dir, std::string_view meeting_id,
                                      const fs::path& meeting_folder);

// Whether staged truth files of `meeting_id` wait under the local data folder.
bool has_staged_truth(const fs::path& local_data_dir, std::string_view meeting_id);
// A folder for the staged truth files of a meeting whose own folder went
// away during the recording, or could not be made (a full disk): `wanted`
// made again where its parent folder still exists (also through a link) and
// it stays inside `root`, else a new meeting folder under `root` named after
// the meeting. Either has the savers' empty checkpoint folders, as a
// recording's folder does, so that the rebuild makes every track file. A
// folder without metadata.json gets one naming the meeting, "interrupted"
// (its audio is still to be rebuilt).
Result<fs::path> make_folder_for_truth(const fs::path& root, const std::optional<fs::path>& wanted,
                                       const std::string& meeting_id, const std::string& meeting_name);

inline constexpr std::string_view kTruthTarget = "app_lib::audio::truth";
inline constexpr const char* kTruthStagingDir = "truth-staging";
inline constexpr const char* kTruthTemporaryDir = "temporary-audio";

}  // namespace corvane::audio::persistence
