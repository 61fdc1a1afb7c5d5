/*
 * Keeps a small JSON marker about the running session and, at the next start, uses the one left
 * behind to log how the previous session ended. `process_entry` should run before this run writes
 * its log, because it records the newest log time as the last sign of the earlier session.
 * `start_session_marker` then reads the old marker, looks for matching crash files, logs one
 * summary line and replaces the marker with one that says "not clean". Recording changes and the
 * clean end rewrite that marker through `update_marker`, under one lock. A process that dies never
 * makes the last rewrite, which is how the next start notices.
 */
#include "core/crash_evidence.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "core/input_file.hpp"
#include "core/banner.hpp"
#include "core/crash_evidence_internal.hpp"
#include "core/log.hpp"
#include "core/panic_hook.hpp"
#include "core/paths.hpp"
#include "core/unicode_text.hpp"

namespace corvane::crash {
namespace fs = std::filesystem;
using detail::Marker;
constexpr const char* kTarget = detail::kEvidenceTarget;

namespace {

// The one line support reads to find where the system keeps crash reports.
constexpr const char* kOsHint = "coredumpctl_list_or_journalctl";

std::mutex g_last_log_mu;
std::optional<double> g_last_log_write;
// Separates "looked and found no log" from "not looked yet", since the time is empty in both
// cases.
bool g_last_log_set = false;

std::mutex g_marker_mu;  // the marker lock: held across every marker write
// The marker's path and the content last accepted for it; empty until `start_session_marker` has
// run, and updates do nothing before that.
std::optional<std::pair<fs::path, Marker>> g_current;

std::mutex g_os_dirs_mu;
std::optional<std::vector<fs::path>> g_os_dirs_override;

std::uint64_t now_unix_s() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// With now at 1700000000 and an uptime of 3600.75 s, the fraction is dropped and the result is
// 1699996400. A failure gives 0, which no session start lies below, so the summary then says
// boot_after_start=false.
std::uint64_t boot_unix_s(std::uint64_t now) {
  InputFile in("/proc/uptime");
  double uptime = 0;
  if (!(in >> uptime) || uptime < 0) return 0;
  const auto up = static_cast<std::uint64_t>(uptime);
  return now > up ? now - up : 0;
}

// The JSON parser stores non-negative integers as unsigned, so -1 and 5.0 are refused here.
// 4294967295 passes and 4294967296 does not; without the limit the later cast would turn it into
// 0.
bool fits_u32(const nlohmann::ordered_json& v) {
  return v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
}

// All or nothing: one value of the wrong type or range rejects the whole marker, so the caller
// never works with half-filled fields.
std::optional<Marker> marker_from_values(const nlohmann::ordered_json& pid, const nlohmann::ordered_json& start,
                                         const nlohmann::ordered_json& version, const nlohmann::ordered_json& ended_clean,
                                         const nlohmann::ordered_json& consecutive, const nlohmann::ordered_json& recording) {
  if (!fits_u32(pid) || !start.is_number_unsigned() || !version.is_string() || !ended_clean.is_boolean() ||
      !fits_u32(consecutive) || !recording.is_boolean()) {
    return std::nullopt;
  }
  Marker m;
  m.pid = static_cast<std::uint32_t>(pid.get<std::uint64_t>());
  m.start_unix_s = start.get<std::uint64_t>();
  m.version = version.get<std::string>();
  m.ended_clean = ended_clean.get<bool>();
  m.consecutive_unclean = static_cast<std::uint32_t>(consecutive.get<std::uint64_t>());
  m.recording = recording.get<bool>();
  return m;
}

// Flushing the folder makes a rename inside it last through a power loss; flushing the file alone
// does not cover its name.
bool fsync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Reads errno at the moment of the call, so call it before anything that may change errno, such as
// closing a file.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Shared by the recording flag and the clean end: applies `change` to a copy
// of the stored marker and writes it when it differs.
template <typename Change>
void update_marker(Change&& change) {
  std::lock_guard lock(g_marker_mu);
  if (!g_current) return;
  // The change is made on a copy, so the stored marker moves on only after the file has been
  // written.
  Marker next = g_current->second;
  change(next);
  // Setting the same value again costs no file write or flush.
  if (next == g_current->second) return;
  if (auto written = detail::write_marker_file(g_current->first, next); written) {
    // After a failed write the old value stays stored, so repeating the same call still sees a
    // difference and tries again.
    g_current->second = next;
  } else {
    CV_WARN(kTarget, "crash evidence: session marker not written: {}", written.error().message);
  }
}

}  // namespace

namespace detail {

// The version is dumped by the JSON library to get its quotes and escapes; the numbers and
// booleans need none.
std::string marker_to_json(const Marker& m) {
  return "{\"pid\":" + std::to_string(m.pid) + ",\"start_unix_s\":" + std::to_string(m.start_unix_s) +
         ",\"version\":" + nlohmann::ordered_json(m.version).dump() +
         ",\"ended_clean\":" + (m.ended_clean ? "true" : "false") +
         ",\"consecutive_unclean\":" + std::to_string(m.consecutive_unclean) +
         ",\"recording\":" + (m.recording ? "true" : "false") + "}";
}

// Accepts an object with all six keys, where unknown keys are ignored, or an array of exactly six
// values. Anything else gives none, which the start treats like a missing marker.
std::optional<Marker> parse_marker(std::string_view text) {
  static const std::set<std::string, std::less<>> kKeys = {"pid",         "start_unix_s",        "version",
                                                           "ended_clean", "consecutive_unclean", "recording"};
  if (!text::is_valid_utf8(text)) return std::nullopt;
  std::set<std::string, std::less<>> seen;
  bool repeated = false;
  auto on_event = [&](int depth, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json& parsed) {
    // Depth 1 means keys of the outermost object; the same name inside a nested value does not
    // count as a repeat.
    if (event == nlohmann::ordered_json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      // The parsed object holds one value per key, so a repeat can only be noticed while parsing.
      // A marker that names a known key twice is ambiguous and is refused.
      if (kKeys.count(key) && !seen.insert(key).second) repeated = true;
    }
    return true;
  };
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(text.begin(), text.end(), on_event, /*allow_exceptions=*/false);
  if (j.is_discarded() || repeated) return std::nullopt;
  if (j.is_object()) {
    // Checked before the indexing below, which on a non-const object would insert a null for a
    // missing key.
    for (const auto& k : kKeys) {
      if (!j.contains(k)) return std::nullopt;
    }
    return marker_from_values(j["pid"], j["start_unix_s"], j["version"], j["ended_clean"], j["consecutive_unclean"],
                              j["recording"]);
  }
  // The array carries no names, so its order must match the parameters of `marker_from_values`.
  if (j.is_array() && j.size() == 6) return marker_from_values(j[0], j[1], j[2], j[3], j[4], j[5]);
  return std::nullopt;
}

// Writes a temporary file and renames it over the marker, so a reader finds either the old content
// or the new, never a part. The temporary name is fixed, so callers must hold `g_marker_mu` to
// keep two writes from mixing.
Status write_marker_file(const fs::path& path, const Marker& m) {
  auto fail = [](std::string text) { return Error::io(std::move(text)); };
  if (auto made = create_private_dirs(path.parent_path()); !made) return fail(made.error().message);
  const std::string body = marker_to_json(m);
  fs::path tmp = path;
  // "session.json" becomes "session.json.tmp" in the same folder; rename cannot move a file across
  // file systems.
  tmp.replace_extension("json.tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_text("cannot open the temporary marker file"));
  std::size_t done = 0;
  // One write may take only part of the body, so the loop continues from the bytes already
  // accepted.
  while (done < body.size()) {
    const ssize_t w = ::write(fd, body.data() + done, body.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      const std::string text = errno_text("cannot write the temporary marker file");
      ::close(fd);
      return fail(text);
    }
    done += static_cast<std::size_t>(w);
  }
  // The content is flushed before the rename; the other way round, a power loss could leave the
  // marker's name on an empty or partial file.
  if (::fsync(fd) != 0) {
    const std::string text = errno_text("cannot flush the temporary marker file");
    ::close(fd);
    return fail(text);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno_text("cannot replace the marker file"));
  fsync_folder(path.parent_path());
  return Unit{};
}

// Returns the entry with the latest modification time across all folders, or none. The lower bound
// is inclusive, and on equal times the entry seen last wins.
std::optional<ScanHit> newest_matching_entry(const std::vector<fs::path>& dirs, std::string_view prefix,
                                             std::string_view suffix, double earliest_s) {
  std::optional<ScanHit> best;
  for (const auto& dir : dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A folder that is missing or unreadable is skipped, so the others are still searched.
    if (ec) continue;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().native();
      // The length checks come before the comparisons because name.size() - suffix.size() would
      // wrap for a shorter name. With "crash-" and ".txt", "crash-7.txt" matches and "crash-7.log"
      // does not.
      if (!text::is_valid_utf8(name) || name.size() < prefix.size() || name.size() < suffix.size() ||
          name.compare(0, prefix.size(), prefix) != 0 ||
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      std::error_code tec;
      const auto ft = it->last_write_time(tec);
      if (tec) continue;
      // The file clock may count from another epoch than the system clock, so the time is
      // converted before it is compared with Unix seconds.
      const auto sys = std::chrono::file_clock::to_sys(ft);
      const double t = std::chrono::duration<double>(sys.time_since_epoch()).count();
      if (t < earliest_s) continue;
      if (!best || t >= best->mtime_s) best = ScanHit{it->path(), t};
    }
  }
  return best;
}

std::vector<fs::path> os_report_dirs() {
  std::lock_guard lock(g_os_dirs_mu);
  // An override holding an empty list means no folders are searched; only an absent override
  // brings back the system folder.
  if (g_os_dirs_override) return *g_os_dirs_override;
  return {"/var/lib/systemd/coredump"};
}

std::string os_report_prefix() {
  // systemd-coredump names a dump "core.<command name>.<uid>.<boot id>.<pid>.<time>";
  // the command name is the executable's name cut to 15 bytes.
  std::string comm = program_invocation_short_name ? program_invocation_short_name : "CorvanePro";
  if (comm.size() > 15) comm.resize(15);
  // The closing dot ends the command name, so "core.CorvanePro." does not match a dump of a
  // program called "CorvaneProX".
  return "core." + comm + ".";
}

void set_last_log_write_for_tests(std::optional<double> t) {
  std::lock_guard lock(g_last_log_mu);
  g_last_log_write = t;
  // Marks the time as known, even when it is none, so that `process_entry` does not replace it
  // with a scan.
  g_last_log_set = true;
}

void set_os_report_dirs_for_tests(std::optional<std::vector<fs::path>> dirs) {
  std::lock_guard lock(g_os_dirs_mu);
  g_os_dirs_override = std::move(dirs);
}

void reset_current_marker_for_tests() {
  std::lock_guard lock(g_marker_mu);
  g_current.reset();
}

}  // namespace detail

std::optional<double> last_log_write() {
  std::lock_guard lock(g_last_log_mu);
  return g_last_log_write;
}

void process_entry(std::optional<fs::path> app_data_dir) {
  {
    std::lock_guard lock(g_last_log_mu);
    // The scan happens once per process. A later one could pick up a log written by this run and
    // take it for the previous session's last sign of life.
    if (!g_last_log_set) {
      g_last_log_set = true;
      if (app_data_dir) {
        if (auto hit = detail::newest_matching_entry({*app_data_dir / "logs"}, "", ".log", 0.0)) {
          g_last_log_write = hit->mtime_s;
        }
      }
    }
  }
  std::optional<fs::path> crash_dir;
  if (app_data_dir) crash_dir = *app_data_dir / "logs/crashes";
  install_panic_hook(std::move(crash_dir));
}

void start_session_marker(std::optional<fs::path> app_data_dir) {
  // Exceptions are caught below, so failing to collect evidence does not stop the program from
  // starting.
  try {
    CV_INFO(kTarget, "{}", app_start_banner());
    if (!app_data_dir) {
      CV_WARN(kTarget, "crash evidence: the app data folder did not resolve, no session marker this run");
      return;
    }
    const std::uint64_t boot_s = boot_unix_s(now_unix_s());
    const std::vector<fs::path> report_dirs = detail::os_report_dirs();
    const std::uint64_t start_s = now_unix_s();
    const fs::path marker_path = *app_data_dir / "session.json";

    std::optional<Marker> previous;
    {
      // The old marker has to be read before the new one replaces it further down. If it is
      // missing or does not parse, `previous` stays empty and the verdict is "unknown" with a
      // count of 0.
      InputFile in(marker_path);
      if (in) {
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.bad()) previous = detail::parse_marker(content);
      }
    }

    std::string verdict = "unknown", last_log_s = "unknown", boot_after_start = "unknown";
    std::string during_recording = "false", kind = "none", panic_record = "none", os_report = "none";
    std::uint32_t count = 0;
    if (previous) {
      const Marker& p = *previous;
      verdict = p.ended_clean ? "clean" : "not_clean";
      // Counts unclean ends in a row: a stored 1 becomes 2 after another unclean end and 0 after a
      // clean one. At the largest 32-bit value it stays put instead of wrapping to 0.
      count = p.ended_clean ? 0
                            : (p.consecutive_unclean == std::numeric_limits<std::uint32_t>::max()
                                   ? p.consecutive_unclean
                                   : p.consecutive_unclean + 1);
      if (auto t = last_log_write()) {
        // Cut to whole seconds to match the marker: a start of 1000 and a last log write at 1060.9
        // give 60. A log older than the session's start says nothing about it, so the field stays
        // "unknown".
        const double whole = *t < 0 ? 0 : static_cast<double>(static_cast<std::uint64_t>(*t));
        if (whole >= static_cast<double>(p.start_unix_s)) {
          last_log_s = std::to_string(static_cast<std::uint64_t>(whole) - p.start_unix_s);
        }
      }
      // "true" means the machine was started after that session began, so the session may have
      // ended with the system.
      boot_after_start = p.start_unix_s < boot_s ? "true" : "false";
      during_recording = p.recording ? "true" : "false";
      kind = (!p.ended_clean && p.recording) ? "unknown" : "none";
      // Files older than the previous session's start come from earlier runs and are left out of
      // both searches below.
      const double earliest = static_cast<double>(p.start_unix_s);
      if (auto hit = detail::newest_matching_entry({*app_data_dir / "logs/crashes"}, "crash-", ".txt", earliest)) {
        panic_record = text::utf8_lossy(hit->path.filename().native());
      }
      // The panic record is looked for after every readable marker, the system's own report only
      // after an unclean end.
      if (!p.ended_clean) {
        if (auto hit = detail::newest_matching_entry(report_dirs, detail::os_report_prefix(), "", earliest)) {
          os_report = text::utf8_lossy(hit->path.filename().native());
        }
      }
    }

    Marker next;
    next.pid = static_cast<std::uint32_t>(::getpid());
    next.start_unix_s = start_s;
    next.version = kVersion;
    // Written as unclean from the beginning, because a crash or a kill gives no later chance to
    // say so. Only `mark_session_clean_end` changes it.
    next.ended_clean = false;
    next.consecutive_unclean = count;
    next.recording = false;
    {
      std::lock_guard lock(g_marker_mu);
      if (auto written = detail::write_marker_file(marker_path, next); !written)
        CV_WARN(kTarget, "crash evidence: session marker not written at start: {}", written.error().message);
      // Stored even when the write failed, so the next real change writes the whole marker again.
      g_current = std::make_pair(marker_path, next);
    }

    CV_INFO(kTarget,
            "[PREV_SESSION] verdict={} last_log_s={} boot_after_start={} consecutive_unclean={} during_recording={} "
            "kind={} panic_record={} os_report={} os_hint={}",
            verdict, last_log_s, boot_after_start, count, during_recording, kind, panic_record, os_report, kOsHint);
  } catch (const std::exception& e) {
    CV_WARN(kTarget, "crash evidence: session marker start failed: {}", e.what());
  } catch (...) {
  }
}

void set_session_recording(bool recording) {
  try {
    update_marker([recording](Marker& m) { m.recording = recording; });
  } catch (...) {
  }
}

void mark_session_clean_end() {
  try {
    // The flag is not cleared again during the run; a later recording change keeps it, since
    // `update_marker` copies the stored marker.
    update_marker([](Marker& m) { m.ended_clean = true; });
  } catch (...) {
  }
}

// The argument is ignored: the path stored in `g_current` decides which file is written.
void mark_clean_end(const fs::path&) { mark_session_clean_end(); }

}  // namespace corvane::crash
