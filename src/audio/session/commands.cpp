/*
 * Turns front-end commands into calls on the recording session and answers with JSON or a failure
 * text. The command bodies at the end unpack the arguments, fetch the shared services and pass the
 * work to the start and stop flows, the slot of the running recording or the helpers above them.
 * The state query combines two sources: the owner's phase word tells whether capture runs, and the
 * locked slot gives the details. Commands that read a recording's folder or audio first resolve
 * the requested path against the recordings root. A rename writes the database row before it
 * touches the running recording.
 */
#include "audio/session/commands.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include "app_api/app_state.hpp"
#include "audio/devices/enumeration.hpp"
#include "audio/persistence/audio_server.hpp"
#include "audio/persistence/meeting_folder.hpp"
#include "audio/persistence/recovery.hpp"
#include "audio/session/owner.hpp"
#include "audio/session/recording_state.hpp"
#include "audio/session/session_record.hpp"
#include "audio/session/start.hpp"
#include "audio/session/stop.hpp"
#include "core/log.hpp"
#include "core/records.hpp"
#include "core/redact.hpp"
#include "core/texts.hpp"
#include "core/time_format.hpp"
#include "core/unicode_text.hpp"
#include "database/database_manager.hpp"
#include "database/finalize.hpp"
#include "database/repositories/meeting.hpp"

