/*
 * Gives tests a controlled setting and the means to look into it: scoped objects change the
 * environment, a resource limit, file attributes, sound modules or a session bus, and undo it in
 * their destructors. The helpers that need another program, from dbus-daemon and pactl to ffprobe
 * and corvane-invoke, go through run_process, which collects output and exit state under a
 * deadline. Environment and limit changes hold for the whole process, so such scopes must nest and
 * end in reverse order. CapturingSink is filled and read from several threads, with its mutex
 * guarding both lists.
 */
#include "support/test_support.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <csignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <sstream>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

extern char** environ;

namespace corvane::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "corvane-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}
// Owner rights are added back first, because a test may have left the folder read-only and
// remove_all could then neither list nor empty it. Errors land in `ec`, since a destructor must
// not throw.
TempDir::~TempDir() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

// An empty `old_` means the variable was unset before, which differs from set to an empty string;
// the destructor relies on this to choose between setenv and unsetenv. Passing no value removes
// the variable for the scope.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    setenv(name_.c_str(), value->c_str(), 1);
  else
    unsetenv(name_.c_str());
}
ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

// The XDG variables are set as well as HOME because they take precedence over the folders derived
// from it; a value inherited from the desktop would lead back to the user's real files.
IsolatedHome::IsolatedHome() {
  auto h = dir_.path();
  env_.push_back(std::make_unique<ScopedEnv>("HOME", h.string()));
  env_.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", (h / ".local/share").string()));
  env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (h / ".config").string()));
  env_.push_back(std::make_unique<ScopedEnv>("XDG_CACHE_HOME", (h / ".cache").string()));
  env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_DIRS", (h / "etc-xdg").string()));
}
fs::path IsolatedHome::app_data() const { return dir_.path() / ".local/share/com.brannock.corvanepro"; }

// With --fork the started process exits once the daemon is up, so run_process returns while the
// bus lives on. Its output is two lines, the address and then the pid. On failure the environment
// stays as it was.
PrivateSessionBus::PrivateSessionBus() {
  auto r = run_process({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1", "--nopidfile"});
  if (r.exit_code != 0) return;
  auto nl = r.out.find('\n');
  if (nl == std::string::npos) return;
  std::string address = r.out.substr(0, nl);
  pid_ = std::atoi(r.out.c_str() + nl + 1);
  env_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address);
}
// The variable is restored before the daemon is stopped, so it never names a bus that is already
// gone. The daemon detached itself and is no child of this process, hence no waitpid.
PrivateSessionBus::~PrivateSessionBus() {
  env_.reset();
  if (pid_ > 0) kill(pid_, SIGTERM);
}

void CapturingSink::emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept {
  (void)deliver(name, payload);
}
// A refused event is not recorded, so waiters never count it. Notification comes after the lock is
// released, letting a woken waiter take the mutex at once.
Status CapturingSink::deliver(std::string_view name, const nlohmann::ordered_json& payload) noexcept {
  {
    std::lock_guard lk(mu_);
    if (std::find(refused_.begin(), refused_.end(), name) != refused_.end())
      return Error::failed("the window is gone");
    // Kept in two forms: sorted JSON for comparing values, and the dumped text, which still shows
    // the original member order.
    events_.push_back({std::string(name), nlohmann::json(payload), payload.dump()});
  }
  cv_.notify_all();
  return ok_status();
}
void CapturingSink::refuse(std::string name) {
  std::lock_guard lk(mu_);
  refused_.push_back(std::move(name));
}
std::vector<CapturingSink::Event> CapturingSink::events() const {
  std::lock_guard lk(mu_);
  return events_;
}
std::vector<CapturingSink::Event> CapturingSink::named(std::string_view name) const {
  std::lock_guard lk(mu_);
  std::vector<Event> out;
  for (auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}
// The predicate recounts the whole list under the lock, so events delivered before the call count
// too, and a `count` of 0 succeeds at once. A clear() in between starts the count again.
bool CapturingSink::wait_for(std::string_view name, std::size_t count, int timeout_ms) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
    std::size_t n = 0;
    for (auto& e : events_)
      if (e.name == name) ++n;
    return n >= count;
  });
}
void CapturingSink::clear() {
  std::lock_guard lk(mu_);
  events_.clear();
}

bool have_pulseaudio() {
  const char* s = std::getenv("PULSE_SERVER");
  return s && *s;
}
PulseModule::PulseModule(std::vector<std::string> args) : args_(std::move(args)) { load(); }
PulseModule::~PulseModule() { unload(); }

// pactl prints the new module's number on a line, so "27\n" gives index "27". Call unload() before
// loading again: `index_` remembers a single module.
void PulseModule::load() {
  std::vector<std::string> argv{"pactl", "load-module"};
  argv.insert(argv.end(), args_.begin(), args_.end());
  auto r = run_process(argv);
  if (r.exit_code == 0) index_ = r.out.substr(0, r.out.find_first_of("\r\n"));
  error_ = r.err;
}

