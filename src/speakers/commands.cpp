/*
 * Carries out the speaker commands: each handler decodes its arguments from a Request, works on
 * the meeting's database rows or folder, and answers with an Outcome. A diarization run claims its
 * meeting in RunRegistry and shares a cancel flag with it, which is how cancel_diarization reaches
 * a run started by another request. Speaker edits are validated as a whole before they are
 * written. The review state rests on a hash of the current speakers: one command computes it and
 * compares it with the key in metadata.json, another stores the key it is given, so a later change
 * to a hashed speaker makes the meeting unreviewed again.
 */
#include "speakers/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "app_api/dispatcher.hpp"
#include "audio/persistence/metadata.hpp"
#include "audio/persistence/metadata_file.hpp"
#include "core/atomic_file.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/process_flags.hpp"
#include "core/record_reader.hpp"
#include "core/redact.hpp"
#include "database/finalize.hpp"
#include "database/repositories/meeting.hpp"
#include "database/repositories/meeting_speakers.hpp"
#include "database/repositories/transcript.hpp"
#include "database/text.hpp"
#include "speakers/live_staging.hpp"
#include "speakers/models.hpp"
#include "speakers/runs.hpp"
#include "speakers/service_impl.hpp"

namespace corvane::speakers {

namespace fs = std::filesystem;
using app::Outcome;
using app::Request;
using json = nlohmann::ordered_json;
using nlohmann::ordered_json;
namespace ms = database::meeting_speakers;

namespace {

constexpr const char* kLog = "app_lib::audio::diarization::commands";
constexpr std::size_t kMaxDisplayName = 100;

std::shared_ptr<SpeakerService> service(Request& r) { return r.state<SpeakerService>("state"); }
SpeakerService::Impl& impl(Request& r) { return service(r)->impl(); }

// Every speaker command's first check; past it the id is used as given.
std::optional<Outcome> blank_meeting_id(const std::string& id) {
  if (database::is_blank(id)) return Outcome::failure("meetingId must not be empty");
  return std::nullopt;
}

Outcome failure(const Error& e) { return Outcome::failure(e.message); }

// `profile_name`: the name of the stored voice profile the speaker is bound to.
ordered_json view_json(const ms::MeetingSpeakerRow& row, std::int64_t segments, double duration,
                       const std::string* profile_name = nullptr) {
  ordered_json v;
  v["meetingSpeakerId"] = row.id;
  v["boundProfileId"] = row.bound_profile_id ? ordered_json(*row.bound_profile_id) : ordered_json();
  v["boundProfileName"] = profile_name ? ordered_json(*profile_name) : ordered_json();
  // Any stored source other than exactly "manual" is shown as "auto".
  v["bindingSource"] = row.binding_source == "manual" ? "manual" : "auto";
  v["displayName"] = row.placeholder_label;
  v["description"] = "";
  v["placeholderLabel"] = row.placeholder_label;
  v["sourceClusterKey"] = row.source_cluster_key ? ordered_json(*row.source_cluster_key) : ordered_json();
  // Clamped before the cast, because a negative count would wrap: -1 would become
  // 18446744073709551615.
  v["segmentCount"] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, segments));
  // NaN, infinity and negative totals are shown as 0.0.
  v["totalDurationSeconds"] = std::isfinite(duration) && duration > 0 ? duration : 0.0;
  v["displayOrder"] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, row.display_order));
  v["colorToken"] = "";
  v["previewStartSeconds"] = row.preview_start_seconds ? ordered_json(*row.preview_start_seconds) : ordered_json();
  v["previewEndSeconds"] = row.preview_end_seconds ? ordered_json(*row.preview_end_seconds) : ordered_json();
  // Both ends are needed, the same condition under which get_speaker_group_preview_clip returns a
  // clip.
  v["previewAvailable"] = row.preview_start_seconds.has_value() && row.preview_end_seconds.has_value();
  v["sampleQuote"] = nullptr;
  return v;
}

// The meeting's folder, or the error text of the command's own wording.
struct FolderTexts {
  // A prefix that the database's error text is appended to, whereas missing is a complete message.
  const char* query_failed;
  std::string missing;
};
Result<fs::path> meeting_folder(SpeakerService::Impl& s, const PoolPtr& pool, const std::string& meeting_id,
                                const FolderTexts& texts) {
  auto stored = database::meetings::fetch_meeting_folder_path(pool, meeting_id);
  if (!stored) return Error::failed(texts.query_failed + stored.error().text());
  // Two layers are unwrapped: the outer result fails when the query does, and the inner value is
  // empty when no folder path was found.
  if (!*stored) return Error::not_found(texts.missing);
  return s.resolve_folder(**stored);
}

