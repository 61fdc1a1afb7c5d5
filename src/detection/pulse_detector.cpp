/*
 * Lists the applications recording from a microphone by joining the sound server's sources and
 * record streams with what /proc and the desktop entries say about each stream's process. A scan
 * gets the shared connection from `client`, keeps the uncorked streams on real microphones and
 * passes each process to `resolve`, which answers from the cache or looks the process up afresh.
 * The connection, the process cache and the watcher's function each have their own mutex.
 * `watch_changes` only stores the function; the subscription is made by the next scan that passes
 * through `client`.
 */
#include "detection/pulse_detector.hpp"

#include <unistd.h>

#include <charconv>
#include <set>

#include "core/log.hpp"
#include "core/process_flags.hpp"
#include "core/redact.hpp"
#include "platform/appinfo/app_info.hpp"
#include "platform/process/process_info.hpp"
#include "platform/pulse/pulse_client.hpp"

namespace corvane::detection {

namespace {

constexpr const char* kTarget = "app_lib::detection::platform::pulse";
constexpr int kIconSize = 32;

// The whole text must be a positive number that fits a pid: "12a", " 12", "0", "-5" and an empty
// string all give nothing. `from_chars` stops at the first foreign character, hence the check that
// it reached the end.
std::optional<pid_t> parse_pid(const std::string& text) {
  long long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v <= 0 || v > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(v);
}

std::string strip_exe(std::string_view name) {
  std::string s = lower_text(name);
  while (s.size() > 4 && s.ends_with(".exe")) s.resize(s.size() - 4);
  return s;
}

}  // namespace

PulseDetector::PulseDetector(PulseDetectorOptions options) : opts_(std::move(options)) {
  // Filling in the defaults here lets `resolve` call `desktop_name` and `icon` without testing
  // them; `phase_word` may stay unset and is tested where it is used.
  if (opts_.own_pid == 0) opts_.own_pid = ::getpid();
  if (!opts_.desktop_name)
    opts_.desktop_name = [](const std::string& exe) -> std::optional<std::string> {
      auto entry = platform::appinfo::find_desktop_entry(exe);
      if (!entry || entry->name.empty()) return std::nullopt;
      return entry->name;
    };
  if (!opts_.icon)
    opts_.icon = [](const std::string& exe, const std::string& stream_icon) -> std::optional<std::string> {
      // The desktop entry's icon comes first; the icon named by the stream is used when there is
      // no entry or its icon yields no image.
      if (auto entry = platform::appinfo::find_desktop_entry(exe); entry && !entry->icon.empty())
        if (auto uri = platform::appinfo::icon_data_uri(entry->icon, kIconSize)) return uri;
      if (!stream_icon.empty()) return platform::appinfo::icon_data_uri(stream_icon, kIconSize);
      return std::nullopt;
    };
  CV_INFO(kTarget, "Initializing Linux microphone detector (PulseAudio)");
}

PulseDetector::~PulseDetector() = default;

// A recording still starting counts as well as a running one: either flag in the word is enough.
bool PulseDetector::recording_active_or_starting() const {
  const std::uint64_t word = opts_.phase_word ? opts_.phase_word() : SESSION_PHASE.load();
  return (word & (kSessionRecordingFlag | kSessionStartInFlightFlag)) != 0;
}

// `client_mu_` is held across connecting and subscribing, so overlapping scans wait for one
// connection instead of opening several. The caller gets a shared pointer, which keeps its
// connection alive even if `reinitialize` drops the member meanwhile.
Result<std::shared_ptr<platform::pulse::PulseClient>> PulseDetector::client() {
  std::lock_guard lk(client_mu_);
  if (client_ && !client_->connected()) client_.reset();
  if (!client_) {
    auto made = platform::pulse::PulseClient::connect("Corvane Pro meeting detection");
    if (!made) return Error::unavailable("Failed to reach the sound server: " + made.error().message);
    client_ = std::move(*made);
    // A subscription belongs to its connection, so a new one starts unwatched.
    client_watched_ = false;
  }
  bool wanted = false;
  {
    std::lock_guard w(changes_->mu);
    wanted = static_cast<bool>(changes_->on_change);
  }
  if (wanted && !client_watched_) {
    namespace pa = platform::pulse;
    // The callback holds the slot and not `this`, because it may still run after the detector is
    // gone.
    auto slot = changes_;
    auto subscribed = client_->subscribe(
        [slot](pa::Facility f, pa::Change, std::uint32_t) {
          if (f != pa::Facility::CaptureSession) return;
          std::function<void()> call;
          {
            std::lock_guard w(slot->mu);
            // The function is copied under the lock and called outside it, so it may itself call
            // `watch_changes` without deadlock. A call already copied can therefore still run just
            // after the function was replaced.
            call = slot->on_change;
          }
          if (call) call();
        },
        std::chrono::seconds(3), pa::Watched::CaptureSessions);
    // Tried once per connection: without the subscription the polls still
    // find every change, later.
    client_watched_ = true;
    if (!subscribed)
      CV_WARN(kTarget, "Record-stream changes are not reported ({}); relying on the polls", subscribed.error().message);
  }
  return client_;
}

void PulseDetector::watch_changes(std::function<void()> on_change) {
  std::lock_guard w(changes_->mu);
  changes_->on_change = std::move(on_change);
}

void PulseDetector::reinitialize() {
  {
    // The two locks are taken one after the other, never together, so this adds no lock order to
    // respect.
    std::unique_lock lk(cache_mu_);
    cache_.clear();
  }
  {
    std::lock_guard lk(client_mu_);
    client_.reset();
    client_watched_ = false;
  }
  CV_INFO(kTarget, "PulseDetector reinitialized (metadata cache cleared)");
}

std::size_t PulseDetector::cached_processes() const {
  std::shared_lock lk(cache_mu_);
  return cache_.size();
}

Result<std::vector<DetectedAppInfo>> PulseDetector::detect_mic_apps(const std::vector<std::string>& ignored) {
  CORVANE_TRY(pulse, client());
  auto endpoints = pulse->list_endpoints();
  if (!endpoints) return Error::failed("Failed to enumerate capture endpoints: " + endpoints.error().message);
  std::set<std::uint32_t> microphones;
  for (const auto& e : endpoints->endpoints)
    if (!e.is_output && !e.is_monitor) microphones.insert(e.index);
  // While a recording runs or starts, a list without microphones is not believable. An error keeps
  // it from being read as "every application stopped", which an empty result would mean.
  if (microphones.empty() && recording_active_or_starting())
    return Error::failed("zero active capture endpoints while recording — treating as probe failure");
  CV_TRACE(kTarget, "[Linux Detection] Scanning {} active capture endpoints", microphones.size());
  auto sessions = pulse->list_capture_sessions();
  if (!sessions) return Error::failed("Failed to enumerate capture sessions: " + sessions.error().message);

  std::vector<DetectedAppInfo> out;
  std::set<std::string> seen;
  for (const auto& s : *sessions) {
    // Drops streams that record an output's monitor, since only real microphones are in the set,
    // and streams that are open but paused.
    if (!microphones.count(s.source) || s.corked) continue;
    auto pid = parse_pid(s.process_id);
    if (!pid) continue;
    auto app = resolve(*pid, s.process_binary, s.icon_name, ignored);
    if (!app) continue;
    // One application may record from several processes or streams; the first one seen supplies
    // the name and icon.
    if (!seen.insert(app->bundle_id).second) continue;
    CV_DEBUG(kTarget, "[Linux Detection] Detected app using mic: {} (PID: {})", sanitize_log_value(app->name, "-"), *pid);
    out.push_back(std::move(*app));
  }
  CV_TRACE(kTarget, "[Linux Detection] Total detected apps (after dedup): {}", out.size());
  return out;
}

std::optional<DetectedAppInfo> PulseDetector::resolve(pid_t pid, const std::string& stream_binary,
                                                      const std::string& stream_icon,
                                                      const std::vector<std::string>& ignored) {
  // The program's own streams (and those of its helpers) are never a meeting.
  if (platform::process::is_same_or_descendant(pid, opts_.own_pid)) {
    CV_TRACE(kTarget, "Ignoring own process stream (PID {})", pid);
    return std::nullopt;
  }
  const auto now = std::chrono::steady_clock::now();
  // The entry is copied out so that the lock is free before /proc is read.
  std::optional<Cached> hit;
  {
    std::shared_lock lk(cache_mu_);
    if (auto it = cache_.find(pid); it != cache_.end() && now - it->second.cached_at < opts_.cache_lifetime)
      hit = it->second;
  }
  if (hit) {
    auto st = platform::process::read_stat(pid);
    std::optional<std::uint64_t> current = st ? std::optional(st->start_ticks) : std::nullopt;
    // A pid cached with start time 5000 that now reads 9000 belongs to another process. Two
    // unreadable start times compare equal, so a process whose stat cannot be read still profits
    // from the cache until the entry expires.
    if (current == hit->start_ticks) {
      // The cache holds excluded applications too, and the patterns are applied on each hit, so a
      // changed ignore list takes effect at the next scan without clearing anything.
      if (is_excluded_process(hit->bundle_id, hit->name, ignored)) return std::nullopt;
      return DetectedAppInfo{hit->bundle_id, hit->name, hit->icon_path};
    }
    CV_TRACE(kTarget, "Cache entry for PID {} is stale (start_time mismatch, likely PID reuse)", pid);
    std::unique_lock lk(cache_mu_);
    cache_.erase(pid);
  }

  std::string file_name;
  if (auto exe = platform::process::executable_path(pid)) {
    file_name = exe->filename().string();
    if (log::enabled(log::Level::Trace, kTarget))
      CV_TRACE(kTarget, "Process lookup: PID {} -> {} [{}]", pid, file_name, redact_path_for_log(*exe));
  } else if (!stream_binary.empty()) {
    // Another user's process, or one in a sandbox: the stream's own word.
    file_name = std::filesystem::path(stream_binary).filename().string();
  } else {
    CV_TRACE(kTarget, "Failed to get process image name for PID {}", pid);
    return std::nullopt;
  }
  const std::string stem = strip_exe(file_name);
  // Zoom's helper programs take the main program's identity, so they merge with it in the scan's
  // duplicate check: "ZoomLauncher.exe" becomes "zoom".
  if (stem == "zoomlauncher" || stem == "zoomwebhelper") file_name = "zoom";
  if (stem == "crashpadhandler" || stem == "crashreporter") {
    CV_TRACE(kTarget, "Skipping helper/crash-reporter process: {} (PID {})", file_name, pid);
    return std::nullopt;
  }

  Cached entry;
  // Only `stem` lost its suffix, so "Foo.exe" has the identity "foo.exe", while the fallback name
  // is "Foo".
  entry.bundle_id = lower_text(file_name);
  entry.name = opts_.desktop_name(file_name).value_or(exe_display_name(file_name));
  // Rendering an icon can be slow, so it is done before the cache lock is taken and other scans
  // can go on reading.
  entry.icon_path = opts_.icon(file_name, stream_icon);
  if (entry.icon_path) CV_TRACE(kTarget, "Extracted icon for {} (PID {})", entry.name, pid);
  {
    std::unique_lock lk(cache_mu_);
    auto st = platform::process::read_stat(pid);
    entry.start_ticks = st ? std::optional(st->start_ticks) : std::nullopt;
    entry.cached_at = std::chrono::steady_clock::now();
    cache_[pid] = entry;
  }
  // Checked after storing, so an excluded application does not cost a new name and icon lookup at
  // every scan.
  if (is_excluded_process(entry.bundle_id, entry.name, ignored)) return std::nullopt;
  return DetectedAppInfo{entry.bundle_id, entry.name, entry.icon_path};
}

}  // namespace corvane::detection
