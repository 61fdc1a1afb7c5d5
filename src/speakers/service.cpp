/*
 * Finds out who speaks when in a meeting and stores that on its transcript rows. A batch run uses
 * a staged result or decodes the audio to a scratch file for the engine, matches the voices to
 * stored profiles, plans the rows and then writes the artifact and the rows under the meeting's
 * write lock. Re-attribution skips the engine: it plans the rows again from the turns kept in an
 * artifact, under the same lock. Both plan anew when the transcript changed before the write. The
 * wrappers that take a step name turn exceptions into errors.
 */
#include "speakers/service.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "audio/capture/spill.hpp"
#include "audio/persistence/decoder.hpp"
#include "config/config_files.hpp"
#include "core/atomic_file.hpp"
#include "core/event_sink.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "database/repositories/meeting_speakers.hpp"
#include "database/sql.hpp"
#include "database/text.hpp"
#include "speakers/align.hpp"
#include "speakers/engine_run.hpp"
#include "speakers/live_staging.hpp"
#include "speakers/persist.hpp"
#include "speakers/profiles.hpp"
#include "speakers/runs.hpp"
#include "speakers/service_impl.hpp"

namespace corvane::speakers {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "app_lib::audio::diarization::service";
constexpr const char* kReattributeLog = "app_lib::audio::diarization::service::reattribute";
constexpr const char* kStagingLog = "app_lib::audio::diarization::live_precompute";
constexpr double kDegradedShare = 0.2;
// How often a write is planned again when the transcript changed meanwhile.
constexpr int kPlanAttempts = 5;
// The sampling query in reattribute_from_artifact_file has its own LIMIT of 10; the smaller of the
// two numbers decides how many rows are logged.
constexpr std::size_t kUnattributedSamples = 10;

// A null flag means the run cannot be cancelled, not that it was.
bool is_set(const CancelFlag& f) { return f && f->load(); }

void send(const ProgressSink& sink, ProgressKind kind, std::uint8_t percent = 0) {
  if (sink) sink({kind, percent});
}

Error db_error(const database::DbError& e) { return Error::failed(e.text()); }

// Segments rebuilt from an artifact's turns.
std::vector<DiarizedSegment> artifact_segments(const DiarizationArtifact& a) {
  // An artifact without turns gives an empty list, the same as one with zero turns; callers that
  // must tell them apart ask has_segments() first.
  std::vector<DiarizedSegment> out;
  if (!a.diarized_segments) return out;
  for (const auto& s : *a.diarized_segments) out.push_back({s.speaker_key, s.start_seconds, s.end_seconds});
  return out;
}

// The query must take the meeting id as its one parameter and give the count in its first column.
// No row, or a negative number, counts as 0.
Result<std::uint64_t> count_rows(const PoolPtr& pool, const std::string& sql, const std::string& meeting_id) {
  auto c = pool->acquire();
  if (!c) return db_error(c.error());
  auto st = (*c)->prepare(sql);
  if (!st) return db_error(st.error());
  st->bind_all(meeting_id);
  auto has = st->step();
  if (!has) return db_error(has.error());
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, *has ? st->int_at(0) : 0));
}

}  // namespace

// ---- construction ----

SpeakerService::SpeakerService(SpeakerServiceDeps deps) : impl_(std::make_unique<Impl>()) {
  impl_->deps = std::move(deps);
  impl_->staging_sweeper = std::make_unique<StagingSweeper>();
}
SpeakerService::~SpeakerService() = default;

// This is the live struct, not a copy: a change made through it is seen by the next method that
// reads a dependency.
SpeakerServiceDeps& SpeakerService::deps() { return impl_->deps; }

// The counter is process-wide, so it also includes runs started through another service object.
std::uint64_t SpeakerService::active_runs() const { return active_diarizations().load(); }

// ---- shared pieces ----

Result<PoolPtr> SpeakerService::Impl::pool() const {
  // A missing callback and a callback that returns no pool end in the same "unavailable" error.
  auto p = deps.database ? deps.database() : nullptr;
  if (!p) return Error::unavailable("the meeting database is not open");
  return p;
}

