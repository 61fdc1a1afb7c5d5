/*
 * Turns the audio of one recording into files, with one thread per channel that takes chunks from
 * a queue and adds them to that channel's incremental saver. The meeting name, folder, id and
 * snapshot must be set before `start`, which makes the folder and savers, starts the threads and
 * then hands their senders to the pipeline. Transcript segments arrive through `add_segment` and
 * are written beside the audio as they come. `stop` lowers one shared flag, waits for the threads
 * to drain, writes the final transcripts, finalises each saver and only then marks the metadata
 * completed. Threads and stop meet at each channel's `Slot`, whose lock guards its saver.
 */
#include "audio/persistence/recording_saver.hpp"

#include <pthread.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/persistence/checkpoints.hpp"
#include "audio/persistence/disk_space.hpp"
#include "audio/persistence/incremental_saver.hpp"
#include "audio/persistence/meeting_folder.hpp"
#include "audio/persistence/metrics_clock.hpp"
#include "audio/persistence/queue_gauge.hpp"
#include "core/event_sink.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"

namespace corvane::audio::persistence {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kLog = "app_lib::audio::recording_saver";
constexpr std::uint32_t kSampleRate = 16000;
// How long the stop waits for each accumulation thread to make progress (and
// again after unblocking one that overran), and for a saver still in use. A
// thread that keeps taking chunks (a backlog being saved) is waited for up to
// kTaskDrainCap in all.
constexpr milliseconds kTaskJoinBudget{std::chrono::seconds(5)};
// Checked only when a 5 s slice of `kTaskJoinBudget` has ended, so a thread that keeps moving gets
// about 36 slices and the wait can overrun the cap by up to one slice. `join_task` starts a new
// cap after it interrupts the saver.
constexpr milliseconds kTaskDrainCap{std::chrono::seconds(180)};
// Bounds both sides of a slot's lock at the end: a draining thread waiting for the finalisation,
// and the finalisation waiting for a thread still inside the saver.
constexpr milliseconds kSaverLockWait{std::chrono::seconds(10)};
// How often an idle accumulation thread looks at the keep-accumulating flag.
constexpr milliseconds kIdlePoll{250};
// After the stop, a channel that stays silent this long is taken as drained
// (its senders are normally gone already, which ends the drain at once).
constexpr milliseconds kDrainQuiet{500};
// Counted from the start of the previous probe, and looked at only when a chunk arrives, so a
// silent main channel starts no probe.
constexpr std::chrono::seconds kProbeInterval{60};
constexpr const char* kSaveFailingText = "Corvane can't write the audio file. Check the recordings folder and free space.";
constexpr const char* kTranscriptFailingText =
    "Corvane couldn't write the transcript files of this meeting. Check the recordings folder and free space.";

// The texts of one channel's thread and stop lines.
struct ChannelTexts {
  // Linux accepts at most 15 characters for a thread name and refuses a longer one;
  // "corvane-sv-mix" has 14.
  const char* thread_name;
  const char* started;
  // The texts with a "{}" go through `fmt::runtime`, so the compiler does not check them: each
  // must keep exactly the one placeholder its call fills.
  const char* add_failed;
  const char* trailing_failed;
  const char* drain_failed;
  const char* ended;
  const char* join_timeout;
  const char* join_failed;
  const char* join_ok;
  const char* saver_missing;  // start_channel_tasks without a saver
  const char* finalized;
  const char* no_audio;
  const char* finalize_failed;
};

// Rows are picked by `Channel` value, so their order must follow that enum. The main row leaves
// three texts empty because that channel's missing saver and failed finalisation are reported by
// `init_meeting_folder` and `stop` with lines of their own.
constexpr ChannelTexts kTexts[4] = {
    {"corvane-sv-mix", "Recording saver accumulation task started (save_audio: {})",
     "Failed to add chunk to incremental saver: {}", "Failed to add trailing chunk on shutdown: {}",
     "Failed to drain chunk on shutdown: {}", "Recording saver accumulation task ended",
     "Main accumulation task timed out after 5s — proceeding with finalize", "Main accumulation task panicked: {}",
     "Main accumulation task completed cleanly", "", "Successfully finalized audio: {}", "", ""},
    {"corvane-sv-mic", "Mic channel accumulation task started", "Failed to add chunk to mic saver: {}",
     "Failed to add trailing mic chunk on shutdown: {}", "Failed to drain mic chunk on shutdown: {}",
     "Mic channel accumulation task ended", "Mic accumulation task timed out after 5s — proceeding with finalize",
     "Mic accumulation task panicked: {}", "Mic accumulation task completed cleanly",
     "Mic channel saver not initialized — separate mic recording will be skipped",
     "Successfully finalized mic recording: {}", "Mic channel saver: no audio captured: {}",
     "Mic channel saver: finalize failed: {}"},
    {"corvane-sv-sys", "System channel accumulation task started", "Failed to add chunk to system saver: {}",
     "Failed to add trailing system chunk on shutdown: {}", "Failed to drain system chunk on shutdown: {}",
     "System channel accumulation task ended",
     "System accumulation task timed out after 5s — proceeding with finalize", "System accumulation task panicked: {}",
     "System accumulation task completed cleanly",
     "System channel saver not initialized — separate system recording will be skipped",
     "Successfully finalized system recording: {}", "System channel saver: no audio captured: {}",
     "System channel saver: finalize failed: {}"},
    {"corvane-sv-aec", "Mic post-AEC channel accumulation task started",
     "Failed to add chunk to mic-post-AEC saver (recording continues): {}",
     "Failed to add trailing mic-post-AEC chunk on shutdown: {}", "Failed to drain mic-post-AEC chunk on shutdown: {}",
     "Mic post-AEC channel accumulation task ended",
     "Mic post-AEC accumulation task timed out after 5s - proceeding with finalize",
     "Mic post-AEC accumulation task panicked: {}", "Mic post-AEC accumulation task completed cleanly",
     "Mic post-AEC saver not initialized - post-AEC recording will be skipped (channel mode inactive or AEC unavailable)",
     "Successfully finalized mic post-AEC recording: {}", "Mic post-AEC saver: no audio captured: {}",
     "Mic post-AEC saver: finalize failed: {}"},
};
// The values are array indexes (`kTexts`, `slots`, `tasks`, `kSavedStreams`) and also the channel
// numbers handed out by `save_counters`, so renumbering one means changing all of these together.
enum Channel : std::uint8_t { kMain = 0, kMic = 1, kSystem = 2, kPostAec = 3 };

QueueGauge& gauge_of(int channel) {
  auto& g = queue_gauges();
  switch (channel) {
    case kMain: return g.sv_mixed;
    case kMic: return g.sv_mic;
    case kSystem: return g.sv_sys;
    default: return g.sv_aec;
  }
}

// One channel's saver; the accumulation thread holds `use` while it adds, the stop while it finalises.
struct Slot {
  std::shared_ptr<IncrementalSaver> saver;
  // Timed, so that the drain and the finalisation can give up after `kSaverLockWait` instead of
  // hanging behind a saver that is stuck in a call.
  std::timed_mutex use;
};

// `get` hands out a copy, so the sink is called without the lock held: a slow sink does not block
// `set_notice_sink`, and a sink replaced meanwhile stays valid for the call in progress.
struct NoticeSlot {
  std::mutex mu;
  NoticeSink sink;  // guarded by mu
  NoticeSink get() {
    std::lock_guard lk(mu);
    return sink;
  }
};

// Sends "audio_save_failing" at most once per recording (once a sink is there).
void notify_audio_save_failing(NoticeSlot& slot, std::atomic<bool>& notified) {
  // The sink is checked before the flag is set, so a failure that comes before any sink is
  // installed does not use up the single notice. The atomic exchange lets just one of several
  // failing threads through.
  NoticeSink sink = slot.get();
  if (!sink) return;
  if (notified.exchange(true)) return;
  sink(devices::RecordingNotice{"audio_save_failing", devices::NoticeSeverity::Warn, devices::NoticeTrack::None,
                                kSaveFailingText, std::nullopt});
}

// The answer of one free-space probe thread.
struct ProbeResult {
  // `ready` tells "no answer yet" from "answered, but the free space is unknown", which is `ready`
  // with empty `bytes`.
  std::mutex mu;
  bool ready = false;                  // guarded by mu
  std::optional<std::uint64_t> bytes;  // guarded by mu
};

// The answer is shared by the probe thread and the asking task, so either may end first: a probe
// that returns after the task has gone still writes into live memory.
std::shared_ptr<ProbeResult> spawn_disk_probe(
    const std::function<std::optional<std::uint64_t>(const fs::path&)>& free_space, const fs::path& folder) {
  auto result = std::make_shared<ProbeResult>();
  try {
    // Detached on purpose: a hung volume must not hold up anything that joins.
    std::thread([result, free_space, folder] {
      pthread_setname_np(pthread_self(), "corvane-disk-probe");
      // Asked before the lock is taken: on a slow volume the accumulation thread can still look at
      // `ready` without waiting.
      auto bytes = free_space ? free_space(folder) : std::nullopt;
      std::lock_guard lk(result->mu);
      result->bytes = bytes;
      result->ready = true;
    }).detach();
  } catch (const std::system_error& e) {
    CV_WARN(kLog, "Free-space probe not started: {}", e.what());
    std::lock_guard lk(result->mu);
    // A probe that could not start counts as answered with nothing. Otherwise the task would keep
    // waiting for it and start no other for the rest of the recording.
    result->ready = true;
  }
  return result;
}

// What one accumulation thread works with.
struct TaskInputs {
  int channel = kMain;
  Receiver<PipelineChunk> rx;
  std::shared_ptr<Slot> slot;
  // One flag shared by the threads of all channels; lowering it once asks every one of them to
  // drain and end.
  std::shared_ptr<std::atomic<bool>> keep;
  std::shared_ptr<NoticeSlot> notices;        // none for post-AEC
  std::shared_ptr<std::atomic<bool>> notified;  // none for post-AEC
  // `spawn_task` fills this and `abandon` from the handle it returns, so whoever builds the inputs
  // leaves both unset.
  std::shared_ptr<std::atomic<std::uint64_t>> taken;  // chunks taken so far (the stop watches it for progress)
  std::shared_ptr<std::atomic<bool>> abandon;         // the stop gave up waiting: end now
  bool save_audio = true;
  // Set for the main channel alone, and only with auto-save on and no truth writer; while it is
  // empty no probe is started.
  std::optional<fs::path> probe_folder;
  std::function<std::optional<std::uint64_t>(const fs::path&)> free_space;
  std::function<void(std::optional<std::uint64_t>, const NoticeSink&)> disk_space_check;
};

// Works in two phases: while `keep` is set it locks the saver anew for each chunk, and once the
// flag falls `drain` takes the rest under one lock. It runs entirely on its own thread, so its
// probe fields and the warning flag need no lock.
class AccumulationTask {
 public:
  explicit AccumulationTask(TaskInputs in) : in_(std::move(in)), t_(kTexts[in_.channel]) {}

