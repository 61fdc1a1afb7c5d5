/*
 * Drains captured audio from a shared feed into a WAV file and an anchor file per track while a
 * recording runs, then settles where those files end up. start_truth_writer chooses and prepares a
 * folder, and spawn attaches to the feed and starts a thread for each track plus one that syncs
 * the files and watches free space. The threads share one Shared block and hold the feed weakly,
 * so they end when the recording state goes. finish_truth waits for them before it leaves, deletes
 * or seals the folder. Staged files left behind can be sealed later by meeting id, into a folder
 * made for them if need be.
 */
#include "audio/persistence/truth_writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/persistence/meeting_folder.hpp"
#include "audio/persistence/metadata.hpp"
#include "audio/persistence/metadata_file.hpp"
#include "audio/persistence/checkpoints.hpp"
#include "audio/persistence/metrics.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/time_format.hpp"

namespace corvane::audio::persistence {

namespace {

using capture::TruthFeed;
using Clock = std::chrono::steady_clock;
// At most one clock anchor per this many WAV samples (0.1 s); the first is always kept.
constexpr std::uint64_t kClockAnchorSpacing = 1600;

Error errno_error(const std::string& what) { return Error::io(what + ": " + std::strerror(errno)); }

// Owns its descriptor. Appends go through the file position, header patches through explicit
// offsets, and both retry short and interrupted writes until all bytes are out or an error comes.
// A failed write may leave part of its bytes in the file; the caller cuts them off with
// truncate_to.
class PosixTruthFile final : public TruthFile {
 public:
  explicit PosixTruthFile(int fd) : fd_(fd) {}
  ~PosixTruthFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Status write_all(std::span<const std::uint8_t> bytes) override {
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      ssize_t w = ::write(fd_, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno_error("write");
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    return ok_status();
  }
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // pwrite leaves the file position alone, so patching the header does not disturb where
      // appends go.
      ssize_t w = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno_error("write");
      }
      done += static_cast<std::size_t>(w);
    }
    return ok_status();
  }
  Status truncate_to(std::uint64_t length) override {
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return errno_error("truncate");
    // ftruncate does not move the file position. Without the seek the next append would land at
    // the old position and leave a hole of zeros, which a WAV reader would take for silence.
    if (::lseek(fd_, 0, SEEK_END) < 0) return errno_error("seek");
    return ok_status();
  }
  Status sync() override {
    if (::fsync(fd_) != 0) return errno_error("sync");
    return ok_status();
  }
  // A duplicate with its own lifetime, so the sync thread can still use it after this object has
  // closed fd_. On failure it is -1, which SyncList::add drops.
  int sync_handle() override { return ::fcntl(fd_, F_DUPFD_CLOEXEC, 0); }

 private:
  int fd_;
};

class PosixTruthFileFactory final : public TruthFileFactory {
 public:
  Result<std::unique_ptr<TruthFile>> create(const fs::path& path) override {
    // A file already at this path is emptied, so a second attempt after a failed open starts from
    // nothing. O_NOFOLLOW refuses a link as the last path component, and 0600 keeps new files to
    // the owner.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno_error("create " + display_path(path.filename()));
    return std::unique_ptr<TruthFile>(std::make_unique<PosixTruthFile>(fd));
  }
};

// Descriptors the sync thread forces to disk; closed with the last user.
struct SyncList {
  std::mutex mu;
  // Entries stay open until the list itself goes, so the system cannot give one of these numbers
  // to another file while a sync round uses it.
  std::vector<int> fds;  // guarded by mu
  ~SyncList() {
    for (int fd : fds) ::close(fd);
  }
  void add(int fd) {
    if (fd < 0) return;
    std::lock_guard lk(mu);
    fds.push_back(fd);
  }
};

std::uint32_t sat_u32(std::uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v); }

}  // namespace

std::shared_ptr<TruthFileFactory> posix_truth_file_factory() { return std::make_shared<PosixTruthFileFactory>(); }

