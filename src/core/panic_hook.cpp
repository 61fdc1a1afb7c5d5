// Crash files for fatal signals and std::terminate.
//
// The signal path only uses async-signal-safe calls where it can: the banner
// and crash folder are prepared at installation, buffers are static, time and
// numbers are formatted by hand, the folder is listed with getdents64, and the
// log line is handed to a "panic-log" thread started beforehand (sem_post is
// signal-safe) instead of calling the logger on the dying thread. backtrace()
// is warmed up at installation so it does not load libgcc in the handler;
// frames are symbolised with backtrace_symbols_fd through a pipe. dladdr (for
// the fault location) is the one call that may take a loader lock.
#include "core/panic_hook.hpp"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <exception>
#include <thread>
#include <typeinfo>

#include "core/banner.hpp"
#include "core/log.hpp"
#include "core/panic_hook_internal.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"

namespace corvane::crash {
namespace {

// The cap covers the whole file, including text an earlier panic left in it; `write_crash_file`
// subtracts the present length before it writes.
constexpr std::size_t kCrashFileCap = 65536;
constexpr int kMaxFrames = 40;  // frames 0 to 39
constexpr std::size_t kExcerptChars = 160;
constexpr long long kRepeatWindowNs = 60LL * 1000 * 1000 * 1000;

// ---------------------------------------------------------------------------
// Signal-safe text building

struct Buf {
  // `len` never exceeds `cap`: `put` drops whatever does not fit, so a long message is cut rather
  // than overrunning a static buffer. The text has no final NUL until `terminate` is called.
  char* data;
  std::size_t cap;
  std::size_t len = 0;
  void put(const char* s, std::size_t n) noexcept {
    if (n > cap - len) n = cap - len;
    std::memcpy(data + len, s, n);
    len += n;
  }
  void put(std::string_view s) noexcept { put(s.data(), s.size()); }
  void put(char c) noexcept { put(&c, 1); }
  // Digits come out lowest first into `tmp` and are then copied backwards, with zeros added up to
  // `width`: `dec(7, 3)` gives "007". The do-while makes 0 print one digit, and a 64-bit value
  // needs at most 20 of the 24 places.
  void dec(unsigned long long v, int width = 0) noexcept {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v && n < 24);
    while (n < width && n < 24) tmp[n++] = '0';
    while (n) put(tmp[--n]);
  }
  void hex(std::uintptr_t v) noexcept {
    static constexpr char kHex[] = "0123456789abcdef";
    // Two hex digits per byte is the longest a value can get, so the loop cannot leave the array.
    // Leading zeros are not printed: 0 gives "0x0".
    char tmp[2 * sizeof v];
    int n = 0;
    do {
      tmp[n++] = kHex[v & 0xF];
      v >>= 4;
    } while (v);
    put("0x", 2);
    while (n) put(tmp[--n]);
  }
  void terminate() noexcept {
    // A full buffer gives up its last byte for the NUL. This needs a `cap` of at least 1.
    if (len == cap) --len;
    data[len] = '\0';
  }
};

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) noexcept {
  // Moves day 0 to 0000-03-01. Years then start in March, which puts the leap day at the end of
  // the year, and 400-year eras have a constant 146097 days. For z = 0: era 4, doe 135080, yoe
  // 369, doy 306, mp 10, so day 1 of month 1, and the January correction turns 1969 into 1970.
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// Every time field is zero-padded to a fixed width, so comparing names as text also orders them by
// time, which `prune_folder` relies on. With unix_ms 90123004 and pid 42 the name is
// "crash-19700102T010203.004Z-42.txt". Negative times are clamped to 0 because `dec` takes
// unsigned values.
void put_crash_file_name(Buf& b, long long unix_ms, long pid) noexcept {
  if (unix_ms < 0) unix_ms = 0;
  const long long secs = unix_ms / 1000;
  const long long days = secs / 86400;
  const long long rem = secs % 86400;
  long long y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  b.put("crash-");
  b.dec(static_cast<unsigned long long>(y), 4);
  b.dec(m, 2);
  b.dec(d, 2);
  b.put('T');
  b.dec(static_cast<unsigned long long>(rem / 3600), 2);
  b.dec(static_cast<unsigned long long>(rem / 60 % 60), 2);
  b.dec(static_cast<unsigned long long>(rem % 60), 2);
  b.put('.');
  b.dec(static_cast<unsigned long long>(unix_ms % 1000), 3);
  b.put("Z-");
  b.dec(static_cast<unsigned long long>(pid));
  b.put(".txt");
}

// Returns a byte offset although the limit counts code points, so the cut does not fall inside a
// multi-byte character and the excerpt may be longer than 160 bytes.
std::size_t excerpt_len(std::string_view message) noexcept {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < kExcerptChars && pos < message.size(); ++n) {
    if (message[pos] == '"' || message[pos] == '`') break;
    text::next_code_point(message, pos);
  }
  return pos;
}