// Only a relative path is joined to the recordings root. With no root callback it comes back
// relative, as stored.
fs::path SpeakerService::Impl::resolve_folder(const std::string& stored) const {
  fs::path p(stored);
  if (p.is_absolute() || !deps.recordings_root) return p;
  return deps.recordings_root() / p;
}

// The callback, when set, takes the place of the config file. A setting that cannot be read
// refuses the diarization rather than counting as enabled.
Status SpeakerService::Impl::ensure_diarization_enabled() const {
  Result<bool> enabled = deps.diarization_enabled ? deps.diarization_enabled()
                                                  : config::load_speaker_diarization_config(deps.app_data_dir);
  if (!enabled) return Error::failed(enabled.error().message);
  if (!*enabled) return Error::failed("Speaker Diarization is disabled in Settings.");
  return ok_status();
}

void SpeakerService::Impl::emit_degraded(const std::string& meeting_id, const std::string& reason) {
  if (!deps.events) return;
  nlohmann::ordered_json payload;
  payload["meetingId"] = meeting_id;
  payload["reason"] = reason;
  // A failed delivery is only logged, because the diarization it reports on has already ended and
  // its outcome must not change.
  if (auto r = deps.events->deliver("diarization-degraded", payload); !r)
    CV_WARN(kLog, "failed to emit diarization-degraded for {}: {}", meeting_id, r.error().message);
}

std::optional<std::string> degradation_reason(std::uint64_t speakers, std::uint64_t rejected, std::uint64_t total,
                                              bool artifact_present) {
  // With no speakers the artifact decides: if one is there, perhaps kept from an earlier run, the
  // meeting is reported as degraded; without one there is nothing to report.
  if (speakers == 0) return artifact_present ? std::optional<std::string>(kDegradedNoSpeakers) : std::nullopt;
  // Without embeddings there is no share to work out, and the division below would be 0/0.
  if (total == 0) return std::nullopt;
  // The limit itself still passes: 2 rejected of 10 is 0.2 and gives no reason, 3 of 10 is 0.3 and
  // does.
  if (static_cast<double>(rejected) / static_cast<double>(total) > kDegradedShare) return kDegradedEmbeddingLoss;
  return std::nullopt;
}

void SpeakerService::Impl::report_degradation(const std::string& meeting_id, const BatchDiarizationOutcome& o) {
  auto reason = degradation_reason(o.speaker_count, o.rejected_embeddings, o.total_embeddings, o.artifact_present);
  if (!reason) return;
  CV_WARN(kLog, "diarization for {} degraded: {} ({} speakers; {} of {} embeddings rejected)", meeting_id, *reason,
          o.speaker_count, o.rejected_embeddings, o.total_embeddings);
  emit_degraded(meeting_id, *reason);
}

void SpeakerService::emit_diarization_degraded(const std::string& meeting_id, const std::string& reason) {
  impl_->emit_degraded(meeting_id, reason);
}

// ---- the run ----

