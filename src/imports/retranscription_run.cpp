/*
 * Transcribes a stored meeting's audio again and puts the result in place of its transcript,
 * either whole or from a given second onwards. run prepares the audio, plans the cut for a span,
 * transcribes, and passes the text to save. save changes the database rows and the folder's files
 * as one step, with a backup to go back to when the commit does not happen, and then lets the
 * speaker step run on the committed transcript. The cut planned in run is kept in cut_, and save
 * relies on it and checks it again. Errors before the commit fail the run; problems in the speaker
 * step are only reported.
 */
#include "imports/retranscription_run.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "audio/persistence/meeting_folder.hpp"
#include "audio/persistence/metadata.hpp"
#include "audio/transcription/coarse_window.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/texts.hpp"
#include "database/finalize.hpp"
#include "database/folder_path.hpp"
#include "database/repositories/meeting.hpp"
#include "database/sql.hpp"
#include "jobs/batch_jobs.hpp"

namespace corvane::imports {

namespace {

constexpr const char* kLog = "app_lib::audio::retranscription";

// Lets two spellings of one folder compare equal. weakly_canonical resolves links and dots and
// accepts a path whose last parts do not exist; if it fails, the path is tidied by its text alone.
fs::path normalised(const fs::path& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

}  // namespace

// Puts the database rows and the folder's entries in one list for the cut planner. The same speech
// can be in it twice, once per form, because the cut has to suit both.
std::vector<TranscriptSegment> RetranscriptionRun::StoredTranscript::every_form() const {
  std::vector<TranscriptSegment> out;
  out.reserve(rows.size() + entries.size());
  for (const auto& r : rows) out.push_back(r.row);
  out.insert(out.end(), entries.begin(), entries.end());
  return out;
}

// Takes an open connection so that save can read inside its own transaction, while
// read_stored_transcript uses a plain one. The query sets no order, so callers must not rely on
// the order of the rows.
Result<std::vector<RetranscriptionRun::StoredRow>> RetranscriptionRun::read_stored_rows(database::Connection& conn,
                                                                                        const std::string& meeting_id) {
  auto st = conn.prepare(
      "SELECT id, transcript, audio_start_time, audio_end_time, duration, sequence_id, assigned_meeting_speaker_id, "
      "words FROM transcripts WHERE meeting_id = ?");
  if (!st) return Error::failed("Failed to read existing transcripts: " + st.error().text());
  st->bind_all(meeting_id);
  std::vector<StoredRow> out;
  for (;;) {
    auto has = st->step();
    if (!has) return Error::failed("Failed to read existing transcripts: " + has.error().text());
    if (!*has) break;
    StoredRow r;
    r.row.id = st->text_at(0);
    r.row.text = st->text_at(1);
    if (!st->is_null(2)) r.row.audio_start_time = st->double_at(2);
    if (!st->is_null(3)) r.row.audio_end_time = st->double_at(3);
    if (!st->is_null(4)) r.row.duration = st->double_at(4);
    // A negative number counts as none. Cast to unsigned, -1 would become 18446744073709551615,
    // and the + 1 in save would wrap it round to 0.
    if (!st->is_null(5) && st->int_at(5) >= 0) r.row.sequence_id = static_cast<std::uint64_t>(st->int_at(5));
    // Only whether a speaker was assigned is kept; save uses it to count the assignments lost with
    // deleted rows.
    r.assigned = !st->is_null(6);
    // Unreadable words count as none: the row is then cut only at its own bounds.
    if (!st->is_null(7)) r.row.words = database::decode_words(st->text_at(7));
    out.push_back(std::move(r));
  }
  return out;
}

// A meeting without the file has no entries, which is no error. A file that is there but cannot be
// read fails the run, since a cut planned without it could miss lines that the folder holds.
Result<std::vector<TranscriptSegment>> RetranscriptionRun::read_folder_entries(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder / "transcripts.json", ec)) return std::vector<TranscriptSegment>{};
  auto read = database::read_folder_transcripts(folder);
  if (!read) return Error::failed("Failed to read transcripts.json: " + read.error().message);
  return std::move(*read);
}