// Each flag is set here and not cleared, so a message comes at most once per `flags` even if space
// frees up and runs out again. Unknown free space says nothing and changes nothing.
void truth_disk_low(DiskWarningFlags& flags, std::optional<std::uint64_t> free_bytes, const NoticeSink& sink) {
  if (!free_bytes) return;
  const std::uint64_t bytes = *free_bytes;
  if (bytes < kDiskAlmostFullBytes && !flags.almost_full_announced) {
    flags.almost_full_announced = true;
    CV_WARN(kTruthTarget, "[TRUTH] disk almost full: {} bytes free", bytes);
    if (sink) {
      devices::RecordingNotice n;
      n.code = "disk_low";
      n.severity = devices::NoticeSeverity::Warn;
      n.track = devices::NoticeTrack::None;
      n.reason = "Under 500 MB free. Free up space so the recording can be kept.";
      n.detail = fmt::format("{} bytes free", bytes);
      sink(n);
    }
  } else if (bytes < kDiskLowBytes && !flags.low_logged) {
    flags.low_logged = true;
    CV_WARN(kTruthTarget, "[TRUTH] disk space low: {} bytes free", bytes);
  }
}

// ---- shared state of one writer ----

struct TruthWriter::Shared {
  // Weak, so the writer's threads do not keep the recording state alive; they lock it for one pass
  // at a time and end when that fails.
  std::weak_ptr<TruthFeed> feed;
  // Taken from attach_writer and handed back to the feed with each take, which tells this writer's
  // attachment from another.
  std::uint64_t generation = 0;
  fs::path folder;
  std::shared_ptr<TruthFileFactory> files;
  NoticeSink notices;
  Options options;
  std::shared_ptr<SyncList> sync_list = std::make_shared<SyncList>();
  std::atomic<bool> stop{false};
  std::mutex stats_mu;
  TruthWriter::SyncStats stats;  // guarded by stats_mu
  std::mutex mu;
  std::condition_variable done_cv;
  // Raised before a thread starts and lowered as its last step, after its files are closed; zero
  // is what wait_finished waits for.
  std::size_t running = 0;  // guarded by mu
  std::vector<std::thread> threads;
};

namespace {

// One track's writer, run on its own thread. Samples gather in pending_ and anchors in records_
// until a flush writes both or drops both. After a failed write it is in an "episode": audio is
// counted as lost without touching the disk until retry_at_, then a write is tried again. All its
// members belong to this one thread.
class TrackWriter {
 public:
  TrackWriter(TrackKind track, std::shared_ptr<TruthWriter::Shared> shared)
      : track_(track), sh_(std::move(shared)) {
    pending_.reserve(8000);
  }

  void run() {
    for (;;) {
      auto feed = sh_->feed.lock();
      if (!feed) return;  // the recording state is gone: end without flushing
      counters_ = &feed->counters(track_);  // valid while `feed` is held
      TruthFeed::Batch batch = feed->take(track_, sh_->generation, std::chrono::milliseconds(100));
      // Read after the take but acted on after the items are handled, so the audio in the closing
      // batch still reaches the last flush.
      const bool closing = batch.closing || batch.superseded || sh_->stop.load();
      const auto now = Clock::now();
      for (auto& item : batch.items) handle(item, now);
      if (!closing) continue;
      // Moves the retry time to now, so flush does not drop the remaining samples for being too
      // early.
      if (episode_) retry_at_ = now;  // the last flush is always attempted
      flush(now);
      finalise();
      return;
    }
  }

 private:
  std::string_view name() const { return capture::track_label(track_); }

  void handle(const capture::TruthItem& item, Clock::time_point now) {
    if (const auto* chunk = std::get_if<capture::TruthSamples>(&item)) {
      std::uint64_t clipped = 0;
      for (float x : chunk->samples) {
        if (std::fabs(x) > 1.0f) ++clipped;
        pending_.push_back(truth_pcm16(x));
      }
      if (clipped) counters_->clipped.fetch_add(clipped);
      // Tested once per chunk, so pending_ can pass flush_samples by part of a chunk.
      if (pending_.size() >= sh_->options.flush_samples) flush(now);
      return;
    }
    // The record sits before the first sample queued after it.
    const std::uint64_t index = samples_written_ + pending_.size();
    if (std::holds_alternative<capture::Anchor>(item)) {
      // Thins out clock anchors: after one kept at sample 0, one at 1200 is dropped and one at
      // 1600 kept. The last index moves only when an anchor is kept; otherwise a steady stream of
      // close anchors would push each other out. Other kinds of record are not thinned.
      if (last_clock_index_ && sat_sub(index, *last_clock_index_) < kClockAnchorSpacing) return;
      last_clock_index_ = index;
    }
    if (auto r = anchor_record_of(item, index)) records_.push_back(*r);
  }