namespace corvane::audio::session {

using app::Outcome;
using app::Request;
using text::char_count;
using text::is_valid_utf8;
using text::utf8_lossy;

namespace {
constexpr const char* kLog = "app_lib::audio::recording_commands";
constexpr const char* kManagerLog = "app_lib::audio::recording_manager";
constexpr const char* kAppLog = "app_lib";
// Two minutes either way give five stamps to look for.
constexpr int kFolderWindowMinutes = 2;
constexpr std::int64_t kMinDateMs = -8334632937600000;  // -262144-01-01T00:00:00Z
constexpr std::int64_t kMaxDateMs = 8210298412799999;   // +262143-12-31T23:59:59.999Z
constexpr std::int64_t kMsPerMinute = 60'000;

// Pause and resume share every step; only the words differ.
struct PauseWords {
  const char* action_log;   // "Pausing recording"
  const char* event;        // "recording-paused"
  const char* message;      // "Recording paused"
  const char* success_log;  // "Recording paused successfully"
};
constexpr PauseWords kPause{"Pausing recording", "recording-paused", "Recording paused", "Recording paused successfully"};
constexpr PauseWords kResume{"Resuming recording", "recording-resumed", "Recording resumed",
                             "Recording resumed successfully"};

// A float written as the shortest decimal that reads back to the same float.
double float_for_json(float v) {
  char buf[32];
  // Widened directly, 0.9f would be written as 0.8999999761581421; its shortest text "0.9", read
  // back as a double, stays 0.9.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return static_cast<double>(v);
  double out = 0;
  std::from_chars(buf, end, out);
  return out;
}

// Finds the words anywhere in the text and minds case, so the callers lower the text first.
bool contains_any(const std::string& s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s.find(w) != std::string::npos) return true;
  return false;
}

std::string local_hms(UtcNanos t) {
  // The fraction is dropped toward the earlier second, also before 1970.
  const std::time_t secs =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// JSON text must be valid UTF-8, while a file name may hold other bytes; the bad ones are
// replaced.
std::string path_text(const fs::path& p) { return utf8_lossy(p.string()); }

// Log lines get the length of the meeting's name in place of the name itself: a name of 12
// characters shows as Some(12), an absent one as None.
std::string meeting_name_chars(const std::optional<std::string>& name) {
  return name ? fmt::format("Some({})", char_count(*name)) : std::string("None");
}

std::string device_display(const std::optional<std::string>& name) {
  return format_optional_display(name ? std::optional<std::string_view>(*name) : std::nullopt,
                                 &pseudonymize_device_name);
}

// Throws rather than answers a failure, so a command body can use the services without a test of
// its own.
SessionServices& services(Request& req) {
  auto s = req.ctx().states().get<SessionServices>();
  if (!s) throw app::ArgumentError("the recording session is not set up");
  return *s;
}

// Null when the app state or its database is not there; the callers then work without the database
// instead of failing.
std::shared_ptr<database::Pool> pool_of(Request& req) {
  auto state = req.ctx().states().get<app::AppState>();
  if (!state || !state->db()) return nullptr;
  return state->db()->pool();
}

// Without a provider the root is empty: `read_audio_file` then refuses every request, and
// `confined_meeting_folder` accepts at most a folder the database names.
fs::path recordings_root(SessionServices& s) { return s.recordings_root ? s.recordings_root() : fs::path(); }

// The meetings of the database with a folder, read once per command.
std::vector<database::meetings::MeetingFolderRow> meeting_folders(Request& req) {
  auto pool = pool_of(req);
  if (!pool) return {};
  auto rows = database::meetings::list_meeting_folders(pool);
  if (!rows) {
    CV_WARN(kLog, "meeting folders could not be listed: {}", rows.error().text());
    // A failed listing looks like an empty one to the callers, which then decide from the path
    // alone.
    return {};
  }
  return std::move(*rows);
}

// A folder the database keeps for a meeting (stored relative to the root, or absolute).
bool known_folder(const std::vector<database::meetings::MeetingFolderRow>& rows, const fs::path& root,
                  const fs::path& folder) {
  // Both sides are compared as normalised text, so "root/x/../a" equals "root/a"; links are not
  // resolved here.
  const auto want = folder.lexically_normal();
  for (const auto& r : rows) {
    fs::path stored(r.folder_path);
    if (stored.is_relative()) stored = root / stored;
    if (stored.lexically_normal() == want) return true;
  }
  return false;
}

Status pause_or_resume(SessionServices& s, const PauseWords& w, bool pausing) {
  CV_INFO(kLog, "{}", w.action_log);
  if (!phase_word::capture_live(s.owner->word())) return Error::conflict("No recording is currently active");
  // The lock covers the lookup, the change and the event, so a stop cannot take the recording out
  // midway, and the events of a pause and a resume leave in the order of the changes. The phase
  // word was read outside the lock, hence the slot may be empty by now.
  return s.slot->with_locked([&](ActiveRecording* rec) -> Status {
    auto state = rec ? rec->recording_state() : nullptr;
    if (!state) return Error::conflict("No recording manager found");
    CV_INFO(kManagerLog, "{}", w.action_log);
    // A refused change returns here, before the event, so the UI is not told of a pause that did
    // not happen.
    CORVANE_CHECK(pausing ? state->pause() : state->resume());
    // The state has changed: an event that cannot be delivered is logged,
    // not reported as a failure of the pause (the UI reads the state).
    if (s.events)
      if (auto sent = s.events->deliver(w.event, nlohmann::ordered_json{{"message", w.message}}); !sent)
        CV_WARN(kLog, "{} took effect, but {} could not be emitted: {}", w.message, w.event, sent.error().message);
    if (s.shell.refresh_tray_soon) s.shell.refresh_tray_soon();
    CV_INFO(kLog, "{}", w.success_log);
    return ok_status();
  });
}

// The devices of a UI start: absent when both names are absent.
using DevicePair = std::pair<std::optional<std::string>, std::optional<std::string>>;

// The notice is queued (a slow notification server never holds up the
// command); that it was shown, or why not, is logged once it was tried.
void show_started_notice(SessionServices& s, const std::optional<std::string>& name, bool log_success) {
  if (!s.shell.show_recording_started_notification) return;
  if (auto st = s.shell.show_recording_started_notification(name, log_success); !st)
    CV_ERROR(kAppLog, "Failed to show recording started notification: {}", st.error().message);
}

Outcome start_with_devices_and_meeting(Request& req, bool with_meeting) {
  auto& s = services(req);
  const auto mic = req.opt_arg<std::string>("micDeviceName");
  const auto sys = req.opt_arg<std::string>("systemDeviceName");
  std::optional<std::string> name, origin;
  std::optional<std::uint64_t> generation, intent_ms;
  // Without a meeting these arguments stay absent even if the request carries them, and the origin
  // falls back to the main window.
  if (with_meeting) {
    name = req.opt_arg<std::string>("meetingName");
    generation = req.opt_arg<std::uint64_t>("detectionGeneration");
    intent_ms = req.opt_arg<std::uint64_t>("intentAtMs");
    origin = req.opt_arg<std::string>("origin");
  }
  CV_INFO(kAppLog, "CALLED start_recording_with_devices_and_meeting - Mic: {}, System: {}, meeting_name_chars: {}",
          device_display(mic), device_display(sys), meeting_name_chars(name));
  SessionStartArgs args;
  args.origin = origin_from_ui_text(origin);
  if (intent_ms) {
    // The UI sends a wall-clock time, so both clocks are read here, one next to the other, to
    // relate it to the owner's clock. A wall clock set before 1970 gives a negative count, which
    // would turn into a huge number once unsigned; zero is passed instead.
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    args.intent_at = intent_from_wall_ms(*intent_ms, wall < 0 ? 0 : static_cast<std::uint64_t>(wall),
                                         s.owner->clock_now());
  }
  if (mic || sys) args.devices = DevicePair(mic, sys);
  args.meeting_name = name;
  args.detection_generation = generation;
  auto r = start_recording_session(s, args);
  if (!r) {
    CV_ERROR(kAppLog, "Failed to start recording via the UI command path: {}", r.error().message);
    if (s.shell.start_refused) s.shell.start_refused(generation, r.error().message);
    // The text goes out as it is; `start_recording` puts a prefix before it.
    return Outcome::failure(r.error().message);
  }
  CV_INFO(kAppLog, "Recording started via the UI command path");
  show_started_notice(s, name, false);
  return Outcome::success();
}
}  // namespace

// ---- helpers ----

nlohmann::ordered_json history_segment_json(const TranscriptHistorySegment& s) {
  nlohmann::ordered_json j = {{"id", s.id},
                      {"text", s.text},
                      {"audio_start_time", s.audio_start_time},
                      {"audio_end_time", s.audio_end_time},
                      {"duration", s.duration},
                      {"display_time", s.display_time},
                      {"wall_clock_rfc3339", s.timestamp},
                      {"confidence", float_for_json(s.confidence)},
                      {"sequence_id", s.sequence_id}};
  // Left out of the object, rather than written as null, when unknown.
  if (s.speaker) j["speaker"] = *s.speaker;
  if (s.words) j["words"] = *s.words;
  return j;
}

std::vector<TranscriptHistorySegment> project_disk_segments(const std::vector<database::TranscriptSegment>& segments,
                                                            std::size_t* dropped) {
  std::vector<TranscriptHistorySegment> out;
  std::size_t without_id = 0;
  for (const auto& d : segments) {
    // A segment without a sequence id has no place in the history's order, so it is counted and
    // left out; no id is made up for it.
    if (!d.sequence_id) {
      ++without_id;
      continue;
    }
    TranscriptHistorySegment h;
    h.id = d.id;
    h.text = d.text;
    h.speaker = d.speaker;
    h.words = d.words;
    // A time missing on disk reads as 0.0 in the answer.
    h.audio_start_time = d.audio_start_time.value_or(0.0);
    h.audio_end_time = d.audio_end_time.value_or(0.0);
    h.duration = d.duration.value_or(0.0);
    h.timestamp = d.timestamp;
    const auto t = parse_rfc3339(d.timestamp);
    // A timestamp that does not parse is shown as it stands; a parsed one becomes the local time
    // of day, such as "14:05:09".
    h.display_time = t ? local_hms(*t) : d.timestamp;
    h.confidence = 1.0f;
    h.sequence_id = *d.sequence_id;
    out.push_back(std::move(h));
  }
  if (without_id != 0)
    CV_DEBUG(kLog, "project_disk_segments: dropping {} id-less segments (import/retranscription writer)", without_id);
  if (dropped) *dropped = without_id;
  return out;
}

std::optional<std::string> folder_stamp_of_ms(std::int64_t ms) {
  // Checked before any arithmetic: the negation below would overflow for the smallest 64-bit
  // value.
  if (ms < kMinDateMs || ms > kMaxDateMs) return std::nullopt;
  // Rounds toward the earlier second also below zero: -1 ms gives -((1 + 999) / 1000) = -1 s, so
  // the stamp ends in 23-59. Plain division would give 0 and a stamp of the next day, ending in
  // 00-00.
  const std::int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return std::nullopt;
  // The stamp is in UTC, unlike the display time of `local_hms`; 0 ms gives "1970-01-01_00-00".
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}", static_cast<long long>(tm.tm_year) + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min);
}

