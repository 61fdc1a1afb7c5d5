// The log facade, its level tables, the line formatter and the rotating log
// file. spdlog carries the records; the file sink below implements our own
// rotation rules and names.
#include "core/log.hpp"

#include <fcntl.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "core/log_format.hpp"
#include "core/logging_setup.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"

namespace corvane::log {
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Level tables

Level LevelConfig::max_level() const noexcept {
  // Starts from the base, so a module entry can raise the result but not lower it: the normal
  // table gives Info although it also holds Off and Warn. enabled() uses this as its first test,
  // so it must not be below a level that record_passes() could accept.
  Level m = base;
  for (const auto& [path, level] : modules) m = std::max(m, level);
  return m;
}

// The reference is to a function-local static, built on first use and not changed afterwards.
// init_file_logging() relies on this when it keeps the table's address in g_config.
const LevelConfig& level_config(bool debug) {
  // Off silences a module completely, errors included, because Error (1) is above Off (0). The
  // final true turns on the target filter at the end of record_passes().
  static const LevelConfig normal{
      Level::Info,
      {{"app_lib::analytics", Level::Off}, {"app_lib::api", Level::Warn}},
      true,
  };
  static const LevelConfig verbose{
      Level::Debug,
      {
          {std::string(targets::kApp), Level::Trace},
          {std::string(targets::kWhisper), Level::Trace},
          {std::string(targets::kAudioIo), Level::Debug},
          {std::string(targets::kWebviewHost), Level::Debug},
          {std::string(targets::kWindowing), Level::Info},
          {std::string(targets::kWebView), Level::Info},
          {std::string(targets::kResampler), Level::Debug},
          {std::string(targets::kEchoCanceller), Level::Debug},
          {std::string(targets::kWebSocket), Level::Info},
          {std::string(targets::kHttpServer), Level::Info},
          {std::string(targets::kHttpClient), Level::Info},
          {std::string(targets::kHttp2), Level::Info},
          {std::string(targets::kAsyncIo), Level::Info},
          {std::string(targets::kTracing), Level::Info},
      },
      false,
  };
  return debug ? verbose : normal;
}

namespace {

// Matches whole path segments: "app_lib::api" covers "app_lib::api" and "app_lib::api::x" but not
// "app_lib::apiary". The size test comes first, so the substr below cannot start past the end of
// the target.
bool covers(std::string_view module, std::string_view target) noexcept {
  if (target.size() < module.size() || target.compare(0, module.size(), module) != 0) return false;
  return target.size() == module.size() || target.substr(module.size(), 2) == "::";
}

}  // namespace

// Two stages: the table sets a limit for the target, then the record filter, if on, can only
// narrow it. In the normal table "app_lib::api::x" gets the limit Warn, so an Info record (3 > 2)
// is dropped before the filter is reached.
bool record_passes(const LevelConfig& config, Level level, std::string_view target) noexcept {
  if (level == Level::Off) return false;
  Level limit = config.base;
  std::size_t best = 0;
  bool found = false;
  for (const auto& [path, module_level] : config.modules) {
    // Only a strictly longer path replaces an earlier match, so entry order matters just for equal
    // paths, where the first wins. If nothing covers the target, the base stays the limit.
    if (covers(path, target) && (!found || path.size() > best)) {
      limit = module_level;
      best = path.size();
      found = true;
    }
  }
  if (level > limit) return false;
  if (!config.record_filter) return true;
  // A plain prefix test, without the "::" boundary that covers() demands. substr clamps to the
  // target's length, so a shorter target simply compares unequal.
  if (target.substr(0, targets::kApp.size()) == targets::kApp) return true;
  if (target.substr(0, targets::kDiarize.size()) == targets::kDiarize) return level <= Level::Debug;
  return level <= Level::Warn;
}

bool debug_log_value_selects_debug(const char* value) noexcept {
  if (!value) return false;
  const std::string_view v(value);
  if (!text::is_valid_utf8(v)) return false;
  if (v == "1") return true;
  if (v.size() != 4) return false;
  static constexpr char kTrue[] = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = v[i];
    // Lower-cases ASCII by hand, so the result does not depend on the process locale. "TrUe" is
    // accepted; "true " with a trailing space has already failed the length test.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Line format

std::string duration_text(std::chrono::nanoseconds d) {
  // A negative duration counts as zero and comes out as "0ns"; cast to unsigned without the clamp
  // it would become a huge value.
  const auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  struct Unit {
    std::uint64_t nanos;
    int digits;
    const char* name;
  };
  for (const Unit& u : {Unit{1'000'000'000, 9, "s"}, Unit{1'000'000, 6, "ms"}, Unit{1'000, 3, "\u00b5s"}}) {
    if (n < u.nanos) continue;
    std::string text = std::to_string(n / u.nanos);
    std::string frac = std::to_string(n % u.nanos);
    // Restores the leading zeros that to_string drops. For 1,050,000 ns the unit is ms, the whole
    // part 1 and the remainder "50000"; padded to six digits it is "050000", which trims to "05"
    // and gives "1.05ms" instead of "1.5ms". The remainder is below the unit, so it never has more
    // digits than the padding width.
    frac.insert(0, static_cast<std::size_t>(u.digits) - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    // An exact multiple leaves only zeros, which are all trimmed, so 2,000,000,000 ns is "2s" with
    // no point.
    if (!frac.empty()) text += "." + frac;
    return text + u.name;
  }
  return std::to_string(n) + "ns";
}

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

namespace {

// Where a control character starts at `i` (C0, DEL, C1 or the Unicode line
// and paragraph separators), answers its length in bytes; 0 otherwise.
std::size_t control_at(std::string_view s, std::size_t i) noexcept {
  // The caller must pass an index inside the text.
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x20 || b == 0x7F) return 1;
  // U+0080 to U+009F are encoded as C2 80 to C2 9F. Matching from the lead byte keeps a
  // continuation byte in the same range, such as the 85 in C3 85, from being taken for a control.
  // A C2 at the very end of the text is left alone.
  if (b == 0xC2 && i + 1 < s.size()) {
    const auto n = static_cast<unsigned char>(s[i + 1]);
    if (n >= 0x80 && n <= 0x9F) return 2;
  }
  if (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    const auto n = static_cast<unsigned char>(s[i + 2]);
    if (n == 0xA8 || n == 0xA9) return 3;
  }
  return 0;
}

}  // namespace

// A backslash already in the text is kept as it is, so the result cannot be turned back
// unambiguously. Running it twice changes nothing more, since the output holds no control
// characters.
std::string escape_control_characters(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size() && control_at(text, first) == 0) ++first;
  if (first == text.size()) return std::string(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(text.substr(0, first));
  out.reserve(text.size() + 16);
  for (std::size_t i = first; i < text.size();) {
    const std::size_t n = control_at(text, i);
    if (n == 0) {
      out += text[i++];
      continue;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    if (n == 1) {
      switch (b) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
    } else {
      // The code point, as \u followed by four hexadecimal digits.
      const unsigned cp = n == 2 ? static_cast<unsigned char>(text[i + 1])
                                 : 0x2000u | (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
    }
    i += n;
  }
  return out;
}

std::string format_log_line(Level level, std::string_view target, const char* file, int line,
                            std::string_view message, std::chrono::system_clock::time_point time) {
  std::string file_text = (file && *file) ? std::string(file) : std::string("unknown");
  // Catches a leading slash, a leading backslash and a drive letter such as "C:". Relative source
  // paths skip this step.
  if (file_text[0] == '/' || file_text[0] == '\\' || (file_text.size() > 1 && file_text[1] == ':')) {
    file_text = redact_for_log(file_text);
  }
  // Secrets and URL parts are removed here too, so that a value a caller
  // forgot to redact never reaches the file.
  std::string msg = redact_secrets(redact_log_message(redact_urls(message)));
  auto [t, f, m] = redact_log_record(target, file_text, msg);
  // One record per line: a line break (or any other control character) in a
  // logged value must not start a line of its own.
  t = escape_control_characters(t);
  // Escaping comes after all redaction, so the redactors see the text as it was logged and
  // whatever they return is escaped too.
  f = escape_control_characters(f);
  m = escape_control_characters(m);

  const auto since_epoch = time.time_since_epoch();
  // floor keeps the milliseconds between 0 and 999 even before the epoch: -0.25 s becomes second
  // -1 plus 750 ms, where truncation would give -250.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char stamp[48];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(stamp + n, sizeof stamp - n, ".%03d", static_cast<int>(millis));

  std::string out;
  out.reserve(t.size() + f.size() + m.size() + 48);
  out += '[';
  out += stamp;
  out += "][";
  out += level_name(level);
  out += "][";
  out += t;
  out += "][";
  out += f;
  out += ':';
  out += std::to_string(line < 0 ? 0 : line);
  out += "] ";
  out += m;
  return out;
}

namespace {

constexpr std::uint64_t kDefaultRotationLimit = 10'000'000;
constexpr std::size_t kKeptRotated = 5;
// Zero means no override, so rotation_limit() then answers the default.
std::atomic<std::uint64_t> g_rotation_limit_override{0};

std::uint64_t rotation_limit() noexcept {
  const auto o = g_rotation_limit_override.load(std::memory_order_relaxed);
  return o ? o : kDefaultRotationLimit;
}

spdlog::level::level_enum to_spdlog(Level level) noexcept {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

// The inverse of to_spdlog() for the levels this facade uses, so a level survives the trip through
// spdlog to the formatter. critical has no counterpart here and is written as Error.
Level from_spdlog(spdlog::level::level_enum level) noexcept {
  switch (level) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::err:
    case spdlog::level::critical: return Level::Error;
    default: return Level::Off;
  }
}

// Formats every record with format_log_line; the record's logger name is its
// target.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::string line =
        format_log_line(from_spdlog(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                        msg.source.filename, msg.source.line, std::string_view(msg.payload.data(), msg.payload.size()),
                        msg.time);
    dest.append(line.data(), line.data() + line.size());
    dest.push_back('\n');
  }
  // The formatter has no state, so a new one is as good as a copy.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// Checks the shape only, not the ranges: "2024-99-99_99-99-99" passes.
bool is_date_text(std::string_view d) {
  // YYYY-MM-DD_HH-MM-SS
  static constexpr std::string_view kShape = "dddd-dd-dd_dd-dd-dd";
  if (d.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (kShape[i] == 'd' ? !(d[i] >= '0' && d[i] <= '9') : d[i] != kShape[i]) return false;
  }
  return true;
}

// Fixed-width fields from year down to second make the names sort in time order, and UTC keeps
// that order through daylight-saving changes. rotate() depends on both.
std::string utc_date_text(std::time_t now) {
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
  return buf;
}

// One current file "<product>.log", rotated to "<product>_<UTC date>.log"
// before a write would take a non-empty file past the limit; at most five
// rotated files are kept. Every record is written straight to the file.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingFileSink(fs::path folder) : folder_(std::move(folder)) {}
  ~RotatingFileSink() override { close_file(); }

  Status open() {
    // open() is called from outside the sink's logging path, so it takes the base class's mutex
    // itself. open_file(), close_file() and rotate() do not lock: sink_it_() already runs under
    // this non-recursive mutex.
    std::lock_guard lock(mutex_);
    if (!open_file()) return Error::io("cannot open log file: " + std::string(std::strerror(errno)));
    return Unit{};
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // A file that could not be opened is tried again on the next record; the record at hand is
    // dropped if that fails too.
    if (fd_ < 0 && !open_file()) return;
    // With a limit of 100 and 60 bytes in the file, a 40-byte record still fits and a 41-byte one
    // rotates first. A record larger than the limit goes whole into an empty file.
    if (size_ > 0 && size_ + buf.size() > rotation_limit()) rotate();
    if (fd_ < 0) return;
    const char* p = buf.data();
    std::size_t left = buf.size();
    while (left > 0) {
      // write may accept only part of the buffer, so the loop goes on from the first unwritten
      // byte. size_ counts what reached the file, even when a later pass fails.
      const ssize_t w = ::write(fd_, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return;  // logging never fails the caller
      }
      p += w;
      left -= static_cast<std::size_t>(w);
      size_ += static_cast<std::uint64_t>(w);
    }
  }
  void flush_() override {}

 private:
  std::string current_name() const { return std::string(kProductName) + ".log"; }

  bool open_file() {
    const fs::path path = folder_ / current_name();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) return false;
    struct stat st{};
    // Takes over the size of a file left by an earlier run, so its bytes count towards the limit.
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return true;
  }

  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
  }

  void rotate() {
    // Must precede the rename: an open descriptor follows the renamed file, and later records
    // would land in the rotated one.
    close_file();
    const std::string prefix = std::string(kProductName) + "_";
    std::vector<std::string> rotated;
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // 19 is the length of the date and 4 that of ".log". The exact length is tested first, which
      // keeps the compare and substr positions in range.
      if (name.size() != prefix.size() + 19 + 4 || name.rfind(prefix, 0) != 0 ||
          name.compare(name.size() - 4, 4, ".log") != 0) {
        continue;
      }
      if (is_date_text(std::string_view(name).substr(prefix.size(), 19))) rotated.push_back(name);
    }
    std::sort(rotated.begin(), rotated.end());
    // Leaves four, making room for the file about to be rotated. With six found, the two oldest go
    // and the new one makes five; with four or fewer the loop does not run.
    for (std::size_t i = 0; rotated.size() - i > kKeptRotated - 1; ++i) {
      std::error_code rm;
      fs::remove(folder_ / rotated[i], rm);
    }
    const fs::path target = folder_ / (prefix + utc_date_text(std::time(nullptr)) + ".log");
    // Names have a resolution of one second, so two rotations within the same second meet here and
    // the earlier file is moved aside.
    if (fs::exists(target, ec)) {
      std::error_code mv;
      fs::rename(target, fs::path(target.string() + ".bak"), mv);
    }
    std::error_code mv;
    // If the rename fails, open_file() reopens the same file and appends to it with its full size
    // counted, so the next record over the limit tries to rotate again.
    fs::rename(folder_ / current_name(), target, mv);
    open_file();
  }

  fs::path folder_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Hands records to the sinks with the record's target as the logger name.
class TargetLogger final : public spdlog::logger {
 public:
  TargetLogger(std::shared_ptr<spdlog::sinks::sink> sink) : spdlog::logger("corvane", std::move(sink)) {
    // Lets every level through, because enabled() has already made the decision.
    set_level(spdlog::level::trace);
  }
  void log_record(const spdlog::details::log_msg& msg) { sink_it_(msg); }
};

// Configuration read on every record without a lock: the highest level any
// target may log at (one comparison for most disabled records), then the
// tables. Both point at immortal tables.
std::atomic<int> g_max_level{static_cast<int>(Level::Warn)};
std::atomic<const LevelConfig*> g_config{nullptr};
std::atomic<bool> g_debug{false};
// Each writer loads its own shared reference, so shutdown_logging() can clear this while a record
// is being written; the file closes when the last reference goes.
std::atomic<std::shared_ptr<TargetLogger>> g_logger;

}  // namespace

void set_rotation_limit_for_tests(std::uint64_t bytes) noexcept {
  g_rotation_limit_override.store(bytes, std::memory_order_relaxed);
}

bool enabled(Level level, std::string_view target) noexcept {
  // The starting maximum, Warn, agrees with the fallback below, so before set-up both tests give
  // the same answer.
  if (level == Level::Off || static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  const LevelConfig* config = g_config.load(std::memory_order_acquire);
  if (!config) return level <= Level::Warn;  // stderr fallback before set-up
  return record_passes(*config, level, target);
}

void write(Level level, std::string_view target, const char* file, int line, std::string_view message) noexcept {
  try {
    std::shared_ptr<TargetLogger> logger = g_logger.load(std::memory_order_acquire);
    if (!logger) {
      // Repeats the level test because the logger may have been cleared after enabled() looked at
      // the table; an Info record is then dropped, not sent to stderr.
      if (level > Level::Warn) return;
      const std::string text =
          format_log_line(level, target, file, line, message, std::chrono::system_clock::now()) + "\n";
      std::fwrite(text.data(), 1, text.size(), stderr);
      return;
    }
    // The message holds only views of the target and text. That is enough because the sink formats
    // and writes before log_record() returns.
    const spdlog::details::log_msg msg(spdlog::source_loc{file, line, ""},
                                       spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                       spdlog::string_view_t(message.data(), message.size()));
    logger->log_record(msg);
  } catch (...) {
  }
}

Status init_file_logging(const fs::path& app_data_dir) {
  const fs::path folder = app_data_dir / "logs";
  if (auto made = create_private_dirs(folder); !made)
    return Error::io("cannot create the log folder: " + made.error().message);
  auto sink = std::make_shared<RotatingFileSink>(folder);
  // Has to be set before the first record, since redaction and escaping happen in this formatter
  // and not in the sink.
  sink->set_formatter(std::make_unique<LineFormatter>());
  CORVANE_CHECK(sink->open());
  auto logger = std::make_shared<TargetLogger>(sink);

  const bool debug = debug_log_value_selects_debug(std::getenv("CORVANE_DEBUG_LOG"));
  const LevelConfig& config = level_config(debug);
  g_debug.store(debug);
  // The logger is published before the table: a thread that sees the new table through its acquire
  // load also sees the logger. The maximum is raised last, so more detailed records stay blocked
  // until both are in place.
  g_logger.store(std::move(logger), std::memory_order_release);
  g_config.store(&config, std::memory_order_release);
  g_max_level.store(static_cast<int>(config.max_level()), std::memory_order_relaxed);
  return Unit{};
}

bool is_debug_logging() { return g_debug.load(); }

void shutdown_logging() {
  // Undoes the set-up from the cheapest gate inwards: new detailed records are stopped first, then
  // the table goes, then the logger. Later warnings and errors go to stderr again.
  g_max_level.store(static_cast<int>(Level::Warn), std::memory_order_relaxed);
  g_config.store(nullptr, std::memory_order_release);
  g_logger.store(nullptr, std::memory_order_release);
  g_debug.store(false);
}

}  // namespace corvane::log