  // An empty answer from `recv_for` has three meanings, tested in this order: the channel is
  // finished (end), the stop was asked for (drain, then end), or nothing came within 250 ms (go
  // round again). The timeout is what lets an idle thread notice the stop at all.
  void run() {
    if (in_.channel == kMain)
      CV_INFO(kLog, "Recording saver accumulation task started (save_audio: {})", in_.save_audio);
    else
      CV_INFO(kLog, "{}", t_.started);
    for (;;) {
      take_probe_result();
      auto chunk = in_.rx.recv_for(kIdlePoll);
      if (!chunk) {
        if (in_.rx.finished()) break;
        if (!in_.keep->load()) {
          drain(std::nullopt);
          break;
        }
        continue;
      }
      // Counted before the chunk is saved, because `join_task` compares this number across its
      // slices to tell a busy thread from a stuck one.
      ++*in_.taken;
      // Must come before the chunk is moved into `add` or `drain`, since it reads the size of its
      // samples.
      gauge_of(in_.channel).on_take(in_.rx.depth(), chunk->samples.size(), chunk->sample_rate, metrics_clock_ms());
      maybe_start_probe();
      // The stop may have come while this thread waited. The chunk in hand then goes into the
      // drain as its first one, ahead of what is still queued, which keeps the audio in order.
      if (!in_.keep->load()) {
        drain(std::move(*chunk));
        break;
      }
      add(std::move(*chunk));
    }
    CV_INFO(kLog, "{}", t_.ended);
    in_.rx.close();  // later sends fail at the pipeline
  }