// Compares whole path components, so "/rec" does not count as a parent of "/recordings/a.wav",
// which a plain string prefix would allow. Both sides are canonicalised first, so a link inside
// the root that leads elsewhere is judged by its target. The root itself counts as under the root.
bool under(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  // A path that cannot be resolved is treated as outside.
  if (ec) return false;
  const fs::path r = fs::weakly_canonical(root, ec);
  if (ec || r.empty()) return false;
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

// Analytics of one on-demand run, sent at most once.
struct RunTracker {
  SpeakerService::Impl& s;
  std::string source = "recording";
  std::string attempt = "initial";
  bool sent = false;
  void finish(std::optional<std::uint64_t> speakers, std::optional<std::uint64_t> rows, const std::string& status,
              const std::string& reason) {
    // Without an analytics callback this does nothing. The flag is set before the event goes out,
    // so a second finish on any later path is ignored.
    if (sent || !s.deps.track_event) return;
    sent = true;
    s.deps.track_event("speaker_diarization_session_finished",
                       {{"feature_area", "speaker_diarization"},
                        {"lifecycle_stage", "execution"},
                        {"source", source},
                        {"attempt", attempt},
                        {"status", status},
                        {"reason", reason},
                        {"speaker_count_bucket", speaker_count_bucket(speakers)},
                        {"requested_speaker_count_bucket", speaker_count_bucket(std::nullopt)},
                        {"requested_speaker_count_underproduced", "unknown"},
                        {"assigned_segment_count_bucket", segment_count_bucket(rows)}});
  }
};

// The command's reply to its caller. It uses the same bucket functions as RunTracker, so the reply
// and the analytics event describe a run in the same terms.
ordered_json telemetry(std::optional<std::uint64_t> speakers, std::optional<std::uint64_t> rows,
                       const std::string& status, const std::string& reason) {
  ordered_json t;
  t["status"] = status;
  t["reason"] = reason;
  t["speakerCountBucket"] = speaker_count_bucket(speakers);
  t["assignedSegmentCountBucket"] = segment_count_bucket(rows);
  return t;
}

Result<bool> meeting_exists(const PoolPtr& pool, const std::string& id) {
  auto c = pool->acquire();
  if (!c) return Error::failed(c.error().text());
  auto st = (*c)->prepare("SELECT 1 FROM meetings WHERE id = ?");
  if (!st) return Error::failed(st.error().text());
  st->bind_all(id);
  auto has = st->step();
  if (!has) return Error::failed(has.error().text());
  // True when the query produced a row.
  return *has;
}

// Review saving answers with an object holding a code, not with a sentence like the other
// commands.
Outcome review_error(const char* code) { return Outcome::failure(json{{"code", code}}); }

// ---- review validation ----

using Roster = std::vector<ms::MeetingSpeakerRow>;
using Stats = std::map<std::int64_t, ms::SpeakerSegmentStats>;

// A speaker can take part in a merge when it is in this meeting's roster, has a cluster key and
// has at least one segment. One added by create_meeting_speaker is given no cluster key there.
bool mergeable(const std::string& meeting_id, std::int64_t id, const Roster& roster, const Stats& stats) {
  auto row = std::find_if(roster.begin(), roster.end(), [&](const auto& r) { return r.id == id; });
  if (row == roster.end() || row->meeting_id != meeting_id || !row->source_cluster_key) return false;
  auto st = stats.find(id);
  return st != stats.end() && st->second.segment_count > 0;
}

// Returns the code of the first broken rule, or nothing when all hold. Renames are checked first,
// then merges, then the names that would be visible after both, so the order of the checks decides
// which code a request with several faults gets.
std::optional<std::string> validate_changes(const std::string& meeting_id, const ms::SpeakerChanges& changes,
                                            const Roster& roster, const Stats& stats) {
  for (const auto& tag : changes.renames) {
    if (!validate_speaker_display_name(tag.display_name)) return "invalid_display_name";
    const bool known = std::any_of(roster.begin(), roster.end(), [&](const auto& r) {
      return r.meeting_id == meeting_id && r.source_cluster_key && *r.source_cluster_key == tag.cluster_key;
    });
    if (!known) return "unknown_rename_group";
  }
  // Holds every target and source met so far, across all merges. With 1 and 2 merged into 3, a
  // second merge of 4 into 1 fails because 1 is already in the set, so chains of merges are
  // refused whichever way round they are listed.
  std::set<std::int64_t> used;
  std::set<std::int64_t> sources;
  for (const auto& m : changes.merges) {
    if (m.sources.empty()) return "empty_merge_sources";
    if (!mergeable(meeting_id, m.target, roster, stats)) return "invalid_merge_target";
    if (!used.insert(m.target).second) return "speaker_reused_across_merges";
    // Covers one merge only. It is consulted before the shared set so that a source listed twice
    // in the same merge gets its own code instead of the one for reuse across merges.
    std::set<std::int64_t> seen;
    for (std::int64_t src : m.sources) {
      if (src == m.target) return "merge_source_matches_target";
      if (!seen.insert(src).second) return "duplicate_merge_source";
      if (!used.insert(src).second) return "speaker_reused_across_merges";
      if (!mergeable(meeting_id, src, roster, stats)) return "invalid_merge_source";
      sources.insert(src);
    }
  }
  std::map<std::string, std::string> names;
  // When two tags carry the same cluster key, the later one overwrites the earlier.
  for (const auto& tag : changes.renames) names[tag.cluster_key] = std::string(database::trim_unicode(tag.display_name));
  std::set<std::string> seen_names;
  for (const auto& r : roster) {
    // Merged sources are left out because they disappear. Renaming a speaker to "Ann" is therefore
    // accepted when the other "Ann" is merged away in the same request.
    if (sources.count(r.id)) continue;
    auto st = stats.find(r.id);
    // A speaker without segments is not visible, so its name can neither clash nor be reported as
    // empty.
    if (st == stats.end() || st->second.segment_count < 1) continue;
    std::string name = r.placeholder_label;
    if (r.source_cluster_key)
      if (auto it = names.find(*r.source_cluster_key); it != names.end()) name = it->second;
    // Names are compared trimmed and in lower case, so "Ann " and "ann" count as duplicates.
    const std::string key = database::unicode_lower(database::trim_unicode(name));
    if (key.empty()) return "empty_visible_name";
    if (!seen_names.insert(key).second) return "duplicate_visible_name";
  }
  return std::nullopt;
}

// ---- review state ----

Result<fs::path> metadata_path(SpeakerService::Impl& s, const PoolPtr& pool, const std::string& meeting_id) {
  if (database::is_blank(meeting_id)) return Error::invalid("meeting_id cannot be empty");
  // An error from meeting_folder leaves the function here; otherwise folder holds the resolved
  // path.
  CORVANE_TRY(folder, meeting_folder(s, pool, meeting_id,
                                     {"failed to query meeting folder: ", "meeting " + meeting_id + " has no folder_path"}));
  return folder / audio::persistence::kMetadataFile;
}

// A metadata.json as the review state reads it: a JSON value of any shape
// ("failed to parse metadata.json: " and the parser's words, with their place).
Result<json> parse_metadata(const std::string& text) {
  try {
    return rec::parse_json(text);
  } catch (const RecordError& e) {
    return Error::invalid(std::string("failed to parse metadata.json: ") + e.what());
  }
}

// Distinguishes "no review recorded" from failure. A missing file, a root that is not an object, a
// missing section or a key that is not a string all give an empty value. An unreadable file or
// malformed JSON is an error.
Result<std::optional<std::string>> read_reviewed_key(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::optional<std::string>();
  auto text = read_whole_file(path);
  if (!text) return Error::io("failed to read metadata.json: " + os_error_text(text.error().os_error));
  CORVANE_TRY(doc, parse_metadata(*text));
  // Unexpected shapes are tolerated when reading, but write_reviewed_key refuses them, since
  // writing would replace what is there.
  if (!doc.is_object()) return std::optional<std::string>();
  auto sd = doc.find("speaker_diarization");
  if (sd == doc.end() || !sd->is_object()) return std::optional<std::string>();
  auto key = sd->find("reviewed_key");
  if (key == sd->end() || !key->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(key->get<std::string>());
}

// The metadata writer's own failures read "read {file}: {error}", "write
// {file}: {error}" or "open {folder}: {error}": the review state names the
// step in its words, once. A refusal (a link, a folder outside the
// recordings) stays as it is.
Error metadata_file_error(const Error& e, const fs::path& file) {
  // The first two leads include the full file path, so "read /m/metadata.json: denied" becomes
  // "failed to read metadata.json: denied". The third strips just the word "open ", which keeps
  // the folder in the message.
  const std::pair<std::string, const char*> steps[] = {{"read " + file.string() + ": ", "failed to read metadata.json: "},
                                                       {"write " + file.string() + ": ", "failed to write metadata.json: "},
                                                       {"open ", "failed to read metadata.json: "}};
  for (const auto& [lead, words] : steps)
    if (e.message.rfind(lead, 0) == 0) return Error{e.kind, words + e.message.substr(lead.size())};
  // Reached when no lead matches; the message then passes through untouched.
  return e;
}

// The meeting's review state in metadata.json, through the one metadata
// writer (its per-folder lock around the read and the commit, no write
// through a link, atomic commit). The document is rebuilt from its parsed
// form with every other key kept; a folder without the file gets a new one
// holding the key.
Status write_reviewed_key(const fs::path& folder, const std::string& meeting_id, const std::string& key) {
  // The edit callback fills this in by reference while edit_metadata_file runs.
  std::optional<Error> refused;  // the document's own fault, said as it stands
  auto edit = [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
    auto refuse = [&](Error e) -> Error {
      refused = e;
      return e;
    };
    // An empty object is the starting point for a folder without the file; an existing document
    // replaces it just below.
    json doc = json::object();
    if (current) {
      auto parsed = parse_metadata(*current);
      if (!parsed) return refuse(parsed.error());
      doc = std::move(*parsed);
      if (!doc.is_object()) return refuse(Error::invalid("metadata.json root is not an object"));
    } else {
      // A new file also names its meeting. get_speaker_group_preview_clip reads that same field to
      // accept audio from a folder outside the recordings root.
      doc["version"] = "1.0";
      doc["meeting_id"] = meeting_id;
    }
    auto sd = doc.find("speaker_diarization");
    if (sd == doc.end())
      doc["speaker_diarization"] = json::object();
    else if (!sd->is_object())
      return refuse(Error::invalid("metadata.json speaker_diarization is not an object"));
    // Looked up again instead of written through sd, because ordered_json keeps its members in a
    // vector and the insertion above may have moved them.
    doc["speaker_diarization"]["reviewed_key"] = key;
    // Keys sorted at every level, two-space indent; the parsed text was UTF-8.
    return std::optional<std::string>(sorted_json_text(doc, 2));
  };
  auto written = audio::persistence::edit_metadata_file(folder, edit);
  if (written) return ok_status();
  // Tested before the writer's own error, so a fault in the document keeps its exact wording and
  // is not passed through metadata_file_error.
  if (refused) return *refused;
  return metadata_file_error(written.error(), folder / audio::persistence::kMetadataFile);
}

}  // namespace

// ---- argument records ----

void from_json(const json& v, MeetingSpeakerTagPayload& p) {
  rec::ObjectReader r(v, "MeetingSpeakerTagPayload", {"groupKey", "displayName"});
  p.group_key = r.req("groupKey", rec::read_string);
  p.display_name = r.req("displayName", rec::read_string);
}

void from_json(const json& v, MeetingSpeakerMergePayload& p) {
  rec::ObjectReader r(v, "MeetingSpeakerMergePayload", {"sourceMeetingSpeakerIds", "targetMeetingSpeakerId"});
  // Accepts the full signed 64-bit range; whether an id exists is decided later, in
  // validate_changes.
  auto read_id = [](const json& x) { return rec::read_int(x, INT64_MIN, INT64_MAX, "i64"); };
  const json& sources = r.need("sourceMeetingSpeakerIds");
  if (!sources.is_array()) rec::fail_type(sources, "a sequence");
  // Cleared first so that decoding into a payload already in use replaces its contents.
  p.sources.clear();
  for (const auto& s : sources) p.sources.push_back(read_id(s));
  p.target = r.req("targetMeetingSpeakerId", read_id);
}

void from_json(const json& v, MeetingSpeakerChangesPayload& p) {
  rec::ObjectReader r(v, "MeetingSpeakerChangesPayload", {"tags", "merges"});
  // Works for both lists: the element type is taken from the output vector, and get<> then picks
  // the matching from_json overload above.
  auto list = [](const json& x, auto& out) {
    if (!x.is_array()) rec::fail_type(x, "a sequence");
    out.clear();
    for (const auto& e : x) out.push_back(e.get<typename std::decay_t<decltype(out)>::value_type>());
  };
  list(r.need("tags"), p.tags);
  list(r.need("merges"), p.merges);
}

// Returns the trimmed name, which callers store in place of their input. The limit applies after
// trimming, so 100 characters with spaces around them pass and 101 do not.
Result<std::string> validate_speaker_display_name(std::string_view name) {
  const std::string trimmed(database::trim_unicode(name));
  if (trimmed.empty()) return Error::invalid("display name cannot be empty");
  if (database::char_count(trimmed) > kMaxDisplayName)
    return Error::invalid(fmt::format("display name too long (max {} characters)", kMaxDisplayName));
  return trimmed;
}

// Sorting first makes the key independent of the order in which the speakers were listed; the
// lines are taken by value for that reason. The lines "b" and "a" give the hash of "a|b". With no
// lines there is no key at all, rather than the hash of an empty text.
std::optional<std::string> compute_speaker_review_key(std::vector<std::string> lines) {
  if (lines.empty()) return std::nullopt;
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '|';
    joined += lines[i];
  }
  return sha256_hex(joined);
}

