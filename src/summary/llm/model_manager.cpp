/*
 * Keeps a table of catalogue models with a status worked out from the files on disk, and fetches
 * missing ones over HTTP. A scan builds that table, and the listing, status and delete calls read
 * or update it. A download claims the model's name, sorts out files already on disk, streams into
 * a part file through a Download object, checks the result and renames it into place. The table,
 * the set of running downloads and the set of cancel requests share one mutex, which is released
 * before disk work, network work and progress callbacks. Run init or scan_models first: status
 * updates are dropped for a model that has no table entry yet.
 */
#include "summary/llm/model_manager.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/log_format.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"

namespace corvane::summary::llm {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kLog = "app_lib::summary::summary_engine::model_manager";
constexpr std::chrono::milliseconds kCancelSettle{100};

ModelStatus status_of(ModelStatus::Kind k, std::uint8_t progress = 0) {
  ModelStatus s;
  s.kind = k;
  s.progress = progress;
  return s;
}

// Strips blanks, tabs and line ends from both ends, so "  a b \n" gives "a b". Text made only of
// these comes back empty, which download_model reads as "no address". Past the npos check a kept
// character exists, so find_last_not_of must find one too.
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kMiB); }

// Rounds down, so 999 of 1000 bytes gives 99 and 100 appears only once the total is reached. The
// cap at 100 keeps the cast in range when more bytes arrive than were announced. An unknown total
// (0) reads as 0 percent.
std::uint8_t percent_of(std::uint64_t written, std::uint64_t total) {
  if (total == 0) return 0;
  return static_cast<std::uint8_t>(std::min(100.0, static_cast<double>(written) * 100.0 / static_cast<double>(total)));
}

// Fills ModelInfo by position, so the values must stay in the order its members are declared in
// the header.
ModelInfo info_for(const BuiltinModelDef& d, const fs::path& dir, ModelStatus status) {
  return {d.name, d.display_name, std::move(status), dir / d.gguf_file, d.size_mb, d.context_size,
          d.description, d.provider_name, d.gguf_file};
}

// "primary source (host)" / "fallback source (host)".
std::string source_label(const char* which, const std::string& url) {
  // Stays in place when the address has no "://" or its host part turns out empty.
  std::string host = "unknown-host";
  if (auto scheme = url.find("://"); scheme != std::string::npos) {
    auto rest = url.substr(scheme + 3);
    // The path is cut off before the search for '@', since a path may hold that character too.
    // After the scheme, "user@host:8443/m" becomes "user@host:8443", then "host:8443", then
    // "host". User details therefore stay out of the label, which goes into logs and error texts.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[') {
      // A bracketed IPv6 host contains colons, so it is cut after the ']' and not at the first
      // ':'. Without a ']' npos + 1 wraps to 0, the text becomes empty and the label says
      // unknown-host.
      rest = rest.substr(0, rest.find(']') + 1);
    } else {
      rest = rest.substr(0, rest.find(':'));
    }
    if (!rest.empty()) host = rest;
  }
  return std::string(which) + " source (" + host + ")";
}

// A file written through a large buffer, so the disk sees large writes.
class BufferedFile {
 public:
  // Only closes: bytes still in buf_ are lost unless flush ran before.
  ~BufferedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Appending does not create the file, so it must exist already; otherwise the file is created or
  // emptied. The 0600 mode applies only to a file created here.
  Status open(const fs::path& path, bool append) {
    const int flags = O_WRONLY | O_CLOEXEC | (append ? O_APPEND : (O_CREAT | O_TRUNC));
    fd_ = ::open(path.c_str(), flags, 0600);
    if (fd_ < 0) return Error::io(std::strerror(errno));
    buf_.reserve(kDownloadWriteBuffer);
    return ok_status();
  }
  bool is_open() const { return fd_ >= 0; }
  Status write(std::string_view piece) {
    // Keeps the bytes in order: whatever is buffered goes out before a piece that no longer fits.
    // With 5 MiB buffered, a 4 MiB piece makes 9, over the 8 MiB limit, so the 5 are written and
    // the 4 buffered. A piece as large as the buffer is written directly, and by then the buffer
    // is empty.
    if (buf_.size() + piece.size() > kDownloadWriteBuffer) CORVANE_CHECK(drain());
    if (piece.size() >= kDownloadWriteBuffer) return write_all(piece);
    buf_.append(piece);
    return ok_status();
  }
  // Also succeeds on a file that was never opened, because an empty buffer writes nothing and the
  // sync is skipped. The cancel path relies on this when it stops before a server has answered.
  Status flush(bool sync) {
    CORVANE_CHECK(drain());
    if (sync && fd_ >= 0 && ::fsync(fd_) != 0) return Error::io(std::strerror(errno));
    return ok_status();
  }