  // Opens both files or neither. The members and the sync list are set only after both headers are
  // written, so a failure on the way closes the local handles, leaves no descriptor listed, and
  // the next attempt creates the files afresh.
  Status open_files() {
    auto wav = sh_->files->create(sh_->folder / truth_wav_name(track_));
    if (!wav) return wav.error();
    auto anchors = sh_->files->create(sh_->folder / truth_anchors_name(track_));
    if (!anchors) return anchors.error();
    auto wh = truth_wav_header(1);
    CORVANE_CHECK((*wav)->write_all(wh));
    auto ah = anchors_header(track_);
    CORVANE_CHECK((*anchors)->write_all(ah));
    sh_->sync_list->add((*wav)->sync_handle());
    sh_->sync_list->add((*anchors)->sync_handle());
    wav_ = std::move(*wav);
    anchors_ = std::move(*anchors);
    wav_bytes_ = kTruthWavHeaderBytes;
    anchors_bytes_ = kAnchorsHeaderBytes;
    return ok_status();
  }

  // Writes one batch, all or nothing in effect: on error the two byte counts stay at the last
  // complete batch, and the next attempt cuts the files back to them. It takes the records by
  // reference because a Loss record may have to go in front of them.
  Status write_batch(std::vector<AnchorRecord>& records) {
    if (!wav_) {
      if (auto s = open_files(); !s) {
        wav_.reset();
        anchors_.reset();
        return s;
      }
    }
    if (episode_) {
      // Cut both files back to what is known to be complete.
      CORVANE_CHECK(wav_->truncate_to(wav_bytes_));
      CORVANE_CHECK(anchors_->truncate_to(anchors_bytes_));
      // Tells readers where audio is missing. Lost samples are not filled with silence, so the
      // audio after the gap follows directly on the audio before it, and the loss sits at that
      // joint. It goes first because its index is not above that of any record in the batch.
      AnchorRecord loss;
      loss.kind = static_cast<std::uint8_t>(AnchorKind::Loss);
      loss.detail = kLossWriteFailed;
      loss.b = episode_lost_;
      loss.index = sat_u32(samples_written_);
      records.insert(records.begin(), loss);
    }
    std::vector<std::uint8_t> pcm(pending_.size() * 2);
    // Low byte first whatever the machine's own order, as WAV needs it: -2 becomes 0xFFFE, written
    // as FE FF.
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      auto v = static_cast<std::uint16_t>(pending_[i]);
      pcm[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
      pcm[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    std::vector<std::uint8_t> rec;
    rec.reserve(records.size() * kAnchorRecordBytes);
    for (const auto& r : records) {
      auto b = encode_anchor_record(r);
      rec.insert(rec.end(), b.begin(), b.end());
    }
    if (!pcm.empty()) CORVANE_CHECK(wav_->write_all(pcm));
    if (!rec.empty()) CORVANE_CHECK(anchors_->write_all(rec));
    // Reached only when both writes succeeded. If the anchors fail after the samples went out,
    // those samples lie beyond wav_bytes_, and the retry cuts them off and counts them as lost.
    wav_bytes_ += pcm.size();
    anchors_bytes_ += rec.size();
    return ok_status();
  }

  // Ends with both buffers empty, whether the batch was written, failed or was dropped. A failed
  // batch is not kept for the retry, so memory does not grow while the disk refuses writes.
  void flush(Clock::time_point now) {
    if (pending_.empty() && records_.empty()) return;
    const std::uint64_t n = pending_.size();
    // Too early to try again: the samples go straight to the loss counts.
    if (episode_ && now < retry_at_) {
      episode_lost_ += n;
      counters_->lost.fetch_add(n);
      discard();
      return;
    }
    // Moved out because write_batch may add to the list; the clear puts the moved-from vector into
    // a known state.
    std::vector<AnchorRecord> records = std::move(records_);
    records_.clear();
    if (auto s = write_batch(records); !s) {
      counters_->failed_writes.fetch_add(1);
      counters_->lost.fetch_add(n);
      // Only the first failure of an episode logs and sends a notice; later ones add to the loss,
      // so a full disk does not flood the user.
      if (!episode_) {
        episode_ = true;
        episode_lost_ = n;
        counters_->episodes.fetch_add(1);
        CV_WARN(kTruthTarget, "[TRUTH_LOSS] {} truth write failed in {}: {}; counting lost audio, next try in 5 s",
                name(), redact_path_for_log(sh_->folder), s.error().message);
        if (sh_->notices) {
          devices::RecordingNotice notice;
          notice.code = "truth_write_failed";
          notice.severity = devices::NoticeSeverity::Warn;
          notice.track = track_ == TrackKind::Microphone ? devices::NoticeTrack::Mic : devices::NoticeTrack::System;
          notice.reason = "Could not write the backup copy to disk. Recording continues.";
          notice.detail = s.error().message;
          sh_->notices(notice);
        }
      } else {
        episode_lost_ += n;
      }
      retry_at_ = now + sh_->options.retry_after;
      discard();
      return;
    }
    if (episode_) {
      // Logged before the reset below clears the count. If 8000 samples fail and two more batches
      // of 8000 are dropped while waiting, 24000 are lost, 1500 ms at 16000 samples per second;
      // the Loss record just written carries the same count.
      CV_INFO(kTruthTarget, "[TRUTH] {} writes recovered; {} ms lost in the episode", name(),
              episode_lost_ * 1000 / kTruthSampleRate);
      episode_ = false;
      episode_lost_ = 0;
    }
    counters_->written.fetch_add(n);
    // Moves only on success, so it stays the position in the WAV file where the next sample goes,
    // and the anchor indices built from it match the file.
    samples_written_ += n;
    discard();
  }

  void discard() {
    pending_.clear();
    records_.clear();
  }

  // Puts the real sizes into the WAV header, then syncs and closes both files. It does nothing
  // when no write ever opened them. Within an episode the sizes are not patched, because the end
  // of the file may be a partial write.
  void finalise() {
    if (!wav_) return;
    Status result = ok_status();
    if (episode_) {
      result = Error::io("the last write failed");
    } else {
      std::uint8_t riff[4], data[4];
      // The RIFF size leaves out its own first 8 bytes, the data size the whole header. One second
      // of audio, 16000 samples, gives 32000 data bytes, stored low byte first as 00 7D 00 00.
      // Sizes beyond 32 bits stop at the largest value.
      const std::uint32_t riff_size = sat_u32(sat_sub(wav_bytes_, 8));
      const std::uint32_t data_size = sat_u32(sat_sub(wav_bytes_, kTruthWavHeaderBytes));
      for (int i = 0; i < 4; ++i) {
        riff[i] = static_cast<std::uint8_t>(riff_size >> (8 * i));
        data[i] = static_cast<std::uint8_t>(data_size >> (8 * i));
      }
      // Each step runs only if the one before it worked, so `result` keeps the first error for the
      // log.
      result = wav_->write_at(4, riff);
      if (result) result = wav_->write_at(56, data);
      if (result) result = wav_->sync();
      if (result) result = anchors_->sync();
    }
    if (result)
      CV_INFO(kTruthTarget, "[TRUTH] {} truth closed: {} samples in {}", name(), samples_written_,
              redact_path_for_log(sh_->folder));
    else
      CV_WARN(kTruthTarget, "[TRUTH] {} truth left open-sized ({}); readers take the data to the end of the file",
              name(), result.error().message);
    wav_.reset();
    anchors_.reset();
  }

  TrackKind track_;
  std::shared_ptr<TruthWriter::Shared> sh_;
  capture::TruthCounters* counters_ = nullptr;
  std::vector<std::int16_t> pending_;
  std::vector<AnchorRecord> records_;
  std::unique_ptr<TruthFile> wav_, anchors_;
  // File lengths with their headers, up to the last batch that was written whole; a retry
  // truncates to these.
  std::uint64_t wav_bytes_ = 0, anchors_bytes_ = 0;
  std::uint64_t samples_written_ = 0;
  std::optional<std::uint64_t> last_clock_index_;
  bool episode_ = false;
  Clock::time_point retry_at_{};
  std::uint64_t episode_lost_ = 0;
};

// Polls rather than waits: each tick it checks whether to end, then whether a disk check or a sync
// round is due. It ends when the feed is gone, stop is set, or the feed is no longer attached to
// this generation.
void sync_loop(const std::shared_ptr<TruthWriter::Shared>& sh) {
  DiskWarningFlags flags;
  const auto started = Clock::now();
  auto last_sync = started;
  auto last_synced = started;  // the end of the last round
  std::optional<Clock::time_point> last_disk_check;
  for (;;) {
    {
      // The strong reference ends with this block, so a slow sync or the sleep does not hold the
      // recording state.
      auto feed = sh->feed.lock();
      if (!feed || sh->stop.load() || !feed->attached_to(sh->generation)) return;
    }
    const auto now = Clock::now();
    // Due on the first pass, since no check has been made yet, while the first sync waits a full
    // sync_every.
    if (!last_disk_check || now - *last_disk_check >= sh->options.disk_check_every) {
      last_disk_check = now;
      truth_disk_low(flags, sh->options.volume.free_bytes(sh->folder), sh->notices);
    }
    if (now - last_sync >= sh->options.sync_every) {
      {
        // Held for the whole round, so a track thread that adds its files meanwhile waits until
        // the syncs are done.
        std::lock_guard lk(sh->sync_list->mu);
        for (int fd : sh->sync_list->fds)
          if (::fsync(fd) != 0) CV_WARN(kTruthTarget, "[TRUTH] periodic sync failed: {}", std::strerror(errno));
      }
      const auto done = Clock::now();
      {
        std::lock_guard lk(sh->stats_mu);
        auto& st = sh->stats;
        ++st.rounds;
        st.busy += done - now;
        st.longest = std::max<std::chrono::nanoseconds>(st.longest, done - now);
        // Measured from the end of one round to the end of the next, the longest time written
        // audio may have waited for a sync. Rounds ending at 10.2 s and 16.0 s give 5.8 s.
        st.widest_gap = std::max<std::chrono::nanoseconds>(st.widest_gap, done - last_synced);
      }
      last_sync = now;
      last_synced = done;
    }
    std::this_thread::sleep_for(sh->options.sync_tick);
  }
}

}  // namespace

TruthWriter::TruthWriter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

TruthWriter::SyncStats TruthWriter::sync_stats() const {
  std::lock_guard lk(shared_->stats_mu);
  return shared_->stats;
}

// Returns null when the feed refuses a writer. A thread that cannot start is logged and its counts
// are taken back, while the others carry on, so a writer may run with fewer than three.
std::shared_ptr<TruthWriter> TruthWriter::spawn(const std::shared_ptr<capture::TruthFeed>& feed, fs::path folder,
                                                std::shared_ptr<TruthFileFactory> files, NoticeSink notices,
                                                Options options) {
  const auto attached = feed->attach_writer();
  if (!attached.attached) {
    CV_WARN(kTruthTarget, "[TRUTH] attach refused: the feed is {}", capture::to_string(attached.state));
    return nullptr;
  }
  auto sh = std::make_shared<Shared>();
  sh->feed = feed;
  sh->generation = attached.generation;
  sh->folder = std::move(folder);
  sh->files = std::move(files);
  sh->notices = std::move(notices);
  sh->options = options;

  struct Spec {
    const char* name;
    const char* kernel_name;
    std::optional<TrackKind> track;
  };
  for (const Spec& s : {Spec{"corvane-truth-mic", "corvane-tr-mic", TrackKind::Microphone},
                        Spec{"corvane-truth-system", "corvane-tr-sys", TrackKind::System},
                        Spec{"corvane-truth-sync", "corvane-tr-sync", std::nullopt}}) {
    // Both counts go up before the thread exists; counted inside it, wait_finished could see zero
    // before the thread had begun.
    feed->live_threads().fetch_add(1);
    {
      std::lock_guard lk(sh->mu);
      ++sh->running;
    }
    try {
      sh->threads.emplace_back([sh, s] {
        name_this_thread(s.kernel_name);
        if (s.track) {
          // The writer lives in this inner scope, so its files are closed before the running count
          // drops below.
          TrackWriter w(*s.track, sh);
          w.run();
        } else {
          sync_loop(sh);
        }
        if (auto f = sh->feed.lock()) f->live_threads().fetch_sub(1);
        std::lock_guard lk(sh->mu);
        --sh->running;
        sh->done_cv.notify_all();
      });
    } catch (const std::system_error& e) {
      feed->live_threads().fetch_sub(1);
      {
        std::lock_guard lk(sh->mu);
        --sh->running;
      }
      CV_WARN(kTruthTarget, "[TRUTH_LOSS] {} thread could not start: {}", s.name, e.what());
    }
  }
  return std::shared_ptr<TruthWriter>(new TruthWriter(std::move(sh)));
}

// Asks the threads to stop and joins them. A track thread still takes one more batch, flushes and
// closes its files, so this can block on the disk.
TruthWriter::~TruthWriter() {
  shared_->stop.store(true);
  for (auto& t : shared_->threads)
    if (t.joinable()) t.join();
}

// Only waits: it does not ask the threads to stop, so they must be ending for another reason, such
// as the feed closing. Returns false on timeout, with the threads still running.
bool TruthWriter::wait_finished(std::chrono::milliseconds timeout) {
  std::unique_lock lk(shared_->mu);
  return shared_->done_cv.wait_for(lk, timeout, [&] { return shared_->running == 0; });
}

const fs::path& TruthWriter::folder() const { return shared_->folder; }

// ---- start ----

std::pair<fs::path, TruthPlace> truth_place(TruthPlace wanted, const std::optional<fs::path>& meeting_folder,
                                            const fs::path& local_data_dir, std::string_view key) {
  const std::string name = truth_folder_key(key);
  // Temporary is decided first, so an existing meeting folder does not change it. A wanted
  // RecordingFolder that is absent or no directory falls through to staging, and the returned
  // place tells the caller which one it got.
  if (wanted == TruthPlace::Temporary) return {local_data_dir / kTruthTemporaryDir / name, TruthPlace::Temporary};
  if (wanted == TruthPlace::RecordingFolder && meeting_folder) {
    std::error_code ec;
    if (fs::is_directory(*meeting_folder, ec)) return {*meeting_folder, TruthPlace::RecordingFolder};
  }
  return {local_data_dir / kTruthStagingDir / name, TruthPlace::Staging};
}

Result<TruthStarted> start_truth_writer(const std::shared_ptr<capture::TruthFeed>& feed,
                                        const std::optional<TruthStartSnapshot>& snapshot,
                                        const TruthStartRequest& request, std::shared_ptr<TruthFileFactory> files,
                                        NoticeSink notices, TruthWriter::Options options) {
  if (!snapshot) {
    CV_WARN(kTruthTarget, "[TRUTH] no Start snapshot for this session: truth writer off");
    // Each refusal before the spawn closes the feed, because no writer will come to drain it.
    feed->close();
    return Error::unavailable("no start snapshot");
  }
  if (!snapshot->truth_writer) {
    CV_INFO(kTruthTarget, "[TRUTH] truth_writer flag is off: truth writer off for this session");
    feed->close();
    return Error::unavailable("flag off");
  }
  if (!request.local_data_dir) {
    CV_WARN(kTruthTarget, "[TRUTH] no local app-data folder: truth writer off");
    feed->close();
    return Error::unavailable("no local app-data folder");
  }
  const VolumeKind kind =
      request.recording_folder ? options.volume.kind(*request.recording_folder) : VolumeKind::Unknown;
  // The meeting id is preferred because staged_truth_dir later looks the folder up by it.
  const std::string key = request.meeting_id.value_or(snapshot->session_key);
  auto [folder, place] = truth_place(request.auto_save ? TruthPlace::Staging : TruthPlace::Temporary,
                                     request.recording_folder, *request.local_data_dir, key);

  Status prepared = create_private_dirs(folder);
  if (prepared) {
    TruthSession session;
    session.session_key = snapshot->session_key;
    session.meeting_id = request.meeting_id;
    if (request.recording_folder) session.recording_folder = display_path(*request.recording_folder);
    session.truth_dir = display_path(folder);
    session.place = place;
    session.started_at =
        format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                           "+00:00");
    // Written before any audio, so the folder can be matched to its meeting even if the recording
    // is cut short.
    if (auto w = write_truth_session(folder, session); !w) prepared = w.error();
  }
  if (!prepared) {
    CV_WARN(kTruthTarget, "[TRUTH] could not prepare {} ({}): truth writer off", redact_path_for_log(folder),
            prepared.error().message);
    feed->close();
    return Error::io("truth folder not writable");
  }
  CV_INFO(kTruthTarget, "[TRUTH] writing {} truth for session {} to {} (volume {})", truth_place_name(place),
          snapshot->session_key, redact_path_for_log(folder), volume_kind_name(kind));
  TruthStarted started;
  started.folder = folder;
  started.place = place;
  // Stays null when the feed refuses the writer; the start still returns a value, and finish_truth
  // allows for that.
  started.writer = TruthWriter::spawn(feed, folder, std::move(files), std::move(notices), options);
  return started;
}

// ---- hand-over ----

namespace {

// Syncing a file does not make its name in the folder last; renames need the folder itself synced.
Status fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_error("open folder");
  int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return errno_error("sync folder");
  return ok_status();
}

// Copies `from` to `to` through a temporary sibling (flushed), for moves
// across volumes.
Status copy_durably(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return errno_error("open " + display_path(from.filename()));
  // A sibling, so the final rename stays within one volume and replaces the target in a single
  // step. For "a.wav" it is ".a.wav.sealing", which a search for the .wav extension does not find.
  const fs::path tmp = to.parent_path() / ("." + to.filename().string() + ".sealing");
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    ::close(in);
    return errno_error("create " + display_path(tmp.filename()));
  }
  Status s = ok_status();
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      s = errno_error("read");
      break;
    }
    if (r == 0) break;
    for (ssize_t off = 0; off < r;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(r - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        s = errno_error("write");
        break;
      }
      off += w;
    }
    if (!s) break;
  }
  // Synced before the rename, so the final name does not come to stand for contents that a crash
  // could still lose.
  if (s && ::fsync(out) != 0) s = errno_error("sync");
  ::close(in);
  ::close(out);
  if (s && ::rename(tmp.c_str(), to.c_str()) != 0) s = errno_error("rename");
  if (!s) ::unlink(tmp.c_str());
  return s;
}