 private:
  // Only the main thread is ever started without a saver; `start_channel_task` refuses the other
  // channels. That is why `drain` may use the slot without testing it again.
  bool drops_everything() const { return in_.channel == kMain && (!in_.save_audio || !in_.slot || !in_.slot->saver); }

  // The failed chunk is not tried again and the thread goes on with the next one. Post-AEC has no
  // notice slot, so its failures reach the log only.
  void report(const char* text, const Error& e) {
    CV_ERROR(kLog, fmt::runtime(text), e.message);
    if (in_.notices && in_.notified) notify_audio_save_failing(*in_.notices, *in_.notified);
  }

  // With auto-save off the chunks are still taken and dropped here, so the main queue does not
  // fill up behind a running pipeline.
  void add(PipelineChunk chunk) {
    if (in_.channel == kMain && !in_.save_audio) return;
    if (!in_.slot || !in_.slot->saver) {
      // After a failed folder setup every main chunk ends here, so the line is logged once instead
      // of for each chunk.
      if (!saver_missing_warned_) CV_ERROR(kLog, "Incremental saver not available while accumulating");
      saver_missing_warned_ = true;
      return;
    }
    std::lock_guard lk(in_.slot->use);
    if (auto st = in_.slot->saver->add_chunk(std::move(chunk)); !st) report(t_.add_failed, st.error());
  }

  // The recording is stopping: the chunk in hand, what is queued, and what
  // still comes until the channel closes or stays quiet, all go to the saver
  // under one hold of it.
  void drain(std::optional<PipelineChunk> trailing) {
    if (drops_everything()) return;
    std::unique_lock lk(in_.slot->use, std::defer_lock);
    if (!lk.try_lock_for(kSaverLockWait)) {
      CV_ERROR(kLog, fmt::runtime(t_.drain_failed), "the saver is being finalized");
      return;
    }
    if (trailing) {
      if (auto st = in_.slot->saver->add_chunk(std::move(*trailing)); !st) report(t_.trailing_failed, st.error());
    }
    // `try_recv` comes first so that a backlog is saved without pauses, and the 500 ms wait starts
    // only when the queue is empty. A sender that still delivers every 300 ms would keep this loop
    // going, which is when `abandon` ends it. That flag is seen only between chunks, not inside a
    // blocked `add_chunk`.
    while (!in_.abandon->load()) {
      auto c = in_.rx.try_recv();
      if (!c) c = in_.rx.recv_for(kDrainQuiet);
      if (!c) break;
      ++*in_.taken;
      if (auto st = in_.slot->saver->add_chunk(std::move(*c)); !st) report(t_.drain_failed, st.error());
    }
  }

  void maybe_start_probe() {
    // A pending `probe_` blocks the next one, so a volume that hangs for ten minutes ties up one
    // detached thread and not ten.
    if (in_.channel != kMain || !in_.probe_folder || !in_.disk_space_check || probe_) return;
    auto now = Clock::now();
    if (last_probe_ && now - *last_probe_ < kProbeInterval) return;
    // Noted before the thread is started, so a probe that fails to start also waits the full
    // interval before the next try.
    last_probe_ = now;
    probe_ = spawn_disk_probe(in_.free_space, *in_.probe_folder);
  }

  void take_probe_result() {
    if (!probe_) return;
    std::optional<std::uint64_t> bytes;
    {
      std::lock_guard lk(probe_->mu);
      if (!probe_->ready) return;
      bytes = probe_->bytes;
    }
    // Cleared before the check is called, and the check runs on this accumulation thread without
    // the probe's lock; while it runs, no chunks are taken.
    probe_.reset();
    NoticeSink sink = in_.notices ? in_.notices->get() : NoticeSink();
    in_.disk_space_check(bytes, sink);
  }

  // Must stay declared before `t_`: members are initialised in declaration order, and `t_` looks
  // up its row with `in_.channel`.
  TaskInputs in_;
  const ChannelTexts& t_;
  bool saver_missing_warned_ = false;
  std::optional<Clock::time_point> last_probe_;
  std::shared_ptr<ProbeResult> probe_;
};

// One running accumulation thread and its end.
struct TaskHandle {
  std::thread thread;
  // This and the fields below are shared with the thread rather than owned by the handle, so a
  // detached thread can still count and report its end after the handle was replaced or destroyed.
  std::shared_ptr<std::atomic<std::uint64_t>> taken = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> abandon = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();
  std::shared_ptr<bool> done = std::make_shared<bool>(false);                // guarded by *mu
  std::shared_ptr<std::string> failure = std::make_shared<std::string>();    // guarded by *mu

  // `std::thread` has no join with a time limit, so the thread's last act sets `done` and this
  // waits for that. It returns true at once when the thread has already ended.
  bool wait_for(milliseconds budget) {
    std::unique_lock lk(*mu);
    return cv->wait_for(lk, budget, [&] { return *done; });
  }
};

TaskHandle spawn_task(TaskInputs in) {
  TaskHandle h;
  in.taken = h.taken;
  in.abandon = h.abandon;
  auto mu = h.mu;
  auto cv = h.cv;
  auto done = h.done;
  auto failure = h.failure;
  // Read before the lambda takes `in` by move; the pointer leads into the static table, so it
  // outlives the inputs.
  const char* name = kTexts[in.channel].thread_name;
  h.thread = std::thread([in = std::move(in), mu, cv, done, failure, name]() mutable {
    pthread_setname_np(pthread_self(), name);
    std::string what;
    // An exception leaving a thread's function would end the whole process. It is kept as text for
    // `join_task` instead, where an empty text means a clean end.
    try {
      AccumulationTask(std::move(in)).run();
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown failure";
    }
    std::lock_guard lk(*mu);
    *failure = what;
    *done = true;
    cv->notify_all();
  });
  return h;
}

std::string optional_seconds(std::optional<double> d) {
  return d ? fmt::format("Some({})", *d) : std::string("None");
}

}  // namespace

