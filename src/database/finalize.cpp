/*
 * Brings a meeting's folder (metadata.json and transcripts.json) and the segments its recording
 * still holds in memory into the database, when a recording stops and again at launch.
 * finalize_meeting turns away deleted meetings and then picks the write that fits the request.
 * When the database refuses a meeting at its stop, finalize_at_stop leaves a small JSON marker on
 * disk, which settle_marker works off on a later try or launch. reconcile_on_launch settles those
 * markers first, then the rows still marked as recording, and last hands the audio work to a
 * background thread. Those threads share one mutex-guarded registry, which the join and wait
 * functions at the end of that section read.
 */
#include "database/finalize.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/record_reader.hpp"
#include "core/redact.hpp"
#include "database/folder_path.hpp"
#include "database/launch_services.hpp"
#include "database/repositories/meeting.hpp"
#include "database/repositories/summary.hpp"
#include "database/repositories/transcript.hpp"
#include "database/text.hpp"
#include "database/titles.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace corvane::database {

namespace {
constexpr const char* kLog = "app_lib::database::finalize";
constexpr std::size_t kMaxLaunchCandidates = 20;

void pause_100ms() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

// NotFound is kept apart from Failed because callers treat a missing file as a normal state, while
// a failed read is worth a second try.
enum class ReadOutcome { Ok, NotFound, Failed };
ReadOutcome read_text(const fs::path& file, std::string& out, std::string& err) {
  std::error_code ec;
  // Only a clean "does not exist" counts as missing. If the check itself errors, the read below is
  // still tried and its error text is what gets reported.
  if (!fs::exists(file, ec) && !ec) return ReadOutcome::NotFound;
  auto text = read_file(file);
  if (!text) {
    err = text.error().message;
    // The file can vanish between the first check and the read, for example while it is being
    // replaced. Asking again turns that case into NotFound instead of a read failure.
    if (!fs::exists(file, ec) && !ec) return ReadOutcome::NotFound;
    return ReadOutcome::Failed;
  }
  out = std::move(*text);
  return ReadOutcome::Ok;
}

// Uses the JSON library as the checker: in its default mode dump() throws on a string that is not
// valid UTF-8. The serialised text itself is thrown away.
bool valid_utf8(const std::string& s) {
  try {
    (void)json(s).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}
}  // namespace

// ---- folder readers ----

MetadataRead read_meeting_metadata(const fs::path& folder) {
  // Three results are possible: an empty optional when there is no metadata.json, the parsed JSON,
  // or an error. The error kind matters to reconcile_candidate: an io error leaves the row for a
  // later launch, an invalid one has the meeting finalised as interrupted.
  fs::path file = folder / "metadata.json";
  std::string text, err;
  ReadOutcome r = read_text(file, text, err);
  if (r == ReadOutcome::NotFound) return {};
  // Bad UTF-8 is handled like a failed read, because a file caught in the middle of a write can
  // end inside a multi-byte character. It therefore gets the same single retry.
  if (r == ReadOutcome::Ok && !valid_utf8(text)) {
    r = ReadOutcome::Failed;
    err = "stream did not contain valid UTF-8";
  }
  if (r == ReadOutcome::Failed) {
    // One retry after 100 ms covers a file that another writer is just replacing or holding open.
    // There is no third try.
    pause_100ms();
    text.clear();
    r = read_text(file, text, err);
    // The first look found the file, so its absence now is reported as an error and not as "no
    // metadata". Callers would otherwise take a file in the middle of a replacement for a folder
    // that never had one.
    if (r == ReadOutcome::NotFound) err = "No such file or directory";
    if (r == ReadOutcome::Ok && !valid_utf8(text)) {
      r = ReadOutcome::Failed;
      err = "stream did not contain valid UTF-8";
    }
    if (r != ReadOutcome::Ok) return ::corvane::Error::io(fmt::format("read {}: {}", file.string(), err));
  }
  try {
    // The explicit optional keeps a parsed document distinct from the empty result above; a file
    // holding just the word null gives a filled optional with a JSON null in it.
    return std::optional<json>(json::parse(text));
  } catch (const json::exception& e) {
    return ::corvane::Error::invalid(fmt::format("parse {}: {}", file.string(), e.what()));
  }
}

// Folds a failed read, a missing file and JSON that is not an object into one null, so callers
// need a single test. The pointer leads into `read` and is valid only as long as that object
// lives.
const json* metadata_object(const MetadataRead& read) {
  return read && *read && (*read)->is_object() ? &**read : nullptr;
}

// The presence of the key decides, not its value, so "deleted_at": null marks the meeting deleted
// too. Metadata that cannot be read gives false.
bool metadata_tombstoned(const MetadataRead& read) {
  const json* meta = metadata_object(read);
  return meta && meta->contains("deleted_at");
}

// Accepts the envelope as an object with four required keys or as an array of four values in the
// same order. `out` is assigned only after the whole segment list converted, so a refused text
// leaves it as it was. The segment count in the envelope is checked for its type but not compared
// with the list, which the repair below relies on.
static bool parse_envelope(const std::string& text, std::vector<TranscriptSegment>& out, std::string& err) {
  try {
    // A key given twice, in the envelope or in a segment, refuses the file.
    json j = rec::parse_text(text);
    if (j.is_object()) {
      for (const char* key : {"version", "last_updated", "total_segments", "segments"})
        if (!j.contains(key)) throw std::runtime_error(fmt::format("missing field `{}`", key));
      (void)j.at("version").get<std::string>();
      (void)j.at("last_updated").get<std::string>();
      (void)j.at("total_segments").get<std::uint64_t>();
      // The JSON library's number conversion would quietly turn -1 or 2.5 into an unsigned value,
      // so the stored type is tested separately.
      if (!j.at("total_segments").is_number_unsigned()) throw std::runtime_error("invalid type for total_segments");
      out = j.at("segments").get<std::vector<TranscriptSegment>>();
    } else if (j.is_array() && j.size() == 4) {
      (void)j[0].get<std::string>();
      (void)j[1].get<std::string>();
      if (!j[2].is_number_unsigned()) throw std::runtime_error("invalid type for total_segments");
      out = j[3].get<std::vector<TranscriptSegment>>();
    } else {
      throw std::runtime_error("invalid type: expected struct TranscriptsJsonEnvelope");
    }
    return true;
  } catch (const std::exception& e) {
    err = e.what();
    return false;
  }
}

// Works on text alone and writes nothing back to disk. It cuts after a segment end, adds the
// closing brackets and keeps the first cut that parses, looking from the end of the text
// backwards. If the envelope says 12 segments and the twelfth is torn, the result lists 11 while
// total_segments still reads 12, which parse_envelope accepts.
std::optional<std::string> repair_torn_transcripts_json(std::string_view text) {
  // The writer's layout: every segment of the array ends with a line "    }"
  // (a newline cannot occur inside a JSON string), and the envelope closes
  // with "\n  ]\n}". A torn append leaves old or new bytes after the last
  // whole segment; the segments before it were never rewritten in place.
  constexpr std::string_view kSegmentEnd = "\n    }";
  constexpr std::string_view kClose = "\n  ]\n}";
  constexpr std::string_view kSegmentsKey = "\n  \"segments\": ";
  constexpr int kCandidates = 3;  // the tear is inside the last write: the last whole segment or so
  std::vector<TranscriptSegment> probe;
  std::string err;
  auto parses = [&](const std::string& candidate) {
    // A cut must pass both tests, since stray bytes left by the tear may break the encoding or the
    // JSON structure. `probe` and `err` are scratch space; only the yes or no is used.
    return valid_utf8(candidate) && parse_envelope(candidate, probe, err);
  };
  std::size_t end = text.size();
  for (int i = 0; i < kCandidates; ++i) {
    // rfind returns the last match starting at or before `end`. With segments 1 and 2 whole and 3
    // cut off, the first hit is the end of segment 2. If leftover bytes after the tear contain
    // such a line themselves, that first cut fails to parse and the next round tries the one
    // before it.
    std::size_t at = text.rfind(kSegmentEnd, end);
    if (at == std::string_view::npos) break;
    std::string candidate = std::string(text.substr(0, at + kSegmentEnd.size())) + std::string(kClose);
    if (parses(candidate)) return candidate;
    // Without this stop, at - 1 would wrap round to the largest size and the search would begin at
    // the end of the text again.
    if (at == 0) break;
    end = at - 1;
  }
  // Torn while the first segment was being added to an empty array.
  if (std::size_t at = text.find(kSegmentsKey); at != std::string_view::npos) {
    // Keeps the envelope's header up to and including the segments key and closes it with an empty
    // array, so a recording torn at its very first segment reads as one with no segments.
    std::string candidate = std::string(text.substr(0, at + kSegmentsKey.size())) + "[]\n}";
    if (parses(candidate)) return candidate;
  }
  return std::nullopt;
}

::corvane::Result<std::vector<TranscriptSegment>> read_folder_transcripts(const fs::path& folder) {
  std::vector<TranscriptSegment> segments;
  fs::path file = folder / "transcripts.json";
  std::error_code ec;
  // The file is looked at before it is read: a link could lead anywhere.
  auto st = fs::symlink_status(file, ec);
  // No transcripts.json gives an empty list and no error, so a meeting without any speech can
  // still be finalised.
  if (ec || !fs::exists(st)) return segments;
  // Reported as invalid input, not as an io error, so read_folder_transcripts_with_retry does not
  // read again: waiting would not change a link.
  if (fs::is_symlink(st)) return ::corvane::Error::invalid("transcripts.json is a link; it is not read");
  auto read = read_file(file);
  if (!read) return ::corvane::Error::io(read.error().message);
  std::string text = std::move(*read);
  std::string err;
  // The normal path: an intact file returns here. The repair runs only when the encoding or the
  // JSON was refused.
  if (valid_utf8(text) && parse_envelope(text, segments, err)) return segments;
  if (auto repaired = repair_torn_transcripts_json(text)) {
    CV_WARN(kLog, "[FINALIZE] {} was torn inside its last write; reading it up to its last whole segment",
            redact_path_for_log(file));
    text = std::move(*repaired);
  }
  // When no repair was found, `text` is still the original, and these last checks run on it again
  // to give the caller the precise error.
  if (!valid_utf8(text)) return ::corvane::Error::invalid("stream did not contain valid UTF-8");
  segments.clear();
  if (!parse_envelope(text, segments, err)) return ::corvane::Error::invalid(err);
  return segments;
}

::corvane::Result<std::vector<TranscriptSegment>> read_folder_transcripts_with_retry(const fs::path& folder) {
  auto r = read_folder_transcripts(folder);
  // Invalid input means the bytes were read and refused, and a second read would most likely give
  // the same. Only io errors, such as a file held by another program, get the 100 ms pause and one
  // more try.
  if (r || r.error().is(::corvane::ErrorKind::InvalidInput)) return r;
  pause_100ms();
  return read_folder_transcripts(folder);
}

// The first list wins for every sequence id it holds, so its edits are not overwritten by the disk
// copy. With ids 1, 2 in front and 2, 3 on disk the result is 1, 2, 3, where 2 is the front copy.
// Disk segments without an id are left out, because nothing can show whether the front list has
// them already. Extras go at the end; the result is not sorted.
std::vector<TranscriptSegment> merge_disk_segments(std::vector<TranscriptSegment> front_end,
                                                   std::vector<TranscriptSegment> disk) {
  std::set<std::uint64_t> seen;
  for (const auto& s : front_end)
    if (s.sequence_id) seen.insert(*s.sequence_id);
  for (auto& s : disk)
    if (s.sequence_id && !seen.count(*s.sequence_id)) front_end.push_back(std::move(s));
  return front_end;
}

// Returns the row status to store, not a yes or no. "recording" counts as interrupted, since a
// folder still saying so was not brought to its end. A pending seal outranks the status:
// {"status":"error","truth":{"seal_pending":true}} gives "interrupted". A missing or unknown
// status gives "completed".
std::string metadata_status_is_sealed(const json& m) {
  std::string status;
  if (m.is_object()) {
    if (auto it = m.find("status"); it != m.end() && it->is_string()) status = it->get<std::string>();
  }
  bool seal_pending = false;
  if (m.is_object()) {
    // The pointer form of contains() tests the whole path at once, so metadata without a "truth"
    // object gives false instead of throwing.
    auto p = json::json_pointer("/truth/seal_pending");
    if (m.contains(p) && m.at(p).is_boolean()) seal_pending = m.at(p).get<bool>();
  }
  if (status == "recording" || status == "interrupted" || seal_pending) return "interrupted";
  if (status == "error") return "error";
  return "completed";
}

// ---- finalisation from the folder ----

namespace {
// How many of the held segments the folder's copy lacks, or holds otherwise
// (an edit whose write failed).
std::uint64_t held_beyond_folder(const std::vector<TranscriptSegment>& held,
                                 const std::vector<TranscriptSegment>& folder) {
  std::map<std::uint64_t, const TranscriptSegment*> on_disk;
  for (const auto& s : folder)
    if (s.sequence_id) on_disk.emplace(*s.sequence_id, &s);
  std::uint64_t n = 0;
  // Segments are compared through their JSON form, so any difference in a serialised field counts.
  // With 1, 2, 3 held and the folder holding 1 and an older text of 2, the answer is 2: one
  // changed, one missing. A held segment without a sequence id cannot be matched and is counted as
  // well.
  for (const auto& s : held) {
    auto it = s.sequence_id ? on_disk.find(*s.sequence_id) : on_disk.end();
    if (it == on_disk.end() || json(*it->second) != json(s)) ++n;
  }
  return n;
}
}  // namespace

// Writes the meeting's row and its segments in one transaction, so the library does not show a row
// whose segments failed to go in. Unreadable transcripts do not stop it: the row is still written,
// with the held segments if there are any. Checks for deleted meetings are made by
// finalize_meeting, so calls should come through there.
Result<FinalizeOutcome> finalize_meeting_from_disk(const PoolPtr& pool, const std::string& meeting_id,
                                                   const std::string& status, const MeetingDir& folder, bool relaunch,
                                                   const std::vector<TranscriptSegment>& held) {
  // Stays empty when the metadata has no usable meeting_name; the upsert is then called without a
  // title.
  std::optional<std::string> title;
  auto meta = read_meeting_metadata(folder.path);
  if (const json* m = metadata_object(meta)) {
    if (auto it = m->find("meeting_name"); it != m->end() && it->is_string())
      title = humanize_meeting_title(it->get<std::string>());
  }
  auto folder_read = read_folder_transcripts_with_retry(folder.path);
  std::vector<TranscriptSegment> segments;
  if (!folder_read) {
    if (held.empty())
      CV_WARN(kLog, "[FINALIZE] transcripts_read_failed meeting={} ({}); row only", meeting_id,
              redact_for_log(folder_read.error().message));
    else
      CV_WARN(kLog, "[FINALIZE] transcripts_read_failed meeting={} ({}); the {} segments held in memory are stored",
              meeting_id, redact_for_log(folder_read.error().message), held.size());
  } else {
    segments = std::move(*folder_read);
  }
  // The recording's own list is the newest copy: when the file is behind it
  // (it could not be written), the list is what is stored, with whatever
  // only the file has.
  const std::uint64_t from_memory = held_beyond_folder(held, segments);
  if (from_memory > 0) {
    if (folder_read)
      CV_WARN(kLog, "[FINALIZE] meeting={} transcripts.json lacks {} of the {} segments held in memory; they are stored "
              "from memory", meeting_id, from_memory, held.size());
    segments = merge_disk_segments(held, std::move(segments));
  }
  CORVANE_TRY(tx, Transaction::begin(pool));
  // The row goes in before the segments, which are stored under its id. `folder.stored` is the
  // form of the path kept in the database, while `folder.path` is the one used to open files.
  CORVANE_CHECK(meetings::upsert_meeting_row(tx.conn(), meeting_id, title, folder.stored, status));
  std::uint64_t inserted = 0;
  if (!relaunch) {
    CORVANE_TRY(n, transcripts::insert_missing_transcript_segments(tx.conn(), meeting_id, segments));
    inserted = n;
  } else {
    CORVANE_TRY(classified, transcripts::classify_disk_segments(tx.conn(), meeting_id, segments));
    // A zero in the first part of the classification sends the whole list through the insert that
    // skips what is present. Otherwise only segments classed New go in, so a launch does not add a
    // second copy of speech that rows already there may hold under another form.
    if (classified.first == 0) {
      CORVANE_TRY(n, transcripts::insert_missing_transcript_segments(tx.conn(), meeting_id, segments));
      inserted = n;
    } else {
      std::vector<TranscriptSegment> fresh;
      for (auto& [presence, seg] : classified.second)
        if (presence == transcripts::SegmentPresence::New) fresh.push_back(std::move(seg));
      CORVANE_TRY(n, transcripts::insert_transcript_segments(tx.conn(), meeting_id, fresh));
      inserted = n;
    }
    CV_INFO(kLog, "[FINALIZE] relaunch meeting={} inserted={} skipped={}", meeting_id, inserted,
            segments.size() - inserted);
  }
  CORVANE_CHECK(tx.commit());
  CV_INFO(kLog, "[FINALIZE] core meeting={} status={} inserted={}", meeting_id, status, inserted);
  FinalizeOutcome o;
  o.kind = FinalizeOutcome::Kind::Finalized;
  o.meeting_id = meeting_id;
  o.inserted = inserted;
  o.from_memory = from_memory;
  return o;
}

// A skip is a successful result with a reason, not an error, so callers do not retry it;
// settle_marker even drops the marker on it.
static FinalizeOutcome skipped(const char* reason) {
  FinalizeOutcome o;
  o.kind = FinalizeOutcome::Kind::Skipped;
  o.reason = reason;
  return o;
}

// `merged` must be at least `store`, because the rescued count is an unsigned difference. Both
// calls keep to that: a merge only appends, and the failure case passes the store count twice. For
// example, 40 in the store, 42 on disk and 43 merged reports 3 rescued.
static void track_stop_save_rescue(const LaunchServices& services, std::size_t store, std::size_t disk,
                                   std::size_t merged, bool failed) {
  services.track("stop_save_transcript_rescue", {{"source", "backend_save_transcript"},
                                                 {"store_count", std::to_string(store)},
                                                 {"disk_count", std::to_string(disk)},
                                                 {"merged_count", std::to_string(merged)},
                                                 {"rescued_count", std::to_string(merged - store)},
                                                 {"disk_read_failed", failed ? "true" : "false"}});
}

Result<FinalizeOutcome> finalize_meeting(const PoolPtr& pool, const std::string& meeting_id,
                                         const std::optional<MeetingDir>& folder, FinalizeRequest request,
                                         const LaunchServices& services) {
  // Both deletion checks come before any write, since the upsert would otherwise bring a meeting
  // back that the user has just deleted.
  if (services.recently_deleted(meeting_id)) {
    CV_INFO(kLog, "[FINALIZE] skip recently_deleted meeting={}", meeting_id);
    return skipped("recently_deleted");
  }
  if (folder) {
    // Metadata that cannot be read does not count as deleted, so finalisation goes on and works
    // with what the folder still gives.
    if (metadata_tombstoned(read_meeting_metadata(folder->path))) {
      CV_INFO(kLog, "[FINALIZE] skip tombstoned meeting={}", meeting_id);
      return skipped("tombstoned");
    }
  }
  using K = FinalizeRequest::Kind;
  switch (request.kind) {
    case K::WithStatus:
      if (!folder) return skipped("no_folder");
      // The request's segments are passed on as the held list. The false selects the plain insert
      // of missing segments, while the Interrupted case below uses the relaunch classification and
      // holds nothing in memory.
      return finalize_meeting_from_disk(pool, meeting_id, request.status, *folder, false, request.segments);
    case K::Interrupted:
      if (!folder) return skipped("no_folder");
      return finalize_meeting_from_disk(pool, meeting_id, "interrupted", *folder, true);
    case K::WebviewSave: {
      std::vector<TranscriptSegment> segments = std::move(request.segments);
      // The webview's list may lack segments that the recording wrote to disk, so the folder's
      // copy is merged in when the request asks for it. A folder without transcripts.json reads as
      // an empty list and is reported as a disk count of 0, not as a failed read.
      if (request.merge_disk_copy && folder) {
        auto disk = read_folder_transcripts_with_retry(folder->path);
        std::size_t store_count = segments.size();
        if (disk) {
          std::size_t disk_count = disk->size();
          segments = merge_disk_segments(std::move(segments), std::move(*disk));
          if (segments.size() > store_count)
            CV_INFO(kLog, "[H-1] rescued {} disk-only transcript segments for meeting {} ({} -> {})",
                    segments.size() - store_count, meeting_id, store_count, segments.size());
          track_stop_save_rescue(services, store_count, disk_count, segments.size(), false);
        } else {
          CV_WARN(kLog, "[H-1] disk transcripts read failed for meeting {} ({}); saving FE copy as-is", meeting_id,
                  redact_for_log(disk.error().message));
          track_stop_save_rescue(services, store_count, 0, store_count, true);
          CORVANE_TRY(sequenced, transcripts::has_sequenced_transcript_rows(pool, meeting_id));
          // With the disk copy unreadable, rows that already carry sequence ids may hold segments
          // the webview list lacks. The list then only fills gaps and save_transcript is not
          // called; the outcome is Finalized and not Saved.
          if (sequenced) {
            CORVANE_TRY(tx, Transaction::begin(pool));
            CORVANE_TRY(n, transcripts::insert_missing_transcript_segments(tx.conn(), meeting_id, segments));
            CORVANE_CHECK(tx.commit());
            CV_WARN(kLog, "[FINALIZE] webview save kept the core rows after a disk read error meeting={} inserted={}",
                    meeting_id, n);
            FinalizeOutcome o;
            o.kind = FinalizeOutcome::Kind::Finalized;
            o.meeting_id = meeting_id;
            o.inserted = n;
            return o;
          }
        }
      }
      std::optional<std::string> stored;
      if (folder) stored = folder->stored;
      CORVANE_TRY(id, transcripts::save_transcript(pool, meeting_id, request.title, segments, stored, services));
      FinalizeOutcome o;
      o.kind = FinalizeOutcome::Kind::Saved;
      // The id comes from save_transcript, so callers should go on with the one in the outcome and
      // not with the one they passed in.
      o.meeting_id = std::move(id);
      return o;
    }
    // Adds segments to a meeting without touching its row, status or title. Only those classed New
    // are inserted; the Unproven ones are left out and counted, so the caller can report them.
    case K::Recover: {
      CORVANE_TRY(tx, Transaction::begin(pool));
      CORVANE_TRY(classified, transcripts::classify_disk_segments(tx.conn(), meeting_id, request.segments));
      std::uint64_t unproven = 0;
      std::vector<TranscriptSegment> fresh;
      for (auto& [presence, seg] : classified.second) {
        if (presence == transcripts::SegmentPresence::Unproven) ++unproven;
        if (presence == transcripts::SegmentPresence::New) fresh.push_back(std::move(seg));
      }
      CORVANE_TRY(n, transcripts::insert_transcript_segments(tx.conn(), meeting_id, fresh));
      CORVANE_CHECK(tx.commit());
      CV_INFO(kLog, "[FINALIZE] recover meeting={} inserted={} unproven={} total={}", meeting_id, n, unproven,
              request.segments.size());
      FinalizeOutcome o;
      o.kind = FinalizeOutcome::Kind::Recovered;
      o.meeting_id = meeting_id;
      o.inserted = n;
      o.unproven = unproven;
      return o;
    }
  }
  return skipped("no_folder");
}

namespace {
using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kBusyPause{250};  // between two tries of a statement that met a lock
constexpr const char* kPendingDir = "pending-finalize";

// Runs `attempt` again while it meets a locked database and the deadline has
// not passed; its last result.
template <class F>
auto while_locked(Clock::time_point deadline, const std::string& meeting_id, F&& attempt) -> decltype(attempt()) {
  for (;;) {
    auto r = attempt();
    if (r || !r.error().busy() || Clock::now() >= deadline) return r;
    CV_INFO(kLog, "[FINALIZE] the database is locked for {} ({}); trying again", meeting_id, r.error().text());
    std::this_thread::sleep_for(kBusyPause);
  }
}

// The id becomes part of a path here, so callers first check it with meeting_id_names_a_file.
fs::path marker_path(const PoolPtr& pool, const std::string& meeting_id) {
  return pending_finalize_dir(pool) / (meeting_id + ".json");
}

bool is_link(const fs::path& p) {
  std::error_code ec;
  // symlink_status looks at the entry itself; status() would follow the link and describe its
  // target. A path that does not exist gives false.
  return fs::is_symlink(fs::symlink_status(p, ec));
}

// The statuses a stop writes into its marker.
bool marker_status_ok(const std::string& status) { return status == "completed" || status == "interrupted"; }

// Writes the meeting's marker: into the data folder's "pending-finalize",
// else (that disk full, or the folder unusable) beside the meeting's files.
// The file written.
::corvane::Result<fs::path> write_marker(const PoolPtr& pool, const std::string& meeting_id, const MeetingDir& dir,
                                         const std::string& status) {
  if (!meeting_id_names_a_file(meeting_id)) return ::corvane::Error::invalid("the meeting id cannot name a file");
  json j = {{"meeting_id", meeting_id}, {"folder", dir.path.string()}, {"folder_path", dir.stored}, {"status", status}};
  std::string first;
  if (is_link(pending_finalize_dir(pool))) {
    first = "the pending-finalize folder is a symbolic link; nothing is written through it";
  } else {
    AtomicWriteOptions options;
    // The pending-finalize folder is created on first use. The fallback below leaves this option
    // out, because the meeting's folder must exist already.
    options.create_parent = true;
    const fs::path file = marker_path(pool, meeting_id);
    // The reason for the first failure is kept in `first`, so a later error can name both places
    // that refused the marker.
    if (auto w = write_file_atomically(file, j.dump(2), options)) return file;
    else first = w.error().message;
  }
  const fs::path beside = dir.path / kFolderPendingMarker;
  std::error_code ec;
  // The fallback insists on a real folder and on no link at the marker's own name, so that the
  // write lands inside the meeting's folder and nowhere else.
  if (is_link(beside) || !fs::is_directory(fs::symlink_status(dir.path, ec)))
    return ::corvane::Error::io(first + "; the meeting's folder cannot take it either");
  if (auto w = write_file_atomically(beside, j.dump(2)); !w)
    return ::corvane::Error::io(first + "; in the meeting's folder: " + w.error().message);
  CV_WARN(kLog, "[FINALIZE] the pending marker of {} is kept in its meeting folder ({})", meeting_id,
          redact_for_log(first));
  return beside;
}

using Marker = PendingFinalize;
std::optional<Marker> read_marker(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return std::nullopt;
  // With the last argument false a syntax error gives a discarded value instead of an exception,
  // and the object test below turns that away too.
  auto j = json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  for (const char* key : {"meeting_id", "folder", "folder_path", "status"})
    if (!j.contains(key) || !j[key].is_string()) return std::nullopt;
  return Marker{j["meeting_id"].get<std::string>(),
                MeetingDir{fs::path(j["folder"].get<std::string>()), j["folder_path"].get<std::string>()},
                j["status"].get<std::string>(), file};
}

void remove_marker(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);  // a link is removed itself, never what it leads to
  if (ec) CV_WARN(kLog, "[FINALIZE] the pending marker {} was not removed ({})", redact_path_for_log(file), ec.message());
}

// Why the launch does not act on a marker that names an existing folder; none
// when the program could have written it. `rel`: the folder below the root.
std::optional<std::string> marker_folder_refusal(const Marker& m, const fs::path& root, const std::string& rel) {
  // Every folder from the root down to the meeting's is a real one.
  fs::path at = root;
  // Each step of the relative path is tested on its own, because a link in the middle would lead
  // outside the root even though the last folder is a real one. For "2024/standup" the loop tests
  // the root plus "2024", then that plus "standup". The root itself is not tested.
  for (const auto& part : fs::path(rel)) {
    at /= part;
    if (is_link(at)) return std::string("its folder is reached through a symbolic link");
  }
  const fs::path meta_file = m.dir.path / "metadata.json";
  if (is_link(meta_file)) return std::string("its folder's metadata.json is a symbolic link");
  auto meta = read_meeting_metadata(m.dir.path);
  const json* object = metadata_object(meta);
  // The empty iterator is only a placeholder for missing metadata; the test below checks `object`
  // first and so does not compare it. A meeting_id that is not a string also fails the comparison.
  const auto id = object ? object->find("meeting_id") : json::const_iterator{};
  if (!object || id == object->end() || *id != m.meeting_id)
    return std::string("its folder's metadata.json does not name that meeting");
  return std::nullopt;
}

// Dropped and Finalized both mean that the marker has been dealt with; only Waiting asks for
// another try.
enum class Settled { Finalized, Dropped, Waiting };

// One try of a marker's finalisation. The marker is removed once nothing is
// left to do (Finalized, Dropped); it stays while the library refuses the
// meeting (Waiting), whatever the reason: it is what keeps the meeting.
Settled settle_marker(const PoolPtr& pool, const Marker& m, const LaunchServices& services,
                      const std::vector<TranscriptSegment>& held) {
  // A meeting being recorded right now still changes its folder and row. Its marker is left for a
  // later try.
  if (services.active_recording_meeting(m.meeting_id)) return Settled::Waiting;
  const auto drop = [&](const std::string& why) {
    CV_INFO(kLog, "[FINALIZE] pending finalize of {} dropped: {}", m.meeting_id, why);
    remove_marker(m.marker);
    return Settled::Dropped;
  };
  std::error_code ec;
  // The folder went meanwhile: nothing is left to finalise from, and no row
  // is made for it (a row left 'recording' is the launch reconciliation's,
  // which marks it interrupted).
  if (!fs::is_directory(m.dir.path, ec)) return drop("its folder is gone");
  // Only a meeting its stop left out of the library: no row yet, or one
  // still 'recording'. A row settled since (by this marker's earlier try, the
  // launch, the user) is not changed by it.
  auto row = meetings::get_meeting_status(pool, m.meeting_id);
  if (!row) {
    CV_WARN(kLog, "[FINALIZE] pending finalize of {} waits: its row cannot be read ({})", m.meeting_id,
            row.error().text());
    return Settled::Waiting;
  }
  // A missing row and a row still "recording" both pass. If the row already says "completed" or
  // "interrupted", the marker is out of date and is dropped without a change to the library.
  if (*row && **row != "recording") return drop("the library holds it already, " + **row);
  // Never better than the folder says: a recording that did not reach the
  // end of its stop is interrupted, whatever the marker claims.
  std::string status = m.status;
  // Only "completed" is checked against the folder, since "interrupted" cannot be lowered further.
  // A marker saying "completed" beside metadata that still says "recording", or beside none at
  // all, is stored as interrupted.
  if (status == "completed") {
    auto meta = read_meeting_metadata(m.dir.path);
    const json* object = metadata_object(meta);
    if (!object || metadata_status_is_sealed(*object) != "completed") status = "interrupted";
  }
  auto r = finalize_meeting(pool, m.meeting_id, m.dir, FinalizeRequest::with_status(status, held), services);
  if (!r) {
    // A lock held by another program is waited out without a word each time.
    if (!r.error().busy())
      CV_WARN(kLog, "[FINALIZE] pending finalize of {} failed ({}); its marker stays for the next try", m.meeting_id,
              r.error().text());
    return Settled::Waiting;
  }
  // Skipped means the meeting was deleted meanwhile, so waiting any longer has no purpose and the
  // marker goes.
  if (r->kind == FinalizeOutcome::Kind::Skipped) return drop(r->reason);
  CV_INFO(kLog, "[FINALIZE] pending finalize of {} done: status={} inserted={}", m.meeting_id, status, r->inserted);
  remove_marker(m.marker);
  return Settled::Finalized;
}

// Checks a marker as outside input, then settles it; a refused one is removed.
Settled settle_found_marker(const PoolPtr& pool, const fs::path& file, const fs::path& recordings_root,
                            const LaunchServices& services, const std::optional<fs::path>& beside) {
  auto m = read_marker(file);
  // The name must fit the content: a marker beside a meeting has one fixed name, and one in the
  // data folder is named after its id. A file "a.json" that speaks for meeting "b" is therefore
  // removed instead of finalising "b".
  const std::string expected = beside ? std::string(kFolderPendingMarker) : m ? m->meeting_id + ".json" : "";
  if (!m || !meeting_id_names_a_file(m->meeting_id) || file.filename() != expected) {
    CV_WARN(kLog, "[FINALIZE] the pending marker {} is unreadable; removed", redact_path_for_log(file));
    remove_marker(file);
    return Settled::Dropped;
  }
  auto refuse = [&](const std::string& why) {
    CV_WARN(kLog, "[FINALIZE] the pending marker of {} is refused: {}; removed, its folder left as it is",
            m->meeting_id, why);
    remove_marker(file);
    return Settled::Dropped;
  };
  if (!marker_status_ok(m->status)) return refuse("its status is none that a stop writes");
  const auto rel = relative_to_root(m->dir.path.string(), recordings_root);
  // The folder must lie below the recordings root, and its relative path must equal the stored
  // form. A marker could otherwise have one folder read while another one is written into the row.
  if (!rel || *rel != m->dir.stored) return refuse("its folder is not a meeting folder inside the recordings folder");
  // A marker kept in a meeting folder speaks for that folder only.
  if (beside && path_components(*beside) != path_components(m->dir.path))
    return refuse("it names another folder than its own");
  std::error_code ec;
  // A folder that no longer exists skips these checks, as there is nothing to inspect.
  // settle_marker then drops the marker with the fitting reason.
  if (fs::exists(fs::symlink_status(m->dir.path, ec)))
    if (auto why = marker_folder_refusal(*m, recordings_root, *rel)) return refuse(*why);
  // No segments are held at launch, since the recording that owned them belonged to an earlier
  // run; the folder is the only source.
  return settle_marker(pool, *m, services, {});
}

// The ".json" files a folder lists, in order of their names;
// a link in their place is removed, never followed.
std::vector<fs::path> marker_files_in(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    const auto st = it->symlink_status(ec);
    if (fs::is_symlink(st)) {
      CV_WARN(kLog, "[FINALIZE] the pending marker {} is a symbolic link; the link is removed, not followed",
              redact_path_for_log(it->path()));
      remove_marker(it->path());
    } else if (fs::is_regular_file(st)) {
      files.push_back(it->path());
    }
  }
  // A directory listing has no fixed order; sorting makes the order of work, and of the log, the
  // same on every run.
  std::sort(files.begin(), files.end());
  return files;
}