Result<RunResult> SpeakerService::Impl::run_cold(const DiarizeRequest& req, std::optional<std::uint64_t> count) {
  // The models are checked before the audio is decoded, so a missing model fails the run at once
  // and not after a long decode.
  CORVANE_TRY(paths, verified_model_paths(deps.app_data_dir));
  send(req.progress, ProgressKind::Decode);
  CORVANE_TRY(audio, find_meeting_audio_for_diarization(req.meeting_folder));
  // The meeting's 16 kHz audio goes to a scratch file, never whole into
  // memory; the engine reads it back chunk by chunk.
  const fs::path spill = audio::capture::jobs_spill_dir(deps.app_data_dir);
  std::unique_ptr<audio::capture::SampleScratch> scratch;
  Status begun = ok_status();
  // Used here and handed to the decoder as well. Each successful call swaps in a new scratch file
  // and drops the samples appended before it. It has no return value to report through, so a
  // failure is kept in begun.
  auto begin = [&] {
    auto made = audio::capture::SampleScratch::create(spill);
    if (made) scratch = std::move(*made);
    else begun = made.error();
  };
  // The first call is made here so that scratch is set before a block can arrive, and so that a
  // folder that cannot be written stops the run before decoding.
  begin();
  CORVANE_CHECK(begun);
  {
    audio::persistence::AbortSignal abort;
    // A raw pointer into the request's flag; req outlives the streaming call, so the pointer stays
    // valid for it. It is null when the request has no flag.
    abort.cancel_requested = req.cancel.get();
    auto streamed = audio::persistence::stream_audio_file_at_pipeline_rate(
        audio,
        [&](std::span<const float> block) -> Status {
          // If the decoder called begin and it failed, the stream ends with that error here
          // instead of adding samples to the former file.
          CORVANE_CHECK(begun);
          return scratch->append(block);
        },
        begin, {}, &abort);
    if (!streamed) {
      // An abort keeps its own error kind, so callers can tell a cancelled run from audio that
      // could not be decoded.
      if (streamed.error().kind == audio::persistence::AudioDecodeError::Kind::Aborted)
        return Error::cancelled("speaker diarization cancelled");
      return Error::failed(streamed.error().text());
    }
    // A file cut short is diarized as far as it can be read: its transcript
    // reaches no further.
    if (streamed->source.unread)
      CV_WARN(kLog, "speaker diarization reads part of the audio only: {}", *streamed->source.unread);
    // The engine reads the samples back from this file next, so they must all have been written
    // out; a failed flush ends the run.
    CORVANE_CHECK(scratch->flush());
  }
  send(req.progress, ProgressKind::Segment);
  const audio::capture::SampleScratch& file = *scratch;
  // The source holds a reference to the scratch file, not the samples, so scratch must stay alive
  // until the engine has returned. The callback also translates between the two status types.
  const diarize::SampleSource source{file.size(), [&file](std::uint64_t first, std::span<float> out) -> diarize::Status {
                                       if (auto r = file.read(first, out); !r)
                                         return diarize::Error::failure(r.error().message);
                                       return diarize::Ok{};
                                     }};
  auto r = run_diarization_engine(paths, source, count, req.cancel, req.progress, req.pausable);
  // The kind is kept and only the text gets a prefix, so a cancelled engine run still arrives as
  // cancelled.
  if (!r) return Error{r.error().kind, "speaker diarization failed: " + r.error().message};
  return r;
}

// A database error fails the whole load, while a row whose embedding cannot be decoded is only
// left out. An empty list is a normal result. The id breaks ties between equal update times, which
// keeps the order the same from call to call.
Result<std::vector<ProfileCandidate>> SpeakerService::Impl::load_profiles(const PoolPtr& pool) {
  auto c = pool->acquire();
  if (!c) return db_error(c.error());
  auto st = (*c)->prepare(
      "SELECT id, display_name, description, embedding, embedding_dim, occurrence_count, created_at, updated_at, "
      "last_seen_at, archived FROM speaker_profiles WHERE archived = 0 AND embedding IS NOT NULL AND embedding_dim IS "
      "NOT NULL ORDER BY updated_at DESC, id DESC");
  if (!st) return db_error(st.error());
  std::vector<ProfileCandidate> out;
  for (;;) {
    auto has = st->step();
    if (!has) return db_error(has.error());
    if (!*has) break;
    const std::int64_t id = st->int_at(0);
    // The query already filters out NULLs; the check keeps the decoding below independent of that
    // filter.
    if (st->is_null(3) || st->is_null(4)) {
      CV_WARN(kLog, "profile {} embedding decode failed: Embedding blob/dimension mismatch; profile skipped", id);
      continue;
    }
    auto emb = decode_embedding_blob(st->blob_at(3), st->int_at(4));
    // One unreadable profile must not stop the diarization of every meeting:
    // it is left out of matching (its values are never logged).
    if (!emb) {
      CV_WARN(kLog, "profile {} embedding decode failed: {}; profile skipped", id, emb.error().message);
      continue;
    }
    out.push_back({id, std::move(*emb)});
  }
  return out;
}