// The threads get the shared pieces (slots, flags, notice slot) and copies of the callbacks, not a
// pointer to this struct. One that had to be left running therefore does not reach into it after
// the saver is gone.
struct RecordingSaver::Impl {
  RecordingSaverCollaborators c;

  // Set before start; read by start and stop (one caller at a time).
  std::optional<std::string> meeting_id;
  std::optional<fs::path> recordings_folder;
  std::optional<SaverStartSnapshot> snapshot;
  bool truth_writer = false;
  // Set only when auto-save was on and the setup failed. `stop` needs it to tell that case from
  // auto-save being off, since both can leave the main channel without a saver.
  std::optional<std::string> setup_error;

  std::shared_ptr<std::atomic<bool>> keep = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<NoticeSlot> notices = std::make_shared<NoticeSlot>();
  std::shared_ptr<std::atomic<bool>> notified = std::make_shared<std::atomic<bool>>(false);

  std::shared_ptr<Slot> slots[4];
  TaskHandle tasks[4];
  std::optional<Receiver<PipelineChunk>> main_rx;

  // This lock and `seg_mu` are never held together: code that needs both sides copies what it
  // wants under one, releases it and then takes the other. Keep it so, or fix one order for both,
  // to rule out a deadlock.
  mutable std::mutex state_mu;
  // Renamed while recording too: the transcript listener reads it for each update.
  std::optional<std::string> meeting_name;                                  // guarded by state_mu
  std::optional<fs::path> folder;                                           // guarded by state_mu
  std::optional<MeetingMetadata> metadata;                                  // guarded by state_mu
  std::vector<std::pair<std::uint8_t, std::shared_ptr<SaveCounters>>> counters;  // guarded by state_mu

  // The transcript; its lock is held across each pair of file writes.
  std::mutex seg_mu;
  std::vector<HeldTranscriptSegment> segments;  // guarded by seg_mu
  std::unique_ptr<TranscriptFileWriter> files;  // guarded by seg_mu
  // transcripts.json holds every held segment as held: its last write (of
  // the whole list) succeeded. Guarded by seg_mu.
  bool json_current = true;

  IncrementalSaver::Options saver_options() const {
    IncrementalSaver::Options o;
    o.ffmpeg = c.ffmpeg;
    o.ledger = c.ledger;
    return o;
  }

  std::optional<std::string> name_now() const {
    std::lock_guard lk(state_mu);
    return meeting_name;
  }

  std::optional<fs::path> folder_now() const {
    std::lock_guard lk(state_mu);
    return folder;
  }

  TranscriptHeader header() const {
    std::lock_guard lk(state_mu);
    TranscriptHeader h;
    h.meeting_name = meeting_name;
    if (metadata) h.created_at = metadata->created_at;
    return h;
  }

  // Without checkpoints only the folder and its metadata are made, and the slots stay empty.
  // `folder` and `metadata` are published last, so they are set only when everything before them
  // worked.
  Status init_savers(const std::string& name, bool with_checkpoints) {
    fs::path root = recordings_folder ? *recordings_folder
                                      : (c.default_recordings_root ? c.default_recordings_root() : fs::path());
    if (root.empty()) return Error::unavailable("no recordings folder");
    CORVANE_TRY(meeting_folder, create_meeting_folder(root, name, with_checkpoints));
    if (with_checkpoints) {
      struct Open {
        int channel;
        const StreamFiles& files;
        const char* failed;
        const char* opened;
      };
      // Main comes first because its failure ends the setup, while a failure of the others only
      // skips that track. Its texts may be null: it returns before `failed` is used, and `opened`
      // is tested before logging.
      const Open opens[] = {
          {kMain, kMixedStream, nullptr, nullptr},
          {kMic, kMicStream, "Failed to init mic channel saver: {} (will skip separate mic recording)",
           "Mic channel saver initialized"},
          {kSystem, kSystemStream, "Failed to init system channel saver: {} (will skip separate system recording)",
           "System channel saver initialized"},
          {kPostAec, kMicPostAecStream, "Failed to init mic post-AEC channel saver: {} (will skip post-AEC recording)",
           "Mic post-AEC channel saver initialized"},
      };
      for (const auto& o : opens) {
        auto saver = IncrementalSaver::create(meeting_folder, kSampleRate, std::string(o.files.checkpoint_dir),
                                              std::string(o.files.final_file), saver_options());
        if (!saver) {
          if (o.channel == kMain) return saver.error();
          CV_WARN(kLog, fmt::runtime(o.failed), saver.error().message);
          continue;
        }
        {
          // The counters are taken here, while `saver` still owns the object; further down it is
          // moved into the slot.
          std::lock_guard lk(state_mu);
          counters.emplace_back(static_cast<std::uint8_t>(o.channel), (*saver)->counters());
        }
        slots[o.channel] = std::make_shared<Slot>();
        slots[o.channel]->saver = std::move(*saver);
        if (o.opened) CV_INFO(kLog, "{}", o.opened);
      }
      CV_INFO(kLog, "Incremental audio savers initialized for meeting: {}", redacted_title(name));
    } else {
      CV_INFO(kLog, "Skipped incremental audio saver (auto-save disabled)");
    }
    MeetingMetadata m;
    m.meeting_id = meeting_id;
    m.meeting_name = name;
    m.created_at = metadata_now();
    m.audio_file = with_checkpoints ? std::string(kMixedStream.final_file) : std::string();
    if (snapshot) {
      m.session_key = snapshot->session_key;
      m.transcription = snapshot->transcription;
      m.capture = snapshot->capture;
    }
    // If this write fails, `folder` and `metadata` are not set: segments are then held in memory
    // only, and the later metadata updates return early.
    CORVANE_CHECK(write_metadata_file(meeting_folder, m));
    std::lock_guard lk(state_mu);
    folder = meeting_folder;
    metadata = std::move(m);
    return ok_status();
  }

