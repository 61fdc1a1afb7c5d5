#include "imports/retranscription_run.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "audio/persistence/metadata.hpp"
#include "audio/transcription/coarse_window.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/texts.hpp"
#include "database/finalize.hpp"
#include "database/repositories/meeting.hpp"
#include "database/sql.hpp"
#include "jobs/batch_jobs.hpp"

namespace corvane::imports {

namespace {

constexpr const char* kLog = "app_lib::audio::retranscription";

fs::path normalised(const fs::path& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

}  // namespace

Result<fs::path> resolve_meeting_folder(const std::shared_ptr<database::Pool>& pool, const std::string& meeting_id,
                                        const std::optional<std::string>& given, const fs::path& root) {
  if (!pool) return Error::unavailable("App state not available");
  auto stored = database::meetings::fetch_meeting_folder_path(pool, meeting_id);
  if (!stored) return Error::failed("DB error: " + stored.error().text());
  if (!*stored || (*stored)->empty()) return Error::not_found("Recording folder missing for this meeting");
  const fs::path folder = audio::persistence::join_if_relative(fs::path(**stored), root);
  // The folder comes from the meeting's own row: a caller cannot point the
  // worker, which rewrites the folder's files, at another folder.
  if (given && !given->empty() &&
      normalised(audio::persistence::join_if_relative(fs::path(*given), root)) != normalised(folder))
    return Error::invalid("The folder given is not this meeting's folder");
  return folder;
}

RetranscriptionRun::RetranscriptionRun(ImportServices services, std::shared_ptr<jobs::WorkerControl> workers,
                                       std::shared_ptr<jobs::EngineCallFlags> engine_calls, Reporter reporter,
                                       RunRequest request, RetranscriptionInput input, PauseTimings timings)
    : BatchRun(jobs::BatchJobKind::Retranscription, std::move(services), std::move(workers), std::move(engine_calls),
               std::move(reporter), std::move(request), timings),
      input_(std::move(input)) {}

RetranscriptionCompletion RetranscriptionRun::without_changes() {
  CV_INFO(kLog, "Span retranscription of {} found no new speech; every row kept", input_.meeting_id);
  reporter().progress("complete", 100, "Retranscription complete");
  return RetranscriptionCompletion{input_.meeting_id, 0, 0.0, request().language,
                                   std::string(provider_label(provider())), 0};
}

Result<RetranscriptionCompletion> RetranscriptionRun::run() {
  CORVANE_CHECK(resolve_provider());
  const fs::path& folder = input_.meeting_folder;
  CORVANE_TRY(audio, find_meeting_audio_file(folder));
  CV_INFO(kLog, "Starting retranscription for meeting {} with language {}, model {}, provider {}, span_start_s {}",
          input_.meeting_id, debug_optional(request().language), debug_optional(request().model),
          provider_label(provider()),
          input_.span_start_s ? fmt::format("Some({})", *input_.span_start_s) : std::string("None"));
  reporter().progress("decoding", 5, "Decoding audio file...");
  const bool coarse = audio::transcription::coarse_windowing_enabled();
  CORVANE_TRY(prepared, prepare_audio(audio, std::nullopt, /*keep_segment_samples=*/!coarse));
  const double duration = prepared.duration_seconds;
  reporter().progress("resampling", 15, "Preparing to resample audio...");
  CORVANE_CHECK(check_min_speech_duration(prepared.samples, texts().too_short_label));
  reporter().progress("vad", 20, "Detecting speech segments...");
  auto& segments = prepared.segments;
  if (input_.span_start_s) segments = trim_speech_segments_to_span(std::move(segments), *input_.span_start_s);
  CV_INFO(kLog, "VAD detected {} speech segments (redemption_time={}ms)", segments.size(), 2000);
  CORVANE_CHECK(ensure_speech_detected(segments.size(), input_.span_start_s, duration));
  std::string audio_name = audio.filename().string();
  if (audio_name.empty()) audio_name = "audio.mp4";
  if (input_.span_start_s && segments.empty()) {
    CORVANE_CHECK(update_retranscription_metadata(folder, input_.meeting_id, duration, audio_name,
                                                  std::string(provider_label(provider()))));
    return without_changes();
  }
  reporter().progress("transcribing", 25, "Loading transcription engine...");
  const bool gate = speaker_gate();
  CORVANE_CHECK(prepare_engine(gate));
  auto units = build_units(std::move(prepared), coarse);
  CV_INFO(kLog, "Processing {} segments (after splitting) with provider {}", units.size(), provider_label(provider()));
  reporter().progress("vad", 25, found_segments_text(units.size()));
  CORVANE_TRY(transcription, transcribe_units(std::move(units)));
  return save(transcription, duration, audio_name, gate);
}

Result<RetranscriptionCompletion> RetranscriptionRun::save(const Transcription& t, double duration,
                                                           const std::string& audio_name, bool gate) {
  const std::string& meeting_id = input_.meeting_id;
  const fs::path& folder = input_.meeting_folder;
  const bool span = input_.span_start_s.has_value();
  const std::string provider_name(provider_label(provider()));
  CORVANE_CHECK(checkpoint());
  if (!span && t.units.empty())
    return Error::failed("Retranscription produced no transcript text. Existing transcripts were preserved.");
  reporter().progress("saving", 80, "Saving transcripts...");
  auto db = pool();
  if (!db) return Error::unavailable("App state not available");
  const auto snapshot = snapshot_user_speaker_labels(db, meeting_id);
  if (span && t.units.empty()) {
    CORVANE_CHECK(update_retranscription_metadata(folder, meeting_id, duration, audio_name, provider_name));
    return without_changes();
  }
  std::vector<TranscriptSegment> kept_entries;
  if (span) {
    std::error_code ec;
    if (fs::exists(folder / "transcripts.json", ec)) {
      auto read = database::read_folder_transcripts(folder);
      if (!read) return Error::failed("Failed to read transcripts.json: " + read.error().message);
      kept_entries = std::move(*read);
    }
  }

  auto txn = database::Transaction::begin(db);
  if (!txn) {
    if (txn.error().kind == database::ErrorKind::Database)
      return Error::failed("Failed to start transaction: " + txn.error().text());
    return Error::failed("DB error: " + txn.error().text());
  }
  auto& conn = txn->conn();
  std::uint64_t reset_count = 0;
  std::uint64_t first_sequence = 0;
  std::vector<std::pair<double, double>> existing;
  if (!span) {
    auto st = conn.prepare("DELETE FROM transcripts WHERE meeting_id = ? RETURNING assigned_meeting_speaker_id");
    if (!st) return Error::failed("Failed to delete existing transcripts: " + st.error().text());
    st->bind_all(meeting_id);
    for (;;) {
      auto has = st->step();
      if (!has) return Error::failed("Failed to delete existing transcripts: " + has.error().text());
      if (!*has) break;
      if (!st->is_null(0)) ++reset_count;
    }
  } else {
    auto st = conn.prepare("SELECT audio_start_time, audio_end_time, sequence_id FROM transcripts WHERE meeting_id = ?");
    if (!st) return Error::failed("Failed to read existing transcripts: " + st.error().text());
    st->bind_all(meeting_id);
    for (;;) {
      auto has = st->step();
      if (!has) return Error::failed("Failed to read existing transcripts: " + has.error().text());
      if (!*has) break;
      if (!st->is_null(0) && !st->is_null(1)) existing.emplace_back(st->double_at(0), st->double_at(1));
      if (!st->is_null(2) && st->int_at(2) >= 0)
        first_sequence = std::max(first_sequence, static_cast<std::uint64_t>(st->int_at(2)) + 1);
    }
    for (const auto& e : kept_entries)
      if (e.sequence_id) first_sequence = std::max(first_sequence, *e.sequence_id + 1);
  }

  // The rows that go in (span mode: those the stored rows do not already cover).
  auto words = assign_words_to_segments(t.words, t.units);
  std::vector<TranscribedUnit> units;
  std::vector<std::optional<std::vector<WordTiming>>> unit_words;
  for (std::size_t i = 0; i < t.units.size(); ++i) {
    if (span) {
      TranscriptSegment probe;
      probe.audio_start_time = t.units[i].start_ms / 1000.0;
      probe.audio_end_time = t.units[i].end_ms / 1000.0;
      if (is_mostly_covered(probe, existing)) continue;
    }
    units.push_back(t.units[i]);
    unit_words.push_back(std::move(words[i]));
  }
  auto rows = build_transcript_segments(units, std::move(unit_words), first_sequence);
  for (const auto& r : rows) {
    auto st = conn.prepare(
        "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration, "
        "words, sequence_id)\n             VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st) return Error::failed("Failed to insert transcript: " + st.error().text());
    std::optional<std::string> w;
    if (r.words && !r.words->empty()) w = database::encode_words(*r.words);
    st->bind_all(r.id, meeting_id, r.text, r.timestamp, r.audio_start_time, r.audio_end_time, r.duration, w,
                 static_cast<std::int64_t>(*r.sequence_id));
    if (auto e = st->execute(); !e) return Error::failed("Failed to insert transcript: " + e.error().text());
  }
  if (span && rows.empty()) {
    // Everything new was already there: the rows and files stay as they are.
    (void)txn->rollback();
    CORVANE_CHECK(update_retranscription_metadata(folder, meeting_id, duration, audio_name, provider_name));
    return without_changes();
  }

  // The folder's files change with the rows, in the same step: written before
  // the commit and put back when the commit does not happen.
  TranscriptHeaderText header;
  {
    auto st = conn.prepare("SELECT title, created_at FROM meetings WHERE id = ?");
    bool found = false;
    if (st) {
      st->bind_all(meeting_id);
      auto has = st->step();
      if (has && *has) {
        header = {st->text_at(0), st->text_at(1)};
        found = true;
      } else if (!has) {
        CV_WARN(kLog, "Failed to resolve retranscription transcript header from meeting {}: {}", meeting_id,
                has.error().text());
      }
    } else {
      CV_WARN(kLog, "Failed to resolve retranscription transcript header from meeting {}: {}", meeting_id,
              st.error().text());
    }
    if (!found) header = read_meeting_title_and_created_at(folder);
  }
  const auto entries = span ? merge_segments_by_start(std::move(kept_entries), rows) : rows;
  const auto backup = FolderFilesBackup::take(folder);
  reporter().progress("saving", 80, "Writing transcript files...");
  if (auto w = write_retranscription_outputs(folder, meeting_id, header, duration, audio_name, provider_name, entries);
      !w) {
    backup.restore();
    return w.error();
  }
  Status committed = ok_status();
  auto commit = [&] {
    if (auto c = txn->commit(); !c) committed = Error::failed("Failed to commit transaction: " + c.error().text());
  };
  bool claimed = true;
  if (const auto& link = reporter().link()) claimed = link->while_claimed(commit);
  else commit();
  if (!claimed || !committed) {
    backup.restore();
    if (!claimed) return cancelled_error();  // the job was already recorded cancelled
    return committed.error();
  }
  if (services().track_speaker_edits_reset && reset_count > 0) services().track_speaker_edits_reset(reset_count);
  CV_INFO(kLog, "Updated {} transcripts for meeting {} in transaction", rows.size(), meeting_id);

  // ---- speakers and labels ----
  auto given_up = [&] { return reporter().link() && reporter().link()->given_up(); };
  if (given_up()) return cancelled_error();
  if (!gate) {
    CV_INFO(kLog,
            "Retranscription: speaker diarization disabled by effective gate; skipping speaker identification for {}",
            meeting_id);
  } else {
    CORVANE_CHECK(identify_speakers(span ? std::vector<WordTiming>{} : t.words, snapshot, gate));
  }
  if (given_up()) return cancelled_error();
  const auto labels = remap_speaker_labels(db, meeting_id, snapshot, gate);
  if (!span) {
    auto st = db->acquire();
    database::Status done = st ? database::Status(Unit{}) : database::Status(st.error());
    if (st) {
      auto q = (*st)->prepare(
          "UPDATE meetings SET interrupted_dismissed_at = COALESCE(interrupted_dismissed_at, ?) WHERE id = ? AND "
          "status = 'interrupted'");
      if (!q) done = q.error();
      else {
        q->bind_all(metadata_time_now(), meeting_id);
        if (auto e = q->execute(); !e) done = e.error();
      }
    }
    if (!done)
      CV_WARN(kLog, "Retranscription: could not resolve the interrupted notice of {}: {}", meeting_id,
              done.error().text());
  }
  reporter().progress("complete", 100, "Retranscription complete");
  return RetranscriptionCompletion{meeting_id, rows.size(), duration, request().language, provider_name,
                                   labels.dropped};
}

void RetranscriptionRun::restore_labels_before_exit(const std::string& context,
                                                    const std::vector<UserSpeakerLabel>& snapshot, bool gate) {
  const auto c = remap_speaker_labels(pool(), input_.meeting_id, snapshot, gate);
  CV_INFO(kLog, "Retranscription: restored speaker labels before terminal exit for {} ({}; renamed={}, dropped={})",
          input_.meeting_id, context, c.restored, c.dropped);
}

Status RetranscriptionRun::checkpoint_or_restore_labels(const std::string& context,
                                                        const std::vector<UserSpeakerLabel>& snapshot, bool gate) {
  auto st = checkpoint();
  if (st) return st;
  restore_labels_before_exit(context, snapshot, gate);
  if (auto code = retranscription_cancel_code(st.error().message))
    emit_diarization_degraded(services(), input_.meeting_id, *code);
  return st;
}

Status RetranscriptionRun::identify_speakers(const std::vector<WordTiming>& words,
                                             const std::vector<UserSpeakerLabel>& snapshot, bool gate) {
  using S = DiarizationUsage::Status;
  const std::string& meeting_id = input_.meeting_id;
  reporter().progress("diarizing", 80, "Identifying speakers...");
  DiarizationReport report(services(), DiarizationUsage::Source::Retranscription, request().attempt);
  auto stop_with = [&](const Error& e) -> Status {
    const bool cancelled = e.message == texts().cancelled;
    report.finish(cancelled ? S::Cancelled : S::Failed, cancelled ? "cancelled" : "diarization_failed");
    return e;
  };
  if (auto st = checkpoint_or_restore_labels("speaker identification preflight", snapshot, gate); !st)
    return stop_with(st.error());
  const auto& sp = services().speakers;
  if (!sp.available()) {
    CV_INFO(kLog, "Retranscription: speaker identification is not available in this run; {} stays unattributed",
            meeting_id);
    return ok_status();
  }
  if (auto locked = sp.load_locked_artifact(input_.meeting_folder)) {
    CV_INFO(kLog, "FX-T8g: locked artifact hit for meeting {}; re-attributing from artifact (no engine re-run)",
            meeting_id);
    auto re = sp.reattribute(meeting_id, "retranscription locked reattribute", *locked);
    if (re) {
      if (locked->speaker_count == 0) report.finish(S::Degraded, "no_speakers_found", 0, re->attributed);
      else report.finish(S::Success, "completed", locked->speaker_count, re->attributed);
    } else {
      CV_WARN(kLog, "FX-T8g: artifact re-attribute failed ({}); transcript left unattributed", re.error().message);
      emit_diarization_degraded(services(), meeting_id, "reattribute_failed");
      report.finish(S::Failed, "reattribute_failed");
    }
    return ok_status();
  }
  for (;;) {
    if (auto st = checkpoint_or_restore_labels("cold speaker identification preflight", snapshot, gate); !st)
      return stop_with(st.error());
    auto stop = std::make_shared<std::atomic<bool>>(false);
    StopBridge bridge(workers(), /*import_kind=*/false, stop);
    DiarizeCall call;
    call.step = "retranscription cold diarization";
    call.meeting_id = meeting_id;
    call.meeting_folder = input_.meeting_folder;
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
    if (bridge.cancel_seen() || cancel_requested()) {
      CV_WARN(kLog, "Retranscription: speaker identification cancelled for {}: {}", meeting_id, err.message);
      restore_labels_before_exit("speaker identification cancellation", snapshot, gate);
      emit_diarization_degraded(services(), meeting_id, "retranscription_diarization_cancelled");
      report.finish(S::Cancelled, "cancelled");
      return cancelled_error();
    }
    if (bridge.pause_seen() || pause_requested()) {
      CV_INFO(kLog, "Retranscription: speaker identification paused for {}; parking before retry", meeting_id);
      if (auto st = checkpoint_or_restore_labels("speaker identification pause", snapshot, gate); !st)
        return stop_with(st.error());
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