// Reads both stored forms before the long transcription work and holds no transaction meanwhile.
// The result may be out of date by the time of saving, which is why save reads both again.
Result<RetranscriptionRun::StoredTranscript> RetranscriptionRun::read_stored_transcript() const {
  auto db = pool();
  if (!db) return Error::unavailable("App state not available");
  auto conn = db->acquire();
  if (!conn) return Error::failed("DB error: " + conn.error().text());
  StoredTranscript out;
  CORVANE_TRY(rows, read_stored_rows(**conn, input_.meeting_id));
  out.rows = std::move(rows);
  CORVANE_TRY(entries, read_folder_entries(input_.meeting_folder));
  out.entries = std::move(entries);
  return out;
}

// Answers the folder on record for the meeting. The given path is never used as the result, only
// compared: an empty one counts as not given, and a relative one is taken below root, so "a/b"
// with root "/r" is compared as "/r/a/b".
Result<fs::path> resolve_meeting_folder(const std::shared_ptr<database::Pool>& pool, const std::string& meeting_id,
                                        const std::optional<std::string>& given, const fs::path& root) {
  if (!pool) return Error::unavailable("App state not available");
  auto stored = database::meetings::fetch_meeting_folder_path(pool, meeting_id);
  if (!stored) return Error::failed("DB error: " + stored.error().text());
  // A meeting with no stored path and one whose path cannot be resolved both end in the same
  // not-found answer.
  const auto resolved = *stored ? database::resolve_stored_folder(**stored, root) : std::nullopt;
  if (!resolved) return Error::not_found("Recording folder missing for this meeting");
  const fs::path folder = *resolved;
  // The worker rewrites the folder's files: never through a link below the
  // root that leads out of it.
  if (!audio::persistence::stays_under_root(folder, root))
    return Error::invalid("This meeting's folder leads outside the recordings folder");
  // The folder comes from the meeting's own row: a caller cannot point the
  // worker, which rewrites the folder's files, at another folder.
  if (given && !given->empty() &&
      normalised(fs::path(*given).is_absolute() ? fs::path(*given) : root / *given) != normalised(folder))
    return Error::invalid("The folder given is not this meeting's folder");
  return folder;
}

RetranscriptionRun::RetranscriptionRun(ImportServices services, std::shared_ptr<jobs::WorkerControl> workers,
                                       std::shared_ptr<jobs::EngineCallFlags> engine_calls, Reporter reporter,
                                       RunRequest request, RetranscriptionInput input, PauseTimings timings)
    : BatchRun(jobs::BatchJobKind::Retranscription, std::move(services), std::move(workers), std::move(engine_calls),
               std::move(reporter), std::move(request), timings),
      input_(std::move(input)) {}

// The ending of a span run that has nothing to put in. Both run and save come here after updating
// the metadata, and the transcript rows are only counted.
Result<RetranscriptionCompletion> RetranscriptionRun::without_changes() {
  // The answer counts the rows kept; no audio was transcribed again.
  auto db = pool();
  if (!db) return Error::unavailable("App state not available");
  auto conn = db->acquire();
  if (!conn) return Error::failed("DB error: " + conn.error().text());
  auto st = (*conn)->prepare("SELECT COUNT(*) FROM transcripts WHERE meeting_id = ?");
  if (!st) return Error::failed("DB error: " + st.error().text());
  st->bind_all(input_.meeting_id);
  auto has = st->step();
  if (!has) return Error::failed("DB error: " + has.error().text());
  // A missing result row counts as 0, and the clamp keeps a negative number from turning into a
  // huge unsigned one.
  const auto kept = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *has ? st->int_at(0) : 0));
  CV_INFO(kLog, "Span retranscription of {} found no new speech; every row kept", input_.meeting_id);
  reporter().progress("complete", 100, "Retranscription complete");
  return RetranscriptionCompletion{input_.meeting_id, kept, 0.0, request().language,
                                   std::string(provider_label(provider())), 0};
}