bool is_truth_file_name(const std::string& name) {
  return name.rfind("audio_truth_", 0) == 0 || name == kTruthSessionFile;
}

}  // namespace

// Moves the truth files over and returns how many. A failure partway leaves the moved ones in the
// meeting folder and the rest in truth_dir, so a later call can go on with what remains. Files of
// the same name in the meeting folder are replaced.
Result<std::size_t> seal_truth_folder(const fs::path& truth_dir, const fs::path& meeting_folder) {
  std::error_code ec;
  if (!fs::is_directory(meeting_folder, ec)) return Error::not_found("the meeting folder does not exist");
  std::vector<fs::path> files;
  // Names are gathered before anything moves, so the renames do not disturb the listing, and a
  // listing error returns with no file touched.
  for (fs::directory_iterator it(truth_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // is_regular_file follows links, so links need their own test.
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    if (is_truth_file_name(it->path().filename().string())) files.push_back(it->path());
  }
  if (ec) return Error::io("listing " + display_path(truth_dir.filename()) + ": " + ec.message());
  // Anchors and the session file first, the WAV files last: a WAV in the
  // meeting folder is what the rebuild looks for.
  std::stable_partition(files.begin(), files.end(),
                        [](const fs::path& p) { return p.extension() != ".wav"; });
  std::size_t moved = 0;
  for (const auto& from : files) {
    const fs::path to = meeting_folder / from.filename();
    if (::rename(from.c_str(), to.c_str()) == 0) {
      ++moved;
      continue;
    }
    // EXDEV means the folders are on different volumes, where rename cannot work; then the file is
    // copied, and the source goes only once the copy is complete.
    if (errno != EXDEV) return errno_error("move " + from.filename().string());
    CORVANE_CHECK(copy_durably(from, to));
    ::unlink(from.c_str());
    ++moved;
  }
  CORVANE_CHECK(fsync_dir(meeting_folder));
  fs::remove(truth_dir, ec);  // only when empty
  return moved;
}

// Call it once the recording has stopped. On timeout `started` is unchanged, writer included, so
// the call can be repeated; files are moved or deleted only after the threads have ended.
Status finish_truth(TruthStarted& started, const std::optional<fs::path>& meeting_folder,
                    std::chrono::milliseconds wait) {
  if (started.writer && !started.writer->wait_finished(wait))
    return Error::timed_out("the truth writer did not close its files in time");
  started.writer.reset();
  switch (started.place) {
    case TruthPlace::RecordingFolder:
      return ok_status();
    case TruthPlace::Temporary: {
      // The recording keeps no audio: its temporary copy goes.
      std::error_code ec;
      fs::remove_all(started.folder, ec);
      if (ec) return Error::io("removing the temporary truth copy: " + ec.message());
      return ok_status();
    }
    case TruthPlace::Staging: {
      if (!meeting_folder) return ok_status();  // nothing to seal into; the launch pass finds no meeting either
      auto r = seal_truth_folder(started.folder, *meeting_folder);
      if (!r) {
        CV_WARN(kTruthTarget, "[TRUTH] sealing {} failed ({}); the next launch retries", redact_path_for_log(started.folder),
                r.error().message);
        // The staged files that were not moved stay in place for seal_staged_truth.
        return r.error();
      }
      CV_INFO(kTruthTarget, "[TRUTH] sealed {} truth files into the meeting folder", *r);
      return ok_status();
    }
  }
  return ok_status();
}

namespace {
// The staged truth folder of `meeting_id`, when it holds that meeting's files.
std::optional<fs::path> staged_truth_dir(const fs::path& local_data_dir, std::string_view meeting_id) {
  const fs::path staged = local_data_dir / kTruthStagingDir / truth_folder_key(meeting_id);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(staged, ec))) return std::nullopt;
  // The folder key is lossy: make sure the staged session is this meeting's.
  auto session = read_truth_session(staged);
  // Two meeting ids can share one folder key, so a session naming another meeting is turned away.
  // A session that cannot be read or names no meeting is accepted.
  if (session && session->meeting_id && *session->meeting_id != meeting_id) return std::nullopt;
  return staged;
}
}  // namespace