// The slow part, engine and planning, runs without the write lock; only storing the result holds
// it. Errors leave through the early returns, and the guards declared on the way undo the run
// count and the lock.
Result<BatchDiarizationOutcome> SpeakerService::Impl::run_batch(DiarizeRequest req) {
  ActiveRun active;
  // The ticket is taken before any work, so an older run of the meeting that is still computing
  // loses its right to write from here on.
  const auto ticket = RunTicket::begin(req.meeting_id);
  const std::string& id = req.meeting_id;
  // Any requested count, 0 included, asks for a fresh run; 0 reaches the
  // engine as no count (the engine decides).
  const bool forced = req.requested_speaker_count.has_value();
  std::optional<std::uint64_t> count = req.requested_speaker_count;
  // A request for 3 gives forced with a count of 3; a request for 0 gives forced with no count; no
  // request gives neither, and only then may a staged result be used.
  if (count && *count == 0) count.reset();

  std::optional<RunResult> result;
  // Called for forced runs too, whose staged result is then passed over. The answer is an output,
  // an error or neither, and only the first can spare the cold run.
  auto staged = take_staged_precompute_result(req.meeting_folder, req.cancel);
  if (auto* out = std::get_if<diarize::DiarizationOutput>(&staged)) {
    if (forced) {
      CV_INFO(kLog, "[diarization-dispatch] ignoring staged precompute for {}: a forced speaker count requires a fresh run", id);
    } else {
      CV_INFO(kLog, "[diarization-dispatch] using staged precompute result for {}", id);
      result = convert_engine_output(*out);
    }
  } else if (auto* err = std::get_if<StagedError>(&staged)) {
    CV_WARN(kLog, "[diarization-dispatch] staged path errored for {} ({}); falling back to cold-batch", id,
            redact_for_log(err->message));
  } else {
    CV_DEBUG(kLog, "[diarization-dispatch] no staged precompute entry for {}; running cold-batch", id);
  }
  // Reached without a result when nothing was staged, when the staged path failed or when the
  // count was forced.
  if (!result) {
    CORVANE_TRY(cold, run_cold(req, count));
    result = std::move(cold);
  }

  BatchDiarizationOutcome outcome;
  outcome.artifact_path = req.meeting_folder / kArtifactFile;
  outcome.rejected_embeddings = result->rejected_embeddings;
  outcome.total_embeddings = result->total_embeddings;
  // This is a success that stores nothing: no lock is taken and the rows keep the speakers they
  // have. Whether an artifact exists is still looked up, since degradation_reason needs it for a
  // run with no speakers.
  if (result->speakers.empty()) {
    CV_WARN(kLog, "[diarization-dispatch] empty engine result for {}; skipping artifact write and persist to preserve any prior roster", id);
    std::error_code ec;
    outcome.artifact_present = fs::exists(outcome.artifact_path, ec);
    return outcome;
  }

  // The database is first needed here, so a closed one fails the run only after the engine has
  // finished.
  CORVANE_TRY(pool, pool());
  CORVANE_TRY(profiles, load_profiles(pool));
  const auto speakers = match_speaker_profiles(result->speakers, profiles);
  send(req.progress, ProgressKind::Align);

  // Kept as a lambda because a conflict below calls it again. It reads the rows afresh each time
  // but reuses the turns and the matched speakers, so planning again never repeats the engine's
  // work.
  auto plan = [&]() -> Result<std::vector<RowPlan>> {
    // The last argument asks for the stored words, which are needed only when the request brings
    // none of its own.
    auto rows = load_transcript_rows(pool, id, req.words.empty());
    if (!rows) {
      if (req.words.empty())
        return Error::failed("run_batch_diarization_with_words: load_transcript_rows_with_words failed for " + id +
                             ": " + rows.error().message);
      return rows.error();
    }
    if (!req.words.empty()) *rows = with_supplied_words(std::move(*rows), req.words);
    return build_row_plans(*rows, result->segments, speakers);
  };
  CORVANE_TRY(plans, plan());
  // An early way out that avoids waiting for the lock; lock_for_write checks the flag again once
  // it has the lock.
  if (is_set(req.cancel)) return Error::cancelled("speaker diarization cancelled");

  // The results are written only by the newest, uncancelled run of the meeting.
  CORVANE_TRY(write_lock, ticket.lock_for_write(req.cancel));
  {
    DiarizationArtifact artifact = result->artifact;
    stamp_source_audio_hash(artifact, req.meeting_folder);
    // The rows matter more than the artifact, so a failed write here is logged and the run goes
    // on.
    if (auto w = write_diarization_artifact(outcome.artifact_path, artifact); !w)
      CV_WARN(kLog, "diarization artifact write failed for {} (persist still proceeds): {}", id,
              redact_for_log(w.error().message));
  }
  send(req.progress, ProgressKind::Persist);
  // The plans were made before the lock was taken, so the transcript may have changed since.
  // Conflicts on attempts 1 to 4 lead to a new plan; on attempt 5 the conflict is returned. Other
  // errors are returned at once, as trying again would not help them.
  for (int attempt = 1;; ++attempt) {
    auto written = persist_diarization_result(pool, id, speakers, result->segments, plans, {});
    if (written) break;
    if (!written.error().is(ErrorKind::Conflict) || attempt == kPlanAttempts) return written.error();
    CV_INFO(kLog, "[diarization-dispatch] {}; planning the rows again", written.error().message);
    CORVANE_TRY(again, plan());
    plans = std::move(again);
  }
  // Counts the speakers the engine found, including those to whom no transcript row was assigned.
  outcome.speaker_count = speakers.size();
  // A row counts once, however many of its pieces have a speaker: a row split in three with two
  // attributed pieces adds 1.
  for (const auto& p : plans)
    if (std::any_of(p.pieces.begin(), p.pieces.end(), [](const RowPiece& x) { return x.local_speaker_id.has_value(); }))
      ++outcome.assigned_rows;
  outcome.persisted = true;
  outcome.artifact_present = true;
  return outcome;
}