// Runs the stages in order, each failed check returning at once. Before save, the only write this
// method asks for is the metadata update of a span without speech, so an earlier failure leaves
// the transcript rows as they were.
Result<RetranscriptionCompletion> RetranscriptionRun::run() {
  CORVANE_CHECK(resolve_provider());
  const fs::path& folder = input_.meeting_folder;
  CORVANE_TRY(audio, find_meeting_audio_file(folder));
  CV_INFO(kLog, "Starting retranscription for meeting {} with language {}, model {}, provider {}, span_start_s {}",
          input_.meeting_id, debug_optional(request().language), debug_optional(request().model),
          provider_label(provider()),
          input_.span_start_s ? fmt::format("Some({})", *input_.span_start_s) : std::string("None"));
  reporter().progress("decoding", 5, "Decoding audio file...");
  // Read once and used twice: prepare_audio keeps the samples of each segment only when coarse is
  // off, and build_units must work in the same mode.
  const bool coarse = audio::transcription::coarse_windowing_enabled();
  CORVANE_TRY(prepared, prepare_audio(audio, std::nullopt, /*keep_segment_samples=*/!coarse));
  // A meeting's audio that cannot be read to its end is not transcribed
  // again: the new transcript would replace the stored one with less.
  if (prepared.unread) return Error::failed(*prepared.unread);
  const double duration = prepared.duration_seconds;
  reporter().progress("resampling", 15, "Preparing to resample audio...");
  // Checks the prepared samples before the span trims anything, so a short span of a long
  // recording is not refused for its length here.
  CORVANE_CHECK(check_min_speech_duration(prepared.samples, texts().too_short_label));
  reporter().progress("vad", 20, "Detecting speech segments...");
  auto& segments = prepared.segments;
  // The cut can differ from the second asked for, as it is planned against the stored lines.
  // Segments are trimmed to speech_from, while the stored transcript is later cut at cut_->at; the
  // two values need not be equal.
  if (input_.span_start_s) {
    CORVANE_TRY(stored, read_stored_transcript());
    cut_ = plan_span_cut(*input_.span_start_s, stored.every_form());
    CV_INFO(kLog,
            "Span retranscription of {} from {:.3f}s: the stored transcript is cut at {:.3f}s, speech from {:.3f}s",
            input_.meeting_id, *input_.span_start_s, cut_->at, cut_->speech_from);
    segments = trim_speech_segments_to_span(std::move(segments), cut_->speech_from);
  }
  CV_INFO(kLog, "VAD detected {} speech segments (redemption_time={}ms)", segments.size(), 2000);
  CORVANE_CHECK(ensure_speech_detected(segments.size(), input_.span_start_s, duration));
  std::string audio_name = audio.filename().string();
  if (audio_name.empty()) audio_name = "audio.mp4";
  // Without speech in the span there is nothing to transcribe, so the run ends before an engine is
  // loaded.
  if (input_.span_start_s && segments.empty()) {
    CORVANE_CHECK(update_retranscription_metadata(folder, input_.meeting_id, duration, audio_name,
                                                  std::string(provider_label(provider()))));
    return without_changes();
  }
  // The speech found is reported before the engine loads, as the stages run.
  auto units = build_units(std::move(prepared), coarse);
  CV_INFO(kLog, "Processing {} segments (after splitting) with provider {}", units.size(), provider_label(provider()));
  reporter().progress("vad", 25, found_segments_text(units.size()));
  reporter().progress("transcribing", 25, "Loading transcription engine...");
  // Read once, so that the engine preparation and the speaker step at the end of save follow the
  // same decision even if the setting changes in between.
  const bool gate = speaker_gate();
  CORVANE_CHECK(prepare_engine(gate));
  CORVANE_TRY(transcription, transcribe_units(std::move(units)));
  return save(transcription, duration, audio_name, gate);
}