// The markers kept beside a meeting's files: one per real folder directly
// under the root (where every meeting folder lies).
std::vector<fs::path> folder_marker_files(const fs::path& root) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!fs::is_directory(it->symlink_status(sec))) continue;
    const fs::path file = it->path() / kFolderPendingMarker;
    const auto st = fs::symlink_status(file, sec);
    if (fs::is_symlink(st)) {
      CV_WARN(kLog, "[FINALIZE] the pending marker {} is a symbolic link; the link is removed, not followed",
              redact_path_for_log(file));
      remove_marker(file);
    } else if (fs::is_regular_file(st)) {
      files.push_back(file);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}
}  // namespace

// Lies next to the database file, so the markers belong to that one database.
fs::path pending_finalize_dir(const PoolPtr& pool) { return fs::path(pool->path()).parent_path() / kPendingDir; }

void forget_pending_finalize(const PoolPtr& pool, const std::string& meeting_id) {
  // An id that cannot name a file was refused by write_marker as well, so there is no marker to
  // look for.
  if (!meeting_id_names_a_file(meeting_id) || is_link(pending_finalize_dir(pool))) return;
  const fs::path file = marker_path(pool, meeting_id);
  std::error_code ec;
  // Most deleted meetings have no marker; this returns early so that the log line below appears
  // only for a real one.
  if (!fs::exists(fs::symlink_status(file, ec))) return;
  remove_marker(file);
  CV_INFO(kLog, "[FINALIZE] the pending finalize of deleted meeting {} was dropped", meeting_id);
}