 private:
  // Empties the buffer even when the write failed. Part of it may have reached the disk, and
  // writing it again would duplicate those bytes.
  Status drain() {
    auto st = write_all(buf_);
    buf_.clear();
    return st;
  }
  // write may take only part of the data, so the loop goes on with the rest, and a call
  // interrupted by a signal is repeated. A result of 0 counts as an error, as the loop might
  // otherwise never end.
  Status write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Error::io(n < 0 ? std::strerror(errno) : "no byte written");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok_status();
  }
  int fd_ = -1;
  std::string buf_;
};

// Syncing the folder is what makes a rename inside it last through a crash; syncing the file
// covers only its contents.
Status sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::io(std::strerror(errno));
  const int rc = ::fsync(fd);
  ::close(fd);
  return rc == 0 ? ok_status() : Status(Error::io(std::strerror(errno)));
}

}  // namespace

json builtin_status_json(const ModelStatus& s) {
  using K = ModelStatus::Kind;
  switch (s.kind) {
    case K::Missing: return {{"type", "not_downloaded"}};
    case K::Downloading: return {{"type", "downloading"}, {"progress", s.progress}};
    case K::Available: return {{"type", "available"}};
    case K::Corrupted:
      return {{"type", "corrupted"}, {"file_size", s.file_size}, {"expected_min_size", s.expected_min_size}};
    case K::Error: return {{"type", "error"}, {"message", s.message}};
  }
  return {{"type", "error"}};
}

// The path is checked before the record is built, because nlohmann's default dump throws on
// invalid UTF-8. The key order below is the output order, since ordered_json keeps insertion
// order.
Result<json> model_info_json(const ModelInfo& i) {
  const std::string path = i.path.string();
  if (!text::is_valid_utf8(path)) return Error::invalid("path contains invalid UTF-8 characters");
  return json{{"name", i.name},
              {"display_name", i.display_name},
              {"status", builtin_status_json(i.status)},
              {"path", path},
              {"size_mb", i.size_mb},
              {"context_size", i.context_size},
              {"description", i.description},
              {"provider_name", i.provider_name},
              {"gguf_file", i.gguf_file}};
}

