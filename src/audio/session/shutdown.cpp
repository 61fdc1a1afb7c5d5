// The recording's staged shutdown (shutdown_recording) and its side tasks:
// the drain's progress ticker and the meeting-end report.
#include <algorithm>
#include <nlohmann/json.hpp>

#include <future>

#include "audio/capture/chunk.hpp"
#include "audio/devices/recording_notices.hpp"
#include "audio/persistence/folder_audio.hpp"
#include "audio/persistence/queue_monitor.hpp"
#include "audio/persistence/rebuild.hpp"
#include "audio/persistence/save_ledger.hpp"
#include "audio/persistence/transcript_gap.hpp"
#include "audio/persistence/transcript_files.hpp"
#include "audio/persistence/truth_release.hpp"
#include "audio/persistence/truth_writer.hpp"
#include "audio/session/abandoned_tasks.hpp"
#include "audio/session/commands.hpp"
#include "audio/session/flows.hpp"
#include "audio/session/notices.hpp"
#include "audio/session/owner.hpp"
#include "audio/session/recording_manager.hpp"
#include "audio/session/recording_state.hpp"
#include "audio/session/session_record.hpp"
#include "audio/session/start_devices.hpp"
#include "audio/session/stop_phase.hpp"
#include "audio/transcription/task.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/time_format.hpp"
#include "database/finalize.hpp"
#include "audio/recordings/deletion.hpp"
#include "database/launch_services.hpp"
#include "database/repositories/meeting.hpp"