// Returns true when nothing is left to do for this marker, which includes a dropped one, so true
// does not promise that rows were written. False asks the caller to try again later. `held` lets
// the running program pass on segments that the folder may lack.
bool finalize_pending_meeting(const PoolPtr& pool, const PendingFinalize& pending, const LaunchServices& services,
                              const std::vector<TranscriptSegment>& held) {
  // Done already (by the next launch of another copy of the program) when
  // the marker has gone meanwhile.
  std::error_code ec;
  if (!pending.marker.empty() && !fs::exists(fs::symlink_status(pending.marker, ec))) return true;
  return settle_marker(pool, pending, services, held) != Settled::Waiting;
}

// Returns how many meetings were finalised; dropped and waiting markers are not counted. A linked
// pending folder is passed over, but the markers kept beside the meetings are still worked
// through.
std::uint64_t finalize_pending_meetings(const PoolPtr& pool, const fs::path& recordings_root,
                                        const LaunchServices& services) {
  std::uint64_t done = 0;
  const auto count = [&](Settled s, const std::string& what) {
    if (s == Settled::Finalized) ++done;
    else if (s == Settled::Waiting)
      CV_WARN(kLog, "[FINALIZE] pending finalize of {} still waits for the library", redact_path_for_log(what));
  };
  std::error_code ec;
  const fs::path dir = pending_finalize_dir(pool);
  const auto dir_status = fs::symlink_status(dir, ec);
  if (fs::is_symlink(dir_status)) {
    CV_WARN(kLog, "[FINALIZE] the pending-finalize folder {} is a symbolic link; nothing is read or removed through it",
            redact_path_for_log(dir));
  } else if (fs::is_directory(dir_status)) {
    for (const auto& file : marker_files_in(dir))
      count(settle_found_marker(pool, file, recordings_root, services, std::nullopt), file.string());
  }
  // The parent folder is passed as `beside`, which selects the fixed marker name and ties the
  // marker to the folder it lies in.
  for (const auto& file : folder_marker_files(recordings_root))
    count(settle_found_marker(pool, file, recordings_root, services, file.parent_path()), file.string());
  return done;
}