Result<BatchDiarizationOutcome> SpeakerService::run_batch_diarization(DiarizeRequest request) {
  return impl_->run_batch(std::move(request));
}

Result<BatchDiarizationOutcome> SpeakerService::run_diarization_for_meeting(const std::string& step_name,
                                                                           DiarizeRequest request) {
  // Copied first, because the request is moved away below and both the report and the catch block
  // need the id.
  const std::string meeting_id = request.meeting_id;
  try {
    auto outcome = impl_->run_batch(std::move(request));
    // Only a finished run is checked for degradation; a failed or cancelled one returns its error
    // without the event.
    if (outcome) impl_->report_degradation(meeting_id, *outcome);
    return outcome;
  } catch (...) {
    // The transcript was saved before this step, so an exception must not escape and take the
    // caller down with it; it becomes an ordinary error.
    CV_WARN(kLog, "diarization step '{}' panicked for {} after transcript save; leaving transcript unattributed",
            step_name, meeting_id);
    return Error::failed("diarization step '" + step_name + "' panicked after transcript save");
  }
}

// ---- the artifact ----

void stamp_source_audio_hash(DiarizationArtifact& artifact, const fs::path& meeting_folder) {
  auto audio = find_meeting_audio_for_diarization(meeting_folder);
  Result<std::string> hash = audio ? hash_meeting_audio(*audio) : Result<std::string>(audio.error());
  if (hash) {
    artifact.source_audio_sha256 = *hash;
    return;
  }
  CV_WARN(kLog, "diarization artifact source-audio hash unavailable for {}: {}", redact_path_for_log(meeting_folder),
          redact_for_log(hash.error().message));
  // A hash left over from elsewhere would vouch for the wrong audio, so it is cleared.
  // load_locked_artifact then refuses the artifact, while reattribute_from_artifact_file still
  // accepts it.
  artifact.source_audio_sha256.reset();
}