std::optional<fs::path> find_meeting_folder_in_window(const fs::path& root, std::int64_t start_ms,
                                                      const std::string& sanitized_title, int w,
                                                      const std::function<bool(const fs::path&)>& untitled_ok) {
  // An out-of-range start ends the search before minutes are added to it, since the sum could
  // overflow at the ends of the 64-bit range.
  if (!folder_stamp_of_ms(start_ms)) return std::nullopt;
  std::vector<std::string> stamps;
  // One stamp per minute: with `w` 2 and a start at 09:30:40 UTC the stamps end in 09-28 to 09-32.
  // A shift past the date range adds none.
  for (int k = -w; k <= w; ++k) {
    const auto shifted = start_ms + k * kMsPerMinute;
    if (auto stamp = folder_stamp_of_ms(shifted)) stamps.push_back(*stamp);
  }
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::nullopt;
  struct Candidate {
    fs::path path;
    bool titled = false;
  };
  std::vector<Candidate> candidates;
  for (const auto& entry : it) {
    std::error_code sec;
    const auto st = entry.symlink_status(sec);
    if (sec || !fs::is_directory(st)) continue;  // a link to a folder does not count
    const std::string name = entry.path().filename().string();
    if (!is_valid_utf8(name)) continue;
    for (const auto& stamp : stamps) {
      // The stamp must end the name: "Sync_" followed by the stamp matches, while the same name
      // with "_old" behind it does not.
      if (name.size() >= stamp.size() && name.compare(name.size() - stamp.size(), stamp.size(), stamp) == 0) {
        // The title needs only to be a prefix, so "Sync" also marks a folder that begins with
        // "Sync notes" as titled. An empty title would be a prefix of every name, hence the first
        // test.
        const bool titled = !sanitized_title.empty() && name.rfind(sanitized_title, 0) == 0;
        candidates.push_back({entry.path(), titled});
        // One match is enough; going on could list the same folder twice.
        break;
      }
    }
  }
  if (candidates.empty()) return std::nullopt;
  if (candidates.size() == 1) {
    const auto& only = candidates.front();
    // A lone folder under another title is only this meeting's when nothing
    // says it belongs to another one.
    if (!only.titled && untitled_ok && !untitled_ok(only.path)) return std::nullopt;
    return only.path;
  }
  // With several candidates only the title decides: exactly one titled folder is the answer, while
  // none or two give nothing. `untitled_ok` is not asked.
  std::optional<fs::path> titled;
  for (const auto& c : candidates) {
    if (!c.titled) continue;
    if (titled) return std::nullopt;  // more than one carries the title
    titled = c.path;
  }
  return titled;
}