// Three paths lead through here. With a folder and core_finalize on, the meeting is finalised, or
// left as a marker, or at least marked interrupted. Otherwise only the folder path and the status
// of the row are updated. If there is no folder at all but core_finalize is on, the held segments
// are stored after that.
StopFinalizeReport finalize_at_stop(const PoolPtr& pool, const std::string& meeting_id,
                                    const std::optional<std::string>& folder_path, const fs::path& recordings_root,
                                    bool core_finalize, bool audio_not_saved, const LaunchServices& services,
                                    std::vector<TranscriptSegment> held, std::chrono::milliseconds database_wait) {
  StopFinalizeReport report;
  // One deadline serves all database steps of this stop, so `database_wait` is a budget for the
  // whole call and not for each step. A later step that finds it used up still gets one try.
  const auto deadline = Clock::now() + database_wait;
  std::optional<MeetingDir> dir;
  if (folder_path) dir = MeetingDir{fs::path(*folder_path), folder_path_for_storage(*folder_path, recordings_root)};
  if (dir && core_finalize) {
    // A recording whose audio was not saved is never marked completed.
    const std::string status = audio_not_saved ? "interrupted" : "completed";
    auto r = while_locked(deadline, meeting_id, [&] {
      // `held` is passed without moving it, so each retry starts with the full list.
      return finalize_meeting(pool, meeting_id, dir, FinalizeRequest::with_status(status, held), services);
    });
    if (r) {
      if (r->kind == FinalizeOutcome::Kind::Finalized) {
        report.rows_written = true;
        report.inserted = r->inserted;
        report.from_memory = r->from_memory;
      } else {
        // A meeting deleted during the stop is a success with nothing written, so neither a marker
        // nor a status change follows.
        report.skipped = true;
      }
      return report;
    }
    // The library did not take the meeting (another program holds it, its
    // disk is full, ...). The folder keeps the meeting whole; the marker has
    // it finalised once the library takes it, at the latest at the next
    // launch. Its row is left as the recording left it: a row that the stop
    // marked interrupted would no longer be one the marker may finalise.
    report.error = r.error().text();
    report.busy = r.error().busy();
    report.full = r.error().full();
    CV_WARN(kLog, "[FINALIZE] Stop finalize failed for {} ({}){}", meeting_id, report.error,
            report.busy ? fmt::format(" after waiting {} ms for a locked database", database_wait.count()) : "");
    // Once the marker is on disk the failure is recoverable, and report.pending carries what
    // finalize_pending_meeting needs for a later try. error, busy and full stay set, so the caller
    // can still tell the user why.
    if (auto marker = write_marker(pool, meeting_id, *dir, status)) {
      report.pending = PendingFinalize{meeting_id, *dir, status, *marker};
      CV_WARN(kLog, "[FINALIZE] {} left pending; the webview save still runs", meeting_id);
      return report;
    } else {
      CV_ERROR(kLog, "[FINALIZE] the pending marker of {} was not written ({}); the meeting is only in its folder",
               meeting_id, marker.error().message);
    }
    // Neither the library nor a marker holds the meeting now. Marking the row interrupted is safe
    // for later tries only on this path, because there is no marker that depends on the row still
    // saying "recording".
    report.unrecorded = true;
    if (auto s = while_locked(deadline, meeting_id,
                              [&] { return meetings::update_meeting_status(pool, meeting_id, "interrupted"); });
        !s)
      CV_WARN(kLog, "[MEETING_ROW] failed to mark {} interrupted ({})", meeting_id, s.error().text());
    return report;
  }
  if (dir) {
    // With core_finalize off, the row still learns where its folder is. A failure is only logged,
    // and the status update below runs all the same.
    if (auto r = while_locked(deadline, meeting_id,
                              [&] { return meetings::persist_meeting_folder_path(pool, meeting_id, dir->stored); });
        !r)
      CV_WARN(kLog, "[NEW-5 Patch A L1] failed to persist meetings.folder_path for {} ({})", meeting_id,
              r.error().text());
  }
  const char* status = audio_not_saved ? "interrupted" : "completed";
  if (auto r = while_locked(deadline, meeting_id, [&] { return meetings::update_meeting_status(pool, meeting_id, status); });
      !r) {
    CV_WARN(kLog, "[MEETING_ROW] failed to mark {} {} ({})", meeting_id, status, r.error().text());
  }
  if (!dir && core_finalize && !held.empty()) {
    // This path does not go through finalize_meeting, so it has to ask for itself before it
    // inserts segments for a meeting the user deleted.
    if (services.recently_deleted(meeting_id)) {
      report.skipped = true;
      return report;
    }
    // No folder ever held the transcript: the recording's list is its only
    // copy. Its segments join the meeting's row (a missing row stays missing).
    auto stored = while_locked(deadline, meeting_id, [&]() -> Result<std::uint64_t> {
      // The transaction begins inside the retried function, so a try that met a lock leaves
      // nothing half done for the next one.
      CORVANE_TRY(tx, Transaction::begin(pool));
      CORVANE_TRY(n, transcripts::insert_missing_transcript_segments(tx.conn(), meeting_id, held));
      CORVANE_CHECK(tx.commit());
      return n;
    });
    if (!stored) {
      CV_WARN(kLog, "[FINALIZE] the {} segments held in memory for {} were not stored ({})", held.size(), meeting_id,
              stored.error().text());
    } else {
      CV_INFO(kLog, "[FINALIZE] meeting={} without a folder: {} of the {} segments held in memory stored", meeting_id,
              *stored, held.size());
      report.rows_written = true;
      report.inserted = *stored;
      // from_memory counts everything that was held, while inserted counts the rows added. With 12
      // held and 10 already stored, the report says 12 and 2.
      report.from_memory = held.size();
    }
  }
  return report;
}