// Clearing the index makes a second call do nothing, so the destructor may follow an explicit
// unload.
void PulseModule::unload() {
  if (!index_.empty()) run_process({"pactl", "unload-module", index_});
  index_.clear();
}

bool under_test_services() {
  const char* s = std::getenv("CORVANE_TEST_SERVICES");
  return s && *s;
}

// Returns a cached recording, made on first use. No value without a test failure means espeak-ng
// could not be started; when it runs but yields nothing usable three times, the test is also
// marked failed.
std::optional<fs::path> spoken_phrase(const std::string& text, int words_per_minute) {
  fs::path dir = under_test_services() ? fs::path(std::getenv("CORVANE_TEST_SERVICES")) / "speech"
                                       : fs::temp_directory_path() / ("corvane-test-speech-" + std::to_string(getuid()));
  std::error_code ec;
  fs::create_directories(dir, ec);
  // One file per phrase and speed, named by their FNV-1a hash.
  std::uint64_t h = 14695981039346656037ull;
  // The newline keeps speed and text apart: without it, speed 15 with "0 days" and speed 150 with
  // " days" would hash the same string. The multiplication wraps modulo 2^64, as unsigned
  // arithmetic does.
  for (unsigned char c : std::to_string(words_per_minute) + "\n" + text) h = (h ^ c) * 1099511628211ull;
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.wav", static_cast<unsigned long long>(h));
  const fs::path wav = dir / name;
  constexpr std::uintmax_t kHeader = 44;
  // file_size returns the largest possible value on error, which would pass the size test, so `ec`
  // must be checked as well. A file of 44 bytes or fewer has a header but no samples.
  if (fs::file_size(wav, ec) > kHeader && !ec) return wav;
  // espeak-ng can fail on a machine busy with other work: a few tries.
  std::string failure;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // Written under a name with the pid and then renamed within the same folder, so test processes
    // running in parallel never see a half-written phrase under the final name.
    const fs::path part = dir / (std::string(name) + "." + std::to_string(::getpid()) + ".part");
    auto r = run_process({"espeak-ng", "-w", part.string(), "-s", std::to_string(words_per_minute), text}, {}, 120000);
    if (r.exit_code == -1 && r.signal == 0 && r.err.rfind("cannot start", 0) == 0) return std::nullopt;  // not installed
    const auto size = fs::file_size(part, ec);
    if (r.exit_code == 0 && !ec && size > kHeader) {
      fs::rename(part, wav, ec);
      if (!ec) return wav;
    }
    failure = r.exit_code == 0 ? std::string("espeak-ng wrote no readable phrase")
                               : "espeak-ng could not make the test phrase (exit " + std::to_string(r.exit_code) +
                                     ", signal " + std::to_string(r.signal) + "): " + r.err;
    fs::remove(part, ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
  }
  ADD_FAILURE() << failure;
  return std::nullopt;
}

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}
bool have_session_bus() {
  const char* d = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return d && *d;
}

void write_wav(const fs::path& path, const std::vector<float>& samples, std::uint32_t rate) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  // The RIFF size leaves out its own 8 bytes, so 44 header bytes count as 36. For 16000 samples
  // `bytes` is 32000, this field 32036 and the file 32044 bytes long.
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  for (float v : samples) {
    // Clamping comes before scaling because a louder sample would not fit 16 bits: 2.0 becomes
    // 32767, -1.0 becomes -32767 and 0.5 rounds to 16384.
    const auto s = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
    out.write(reinterpret_cast<const char*>(&s), 2);
  }
}

fs::path source_dir() {
  if (const char* s = std::getenv("CORVANE_SOURCE_DIR")) return s;
  // Three steps up from this source file drop its name, `support` and `tests`.
  return fs::path(__FILE__).parent_path().parent_path().parent_path();
}
fs::path bin_dir() {
  if (const char* s = std::getenv("CORVANE_BIN_DIR")) return s;
  return fs::read_symlink("/proc/self/exe").parent_path();
}
fs::path fixture(const std::string& rel) { return source_dir() / "tests/fixtures" / rel; }
fs::path setup_cache_dir() {
  if (const char* c = std::getenv("CORVANE_CACHE"); c && *c) return c;
  const char* h = std::getenv("HOME");
  return fs::path(h ? h : "/root") / ".cache/corvane-pro";
}

// SIGXFSZ would end the process by default; ignored, a write past the limit fails with EFBIG
// instead. Only the soft limit is lowered, since an unprivileged process could not raise the hard
// one again afterwards. Child processes inherit the limit.
FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  old_current_ = limit.rlim_cur;
  limit.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = old_current_;
  setrlimit(RLIMIT_FSIZE, &limit);
}