// `s[n]` is the first byte left out. While it is a UTF-8 continuation byte the cut would split a
// character, so it moves back. For "aé" (3 bytes) and budget 2, `s[2]` is a continuation byte, and
// the result is 1.
std::size_t fit_budget(std::string_view s, std::size_t budget) noexcept {
  if (budget >= s.size()) return s.size();
  std::size_t n = budget;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// The minimum of 10 is the prefix (6) plus the suffix (4). It keeps the two from overlapping and
// `name + n - 4` inside the string.
bool is_crash_file_name(const char* name) noexcept {
  const std::size_t n = std::strlen(name);
  return n >= 10 && std::strncmp(name, "crash-", 6) == 0 && std::strcmp(name + n - 4, ".txt") == 0 &&
         text::is_valid_utf8(std::string_view(name, n));
}

// Layout of the records that getdents64 fills in. `d_name` really runs on to its NUL beyond the
// declared single byte, and `d_reclen` is the distance to the next record.
struct LinuxDirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// Calls fn(name) for every entry of the open folder (from its start).
template <typename Fn>
void for_each_entry(int dir_fd, Fn&& fn) noexcept {
  // Static to spare the signal stack, so a callback must not start another listing. The alignment
  // suits the 64-bit fields of the records.
  alignas(8) static char buf[8192];
  ::lseek(dir_fd, 0, SEEK_SET);
  while (true) {
    const long n = ::syscall(SYS_getdents64, dir_fd, buf, sizeof buf);
    // Zero is the end of the folder and a negative value an error; both simply end the listing.
    if (n <= 0) return;
    for (long off = 0; off < n;) {
      auto* e = reinterpret_cast<LinuxDirent64*>(buf + off);
      fn(e->d_name);
      off += e->d_reclen;
    }
  }
}

void prune_folder(const char* dir) noexcept {
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Pass 1: the five greatest names (the time stamp makes them the newest).
  static char top[5][256];
  int count = 0;
  for_each_entry(fd, [&](const char* name) {
    // A name that would not fit a `top` row is passed over, which keeps the `strcpy` below within
    // bounds.
    if (!is_crash_file_name(name) || std::strlen(name) >= sizeof top[0]) return;
    // `top` stays sorted with the greatest name first. The new name climbs from the bottom past
    // smaller ones, and those rows shift down; once five are held, the last row falls out. A name
    // that ends at position 5 is not among the newest.
    int at = count;
    while (at > 0 && std::strcmp(name, top[at - 1]) > 0) --at;
    if (at >= 5) return;
    for (int i = (count < 5 ? count : 4); i > at; --i) std::memcpy(top[i], top[i - 1], sizeof top[0]);
    std::strcpy(top[at], name);
    if (count < 5) ++count;
  });
  // Pass 2: delete every crash file older than the fifth newest.
  if (count == 5) {
    // Deleting needs all five rows filled, as `top[4]` is the threshold. The comparison is strict,
    // so the fifth newest file itself stays.
    for_each_entry(fd, [&](const char* name) {
      if (is_crash_file_name(name) && std::strcmp(name, top[4]) < 0) ::unlinkat(fd, name, 0);
    });
  }
  ::close(fd);
}

bool make_dirs(const char* dir) noexcept {
  static char path[4096];
  const std::size_t n = std::strlen(dir);
  if (n == 0 || n >= sizeof path) return false;
  std::memcpy(path, dir, n + 1);
  // Cuts the path at each slash in turn and creates that prefix: "/a/b" makes "/a", then "/a/b".
  // Starting at 1 skips the leading slash, and running to `n` includes the final NUL, so the last
  // component is made too.
  for (std::size_t i = 1; i <= n; ++i) {
    if (path[i] == '/' || path[i] == '\0') {
      const char saved = path[i];
      path[i] = '\0';
      if (::mkdir(path, 0700) != 0 && errno != EEXIST) return false;
      path[i] = saved;
    }
  }
  struct stat st{};
  // mkdir reports EEXIST for a plain file as well, so only this check proves that the path is a
  // folder.
  return ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

bool write_all(int fd, const char* p, std::size_t n) noexcept {
  // write() may take only part of the data, so the loop goes on from where it stopped. An
  // interrupted call is repeated; any other error gives up and leaves the part already written.
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Hook state (prepared once, read-only afterwards)

struct HookState {
  // The object has static storage and starts zeroed. The copies in `configure_hook_state` stop one
  // byte short of each array, so both strings stay terminated.
  char banner[2048];
  char crash_dir[4096];
  bool has_dir = false;
  char process_comm[17];
  int trace_pipe[2] = {-1, -1};
};
HookState g_state;
std::atomic<bool> g_configured{false};
// 0 means the real clock is used.
std::atomic<long long> g_fixed_time_ms{0};

// Remembered panics of the last 60 seconds, behind a lock that is only tried.
struct RecentPanic {
  char location[256];
  long long mono_ns;
  bool used;
};
RecentPanic g_recent[64];
std::atomic_flag g_recent_lock = ATOMIC_FLAG_INIT;

// One panic is handled at a time (static buffers); others wait up to 2 s.
std::atomic_flag g_busy = ATOMIC_FLAG_INIT;

// The "panic-log" thread and its hand-over.
sem_t g_log_request;
// Posted by the log thread once the line has been logged. `log_panic_line` reads it as the answer
// to its request.
sem_t g_log_done;
char g_log_line[2048];
std::atomic<bool> g_log_thread_started{false};

// Set on a thread's first panic and not cleared again. A fault inside the handler, or the SIGABRT
// that follows `terminate_handler`, then goes straight to the previous handler instead of
// recording twice. The initial-exec model fixes the variable's offset at load time, so reading it
// in a signal handler does not need a lazy allocation.
thread_local bool t_in_panic __attribute__((tls_model("initial-exec"))) = false;

long long mono_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void sleep_ms(int ms) noexcept {
  // `ms` must be below 1000, since it all goes into the nanoseconds field. nanosleep writes the
  // remaining time back into `ts`, so an interrupted sleep resumes rather than restarts.
  timespec ts{0, ms * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Returns true when the location is new within the last 60 seconds (and
// remembers it), false for a repeat. A busy lock counts as new.
bool remember_location(const char* location) noexcept {
  // The lock is tried once and not waited for: the signal may have interrupted the very thread
  // that holds it, and spinning would then hang for good.
  if (g_recent_lock.test_and_set(std::memory_order_acquire)) return true;
  const long long now = mono_ns();
  int free_slot = -1;
  int oldest = 0;
  bool repeat = false;
  for (int i = 0; i < 64; ++i) {
    RecentPanic& r = g_recent[i];
    if (r.used && (now - r.mono_ns) / 1000000000LL >= kRepeatWindowNs / 1000000000LL) r.used = false;
    if (!r.used) {
      if (free_slot < 0) free_slot = i;
      continue;
    }
    if (std::strncmp(r.location, location, sizeof r.location - 1) == 0) repeat = true;
    // `oldest` matters only when no slot is free. All 64 are then in use and have been compared,
    // so starting at index 0 is sound.
    if (r.mono_ns < g_recent[oldest].mono_ns) oldest = i;
  }
  // A repeat does not renew the stored time, so the window runs from the recorded panic: after one
  // at 0 s, another at 59 s is a repeat and one at 60 s is new.
  if (!repeat) {
    RecentPanic& slot = g_recent[free_slot >= 0 ? free_slot : oldest];
    std::strncpy(slot.location, location, sizeof slot.location - 1);
    slot.location[sizeof slot.location - 1] = '\0';
    slot.mono_ns = now;
    slot.used = true;
  }
  g_recent_lock.clear(std::memory_order_release);
  return !repeat;
}

void current_thread_name(Buf& out) noexcept {
  // On Linux the main thread's id equals the process id.
  if (::syscall(SYS_gettid) == ::getpid()) {
    out.put("main");
    return;
  }
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0 || name[0] == '\0' ||
      std::strncmp(name, g_state.process_comm, 16) == 0) {
    out.put("unnamed");  // a thread that was never named carries the process name
    return;
  }
  out.put(name, std::strlen(name));
}

// Frame lines "  N: <symbol>" through the pipe prepared for it.
void put_backtrace(Buf& out, void* const* frames, int nframes) noexcept {
  if (nframes > kMaxFrames) nframes = kMaxFrames;
  static char line[4096];
  for (int i = 0; i < nframes; ++i) {
    // The padding lines up the colons of one-digit and two-digit frame numbers.
    out.put(i < 10 ? "   " : "  ");
    out.dec(static_cast<unsigned>(i));
    out.put(": ");
    std::size_t got = 0;
    // Only one frame goes into the pipe at a time and is read back before the next, so little text
    // is ever waiting there. Both ends are non-blocking: an empty pipe ends the read loop instead
    // of hanging the dying process, and the raw address is printed when no text arrived.
    if (g_state.trace_pipe[1] >= 0) {
      ::backtrace_symbols_fd(const_cast<void* const*>(frames + i), 1, g_state.trace_pipe[1]);
      while (got < sizeof line) {
        const ssize_t r = ::read(g_state.trace_pipe[0], line + got, sizeof line - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
        if (line[got - 1] == '\n') break;
      }
      while (got > 0 && (line[got - 1] == '\n' || line[got - 1] == '\r')) --got;
    }
    if (got > 0) {
      out.put(line, got);
    } else {
      out.hex(reinterpret_cast<std::uintptr_t>(frames[i]));
    }
    out.put('\n');
  }
}

void write_crash_file(const char* thread, const char* location, std::string_view excerpt, void* const* frames,
                      int nframes) noexcept {
  // The static buffers require that the caller holds `g_busy`, as `handle_panic` does. The path
  // has room for the longest accepted folder plus the slash and file name.
  static char path[4096 + 128];
  static char content[kCrashFileCap + 8192];
  Buf p{path, sizeof path};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  long long unix_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  if (const long long fixed = g_fixed_time_ms.load(std::memory_order_relaxed)) unix_ms = fixed;
  p.put(g_state.crash_dir, std::strlen(g_state.crash_dir));
  p.put('/');
  put_crash_file_name(p, unix_ms, static_cast<long>(::getpid()));
  p.terminate();

  Buf c{content, sizeof content};
  c.put(g_state.banner, std::strlen(g_state.banner));
  c.put("\ncaught=unknown\nthread=");
  c.put(thread, std::strlen(thread));
  c.put("\nlocation=");
  c.put(location, std::strlen(location));
  c.put("\npayload=");
  c.put(excerpt);
  c.put("\nbacktrace:\n");
  put_backtrace(c, frames, nframes);
  if (nframes == 0) c.put('\n');

  if (!make_dirs(g_state.crash_dir)) return;
  // Appending means that a second panic with the same millisecond and pid adds to the file rather
  // than replacing the first report.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  const std::size_t length = static_cast<std::size_t>(st.st_size);
  // With 65000 bytes already in the file, 536 are left; at or past the cap the budget is 0 and
  // nothing is added.
  const std::size_t budget = length >= kCrashFileCap ? 0 : kCrashFileCap - length;
  const std::size_t n = fit_budget(std::string_view(content, c.len), budget);
  // Older files are pruned only after the new one has been written and synced, so a failed write,
  // on a full disk for example, does not cost an earlier report.
  if (write_all(fd, content, n) && ::fsync(fd) == 0) prune_folder(g_state.crash_dir);
  ::close(fd);
}

void panic_log_thread_main() {
  pthread_setname_np(pthread_self(), "panic-log");
  while (true) {
    // sem_wait also returns when a signal interrupts it; going round again avoids logging without
    // a request.
    if (sem_wait(&g_log_request) != 0) continue;
    CV_ERROR(detail::kHookTarget, "{}", g_log_line);
    sem_post(&g_log_done);
  }
}

void start_panic_log_thread() {
  bool expected = false;
  if (!g_log_thread_started.compare_exchange_strong(expected, true)) return;
  // Both semaphores must exist before the thread starts, because it waits on the first at once.
  sem_init(&g_log_request, 0, 0);
  sem_init(&g_log_done, 0, 0);
  try {
    std::thread(panic_log_thread_main).detach();
  } catch (...) {
    // Without a thread nobody would answer. Resetting the flag makes `log_panic_line` return at
    // once instead of waiting out its second, and lets a later call try again.
    g_log_thread_started = false;
  }
}

// Hands the line to the "panic-log" thread and waits at most one second.
void log_panic_line(const char* thread, const char* location, std::string_view excerpt) noexcept {
  if (!g_log_thread_started.load()) return;
  // An earlier panic may have stopped waiting before its answer came. That leftover post is
  // drained here, or it would pass for the answer to this line.
  while (sem_trywait(&g_log_done) == 0) {
  }
  Buf l{g_log_line, sizeof g_log_line};
  l.put("[PANIC] caught=unknown thread=");
  l.put(thread, std::strlen(thread));
  l.put(" location=");
  l.put(location, std::strlen(location));
  l.put(" payload=");
  l.put(excerpt);
  l.terminate();
  sem_post(&g_log_request);
  // Polls 200 times at 5 ms, which bounds the wait even when the logger is blocked, for instance
  // on a lock held by the crashed thread.
  for (int waited = 0; waited < 1000; waited += 5) {
    if (sem_trywait(&g_log_done) == 0) return;
    sleep_ms(5);
  }
}

// Steps common to every kind of panic. Returns false for a repeat.
bool handle_panic(const char* location, const char* message, void* const* frames, int nframes) noexcept {
  // Checked before the wait for `g_busy`, so a repeat returns without delay and without touching
  // the shared buffers.
  if (!remember_location(location)) return false;

  bool owned = false;
  for (int waited = 0; waited < 2000; waited += 5) {
    if (!g_busy.test_and_set(std::memory_order_acquire)) {
      owned = true;
      break;
    }
    sleep_ms(5);
  }
  if (!owned) return true;  // another thread holds the buffers; leave this one to the previous handler

  static char thread_buf[64];
  Buf t{thread_buf, sizeof thread_buf};
  current_thread_name(t);
  t.terminate();

  const std::string_view msg(message, std::strlen(message));
  const std::string_view excerpt = msg.substr(0, excerpt_len(msg));
  // The file comes before the log line, so a stuck logger cannot prevent it. Without a crash
  // folder only the line is logged.
  if (g_configured.load() && g_state.has_dir) write_crash_file(thread_buf, location, excerpt, frames, nframes);
  log_panic_line(thread_buf, location, excerpt);
  g_busy.clear(std::memory_order_release);
  return true;
}

// ---------------------------------------------------------------------------
// Fatal signals

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Indexed by signal number; the five handled signals are all below 32 on Linux.
struct sigaction g_previous[32];
// Lets the handler run after a stack overflow, when the normal stack has no room left. sigaltstack
// applies to the calling thread only.
alignas(16) char g_alt_stack[1 << 16];

const char* signal_name(int sig) noexcept {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// Gives 0 for a missing context or another processor type; the location then falls back to the
// form "SIGSEGV@0x0".
std::uintptr_t fault_pc(void* ctx) noexcept {
  if (!ctx) return 0;
  const auto* uc = static_cast<const ucontext_t*>(ctx);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

void chain_signal(int sig, siginfo_t* info, void* ctx) noexcept {
  const struct sigaction& prev = g_previous[sig];
  // The flag tells which of the two handler pointers is in force, so it must be looked at before
  // either is called.
  if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
    prev.sa_sigaction(sig, info, ctx);
    return;
  }
  // An earlier SIG_IGN is treated like the default action: the process still ends.
  if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler) {
    prev.sa_handler(sig);
    return;
  }
  // Default action: restore it and let the signal end the process once this
  // handler returns (a fault re-executes; a raised signal is pending).
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

void fatal_signal_handler(int sig, siginfo_t* info, void* ctx) {
  const int saved_errno = errno;
  if (!t_in_panic) {
    t_in_panic = true;
    static char location[512];
    static char message[256];
    Buf loc{location, sizeof location};
    const std::uintptr_t pc = fault_pc(ctx);
    Dl_info dl{};
    if (pc && ::dladdr(reinterpret_cast<void*>(pc), &dl) && dl.dli_fname && dl.dli_fbase) {
      const char* base = std::strrchr(dl.dli_fname, '/');
      loc.put(base ? base + 1 : dl.dli_fname);
      loc.put('+');
      // The offset within the module does not depend on where it was loaded: base 0x7f0000001000
      // and address 0x7f0000001a40 give "+0xa40". The text also serves as the key for spotting
      // repeats.
      loc.hex(pc - reinterpret_cast<std::uintptr_t>(dl.dli_fbase));
    } else {
      loc.put(signal_name(sig));
      loc.put('@');
      loc.hex(pc);
    }
    loc.terminate();
    Buf m{message, sizeof message};
    m.put("fatal signal ");
    m.put(signal_name(sig));
    if (info) {
      m.put(" code=");
      // `dec` takes unsigned values, so the sign is dropped: SI_TKILL, which is -6, shows as
      // "code=6".
      m.dec(static_cast<unsigned long long>(info->si_code < 0 ? -info->si_code : info->si_code));
      if (sig != SIGABRT) {
        m.put(" addr=");
        m.hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
      }
    }
    m.terminate();
    void* frames[kMaxFrames];
    const int n = ::backtrace(frames, kMaxFrames);
    handle_panic(location, message, frames, n);
  }
  // The previous handler sees the errno of the interrupted code, not one left by the calls above.
  errno = saved_errno;
  chain_signal(sig, info, ctx);
}

// ---------------------------------------------------------------------------
// std::terminate

std::terminate_handler g_previous_terminate = nullptr;

void terminate_handler() {
  if (!t_in_panic) {
    t_in_panic = true;
    std::string message;
    if (std::exception_ptr ep = std::current_exception()) {
      try {
        // Rethrowing is the way to get at the text, as an exception_ptr gives no access to the
        // object it holds.
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (...) {
        // not text: empty message
      }
    } else {
      message = "terminate called without an active exception";
    }
    // A key in an exception text must not land in a crash file in the clear.
    try {
      message = redact_secrets(message);
    } catch (...) {
      // When redaction itself fails, the text is dropped rather than written unredacted.
      message.clear();
    }
    void* frames[kMaxFrames];
    const int n = ::backtrace(frames, kMaxFrames);
    // All terminate calls share this one location, so a second one within 60 seconds counts as a
    // repeat whatever its message.
    handle_panic("std::terminate", message.c_str(), frames, n);
  }
  if (g_previous_terminate) g_previous_terminate();
  // Reached when there is no previous handler or it returned. The SIGABRT raised here finds
  // `t_in_panic` set and is only chained.
  std::abort();
}

}  // namespace

namespace detail {

void configure_hook_state(std::optional<std::filesystem::path> crash_dir) {
  const std::string& banner = app_start_banner();
  std::strncpy(g_state.banner, banner.c_str(), sizeof g_state.banner - 1);
  g_state.has_dir = false;
  // A path that does not fit counts as no folder, since a shortened one would name a different
  // place.
  if (crash_dir && crash_dir->native().size() < sizeof g_state.crash_dir) {
    std::strncpy(g_state.crash_dir, crash_dir->c_str(), sizeof g_state.crash_dir - 1);
    g_state.has_dir = true;
  }
  char comm[17] = {};
  ::prctl(PR_GET_NAME, comm, 0, 0, 0);
  std::memcpy(g_state.process_comm, comm, sizeof comm);
  // The pipe is made once and kept when the function runs again with another folder.
  if (g_state.trace_pipe[0] < 0) {
    if (::pipe2(g_state.trace_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      g_state.trace_pipe[0] = g_state.trace_pipe[1] = -1;
    }
  }
  // The first backtrace() loads the unwinder; do it now rather than in a handler.
  void* warm[2];
  ::backtrace(warm, 2);
  start_panic_log_thread();
  // Set last, so `handle_panic` writes no file before the banner, folder and pipe are ready.
  g_configured = true;
}

bool record_panic(std::string_view location, std::string_view message) {
  // The copies supply the final NUL that `handle_panic` needs and a string_view does not promise.
  const std::string loc(location);
  const std::string msg(message);
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  return handle_panic(loc.c_str(), msg.c_str(), frames, n);
}

void age_recent_panics(int seconds) {
  // Runs outside any signal handler, so unlike `remember_location` it can wait for the lock.
  while (g_recent_lock.test_and_set(std::memory_order_acquire)) {
  }
  for (auto& r : g_recent) r.mono_ns -= static_cast<long long>(seconds) * 1000000000LL;
  g_recent_lock.clear(std::memory_order_release);
}

void set_crash_time_for_tests(long long unix_ms) { g_fixed_time_ms.store(unix_ms); }

std::string crash_file_name(long long unix_ms, long pid) {
  char buf[128];
  Buf b{buf, sizeof buf};
  put_crash_file_name(b, unix_ms, pid);
  return std::string(buf, b.len);
}

}  // namespace detail

void install_panic_hook(std::optional<std::filesystem::path> crash_dir) {
  detail::configure_hook_state(std::move(crash_dir));
  // Handlers go in once: a second installation would record our own handler
  // as the "previous" one and chain to itself.
  static std::atomic<bool> installed{false};
  // The state above is refreshed on each call, so a later call can still change the crash folder;
  // only the handlers are limited to one installation.
  if (installed.exchange(true)) return;

  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof g_alt_stack;
  ss.ss_flags = 0;
  ::sigaltstack(&ss, nullptr);

  for (int sig : kSignals) {
    struct sigaction sa{};
    sa.sa_sigaction = fatal_signal_handler;
    // SA_ONSTACK selects the alternate stack set up above. SA_NODEFER is absent, so the same
    // signal stays blocked while the handler runs, and `chain_signal` can leave its raise pending
    // until the return.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, &g_previous[sig]);
  }
  g_previous_terminate = std::set_terminate(terminate_handler);
}

void prune_crash_files(const std::filesystem::path& crash_dir) { prune_folder(crash_dir.c_str()); }

std::string panic_payload_excerpt(std::string_view message) {
  return std::string(message.substr(0, excerpt_len(message)));
}

std::size_t fit_to_byte_budget(std::string_view text, std::size_t budget) { return fit_budget(text, budget); }

}  // namespace corvane::crash