// ---- launch reconciliation ----

namespace {
// The audio rebuilds (the launch's, and those a stop started): how many
// still run, and their threads, joined by the next rebuild once they ended
// or by join_audio_rebuilds.
struct LaunchRebuilds {
  std::mutex mu;
  std::condition_variable cv;
  // Raised before a thread starts and lowered when its job ends. The thread list cannot replace
  // it, as an ended thread stays in there until somebody joins it.
  int running = 0;  // guarded by mu
  // Each rebuild's thread, with whether it has ended; guarded by mu.
  std::list<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> threads;
};
LaunchRebuilds& launch_rebuilds() {
  // Allocated once and not freed, because a rebuild thread may still use the mutex while the
  // process is taking down its static objects.
  static auto* rebuilds = new LaunchRebuilds;  // outlives a rebuild the process ends under
  return *rebuilds;
}
}  // namespace

std::string ReconcileReport::debug() const {
  return fmt::format("ReconcileReport {{ finalized: {}, marked_interrupted: {}, skipped: {} }}", finalized,
                     marked_interrupted, skipped);
}

namespace {
// `text` holds the reason of a skip or the message of a failure and is empty for the other kinds.
struct Outcome {
  enum class Kind { Finalized, MarkedInterrupted, Skipped, Failed } kind;
  std::string text;
};

Outcome reconcile_live_session(const PoolPtr& pool, const std::string& id, const MeetingDir& dir,
                               const std::string& status, const LaunchServices& services) {
  // Asked again for each meeting right before the write, since a new recording can have started
  // after the list of rows was read.
  if (services.active_recording_meeting(id)) return {Outcome::Kind::Skipped, "live_session"};
  auto r = finalize_meeting(pool, id, dir, FinalizeRequest::with_status(status), services);
  if (!r) return {Outcome::Kind::Failed, r.error().text()};
  if (r->kind == FinalizeOutcome::Kind::Skipped) return {Outcome::Kind::Skipped, r->reason};
  return {Outcome::Kind::Finalized, {}};
}

Outcome reconcile_candidate(const PoolPtr& pool, const std::string& id, const std::optional<MeetingDir>& dir,
                            const LaunchServices& services) {
  std::error_code ec;
  // The folder decides the outcome: missing metadata or metadata that does not parse gives
  // interrupted, a deletion mark gives a skip, and otherwise the metadata's own status is used.
  // Without a folder only the row can be corrected.
  if (dir && fs::is_directory(dir->path, ec)) {
    auto meta = read_meeting_metadata(dir->path);
    // A failed read may be temporary, so the row is left as it is and can be picked up by a later
    // launch.
    if (!meta && !meta.error().is(::corvane::ErrorKind::InvalidInput)) return {Outcome::Kind::Failed, meta.error().message};
    if (!meta) {
      // A metadata file that is not JSON stays that way: finalise as an
      // interrupted recording instead of retrying it on every launch.
      CV_WARN(kLog, "[RECONCILE] meeting={} unreadable metadata ({}); finalising as interrupted", id,
              redact_for_log(meta.error().message));
      return reconcile_live_session(pool, id, *dir, "interrupted", services);
    }
    if (!*meta) return reconcile_live_session(pool, id, *dir, "interrupted", services);
    if (metadata_tombstoned(meta)) return {Outcome::Kind::Skipped, "tombstoned"};
    return reconcile_live_session(pool, id, *dir, metadata_status_is_sealed(**meta), services);
  }
  if (services.active_recording_meeting(id)) return {Outcome::Kind::Skipped, "live_session"};
  auto r = meetings::update_meeting_status(pool, id, "interrupted");
  if (!r) return {Outcome::Kind::Failed, r.error().text()};
  CV_INFO(kLog, "[RECONCILE] meeting={} folder gone, row marked interrupted", id);
  return {Outcome::Kind::MarkedInterrupted, {}};
}
}  // namespace