// Reports a range in place of the count once it exceeds 2: 2 gives "2", 3 gives "3-4" and 9 gives
// "9+". An unknown count stays distinct from "0".
std::string speaker_count_bucket(std::optional<std::uint64_t> n) {
  if (!n) return "unknown";
  if (*n <= 2) return std::to_string(*n);
  if (*n <= 4) return "3-4";
  if (*n <= 8) return "5-8";
  return "9+";
}

// Upper bounds are inclusive: 10 gives "1-10" and 11 gives "11-50".
std::string segment_count_bucket(std::optional<std::uint64_t> n) {
  if (!n) return "unknown";
  if (*n == 0) return "0";
  if (*n <= 10) return "1-10";
  if (*n <= 50) return "11-50";
  if (*n <= 200) return "51-200";
  return "201+";
}

// ---- the tag operation (also the gateway's speaker labels) ----

Status SpeakerService::Impl::apply_tags(const std::string& meeting_id, const std::vector<SpeakerTag>& tags,
                                        bool recording_start_diarization, bool refuse_unknown_keys) {
  if (database::is_blank(meeting_id)) return Error::invalid("meetingId must not be empty");
  // Diarization requested at the start of a recording goes ahead regardless of the feature
  // setting, the same exception run_diarization makes.
  if (!recording_start_diarization) CORVANE_CHECK(ensure_diarization_enabled());
  CORVANE_TRY(db, pool());
  auto roster = ms::list_by_meeting(db, meeting_id);
  if (!roster) return Error::failed("failed to list meeting speakers: " + roster.error().text());
  // Every name is checked before anything is written: all tags or none.
  std::vector<std::pair<std::int64_t, std::string>> renames;
  for (const auto& tag : tags) {
    CORVANE_TRY(name, validate_speaker_display_name(tag.display_name));
    // Speakers are matched by cluster key, so one without a key cannot be renamed through a tag.
    auto row = std::find_if(roster->begin(), roster->end(), [&](const auto& r) {
      return r.source_cluster_key && *r.source_cluster_key == tag.group_key;
    });
    // A tag with an unknown key is skipped by default. With refuse_unknown_keys it fails the whole
    // call, still before the transaction opens.
    if (row != roster->end()) renames.emplace_back(row->id, std::move(name));
    else if (refuse_unknown_keys)
      return Error::not_found("no speaker with key '" + tag.group_key + "' in meeting " + meeting_id);
  }
  // Succeeds without opening a transaction, also when every tag was skipped. Past this line
  // renames has at least one entry, which the front() and back() calls in the error texts depend
  // on.
  if (renames.empty()) return ok_status();
  // All labels change in one transaction, and an error return inside the loop leaves before
  // commit. If two tags share a key, both updates run and the later name stands.
  auto tx = database::Transaction::begin(db);
  if (!tx) return Error::failed("failed to rename speaker " + std::to_string(renames.front().first) + ": " + tx.error().text());
  for (const auto& [id, name] : renames) {
    if (auto r = ms::update_placeholder_label(tx->conn(), id, name); !r)
      return Error::failed("failed to rename speaker " + std::to_string(id) + ": " + r.error().text());
  }
  if (auto r = tx->commit(); !r)
    return Error::failed("failed to rename speaker " + std::to_string(renames.back().first) + ": " + r.error().text());
  return ok_status();
}