Status write_diarization_artifact(const fs::path& target, const DiarizationArtifact& artifact) {
  AtomicWriteOptions opts;
  opts.temp_name = kArtifactTemp;
  // Readable and writable by the owner only, as the artifact can hold voice embeddings.
  opts.mode = 0600;
  if (auto w = write_file_atomically(target, serialize_diarization_artifact(artifact), opts); !w)
    return Error::io("failed to write " + target.string() + ": " + w.error().message);
  return ok_status();
}

// The strict way to load an artifact: it must be recent enough, have turns and carry a hash equal
// to that of the current audio. Whatever fails, the caller gets nullopt without a reason.
std::optional<DiarizationArtifact> SpeakerService::load_locked_artifact(const fs::path& meeting_folder) const {
  auto text = read_file(meeting_folder / kArtifactFile);
  if (!text) return std::nullopt;
  auto a = parse_diarization_artifact(*text);
  // The test for a hash here is what allows the comparison below to dereference it.
  if (!a || a->version < kArtifactVersion || !a->has_segments() || !a->source_audio_sha256) return std::nullopt;
  auto audio = find_meeting_audio_for_diarization(meeting_folder);
  if (!audio) return std::nullopt;
  auto hash = hash_meeting_audio(*audio);
  if (!hash || *hash != *a->source_audio_sha256) return std::nullopt;
  return std::move(*a);
}

// ---- re-attribution ----

Result<SpeakerService::Impl::Reattributed> SpeakerService::Impl::reattribute(
    const std::string& meeting_id, const std::vector<PersistSpeakerInput>& inputs,
    const std::vector<DiarizedSegment>& segments, const char* load_context) {
  CORVANE_TRY(pool, pool());
  // This lock has no ticket behind it, so the call waits for a batch run that is writing but is
  // never refused as superseded. Unlike run_batch, it plans while holding the lock.
  auto lock = lock_meeting_writes(meeting_id);
  std::vector<RowPlan> plans;
  for (int attempt = 1;; ++attempt) {
    auto rows = load_transcript_rows(pool, meeting_id, true);
    // The context is a format string with one placeholder for the meeting id. It arrives as an
    // argument, hence the check at run time.
    if (!rows) return Error::failed(fmt::format(fmt::runtime(load_context), meeting_id) + ": " + rows.error().message);
    // A meeting without a transcript is no error; callers tell it by had_rows.
    if (rows->empty()) return Reattributed{};
    // Read again on each attempt, together with the rows, so that a retry carries over the
    // assignments as they are now and not those from before the conflict.
    CORVANE_TRY(carried, load_assignments(pool, meeting_id));
    plans = build_row_plans(*rows, segments, inputs);
    PersistOptions opts;
    opts.keep_existing_speakers = true;
    auto written = persist_diarization_result(pool, meeting_id, inputs, segments, plans, carried, opts);
    if (written) break;
    if (!written.error().is(ErrorKind::Conflict) || attempt == kPlanAttempts) return written.error();
  }
  Reattributed run;
  run.had_rows = true;
  run.referenced = referenced_speakers(plans).size();
  ReattributeOutcome& out = run.outcome;
  // The counts come from the database after the write, not from the plans, so rows with a speaker
  // from an earlier assignment are included.
  CORVANE_TRY(total, count_rows(pool, "SELECT COUNT(*) FROM transcripts WHERE meeting_id = ?", meeting_id));
  CORVANE_TRY(attributed, count_rows(pool,
                                     "SELECT COUNT(*) FROM transcripts WHERE meeting_id = ? AND "
                                     "(detected_meeting_speaker_id IS NOT NULL OR assigned_meeting_speaker_id IS NOT NULL)",
                                     meeting_id));
  out.total = total;
  out.attributed = attributed;
  // Not the number of rows this call changed: with 7 of 10 rows attributed it is 7, even if all 7
  // had a speaker before.
  out.rows_updated = attributed;
  out.artifact_present = true;
  return run;
}