void backfill_default_titles(const PoolPtr& pool) {
  auto rows = meetings::list_interrupted_meeting_titles(pool);
  if (!rows) {
    CV_WARN(kLog, "[FINALIZE] listing interrupted titles failed ({}); title backfill skipped", rows.error().text());
    return;
  }
  for (const auto& [id, title] : *rows) {
    auto fresh = humanize_legacy_meeting_title(title);
    if (!fresh) continue;
    // The old title is passed along as a condition, so a title the user changed between the
    // listing and this update stays. The false result of that case is not logged.
    auto r = meetings::update_meeting_title_if_unchanged(pool, id, *fresh, title);
    if (!r) {
      CV_WARN(kLog, "[FINALIZE] title backfill failed meeting={} ({})", id, r.error().text());
    } else if (*r) {
      CV_INFO(kLog, "[FINALIZE] default title backfilled meeting={}", id);
    }
  }
}

// Work that fails for one meeting is logged and does not stop the others. A failed listing ends
// the pass early, and then neither the titles nor the audio rebuild are handled in this launch.
ReconcileReport reconcile_on_launch(const PoolPtr& pool, const fs::path& recordings_root,
                                    const LaunchServices& services) {
  ReconcileReport report;
  if (!services.finalize_enabled()) {
    CV_INFO(kLog, "[RECONCILE] core_finalize off: launch reconcile skipped");
    return report;
  }
  // The stops that found the database locked first: their meetings are
  // finalised with the status their stop chose (a row may lack or have left
  // 'recording' meanwhile).
  if (const auto pending = finalize_pending_meetings(pool, recordings_root, services); pending > 0)
    CV_INFO(kLog, "[RECONCILE] {} pending stop finalisation(s) done", pending);
  auto rows = meetings::list_recording_meetings(pool);
  if (!rows) {
    CV_WARN(kLog, "[RECONCILE] listing recording rows failed ({}); launch reconcile skipped", rows.error().text());
    return report;
  }
  std::size_t n = 0;
  for (const auto& [id, folder_path] : *rows) {
    // Limits the work done at one launch. With 25 rows the first 20 are handled, whatever their
    // outcome, and the other 5 stay as they are.
    if (n++ >= kMaxLaunchCandidates) break;
    std::optional<MeetingDir> dir;
    // A folder_path that names no meeting folder (empty, the recordings root
    // itself) is a meeting without a folder, never the root.
    if (folder_path)
      if (auto resolved = resolve_stored_folder(*folder_path, recordings_root)) dir = MeetingDir{*resolved, *folder_path};
    Outcome o = reconcile_candidate(pool, id, dir, services);
    switch (o.kind) {
      case Outcome::Kind::Finalized:
        ++report.finalized;
        break;
      case Outcome::Kind::MarkedInterrupted:
        ++report.marked_interrupted;
        break;
      case Outcome::Kind::Skipped:
        CV_DEBUG(kLog, "[RECONCILE] skipped ({})", o.text);
        ++report.skipped;
        break;
      case Outcome::Kind::Failed:
        CV_WARN(kLog, "[RECONCILE] skipped after a failure: {}", redact_for_log(o.text));
        // Failures share the counter of the skips, so the report's three numbers add up to the
        // meetings handled.
        ++report.skipped;
        break;
    }
  }
  CV_INFO(kLog, "[RECONCILE] launch kind=c {}", report.debug());
  backfill_default_titles(pool);
  // The lambda copies the function, the pool pointer and the root, because its thread can run on
  // long after this call has returned. It starts last, after the rows have got their status.
  if (auto& render = services.render_truth_for_interrupted)
    start_audio_rebuild("launch", [render, pool, recordings_root] { return render(pool, recordings_root); });
  return report;
}

