#include "imports/import_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "audio/persistence/meeting_folder.hpp"
#include "audio/persistence/metadata.hpp"
#include "audio/persistence/transcript_gap.hpp"
#include "audio/transcription/coarse_window.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"
#include "database/finalize.hpp"
#include "database/folder_path.hpp"
#include "database/repositories/meeting.hpp"
#include "database/records.hpp"
#include "database/sql.hpp"
#include "imports/speaker_labels.hpp"
#include "imports/validation.hpp"
#include "jobs/batch_jobs.hpp"
#include "jobs/manager.hpp"

namespace corvane::imports {

namespace {

constexpr const char* kLog = "app_lib::audio::import";
// How much shorter than its header says a file may decode before the import
// tells the user that part of it could not be read. Encoder padding and a
// dropped damaged packet cost well under a second; a cut or broken file
// loses more.
constexpr double kShortReadToleranceSeconds = 1.0;

constexpr const char* kPartReadRest = "the rest of the file is damaged or missing";
constexpr const char* kNoPlayableCopyWarning = "The audio cannot be played here";

// "0:02", "12:05", "1:02:03" (whole seconds, rounded down).
std::string clock_text(double seconds) {
  const auto s = static_cast<std::uint64_t>(std::max(0.0, std::floor(seconds)));
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

Status insert_rows(database::Connection& conn, const std::string& meeting_id,
                   const std::vector<TranscriptSegment>& rows, std::string_view failure) {
  for (const auto& r : rows) {
    auto st = conn.prepare(
        "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration, "
        "words, sequence_id)\n             VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st) return Error::failed(fmt::format("{}: {}", failure, st.error().text()));
    std::optional<std::string> words;
    if (r.words && !r.words->empty()) words = database::encode_words(*r.words);
    std::optional<std::int64_t> seq;
    if (r.sequence_id) seq = static_cast<std::int64_t>(*r.sequence_id);
    st->bind_all(r.id, meeting_id, r.text, r.timestamp, r.audio_start_time, r.audio_end_time, r.duration, words, seq);
    if (auto e = st->execute(); !e) return Error::failed(fmt::format("{}: {}", failure, e.error().text()));
  }
  return ok_status();
}

}  // namespace

ImportRun::ImportRun(ImportServices services, std::shared_ptr<jobs::WorkerControl> workers,
                     std::shared_ptr<jobs::EngineCallFlags> engine_calls, Reporter reporter, RunRequest request,
                     ImportInput input, JobJournal* journal, std::optional<JobJournal::Entry> journal_entry,
                     PauseTimings timings)
    : BatchRun(jobs::BatchJobKind::Import, std::move(services), std::move(workers), std::move(engine_calls),
               std::move(reporter), std::move(request), timings),
      input_(std::move(input)),
      journal_(journal),
      entry_(std::move(journal_entry)) {}

void ImportRun::journal_note() {
  if (journal_ && entry_) journal_->write(*entry_);
}

Result<ImportCompletion> ImportRun::run() {
  if (!pool()) return Error::unavailable(kImportNeedsDatabase);
  const fs::path source(input_.source_path);
  CORVANE_TRY(checked, check_import_source(source));
  // A provider the import cannot serve ends it here, before anything is made.
  CORVANE_CHECK(resolve_provider());
  CV_INFO(kLog, "Starting import (title_chars={}) with language {}, model {}, provider {}",
          text::char_count(input_.title), request().language.value_or("None"), request().model.value_or("None"),
          request().provider.value_or("None"));
  reporter().progress("copying", 5, "Creating meeting folder...");
  CORVANE_CHECK(checkpoint());

  // ---- the folder and the copy ----
  if (!services().recordings_root) return Error::unavailable("The recordings folder is not known in this run");
  const fs::path root = services().recordings_root();
  auto made = audio::persistence::create_meeting_folder(root, input_.title, /*with_checkpoints=*/false);
  if (!made) return made.error();
  const fs::path folder = *made;
  folder_ = folder;
  OrphanImportFolderGuard guard(folder);
  if (entry_) entry_->meeting_folder = folder;
  journal_note();
  reporter().progress("copying", 10, "Copying audio file...");
  fs::path audio = folder / ("audio." + checked.format);
  if (auto copied = copy_source_file(source, audio); !copied)
    return Error::io("Failed to copy audio file: " + copied.error().message);
  CV_INFO(kLog, "Copied audio to: {}", redact_path_for_log(audio));
  // The import's own account of the FFmpeg children it runs: one still
  // registered when the import is over is reported as a leak.
  auto resources = audio::capture::ResourceRegistry::create();
  audio::capture::SessionResourceGuard resources_end(resources);
  if (is_video_container_extension(checked.format)) strip_video_stream(audio, checked.format, resources);
  if (checked.format == "aac") audio = remux_raw_aac(audio, resources);
  std::string audio_name = audio.filename().string();

  // ---- decode, resample and find the speech, in one pass ----
  CORVANE_CHECK(checkpoint());
  reporter().progress("decoding", 15, "Decoding audio file...");
  const bool coarse = audio::transcription::coarse_windowing_enabled();
  CORVANE_TRY(prepared, prepare_audio(audio, kDecodedCeiling, /*keep_segment_samples=*/!coarse));
  if (prepared.samples == 0 || !(prepared.duration_seconds > 0))
    return Error::invalid("Audio file contains no decodable audio.");
  const double duration = prepared.duration_seconds;
  {
    const std::uint64_t frames = prepared.source_frames;
    const std::uint64_t rate = prepared.source_rate == 0 ? 1 : prepared.source_rate;
    const std::uint64_t need = rate == 16000 ? frames : sat_add(frames, sat_mul(frames, 16000) / rate);
    if (need > kResampleNeedLimit) {
      CV_WARN(kLog,
              "Import: resampling {}Hz would need ~{} bytes (mono + 16kHz output), over the {}-byte limit; aborting",
              prepared.source_rate, sat_mul(need, 4), kDecodedCeiling);
      return Error::invalid(too_large_to_prepare_text());
    }
  }
  // A file cut short (or damaged past some point) decodes to less than its
  // header declares: the meeting keeps what was read, and the user is told
  // how much that is. What was read is the audio the decoder got from the
  // file's packets (damaged timestamps can spread it over a slightly longer
  // stream, the spaces filled with silence), never more than the header
  // declares, and the header is believed only as far as the file's size can
  // hold what it declares.
  std::optional<double> header;
  if (auto h = declared_duration(audio)) {
    std::error_code size_ec;
    const auto bytes = fs::file_size(audio, size_ec);
    if (!size_ec && *h > static_cast<double>(bytes) / kFewestBytesPerSecond)
      CV_WARN(kLog, "Import: the header declares {:.2f}s, more than the file's {} bytes can hold; its length is not used",
              *h, bytes);
    else
      header = *h;
  }
  double read = std::min(prepared.read_seconds, duration);
  if (header) read = std::min(read, *header);
  std::optional<double> declared;
  std::string how_much;                // "0:02 of 0:30 could be read"
  std::optional<std::string> warning;  // the user's word on it: the event's details and the job's message
  if (header && *header - read > kShortReadToleranceSeconds) {
    declared = *header;
    how_much = fmt::format("{} of {} could be read", clock_text(read), clock_text(*header));
    warning = fmt::format("Only {}; {}.", how_much, kPartReadRest);
    CV_WARN(kLog, "Import: read {:.2f}s of the {:.2f}s the file declares ({:.2f}s decoded stream)", read, *header,
            duration);
    reporter().warning(kPartReadWarning, *warning);
  } else if (prepared.unread) {
    // The read stopped early, and the header declares no length to measure
    // it against (or one the read came close to): the user is told how much
    // was read all the same.
    how_much = fmt::format("{} could be read", clock_text(read));
    warning = fmt::format("Only {}; {}.", how_much, kPartReadRest);
    CV_WARN(kLog, "Import: kept the {:.2f}s read before the file failed: {}", read, *prepared.unread);
    reporter().warning(kPartReadWarning, *warning);
  }
  // The meeting keeps audio its player plays: a format it may not play is
  // replaced by a playable copy, once decoded (so that a damaged original is
  // judged by its own header above). Without one the transcript is still
  // kept, and the user is told why the meeting does not play.
  std::string stored_ext = audio.extension().string();
  if (!stored_ext.empty()) stored_ext.erase(0, 1);
  if (!player_plays_extension(stored_ext)) {
    if (auto playable = make_playable_copy(audio, resources)) {
      audio = *playable;
      audio_name = audio.filename().string();
    } else {
      CV_WARN(kLog, "Import: no playable copy of {}: {}", audio_name, playable.error().message);
      const std::string why = fmt::format("The meeting's player cannot play this format, and no playable copy could be made ({}).", playable.error().message);
      reporter().warning(kNoPlayableCopyWarning, why);
      warning = warning ? *warning + " " + why : why;
    }
  }
  reporter().progress("resampling", 20, "Preparing to resample audio...");
  CORVANE_CHECK(check_min_speech_duration(prepared.samples, texts().too_short_label));
  reporter().progress("vad", 25, "Detecting speech segments...");

  // ---- speech ----
  CV_INFO(kLog, "VAD detected {} speech segments (redemption_time={}ms)", prepared.segments.size(), 2000);
  if (prepared.segments.empty()) {
    CV_WARN(kLog, "No speech detected in audio");
    reporter().no_speech_warning();
  }
  CORVANE_CHECK(checkpoint());
  auto units = build_units(std::move(prepared), coarse);
  CV_INFO(kLog, "Processing {} segments (after splitting)", units.size());
  reporter().progress("vad", 30, found_segments_text(units.size()));
  reporter().progress("transcribing", 30, "Loading transcription engine...");

  // ---- the engine and the units ----
  const bool gate = speaker_gate();
  Transcription transcription;
  if (!units.empty()) {
    CORVANE_CHECK(prepare_engine(gate));
    CORVANE_TRY(done, transcribe_units(std::move(units)));
    transcription = std::move(done);
  }

  // ---- store ----
  CORVANE_CHECK(checkpoint());
  reporter().progress("saving", 80, "Creating meeting...");
  auto words = assign_words_to_segments(transcription.words, transcription.units);
  auto rows = build_transcript_segments(transcription.units, std::move(words), 0);
  const std::string stored_folder = database::folder_path_for_storage(folder.string(), root);
  const std::string meeting_id = "meeting-" + uuid_v4();
  const std::string now = metadata_time_now();
  auto db = pool();
  if (!db) return Error::unavailable(kImportNeedsDatabase);
  auto txn = database::Transaction::begin(db);
  if (!txn) return Error::failed("Failed to start transaction: " + txn.error().text());
  {
    auto st = txn->conn().prepare(
        "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, ?, ?, ?, ?)");
    if (!st) return Error::failed("Failed to create meeting: " + st.error().text());
    st->bind_all(meeting_id, input_.title, now, now, stored_folder);
    if (auto e = st->execute(); !e) return Error::failed("Failed to create meeting: " + e.error().text());
  }
  CORVANE_CHECK(insert_rows(txn->conn(), meeting_id, rows, "Failed to insert transcript"));
  // The folder's files are written before the commit: a folder whose files
  // cannot be written fails the import, and the transaction and the guard
  // leave nothing behind.
  reporter().progress("saving", 80, "Writing transcript files...");
  CORVANE_CHECK(write_import_outputs(folder, meeting_id, input_.title, duration, audio_name, rows));
  if (declared) {
    // The meeting page shows the unread part where the transcript ends.
    const auto gap = audio::persistence::log_transcript_gap(read, *declared, *declared - read, 0,
                                                            fmt::format("only {}; {}", how_much, kPartReadRest));
    if (auto noted = audio::persistence::record_transcript_gaps(folder, gap, now); !noted)
      CV_WARN(kLog, "Import: could not note the unread part in the meeting's metadata: {}", noted.error().message);
  }
  Status committed = ok_status();
  auto commit = [&] {
    if (auto c = txn->commit(); !c) committed = Error::failed("Failed to commit transaction: " + c.error().text());
  };
  bool claimed = true;
  if (const auto& link = reporter().link()) claimed = link->while_claimed(commit);
  else commit();
  if (!claimed) return cancelled_error();  // the job was already recorded cancelled
  CORVANE_CHECK(committed);
  CV_INFO(kLog, "Created meeting '{}' with {} transcripts", meeting_id, rows.size());
  guard.disarm();
  if (entry_) entry_->meeting_id = meeting_id;
  journal_note();
  const bool given_up = reporter().link() && reporter().link()->given_up();
  if (reporter().job_id() && services().job_manager && !given_up)
    if (auto m = services().job_manager()) m->set_meeting_id(*reporter().job_id(), meeting_id);

  // ---- speakers ----
  if (!gate) {
    CV_INFO(kLog, "Import: speaker diarization disabled for {}; skipping speaker identification", meeting_id);
  } else {
    reporter().progress("diarizing", 80, "Identifying speakers...");
    CORVANE_CHECK(identify_speakers(meeting_id, folder, transcription.words));
  }
  reporter().progress("complete", 100, "Import complete");
  return ImportCompletion{meeting_id, input_.title, rows.size(), duration, warning};
}

Status ImportRun::clean_up_cancelled_import(const std::string& meeting_id, const fs::path& folder) {
  if (services().cancel_summary_generation) services().cancel_summary_generation(meeting_id);
  if (services().mark_recently_deleted) services().mark_recently_deleted(meeting_id);
  auto db = pool();
  if (!db) return Error::unavailable("Import cancel cleanup failed for meeting " + meeting_id + ": App state not available");
  auto deleted = database::meetings::delete_meeting(db, meeting_id);
  if (!deleted) return Error::failed("Import cancel cleanup failed for meeting " + meeting_id + ": " + deleted.error().text());
  if (!*deleted) CV_INFO(kLog, "Import cancel cleanup: meeting {} was already deleted; treating as done", meeting_id);
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    CV_WARN(kLog, "Import: cancelled meeting {} but failed to remove folder {}: {}", meeting_id,
            redact_path_for_log(folder), ec.message());
    if (auto t = audio::persistence::set_metadata_deleted_at_with_retry(folder, metadata_time_now()); !t)
      CV_WARN(kLog, "[TOMBSTONE] could not tombstone the folder left at {}", redact_path_for_log(folder));
  }
  return ok_status();
}

Status ImportRun::checkpoint_or_clean_up(const std::string& meeting_id, const fs::path& folder) {
  auto st = checkpoint();
  if (st) return st;
  if (st.error().message != texts().cancelled) return st;
  CORVANE_CHECK(clean_up_cancelled_import(meeting_id, folder));
  return cancelled_error();
}

Status ImportRun::identify_speakers(const std::string& meeting_id, const fs::path& folder,
                                    const std::vector<WordTiming>& words) {
  using S = DiarizationUsage::Status;
  DiarizationReport report(services(), DiarizationUsage::Source::Import, request().attempt);
  auto stop_with = [&](const Error& e) -> Status {
    const bool cancelled = e.message == texts().cancelled;
    report.finish(cancelled ? S::Cancelled : S::Failed, cancelled ? "cancelled" : "diarization_failed");
    return e;
  };
  if (auto st = checkpoint_or_clean_up(meeting_id, folder); !st) return stop_with(st.error());
  const auto& sp = services().speakers;
  if (!sp.available()) {
    CV_INFO(kLog, "Import: speaker identification is not available in this run; {} stays unattributed", meeting_id);
    return ok_status();
  }
  if (auto locked = sp.load_locked_artifact(folder)) {
    auto re = sp.reattribute(meeting_id, "import locked reattribute", *locked);
    if (re) {
      CV_INFO(kLog, "import locked-reattribute complete for {}: attributed={}/{}", meeting_id, re->attributed, re->total);
      if (locked->speaker_count == 0) report.finish(S::Degraded, "no_speakers_found", 0, re->attributed);
      else report.finish(S::Success, "completed", locked->speaker_count, re->attributed);
    } else {
      CV_WARN(kLog, "import locked-reattribute failed for {} (transcript stands unattributed): {}", meeting_id,
              re.error().message);
      emit_diarization_degraded(services(), meeting_id, "reattribute_failed");
      report.finish(S::Failed, "reattribute_failed");
    }
    return ok_status();
  }
  for (;;) {
    if (auto st = checkpoint_or_clean_up(meeting_id, folder); !st) return stop_with(st.error());
    auto stop = std::make_shared<std::atomic<bool>>(false);
    StopBridge bridge(workers(), /*import_kind=*/true, stop);
    DiarizeCall call;
    call.step = "import cold diarization";
    call.meeting_id = meeting_id;
    call.meeting_folder = folder;
    call.words = words;
    call.stop = stop;
    call.progress = [this](std::uint8_t k, std::uint8_t p) { reporter().diarization_progress(k, p); };
    auto result = sp.run_diarization(std::move(call));
    bridge.stop();
    if (result) {
      CV_INFO(kLog, "batch diarization complete for {}: {} speakers, {} rows assigned", meeting_id,
              result->speaker_count, result->assigned_rows);
      report.finish_with(*result);
      return ok_status();
    }
    const auto& err = result.error();
    if (bridge.cancel_seen() || err.message == texts().cancelled || cancel_requested()) {
      CV_WARN(kLog, "Import: speaker identification cancelled for {}: {}", meeting_id, err.message);
      report.finish(S::Cancelled, "cancelled");
      CORVANE_CHECK(clean_up_cancelled_import(meeting_id, folder));
      return cancelled_error();
    }
    if (bridge.pause_seen() || pause_requested()) {
      CV_INFO(kLog, "Import: speaker identification paused for {}; parking before retry", meeting_id);
      if (auto st = checkpoint_or_clean_up(meeting_id, folder); !st) return stop_with(st.error());
      continue;
    }
    CV_WARN(kLog, "diarization did not attribute speakers for {} (transcript stands unattributed): {}", meeting_id,
            err.message);
    emit_diarization_degraded(services(), meeting_id, "diarization_failed");
    report.finish(S::Failed, "diarization_failed");
    return ok_status();
  }
}

}  // namespace corvane::imports