Result<ReattributeOutcome> SpeakerService::Impl::reattribute_locked(const std::string& meeting_id,
                                                                    const DiarizationArtifact& artifact) {
  // Without this stop the rows would be planned against no turns at all.
  if (!artifact.has_segments()) {
    CV_WARN(kReattributeLog, "reattribute_from_locked_artifact: artifact lacks diarized_segments for meeting {}; noop",
            meeting_id);
    return ReattributeOutcome{};
  }
  std::vector<PersistSpeakerInput> inputs;
  for (std::size_t i = 0; i < artifact.meeting_speakers.size(); ++i) {
    const auto& s = artifact.meeting_speakers[i];
    PersistSpeakerInput p;
    // The speaker's position in the artifact serves as the local id here, whereas
    // reattribute_from_artifact_file uses the database row id.
    p.local_speaker_id = static_cast<std::int64_t>(i);
    p.speaker_key = s.speaker_key;
    p.default_label = s.default_label;
    p.bound_profile_id = s.bound_profile_id;
    p.display_order = static_cast<std::int64_t>(s.display_order);
    p.embedding = s.embedding;
    inputs.push_back(std::move(p));
  }
  if (inputs.empty()) return ReattributeOutcome{};
  CORVANE_TRY(run, reattribute(meeting_id, inputs, artifact_segments(artifact),
                               "reattribute_from_locked_artifact: load_transcript_rows_with_words failed for {}"));
  if (!run.had_rows) return ReattributeOutcome{};
  const ReattributeOutcome& out = run.outcome;
  CV_INFO(kReattributeLog, "[diarization-locked-reattribute] meeting={} attributed={}/{}", meeting_id, out.attributed,
          out.total);
  return out;
}

Result<ReattributeOutcome> SpeakerService::reattribute_meeting_speakers(const std::string& meeting_id,
                                                                       const std::string& step_name,
                                                                       const DiarizationArtifact& artifact) {
  try {
    return impl_->reattribute_locked(meeting_id, artifact);
  } catch (...) {
    CV_WARN(kLog, "diarization step '{}' panicked for {} after transcript save; leaving transcript unattributed",
            step_name, meeting_id);
    return Error::failed("diarization step '" + step_name + "' panicked after transcript save");
  }
}