void start_audio_rebuild(std::string what, std::function<std::string()> job) {
  auto& rebuilds = launch_rebuilds();
  std::list<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> ended_threads;
  {
    std::lock_guard lk(rebuilds.mu);
    // Counted before the thread exists, so a waiter cannot see 0 between this call and the start
    // of the job.
    ++rebuilds.running;
    for (auto it = rebuilds.threads.begin(); it != rebuilds.threads.end();) {
      // splice moves the list node itself, as a thread cannot be copied, and it++ steps on before
      // the node leaves the list.
      if (it->first->load()) ended_threads.splice(ended_threads.end(), rebuilds.threads, it++);
      else ++it;
    }
  }
  // Joined without holding the mutex: a thread sets its flag before it calls `ended`, which needs
  // that mutex, so joining under the lock could block both for good.
  for (auto& [done, t] : ended_threads) t.join();
  const auto ended = [&rebuilds] {
    {
      std::lock_guard lk(rebuilds.mu);
      --rebuilds.running;
    }
    rebuilds.cv.notify_all();
  };
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    // The lock lasts to the end of the try block. It is released before the catch clause runs, so
    // `ended` can take the same mutex there.
    std::lock_guard lk(rebuilds.mu);
    rebuilds.threads.emplace_back(done, std::thread([what, job = std::move(job), ended, done] {
      std::string report_text;
      try {
        report_text = job();
      } catch (const std::exception& e) {
        // An exception that left a thread's function would end the whole process, so a failed job
        // becomes a line in the log.
        report_text = std::string("failed: ") + e.what();
      }
      CV_INFO(kLog, "[RECOVER_AUDIO] {} {}", what, report_text);
      // The flag is set only after the job, so a join by the next rebuild waits for no more than
      // the last few steps of this thread.
      done->store(true);
      ended();
    }));
  } catch (const std::system_error& e) {
    // No thread for it: nothing is left waiting for a rebuild that never
    // runs; the next launch finds the meetings still to rebuild.
    CV_ERROR(kLog, "[RECOVER_AUDIO] {} rebuild not started: {}", what, e.what());
    ended();
  }
}