  // Gives back a working sender even when the setup failed, so the capture can run and transcripts
  // are still held. It must run before `start_channel_task`, which looks at the slots filled here.
  // Without a meeting name no folder and no saver are made, and that is not recorded as an error.
  Sender<PipelineChunk> init_meeting_folder(bool auto_save) {
    if (auto_save)
      CV_INFO(kLog, "Initializing incremental audio saver for recording (auto-save ENABLED)");
    else
      CV_INFO(kLog, "Starting recording without audio saving (auto-save DISABLED - transcripts only)");
    auto [tx, rx] = make_channel<PipelineChunk>();
    main_rx = std::move(rx);
    if (auto name = name_now()) {
      auto st = init_savers(*name, auto_save);
      if (st) {
        CV_INFO(kLog, "{}", auto_save ? "Successfully initialized meeting folder with checkpoints"
                                      : "Successfully initialized meeting folder (transcripts only)");
      } else {
        CV_ERROR(kLog, "Failed to initialize meeting folder: {}", st.error().message);
        if (auto_save) {
          // No saver exists to count a failure, so this entry for channel 0 makes `save_counters`
          // show that the audio is not being saved.
          auto placeholder = std::make_shared<SaveCounters>(kSampleRate, 0);
          placeholder->save_failed = true;
          std::lock_guard lk(state_mu);
          counters.emplace_back(0, placeholder);
          setup_error = st.error().message;
        }
      }
    }
    if (!slots[kMain]) slots[kMain] = std::make_shared<Slot>();  // a main task without a saver drops its chunks
    TaskInputs in;
    in.channel = kMain;
    in.rx = std::move(*main_rx);
    main_rx.reset();
    in.slot = slots[kMain];
    in.keep = keep;
    in.notices = notices;
    in.notified = notified;
    in.save_audio = auto_save;
    if (auto_save && !truth_writer) in.probe_folder = folder_now();
    in.free_space = c.free_space ? c.free_space : free_space_at_path;
    in.disk_space_check = c.disk_space_check;
    replace_task(kMain, spawn_task(std::move(in)));
    // Set before the sender is handed out, so no chunk can reach a thread while the flag still
    // says stop. The other channels' threads are started after this and share the flag.
    keep->store(true);
    return tx;
  }

  void replace_task(int channel, TaskHandle h) {
    // Assigning over a `std::thread` that is still joinable would terminate the process, so the
    // old one is detached first.
    if (tasks[channel].thread.joinable()) tasks[channel].thread.detach();  // an earlier start's task runs on alone
    tasks[channel] = std::move(h);
  }

  Sender<PipelineChunk> start_channel_task(int channel) {
    if (!slots[channel] || !slots[channel]->saver) {
      if (channel == kPostAec)
        CV_DEBUG(kLog, "{}", kTexts[channel].saver_missing);
      else
        CV_WARN(kLog, "{}", kTexts[channel].saver_missing);
      // An empty sender tells the pipeline that this channel has no taker; no thread is started
      // for it.
      return {};
    }
    auto [tx, rx] = make_channel<PipelineChunk>();
    TaskInputs in;
    in.channel = channel;
    in.rx = std::move(rx);
    in.slot = slots[channel];
    in.keep = keep;
    if (channel != kPostAec) {
      in.notices = notices;
      in.notified = notified;
    }
    replace_task(channel, spawn_task(std::move(in)));
    return tx;
  }

  // Waits for one accumulation thread: in slices while it keeps taking
  // chunks (a backlog being saved), up to a cap. One that stopped moving is
  // unblocked and, if it still does not end, left to finish on its own.
  void join_task(int channel) {
    // A handle that is not joinable was never started or has already been joined or detached, so
    // calling this again costs nothing. Otherwise progress decides: if `taken` goes from 400 to
    // 520 within a slice, another slice is given; if it stays at 520, the saver is interrupted. A
    // thread that takes nothing at all is waited for about 15 s: one slice, one after the
    // interrupt and one after `abandon`.
    TaskHandle& h = tasks[channel];
    if (!h.thread.joinable()) return;
    const ChannelTexts& t = kTexts[channel];
    auto give_up_at = Clock::now() + kTaskDrainCap;
    bool ended = false;
    for (;;) {
      std::uint64_t before = h.taken->load();
      if ((ended = h.wait_for(kTaskJoinBudget))) break;
      if (h.taken->load() == before || Clock::now() >= give_up_at) break;
    }
    if (!ended) {
      CV_WARN(kLog, "{}", t.join_timeout);
      // A thread stuck on its encoder is freed; from now on its saver only
      // keeps the audio (the finalisation encodes it), so it drains quickly.
      if (slots[channel] && slots[channel]->saver) slots[channel]->saver->interrupt();
      // The cap starts anew, because a thread that has just been freed may still have its whole
      // backlog ahead of it.
      give_up_at = Clock::now() + kTaskDrainCap;
      for (;;) {
        std::uint64_t before = h.taken->load();
        if ((ended = h.wait_for(kTaskJoinBudget))) break;
        if (h.taken->load() == before || Clock::now() >= give_up_at) break;
      }
    }
    if (!ended) {
      h.abandon->store(true);
      if (!h.wait_for(kTaskJoinBudget)) {
        CV_WARN(kLog, "{}: left to end on its own", t.thread_name);
        // A joinable thread must not be destroyed, so it is let go here. It keeps its slot alive
        // through its own pointer, and `finalize_slot` may then have to wait for the lock it
        // holds.
        h.thread.detach();
        return;
      }
    }
    h.thread.join();
    std::string failure;
    {
      std::lock_guard lk(*h.mu);
      failure = *h.failure;
    }
    if (!failure.empty())
      CV_WARN(kLog, fmt::runtime(t.join_failed), failure);
    else
      CV_INFO(kLog, "{}", t.join_ok);
  }