bool has_staged_truth(const fs::path& local_data_dir, std::string_view meeting_id) {
  const auto staged = staged_truth_dir(local_data_dir, meeting_id);
  if (!staged) return false;
  std::error_code ec;
  for (fs::directory_iterator it(*staged, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".wav") return true;
  return false;
}

Result<fs::path> make_folder_for_truth(const fs::path& root, const std::optional<fs::path>& wanted,
                                       const std::string& meeting_id, const std::string& meeting_name) {
  std::error_code ec;
  fs::path folder;
  // The folder's parent may be reached through a link (a recordings folder
  // that is one, as users set it up); the folder itself never is, and it
  // must not lead out of the recordings folder.
  if (wanted && !wanted->empty() && fs::is_directory(wanted->parent_path(), ec) && stays_under_root(*wanted, root)) {
    if (::mkdir(wanted->c_str(), 0700) != 0 && errno != EEXIST) return errno_error("make " + display_path(*wanted));
    // mkdir also reports EEXIST for a plain file or a link, so what stands there is checked
    // without following links.
    if (!fs::is_directory(fs::symlink_status(*wanted, ec))) return Error::io(display_path(*wanted) + " is no folder");
    folder = *wanted;
    // The shape of a folder of a recording that saves its audio: its savers'
    // (empty) checkpoint folders say which track files the rebuild makes,
    // the echo-cancelled one among them, and go once it made them.
    for (const auto& stream : kSavedStreams)
      if (auto made = create_private_dirs(folder / stream.checkpoint_dir); !made) return made.error();
  } else {
    CORVANE_TRY(made, create_meeting_folder(root, meeting_name, true));
    folder = made;
  }
  // Existing metadata is left as it is; only a folder without any gets a new file, marked
  // "interrupted".
  if (!fs::exists(fs::symlink_status(folder / kMetadataFile, ec))) {
    MeetingMetadata m;
    m.meeting_id = meeting_id;
    m.meeting_name = meeting_name;
    m.created_at = metadata_now();
    m.audio_file = std::string(kMixedStream.final_file);
    m.status = "interrupted";
    if (auto w = write_metadata_file(folder, m); !w) {
      std::error_code rec;
      // A folder that was asked for by path may have held files before this call, so only one made
      // by create_meeting_folder is deleted.
      if (!wanted || folder != *wanted) fs::remove_all(folder, rec);  // a new folder that holds nothing goes again
      return w.error();
    }
  }
  CV_WARN(kTruthTarget, "[TRUTH] meeting {} had no folder for its audio; {} is made for it", meeting_id,
          redact_path_for_log(folder));
  return folder;
}

// No staged folder counts as zero files moved, not as an error, so it can be called for any
// meeting.
Result<std::size_t> seal_staged_truth(const fs::path& local_data_dir, std::string_view meeting_id,
                                      const fs::path& meeting_folder) {
  const auto staged = staged_truth_dir(local_data_dir, meeting_id);
  if (!staged) return std::size_t{0};
  return seal_truth_folder(*staged, meeting_folder);
}

}  // namespace corvane::audio::persistence
