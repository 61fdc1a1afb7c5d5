/*
 * Answers the front end's requests about stored meetings: listing, saving, editing, searching,
 * exporting and deleting them. A handler reads its arguments from the Request, works on the
 * database pool and the recordings root it finds through it, and returns an Outcome with JSON or
 * an error text. Desktop abilities such as dialogs, opening folders and cancelling summaries are
 * optional hooks in MeetingServices, tested before they are called. resolve_folder turns a stored
 * folder text into a path, or into nothing when it names no meeting folder. The deletions are
 * sensitive to order: a folder is marked or removed before its row is deleted.
 */
#include "meetings/commands.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include "app_api/app_context.hpp"
#include "app_api/app_state.hpp"
#include "app_api/dispatcher.hpp"
#include "audio/persistence/mp4.hpp"
#include "audio/recordings/recordings.hpp"
#include "config/config_files.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/process_flags.hpp"
#include "core/record_reader.hpp"
#include "core/redact.hpp"
#include "database/database_manager.hpp"
#include "database/finalize.hpp"
#include "database/folder_path.hpp"
#include "database/launch_services.hpp"
#include "database/records.hpp"
#include "database/repositories/meeting.hpp"
#include "database/repositories/transcript.hpp"
#include "database/text.hpp"
#include "meetings/services.hpp"

namespace corvane::meetings {

namespace fs = std::filesystem;
using app::Outcome;
using app::Request;
using database::DbError;
using json = nlohmann::ordered_json;
using PoolPtr = std::shared_ptr<database::Pool>;

namespace {

constexpr const char* kLog = "app_lib::api::api";
constexpr const char* kEditLog = "app_lib::api::transcript_edit";
constexpr const char* kFileLog = "app_lib::file_operations::commands";
constexpr const char* kDeleteLog = "app_lib::audio::recordings_location::delete";
constexpr const char* kRetentionLog = "app_lib::audio::recordings_location::retention";
constexpr const char* kTranscriptFile = "transcripts.json";
constexpr mode_t kExportMode = 0644;  // exports are the user's ordinary files

PoolPtr pool_of(Request& req) { return req.state<app::AppState>("state")->db()->pool(); }

std::shared_ptr<MeetingServices> services(Request& req) {
  // Without registered services an empty set stands in, so callers never get null and only need to
  // test the single hook they want.
  auto s = req.ctx().states().get<MeetingServices>();
  return s ? s : std::make_shared<MeetingServices>();
}

// Meetings deleted during this run: a late finalisation of one is refused.
// The recording session keeps the set; without one there is nothing to tell.
struct DeletionMarks {
  std::shared_ptr<MeetingServices> services;
  void mark(const std::string& id) const {
    if (services->mark_recently_deleted) services->mark_recently_deleted(id);
  }
  void unmark(const std::string& id) const {
    if (services->unmark_recently_deleted) services->unmark_recently_deleted(id);
  }
};
DeletionMarks recently_deleted(Request& req) { return {services(req)}; }

std::shared_ptr<database::LaunchServices> launch_services(Request& req) {
  return req.state<database::LaunchServices>("services");
}

fs::path recordings_root(Request& req) { return launch_services(req)->recordings_root(); }

const char* flag(bool b) { return b ? "true" : "false"; }

bool has_token(Request& req) { return req.opt_arg<std::string>("authToken").has_value(); }

// The meeting folder of a stored folder path: absolute as stored, relative
// under the root; none for a text that names no meeting folder (empty, the
// root itself, a climb out of it), whose files are other meetings' or the
// user's own.
std::optional<fs::path> resolve_folder(const std::string& stored, const fs::path& root) {
  return database::resolve_stored_folder(stored, root);
}

// lstat does not follow links, so a dangling link still counts as an entry. Any failure, not just
// a missing entry, reads as absent.
bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A folder outside the recordings root counts as the meeting's folder only
// when its metadata.json names the meeting.
bool folder_names_meeting(const fs::path& folder, const std::string& meeting_id) {
  const auto read = database::read_meeting_metadata(folder);
  const json* meta = database::metadata_object(read);
  // Without a metadata object, or with a meeting_id that is not a string, the answer is no: the
  // folder has to prove that it belongs to the meeting.
  if (!meta) return false;
  auto it = meta->find("meeting_id");
  return it != meta->end() && it->is_string() && it->get<std::string>() == meeting_id;
}

// The meeting's resolved folder (none without a stored folder path), or the
// lookup's error text, logged at Error with `error_line` (meeting id, error).
Result<std::optional<fs::path>> stored_meeting_folder(Request& req, const std::string& id, const char* error_line) {
  // There are three results to tell apart: an error when the lookup fails, an empty optional when
  // no path is stored or the stored text resolves to no meeting folder, and otherwise the path,
  // which may not exist on disk.
  auto stored = database::meetings::fetch_meeting_folder_path(pool_of(req), id);
  if (!stored) {
    // The format text arrives as a parameter, so it needs fmt::runtime and is checked only when it
    // is used; a caller's text must hold no more than two placeholders, the first for the id and
    // the second for the error.
    CV_ERROR(kLog, fmt::runtime(error_line), id, redact_for_log(stored.error().text()));
    return Error::failed(stored.error().text());
  }
  if (!*stored) return std::optional<fs::path>();
  return resolve_folder(**stored, recordings_root(req));
}

// Lets the web view load `path` (a folder tree or one file); a refusal is logged.
void allow_asset(Request& req, const fs::path& path, bool recursive) {
  // Without the hook this does nothing, and a refusal is not passed on: the callers still return
  // the path to the page.
  auto allow = services(req)->allow_asset_path;
  if (!allow) return;
  if (auto r = allow(path, recursive); !r)
    CV_WARN(kLog, "Failed to add {} to asset scope: {}", redact_path_for_log(path), r.error().message);
}

// ---- edit records ----

struct SpeakerUpdate {
  std::string id, speaker;
};
struct TextUpdate {
  std::string id, text;
};
void from_json(const json& v, SpeakerUpdate& u) {
  rec::ObjectReader r(v, "TranscriptSpeakerUpdate", {"id", "speaker"});
  u.id = r.req("id", rec::read_string);
  u.speaker = r.req("speaker", rec::read_string);
}
void from_json(const json& v, TextUpdate& u) {
  rec::ObjectReader r(v, "TranscriptTextUpdate", {"id", "text"});
  u.id = r.req("id", rec::read_string);
  u.text = r.req("text", rec::read_string);
}

// ---- exports ----

Outcome write_export(Request& req, const std::string& requested, std::string_view content, const char* first_line,
                     const char* write_failure, const char* done_line) {
  std::string target = requested;
  // The dialog hook has the last word on the place: its answer replaces the requested path, and an
  // empty answer ends the export as cancelled before anything is written.
  if (auto pick = services(req)->pick_save_path) {
    auto chosen = pick(requested);
    if (!chosen) return Outcome::failure(std::string(write_failure) + chosen.error().message);
    if (!*chosen) return Outcome::failure("Save cancelled");
    target = **chosen;
  }
  fs::path path(target);
  CV_INFO(kFileLog, fmt::runtime(first_line), redact_path_for_log(path));
  std::error_code ec;
  // A missing parent is created here, since the temporary file is written beside the target and
  // needs the directory to exist.
  if (path.has_parent_path() && !fs::exists(path.parent_path(), ec)) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Outcome::failure("Failed to create directory: " + ec.message());
  }
  // symlink_status looks at the entry itself, so only a real directory is refused here and a link
  // to one goes on to the write. Catching the directory now gives the user a clear reason before
  // any content is written.
  if (fs::is_directory(fs::symlink_status(path, ec)))
    return Outcome::failure("Failed to remove existing file: " + std::make_error_code(std::errc::is_a_directory).message());
  // Through a temporary sibling and a rename: a failed write keeps the old file.
  AtomicWriteOptions options;
  options.mode = kExportMode;
  options.keep_mode = true;
  if (auto written = write_file_atomically(path, content, options); !written)
    return Outcome::failure(std::string(write_failure) + written.error().message);
  CV_INFO(kFileLog, "{}", done_line);
  // The page says where the file went (the dialog may have chosen another place).
  return Outcome::success(path.string());
}

// ---- post-save re-attribution ----

void reattribute(Request& req, const PoolPtr& pool, const std::string& meeting_id, const fs::path& meeting_dir) {
  // Runs after a save and has no way to fail it: the result only chooses a log line. The hook is
  // called only when the folder holds diarization.json as a regular file; otherwise the default
  // outcome goes through the switch below.
  auto hook = services(req)->reattribute_after_save;
  ReattributeOutcome outcome;
  std::error_code ec;
  if (hook && fs::is_regular_file(meeting_dir / "diarization.json", ec)) outcome = hook(pool, meeting_id, meeting_dir);
  switch (outcome.kind) {
    case ReattributeOutcome::Kind::Failed:
      CV_WARN(kLog, "post-save re-attribution failed for meeting {} ({}); chips will fall back until next diarization run",
              meeting_id, redact_for_log(outcome.error));
      break;
    case ReattributeOutcome::Kind::Wrote:
      if (outcome.attributed > 0) {
        CV_INFO(kLog, "post-save re-attribution wrote {} transcript assignments for meeting {} (R15 / PR-276)",
                outcome.attributed, meeting_id);
        break;
      }
      // A run that assigned nothing is logged as a no-op, so Wrote with attributed at 0 falls
      // through.
      [[fallthrough]];
    case ReattributeOutcome::Kind::NoOp:
      CV_DEBUG(kLog, "post-save re-attribution no-op for meeting {} (artifact absent or empty)", meeting_id);
      break;
  }
}

// Reads the front end's segment list; the error text for the UI otherwise.
Result<std::vector<database::TranscriptSegment>> read_segments(const json& values) {
  try {
    return database::read_transcript_segments(values);
  } catch (const std::exception& e) {
    CV_ERROR(kLog, "Failed to parse transcript segments: {}", e.what());
    return Error::invalid(std::string("Invalid transcript data format: ") + e.what() +
                          ". Please check the data structure.");
  }
}

// How long a meeting's recording lasts: its audio file's length as the
// file's header declares it (the recordings are MP4), else the length its
// folder's metadata.json states (written when the recording stopped); none
// while it records, for a meeting without a folder, and when neither says.
std::optional<double> recorded_seconds(const std::optional<std::string>& stored_folder, const fs::path& root) {
  const auto resolved = stored_folder ? resolve_folder(*stored_folder, root) : std::nullopt;
  if (!resolved) return std::nullopt;
  const fs::path& folder = *resolved;
  // A length counts only when it is finite and above zero, so a header that declares 0 falls back
  // to the metadata, and a 0 there gives none.
  auto usable = [](std::optional<double> s) { return s && std::isfinite(*s) && *s > 0 ? s : std::nullopt; };
  // With no audio file the path is empty and has no extension, so the header is skipped. Other
  // audio formats skip it too and rely on duration_seconds in the metadata.
  if (const fs::path audio = find_audio_file(folder); audio.extension() == ".mp4" || audio.extension() == ".m4a")
    if (auto s = usable(audio::persistence::mp4_duration_seconds(audio))) return s;
  const auto read = database::read_meeting_metadata(folder);
  const json* meta = database::metadata_object(read);
  if (!meta) return std::nullopt;
  auto it = meta->find("duration_seconds");
  if (it == meta->end() || !it->is_number()) return std::nullopt;
  return usable(it->get<double>());
}

// How long a meeting lasts, one figure for the library, the meeting's page
// and its player: its recording's length when known, else how far its
// transcript reaches. The transcript alone ends with the last words spoken,
// which can be well before the end of the audio.
std::optional<double> meeting_duration(std::optional<double> recorded, std::optional<double> transcript_reach) {
  // A recording of 1800 s whose last words end at 1742.5 s is listed as 1800; without a recorded
  // length it would be 1742.5.
  return recorded ? recorded : transcript_reach;
}

}  // namespace