// Reads in a loop because read may return fewer bytes than asked for. The bytes are unsigned so
// that the error prints them as numbers from 0 to 255. Only the first four bytes are looked at, so
// a match says nothing about the rest of the file.
Status check_model_magic(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::io(std::string("Failed to open model file: ") + std::strerror(errno));
  unsigned char m[4] = {};
  ssize_t got = 0;
  while (got < 4) {
    const ssize_t n = ::read(fd, m + got, static_cast<std::size_t>(4 - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  ::close(fd);
  if (got < 4) return Error::io("Failed to read model file header: the file has fewer than 4 bytes");
  const std::string_view magic(reinterpret_cast<const char*>(m), 4);
  if (magic == "GGUF" || magic == "ggml" || magic == "ggjt" || magic == "ggla") return ok_status();
  return Error::invalid(fmt::format("Invalid model file: magic number [{}, {}, {}, {}] doesn't match GGUF/GGML", m[0],
                                    m[1], m[2], m[3]));
}

// An empty catalogue means the built-in one. No folder is created or read here, so the table stays
// empty until init or scan_models runs.
ModelManager::ModelManager(fs::path models_dir, std::vector<BuiltinModelDef> catalogue, DownloadLimits limits)
    : dir_(std::move(models_dir)),
      catalogue_(catalogue.empty() ? builtin_model_catalog() : std::move(catalogue)),
      limits_(limits) {
  CV_INFO(kLog, "Built-in AI ModelManager using directory: {}", redact_path_for_log(dir_));
}

ModelManager::~ModelManager() = default;

// Returns a manager that has not scanned: the caller still has to run init.
Result<std::shared_ptr<ModelManager>> ModelManager::create(std::optional<fs::path> dir) {
  if (!dir) {
    CV_WARN(kLog, "ModelManager: No models directory provided, using fallback path");
    auto data = app_data_dir();
    if (!data) return Error::unavailable("Could not find system data directory");
    dir = summary_models_dir(*data);
  }
  return std::make_shared<ModelManager>(std::move(*dir));
}

// Needs no lock, as the catalogue is const after construction. The caller gets a copy.
std::optional<BuiltinModelDef> ModelManager::find(const std::string& name) const {
  for (const auto& d : catalogue_)
    if (d.name == name) return d;
  return std::nullopt;
}

fs::path ModelManager::part_path(const BuiltinModelDef& def) const { return dir_ / (def.gguf_file + ".part"); }

// Replaces the whole status, so sizes or an error message from an earlier state do not linger.
// Takes mu_ itself: calling it with the lock held would deadlock.
void ModelManager::set_status(const std::string& name, ModelStatus status) {
  std::lock_guard lk(mu_);
  if (auto it = models_.find(name); it != models_.end()) it->second.status = std::move(status);
}

bool ModelManager::cancel_requested(const std::string& name) const {
  std::lock_guard lk(mu_);
  return cancel_.contains(name);
}

Status ModelManager::init() {
  std::error_code ec;
  if (!fs::exists(dir_, ec)) {
    if (auto made = create_private_dirs(dir_); !made) return Error::io(made.error().message);
    CV_INFO(kLog, "Created models directory: {}", redact_path_for_log(dir_));
  }
  return scan_models();
}

// Builds a new table beside the old one and swaps it in at the end, so readers see the previous
// complete table while the disk is being read. The lock is taken briefly for each model and once
// more for the swap.
Status ModelManager::scan_models() {
  const auto started = Clock::now();
  CV_INFO(kLog, "Starting model scan in directory: {}", redact_path_for_log(dir_));
  std::map<std::string, ModelInfo> fresh;
  for (const auto& d : catalogue_) {
    const fs::path path = dir_ / d.gguf_file;
    CV_DEBUG(kLog, "Checking model '{}' at path: {}", d.name, redact_path_for_log(path));
    {
      std::lock_guard lk(mu_);
      // The final file says nothing useful about a model still being fetched, so its current entry
      // is carried over. An active model without an entry yet falls through and is judged from the
      // disk.
      if (active_.contains(d.name)) {
        if (auto it = models_.find(d.name); it != models_.end()) {
          fresh.emplace(d.name, it->second);
          CV_DEBUG(kLog, "Model '{}': Preserving Downloading status during scan", d.name);
          continue;
        }
      }
    }
    ModelStatus status;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      status = status_of(ModelStatus::Kind::Missing);
      CV_DEBUG(kLog, "Model '{}': NOT FOUND", d.name);
    } else if (auto bytes = fs::file_size(path, ec); ec) {
      status.kind = ModelStatus::Kind::Error;
      status.message = "Failed to read metadata: " + ec.message();
      CV_ERROR(kLog, "Model '{}': {}", d.name, status.message);
    } else {
      // The comparison is made in whole MiB, not bytes. With a window of 900 to 1100, a file of
      // 1000 is Available, while 400 or 1200 is Corrupted and keeps the found size and the lower
      // bound for the UI.
      const auto w = size_window(d.size_mb);
      const auto found = whole_mib(bytes);
      CV_INFO(kLog, "Model '{}': found {} MB (expected {}-{} MB)", d.name, found, w.lower_mib, w.upper_mib);
      if (w.contains(found)) {
        status = status_of(ModelStatus::Kind::Available);
        CV_INFO(kLog, "Model '{}': AVAILABLE", d.name);
      } else {
        status.kind = ModelStatus::Kind::Corrupted;
        status.file_size = found;
        status.expected_min_size = w.lower_mib;
        CV_WARN(kLog, "Model '{}': CORRUPTED (size mismatch: {} MB, expected {} MB)", d.name, found, d.size_mb);
      }
    }
    fresh.emplace(d.name, info_for(d, dir_, std::move(status)));
  }
  const auto count = fresh.size();
  {
    std::lock_guard lk(mu_);
    models_ = std::move(fresh);
  }
  CV_INFO(kLog, "Model scan complete: {} models checked in {}", count,
          log::duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started)));
  return ok_status();
}