  // The caller must have checked that the slot has a saver. Holding the lock for the whole
  // finalisation keeps a thread that was left running from adding chunks in the middle of it.
  Result<fs::path> finalize_slot(int channel) {
    auto& slot = *slots[channel];
    std::unique_lock lk(slot.use, std::defer_lock);
    if (!lk.try_lock_for(kSaverLockWait)) {
      // Marked on the counters as well, so that readers of `save_counters` see the failure and not
      // just the caller of the stop.
      slot.saver->counters()->save_failed = true;
      return Error::timed_out("the saver was still in use");
    }
    return slot.saver->finalize();
  }

  // transcripts.json from the held segments; its error as it is.
  Status write_transcripts_json(const fs::path& f) {
    // Makes the writer when no segment ever came, so an empty meeting gets its transcripts.json
    // too. With no single change to name, the writer is passed none.
    std::lock_guard lk(seg_mu);
    if (!files) files = std::make_unique<TranscriptFileWriter>(f);
    CV_DEBUG(kLog, "Writing {} transcript segments to JSON", segments.size());
    Status json = files->write_json(segments, std::nullopt);
    json_current = json.ok();
    if (json) CV_INFO(kLog, "Successfully wrote transcripts.json with {} segments", segments.size());
    return json;
  }

  // transcripts.txt after transcripts.json was written; a failure is only logged.
  void write_transcripts_txt(const TranscriptHeader& h) {
    // Relies on `write_transcripts_json` having run before, since that call creates `files` when
    // it is missing.
    std::lock_guard lk(seg_mu);
    if (auto txt = files->write_txt(h, segments, std::nullopt); !txt)
      CV_WARN(kLog, "Failed to write final transcripts.txt: {}", txt.error().message);
  }

  // The stop's final transcripts beside the audio: transcripts.json must be
  // there afterwards, or the stop reports it.
  Status write_final_transcripts() {
    auto f = folder_now();
    // Without a folder there is nowhere to write, and that counts as success here; the segments
    // remain available from `transcript_segments`.
    if (!f) return ok_status();
    TranscriptHeader h = header();
    if (auto json = write_transcripts_json(*f); !json) {
      CV_ERROR(kLog, "Failed to write final transcripts: {}", json.error().message);
      return Error::io("Failed to save transcripts: " + json.error().message);
    }
    fs::path file = *f / kTranscriptsJson;
    std::error_code ec;
    // The error code form does not throw, and a path that cannot be examined counts as missing, so
    // the stop reports it.
    if (!fs::exists(file, ec)) {
      CV_ERROR(kLog, "Transcript file was not created at: {}", redact_path_for_log(file));
      return Error::io("Transcript file verification failed");
    }
    CV_INFO(kLog, "Transcripts saved and verified at: {}", redact_path_for_log(file));
    write_transcripts_txt(h);
    return ok_status();
  }

  // The recording's length when the caller does not know it: where the
  // last segment of the list ends.
  std::optional<double> final_duration_seconds(std::optional<double> given) {
    // A given length wins, even 0. Otherwise the last segment in list order counts, not the one
    // that ends latest: ends of 12.0 and 30.5 give 30.5, and a later correction of the first
    // segment leaves its place in the list unchanged.
    if (given) return given;
    std::lock_guard lk(seg_mu);
    if (segments.empty()) return std::nullopt;
    return segments.back().audio_end_time;
  }

  Status complete_metadata(std::optional<std::string> mic, std::optional<std::string> system,
                           std::optional<std::string> post_aec, std::optional<double> duration) {
    bool word_timings = false;
    {
      std::lock_guard lk(seg_mu);
      // One held segment with words is enough to make this true for the whole meeting.
      word_timings = std::any_of(segments.begin(), segments.end(),
                                 [](const HeldTranscriptSegment& s) { return s.words && !s.words->empty(); });
    }
    std::optional<fs::path> f;
    std::optional<MeetingMetadata> m;
    {
      std::lock_guard lk(state_mu);
      f = folder;
      m = metadata;
    }
    if (!f || !m) return ok_status();
    // Changes only the copy `m`. The held metadata keeps its earlier status, and the two
    // `update_metadata_` methods write that held one, so they belong before this call.
    if (m->transcription) m->transcription->word_timings = word_timings;
    m->status = "completed";
    m->completed_at = metadata_now();
    m->audio_mic_file = std::move(mic);
    m->audio_system_file = std::move(system);
    m->audio_mic_post_aec_file = std::move(post_aec);
    m->duration_seconds = final_duration_seconds(duration);
    if (auto st = write_metadata_file(*f, *m); !st) {
      CV_ERROR(kLog, "Failed to update metadata to completed: {}", st.error().message);
      return Error::io("Failed to update metadata: " + st.error().message);
    }
    CV_INFO(kLog, "Metadata updated with duration: {}s", optional_seconds(m->duration_seconds));
    return ok_status();
  }

  void emit_saved(const fs::path& audio) {
    if (!c.events) return;
    auto f = folder_now();
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["audio_file"] = audio.string();
    // A missing folder or name becomes JSON null, so the keys are there in every event.
    payload["meeting_folder"] = f ? nlohmann::ordered_json(f->string()) : nlohmann::ordered_json();
    auto name = name_now();
    payload["meeting_name"] = name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json();
    payload["transcript_file"] = f ? nlohmann::ordered_json((*f / kTranscriptsJson).string()) : nlohmann::ordered_json();
    if (auto sent = c.events->deliver("recording-saved", payload); !sent)
      CV_WARN(kLog, "Failed to emit recording-saved event: {}", sent.error().message);
  }

  void notify_transcripts_failed(const std::string& error) {
    NoticeSink sink = notices->get();
    if (!sink) return;
    sink(devices::RecordingNotice{"transcript_save_failed", devices::NoticeSeverity::Error,
                                  devices::NoticeTrack::None, kTranscriptFailingText, error});
  }

  void end_tasks() {
    // The flag falls before the first join, so all channels drain at the same time while they are
    // waited for one after another.
    keep->store(false);
    for (int ch : {kMain, kMic, kSystem, kPostAec}) join_task(ch);
  }
};