fs::path find_audio_file(const fs::path& folder) {
  // The order of kAudioExtensions is the order of preference when a folder holds several audio
  // files. status follows links, so a dangling link is passed over, and the empty path at the end
  // means that nothing was found.
  for (const char* ext : kAudioExtensions) {
    auto p = folder / (std::string("audio.") + ext);
    std::error_code ec;
    if (fs::exists(fs::status(p, ec))) return p;
  }
  return {};
}

namespace commands {

// ---------------------------------------------------------------- reads

// How far each meeting's transcript reaches, by meeting id; none when the
// statement fails (logged).
std::unordered_map<std::string, double> transcript_reaches(const PoolPtr& pool) {
  std::unordered_map<std::string, double> durations;
  if (auto d = database::meetings::get_meeting_durations(pool)) {
    for (auto& [id, seconds] : *d) durations.emplace(std::move(id), seconds);
  } else {
    // A failure here costs only the fallback lengths: the map stays empty and the listings go on
    // with recorded lengths alone.
    CV_WARN(kLog, "get_meeting_durations failed, durations unknown: {}", redact_for_log(d.error().text()));
  }
  return durations;
}

// The length the library gives a meeting row (`meeting_duration`).
std::optional<double> listed_duration(const database::MeetingRow& r, const fs::path& root,
                                      const std::unordered_map<std::string, double>& reaches) {
  // A meeting missing from the map passes no reach on, which is different from a reach of 0: it
  // ends up without a length unless its files give one. The files are read anew on each call, so a
  // listing touches the disk for each meeting with a folder.
  std::optional<double> reach;
  if (auto it = reaches.find(r.id); it != reaches.end()) reach = it->second;
  return meeting_duration(recorded_seconds(r.folder_path, root), reach);
}

// The rows alone decide success: a failed rows query ends the request, while an unknown length,
// status or dismissal only leaves its key out of the item. The page must therefore treat
// duration_seconds, status and interrupted_dismissed_at as optional.
Outcome get_meetings(Request& req) {
  CV_INFO(kLog, "api_get_meetings called with auth_token(native) : {}", flag(has_token(req)));
  auto pool = pool_of(req);
  auto rows = database::meetings::get_meetings(pool);
  const auto durations = transcript_reaches(pool);
  if (!rows) {
    CV_ERROR(kLog, "Error getting meetings: {}", redact_for_log(rows.error().text()));
    return Outcome::failure(rows.error().text());
  }
  CV_INFO(kLog, "Successfully got {} meetings", rows->size());
  const fs::path root = recordings_root(req);
  json list = json::array();
  for (const auto& r : *rows) {
    json item{{"id", r.id}, {"title", r.title}, {"created_at", r.created_at}};
    if (auto d = listed_duration(r, root, durations)) item["duration_seconds"] = *d;
    if (r.status) item["status"] = *r.status;
    if (r.interrupted_dismissed_at) item["interrupted_dismissed_at"] = *r.interrupted_dismissed_at;
    list.push_back(std::move(item));
  }
  return Outcome::success(std::move(list));
}

Outcome get_meeting(Request& req) {
  auto id = req.arg<std::string>("meetingId");
  CV_INFO(kLog, "api_get_meeting called(native) for meeting_id: {}, auth_token: {}", id, flag(has_token(req)));
  auto details = database::meetings::get_meeting_with_transcripts(pool_of(req), id);
  if (!details) {
    if (details.error().kind == database::ErrorKind::RowNotFound) {
      CV_WARN(kLog, "Meeting not found: {}", id);
      return Outcome::failure("Meeting not found: " + id);
    }
    CV_ERROR(kLog, "Error retrieving meeting {}: {}", id, redact_for_log(details.error().text()));
    return Outcome::failure("Failed to retrieve meeting: " + details.error().text());
  }
  CV_INFO(kLog, "Successfully retrieved meeting {}", id);
  json out(*details);
  // Takes the largest end time rather than the last row's, so the result does not depend on the
  // order of the segments: ends of 12.5, 40.0 and 31.2 give 40.0. Rows without an end time are
  // ignored, and if none has one the reach stays empty.
  std::optional<double> reach;
  for (const auto& t : details->transcripts)
    if (t.audio_end_time && (!reach || *t.audio_end_time > *reach)) reach = t.audio_end_time;
  std::optional<double> recorded;
  // A failed folder lookup is not reported here: the meeting still opens, with the transcript's
  // reach as its length.
  if (auto stored = database::meetings::fetch_meeting_folder_path(pool_of(req), id); stored)
    recorded = recorded_seconds(*stored, recordings_root(req));
  if (auto d = meeting_duration(recorded, reach)) out["duration_seconds"] = *d;
  return Outcome::success(std::move(out));
}

// The total recording time is the sum of the lengths the library lists: a
// meeting's recorded length, or how far its transcript reaches when it has
// none; a meeting with neither adds nothing.
Outcome get_usage_stats(Request& req) {
  auto pool = pool_of(req);
  auto failed = [](const auto& e) {
    CV_ERROR(kLog, "Failed to compute usage stats: {}", redact_for_log(e.text()));
    return Outcome::failure(e.text());
  };
  auto stats = database::meetings::get_usage_stats(pool);
  if (!stats) return failed(stats.error());
  auto rows = database::meetings::get_meetings(pool);
  if (!rows) return failed(rows.error());
  const auto reaches = transcript_reaches(pool);
  const fs::path root = recordings_root(req);
  // With one meeting of 600 s recorded, one reaching 90.5 s by its transcript only and one with
  // neither, the total is 690.5. It replaces whatever total the query put into stats, so the
  // figure matches the sum of the lengths in the list.
  double total = 0;
  for (const auto& r : *rows)
    if (auto d = listed_duration(r, root, reaches)) total += *d;
  stats->total_recording_seconds = total;
  return Outcome::success(json(*stats));
}

// ---------------------------------------------------------------- saving

Outcome save_transcript(Request& req) {
  auto id = req.arg<std::string>("meetingId");
  auto title = req.arg<std::string>("meetingTitle");
  auto values = req.arg<std::vector<json>>("transcripts");
  auto folder_arg = req.opt_arg<std::string>("folderPath");
  // Comes before the segments are parsed and before any database work: while the live session
  // records this meeting, the save is turned away and the meeting is left untouched.
  if (launch_services(req)->active_recording_meeting(id)) {
    CV_WARN(kLog, "api_save_transcript refused for {}: the live session is recording it", id);
    return Outcome::failure("refused: meeting is recording");
  }
  CV_INFO(kLog,
          "api_save_transcript called for meeting_id: {}, title_chars: {}, transcripts: {}, folder_path_set: {}, "
          "auth_token: {}",
          id, database::char_count(title), values.size(), flag(folder_arg.has_value()), flag(has_token(req)));
  auto segments = read_segments(json(values));
  if (!segments) return Outcome::failure(segments.error().message);
  auto pool = pool_of(req);

  // Without a folder from the front end, the copy the recording left in the
  // stored folder is merged in: segments the front end never received are
  // not lost by its save.
  const bool no_folder_given = !folder_arg || database::is_blank(*folder_arg);
  std::optional<std::string> stored;
  if (!no_folder_given) {
    fs::path root = recordings_root(req);
    // A relative folder is one below the root; either form is normalised
    // first, so "../" cannot climb out of it.
    const auto resolved = resolve_folder(*folder_arg, root);
    // When nothing resolves, root only fills the place of the path in the warning below; the test
    // on resolved already turns the folder down.
    const fs::path given = resolved ? resolved->lexically_normal() : root;
    // Only a folder under the recordings root, or one whose metadata names
    // this meeting, becomes the meeting's folder: a stored folder is later
    // served to the web view and deleted with the meeting.
    if (!resolved || (!recordings::is_strictly_inside_root(given, root) && !folder_names_meeting(given, id))) {
      CV_WARN(kLog, "api_save_transcript: ignoring folder {} for meeting {}: outside the recordings root and not this "
                    "meeting's folder",
              redact_path_for_log(given), id);
    } else {
      stored = database::folder_path_for_storage(given.string(), root);
    }
  }
  // Reached both when the page named no folder and when its folder was turned down. A failed
  // lookup is not an error for the save: the request goes on, only without a folder.
  if (!stored) {
    auto found = database::meetings::fetch_meeting_folder_path(pool, id);
    if (!found) {
      CV_WARN(kLog, "[NEW-5 Patch A L2] DB lookup for folder_path failed for {} ({}); continuing without reattribute",
              id, redact_for_log(found.error().text()));
    } else if (*found && resolve_folder(**found, recordings_root(req))) {
      CV_INFO(kLog, "[NEW-5 Patch A L2] folder_path recovered from meetings table for {}: {}", id,
              redact_for_log(**found));
      // The database text is adopted only if it resolves, so a stored path that names no meeting
      // folder is treated as no folder.
      stored = **found;
    }
  }
  // Carries the path to work with and the text to store, side by side. It stays empty if no usable
  // folder came from either source, and finalize_meeting is then told that there is none.
  std::optional<database::MeetingDir> dir;
  if (stored)
    if (auto path = resolve_folder(*stored, recordings_root(req))) dir = database::MeetingDir{*path, *stored};

  // The segments are moved into the request, so they must not be read after this call. Title,
  // segments and folder go in together, as one save.
  auto outcome = database::finalize_meeting(pool, id, dir,
                                            database::FinalizeRequest::webview_save(title, std::move(*segments), no_folder_given),
                                            *launch_services(req));
  if (!outcome) {
    CV_ERROR(kLog, "Error saving transcript (title_chars={}): {}", database::char_count(title),
             redact_for_log(outcome.error().text()));
    return Outcome::failure("Failed to save transcript: " + outcome.error().text());
  }
  if (outcome->kind == database::FinalizeOutcome::Kind::Skipped) {
    // The meeting was deleted (or its kept folder tombstoned) meanwhile:
    // nothing was written, and the front end must not read it as saved.
    CV_WARN(kLog, "api_save_transcript skipped for meeting {} ({})", id, outcome->reason);
    return Outcome::failure("Transcript not saved: meeting " + id + " was deleted (" + outcome->reason + ")");
  }
  // An outcome without an id falls back to the requested one, so the log lines, the re-attribution
  // and the answer name the same meeting.
  const std::string saved_id = outcome->meeting_id.empty() ? id : outcome->meeting_id;
  CV_INFO(kLog, "Successfully saved transcript and created meeting with id: {}", saved_id);
  // Re-attribution comes last because it works on what was saved: it needs the transcript stored
  // and a folder in which to look for diarization.json. Its failure leaves the save successful.
  if (!dir) {
    CV_WARN(kLog,
            "[NEW-5 detector] post-save re-attribution SKIPPED for meeting {} \u2014 folder_path resolved to None via FE "
            "arg AND meetings table. Pre-fix legacy meeting or Layer 1 mis-fire. Transcripts persisted WITHOUT speaker "
            "attribution.",
            saved_id);
  } else {
    reattribute(req, pool, saved_id, dir->path);
  }
  return Outcome::success(
      json{{"meeting_id", saved_id}, {"message", "Transcript saved successfully"}, {"status", "success"}});
}

Outcome recover_missing_transcripts(Request& req) {
  auto id = req.arg<std::string>("meetingId");
  auto values = req.arg<std::vector<json>>("transcripts");
  CV_INFO(kLog, "api_recover_missing_transcripts called for meeting_id: {}, transcripts: {}", id, values.size());
  auto segments = read_segments(json(values));
  if (!segments) return Outcome::failure(segments.error().message);
  auto pool = pool_of(req);
  // Rows for a meeting that does not exist would be orphans that the usage
  // statistics count.
  auto title = database::meetings::get_meeting_title(pool, id);
  // The title is fetched only to learn whether the meeting exists: an error is a failed query, an
  // empty optional a missing meeting.
  if (!title) return Outcome::failure("Failed to recover missing transcripts: " + title.error().text());
  if (!*title) return Outcome::failure("No meeting found with id " + id);
  // Counted before the move below empties the vector; the number is needed for the answer when the
  // request is skipped.
  const auto given = segments->size();
  auto outcome = database::finalize_meeting(pool, id, std::nullopt,
                                            database::FinalizeRequest::recover(std::move(*segments)),
                                            *launch_services(req));
  if (!outcome) {
    CV_ERROR(kLog, "Failed to recover missing transcripts for {}: {}", id, redact_for_log(outcome.error().text()));
    return Outcome::failure("Failed to recover missing transcripts: " + outcome.error().text());
  }
  // A skipped request inserts nothing, so all the given segments are reported as unproven: 7
  // segments sent give inserted 0 and unproven 7. Unlike a skipped save, this is answered as a
  // success.
  if (outcome->kind == database::FinalizeOutcome::Kind::Skipped)
    return Outcome::success(json{{"inserted", 0}, {"unproven", given}});
  return Outcome::success(json{{"inserted", outcome->inserted}, {"unproven", outcome->unproven}});
}

// ---------------------------------------------------------------- edits

Outcome update_transcript_speaker_segments(Request& req) {
  auto id = req.arg<std::string>("meetingId");
  auto updates = req.arg<std::vector<SpeakerUpdate>>("updates");
  CV_INFO(kEditLog, "api_update_transcript_speaker_segments called for meeting {}, {} segments", id, updates.size());
  // An empty list is a success with 0 and does not reach the database.
  if (updates.empty()) return Outcome::success(json{{"updated", 0}});
  std::vector<database::transcripts::TextUpdate> rows;
  // The whole list is checked before the update runs, so a single wrong value fails the request
  // with nothing changed. The repository's TextUpdate serves here as a pair of transcript id and
  // speaker.
  for (const auto& u : updates) {
    if (u.speaker != "mic" && u.speaker != "system")
      return Outcome::failure("Invalid speaker value '" + u.speaker + "' for transcript " + u.id +
                              " (expected 'mic' or 'system')");
    rows.push_back({u.id, u.speaker});
  }
  auto n = database::transcripts::update_transcript_speakers(pool_of(req), id, rows);
  if (!n) {
    CV_ERROR(kEditLog, "Failed to update transcript segment speakers: {}", redact_for_log(n.error().text()));
    return Outcome::failure("Failed to update transcript segment speakers: " + n.error().text());
  }
  CV_INFO(kEditLog, "Successfully updated speaker for {} transcript segments", *n);
  return Outcome::success(json{{"updated", *n}});
}

Outcome update_transcript_segments(Request& req) {
  auto id = req.arg<std::string>("meetingId");
  auto updates = req.arg<std::vector<TextUpdate>>("updates");
  CV_INFO(kEditLog, "api_update_transcript_segments called for meeting {}, {} segments", id, updates.size());
  if (updates.empty()) return Outcome::success(json{{"updated", 0}});
  // Unlike speakers, the texts are not checked here, so an empty text is passed on too. The
  // strings are moved out of updates, which must not be read afterwards.
  std::vector<database::transcripts::TextUpdate> rows;
  for (auto& u : updates) rows.push_back({std::move(u.id), std::move(u.text)});
  auto n = database::transcripts::update_transcript_texts(pool_of(req), id, rows);
  if (!n) {
    CV_ERROR(kEditLog, "Failed to update transcript segments: {}", redact_for_log(n.error().text()));
    return Outcome::failure("Failed to update transcript segments: " + n.error().text());
  }
  CV_INFO(kEditLog, "Successfully updated {} transcript segments", *n);
  return Outcome::success(json{{"updated", *n}});
}

Outcome save_meeting_title(Request& req) {
  auto id = req.arg<std::string>("meetingId");
  auto title = req.arg<std::string>("title");
  CV_INFO(kLog, "api_save_meeting_title called for meeting_id: {}, auth_token: {}", id, flag(has_token(req)));
  auto r = database::meetings::update_meeting_title(pool_of(req), id, title);
  // Two failures look alike to the page but come from different places: an error means that the
  // statement failed, false that no row has this id.
  if (!r) {
    CV_ERROR(kLog, "Failed to update meeting {}", redact_for_log(r.error().text()));
    return Outcome::failure("Failed to update meeting: " + r.error().text());
  }
  if (!*r) {
    CV_ERROR(kLog, "No meeting found with id {}", id);
    return Outcome::failure("No meeting found with id " + id);
  }
  CV_INFO(kLog, "Successfully saved meeting title");
  return Outcome::success(json{{"message", "Meeting title saved successfully"}});
}

Outcome dismiss_interrupted_notice(Request& req) {
  auto id = req.arg<std::string>("meetingId");
  auto r = database::meetings::dismiss_interrupted_notice(pool_of(req), id);
  if (!r) {
    CV_ERROR(kLog, "Failed to dismiss the interrupted notice of {}: {}", id, redact_for_log(r.error().text()));
    return Outcome::failure("Failed to dismiss the interrupted notice: " + r.error().text());
  }
  if (!*r) return Outcome::failure("No meeting found with id " + id);
  return Outcome::success(nullptr);
}

// ---------------------------------------------------------------- search

Outcome search_transcripts(Request& req) {
  auto query = req.arg<std::string>("query");
  // Only the length of the query goes to the log, so what the user searched for stays out of these
  // lines.
  const auto chars = database::char_count(query);
  CV_INFO(kLog, "api_search_transcripts called with query_chars: {}, auth_token: {}", chars, flag(has_token(req)));
  fs::path root = recordings_root(req);
  // A speaker configuration that cannot be loaded counts as switched off: the search still runs,
  // without speakers.
  auto speaker_config = config::load_speaker_identification_config(req.ctx().app_data_dir());
  const bool speakers = speaker_config && speaker_config->enabled;
  auto hits = database::transcripts::search_transcripts_with_speakers(pool_of(req), query, speakers, root);
  if (!hits) {
    CV_ERROR(kLog, "Error searching transcripts (query_chars={}): {}", chars, redact_for_log(hits.error().text()));
    return Outcome::failure("Failed to search transcripts: " + hits.error().text());
  }
  CV_INFO(kLog, "Search completed successfully with {} results.", hits->size());
  return Outcome::success(json(*hits));
}

// ---------------------------------------------------------------- folder, audio, degradation

Outcome get_meeting_folder_path(Request& req) {
  auto id = req.arg<std::string>("meetingId");
  CV_INFO(kLog, "api_get_meeting_folder_path called for meeting_id: {}", id);
  auto folder = stored_meeting_folder(req, id, "Error getting folder_path for meeting {}: {}");
  if (!folder) return Outcome::failure(folder.error().message);
  // Null is a normal answer: the meeting has no folder stored, or the stored text names none. Only
  // a failed lookup is an error.
  if (!*folder) {
    CV_INFO(kLog, "Successfully got folder_path for meeting {}: None", id);
    return Outcome::success(nullptr);
  }
  CV_INFO(kLog, "Successfully got folder_path for meeting {}: {}", id, redact_path_for_log(**folder));
  // The permission comes before the answer, so the page can load files as soon as it has the path.
  // It covers the whole tree, as the page is given the folder and not one file.
  allow_asset(req, **folder, /*recursive=*/true);
  return Outcome::success((*folder)->string());
}

Outcome get_meeting_audio_path(Request& req) {
  auto id = req.arg<std::string>("meetingId");
  CV_INFO(kLog, "api_get_meeting_audio_path called for meeting_id: {}", id);
  auto folder = stored_meeting_folder(req, id, "Error getting folder_path for meeting {}: {}");
  if (!folder) return Outcome::failure(folder.error().message);
  if (!*folder) {
    CV_INFO(kLog, "No folder_path found for meeting {}", id);
    return Outcome::success(nullptr);
  }
  // A folder that is missing on disk looks the same as a folder without audio: both give an empty
  // path and a null answer.
  fs::path audio = find_audio_file(**folder);
  if (audio.empty()) {
    CV_INFO(kLog, "No audio file found in folder {} for meeting {}", redact_path_for_log(**folder), id);
    return Outcome::success(nullptr);
  }
  CV_INFO(kLog, "Found audio file for meeting {}: {}", id, redact_path_for_log(audio));
  // With recursive off, only this file is opened to the page and not the folder around it.
  allow_asset(req, audio, /*recursive=*/false);
  return Outcome::success(audio.string());
}

Outcome get_meeting_degradation_rate(Request& req) {
  auto id = req.arg<std::string>("meetingId");
  CV_INFO(kLog, "api_get_meeting_degradation_rate called for meeting_id: {}", id);
  auto stored = stored_meeting_folder(req, id, "folder_path lookup failed for meeting {}: {}");
  // Only a failed lookup is an error. A meeting without a folder and one whose transcripts cannot
  // be read both answer 0.0, the same as a transcript in which nothing is missing, so 0.0 alone
  // does not prove good quality.
  if (!stored) return Outcome::failure(stored.error().message);
  if (!*stored) {
    CV_INFO(kLog, "No folder_path for meeting {}; returning 0.0", id);
    return Outcome::success(0.0);
  }
  const fs::path& folder = **stored;
  auto read = database::read_folder_transcripts(folder);
  if (!read) {
    CV_WARN(kLog, "transcripts.json read/parse failed for {}: {}; treating as 0.0",
            redact_path_for_log(folder / kTranscriptFile), redact_for_log(read.error().message));
    return Outcome::success(0.0);
  }
  std::uint32_t total = 0, without = 0;
  for (const auto& s : *read) {
    ++total;
    // An absent words list and an empty one count alike. With 4 segments of which 1 has no words
    // the rate is 1 / 4 = 0.25.
    if (!s.words || s.words->empty()) ++without;
  }
  // The zero check covers an empty transcript, where 0 / 0 would give NaN.
  const float rate = total == 0 ? 0.0f : static_cast<float>(without) / static_cast<float>(total);
  CV_INFO(kLog, "meeting {} degradation rate: {:.4f} ({} transcribed segments)", id, rate, total);
  // The 32-bit value in its shortest decimal form.
  return Outcome::success(std::strtod(fmt::format("{}", rate).c_str(), nullptr));
}

Outcome open_meeting_folder(Request& req) {
  auto id = req.arg<std::string>("meetingId");
  CV_INFO(kLog, "open_meeting_folder called for meeting_id: {}", id);
  auto pool = pool_of(req);
  // The title is looked up only to tell an unknown meeting from a known one without a folder, as
  // the two get different texts.
  auto title = database::meetings::get_meeting_title(pool, id);
  if (!title) return Outcome::failure("Database error: " + title.error().text());
  if (!*title) {
    CV_WARN(kLog, "Meeting not found: {}", id);
    return Outcome::failure("Meeting not found");
  }
  auto stored = database::meetings::fetch_meeting_folder_path(pool, id);
  if (!stored) return Outcome::failure("Database error: " + stored.error().text());
  const auto resolved = *stored ? resolve_folder(**stored, recordings_root(req)) : std::nullopt;
  if (!resolved) {
    CV_WARN(kLog, "Meeting {} has no folder_path set", id);
    return Outcome::failure("Recording folder path not available for this meeting");
  }
  const fs::path& folder = *resolved;
  CV_INFO(kLog, "Opening meeting folder: {}", redact_path_for_log(folder));
  // Checked here so that a moved or deleted folder gets its own message, before the file manager
  // is asked.
  if (!entry_exists(folder)) {
    CV_WARN(kLog, "Folder path does not exist: {}", redact_path_for_log(folder));
    return Outcome::failure("Recording folder not found: " + folder.string());
  }
  auto open = services(req)->open_folder;
  if (!open) return Outcome::failure("Failed to open folder: no desktop session to open it in");
  if (auto r = open(folder); !r) return Outcome::failure("Failed to open folder: " + r.error().message);
  CV_INFO(kLog, "Successfully opened folder: {}", redact_path_for_log(folder));
  return Outcome::success(nullptr);
}

// ---------------------------------------------------------------- exports

Outcome save_text_file(Request& req) {
  auto path = req.arg<std::string>("filePath");
  auto content = req.arg<std::string>("content");
  return write_export(req, path, content, "Saving text file to: {}", "Failed to write text file: ",
                      "Text file saved successfully");
}

Outcome save_binary_file(Request& req) {
  auto path = req.arg<std::string>("filePath");
  auto data = req.arg<std::vector<std::uint8_t>>("data");
  // A view over the bytes, not a copy: data must outlive the call, which it does as a local. The
  // length travels with the view, so zero bytes inside the file do not cut it short.
  std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  return write_export(req, path, bytes, "Saving binary file to: {}", "Failed to write binary file: ",
                      "Binary file saved successfully");
}

// The folder an export wrote to, in the file manager.
Outcome open_export_folder(Request& req) {
  const fs::path file(req.arg<std::string>("filePath"));
  // A bare file name has an empty parent path, which is refused below rather than handed to the
  // file manager.
  const fs::path folder = file.parent_path();
  CV_INFO(kFileLog, "Opening the folder of an export: {}", redact_path_for_log(folder));
  auto open = services(req)->open_folder;
  if (!open) return Outcome::failure("Failed to open folder: no desktop session to open it in");
  if (folder.empty() || !entry_exists(folder)) return Outcome::failure("The folder is not there any more: " + folder.string());
  if (auto r = open(folder); !r) return Outcome::failure("Failed to open folder: " + r.error().message);
  return Outcome::success(nullptr);
}

// ---------------------------------------------------------------- deletion

Outcome delete_meeting(Request& req) {
  auto id = req.arg<std::string>("meetingId");
  auto delete_files = req.arg<bool>("deleteFiles");
  // Refused for any recording, not just one of this meeting, and before anything is cancelled or
  // changed.
  if (is_recording_in_progress())
    return Outcome::failure("Cannot delete a meeting's recording while a recording is in progress");
  CV_INFO(kLog, "api_delete_meeting called for meeting_id(native): {}, delete_files: {}, auth_token: {}", id,
          flag(delete_files), flag(has_token(req)));
  auto svc = services(req);
  // An in-flight summary is stopped first, so that it does not go on for a meeting that is on its
  // way out. It is not restarted if the deletion fails further down.
  if (svc->cancel_summary_generation && svc->cancel_summary_generation(id))
    CV_INFO(kLog, "Cancelled in-flight summary for deleted meeting {}", id);
  auto pool = pool_of(req);
  fs::path root = recordings_root(req);
  std::optional<fs::path> folder;
  auto stored = database::meetings::fetch_meeting_folder_path(pool, id);
  if (!stored) {
    if (!delete_files) {
      CV_WARN(kLog, "Could not retrieve folder path for meeting {}: {}; keeping the row", id,
              redact_for_log(stored.error().text()));
      return Outcome::failure("Failed to delete meeting: could not find its recording folder (" +
                              stored.error().text() + ")");
    }
    CV_WARN(kLog, "Could not retrieve folder path for meeting {}: {}", id, redact_for_log(stored.error().text()));
  } else if (*stored && (folder = resolve_folder(**stored, root))) {
    CV_INFO(kLog, "Retrieved folder path for meeting {}: {}", id, redact_path_for_log(*folder));
  }
  if (delete_files) {
    if (!folder) {
      CV_INFO(kLog, "No folder path found for meeting {}, skipping file deletion", id);
    } else if (auto removed = recordings::delete_meeting_folder_explicit(*folder, root, id); !removed) {
      CV_WARN(kLog, "Refusing/failed to delete folder {}: {}. Keeping the DB row so no files are orphaned.",
              redact_path_for_log(*folder), redact_for_log(removed.error().message));
      // Returning here keeps the row when the folder was refused or could not be removed, so the
      // meeting stays in the library and the user can try again.
      return Outcome::failure("Failed to delete meeting recording folder: " + removed.error().message);
    } else {
      CV_INFO(kLog, "Successfully deleted folder: {}", redact_path_for_log(*folder));
    }
  }
  const auto marks = recently_deleted(req);
  // The mark is set before the row goes, so a late finalisation that arrives in between is already
  // refused. From here on an error has to take it back, or a meeting that is still there would
  // have its saves refused.
  marks.mark(id);
  // Empty when the files were to be deleted above; otherwise the folder stays on disk and gets a
  // tombstone, so that it can be recognised as a deleted meeting's.
  const std::optional<fs::path> kept = delete_files ? std::nullopt : folder;
  bool tombstoned = false;
  if (kept) {
    // Below the recordings root no link is ever written through.
    const std::optional<fs::path> confine =
        recordings::is_strictly_inside_root(*kept, root) ? std::optional<fs::path>(root) : std::nullopt;
    // The tombstone comes before the row is deleted: if it cannot be written the row is still
    // there and the deletion stops as a whole, with only the mark to take back.
    auto t = recordings::update_folder_tombstone(*kept, /*set=*/true, confine);
    if (!t) {
      marks.unmark(id);
      std::string text = "could not mark the kept recording folder deleted: " +
                         (t.error().is(ErrorKind::InvalidInput) ? recordings::refused_tombstone_text(t.error())
                                                                 : t.error().message);
      CV_ERROR(kLog, "Error deleting meeting {}: {}", id, redact_for_log(text));
      return Outcome::failure("Failed to delete meeting: " + text);
    }
    tombstoned = *t;
  }
  auto deleted = database::meetings::delete_meeting(pool, id);
  if (!deleted) marks.unmark(id);
  // Runs after an error and also when no row was deleted, since in both cases this call deleted no
  // meeting for the tombstone to stand for. Only a tombstone that was reported as set is cleared,
  // and a failure to clear it is logged and does not change the answer.
  if (tombstoned && !(deleted && *deleted)) {
    auto c = recordings::update_folder_tombstone(
        *kept, /*set=*/false,
        recordings::is_strictly_inside_root(*kept, root) ? std::optional<fs::path>(root) : std::nullopt);
    if (!c)
      CV_WARN(kDeleteLog, "[TOMBSTONE] could not clear the tombstone of {} after the row was kept: {}",
              redact_path_for_log(*kept), redact_for_log(c.error().message));
  }
  if (!deleted) {
    CV_ERROR(kLog, "Error deleting meeting {}: {}", id, redact_for_log(deleted.error().text()));
    return Outcome::failure("Failed to delete meeting: " + deleted.error().text());
  }
  if (!*deleted) {
    CV_WARN(kLog, "Meeting not found or already deleted: {}", id);
    return Outcome::failure("Meeting not found or could not be deleted: " + id);
  }
  CV_INFO(kLog, "Successfully deleted meeting {} from database", id);
  return Outcome::success(json{{"status", "success"}, {"message", "Meeting deleted successfully"}});
}

Outcome delete_all_recordings(Request& req) {
  auto confirm = req.arg<bool>("confirm");
  auto mode_arg = req.opt_arg<std::string>("mode");
  std::optional<RetentionMode> mode;
  // An unknown mode is an argument error, raised before the confirmation is even looked at. A
  // missing mode is allowed and leads to whole-meeting deletion, as only AudioOnly selects the
  // other branch.
  if (mode_arg) {
    mode = recordings::parse_retention_mode(*mode_arg);
    if (!mode)
      throw app::ArgumentError(rec::invalid_args_message(
          "mode", req.name(), "unknown variant `" + *mode_arg + "`, expected `audio_only` or `whole_meeting`"));
  }
  const bool audio_only = mode == RetentionMode::AudioOnly;
  const char* kRecording = "Cannot delete recordings while a recording is in progress";
  if (is_recording_in_progress()) return Outcome::failure(kRecording);
  CV_INFO(kLog, "api_delete_all_recordings called: confirm={}, mode={}, auth_token: {}", flag(confirm),
          audio_only ? "AudioOnly" : "WholeMeeting", flag(has_token(req)));
  if (!confirm) return Outcome::failure("Delete-all requires explicit confirmation");
  // The variable has to live until the function returns: holding the slot is what keeps this
  // deletion and a recordings transfer apart. The checks that follow come after it, because an
  // answer obtained earlier could be stale by the time the slot is taken.
  auto slot = ExclusiveStorageOp::try_acquire(StorageOpKind::DeleteAll);
  if (!slot) return Outcome::failure("A recordings transfer is in progress. Try again in a moment.");
  if (auto svc = services(req); svc->background_work_running && svc->background_work_running())
    return Outcome::failure(
        "Cannot delete recordings while a background import, re-transcription or diarization is running. Try again "
        "once it finishes.");
  // Asked a second time because a recording may have started between the first check and the slot.
  if (is_recording_in_progress()) return Outcome::failure(kRecording);
  auto pool = pool_of(req);
  fs::path root = recordings_root(req);
  recordings::RetentionSweepReport counts;
  // Captures counts by reference, so it reports the totals at the time of the call; it is called
  // only at the end of either branch, once they are complete.
  auto result = [&counts] {
    return json{{"status", "success"},
                {"deletedMeetings", counts.deleted},
                {"audioPurged", counts.audio_purged},
                {"audioPurgeFailed", counts.audio_purge_failed},
                {"skippedOutsideRoot", counts.skipped_outside_root},
                {"wholeMeetingFailed", counts.whole_meeting_failed},
                {"skippedAbsent", counts.skipped_absent}};
  };
  // Reads the scope anew on each call. The set gives the lookup by id that the loops below need,
  // and an error passes through to the caller.
  auto scope_set = [&]() -> Result<std::set<std::string>> {
    CORVANE_TRY(ids, recordings::delete_scope_meetings(pool, root));
    return std::set<std::string>(ids.begin(), ids.end());
  };

  if (audio_only) {
    std::error_code ec;
    if (!fs::exists(fs::status(root, ec))) {
      // Nothing can be purged from a folder that is not there: say so rather
      // than answer a success that deleted nothing.
      CV_WARN(kRetentionLog, "retention sweep skipped: recordings_root not present (volume offline?): {}",
              redact_path_for_log(root));
      return Outcome::failure("The recordings folder is not available (offline or moved). Nothing was deleted.");
    }
    // The scope is read before the list of meetings, so a meeting added in between is in the list
    // but not in the scope and is skipped as outside the root.
    auto scope = scope_set();
    if (!scope) return Outcome::failure(scope.error().message);
    auto& in_scope = *scope;
    auto meetings = database::meetings::get_meetings(pool);
    if (!meetings) return Outcome::failure("failed to list meetings: " + meetings.error().text());
    for (const auto& m : *meetings) {
      if (!in_scope.count(m.id)) {
        ++counts.skipped_outside_root;
        continue;
      }
      std::optional<fs::path> folder;
      if (m.folder_path) folder = resolve_folder(*m.folder_path, root);
      // A folder that cannot be seen is skipped and counted rather than treated as purged: it may
      // sit on a volume that is not mounted.
      if (!folder || !entry_exists(*folder)) {
        ++counts.skipped_absent;
        CV_WARN(kRetentionLog, "delete-all audio-only: skipping meeting {} - its recordings folder is not observable: {}",
                m.id, folder ? redact_path_for_log(*folder) : std::string("<no folder recorded>"));
        continue;
      }
      // counts goes along because this loop does not tally purged and failed meetings itself. The
      // sweep moves on to the next meeting whatever the result of this one.
      recordings::purge_meeting_audio_and_mark(pool, root, m.id, "delete-all audio-only", counts, *folder);
    }
    CV_INFO(kLog,
            "Delete-all (audio only) complete: purged audio for {} meeting(s) under {}, {} incomplete, {} skipped "
            "(outside root)",
            counts.audio_purged, redact_path_for_log(root), counts.audio_purge_failed, counts.skipped_outside_root);
    return Outcome::success(result());
  }

  // Whole-folder mode.
  if (auto valid = recordings::validate_delete_target(root, root, /*whole_folder=*/true); !valid)
    return Outcome::failure("Refusing whole-folder delete: " + valid.error().message);
  auto first_scope = recordings::delete_scope_meetings(pool, root);
  if (!first_scope) return Outcome::failure(first_scope.error().message);
  auto svc = services(req);
  for (const auto& mid : *first_scope)
    if (svc->cancel_summary_generation && svc->cancel_summary_generation(mid))
      CV_INFO(kLog, "Cancelled in-flight summary for deleted meeting {}", mid);
  // The root is validated again because cancelling summaries may take time, in which the folder
  // could have been replaced or unmounted.
  if (auto valid = recordings::validate_delete_target(root, root, /*whole_folder=*/true); !valid)
    return Outcome::failure("Refusing whole-folder delete: " + valid.error().message);
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    // errno is saved at once, since the database call in scope_set can overwrite it.
    const int err = errno;
    auto again = scope_set();
    if (!again) return Outcome::failure(again.error().message);
    // An unreachable root matters only if there are meetings that should lie in it: going on would
    // drop rows whose files may come back with the volume. With an empty scope the request
    // continues.
    if (!again->empty()) {
      if (err == ENOENT)
        return Outcome::failure("The recordings folder is not available (offline or moved). Nothing was deleted.");
      return Outcome::failure("Cannot access the recordings folder (" + std::generic_category().message(err) +
                              "). Nothing was deleted.");
    }
  }
  auto listed = recordings::list_meetings_for_delete(pool, root);
  if (!listed) return Outcome::failure(listed.error().message);
  std::map<std::string, fs::path> folders;
  for (auto& ref : *listed) folders[ref.meeting_id] = ref.folder;
  std::set<std::string> absent;
  // Found out once, before anything is deleted: a meeting whose folder is not there keeps its row,
  // as the folder may only be offline. These meetings make up skippedAbsent in the answer.
  for (const auto& [mid, folder] : folders)
    if (!entry_exists(folder)) absent.insert(mid);
  auto scope = scope_set();
  if (!scope) return Outcome::failure(scope.error().message);
  auto& in_scope = *scope;
  auto meetings = database::meetings::get_meetings(pool);
  if (!meetings) return Outcome::failure("failed to list meetings: " + meetings.error().text());
  const auto marks = recently_deleted(req);
  std::vector<std::string> deleted_ids;
  for (const auto& m : *meetings) {
    // Tested before the scope, so an absent folder is not counted a second time as outside the
    // root.
    if (absent.count(m.id)) continue;
    if (!in_scope.count(m.id)) {
      ++counts.skipped_outside_root;
      continue;
    }
    const auto it = folders.find(m.id);
    // Null for a meeting in scope without a listed folder: the folder steps are then skipped and
    // only its row is deleted.
    const fs::path* folder = it != folders.end() ? &it->second : nullptr;
    // The folder's removal is checked before the row goes: a meeting whose
    // folder would be refused (a link, a linked parent, a name that is not a
    // meeting folder's) keeps its row, so no files are orphaned.
    if (folder) {
      if (auto valid = recordings::validate_delete_target(*folder, root, /*whole_folder=*/false); !valid) {
        CV_WARN(kDeleteLog, "delete-all: keeping meeting {}: its folder cannot be removed: {}", m.id,
                redact_for_log(valid.error().message));
        ++counts.whole_meeting_failed;
        continue;
      }
    }
    // Each folder is marked for removal before its row goes, so that a
    // delete-all cut short (a kill, a power cut) is finished by the next
    // start. A folder that cannot be marked keeps its meeting; one without
    // metadata.json, which cannot carry the mark, goes before its row.
    bool mark_set = false;
    if (folder) {
      // There are three results: an error keeps the meeting, true means that the folder now
      // carries the mark, and false that it has nowhere to carry it and is removed at once.
      auto mark = recordings::mark_folder_for_removal(*folder, root);
      if (!mark) {
        CV_WARN(kDeleteLog, "delete-all: keeping meeting {}: its folder cannot be marked deleted: {}", m.id,
                redact_for_log(mark.error().message));
        ++counts.whole_meeting_failed;
        continue;
      }
      mark_set = *mark;
      if (!mark_set) {
        if (auto removed = recordings::delete_recording_folder(*folder, root, /*whole_folder=*/false); !removed) {
          CV_WARN(kDeleteLog, "delete-all: keeping meeting {}: its folder could not be removed: {}", m.id,
                  redact_for_log(removed.error().message));
          ++counts.whole_meeting_failed;
          continue;
        }
      }
    }
    marks.mark(m.id);
    auto r = database::meetings::delete_meeting(pool, m.id);
    if (!r) {
      CV_WARN(kDeleteLog, "failed to delete meeting row {}: {}", m.id, redact_for_log(r.error().text()));
      ++counts.whole_meeting_failed;
    } else if (*r) {
      // The continue skips the clearing of the tombstone below, which is for rows that stayed. A
      // marked folder is removed after the loop, when the rows are done.
      deleted_ids.push_back(m.id);
      continue;
    }
    // The row stays: so does its folder, unmarked.
    if (mark_set)
      if (auto c = recordings::update_folder_tombstone(*folder, /*set=*/false, root); !c)
        CV_WARN(kDeleteLog, "[TOMBSTONE] could not clear the tombstone of {} after the row was kept: {}",
                redact_path_for_log(*folder), redact_for_log(c.error().message));
  }
  // Counts deleted rows. A folder that fails to go in the loop below is logged and does not lower
  // the number, since its meeting is gone from the library.
  counts.deleted = deleted_ids.size();
  counts.skipped_absent = absent.size();
  // Only meeting folders go: the root itself and anything else in it stay,
  // so files the user keeps beside the recordings are never touched. A
  // folder that does not go keeps its mark, and the next start tries again.
  for (const auto& mid : deleted_ids) {
    auto it = folders.find(mid);
    if (it == folders.end()) continue;
    if (auto removed = recordings::delete_recording_folder(it->second, root, /*whole_folder=*/false); !removed)
      CV_WARN(kDeleteLog, "delete-all: failed to remove subtree for deleted meeting {}: {}", mid,
              redact_for_log(removed.error().message));
  }
  CV_INFO(kLog,
          "Whole-folder delete complete: removed {} meetings under {}, {} skipped (outside root), {} row-delete "
          "failure(s)",
          counts.deleted, redact_path_for_log(root), counts.skipped_outside_root, counts.whole_meeting_failed);
  return Outcome::success(result());
}

// Takes the AppContext instead of a Request, so that it can run without a call from the page. Each
// missing piece ends it early, and the result is true on every path; the log alone tells whether
// something was finished.
bool finish_cut_short_deletes(app::AppContext& ctx) {
  auto state = ctx.states().get<app::AppState>();
  auto launch = ctx.states().get<database::LaunchServices>();
  if (!state || !state->db() || !launch) return true;  // no library open: nothing was deleted from it
  auto pool = state->db()->pool();
  if (!pool) return true;
  // Picks up folders that delete_all_recordings marked but did not get to remove. A count of 0
  // logs nothing.
  if (auto n = recordings::finish_marked_removals(pool, launch->recordings_root()))
    CV_INFO(kDeleteLog, "[DELETE] finished {} delete(s) cut short in an earlier run", n);
  return true;
}

}  // namespace commands

}  // namespace corvane::meetings