// Runs a program found through PATH and gathers both output streams until they close or the time
// runs out. A timed-out child is killed and reported through `signal`, with the output read so far
// kept.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& stdin_text, int timeout_ms) {
  ProcessResult r;
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; the copies made by dup2 on 0, 1
  // and 2 do not carry the flag and stay open.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The child's ends must be closed here: while this process held a write end itself, reading the
  // output would never reach its end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    r.err = "cannot start " + argv[0];
    return r;
  }
  if (!stdin_text.empty()) {
    ssize_t n = write(in[1], stdin_text.data(), stdin_text.size());
    (void)n;
  }
  close(in[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    // A timeout or an interrupted poll goes back to the top, where the remaining time decides.
    if (poll(fds, 2, left) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may report POLLHUP without POLLIN, so both lead to a read, which then
      // returns 0 and retires the stream. Poll skips entries whose fd is -1.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

// The answer is the last JSON line without an "event" member; event lines and text that does not
// parse are passed over. Output of {"event":"x"} followed by {"ok":1} returns {"ok":1}. With no
// such line the result is an error object carrying stderr.
nlohmann::json invoke_command(const std::string& command, const nlohmann::json& payload) {
  auto r = run_process({(bin_dir() / "corvane-invoke").string(), command, payload.dump()});
  nlohmann::json last = {{"error", "corvane-invoke printed nothing: " + r.err}};
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && !j.contains("event")) last = std::move(j);
  }
  return last;
}

double media_seconds(const std::filesystem::path& file) {
  auto r = run_process({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                        "default=noprint_wrappers=1:nokey=1", file.string()});
  try {
    // stod throws on empty output or "N/A", so a file that cannot be probed gives -1.
    return std::stod(r.out);
  } catch (...) {
    return -1;
  }
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Unset, non-numeric, zero and negative values all give the fallback.
int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// Every value is followed by ";" with no mark between rows: (1, a) and (2, NULL) give
// "1;a;2;NULL;". An SQL error is appended after the rows already read. sqlite3_open creates a
// missing file, so a wrong path tends to show up as a missing table rather than a failed open.
std::string sqlite_query(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  std::string out;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) {
    // SQLite can hand out a handle even when opening fails, and it still has to be closed.
    sqlite3_close(h);
    return "<open failed>";
  }
  char* err = nullptr;
  sqlite3_exec(
      h, sql.c_str(),
      [](void* o, int n, char** v, char**) {
        for (int i = 0; i < n; ++i) *static_cast<std::string*>(o) += std::string(v[i] ? v[i] : "NULL") + ";";
        return 0;
      },
      &out, &err);
  if (err) {
    out += std::string("<error ") + err + ">";
    sqlite3_free(err);
  }
  sqlite3_close(h);
  return out;
}

// The port is left at 0, so the kernel picks a free one and getsockname reads it back; parallel
// tests need no agreed numbers. Clients can connect as soon as the constructor returns and wait in
// the backlog until accepted.
LoopbackListener::LoopbackListener(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, backlog);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() { stop(); }

std::string LoopbackListener::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Shutdown comes before close because on Linux it wakes a thread blocked in accept, which close
// alone does not. Later calls return at once.
void LoopbackListener::stop() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  fd_ = -1;
}

// Permission bits do not hold root back, so root sets an inode flag on the entry; other users lose
// write permission on the folder, which blocks creating, renaming and deleting entries in it.
EntryAttribute::EntryAttribute(std::filesystem::path entry, Kind kind)
    : entry_(std::move(entry)), kind_(kind), as_root_(::geteuid() == 0) {
  if (as_root_) {
    ok_ = set(true);
  } else {
    std::error_code ec;
    std::filesystem::permissions(folder(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec, ec);
    ok_ = !ec;
  }
}

// This must run before the surrounding folder is removed, as a flagged entry resists deletion even
// by root; declare the object after its TempDir. Without root the folder ends with mode 0700,
// whatever it had before.
EntryAttribute::~EntryAttribute() {
  if (!ok_) return;
  if (as_root_) {
    set(false);
  } else {
    std::error_code ec;
    std::filesystem::permissions(folder(), std::filesystem::perms::owner_all, ec);
  }
}

std::filesystem::path EntryAttribute::folder() const {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder counts as an entry of its parent.
  return std::filesystem::is_directory(std::filesystem::symlink_status(entry_, ec)) ? entry_ : entry_.parent_path();
}

bool EntryAttribute::set(bool on) const {
  // O_NONBLOCK keeps the open from waiting when the entry is a FIFO without a writer.
  const int fd = ::open(entry_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const int flag = kind_ == Immutable ? FS_IMMUTABLE_FL : FS_APPEND_FL;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | flag) : (flags & ~flag);
  // Skipped when the flags could not be read; otherwise a guess based on 0 would wipe the entry's
  // other flags.
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

}  // namespace corvane::test