void join_audio_rebuilds() {
  auto& rebuilds = launch_rebuilds();
  // Repeats until the list is empty, since another rebuild may be started while the current ones
  // are being joined. It must not be called from a rebuild's own job, as a thread cannot join
  // itself.
  for (;;) {
    std::list<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> all;
    {
      std::lock_guard lk(rebuilds.mu);
      all.swap(rebuilds.threads);
    }
    if (all.empty()) return;
    for (auto& [done, t] : all) t.join();
  }
}

bool wait_for_launch_rebuild(std::chrono::milliseconds limit) {
  auto& rebuilds = launch_rebuilds();
  std::unique_lock lk(rebuilds.mu);
  // True when no job runs, at once if none was started; false when the limit passed first. The
  // predicate covers wake-ups without cause and the case that one of several rebuilds ended.
  // Threads are not joined here.
  return rebuilds.cv.wait_for(lk, limit, [&] { return rebuilds.running == 0; });
}

Result<std::int64_t> sweep_orphaned_summaries(const PoolPtr& pool) { return summaries::reconcile_interrupted_summaries(pool); }

// ---- launch folder-path passes ----

static Result<std::vector<FolderPathRow>> candidate_rows(const PoolPtr& pool) {
  CORVANE_TRY(rows, meetings::list_meeting_folders(pool));
  std::vector<FolderPathRow> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back({std::move(r.id), std::move(r.folder_path)});
  return out;
}

// Turns stored absolute paths below the root into relative ones, so with the root /data/rec the
// path /data/rec/standup becomes "standup". Rows for which relative_to_root gives nothing stay
// untouched. A failed update is logged and that row keeps its path, so running this again is
// harmless.
Result<std::uint64_t> backfill_folder_paths(const PoolPtr& pool, const fs::path& root) {
  constexpr const char* kTarget = "app_lib::audio::recordings_location::backfill";
  CORVANE_TRY(rows, candidate_rows(pool));
  std::uint64_t count = 0;
  for (const auto& row : rows) {
    auto rel = relative_to_root(row.folder_path, root);
    if (!rel) continue;
    if (auto r = meetings::set_meeting_folder_path(pool, row.id, *rel); !r) {
      CV_WARN(kTarget, "folder_path backfill: failed to relativize meeting {} (left absolute): {}", row.id,
              r.error().text());
      continue;
    }
    ++count;
  }
  if (count > 0) CV_INFO(kTarget, "folder_path backfill: relativized {} row(s) under recordings_root", count);
  return count;
}

Result<StalePathRepairReport> repair_stale_folder_paths(const PoolPtr& pool, const fs::path& root,
                                                        const LaunchServices& services) {
  constexpr const char* kTarget = "app_lib::audio::recordings_location::repair";
  CORVANE_TRY(rows, candidate_rows(pool));
  StalePathRepairReport report;
  auto& planner = services.plan_stale_path_repair;
  // Without a planner the report stays all zeros. A failed listing above is still returned as an
  // error.
  if (!planner) return report;
  for (const auto& entry : planner(rows, root)) {
    ++report.examined;
    // The planner found no new place for this folder, so the stored path is left alone. Every
    // entry ends as repaired or left absolute: of 5 entries with 2 unplanned and 1 failed update,
    // the report says 5 examined, 3 left and 2 repaired.
    if (!entry.new_folder_path) {
      ++report.left_absolute;
      continue;
    }
    if (auto r = meetings::set_meeting_folder_path(pool, entry.id, *entry.new_folder_path); !r) {
      CV_WARN(kTarget, "stale-path repair: failed to update meeting {} (left absolute): {}", entry.id, r.error().text());
      ++report.left_absolute;
    } else {
      ++report.repaired;
    }
  }
  return report;
}

}  // namespace corvane::database