std::vector<ModelInfo> ModelManager::list_models() const {
  std::vector<ModelInfo> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [_, info] : models_) out.push_back(info);
  }
  // The table is a map sorted by name, so catalogue order has to be restored from each model's
  // index. A name not in the catalogue would get the largest index and sort last.
  auto position = [&](const ModelInfo& i) {
    for (std::size_t p = 0; p < catalogue_.size(); ++p)
      if (catalogue_[p].name == i.name) return p;
    return catalogue_.size();
  };
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return position(a) < position(b); });
  return out;
}

std::optional<ModelInfo> ModelManager::get_model_info(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = models_.find(name);
  if (it == models_.end()) return std::nullopt;
  return it->second;
}

// An unknown name is refused before a path is formed, so only catalogue files can be removed.
Status ModelManager::delete_model(const std::string& name) {
  CV_INFO(kLog, "Deleting model: {}", name);
  auto def = find(name);
  if (!def) return Error::not_found(unknown_model_error(name));
  const fs::path path = dir_ / def->gguf_file;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    // remove returns false without an error when the file vanished after the check above; that
    // counts as deleted.
    if (!fs::remove(path, ec) && ec) return Error::io(ec.message());
    CV_INFO(kLog, "Deleted model file: {}", redact_path_for_log(path));
  }
  // A partial download of the model goes with it.
  fs::remove(part_path(*def), ec);
  set_status(name, status_of(ModelStatus::Kind::Missing));
  return ok_status();
}

// The request stays in cancel_ until the next download of the same model starts, so the running
// transfer can pick it up at its next check. The wait happens after the lock is released, because
// the transfer needs that lock to see the request.
void ModelManager::cancel_download(const std::string& name) {
  CV_INFO(kLog, "Cancelling download for model: {}", name);
  {
    std::lock_guard lk(mu_);
    cancel_.insert(name);
    if (auto it = models_.find(name); it != models_.end()) it->second.status = status_of(ModelStatus::Kind::Missing);
  }
  std::this_thread::sleep_for(kCancelSettle);
}

// Leaves the part file alone, so a later download can resume from it. The cancel request, if there
// is one, stays as well.
void ModelManager::clear_download_state(const std::string& name) {
  std::lock_guard lk(mu_);
  active_.erase(name);
  if (auto it = models_.find(name); it != models_.end()) it->second.status = status_of(ModelStatus::Kind::Missing);
}

// One transfer attempt's state, reached from the HTTP client's handlers.
struct ModelManager::Download {
  // The first five members are filled by position in download_model. The references point at that
  // call's arguments, so the object must not outlive it.
  ModelManager& mgr;
  const std::string& name;
  const ProgressCallback& progress;
  fs::path part;
  std::uint64_t existing = 0;

  BufferedFile file;
  std::optional<Error> file_error;  // opening or writing the part file
  bool cancelled = false;
  bool responded = false;  // a success status arrived
  std::string refused;     // a non-success status, as the source's message
  std::uint64_t total = 0;
  std::uint64_t written = 0;
  std::uint8_t last_percent = 0;
  Clock::time_point last_report, started;
  std::uint64_t since_report = 0, at_start = 0;

  // Runs without mu_ held, so the callback may query the manager.
  void report(double speed, std::uint8_t percent) {
    if (progress) progress({written, total, mib(written), mib(total), speed, percent});
  }

  // Returning false ends this source's transfer. A status outside 200 to 299 leaves both the part
  // file and `responded` untouched, which lets the loop in download_model try the next address.
  bool on_response(const std::string& label, long status, std::optional<std::uint64_t> length) {
    if (status < 200 || status > 299) {
      refused = label + " returned status " + http_status_line(status);
      return false;
    }
    // Set before the file is opened: a local file error then ends the download instead of moving
    // on to another source, which could not help.
    responded = true;
    CV_INFO(kLog, "Connected to {} successfully (status: {})", label, http_status_line(status));
    // Only 206 means the body continues from the requested offset, and its length then covers just
    // the rest: 300 MiB on disk and 700 announced give a total of 1000. Any other success sends
    // the file from its start, so the part file is emptied and counting restarts at 0; appending
    // would corrupt it.
    const bool resuming = status == 206;
    if (resuming) {
      const std::uint64_t remaining = length.value_or(0);
      CV_INFO(kLog, "Server supports resume, {} MB remaining", remaining / kMiB);
      total = remaining + existing;
    } else {
      if (existing > 0) CV_WARN(kLog, "Server doesn't support resume, starting fresh download");
      total = length.value_or(0);
    }
    CV_INFO(kLog, "Total size: {} MB", total / kMiB);
    if (auto st = file.open(part, resuming); !st) {
      file_error = Error::io((resuming ? "Failed to open file for append: " : "Failed to create file: ") +
                             st.error().message);
      return false;
    }
    written = resuming ? existing : 0;
    last_percent = percent_of(written, total);
    report(0.0, last_percent);
    CV_INFO(kLog, "Starting at {:.1f} MB / {:.1f} MB", mib(written), mib(total));
    last_report = started = Clock::now();
    since_report = 0;
    // Remembered so that the average speed leaves out bytes from an earlier run.
    at_start = written;
    return true;
  }