// Unlike reattribute_locked, this takes the speakers from the meeting's stored roster and only the
// turns from the file. A missing, unreadable or unsuitable artifact is a success with an empty
// outcome; database errors are returned as errors.
Result<ReattributeOutcome> SpeakerService::reattribute_from_artifact_file(const std::string& meeting_id,
                                                                         const fs::path& meeting_folder) {
  const fs::path path = meeting_folder / kArtifactFile;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return ReattributeOutcome{};
  auto text = read_file(path);
  if (!text) {
    CV_WARN(kReattributeLog, "reattribute: failed to read {} for meeting {} ({}); skipping", redact_path_for_log(path),
            meeting_id, redact_for_log(text.error().message));
    return ReattributeOutcome{};
  }
  auto artifact = parse_diarization_artifact(*text);
  if (!artifact) {
    CV_WARN(kReattributeLog, "reattribute: failed to parse {} for meeting {} ({}); skipping", redact_path_for_log(path),
            meeting_id, artifact.error().message);
    return ReattributeOutcome{};
  }
  if (!artifact->has_segments()) {
    CV_WARN(kReattributeLog, "reattribute: artifact present for meeting {} but lacks diarized_segments; skipping",
            meeting_id);
    return ReattributeOutcome{};
  }
  // Turns made from other audio than the meeting's own do not apply to its
  // transcript (the audio was replaced since the artifact was written).
  if (artifact->source_audio_sha256) {
    auto audio = find_meeting_audio_for_diarization(meeting_folder);
    auto hash = audio ? hash_meeting_audio(*audio) : Result<std::string>(audio.error());
    // Only a proven difference stops the call. An artifact without a hash, or audio that cannot be
    // found or hashed now, lets it go on.
    if (hash && *hash != *artifact->source_audio_sha256) {
      CV_WARN(kReattributeLog,
              "reattribute: {} for meeting {} was made from other audio than the meeting's current file; skipping",
              redact_path_for_log(path), meeting_id);
      return ReattributeOutcome{};
    }
  }
  CORVANE_TRY(pool, impl_->pool());
  auto roster = database::meeting_speakers::list_by_meeting(pool, meeting_id);
  if (!roster) return Error::failed("reattribute: list_by_meeting failed for " + meeting_id + ": " + roster.error().text());
  std::vector<PersistSpeakerInput> inputs;
  for (const auto& row : *roster) {
    // The cluster key ties a roster row to the turns in the artifact; a speaker without one cannot
    // match a turn.
    if (!row.source_cluster_key) continue;
    PersistSpeakerInput p;
    p.local_speaker_id = row.id;
    p.speaker_key = *row.source_cluster_key;
    p.default_label = row.placeholder_label;
    p.bound_profile_id = row.bound_profile_id;
    p.display_order = row.display_order;
    inputs.push_back(std::move(p));
  }
  // The artifact was usable but there is nobody to assign, so the outcome says it is present and
  // no row is touched.
  if (inputs.empty()) {
    ReattributeOutcome out;
    out.artifact_present = true;
    return out;
  }
  CORVANE_TRY(run, impl_->reattribute(meeting_id, inputs, artifact_segments(*artifact),
                                      "reattribute: load_transcript_rows_with_words failed for {}"));
  ReattributeOutcome out = run.outcome;
  out.artifact_present = true;
  if (!run.had_rows) return out;
  // Roster speakers that no planned row refers to: 5 inputs with 3 referenced give 2. The
  // comparison keeps the unsigned subtraction from wrapping around.
  const auto orphans = inputs.size() > run.referenced ? inputs.size() - run.referenced : 0;
  CV_INFO(kReattributeLog, "[diarization-reattribute] meeting={} attributed={}/{} orphan_clusters={}", meeting_id,
          out.attributed, out.total, orphans);
  // The rows written above stay; a failed sample of what is left
  // unattributed is the run's error all the same.
  if (out.attributed < out.total) {
    auto c = pool->acquire();
    if (!c) return Error::failed(c.error().text());
    auto st = (*c)->prepare(
        "SELECT id, audio_start_time FROM transcripts WHERE meeting_id = ? AND detected_meeting_speaker_id IS NULL AND "
        "assigned_meeting_speaker_id IS NULL ORDER BY audio_start_time ASC, id ASC LIMIT 10");
    if (!st) return Error::failed(st.error().text());
    st->bind_all(meeting_id);
    for (std::size_t n = 0; n < kUnattributedSamples; ++n) {
      auto has = st->step();
      if (!has) return Error::failed(has.error().text());
      if (!*has) break;
      // A row without a start time is logged as 0.0, so that value does not prove the row begins
      // the meeting.
      CV_WARN(kReattributeLog, "[diarization-reattribute] meeting={} unattributed_row id={} start={}", meeting_id,
              st->text_at(0), st->is_null(1) ? 0.0 : st->double_at(1));
    }
  }
  return out;
}

// ---- speaker tags ----

Status SpeakerService::apply_meeting_speaker_tags(const std::string& meeting_id, const std::vector<SpeakerTag>& tags,
                                                  bool recording_start_diarization, bool refuse_unknown_keys) {
  return impl_->apply_tags(meeting_id, tags, recording_start_diarization, refuse_unknown_keys);
}

// ---- staging ----

Result<std::shared_ptr<LiveStagingRecorder>> SpeakerService::start_live_staging() {
  // Tested first so that a missing app folder is reported as such and not as a problem with the
  // models.
  if (impl_->deps.app_data_dir.empty()) return Error::unavailable("app data dir unavailable: no app data folder");
  // As in run_cold, the models are verified up front, so no worker is started that could not load
  // them.
  CORVANE_TRY(paths, verified_model_paths(impl_->deps.app_data_dir));
  return start_live_precompute_worker(paths);
}

}  // namespace corvane::speakers