RecordingSaver::RecordingSaver(RecordingSaverCollaborators collaborators) : impl_(std::make_shared<Impl>()) {
  impl_->c = std::move(collaborators);
}

// After `stop` there is nothing left to join. When `start` failed or `stop` was not called, the
// threads end here, but no saver is finalised and the metadata is not completed.
RecordingSaver::~RecordingSaver() { impl_->end_tasks(); }

// A name must be there before `start`, or no folder is made. A later change shows in the text
// transcript's header and in the saved event, while the folder and the name in metadata.json stay
// as they were at the start.
void RecordingSaver::set_meeting_name(std::string name) {
  std::lock_guard lk(impl_->state_mu);
  impl_->meeting_name = std::move(name);
}
void RecordingSaver::set_recordings_folder(fs::path folder) { impl_->recordings_folder = std::move(folder); }
void RecordingSaver::set_meeting_id(std::string id) { impl_->meeting_id = std::move(id); }
void RecordingSaver::set_notice_sink(NoticeSink sink) {
  std::lock_guard lk(impl_->notices->mu);
  impl_->notices->sink = std::move(sink);
}
void RecordingSaver::set_start_snapshot(SaverStartSnapshot snapshot) {
  // Read before `snapshot` is moved away on the next line.
  impl_->truth_writer = snapshot.truth_writer;
  impl_->snapshot = std::move(snapshot);
}

std::optional<fs::path> RecordingSaver::meeting_folder() const { return impl_->folder_now(); }

// The pointers are shared, so a reader sees the counts move and may keep them after the saver is
// gone. A channel whose saver could not be opened is absent: with the mic failing, the numbers are
// 0, 2 and 3.
std::vector<std::pair<std::uint8_t, std::shared_ptr<SaveCounters>>> RecordingSaver::save_counters() const {
  std::lock_guard lk(impl_->state_mu);
  return impl_->counters;
}

std::vector<int> RecordingSaver::encoder_pids() const {
  std::vector<int> out;
  for (const auto& s : impl_->slots)
    if (s && s->saver)
      if (auto pid = s->saver->encoder_pid()) out.push_back(*pid);
  return out;
}

// The main channel goes first because it creates the savers the other three look for, and the
// pipeline goes last, when each sender has its thread behind it. The speech receiver is the one
// channel end not served here and goes to the caller.
Result<Receiver<PipelineChunk>> RecordingSaver::start(std::optional<std::string> mic_device,
                                                      std::optional<std::string> system_device, bool auto_save) {
  Impl& d = *impl_;
  auto [speech_tx, speech_rx] = make_channel<PipelineChunk>();
  SaverPipelineStart ps;
  ps.sample_rate = kSampleRate;
  ps.channels.speech = std::move(speech_tx);
  ps.channels.mixed = d.init_meeting_folder(auto_save);
  ps.channels.mic = d.start_channel_task(kMic);
  ps.channels.system = d.start_channel_task(kSystem);
  ps.channels.mic_post_aec = d.start_channel_task(kPostAec);
  if (d.c.begin_recording) {
    if (auto st = d.c.begin_recording(); !st) {
      // The threads are told to end but not joined here; `stop` or the destructor does that.
      d.keep->store(false);
      return st.error();  // `ps` goes with its senders: every channel closes and the threads end
    }
  }
  auto device = [](const std::optional<std::string>& name, const char* none) {
    if (!name) return std::pair<std::string, devices::ConnectionType>(none, devices::detect_device_type("", 512, kSampleRate));
    return std::pair<std::string, devices::ConnectionType>(*name, devices::detect_device_type(*name, 512, kSampleRate));
  };
  std::tie(ps.mic_name, ps.mic_kind) = device(mic_device, "No Microphone");
  std::tie(ps.system_name, ps.system_kind) = device(system_device, "No System Audio");
  // Takes the names as given, so a missing device stays empty in metadata.json instead of
  // appearing there as "No Microphone".
  update_metadata_devices(mic_device, system_device);
  if (!d.c.start_pipeline) {
    d.keep->store(false);
    return Error::unavailable("no capture pipeline to start");
  }
  if (auto st = d.c.start_pipeline(std::move(ps)); !st) {
    d.keep->store(false);
    return st.error();
  }
  return std::move(speech_rx);
}

void RecordingSaver::update_metadata_devices(std::optional<std::string> microphone,
                                             std::optional<std::string> system_audio) {
  std::optional<fs::path> folder;
  std::optional<MeetingMetadata> copy;
  {
    std::lock_guard lk(impl_->state_mu);
    if (!impl_->metadata) return;
    impl_->metadata->devices.microphone = std::move(microphone);
    impl_->metadata->devices.system_audio = std::move(system_audio);
    folder = impl_->folder;
    // Copied under the lock and written after it is released, so a slow disk does not hold up
    // those who read the name or the folder.
    copy = impl_->metadata;
  }
  if (!folder) return;
  if (auto st = write_metadata_file(*folder, *copy); !st)
    CV_WARN(kLog, "Failed to update metadata with device info: {}", st.error().message);
}

void RecordingSaver::update_metadata_live_transcription(bool running) {
  std::optional<fs::path> folder;
  std::optional<MeetingMetadata> copy;
  {
    std::lock_guard lk(impl_->state_mu);
    // An unchanged state returns early, so repeated calls do not rewrite the file.
    if (!impl_->metadata || !impl_->metadata->capture || impl_->metadata->capture->live_transcription == running) return;
    impl_->metadata->capture->live_transcription = running;
    folder = impl_->folder;
    copy = impl_->metadata;
  }
  if (!folder) return;
  if (auto st = write_metadata_file(*folder, *copy); !st)
    CV_WARN(kLog, "Failed to update metadata with the live transcription state: {}", st.error().message);
}