  bool on_data(std::string_view piece) {
    // Checked before the write, so a piece arriving after a cancel is not stored.
    if (mgr.cancel_requested(name)) {
      cancelled = true;
      return false;
    }
    if (auto st = file.write(piece); !st) {
      file_error = Error::io("Error writing to file: " + st.error().message);
      return false;
    }
    written += piece.size();
    since_report += piece.size();
    const std::uint8_t percent = percent_of(written, total);
    // Without a length nothing is known to be done until the body ends.
    const bool done = total > 0 && written >= total;
    const auto now = Clock::now();
    // Limits reports to a higher whole percentage, the end of the body, or report_every having
    // passed. Going from 41.2 to 41.9 percent is silent within that time, while reaching 42 is
    // reported. With no known total the percentage stays 0, so time alone triggers reports.
    if (!done && percent <= last_percent && now - last_report < mgr.limits_.report_every) return true;
    const double interval = std::chrono::duration<double>(now - last_report).count();
    const double since_start = std::chrono::duration<double>(now - started).count();
    // Speed covers the bytes since the last report: 6 MiB in half a second gives 12 MB/s. If the
    // clock has not moved since then, the average since the start is used, which avoids dividing
    // by zero.
    double speed = 0.0;
    if (interval > 0) {
      speed = mib(since_report) / interval;
    } else if (since_start > 0) {
      speed = mib(written - at_start) / since_start;
    }
    CV_INFO(kLog, "Download: {:.1f} MB / {:.1f} MB ({:.1f} MB/s)", mib(written), mib(total), speed);
    mgr.set_status(name, status_of(ModelStatus::Kind::Downloading, done ? 100 : percent));
    report(speed, percent);
    last_percent = percent;
    last_report = now;
    since_report = 0;
    return true;
  }
};