// The order matters: stop requests first, then the row changes in a transaction, then the folder's
// files, then the commit, and only after it the speakers and the user's edits. Every return before
// the commit leaves the transaction uncommitted, and those after the files were written also put
// the old files back.
Result<RetranscriptionCompletion> RetranscriptionRun::save(const Transcription& t, double duration,
                                                           const std::string& audio_name, bool gate) {
  const std::string& meeting_id = input_.meeting_id;
  const fs::path& folder = input_.meeting_folder;
  const bool span = input_.span_start_s.has_value();
  const std::string provider_name(provider_label(provider()));
  // A cancel seen here ends the run before the transaction is opened.
  CORVANE_CHECK(checkpoint());
  // A whole run deletes every old row, so one without any text would leave the meeting empty; it
  // is refused instead.
  if (!span && t.units.empty())
    return Error::failed("Retranscription produced no transcript text. Existing transcripts were preserved.");
  reporter().progress("saving", 80, "Saving transcripts...");
  auto db = pool();
  if (!db) return Error::unavailable("App state not available");
  // For a span, no text is a valid outcome: the part before and after the cut stays and only the
  // metadata is updated.
  if (span && t.units.empty()) {
    CORVANE_CHECK(update_retranscription_metadata(folder, meeting_id, duration, audio_name, provider_name));
    return without_changes();
  }
  std::vector<TranscriptSegment> folder_entries;
  // Read again here, not taken from run, so that the check below compares the cut with the folder
  // as it is now.
  if (span) {
    CORVANE_TRY(entries, read_folder_entries(folder));
    folder_entries = std::move(entries);
  }

  auto txn = database::Transaction::begin(db);
  if (!txn) {
    if (txn.error().kind == database::ErrorKind::Database)
      return Error::failed("Failed to start transaction: " + txn.error().text());
    return Error::failed("DB error: " + txn.error().text());
  }
  auto& conn = txn->conn();
  // What the user did to the speakers and lines, as it was before the rows change.
  auto read_edits = speakers::read_user_edits(conn, meeting_id);
  if (!read_edits)
    CV_WARN(kLog, "The speaker edits of {} could not be read ({}); they will not be carried over", meeting_id,
            read_edits.error().message);
  // Edits that could not be read do not stop the run; an empty set goes to reapply_user_edits in
  // their place.
  const speakers::UserEdits edits = read_edits ? std::move(*read_edits) : speakers::UserEdits{};
  // Counts the deleted rows that had a speaker assigned, in whole and span runs alike. Shortened
  // rows are not counted, as they keep theirs.
  std::uint64_t reset_count = 0;
  // New rows are numbered from here. A whole run starts at 0; a span starts after the highest
  // number in either stored form, so rows up to 4 and folder entries up to 6 give 5 and then 7.
  // Rows about to be deleted count too, so gaps can appear.
  std::uint64_t first_sequence = 0;
  std::vector<StoredRow> stored;
  if (!span) {
    // Deleting and reading the old assignments in one statement makes the count match exactly the
    // rows that went. The loop steps until no row is left.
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
    // Read inside the transaction that goes on to change these same rows.
    CORVANE_TRY(read, read_stored_rows(conn, meeting_id));
    stored = std::move(read);
    for (const auto& r : stored)
      if (r.row.sequence_id) first_sequence = std::max(first_sequence, *r.row.sequence_id + 1);
    for (const auto& e : folder_entries)
      if (e.sequence_id) first_sequence = std::max(first_sequence, *e.sequence_id + 1);
    // The new speech was chosen for the transcript as it was when the run
    // began: one changed since so that it would now need earlier speech is
    // left as it is.
    const StoredTranscript now{stored, folder_entries};
    // Planned again from the cut, not from the second first asked for. With a cut at 60.0 and
    // speech from 60.0, a new cut at 58.5 or speech from 59.0 is a conflict, because that audio
    // was not transcribed. Speech from 61.0 with the same cut passes, as the run already covers
    // it.
    const auto again = plan_span_cut(cut_->at, now.every_form());
    if (again.at != cut_->at || again.speech_from > cut_->speech_from)
      return Error::conflict(
          "The meeting's transcript changed while it was being transcribed again; nothing was changed. Start the "
          "retranscription again.");
  }

  // Every row built here must carry a sequence_id: the insert below dereferences it without a
  // check.
  auto rows = build_transcript_segments(t.units, assign_words_to_segments(t.words, t.units), first_sequence);
  std::vector<TranscriptSegment> kept_entries;
  if (span) {
    // Every stored form of the transcript keeps what lies before the cut and
    // gives up the rest to the new rows: a row the cut passes through keeps
    // its words (and their part of its text) before it.
    std::size_t replaced = 0, shortened = 0;
    for (const auto& r : stored) {
      const auto kept = keep_before_cut(r.row, cut_->at);
      // Nothing of the row lies before the cut, so the new rows take its place entirely.
      if (!kept) {
        auto st = conn.prepare("DELETE FROM transcripts WHERE id = ? AND meeting_id = ?");
        if (!st) return Error::failed("Failed to delete existing transcripts: " + st.error().text());
        st->bind_all(r.row.id, meeting_id);
        if (auto e = st->execute(); !e)
          return Error::failed("Failed to delete existing transcripts: " + e.error().text());
        ++replaced;
        if (r.assigned) ++reset_count;
        continue;
      }
      // Missing words count as 0, so a row without words and one with an empty list compare as
      // equal.
      const auto word_count = [](const TranscriptSegment& x) { return x.words ? x.words->size() : 0; };
      if (kept->audio_end_time == r.row.audio_end_time && kept->text == r.row.text &&
          word_count(*kept) == word_count(r.row))
        continue;  // wholly before the cut
      // The start time, sequence number and assigned speaker are not touched, so a shortened row
      // keeps its place and its speaker.
      auto st = conn.prepare(
          "UPDATE transcripts SET transcript = ?, audio_end_time = ?, duration = ?, words = ? WHERE id = ? AND "
          "meeting_id = ?");
      if (!st) return Error::failed("Failed to shorten a transcript: " + st.error().text());
      std::optional<std::string> words;
      // An empty word list is stored the same way as no list at all; the insert below does
      // likewise.
      if (kept->words && !kept->words->empty()) words = database::encode_words(*kept->words);
      st->bind_all(kept->text, kept->audio_end_time, kept->duration, words, r.row.id, meeting_id);
      if (auto e = st->execute(); !e) return Error::failed("Failed to shorten a transcript: " + e.error().text());
      ++shortened;
    }
    // The entries are moved out, so the list must not be read after this loop. The conflict check
    // above worked on its own copy.
    for (auto& e : folder_entries)
      if (auto kept = keep_before_cut(std::move(e), cut_->at)) kept_entries.push_back(std::move(*kept));
    CV_INFO(kLog, "Span retranscription of {} replaces {} stored row(s) and shortens {} with {} new one(s)", meeting_id,
            replaced, shortened, rows.size());
  }
  // No speaker is set on the new rows; that is left to the identification after the commit.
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
  // A summary written before now no longer matches the transcript; it says so.
  if (auto m = database::meetings::mark_transcript_changed(conn, meeting_id); !m)
    return Error::failed("Failed to record the transcript's change: " + m.error().text());

  // The folder's files change with the rows, in the same step: written before
  // the commit and put back when the commit does not happen.
  TranscriptHeaderText header;
  {
    // The title and date for the folder's files. Neither a failed query nor a missing meeting row
    // stops the save: the header is then read from the folder itself.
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
  // The files hold the whole transcript, not just the new part. For a span, the kept lines come
  // from the folder's own entries, not from the database rows, and are merged with the new rows by
  // start time.
  const auto entries = span ? merge_segments_by_start(std::move(kept_entries), rows) : rows;
  // The folder's old files are kept on disk until the commit: a kill in
  // between leaves them for the next start to put back, so that the folder
  // and the library never tell two transcripts.
  auto backup = FolderFilesBackup::take(folder);
  // rows.front() needs at least one row, hence the check. If the copy cannot be kept, the run ends
  // here, before any file in the folder is overwritten.
  if (!services().app_data_dir.empty() && !rows.empty())
    CORVANE_CHECK(backup.keep(services().app_data_dir / kKeptBackupsDir, meeting_id, rows.front().id));
  reporter().progress("saving", 80, "Writing transcript files...");
  if (auto w = write_retranscription_outputs(folder, meeting_id, header, duration, audio_name, provider_name, entries);
      !w) {
    // Restore comes before forget, so that the kept copy is still there if the program ends while
    // the old files are being put back.
    backup.restore();
    backup.forget();
    return w.error();
  }
  // while_claimed only tells whether the job was still claimed, so the outcome of the commit
  // itself is carried out of the lambda in this variable.
  Status committed = ok_status();
  auto commit = [&] {
    if (auto c = txn->commit(); !c) committed = Error::failed("Failed to commit transaction: " + c.error().text());
  };
  // With a link, the commit runs only while the job is still claimed, so a job already recorded as
  // cancelled cannot change the transcript afterwards. Without a link there is no such claim and
  // the commit runs directly.
  bool claimed = true;
  if (const auto& link = reporter().link()) claimed = link->while_claimed(commit);
  else commit();
  // Two ways to end without a commit, both needing the old files back: the claim was lost, or the
  // commit itself failed. The claim is looked at first, because committed still says ok when the
  // lambda never ran.
  if (!claimed || !committed) {
    backup.restore();
    backup.forget();
    if (!claimed) return cancelled_error();  // the job was already recorded cancelled
    return committed.error();
  }
  // Must follow the commit: a copy still kept now would let the next start put the old files back
  // beside the new rows.
  backup.forget();
  // Reported only now, since before the commit the old assignments could still have come back.
  if (services().track_speaker_edits_reset && reset_count > 0) services().track_speaker_edits_reset(reset_count);
  CV_INFO(kLog, "Updated {} transcripts for meeting {} in transaction", rows.size(), meeting_id);

  // ---- speakers and the user's edits ----
  // From here on the new transcript stands: a pause parks, while a cancel or
  // a failed resume only ends the speaker identification; the job then
  // completes with what it saved.
  if (!gate) {
    CV_INFO(kLog,
            "Retranscription: speaker diarization disabled by effective gate; skipping speaker identification for {}",
            meeting_id);
  } else {
    // A span's words cover only the newly transcribed speech, not the whole meeting, so an empty
    // list is passed instead of a partial one.
    identify_speakers(span ? std::vector<WordTiming>{} : t.words);
  }
  // Runs after the identification, so that the user's edits go on top of the speakers it found,
  // and also when the gate is off.
  const auto reapplied = speakers::reapply_user_edits(db, meeting_id, edits);
  if (!span) {
    // A whole new transcript settles an interrupted meeting's notice.
    if (auto done = database::meetings::dismiss_interrupted_notice_if_interrupted(db, meeting_id); !done)
      CV_WARN(kLog, "Retranscription: could not resolve the interrupted notice of {}: {}", meeting_id,
              done.error().text());
  }
  reporter().progress("complete", 100, "Retranscription complete");
  // Counts the new rows alone; for a span, the rows kept before the cut are not included, unlike
  // in without_changes.
  return RetranscriptionCompletion{meeting_id, rows.size(), duration, request().language, provider_name,
                                   reapplied.labels_dropped};
}

// Returns nothing because the transcript is already committed and no outcome here may fail the
// job. Results go to the report, and failures also to the degraded event. A locked artifact is
// tried first, and the engine runs only when there is none.
void RetranscriptionRun::identify_speakers(const std::vector<WordTiming>& words) {
  using S = DiarizationUsage::Status;
  const std::string& meeting_id = input_.meeting_id;
  if (reporter().link() && reporter().link()->given_up()) return;  // nobody waits for this run any more
  reporter().progress("diarizing", 80, "Identifying speakers...");
  DiarizationReport report(services(), DiarizationUsage::Source::Retranscription, request().attempt);
  // A cancel (or a resume that failed) ends the speaker step only: the
  // transcript was saved and stays, without speakers.
  auto stop_with = [&](const Error& e, const char* context) {
    // A cancel is told from a failure by the message text alone, so a cancel error must carry
    // texts().cancelled word for word to be reported as one.
    const bool cancelled = e.message == texts().cancelled;
    CV_WARN(kLog, "Retranscription: speaker identification of {} ended at the {} ({}); the new transcript stands",
            meeting_id, context, e.message);
    if (auto code = retranscription_cancel_code(e.message)) emit_diarization_degraded(services(), meeting_id, *code);
    report.finish(cancelled ? S::Cancelled : S::Failed, cancelled ? "cancelled" : "diarization_failed");
  };
  if (auto st = checkpoint(); !st) return stop_with(st.error(), "speaker identification preflight");
  const auto& sp = services().speakers;
  if (!sp.available()) {
    CV_INFO(kLog, "Retranscription: speaker identification is not available in this run; {} stays unattributed",
            meeting_id);
    return;
  }
  // An artifact settles the step either way: if attributing from it fails, the transcript stays
  // without speakers and the engine is not tried.
  if (auto locked = sp.load_locked_artifact(input_.meeting_folder)) {
    CV_INFO(kLog, "FX-T8g: locked artifact hit for meeting {}; re-attributing from artifact (no engine re-run)",
            meeting_id);
    auto re = sp.reattribute(meeting_id, "retranscription locked reattribute", *locked);
    if (re) {
      // Zero speakers is reported as degraded, although the attribution call itself succeeded.
      if (locked->speaker_count == 0) report.finish(S::Degraded, "no_speakers_found", 0, re->attributed);
      else report.finish(S::Success, "completed", locked->speaker_count, re->attributed);
    } else {
      CV_WARN(kLog, "FX-T8g: artifact re-attribute failed ({}); transcript left unattributed", re.error().message);
      emit_diarization_degraded(services(), meeting_id, "reattribute_failed");
      report.finish(S::Failed, "reattribute_failed");
    }
    return;
  }
  // Only a pause leads to another turn; success, cancel and failure all return.
  for (;;) {
    if (auto st = checkpoint(); !st) return stop_with(st.error(), "cold speaker identification preflight");
    // A new flag for each turn: the one from a paused turn may already be set and would stop the
    // next call at once.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    StopBridge bridge(workers(), /*import_kind=*/false, stop);
    DiarizeCall call;
    call.step = "retranscription cold diarization";
    call.meeting_id = meeting_id;
    call.meeting_folder = input_.meeting_folder;
    // Copied, not moved, because a turn after a pause needs the words again.
    call.words = words;
    call.stop = stop;
    call.progress = [this](std::uint8_t k, std::uint8_t p) { reporter().diarization_progress(k, p); };
    auto result = sp.run_diarization(std::move(call));
    // Stopped before its flags are read below, once the call it was watching has returned.
    bridge.stop();
    // Looked at before any cancel or pause, so a result that was finished in time is kept even if
    // a request came in during the call.
    if (result) {
      CV_INFO(kLog, "batch diarization complete for {}: {} speakers, {} rows assigned", meeting_id,
              result->speaker_count, result->assigned_rows);
      report.finish_with(*result);
      return;
    }
    const auto& err = result.error();
    // Cancel is checked before pause, so a job with both requests ends instead of parking. The
    // bridge's flag and the current request are both asked, as either may be the one that shows
    // it.
    if (bridge.cancel_seen() || cancel_requested()) return stop_with(cancelled_error(), "speaker identification");
    if (bridge.pause_seen() || pause_requested()) {
      CV_INFO(kLog, "Retranscription: speaker identification paused for {}; parking before retry", meeting_id);
      // The pause is waited out here. After a resume the diarization starts again from the
      // beginning, as nothing of the stopped call is carried over.
      if (auto st = checkpoint(); !st) return stop_with(st.error(), "speaker identification pause");
      continue;
    }
    // Neither cancelled nor paused, so the engine itself failed; this is reported once and not
    // tried again.
    CV_WARN(kLog, "diarization did not attribute speakers for {} (transcript stands unattributed): {}", meeting_id,
            err.message);
    emit_diarization_degraded(services(), meeting_id, "diarization_failed");
    report.finish(S::Failed, "diarization_failed");
    return;
  }
}

}  // namespace corvane::imports