void RecordingSaver::add_segment(HeldTranscriptSegment segment) {
  Impl& d = *impl_;
  // The folder and header are read before `seg_mu` is taken, which keeps the two locks apart.
  auto folder = d.folder_now();
  TranscriptHeader header = d.header();
  std::lock_guard lk(d.seg_mu);
  TranscriptFileWriter::Change change;
  // A segment sent again under the same `sequence_id` replaces the held one in its place. With
  // three held, an update of the second gives index 1 and not appended; a new number gives index 3
  // and appended.
  auto it = std::find_if(d.segments.begin(), d.segments.end(),
                         [&](const HeldTranscriptSegment& s) { return s.sequence_id == segment.sequence_id; });
  // Kept for the log lines, because `segment` is moved from before they are written.
  std::string id = segment.id;
  std::uint64_t seq = segment.sequence_id;
  if (it != d.segments.end()) {
    *it = std::move(segment);
    change.index = static_cast<std::size_t>(it - d.segments.begin());
    CV_DEBUG(kLog, "Updated transcript segment {} (seq: {}) - total segments: {}", id, seq, d.segments.size());
  } else {
    d.segments.push_back(std::move(segment));
    change.appended = true;
    change.index = d.segments.size() - 1;
    CV_DEBUG(kLog, "Added new transcript segment {} (seq: {}) - total segments: {}", id, seq, d.segments.size());
  }
  if (!folder) {
    d.json_current = false;  // no file holds it: the held list is the only copy
    return;
  }
  if (!d.files) d.files = std::make_unique<TranscriptFileWriter>(*folder);
  CV_DEBUG(kLog, "Writing {} transcript segments to JSON", d.segments.size());
  auto written = d.files->write_json(d.segments, change);
  // A failed write is made good by the next one that succeeds, since the full list is passed each
  // time. The text file is tried either way and has no say in this flag.
  d.json_current = written.ok();
  if (auto& st = written; !st) {
    CV_ERROR(kLog, "Failed to durably write transcript file to {}: {}", redact_path_for_log(*folder / kTranscriptsJson),
             st.error().message);
    CV_WARN(kLog, "Failed to write incremental transcript update: {}", st.error().message);
  } else {
    CV_INFO(kLog, "Successfully wrote transcripts.json with {} segments", d.segments.size());
  }
  if (auto st = d.files->write_txt(header, d.segments, change); !st)
    CV_WARN(kLog, "Failed to write incremental transcript txt: {}", st.error().message);
}

std::vector<HeldTranscriptSegment> RecordingSaver::transcript_segments() const {
  std::lock_guard lk(impl_->seg_mu);
  return impl_->segments;
}

bool RecordingSaver::transcripts_file_current() const {
  std::lock_guard lk(impl_->seg_mu);
  // An empty list counts as current whatever the last write did, because there is nothing a file
  // could lack.
  return impl_->json_current || impl_->segments.empty();
}

// Gives the path of the mixed audio, or nothing when auto-save was off. Any failure of the main
// audio, the transcripts or the final metadata comes back as an error, while a failed side track
// only goes missing from the metadata.
Result<std::optional<std::string>> RecordingSaver::stop(std::optional<double> duration_seconds) {
  Impl& d = *impl_;
  CV_INFO(kLog, "Stopping recording saver");
  d.end_tasks();

  bool main_saver = d.slots[kMain] && d.slots[kMain]->saver;
  if (!main_saver) {
    // Without audio the transcript files are written as they are, with no
    // check afterwards; a failure is only logged.
    if (auto f = d.folder_now()) {
      TranscriptHeader h = d.header();
      if (auto json = d.write_transcripts_json(*f); !json)
        CV_ERROR(kLog, "Final transcripts not saved (auto-save off): {}", json.error().message);
      else
        d.write_transcripts_txt(h);
    }
    if (d.setup_error) return Error::io("audio not saved: the recordings folder could not be created");
    CV_INFO(kLog, "No audio saver initialized (auto-save was disabled) - skipping audio finalization");
    CV_INFO(kLog, "Transcripts and metadata already saved incrementally");
    // The meeting is over even without audio: its folder must not read as interrupted.
    if (auto st = d.complete_metadata(std::nullopt, std::nullopt, std::nullopt, duration_seconds); !st)
      CV_ERROR(kLog, "{}", st.error().message);
    return std::optional<std::string>();
  }

  // The outcome is kept and looked at only after the audio is finalised, so a failed transcript
  // write does not cost the meeting its audio.
  Status transcripts = d.write_final_transcripts();
  std::optional<std::string> track_files[4];
  for (int ch : {kMic, kSystem, kPostAec}) {
    if (!d.slots[ch] || !d.slots[ch]->saver) continue;
    const ChannelTexts& t = kTexts[ch];
    auto r = d.finalize_slot(ch);
    if (r) {
      CV_INFO(kLog, fmt::runtime(t.finalized), redact_path_for_log(*r));
      // Only the file name is recorded, not its path. The entry stays empty for a track that was
      // skipped, had no audio or failed.
      track_files[ch] = std::string(kSavedStreams[ch].final_file);
    } else if (r.error().message.find("No audio checkpoints") != std::string::npos) {
      CV_DEBUG(kLog, fmt::runtime(t.no_audio), r.error().message);
    } else {
      CV_WARN(kLog, fmt::runtime(t.finalize_failed), r.error().message);
    }
  }
  auto audio = d.finalize_slot(kMain);
  if (!audio) {
    CV_ERROR(kLog, "Failed to finalize incremental saver: {}", audio.error().message);
    // Returns before `complete_metadata`, so metadata.json does not call this meeting completed.
    return Error::io("Failed to finalize audio: " + audio.error().message);
  }
  CV_INFO(kLog, "Successfully finalized audio: {}", redact_path_for_log(*audio));

  // The audio is final whatever happened to the transcripts: the meeting is
  // complete, and a transcript failure is reported rather than leaving the
  // folder looking interrupted.
  Status meta = d.complete_metadata(track_files[kMic], track_files[kSystem], track_files[kPostAec], duration_seconds);
  if (!transcripts) {
    d.notify_transcripts_failed(transcripts.error().message);
    return transcripts.error();
  }
  // The saved event goes out only when audio, transcripts and metadata all succeeded, so its
  // receivers can count on the files it names.
  if (!meta) return meta.error();
  d.emit_saved(*audio);
  return std::optional<std::string>(audio->string());
}

}  // namespace corvane::audio::persistence