Result<fs::path> confined_meeting_folder(const fs::path& requested, const fs::path& root,
                                         const std::function<bool(const fs::path&)>& known_folder_fn) {
  if (!root.empty()) {
    const fs::path lexical_root = root.lexically_normal();
    std::error_code ec;
    // The weak form also resolves a root that does not exist yet. If it fails, the path is empty
    // and the lexical root serves alone.
    const fs::path canonical_root = fs::weakly_canonical(root, ec);
    const fs::path wanted = requested.is_relative() ? lexical_root / requested : requested;
    // The comparison is by text, so the root is tried under both spellings: if "/rec" is a link to
    // "/disk/rec", a request under either name is recognised.
    for (const auto& base : {lexical_root, canonical_root}) {
      if (base.empty()) continue;
      auto parts = persistence::confined_components(wanted.lexically_normal(), base);
      if (!parts) continue;
      // Rebuilt on the resolved root, so a link in the root's own path makes no difference to the
      // comparison below and only a link under the root does.
      fs::path inside = canonical_root.empty() ? base : canonical_root;
      for (const auto& p : *parts) inside /= p;
      // A link below the root could lead anywhere: the folder must be where its path says.
      std::error_code cec;
      const fs::path real = fs::canonical(inside, cec);
      if (cec) return inside;  // missing: the caller reports it
      if (real == inside) return inside;
      // A path inside the root that leads through a link is not tried under the other spelling; it
      // can still pass as a folder the database names.
      break;
    }
  }
  const fs::path absolute = requested.is_relative() ? root / requested : requested;
  // A folder the database names is taken as it is, unless it is a link below
  // the root that leads out of it.
  if (known_folder_fn && known_folder_fn(absolute) && persistence::stays_under_root(absolute, root))
    return absolute.lexically_normal();
  return Error::invalid("the folder is outside the recordings folder");
}