namespace commands {

Outcome create_meeting_speaker(Request& r) {
  auto& s = impl(r);
  const auto id = r.arg<std::string>("meetingId");
  const auto display = r.arg<std::string>("displayName");
  if (auto e = s.ensure_diarization_enabled(); !e) return failure(e.error());
  if (auto b = blank_meeting_id(id)) return *b;
  auto name = validate_speaker_display_name(display);
  if (!name) return failure(name.error());
  auto db = s.pool();
  if (!db) return failure(db.error());
  // A speaker of a meeting that does not exist would be an orphan no list shows.
  auto exists = meeting_exists(*db, id);
  if (!exists) return Outcome::failure("failed to insert meeting speaker: " + exists.error().message);
  if (!*exists) return Outcome::failure("meeting " + id + " not found");
  // The new speaker's place in the list is asked for before the insert, because it is one of the
  // inserted columns.
  auto order = ms::next_display_order(*db, id);
  if (!order) return Outcome::failure("failed to compute display order: " + order.error().text());
  ms::NewMeetingSpeaker row;
  row.meeting_id = id;
  row.display_order = *order;
  row.placeholder_label = *name;
  // view_json shows this value as the binding source, which sets the speaker apart from those
  // reported as "auto".
  row.binding_source = "manual";
  auto conn = (*db)->acquire();
  if (!conn) return Outcome::failure("failed to insert meeting speaker: " + conn.error().text());
  auto new_id = ms::insert_meeting_speaker(conn->get(), row);
  if (!new_id) return Outcome::failure("failed to insert meeting speaker: " + new_id.error().text());
  // Read back so that the reply is built from the stored row, including its new id.
  auto created = ms::find_meeting_speaker(*db, *new_id);
  if (!created) return Outcome::failure("failed to fetch new speaker: " + created.error().text());
  if (!*created) return Outcome::failure("newly-inserted speaker not found");
  // Counts are given as zero because no segment is assigned to a speaker that was just inserted.
  return Outcome::success(json::parse(view_json(**created, 0, 0.0).dump()));
}

Outcome set_segment_speaker(Request& r) {
  auto& s = impl(r);
  const auto id = r.arg<std::string>("meetingId");
  const auto transcript = r.arg<std::string>("transcriptId");
  const auto speaker = r.opt_arg<std::int64_t>("meetingSpeakerId");
  if (auto b = blank_meeting_id(id)) return *b;
  if (auto e = s.ensure_diarization_enabled(); !e) return failure(e.error());
  auto db = s.pool();
  if (!db) return failure(db.error());
  // Without a meetingSpeakerId the ownership check is skipped and the empty value is passed on.
  // With one, the check keeps a segment from being tied to another meeting's speaker.
  if (speaker) {
    auto belongs = ms::speaker_belongs_to_meeting(*db, id, *speaker);
    if (!belongs) return Outcome::failure("failed to validate segment speaker: " + belongs.error().text());
    if (!*belongs) return Outcome::failure("speaker does not belong to this meeting");
  }
  auto changed = database::transcripts::set_assigned_meeting_speaker(*db, id, transcript, speaker);
  if (!changed) return Outcome::failure("failed to update segment speaker: " + changed.error().text());
  // A segment id the meeting does not have changed nothing: say so.
  if (*changed == 0) return Outcome::failure("segment " + transcript + " not found in meeting " + id);
  return Outcome::success();
}

Outcome get_speaker_group_preview_clip(Request& r) {
  auto& s = impl(r);
  const auto id = r.arg<std::string>("meetingId");
  const auto key = r.arg<std::string>("clusterKey");
  if (auto b = blank_meeting_id(id)) return *b;
  auto db = s.pool();
  if (!db) return failure(db.error());
  auto roster = ms::list_by_meeting(*db, id);
  if (!roster) return Outcome::failure("failed to list meeting speakers: " + roster.error().text());
  // Rows without a cluster key cannot match, so speakers lacking one have no preview through this
  // command.
  auto row = std::find_if(roster->begin(), roster->end(),
                          [&](const auto& x) { return x.source_cluster_key && *x.source_cluster_key == key; });
  if (row == roster->end()) return Outcome::failure("cluster " + key + " not found for meeting " + id);
  auto folder = meeting_folder(s, *db, id, {"failed to resolve meeting folder: ", "no recording folder for meeting " + id});
  if (!folder) return failure(folder.error());
  auto audio = find_meeting_audio_for_diarization(*folder);
  if (!audio) return Outcome::failure("recording audio not found: " + audio.error().message);
  // One missing end is enough to refuse, since a clip needs both its start and its end.
  if (!row->preview_start_seconds || !row->preview_end_seconds)
    return Outcome::failure("no preview window available for cluster " + key);
  // The web view may load this one file, and only a meeting's own audio: a
  // file under the recordings folder, or in a folder whose metadata.json
  // names the meeting.
  const fs::path root = s.deps.recordings_root ? s.deps.recordings_root() : fs::path();
  bool own = !root.empty() && under(*audio, root);
  if (!own) {
    const auto meta = database::read_meeting_metadata(*folder);
    const json* obj = database::metadata_object(meta);
    // When there is no metadata object this iterator is only a placeholder; the next statement
    // tests obj before touching it.
    auto it = obj ? obj->find("meeting_id") : json::const_iterator();
    own = obj && it != obj->end() && it->is_string() && it->get<std::string>() == id;
  }
  if (!own) return Outcome::failure("recording audio of meeting " + id + " lies outside the recordings folder");
  // Failing to grant access is logged and nothing more: the clip is still returned, so a reply
  // does not prove that the web view may open the file.
  if (!s.deps.allow_asset_file) {
    CV_WARN(kLog, "preview clip: failed to add {} to asset scope: {}", redact_path_for_log(*audio),
            "no web view to grant it to");
  } else if (auto g = s.deps.allow_asset_file(*audio); !g) {
    CV_WARN(kLog, "preview clip: failed to add {} to asset scope: {}", redact_path_for_log(*audio), g.error().message);
  }
  ordered_json clip;
  clip["audioPath"] = audio->string();
  clip["startSeconds"] = *row->preview_start_seconds;
  clip["endSeconds"] = *row->preview_end_seconds;
  return Outcome::success(json::parse(clip.dump()));
}

// The names of the voice profiles the meeting's speakers are bound to.
Result<std::map<std::int64_t, std::string>> bound_profile_names(const PoolPtr& pool, const std::string& meeting_id) {
  auto c = pool->acquire();
  if (!c) return Error::failed(c.error().text());
  // DISTINCT because several speakers of a meeting can be bound to one profile. A binding whose
  // profile row is gone yields no entry, and the view then shows a null name.
  auto st = (*c)->prepare(
      "SELECT DISTINCT p.id, p.display_name FROM speaker_profiles p JOIN meeting_speakers m ON m.bound_profile_id = "
      "p.id WHERE m.meeting_id = ?");
  if (!st) return Error::failed(st.error().text());
  st->bind_all(meeting_id);
  std::map<std::int64_t, std::string> out;
  for (;;) {
    auto has = st->step();
    if (!has) return Error::failed(has.error().text());
    if (!*has) break;
    out[st->int_at(0)] = st->text_at(1);
  }
  return out;
}

Outcome get_meeting_speakers(Request& r) {
  auto& s = impl(r);
  const auto id = r.arg<std::string>("meetingId");
  if (auto b = blank_meeting_id(id)) return *b;
  auto db = s.pool();
  if (!db) return failure(db.error());
  auto roster = ms::list_by_meeting(*db, id);
  if (!roster) return Outcome::failure("failed to list meeting speakers: " + roster.error().text());
  ordered_json list = ordered_json::array();
  // An empty roster skips both further queries and gives an empty list.
  if (!roster->empty()) {
    auto stats = ms::get_meeting_speaker_stats(*db, id);
    if (!stats) return Outcome::failure("failed to aggregate speaker counts: " + stats.error().text());
    auto names = bound_profile_names(*db, id);
    if (!names) return Outcome::failure("failed to read speaker profile names: " + names.error().message);
    for (const auto& row : *roster) {
      auto st = stats->find(row.id);
      // A speaker without a statistics entry is left out of the reply.
      if (st == stats->end()) continue;
      // Points into names, which outlives the loop, so no text is copied before view_json builds
      // its value.
      const std::string* name = nullptr;
      if (row.bound_profile_id)
        if (auto n = names->find(*row.bound_profile_id); n != names->end()) name = &n->second;
      list.push_back(view_json(row, st->second.segment_count, st->second.total_duration, name));
    }
  }
  ordered_json out;
  // Has to be computed before list is moved from on the next line.
  out["hasSpeakerDiarization"] = !list.empty();
  out["speakers"] = std::move(list);
  return Outcome::success(json::parse(out.dump()));
}

Outcome get_diarization_models_status(Request& r) {
  const auto& s = impl(r);
  if (s.deps.app_data_dir.empty()) return Outcome::failure("app data dir unavailable: no app data folder");
  const auto status = check_installed_models(s.deps.app_data_dir);
  json out;
  out["ready"] = status.ready();
  out["folder"] = status.folder.string();
  out["files"] = required_model_files();
  out["missing"] = status.missing;
  // Null once everything is installed; otherwise it holds the explanation from the model check.
  out["message"] = status.ready() ? json() : json(status.message);
  return Outcome::success(std::move(out));
}

Outcome run_diarization(Request& r) {
  // The shared pointer is held in a local for the whole command, so the service stays alive
  // through a long run.
  auto svc = service(r);
  auto& s = svc->impl();
  const auto id = r.arg<std::string>("meetingId");
  const bool recording_start = r.opt_arg<bool>("recordingStartDiarization").value_or(false);
  if (auto b = blank_meeting_id(id)) return *b;
  if (!recording_start)
    if (auto e = s.ensure_diarization_enabled(); !e) return failure(e.error());
  if (s.deps.app_data_dir.empty()) return Outcome::failure("app data dir unavailable: no app data folder");
  auto db = s.pool();
  if (!db) return failure(db.error());
  auto folder = meeting_folder(s, *db, id,
                               {"failed to resolve meeting folder: ", "no recording folder recorded for meeting " + id});
  if (!folder) return failure(folder.error());

  // Created after the argument, setting and folder checks, so a request refused there sends no
  // analytics event.
  RunTracker tracker{s};
  // Counted before the storage flag is read: a move or delete that starts
  // now sees this run and refuses.
  ActiveRun active;
  // A deferred run is answered as a success whose status is "cancelled", so the caller has to read
  // the status and not just the outcome.
  if (ExclusiveStorageOp::in_progress.load()) {
    tracker.finish(std::nullopt, std::nullopt, "cancelled", "deferred");
    return Outcome::success(json::parse(telemetry(std::nullopt, std::nullopt, "cancelled", "deferred").dump()));
  }
  // The claim hands back the cancel flag for this meeting. If it fails, the command ends here with
  // its error and no event is sent.
  auto flag = RunRegistry::instance().claim(id);
  if (!flag) return failure(flag.error());
  DiarizeRequest req;
  req.meeting_id = id;
  req.meeting_folder = *folder;
  // The run watches the same flag that cancel_diarization sets through the registry.
  req.cancel = *flag;
  // The lambda limits the life of ClaimGuard: its destructor has run before the result is looked
  // at and reported. The local flag keeps the atomic available for the check that follows.
  auto outcome = [&] {
    ClaimGuard claim(id, *flag);
    return svc->run_batch_diarization(std::move(req));
  }();
  if (!outcome) {
    // The flag tells a requested stop from a real failure. A cancelled run sends no degraded
    // notice, but the caller still gets a failure outcome.
    if ((*flag)->load()) {
      tracker.finish(std::nullopt, std::nullopt, "cancelled", "cancelled");
    } else {
      s.emit_degraded(id, kDegradedFailed);
      tracker.finish(std::nullopt, std::nullopt, "failed", kDegradedFailed);
    }
    // The model check's sentence stands on its own.
    if (is_models_status_message(outcome.error().message)) return Outcome::failure(outcome.error().message);
    return Outcome::failure("diarization failed: " + outcome.error().message);
  }
  CV_INFO(kLog, "diarization complete for {}: {} speakers, {} rows assigned", id, outcome->speaker_count,
          outcome->assigned_rows);
  s.report_degradation(id, *outcome);
  const auto reason = degradation_reason(outcome->speaker_count, outcome->rejected_embeddings,
                                         outcome->total_embeddings, outcome->artifact_present);
  // Without a degradation reason the pair is "success" and "completed"; otherwise it is "degraded"
  // with that reason. Both the event and the reply use this one pair, so they agree.
  const std::string status = reason ? "degraded" : "success";
  const std::string why = reason ? *reason : "completed";
  tracker.finish(outcome->speaker_count, outcome->assigned_rows, status, why);
  return Outcome::success(json::parse(telemetry(outcome->speaker_count, outcome->assigned_rows, status, why).dump()));
}

Outcome cancel_diarization(Request& r) {
  const auto id = r.arg<std::string>("meetingId");
  if (auto b = blank_meeting_id(id)) return *b;
  // Cancelling a meeting that has no run is not an error; it merely goes unlogged. The command
  // does not wait for a run to stop.
  if (RunRegistry::instance().cancel(id)) CV_INFO(kLog, "diarization cancellation requested for {}", id);
  return Outcome::success();
}

Outcome commit_meeting_speaker_changes(Request& r) {
  auto& s = impl(r);
  const auto id = r.arg<std::string>("meetingId");
  const auto changes = r.arg<MeetingSpeakerChangesPayload>("changes");
  // Not done through blank_meeting_id, because this command's failures have to carry a code.
  if (database::is_blank(id)) {
    CV_WARN(kLog, "speaker review save validation failed: invalid_meeting_id");
    return review_error("validation");
  }
  // The callback is optional. While a retranscription is pending, the save is refused with a code
  // of its own before the database is touched.
  if (s.deps.retranscription_pending && s.deps.retranscription_pending(id)) return review_error("roster_updating");
  auto db = s.pool();
  if (!db) {
    CV_ERROR(kLog, "failed to save meeting speaker changes: {}", db.error().message);
    return review_error("persistence");
  }
  ms::SpeakerChanges c;
  for (const auto& t : changes.tags) c.renames.push_back({t.group_key, t.display_name});
  for (const auto& m : changes.merges) c.merges.push_back({m.sources, m.target});
  // Validation is passed in as a callback, so it judges the roster and statistics that
  // commit_speaker_review supplies and not a copy read earlier by this command.
  auto saved = ms::commit_speaker_review(
      *db, id, c,
      [](const std::string& meeting, const ms::SpeakerChanges& ch, const Roster& roster,
         const Stats& stats) -> StatusOf<ms::SpeakerReviewError> {
        // A rule violation sets the kind and leaves the database error empty, which is how the
        // handling below tells the two apart.
        if (auto kind = validate_changes(meeting, ch, roster, stats)) return ms::SpeakerReviewError{*kind, std::nullopt};
        return Unit{};
      });
  if (saved) return Outcome::success();
  // The specific rule goes to the log, while the caller receives just "validation".
  if (saved.error().kind) {
    CV_WARN(kLog, "speaker review save validation failed for meeting {}: {}", id, *saved.error().kind);
    return review_error("validation");
  }
  // The database text is redacted for the log and is not part of the reply.
  const std::string why = saved.error().db ? redact_for_log(saved.error().db->text()) : std::string("unknown error");
  // Affects the log wording alone; both cases answer "persistence".
  if (saved.error().roster_unread)
    CV_ERROR(kLog, "failed to list meeting speakers: {}", why);
  else
    CV_ERROR(kLog, "failed to save meeting speaker changes: {}", why);
  return review_error("persistence");
}

Outcome apply_meeting_speaker_tags(Request& r) {
  const auto id = r.arg<std::string>("meetingId");
  const auto tags = r.arg<std::vector<MeetingSpeakerTagPayload>>("tags");
  const bool recording_start = r.opt_arg<bool>("recordingStartDiarization").value_or(false);
  std::vector<SpeakerTag> list;
  for (const auto& t : tags) list.push_back({t.group_key, t.display_name});
  // The id, the names and the feature setting are not checked in this handler; the status from the
  // service carries any refusal.
  if (auto st = service(r)->apply_meeting_speaker_tags(id, list, recording_start); !st) return failure(st.error());
  return Outcome::success();
}

Outcome get_speaker_review_state(Request& r) {
  auto& s = impl(r);
  const auto id = r.arg<std::string>("meetingId");
  auto db = s.pool();
  if (!db) return failure(db.error());
  auto roster = ms::list_by_meeting(*db, id);
  if (!roster) return Outcome::failure("failed to list meeting speakers: " + roster.error().text());
  auto stats = ms::get_meeting_speaker_stats(*db, id);
  if (!stats) return Outcome::failure("failed to aggregate speaker counts: " + stats.error().text());
  // One line per speaker that has statistics, such as "7:S1:Ann:" followed by its updated_at. A
  // rename, an update or a change in which speakers have segments alters the lines, and with them
  // the key.
  std::vector<std::string> lines;
  for (const auto& row : *roster)
    if (stats->count(row.id))
      lines.push_back(fmt::format("{}:{}:{}:{}", row.id, row.source_cluster_key.value_or(""), row.placeholder_label,
                                  row.updated_at));
  ordered_json out;
  const auto key = compute_speaker_review_key(lines);
  out["reviewKey"] = key ? ordered_json(*key) : ordered_json();
  out["reviewed"] = false;
  out["speakerCount"] = lines.size();
  // With no key there is nothing to compare, so a meeting without such speakers is answered
  // without needing a folder or metadata.json.
  if (key) {
    auto path = metadata_path(s, *db, id);
    if (!path) return failure(path.error());
    auto stored = read_reviewed_key(*path);
    if (!stored) return failure(stored.error());
    // A missing stored key and a key from an earlier state both mean not reviewed.
    out["reviewed"] = *stored && **stored == *key;
  }
  return Outcome::success(json::parse(out.dump()));
}

// Stores the key the caller sends without recomputing it. If the speakers changed after the caller
// fetched that key, get_speaker_review_state finds a mismatch and keeps reporting the meeting as
// unreviewed.
Outcome mark_speaker_reviewed(Request& r) {
  auto& s = impl(r);
  const auto id = r.arg<std::string>("meetingId");
  const auto key = r.arg<std::string>("reviewKey");
  if (database::is_blank(key)) return Outcome::failure("review_key cannot be empty");
  auto db = s.pool();
  if (!db) return failure(db.error());
  // Also the place where a blank meeting id is refused, since this command has no earlier check
  // for it.
  auto path = metadata_path(s, *db, id);
  if (!path) return failure(path.error());
  // metadata_path returns the file, but the writer takes the folder, hence parent_path.
  if (auto w = write_reviewed_key(path->parent_path(), id, key); !w) return failure(w.error());
  return Outcome::success();
}

Outcome discard_staged_diarization_result_for_folder(Request& r) {
  auto& s = impl(r);
  // Addressed by folder and not by meeting id, so neither the database nor the feature setting is
  // consulted here.
  const fs::path folder = s.resolve_folder(r.arg<std::string>("meetingFolderPath"));
  return Outcome::success(discard_staged_precompute(folder));
}

}  // namespace commands

}  // namespace corvane::speakers