// Blocks through the whole transfer. The check just below gives an early answer; the claim on the
// name is made later, by the insert into active_.
Status ModelManager::download_model(const std::string& name, ProgressCallback progress) {
  CV_INFO(kLog, "Starting download for model: {}", name);
  {
    std::lock_guard lk(mu_);
    if (active_.contains(name)) {
      CV_WARN(kLog, "Download already in progress for model: {}", name);
      return Error::conflict("Download already in progress");
    }
  }
  auto def = find(name);
  if (!def) return Error::not_found(unknown_model_error(name));
  // Kept in the order they are tried. Blank addresses are left out.
  std::vector<std::pair<std::string, std::string>> sources;  // label, address
  if (auto url = trim(def->download_url); !url.empty()) sources.emplace_back(source_label("primary", url), url);
  if (def->fallback_url)
    if (auto url = trim(*def->fallback_url); !url.empty()) sources.emplace_back(source_label("fallback", url), url);
  if (sources.empty()) {
    clear_download_state(name);
    return Error::unavailable("Model '" + name + "' does not have a download source configured yet");
  }
  {
    std::lock_guard lk(mu_);
    // The lock was released since the first check, so two callers can both get this far. insert
    // succeeds for one of them and the other gets the conflict.
    if (!active_.insert(name).second) return Error::conflict("Download already in progress");
    // A cancel asked before this download began is for an earlier one; other
    // models' requests stay.
    cancel_.erase(name);
    if (auto it = models_.find(name); it != models_.end())
      it->second.status = status_of(ModelStatus::Kind::Downloading, 0);
  }
  // From here on, each way out must take the name out of active_, through this helper or directly.
  // Otherwise later downloads of the model would be refused as already in progress.
  auto fail = [&](Error e) -> Status {
    clear_download_state(name);
    return e;
  };

  const fs::path final_path = dir_ / def->gguf_file;
  const fs::path part = part_path(*def);
  const SizeWindow window = size_window(def->size_mb);
  std::error_code ec;
  if (fs::exists(final_path, ec)) {
    const auto bytes = fs::file_size(final_path, ec);
    if (!ec) {
      const auto found = whole_mib(bytes);
      if (window.contains(found)) {
        CV_INFO(kLog, "Model '{}' already exists and is valid ({} MB), skipping download", name, found);
        {
          std::lock_guard lk(mu_);
          if (auto it = models_.find(name); it != models_.end())
            it->second.status = status_of(ModelStatus::Kind::Available);
          active_.erase(name);
        }
        if (progress) progress({bytes, bytes, mib(bytes), mib(bytes), 0.0, 100});
        return ok_status();
      }
      // A file above the window cannot be a beginning of the model, so it is deleted. One below it
      // may be, so it is turned into the part file.
      if (found > window.upper_mib) {
        CV_WARN(kLog, "Model '{}' exists but is too large ({} MB, expected max {} MB), deleting and re-downloading",
                name, found, window.upper_mib);
        if (!fs::remove(final_path, ec) && ec) {
          CV_WARN(kLog, "Failed to delete oversized model file: {}", ec.message());
          return fail(Error::io("Failed to delete oversized model file: " + ec.message()));
        }
      } else {
        CV_INFO(kLog, "Model '{}' exists but is incomplete ({} MB, expected min {} MB), will resume download", name,
                found, window.lower_mib);
        // Resumed as the partial download it is.
        if (!fs::exists(part, ec)) fs::rename(final_path, part, ec);
        // An existing part file wins and the short file is dropped. It is dropped as well when the
        // rename failed.
        if (ec || fs::exists(final_path)) fs::remove(final_path, ec);
      }
    }
  }
  CV_INFO(kLog, "Downloading from: {}", redact_url(sources.front().second));
  CV_INFO(kLog, "Saving to: {}", redact_path_for_log(final_path));
  if (auto made = create_private_dirs(dir_); !made) return fail(Error::io(made.error().message));

  std::uint64_t existing = 0;
  if (fs::exists(part, ec)) {
    existing = fs::file_size(part, ec);
    // On failure file_size returns the largest possible value, which must not be used as a resume
    // offset.
    if (ec) existing = 0;
  }
  if (whole_mib(existing) > window.upper_mib) {
    // More than the model can be: start again rather than append to it.
    if (!fs::remove(part, ec) && ec) return fail(Error::io("Failed to delete oversized partial file: " + ec.message()));
    existing = 0;
  }

  auto client = shared_http_client();
  if (!client) return fail(Error::unavailable("Failed to create HTTP client: " + client.error().message));

  Download dl{*this, name, progress, part, existing};
  std::string last_failure;
  // A placeholder, replaced on the first pass; sources is not empty here.
  Result<long> streamed = Error::failed("no source tried");
  for (const auto& [label, url] : sources) {
    CV_INFO(kLog, "Trying {} URL: {}", label, redact_url(url));
    HttpRequest req;
    req.url = url;
    if (existing > 0) {
      CV_INFO(kLog, "Resuming download from byte {} ({:.1f} MB)", existing, mib(existing));
      // Offsets count from 0, so the number of bytes held is also the offset of the first missing
      // one: with 1048576 bytes on disk, the request is "bytes=1048576-".
      req.headers.emplace_back("Range", "bytes=" + std::to_string(existing) + "-");
    }
    HttpStreamHandlers h;
    h.on_response = [&, label = label](long status, const auto&, std::optional<std::uint64_t> length) {
      return dl.on_response(label, status, length);
    };
    h.on_data = [&](std::string_view piece) { return dl.on_data(piece); };
    // on_data looks for a cancel only when a piece arrives; this check does not depend on data.
    // Both record it in dl.cancelled, which is read after the stream ends.
    h.cancelled = [&] {
      if (cancel_requested(name)) dl.cancelled = true;
      return dl.cancelled;
    };
    // Otherwise a connection failure here would be reported with the previous source's status.
    dl.refused.clear();
    streamed = (*client)->stream(req, h, HttpStreamLimits{limits_.connect, limits_.stall});
    // Once a source has answered with success, the others are not tried, even if the transfer
    // breaks later. The part file may have changed by then, and `existing` would no longer match
    // it.
    if (dl.responded || dl.cancelled) break;
    last_failure = !dl.refused.empty() ? dl.refused : label + " connection failed: " + streamed.error().message;
    CV_WARN(kLog, "{}. Trying next URL...", last_failure);
  }
  // The checks go from specific to general. A handler that returns false also stops the stream, so
  // the reason kept in dl has to be read before the stream's own error.
  if (dl.cancelled) {
    CV_INFO(kLog, "Download cancelled for model: {}", name);
    (void)dl.file.flush(false);
    return fail(Error::cancelled("Download cancelled"));
  }
  if (!dl.responded) return fail(Error::unavailable("Failed to download from all sources: " + last_failure));
  if (dl.file_error) return fail(*dl.file_error);
  if (!streamed) {
    (void)dl.file.flush(false);
    const auto& e = streamed.error();
    // Depends on the wording of the HTTP client's message: if that changes, a stalled transfer
    // falls through to the connection timeout text below.
    if (e.is(ErrorKind::TimedOut) && e.message.starts_with("no data received")) {
      CV_WARN(kLog, "Download timeout for {}: no data received for {} seconds", name, limits_.stall.count());
      return fail(Error::timed_out(
          fmt::format("Download timeout - No data received for {} seconds. Partial file saved; retry will resume "
                      "from where it left off.",
                      limits_.stall.count())));
    }
    CV_ERROR(kLog, "Download error for {}: {}", name, e.message);
    const char* kind = e.is(ErrorKind::TimedOut)      ? "Connection timeout - Check your internet"
                       : e.is(ErrorKind::Unavailable) ? "Connection failed - Check your internet"
                       : e.is(ErrorKind::Io)          ? "Stream interrupted - Network unstable"
                                                      : "Download error";
    return fail(Error::io(std::string(kind) + ": " + e.message));
  }

  // The data is synced before the rename further down, so the final name does not refer to
  // contents that are not yet on disk.
  if (auto st = dl.file.flush(true); !st) return fail(Error::io("Failed to flush file: " + st.error().message));
  CV_INFO(kLog, "Download completed for model: {}", name);
  set_status(name, status_of(ModelStatus::Kind::Downloading, 100));
  // When no length was announced, the bytes received serve as the total, so the last report still
  // shows matching figures.
  const std::uint64_t total = dl.total > 0 ? dl.total : dl.written;
  if (progress) progress({total, total, mib(total), mib(total), 0.0, 100});
  std::this_thread::sleep_for(limits_.final_pause);

  // Checked before it takes the model's name: its size, then its magic.
  Status valid = ok_status();
  // Measures the file on disk, including bytes kept from earlier runs, instead of trusting the
  // transfer's counters.
  const auto bytes = fs::file_size(part, ec);
  if (ec) {
    valid = Error::io("Failed to read the downloaded file's size: " + ec.message());
  } else if (!window.contains(whole_mib(bytes))) {
    valid = Error::invalid(fmt::format("Invalid model file: {} MB, expected {}-{} MB", whole_mib(bytes),
                                       window.lower_mib, window.upper_mib));
  } else {
    valid = check_model_magic(part);
  }
  if (!valid) {
    CV_ERROR(kLog, "Downloaded file failed validation: {}", valid.error().message);
    // A rejected file is removed so that the next attempt starts from zero and does not append to
    // bad data.
    fs::remove(part, ec);
    return fail(Error::invalid("File validation failed: " + valid.error().message));
  }
  CV_INFO(kLog, "Validated GGUF file: {}", redact_path_for_log(final_path));
  // Both names are in the same folder, so the rename is a single step: the final name shows the
  // whole checked file or nothing new. If it fails, the part file stays.
  fs::rename(part, final_path, ec);
  if (ec) return fail(Error::io("Failed to move the downloaded model into place: " + ec.message()));
  (void)sync_dir(dir_);
  {
    std::lock_guard lk(mu_);
    // The status and the release of the name change under one lock, so other threads see either a
    // running download or an available model, with no state in between.
    if (auto it = models_.find(name); it != models_.end()) {
      it->second.status = status_of(ModelStatus::Kind::Available);
      it->second.path = final_path;
    }
    active_.erase(name);
  }
  return ok_status();
}

}  // namespace corvane::summary::llm