Result<std::vector<std::uint8_t>> read_audio_file(const fs::path& requested, const fs::path& root,
                                                  std::uint64_t max_bytes) {
  auto fail = [](const std::string& why) { return Error::io("Failed to read audio file: " + why); };
  std::error_code ec;
  // `canonical` needs an existing root and answers an empty path on failure, so the next test
  // catches an unset root and a missing one alike.
  const fs::path canonical_root = root.empty() ? fs::path() : fs::canonical(root, ec);
  if (canonical_root.empty()) return fail("the recordings folder is not available");
  std::optional<std::vector<std::string>> parts;
  for (const auto& base : {root.lexically_normal(), canonical_root}) {
    const fs::path wanted = requested.is_relative() ? base / requested : requested;
    // ".." parts are folded before the comparison, so "a/../../x" is seen to leave the root. The
    // first spelling of the root that fits ends the loop.
    if ((parts = persistence::confined_components(wanted.lexically_normal(), base))) break;
  }
  if (!parts) return fail("the file is outside the recordings folder");
  auto opened = persistence::open_below(canonical_root, *parts);
  switch (opened.outcome) {
    case persistence::OpenOutcome::Opened: break;
    case persistence::OpenOutcome::Refused: return fail("the path leads through a link");
    default: return fail(opened.error);
  }
  // Closes the descriptor on every return below; it is set up after the switch, past which only an
  // opened file comes.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{opened.fd};
  struct stat st {};
  // Type and size come from the open descriptor, not from the path, so they describe the very file
  // that is read even if the name is replaced meanwhile.
  if (::fstat(opened.fd, &st) != 0) return fail(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return fail(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The limit is tested before the buffer is allocated; a file of exactly the allowed size passes.
  if (size > max_bytes) return fail(fmt::format("the file has {} bytes, more than the {} bytes allowed", size, max_bytes));
  // The opened file was non-blocking for the open only; regular files read fully anyway.
  std::vector<std::uint8_t> bytes(size);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(opened.fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;  // shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  // If the file got shorter, the tail that was not read is cut instead of being returned as zeros.
  // Bytes added after the size was taken are not read.
  bytes.resize(got);
  return bytes;
}

Result<std::string> get_unique_file_path(const std::string& text) {
  std::error_code ec;
  // A free path is answered exactly as it came, a trailing slash included.
  if (!fs::exists(fs::path(text), ec)) return text;
  // "notes/" names the entry "notes" as "notes" does; only a root has no name.
  std::string trimmed = text;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const fs::path path(trimmed);
  if (!path.has_filename() || !path.has_relative_path()) return Error::invalid("Invalid file path");
  const fs::path parent = path.parent_path();
  const std::string stem = path.stem().string();
  if (stem.empty() || !is_valid_utf8(stem)) return Error::invalid("Invalid file name");
  const std::string ext_raw = path.extension().string();
  // An extension that is not valid UTF-8 is dropped from the new name, whereas such a stem is an
  // error.
  const std::string ext = is_valid_utf8(ext_raw) ? ext_raw : std::string();
  for (int n = 1; n <= 10000; ++n) {
    // "take.wav" becomes "take (1).wav", then "take (2).wav"; only the last extension moves behind
    // the number, so "a.tar.gz" becomes "a.tar (1).gz".
    const fs::path candidate = parent / fmt::format("{} ({}){}", stem, n, ext);
    std::error_code cec;
    if (!fs::exists(candidate, cec)) return utf8_lossy(candidate.string());
  }
  return Error::conflict("Could not find available file path after 10000 attempts");
}

nlohmann::ordered_json audio_output_info(const std::string& name, std::optional<std::uint32_t> sample_rate) {
  const std::string l = text::to_lower(name);
  // Judged from the name alone; the space in "bt " lets "BT Speaker" match and "subtle" not.
  const bool bluetooth = contains_any(l, {"bluetooth", "wireless", "bt ", "airpods", "wh-", "headset"});
  // The first match wins, so a name with both "speaker" and "headphone" is a Speaker.
  const char* type = contains_any(l, {"speaker"})                ? "Speaker"
                     : contains_any(l, {"headphone", "headset"}) ? "Headphones"
                                                                  : "Unknown";
  return {{"device_name", name},
          {"is_bluetooth", bluetooth},
          {"sample_rate", sample_rate ? nlohmann::ordered_json(*sample_rate) : nlohmann::ordered_json(nullptr)},
          {"device_type", type}};
}

std::string_view bluetooth_or_wired(const std::string& name) {
  return contains_any(text::to_lower(name), {"bluetooth", "airpods", "beats", "headphones", "bt ", "wireless"}) ? "Bluetooth"
                                                                                                       : "Wired";
}

StartOrigin origin_from_ui_text(const std::optional<std::string>& text) {
  if (!text) return StartOrigin::MainWindow;
  if (*text == "sidebar") return StartOrigin::Sidebar;
  if (*text == "tray") return StartOrigin::TrayItem;
  if (*text == "detection") return StartOrigin::Detection;
  if (*text == "deep_link") return StartOrigin::DeepLink;
  // Unknown text counts as the main window too, so a new origin in the UI needs its own line above
  // or is taken for this one.
  return StartOrigin::MainWindow;
}

Status pause_recording(SessionServices& s) { return pause_or_resume(s, kPause, true); }
Status resume_recording(SessionServices& s) { return pause_or_resume(s, kResume, false); }

bool recording_is_paused(SessionServices& s) {
  return s.slot->with_locked([](ActiveRecording* rec) {
    auto state = rec ? rec->recording_state() : nullptr;
    return state && state->is_paused();
  });
}

RecordingControlOutcome recording_control_outcome(const Status& result) {
  if (result) return {};
  RecordingControlOutcome out{false, result.error().message, false};
  // Matched as parts of the message, so these texts must stay equal to the ones `pause_or_resume`
  // and the recording state produce; a reworded error would no longer be marked as a state
  // conflict. "No recording manager found" is not among them and counts as a plain failure.
  for (std::string_view conflict :
       {"No recording is currently active", "Cannot pause when not recording", "Cannot resume when not recording",
        "Recording is already paused", "Recording is not paused"})
    if (out.error.find(conflict) != std::string::npos) out.state_conflict = true;
  return out;
}

// ---- command bodies ----

namespace commands {

Outcome start_recording(Request& req) {
  auto& s = services(req);
  const auto mic = req.opt_arg<std::string>("micDeviceName");
  const auto sys = req.opt_arg<std::string>("systemDeviceName");
  const auto name = req.opt_arg<std::string>("meetingName");
  CV_INFO(kAppLog, "CALLED start_recording with meeting_name_chars: {}", meeting_name_chars(name));
  CV_INFO(kAppLog, "Backend received parameters - mic: {}, system: {}, meeting_name_chars: {}", device_display(mic),
          device_display(sys), meeting_name_chars(name));
  SessionStartArgs args;
  args.meeting_name = name;
  // Set even when both names are absent, where the other start commands leave the devices unset.
  args.devices = DevicePair(mic, sys);
  args.origin = StartOrigin::MainWindow;
  auto r = start_recording_session(s, args);
  if (!r) {
    CV_ERROR(kAppLog, "Failed to start audio recording: {}", r.error().message);
    // This command takes no detection generation, so none is passed on.
    if (s.shell.start_refused) s.shell.start_refused(std::nullopt, r.error().message);
    return Outcome::failure("Failed to start recording: " + r.error().message);
  }
  if (s.shell.refresh_tray_soon) s.shell.refresh_tray_soon();
  CV_INFO(kAppLog, "Recording started successfully");
  show_started_notice(s, name, true);
  return Outcome::success();
}

Outcome start_recording_with_devices(Request& req) { return start_with_devices_and_meeting(req, false); }
Outcome start_recording_with_devices_and_meeting(Request& req) { return start_with_devices_and_meeting(req, true); }

Outcome stop_recording(Request& req) {
  auto& s = services(req);
  const auto args = req.arg<app::RecordingArgs>("args");
  CV_INFO(kAppLog, "Attempting to stop recording...");
  // A stop with nothing running is a success with a reason, so a second press does not show an
  // error.
  if (!phase_word::active(s.owner->word())) {
    CV_INFO(kAppLog, "Recording is already stopped");
    return Outcome::success(nlohmann::ordered_json(StopOutcome{StopNoOpReason::NotRecording}));
  }
  auto r = stop_recording_session(s, StartOrigin::MainWindow, {});
  // Done before the result is looked at, so the tray is refreshed after a failed stop too.
  if (s.shell.refresh_tray_soon) s.shell.refresh_tray_soon();
  if (!r) {
    CV_ERROR(kAppLog, "Failed to stop audio recording: {}", r.error().message);
    return Outcome::failure(r.error().message);
  }
  // Another stop can win between the phase check above and this call; the later one then makes no
  // folder and shows no second notice.
  if (r->outcome.no_op) {
    CV_INFO(kAppLog, "Stop was a no-op ({}); skipping the stopped-side effects", debug_text(r->outcome));
    return Outcome::success(nlohmann::ordered_json(r->outcome));
  }
  // The recording has stopped by now, so a failure below is about the folder of `save_path`. A
  // bare file name has no parent folder and skips the step.
  const fs::path folder = fs::path(args.save_path).parent_path();
  std::error_code ec;
  if (!folder.empty() && !fs::exists(folder, ec)) {
    CV_INFO(kAppLog, "Creating directory: {}", redact_path_for_log(folder));
    if (fs::create_directories(folder, ec); ec) {
      const std::string text = "Failed to create save directory: " + ec.message();
      CV_ERROR(kAppLog, "{}", text);
      return Outcome::failure(text);
    }
  }
  if (s.shell.show_recording_stopped_notification)
    if (auto st = s.shell.show_recording_stopped_notification(/*say_shown=*/true); !st)
      CV_ERROR(kAppLog, "Failed to show recording stopped notification: {}", st.error().message);
  return Outcome::success(nlohmann::ordered_json(StopOutcome{}));
}

Outcome show_recording_overlay(Request& req) {
  auto& s = services(req);
  if (!s.shell.show_recording_overlay) return Outcome::failure("The recording overlay is not available in this session");
  auto st = s.shell.show_recording_overlay();
  return st ? Outcome::success() : Outcome::failure(st.error().message);
}

Outcome is_recording(Request& req) {
  return Outcome::success(phase_word::capture_live(services(req).owner->word()));
}

Outcome get_recording_state(Request& req) {
  auto& s = services(req);
  const bool recording = phase_word::capture_live(s.owner->word());
  const bool stopping =
      session_phase_code(s.owner->word()) == static_cast<std::uint8_t>(SessionPhase::Stopping);
  auto opt = [](const std::optional<double>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  return s.slot->with_locked([&](ActiveRecording* rec) {
    auto state = rec ? rec->recording_state() : nullptr;
    nlohmann::ordered_json j = {{"is_recording", recording}, {"is_stopping", stopping}};
    // The phase was read before the lock, so `is_recording` may be true with no state here; the
    // durations are then null, but the total pause is the number 0.0.
    if (!state) {
      j["active_duration"] = nullptr;
      j["current_pause_duration"] = nullptr;
      j["is_active"] = false;
      j["is_paused"] = false;
      j["recording_duration"] = nullptr;
      j["total_pause_duration"] = 0.0;
    } else {
      const bool paused = state->is_paused();
      // A paused recording is not active, though `is_recording` can stay true.
      j["is_active"] = state->is_recording() && !paused;
      j["is_paused"] = paused;
      // Key and method names cross: `recording_duration` is the time since the start, while
      // `active_duration` comes from the state's method named `recording_duration`.
      j["recording_duration"] = opt(state->elapsed_since_start_secs());
      j["active_duration"] = opt(state->recording_duration());
      j["total_pause_duration"] = state->total_pause_secs();
      j["current_pause_duration"] = opt(state->current_pause_secs());
    }
    return Outcome::success(with_sorted_keys(j));  // built as a map: members in key order
  });
}

Outcome get_recording_meeting_id(Request& req) {
  auto id = services(req).session->active_meeting_id();
  return Outcome::success(id ? nlohmann::ordered_json(*id) : nlohmann::ordered_json(nullptr));
}

Outcome get_recording_meeting_name(Request& req) {
  return services(req).slot->with_locked([](ActiveRecording* rec) {
    auto title = rec ? rec->meeting_title() : std::nullopt;
    return Outcome::success(title ? nlohmann::ordered_json(*title) : nlohmann::ordered_json(nullptr));
  });
}

Outcome get_meeting_folder_path(Request& req) {
  return services(req).slot->with_locked([](ActiveRecording* rec) {
    auto folder = rec ? rec->meeting_folder() : std::nullopt;
    return Outcome::success(folder ? nlohmann::ordered_json(path_text(*folder)) : nlohmann::ordered_json(nullptr));
  });
}

Outcome get_transcript_history(Request& req) {
  // The segments are copied under the lock and turned into JSON after it is released, so a long
  // history does not hold up a pause, a resume or a stop while it is written.
  auto segments = services(req).slot->with_locked([](ActiveRecording* rec) {
    return rec ? rec->transcript_segments() : std::vector<TranscriptHistorySegment>{};
  });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& seg : segments) out.push_back(history_segment_json(seg));
  return Outcome::success(std::move(out));
}

Outcome get_active_audio_output(Request&) {
  auto found = devices::find_device({"", devices::DeviceType::Output});
  if (!found) {
    std::string why = found.error().message;
    // Only this exact text is reworded; another error passes unchanged behind the prefix.
    if (why == "No default output device") why = "No default output device found";
    return Outcome::failure("Failed to get audio output info: " + why);
  }
  const std::string name = found->device.name.empty() ? std::string("Unknown") : found->device.name;
  // A sample rate of 0 is reported as null.
  return Outcome::success(audio_output_info(
      name, found->sample_rate ? std::optional<std::uint32_t>(found->sample_rate) : std::nullopt));
}

Outcome read_saved_transcripts(Request& req) {
  auto& s = services(req);
  const auto folder_text = req.arg<std::string>("folderPath");
  const fs::path root = recordings_root(s);
  const auto rows = meeting_folders(req);
  auto folder = confined_meeting_folder(fs::path(folder_text), root,
                                        [&](const fs::path& f) { return known_folder(rows, root, f); });
  if (!folder)
    return Outcome::failure(fmt::format("Failed to read transcripts.json from {}: {}", folder_text, folder.error().message));
  auto read = database::read_folder_transcripts(*folder);
  if (!read)
    return Outcome::failure(
        fmt::format("Failed to read transcripts.json from {}: {}", folder_text, read.error().message));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& seg : project_disk_segments(*read)) out.push_back(history_segment_json(seg));
  return Outcome::success(std::move(out));
}

Outcome get_meeting_folder_path_from_metadata(Request& req) {
  auto& s = services(req);
  const auto name = req.arg<std::string>("meetingName");
  const auto start_ms = req.arg<std::int64_t>("startTime");
  const fs::path root = recordings_root(s);
  const std::string sanitized = persistence::sanitize_folder_name(name);
  auto stamp = folder_stamp_of_ms(start_ms);
  if (!stamp) {
    CV_WARN(kLog, "Invalid start_time: {}, using current time", start_ms);
    // The current time only serves the exact name below; the window search still gets the invalid
    // `start_ms` and finds nothing.
    stamp = persistence::meeting_folder_stamp(std::chrono::system_clock::now());
  }
  const fs::path exact = root / (sanitized + "_" + *stamp);
  std::error_code ec;
  // The exact name is tried first and needs neither the database nor a scan of the root.
  if (fs::is_directory(exact, ec)) {
    CV_INFO(kLog, "Found meeting folder: {}", redact_path_for_log(exact));
    return Outcome::success(path_text(exact));
  }
  const auto rows = meeting_folders(req);
  // A folder kept for a meeting of another title is that meeting's.
  auto untitled_ok = [&](const fs::path& candidate) {
    for (const auto& r : rows) {
      fs::path stored(r.folder_path);
      if (stored.is_relative()) stored = root / stored;
      // Compared with the title as given, not the sanitised one, since two titles may give the
      // same folder name.
      if (stored.lexically_normal() == candidate.lexically_normal()) return r.title == name;
    }
    // No row names the folder, so nothing ties it to another meeting.
    return true;
  };
  if (auto found = find_meeting_folder_in_window(root, start_ms, sanitized, kFolderWindowMinutes, untitled_ok)) {
    CV_INFO(kLog, "Found matching meeting folder (time-window): {}", redact_path_for_log(*found));
    return Outcome::success(path_text(*found));
  }
  CV_WARN(kLog, "No matching folder found for meeting: {} (start_time: {})", redacted_title(name), start_ms);
  // Nothing found is a success with null, so the caller must test the value.
  return Outcome::success(nullptr);
}

Outcome recover_audio_from_checkpoints(Request& req) {
  auto& s = services(req);
  const fs::path requested(req.arg<std::string>("meetingFolderPath"));
  const fs::path root = recordings_root(s);
  const auto rows = meeting_folders(req);
  auto folder = confined_meeting_folder(requested, root, [&](const fs::path& f) { return known_folder(rows, root, f); });
  // For the messages only; the work below uses the resolved folder.
  const fs::path shown = requested.is_absolute() ? requested : root / requested;
  if (!folder) return Outcome::failure("Meeting folder is outside the recordings folder: " + path_text(shown));
  std::error_code ec;
  // Needed because `confined_meeting_folder` also answers a folder that does not exist.
  if (!fs::exists(*folder, ec)) return Outcome::failure("Meeting folder does not exist: " + path_text(shown));
  auto r = persistence::recover_from_checkpoints(*folder);
  if (!r) return Outcome::failure("Failed to recover audio: " + r.error().message);
  return Outcome::success(nlohmann::ordered_json(*r));
}

Outcome set_recording_meeting_name(Request& req) {
  auto& s = services(req);
  const auto name = req.arg<std::string>("meetingName");
  // Only tests that a recording is there; the handle is dropped at once, and a stop may empty the
  // slot before the title is set below.
  if (!s.slot->get()) return Outcome::failure("No active recording manager");
  // The row first: a rename that did not reach the database is reported,
  // and then nothing was renamed.
  const auto id = s.session->active_meeting_id();
  // Without a database or a meeting id the row step is passed over and only the running recording
  // gets the title.
  if (auto pool = pool_of(req); pool && id) {
    // The update can fail with an error or find no row; either ends the command before the running
    // recording's title changes.
    auto updated = database::meetings::update_meeting_title(pool, *id, name);
    std::optional<std::string> why;
    if (!updated)
      why = updated.error().text();
    else if (!*updated)
      why = "the meeting has no row yet";
    if (why) {
      CV_WARN(kLog, "[MEETING_ROW] failed to rename the row of {} ({})", *id, *why);
      return Outcome::failure("Failed to rename the meeting: " + *why);
    }
  }
  s.slot->with_locked([&](ActiveRecording* rec) {
    if (rec) rec->set_meeting_title(name);
    return 0;
  });
  // The library, the recorder and the gateway's listeners follow the new title.
  if (id && s.events) s.events->emit("meeting-title-updated", {{"meetingId", *id}, {"title", name}});
  return Outcome::success();
}

Outcome pause_recording(Request& req) {
  // The `session::` is needed: inside `commands` the plain name means the command itself.
  auto st = session::pause_recording(services(req));
  return st ? Outcome::success() : Outcome::failure(st.error().message);
}

Outcome resume_recording(Request& req) {
  auto st = session::resume_recording(services(req));
  return st ? Outcome::success() : Outcome::failure(st.error().message);
}

Outcome is_recording_paused(Request& req) { return Outcome::success(recording_is_paused(services(req))); }

Outcome read_audio_file(Request& req) {
  auto& s = services(req);
  auto bytes = session::read_audio_file(fs::path(req.arg<std::string>("filePath")), recordings_root(s));
  if (!bytes) return Outcome::failure(bytes.error().message);
  // The bytes become a JSON array of numbers: 0x00 0xFF gives [0,255].
  return Outcome::success(nlohmann::ordered_json(*bytes));
}

Outcome get_unique_file_path(Request& req) {
  auto r = session::get_unique_file_path(req.arg<std::string>("filePath"));
  return r ? Outcome::success(*r) : Outcome::failure(r.error().message);
}

}  // namespace commands

}  // namespace corvane::audio::session