namespace corvane::audio::session {

namespace {
constexpr const char* kLog = "app_lib::audio::recording_commands";
constexpr const char* kManagerLog = "app_lib::audio::recording_manager";
constexpr const char* kPipelineLog = "app_lib::audio::pipeline";
constexpr const char* kMonitorLog = "app_lib::audio::device_monitor";

using std::chrono::milliseconds;

constexpr const char* kNothingRecordedText =
    "Nothing was recorded: the recording ended before any sound arrived, so no meeting was kept.";

// True when the recording holds nothing at all: no sound reached any of its
// savers, no speech went to the transcription, and its folder holds no
// audio (nor a truth track): a stop, or the program's exit, right after the
// start.
bool nothing_recorded(const RecordingManager& manager, bool speech_transcribed, const std::optional<fs::path>& folder) {
  if (!manager.transcript_segments().empty() || speech_transcribed) return false;
  if (folder && persistence::folder_has_audio(*folder)) return false;
  const auto report = persistence::latest_reliability_report();
  return report && std::all_of(report->tracks.begin(), report->tracks.end(),
                               [](const persistence::TrackReliability& t) { return t.received == 0; });
}

// What the user is told when the library did not take the meeting at the
// stop: why, and what keeps it.
std::string library_word(const database::StopFinalizeReport& r) {
  if (r.unrecorded)
    return fmt::format("Corvane couldn't add this meeting to the library ({}), nor keep a note to add it later. The "
                       "recording and its transcript are in the meeting's folder.",
                       r.error);
  if (r.busy)
    return "Corvane couldn't add this meeting to the library: another program is holding the database. The "
           "recording and its transcript are safe in the meeting's folder, and the meeting is added as soon as the "
           "database is free.";
  if (r.full)
    return "Corvane couldn't add this meeting to the library: the disk that holds the library is full. The recording "
           "and its transcript are safe in the meeting's folder, and the meeting is added once there is room again, "
           "at the latest at the next start.";
  return fmt::format("Corvane couldn't add this meeting to the library ({}). The recording and its transcript are "
                     "safe in the meeting's folder, and the meeting is added at the latest at the next start.",
                     r.error);
}

// What the stop did for the raw tracks of a meeting that had no folder at
// its end: made it again, made one for the first time, or could not.
enum class FolderRemade { No, Again, New, Failed };

// What the user is told of the audio of such a meeting.
std::optional<std::string> audio_kept_word(FolderRemade r, const std::string& error) {
  switch (r) {
    case FolderRemade::No:
      return std::nullopt;
    case FolderRemade::Again:
      return std::string(
          "This meeting's folder was gone when the recording stopped. Corvane made it again and rebuilds the "
          "meeting's audio there from the recording's raw tracks.");
    case FolderRemade::New:
      return std::string(
          "Corvane could not make a folder for this meeting when the recording started. It made one now and rebuilds "
          "the meeting's audio there from the recording's raw tracks.");
    case FolderRemade::Failed:
      return fmt::format(
          "Corvane could not make a folder for this meeting in the recordings folder ({}). The recording's raw "
          "tracks are kept in Corvane's data folder, and the next start rebuilds the meeting's audio from them into "
          "a new folder.",
          error);
  }
  return std::nullopt;
}

std::int64_t whole_seconds(milliseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

std::string rfc3339_now() {
  return format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                            "+00:00");
}

// Emits "recording-shutdown-progress" every tick while the drain runs.
class ProgressTicker {
 public:
  ProgressTicker(std::shared_ptr<EventSink> events, milliseconds tick) : events_(std::move(events)) {
    thread_ = std::thread([this, tick] {
      const auto start = std::chrono::steady_clock::now();
      std::unique_lock lk(mu_);
      while (!cv_.wait_for(lk, tick, [this] { return done_; })) {
        const auto secs = whole_seconds(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start));
        lk.unlock();
        // A tick that is not delivered is dropped; the next one comes.
        if (events_)
          events_->emit("recording-shutdown-progress",
                        {{"detailed", true},
                         {"elapsed_seconds", secs},
                         {"message", fmt::format("Processing transcripts... ({}s elapsed)", secs)},
                         {"progress", 40},
                         {"stage", "processing_transcripts"}});
        lk.lock();
      }
    });
  }
  ~ProgressTicker() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::shared_ptr<EventSink> events_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  std::thread thread_;
};

// Runs `fn` on a thread of `tasks` and waits at most `budget` for it. The
// value, or none when the budget ran out (the thread then finishes on its own).
template <class T>
std::optional<T> run_bounded(TaskGroup& tasks, milliseconds budget, std::function<T()> fn) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  tasks.spawn([promise, fn = std::move(fn)] {
    try {
      promise->set_value(fn());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (future.wait_for(budget) != std::future_status::ready) return std::nullopt;
  return future.get();
}
}  // namespace

struct RecordingFlows::DrainOutcome {
  bool had_task = false;
  // The speech segments the task had finished when the drain ended.
  std::uint64_t completed = 0;
  // What stayed untranscribed: the stretches whose transcription failed
  // (reason "transcription_failed"), then what the drain did not reach.
  std::vector<persistence::TranscriptGap> failed_gaps;
  std::optional<persistence::TranscriptGap> gap;
  // The drain ended early and the task still runs (its worker may be inside
  // the engine): the stop went on without it.
  bool task_left_running = false;
};

// The transcript file could not be written: what the stop kept of the
// transcript, in the log and to the user.
void RecordingFlows::report_transcript_kept(const std::optional<database::StopFinalizeReport>& finalized,
                                            std::size_t held, bool core_finalize) {
  if (finalized && finalized->skipped) return;  // deleted meanwhile
  if (!core_finalize) {
    // On this path the window's own save stores the transcript.
    CV_WARN(kLog, "[STOP] transcripts.json was not written; the window's save holds the {} transcript segments", held);
    return;
  }
  devices::RecordingNotice notice;
  notice.track = devices::NoticeTrack::None;
  if (finalized && finalized->rows_written) {
    CV_WARN(kLog, "[STOP] transcripts.json was not written; the {} transcript segments held in memory are kept in the "
            "library ({} rows added)", held, finalized->inserted);
    notice.code = "transcript_kept_in_library";
    notice.severity = devices::NoticeSeverity::Warn;
    notice.reason = fmt::format(
        "Corvane couldn't write this meeting's transcript to its folder. All {} segments are kept in the library.", held);
  } else {
    CV_ERROR(kLog, "[STOP] transcripts.json was not written and the library did not take the transcript: {} segments "
             "are only in the window's copy", held);
    notice.code = "transcript_not_saved";
    notice.severity = devices::NoticeSeverity::Error;
    notice.reason = "Corvane couldn't save this meeting's transcript to its folder or to the library.";
  }
  if (s_->events) emit_recording_notice(*s_->events, notice);
}

void RecordingFlows::report_library_refusal(std::shared_ptr<database::Pool> pool,
                                            const database::StopFinalizeReport& finalized,
                                            std::vector<database::TranscriptSegment> held) {
  devices::RecordingNotice notice;
  notice.code = finalized.pending ? "meeting_library_pending" : "meeting_not_in_library";
  notice.severity = finalized.pending ? devices::NoticeSeverity::Warn : devices::NoticeSeverity::Error;
  notice.track = devices::NoticeTrack::None;
  notice.reason = library_word(finalized);
  if (s_->events) emit_recording_notice(*s_->events, notice);
  if (!finalized.pending) return;
  const database::LaunchServices services = d_.launch ? *d_.launch : database::LaunchServices{};
  const auto every = d_.budgets.pending_finalize_retry;
  tasks_.spawn([this, pool = std::move(pool), pending = *finalized.pending, held = std::move(held), services, every] {
    while (tasks_.wait_for(every)) {
      if (database::finalize_pending_meeting(pool, pending, services, held)) {
        CV_INFO(kLog, "[STOP] meeting {} reached the library after the stop", pending.meeting_id);
        return;
      }
    }
    CV_INFO(kLog, "[STOP] meeting {} still waits for the library; the next launch finalises it", pending.meeting_id);
  });
}

void RecordingFlows::rebuild_after_stop(std::shared_ptr<database::Pool> pool, std::string meeting_id) {
  if (!d_.local_data_dir) return;
  const fs::path root = d_.recordings_root ? d_.recordings_root() : fs::path();
  const database::LaunchServices launch = d_.launch ? *d_.launch : database::LaunchServices{};
  const fs::path data = *d_.local_data_dir;
  std::weak_ptr<EventSink> events = s_->events;
  // Beside the launch's rebuilds: the exit gives them a bounded time to end.
  database::start_audio_rebuild("after the stop", [pool = std::move(pool), meeting_id = std::move(meeting_id), root,
                                                   data, launch, events] {
    const auto rebuilt = [events](const std::string& id) {
      if (auto sink = events.lock()) persistence::announce_rebuilt_meeting(*sink, id);
    };
    return persistence::rebuild_interrupted_meeting(pool, root, data, launch, meeting_id, rebuilt);
  });
}

void RecordingFlows::forget_empty_meeting(const std::optional<std::string>& meeting_id,
                                          const std::optional<fs::path>& folder) {
  if (meeting_id) {
    auto pool = d_.database ? d_.database() : nullptr;
    if (!pool) {
      CV_WARN(kLog, "[STOP] the row of {}, which recorded nothing, stays: the meeting database is not open", *meeting_id);
      return;
    }
    if (auto deleted = database::meetings::delete_meeting(pool, *meeting_id); !deleted) {
      CV_WARN(kLog, "[STOP] the row of {}, which recorded nothing, stays: {}", *meeting_id, deleted.error().text());
      return;
    }
  }
  if (!folder) return;
  const fs::path root = d_.recordings_root ? d_.recordings_root() : fs::path();
  if (auto removed = recordings::delete_meeting_folder_explicit(*folder, root, meeting_id.value_or("")); !removed)
    CV_WARN(kLog, "[STOP] the folder {} of a recording that recorded nothing stays: {}", redact_path_for_log(*folder),
            removed.error().message);
  else
    CV_INFO(kLog, "[STOP] removed the folder {} of a recording that recorded nothing", redact_path_for_log(*folder));
}

void RecordingFlows::emit_progress(std::string_view stage, std::string_view message, int progress) {
  emit("recording-shutdown-progress", {{"message", message}, {"progress", progress}, {"stage", stage}});
}

RecordingFlows::DrainOutcome RecordingFlows::drain_transcription(bool pipeline_left_running) {
  DrainOutcome out;
  std::shared_ptr<transcription::TranscriptionTask> task;
  std::shared_ptr<UntranscribedTally> tally;
  {
    std::lock_guard lk(task_mu_);
    task = std::exchange(task_, nullptr);
    tally = std::exchange(tally_, nullptr);
  }
  if (!tally) tally = std::make_shared<UntranscribedTally>(s_->session);
  if (!task) {
    CV_INFO(kLog, "No transcription task found to wait for");
    return out;
  }
  out.had_task = true;
  const auto minimum = pipeline_left_running ? d_.budgets.drain_after_stuck_pipeline : d_.budgets.drain_minimum;
  const std::uint64_t chunks = task->queued();
  const auto budget =
      std::max(d_.budgets.drain_per_chunk * static_cast<std::int64_t>(std::min<std::uint64_t>(chunks, 1u << 20)), minimum);
  transcription::DrainResult r;
  {
    ProgressTicker ticker(s_->events, d_.budgets.progress_tick);
    r = transcription::drain_transcription(
        *task, [tally](std::uint64_t n) { tally->add(n); }, d_.budgets.drain_per_chunk, minimum);
  }
  out.completed = r.completed;
  // Read before the task may be abandoned: what failed among the segments
  // the drain saw finished (the rest are the drain's own gap).
  for (const auto& f : task->untranscribed_stretches(r.completed))
    out.failed_gaps.push_back(
        persistence::log_transcript_gap(f.start_s, f.end_s, f.speech_s, f.chunks, persistence::kGapTranscriptionFailed));
  std::optional<std::string> reason;
  switch (r.end) {
    case transcription::DrainResult::End::Finished:
      CV_INFO(kLog, "Transcription task completed (see worker accounting log for emitted vs completed)");
      break;
    case transcription::DrainResult::End::TimedOut:
      CV_ERROR(kLog, "TIMEOUT: Transcription did not complete in {} seconds ({} chunks)", whole_seconds(budget), chunks);
      CV_ERROR(kLog, "This may indicate a database deadlock or system resource exhaustion");
      emit("transcription-timeout-error",
           {{"message", fmt::format("Transcription processing timed out after {} minutes. Please check system "
                                    "resources and try again.",
                                    whole_seconds(budget) / 60)}});
      reason = "timed_out";
      break;
    case transcription::DrainResult::End::EndedByUser:
      reason = "ended_by_user";
      break;
    case transcription::DrainResult::End::Failed:
      // What the failed task had not transcribed is counted and kept as the
      // meeting's gap, never dropped in silence.
      CV_WARN(kLog, "Transcription task completed with error: {}", r.error.value_or("unknown error"));
      reason = persistence::kGapTranscriptionFailed;
      break;
  }
  if (reason) {
    // The drain counted every segment the task had not completed, the one
    // inside the engine included: what the task reports from now on are
    // those segments again. The stop goes on at once; the task ends on its
    // own thread (the program's exit waits for it, bounded).
    tally->close();
    out.task_left_running = !abandon_transcription_task(std::move(task));
    if (out.task_left_running)
      CV_WARN(kLog, "[TX_DRAIN] the transcription task still runs ({}); the stop goes on without it", *reason);
    auto spans = s_->session->take_queued_spans();
    if (auto tail = summarize_span_tail(spans, static_cast<std::size_t>(r.completed)))
      out.gap = persistence::log_transcript_gap(tail->first_start, tail->last_end, tail->total, tail->count, *reason);
  }
  return out;
}

void RecordingFlows::start_meeting_end_report(MeetingEndMetrics metrics) {
  if (!d_.meeting_ended) return;
  std::weak_ptr<RecordingFlows> weak = weak_from_this();
  tasks_.spawn([weak, metrics = std::move(metrics)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    const auto& b = self->d_.budgets;
    if (self->d_.transcript_config) {
      auto read = run_bounded<std::optional<std::string>>(self->tasks_, b.metrics_step, [self]() -> std::optional<std::string> {
        auto r = self->d_.transcript_config();
        if (!r || !*r || !(*r)->model) return std::nullopt;
        return *(*r)->model;
      });
      if (!read) CV_WARN(kLog, "[STOP] transcript config read timed out after 30 s");
      metrics.transcription_model = read && *read ? **read : "unknown";
    } else {
      metrics.transcription_model = "unknown";
    }
    if (self->d_.summary_model) {
      auto read = run_bounded<std::optional<std::pair<std::string, std::string>>>(
          self->tasks_, b.metrics_step, [self]() -> std::optional<std::pair<std::string, std::string>> {
            auto r = self->d_.summary_model();
            if (!r) return std::nullopt;
            return *r;
          });
      if (!read) CV_WARN(kLog, "[STOP] model config read timed out after 30 s");
      if (read && *read) {
        metrics.summary_provider = (*read)->first;
        metrics.summary_model = (*read)->second;
      }
    }
    auto sent = run_bounded<Status>(self->tasks_, b.metrics_step, [self, metrics] { return self->d_.meeting_ended(metrics); });
    if (!sent)
      CV_WARN(kLog, "Metrics timeout - skipping to prevent hang");
    else if (!*sent)
      CV_WARN(kLog, "Failed to track metrics: {}", sent->error().message);
    else
      CV_INFO(kLog, "Metrics tracked successfully for meeting end");
  });
}

Result<std::optional<StopNoOpReason>> RecordingFlows::shutdown_recording(const std::string& /*save_path*/) {
  // 1. Nothing holds the capture: a quiet no-op.
  CV_INFO(kLog, "Starting optimized recording shutdown - ensuring ALL transcript chunks are preserved");
  if (!phase_word::capture_live(s_->owner->word())) {
    CV_INFO(kLog, "Recording was not active");
    s_->session->set_recording_origin(std::nullopt);
    if (s_->detection.stop_while_idle) s_->detection.stop_while_idle();
    if (s_->track_event) {
      auto track = s_->track_event;
      s_->run_detached([track] { track("recording_stop_noop", {{"reason", "not_recording"}}); });
    }
    s_->owner->dispatch(SessionCommand::of(SessionCommand::Kind::StopFinished));
    return std::optional<StopNoOpReason>(StopNoOpReason::NotRecording);
  }

  // 2. Announce.
  enter_stop_phase(StopPhase::GuardAcquired);
  enter_stop_phase(StopPhase::OverlayHide);
  emit("recording-stopping-started", true);
  emit_progress("stopping_audio", "Stopping audio capture...", 20);
  enter_stop_phase(StopPhase::StoppingStarted);

  // 3. The manager leaves the slot; the owner learns that capture ends.
  auto manager = std::dynamic_pointer_cast<RecordingManager>(s_->slot->take());
  enter_stop_phase(StopPhase::ManagerTaken);
  std::optional<RecordingSettingsSnapshot> locked;
  if (manager) locked = manager->recording_state()->settings_snapshot();
  if (locked)
    CV_INFO(kLog, "[snapshot] Using locked snapshot for stop: provider='{}', diarization_enabled={}, captured_at={}",
            locked->provider, locked->diarization_enabled,
            format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(locked->locked_at)));
  else
    CV_WARN(kLog, "[snapshot] No settings snapshot found at stop time - will fall back to live API read");
  CV_INFO(kLog, "Releasing the capture flag in the session owner");
  s_->owner->dispatch(SessionCommand::of(SessionCommand::Kind::CaptureReleased));
  enter_stop_phase(StopPhase::IsRecordingFalse);

  // What a bounded wait had to leave behind; reported at the end.
  std::vector<std::string> left_running;
  bool pipeline_left_running = false;
  if (!manager) {
    CV_WARN(kLog, "No recording manager found to stop");
  } else {
    CV_INFO(kLog, "Using FORCE FLUSH to eliminate pipeline accumulation delays");
    auto state = manager->recording_state();
    // 4. Capture stops.
    CV_INFO(kManagerLog, "Stopping recording streams with IMMEDIATE pipeline flush");
    CV_INFO(kMonitorLog, "Stopping device monitor");
    if (manager->stop_device_monitor()) {
      CV_INFO(kMonitorLog, "[DEVICE_CATALOG] {}", catalog_summary());
      CV_INFO(kMonitorLog, "Device monitor stopped");
      CV_INFO(kManagerLog, "Device monitor stopped before shutdown");
    }
    enter_stop_phase(StopPhase::MonitorStop);
    manager->stop_all_streams();
    state->freeze_durations();
    std::uint64_t backlog = 0;
    {
      std::lock_guard lk(task_mu_);
      if (task_) backlog = task_->queued() > task_->completed() ? task_->queued() - task_->completed() : 0;
    }
    persistence::queue_monitor().freeze_high_water(backlog);
    manager->release_resources();
    enter_stop_phase(StopPhase::StreamsStopped);

    // 5. Everything captured passes the pipeline.
    CV_DEBUG(kManagerLog, "Forcing pipeline to flush accumulated audio immediately");
    CV_INFO(kPipelineLog, " Force flushing pipeline - processing ALL accumulated audio immediately");
    switch (manager->flush_pipeline(d_.budgets.flush)) {
      case RecordingManager::Flush::Acknowledged:
        CV_INFO(kPipelineLog, " Sent flush signal to pipeline");
        CV_INFO(kPipelineLog, " Pipeline flush acknowledged - all audio processed");
        break;
      case RecordingManager::Flush::TimedOut:
        CV_INFO(kPipelineLog, " Sent flush signal to pipeline");
        CV_WARN(kPipelineLog, " Pipeline flush timed out after {}s - proceeding with stop",
                whole_seconds(d_.budgets.flush));
        break;
      case RecordingManager::Flush::NotSent:
        CV_WARN(kPipelineLog, "Failed to send flush signal: {}", "the pipeline's input is closed");
        break;
    }
    enter_stop_phase(StopPhase::FlushAcked);
    auto outcome = manager->end_pipeline();
    if (!outcome) {
      CV_ERROR(kManagerLog, "The pipeline thread did not end in time; the stop goes on without it");
      left_running.emplace_back("the pipeline thread");
      pipeline_left_running = true;
    } else if (!*outcome) {
      CV_ERROR(kManagerLog, "Error stopping pipeline after flush: {}", outcome->error().message);
    }
    enter_stop_phase(StopPhase::PipelineExited);
    CV_INFO(kManagerLog, "Recording streams stopped with immediate flush completed");
  }

  // 6. Staged diarization: the staged work is filed under the meeting folder.
  CV_INFO(kLog, "Audio streams stopped successfully - no more chunks will be created");
  if (manager) {
    if (auto seal = manager->take_live_staging_seal()) {
      CV_INFO(kLog, "[diarization-staging] sealing live precompute recorder after pipeline flush");
      seal(manager->auto_save() ? manager->meeting_folder() : std::nullopt);
    } else {
      CV_INFO(kLog, "[diarization-staging] no live recorder to seal (recording without staged precompute)");
    }
  }
  enter_stop_phase(StopPhase::DiarizationSealed);

  // 7-8. The transcription drains.
  const auto meeting_id = s_->session->active_meeting_id();
  emit_progress("processing_transcripts", "Processing remaining transcript chunks...", 40);
  enter_stop_phase(StopPhase::DrainStarted);
  const DrainOutcome drained = drain_transcription(pipeline_left_running);
  enter_stop_phase(StopPhase::DrainDone);

  // 9. The model goes once nothing uses it.
  emit_progress("unloading_model", "Unloading speech recognition model...", 70);
  CV_INFO(kLog, "All transcript chunks processed. Now safely unloading transcription model...");
  std::optional<std::string> provider;
  if (locked) {
    provider = locked->provider;
    CV_INFO(kLog, "[snapshot] Using locked provider '{}' for model unload (ignores any mid-recording toggle)", *provider);
  } else if (d_.transcript_config) {
    auto read = run_bounded<std::optional<std::string>>(tasks_, d_.budgets.config_read, [this]() -> std::optional<std::string> {
      auto r = d_.transcript_config();
      if (!r) {
        CV_WARN(kLog, "Failed to get transcript config (fallback read): {}", r.error().message);
        return std::nullopt;
      }
      return *r ? std::optional<std::string>((*r)->provider) : std::nullopt;
    });
    if (!read) CV_WARN(kLog, "Timeout getting transcript config (fallback read) - database may be locked");
    if (read) provider = *read;
  }
  if (drained.task_left_running) {
    // The abandoned task's worker may be inside the engine, which holds its
    // model while it decodes: the unload would wait for that call. The model
    // stays loaded; the next recording uses it, or the program's exit ends it.
    CV_WARN(kLog, "[STOP] the speech model stays loaded: the abandoned transcription task may still be using it");
  } else if (d_.unload_model) {
    d_.unload_model(provider.value_or(""));
  }
  enter_stop_phase(StopPhase::ModelUnloaded);

  // 10. The meeting-end report, not waited for.
  if (manager) {
    auto state = manager->recording_state();
    CV_INFO(kLog, "Collecting metrics for meeting end");
    MeetingEndMetrics m;
    m.summary_provider = m.summary_model = "unknown";
    m.transcription_provider = locked ? locked->provider : "unknown";
    m.total_duration_seconds = state->elapsed_since_start_secs();
    if (auto fin = state->final_durations()) {
      m.active_duration_seconds = fin->first;
      m.pause_duration_seconds = fin->second;
    } else {
      m.active_duration_seconds = state->recording_duration().value_or(0.0);
      m.pause_duration_seconds = state->total_pause_secs();
    }
    auto mic = state->microphone_device();
    auto sys = state->system_device();
    m.microphone_device_type = mic ? std::string(bluetooth_or_wired(mic->name)) : "Unknown";
    m.system_audio_device_type = sys ? std::string(bluetooth_or_wired(sys->name)) : "Unknown";
    m.chunks_processed = drained.completed;
    m.transcript_segments_count = manager->transcript_segments().size();
    m.had_fatal_error = state->both_tracks_failed() || state->last_failure_kind().has_value();
    start_meeting_end_report(std::move(m));
  }
  enter_stop_phase(StopPhase::MetricsDone);

  // 11. The save.
  emit_progress("finalizing", "Finalizing recording and cleaning up resources...", 90);
  bool core_finalize = true;
  if (d_.feature_flags) core_finalize = d_.feature_flags().boolean(config::Flag::CoreFinalize);
  enter_stop_phase(StopPhase::SaveStarted);
  std::string audio_save = "off";
  bool audio_not_saved = false;
  FolderRemade folder_remade = FolderRemade::No;
  std::string folder_error;
  std::optional<std::string> save_word;  // what the save could not keep, in the user's words
  bool empty = false;  // nothing was recorded: no meeting is kept
  std::optional<fs::path> folder;
  std::optional<std::string> meeting_name;
  if (!manager) {
    CV_INFO(kLog, "No recording manager available for cleanup");
  } else {
    CV_INFO(kLog, "Performing final cleanup and saving recording data");
    folder = manager->meeting_folder();
    meeting_name = manager->meeting_title();
    const bool auto_save = manager->auto_save();
    using SaveResult = Result<std::optional<std::string>>;
    auto saved = run_bounded<SaveResult>(tasks_, d_.budgets.save, [manager] { return manager->stop_and_save(); });
    std::uint8_t outcome = 0;
    if (!saved) {
      CV_ERROR(kLog, "TIMEOUT: Recording save did not complete in 5 minutes");
      CV_ERROR(kLog, "File I/O may be blocked on slow disk - continuing shutdown anyway");
      left_running.emplace_back("the recording save");
      outcome = 4;
    } else if (!*saved) {
      // The save reported a failure. When the main audio was finalised all
      // the same (a transcript or metadata file failed, and the saver has
      // told the user), the audio counts as saved.
      if (manager->saver()->transcripts_file_current())
        CV_WARN(kLog, "Error during recording cleanup (transcripts preserved): {}", saved->error().message);
      else
        CV_WARN(kLog,
                "Error during recording cleanup (transcripts.json not written; the {} segments held in memory go to "
                "the library): {}",
                manager->transcript_segments().size(), saved->error().message);
      const bool audio_final = folder && !manager->main_track_save_failed() &&
                               persistence::folder_has_audio(*folder) &&
                               saved->error().message.rfind("Failed to finalize audio", 0) != 0 &&
                               saved->error().message.rfind("audio not saved", 0) != 0;
      outcome = audio_final ? 2 : (folder ? 1 : 0);
      if (audio_final) enter_stop_phase(StopPhase::AudioFinalized);
    } else {
      CV_INFO(kLog, "Recording data saved successfully during cleanup");
      enter_stop_phase(StopPhase::AudioFinalized);
      outcome = 2;
    }
    const bool speech = drained.completed != 0 || !drained.failed_gaps.empty() || drained.gap.has_value();
    empty = outcome != 4 && nothing_recorded(*manager, speech, folder);
    if (empty) {
      CV_INFO(kLog, "[STOP] no sound reached the savers and no transcript was made: nothing was recorded");
      audio_save = "none";
    } else if (auto_save) {
      std::optional<std::vector<devices::SaveLedgerEntry>> ledger;
      if (outcome != 4 && folder) {
        if (auto report = persistence::latest_reliability_report()) {
          std::vector<devices::SaveLedgerEntry> entries;
          for (const auto& t : report->tracks) {
            // What the microphone did not deliver was not recorded, even
            // where the saved track is whole (padded with silence).
            double judged = t.judged_s;
            if (t.channel == persistence::SaveChannel::Mic && t.capture_gap_s) judged = std::max(judged, *t.capture_gap_s);
            entries.push_back({std::string(persistence::save_channel_name(t.channel)), t.in_saver_s, judged});
          }
          ledger = std::move(entries);
        }
      }
      auto notice = devices::recording_save_notice(true, outcome, ledger, core_finalize);
      audio_not_saved = notice && notice->code == "audio_not_saved";
      if (notice && (audio_not_saved || notice->code == "audio_saved_partially")) save_word = notice->reason;
      if (outcome != 2)
        audio_save = "not_saved";
      else if (notice && notice->code == "audio_saved_partially")
        audio_save = "partial";
      else
        audio_save = "saved";
      if (notice && s_->events) emit_recording_notice(*s_->events, *notice);
    }
    // The raw truth copy goes into the meeting folder (or away, when
    // temporary). Once the final audio is verified against what the savers
    // saved it is not needed any more; otherwise it stays, and the folder's
    // metadata says why.
    if (auto truth = manager->take_truth()) {
      // A meeting whose folder went away while it ran, or could not be made
      // (a full disk), still has its raw tracks: they get a folder of their
      // own under the recordings folder, where its audio is rebuilt.
      std::error_code ec;
      if (!empty && truth->place == persistence::TruthPlace::Staging && meeting_id &&
          (!folder || !fs::is_directory(*folder, ec))) {
        const fs::path root = d_.recordings_root ? d_.recordings_root() : manager->recordings_root();
        auto made = persistence::make_folder_for_truth(root, folder, *meeting_id,
                                                       meeting_name ? *meeting_name : untitled_meeting_name());
        if (made) {
          folder_remade = folder.has_value() ? FolderRemade::Again : FolderRemade::New;
          folder = *made;
          // The library names the folder before the raw tracks move there, so
          // that a start after a crash from here on finds them in it.
          if (auto pool = d_.database ? d_.database() : nullptr)
            if (auto named = persistence::name_meeting_folder(pool, *meeting_id, *folder, root); !named)
              CV_WARN(kLog, "[TRUTH] the library does not name the new folder of meeting {} ({})", *meeting_id,
                      redact_for_log(named.error().message));
          std::vector<database::TranscriptSegment> segments;
          for (const auto& s : manager->transcript_segments()) segments.push_back(persistence::to_transcript_segment(s));
          if (auto w = persistence::write_folder_transcripts_json(*folder, segments); !w)
            CV_WARN(kLog, "[TRUTH] the new meeting folder has no transcript file ({})", redact_for_log(w.error().message));
        } else {
          folder_remade = FolderRemade::Failed;
          folder_error = made.error().message;
          CV_WARN(kLog, "[TRUTH] no folder could be made for meeting {} ({}); its raw tracks stay in the data folder",
                  *meeting_id, redact_for_log(folder_error));
        }
      }
      if (auto st = persistence::finish_truth(*truth, folder, d_.budgets.truth_finish); !st) {
        CV_WARN(kLog, "[TRUTH] the truth copy was not handed over: {}", st.error().message);
      } else if (folder && truth->place != persistence::TruthPlace::Temporary) {
        const auto report = outcome == 2 ? persistence::latest_reliability_report() : std::nullopt;
        const auto check = report ? persistence::verify_final_audio(*folder, *report)
                                  : persistence::FinalAudioCheck{false, "the meeting's audio was not saved whole"};
        if (auto settled = persistence::settle_truth_files(*folder, check); !settled)
          CV_WARN(kLog, "[TRUTH] the truth copy was not settled: {}", redact_for_log(settled.error().message));
      }
    }
  }
  enter_stop_phase(StopPhase::SaveDone);
  auto gaps = std::move(drained.failed_gaps);
  if (drained.gap) gaps.push_back(*drained.gap);
  bool gaps_kept = gaps.empty();
  if (folder && !gaps.empty()) {
    // One update of metadata.json for all of them: a service that failed on
    // and off leaves many.
    auto r = persistence::record_transcript_gaps(*folder, gaps, rfc3339_now());
    if (r && *r) {
      for (const auto& gap : gaps)
        CV_INFO(kLog, "[TX_GAP] persisted meeting_id={} start_s={:.2f} end_s={:.2f} reason={}",
                meeting_id.value_or("none"), gap.start_s, gap.end_s, gap.reason);
    } else if (r) {
      CV_WARN(kLog, "[TX_GAP] not persisted (no metadata.json)");
    } else {
      CV_WARN(kLog, "[TX_GAP] not persisted ({})", redact_for_log(r.error().message));
    }
    gaps_kept = r && *r;
  }
  // The stop's own gaps are the meeting's now: the queue journal that would
  // have told the next start goes (it stays when they could not be kept).
  {
    std::shared_ptr<persistence::TranscriptionQueueJournal> journal;
    {
      std::lock_guard lk(task_mu_);
      journal = std::exchange(journal_, nullptr);
    }
    s_->session->set_queued_span_sink(nullptr);
    if (journal && gaps_kept) journal->remove();
  }

  // 12. The listener and the detection binding.
  if (detach_listener()) CV_INFO(kLog, "Unregistered transcript-update event listener");
  s_->session->set_recording_origin(std::nullopt);
  if (s_->detection.recording_stopped) s_->detection.recording_stopped();
  CV_INFO(kLog, "Cleared meeting detection tracking state");

  // 13. The front end's hand-over.
  const bool both = folder.has_value() && meeting_name.has_value();
  CV_INFO(kLog, "Preparing recording metadata for frontend save");
  CV_INFO(kLog, "   folder_path: {}", both ? redact_for_log(folder->string()) : std::string("None"));
  CV_INFO(kLog, "   meeting_name: {}",
          format_optional_display(both ? std::optional<std::string_view>(*meeting_name) : std::nullopt));
  CV_INFO(kLog, "Database row is written by finalize_at_stop below; the frontend save replaces only the transcript rows");
  emit_progress("complete",
                audio_not_saved ? "Recording stopped. The audio file could not be saved." : "Recording stopped successfully",
                100);
  const auto incomplete = s_->session->take_incomplete_chunks();
  emit("recording-transcript-incomplete",
       {{"incompleteChunks", incomplete}, {"meetingId", meeting_id ? nlohmann::ordered_json(*meeting_id) : nlohmann::ordered_json(nullptr)}});
  nlohmann::ordered_json stopped = {
      {"audio_save", audio_save},
      {"folder_path", both ? nlohmann::ordered_json(folder->string()) : nlohmann::ordered_json(nullptr)},
      {"meeting_name", both ? nlohmann::ordered_json(*meeting_name) : nlohmann::ordered_json(nullptr)},
      {"message", "Recording stopped - frontend will save after all transcripts received"},
      {"snapshot_diarization", locked ? locked->diarization_enabled : false}};
  if (s_->events)
    if (auto sent = s_->events->deliver("recording-stopped", stopped); !sent)
      CV_WARN(kLog, "[STOP] recording-stopped emit failed: {}", sent.error().message);
  enter_stop_phase(StopPhase::StoppedEmitted);

  // 14. The meeting row's final state: never "completed" when the audio was
  // not saved. The segments the recording holds go along: where no file
  // holds them (a full disk), they reach the library from memory.
  std::vector<database::TranscriptSegment> held;
  bool transcripts_on_disk = true;
  if (manager) {
    for (const auto& s : manager->transcript_segments()) held.push_back(persistence::to_transcript_segment(s));
    transcripts_on_disk = manager->saver()->transcripts_file_current();
  }
  std::optional<database::StopFinalizeReport> finalized;
  if (empty) {
    forget_empty_meeting(meeting_id, folder);
  } else if (meeting_id && d_.database) {
    if (auto pool = d_.database()) {
      const auto root = d_.recordings_root ? d_.recordings_root() : fs::path();
      std::optional<std::string> folder_text;
      if (folder) folder_text = folder->string();
      const database::LaunchServices defaults;
      // A meeting whose audio is still to be rebuilt from its raw tracks is
      // not complete yet: the rebuild takes interrupted meetings.
      const bool rebuilds = folder_remade == FolderRemade::Again || folder_remade == FolderRemade::New;
      finalized =
          database::finalize_at_stop(pool, *meeting_id, folder_text, root, core_finalize, audio_not_saved || rebuilds,
                                     d_.launch ? *d_.launch : defaults, held, d_.budgets.database_wait);
      if (finalized->pending || finalized->unrecorded) report_library_refusal(pool, *finalized, held);
      if (rebuilds) rebuild_after_stop(pool, *meeting_id);
    }
  }
  if (!transcripts_on_disk && !held.empty()) report_transcript_kept(finalized, held.size(), core_finalize);
  enter_stop_phase(StopPhase::DbSeeded);

  // 15. Close.
  s_->session->clear_active_meeting_id();
  if (s_->shell.refresh_tray_soon) s_->shell.refresh_tray_soon();
  s_->owner->dispatch(SessionCommand::of(SessionCommand::Kind::StopFinished));
  enter_stop_phase(StopPhase::GuardDropped);
  nlohmann::ordered_json finished = {
      {"meetingId", meeting_id ? nlohmann::ordered_json(*meeting_id) : nlohmann::ordered_json(nullptr)}};
  // The stop's own word on what it kept, when that was not all of the
  // meeting: its audio only as raw tracks, the library without it.
  std::vector<std::string> words;
  if (folder_remade == FolderRemade::No && save_word) words.push_back(*save_word);
  if (auto audio = audio_kept_word(folder_remade, folder_error)) {
    words.push_back(*audio);
    devices::RecordingNotice notice;
    notice.code = folder_remade == FolderRemade::Failed ? "audio_left_in_data_folder" : "audio_rebuilt_in_new_folder";
    notice.severity = devices::NoticeSeverity::Warn;
    notice.track = devices::NoticeTrack::None;
    notice.reason = *audio;
    if (s_->events) emit_recording_notice(*s_->events, notice);
  }
  if (finalized && (finalized->pending || finalized->unrecorded)) {
    words.push_back(library_word(*finalized));
    finished["inLibrary"] = false;
  }
  if (!words.empty()) {
    std::string message;
    for (const auto& w : words) message += (message.empty() ? "" : " ") + w;
    finished["message"] = message;
  }
  if (empty) finished["message"] = kNothingRecordedText;
  emit("recording-stopping-finished", finished);
  enter_stop_phase(StopPhase::StoppingFinished);
  log_stop_timing();
  if (!left_running.empty()) {
    std::string list;
    for (const auto& l : left_running) list += (list.empty() ? "" : ", ") + l;
    CV_ERROR(kLog, "[STOP] the stop completed, leaving running: {}", list);
  }
  CV_INFO(kLog, "Recording stopped successfully");
  return std::optional<StopNoOpReason>();
}

}  // namespace corvane::audio::session
