/*
 * Finds an FFmpeg executable, builds the command lines for truth tracks and runs commands with a
 * time limit. A search goes from the program's own folder to PATH and then to the program's
 * sub-folders, and stops at the first hit. Its answer is cached behind one mutex for the whole
 * process. The builders only assemble arguments; nothing starts until a command is given to the
 * runner, which blocks until the child has ended.
 */
#include "audio/persistence/ffmpeg.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/log.hpp"
#include "core/redact.hpp"

namespace corvane::audio::persistence {

namespace {

constexpr const char* kLog = "app_lib::audio::ffmpeg";
constexpr const char* kName = "ffmpeg";
constexpr const char* kDefaultTriple = "x86_64-unknown-linux-gnu";

// A link to an executable passes, while a folder named "ffmpeg" fails on S_ISREG even though
// folders usually carry the execute bit.
bool is_regular_executable(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;  // follows links
  return S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The two exact names are tried before the folder is listed, because a listing comes in no set
// order and would make the choice between several candidates arbitrary. With no target, or an
// empty one, the second name is "ffmpeg-x86_64-unknown-linux-gnu".
std::optional<fs::path> beside_program(const fs::path& dir, const std::optional<std::string>& target) {
  std::string triple = target && !target->empty() ? *target : kDefaultTriple;
  for (const std::string& name : {std::string(kName), std::string(kName) + "-" + triple}) {
    if (is_regular_executable(dir / name)) return dir / name;
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // Case is ignored for the bare name only: "FFmpeg" is a candidate, "FFmpeg-7" is not.
    bool candidate = ascii_lower(name) == kName || name.rfind("ffmpeg-", 0) == 0;
    if (candidate && is_regular_executable(it->path())) return it->path();
  }
  return std::nullopt;
}

std::optional<fs::path> along_path(const std::string& path_env) {
  std::size_t start = 0;
  // With "/usr/bin::bin:/opt/x" the entries tried are "/usr/bin" and "/opt/x". The last entry has
  // no colon after it, so `end` becomes the size and `start` one more, which ends the loop. An
  // empty PATH gives one empty entry, which is skipped.
  while (start <= path_env.size()) {
    std::size_t end = path_env.find(':', start);
    if (end == std::string::npos) end = path_env.size();
    fs::path dir = path_env.substr(start, end - start);
    start = end + 1;
    // An empty or relative entry names the working folder: never searched.
    if (dir.empty() || !dir.is_absolute()) continue;
    if (is_regular_executable(dir / kName)) return dir / kName;
  }
  return std::nullopt;
}

std::optional<fs::path> in_sidecar_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    // Looks one level down and no deeper. Within a sub-folder "bin/ffmpeg" wins over "ffmpeg";
    // between sub-folders the listing order decides.
    for (const fs::path& p : {it->path() / "bin" / kName, it->path() / kName}) {
      if (is_regular_executable(p)) return p;
    }
  }
  return std::nullopt;
}


}  // namespace

FfmpegSearch current_ffmpeg_search() {
  FfmpegSearch s;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, `program_dir` stays unset and the search is left with PATH alone.
  if (!ec && exe.has_parent_path()) s.program_dir = exe.parent_path();
  if (const char* p = std::getenv("PATH")) s.path_env = p;
  if (const char* t = std::getenv("TARGET")) s.target = t;
  return s;
}

std::optional<fs::path> find_ffmpeg_path(const FfmpegSearch& where) {
  CV_DEBUG(kLog, "Starting search for ffmpeg executable");
  if (where.program_dir) {
    if (auto p = beside_program(*where.program_dir, where.target)) {
      CV_DEBUG(kLog, "Found bundled ffmpeg: {}", redact_path_for_log(*p));
      return p;
    }
  }
  if (auto p = along_path(where.path_env)) {
    CV_DEBUG(kLog, "Found ffmpeg in PATH: {}", redact_path_for_log(*p));
    return p;
  }
  CV_DEBUG(kLog, "ffmpeg not found in PATH");
  if (where.program_dir) {
    CV_DEBUG(kLog, "Executable folder: {}", redact_path_for_log(*where.program_dir));
    if (auto p = in_sidecar_dirs(*where.program_dir)) {
      CV_DEBUG(kLog, "Found ffmpeg in sidecar directory: {}", redact_path_for_log(*p));
      return p;
    }
  }
  CV_DEBUG(kLog, "ffmpeg not found; returning None without auto-install");
  return std::nullopt;
}

FfmpegPathCache::FfmpegPathCache(Search search) : search_(std::move(search)) {}

std::optional<fs::path> FfmpegPathCache::get(std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(mu_);  // concurrent first callers wait for the one search
  if (found_) return found_;
  // After a failed search at 0 s, a call at 29 s returns none at once and a call at 30 s searches
  // again. Another failure restarts the wait from that call's `now`. A found path is returned
  // above without checking that the file is still there.
  if (absent_at_ && now - *absent_at_ < kFfmpegAbsentRetry) return std::nullopt;
  found_ = search_();
  if (!found_) absent_at_ = now;
  return found_;
}

std::optional<fs::path> ffmpeg_path() {
  static FfmpegPathCache cache([] { return find_ffmpeg_path(current_ffmpeg_search()); });
  return cache.get(std::chrono::steady_clock::now());
}

std::string ffmpeg_file_arg(const fs::path& path) {
  std::error_code ec;
  fs::path abs = path.is_absolute() ? path : fs::absolute(path, ec);
  // If the working folder cannot be told, the path goes on as given, still behind "file:", so a
  // colon in it is not taken for a protocol.
  if (ec) abs = path;
  return "file:" + abs.string();
}

Result<ChildResult> run_ffmpeg(const ChildCommand& cmd, std::optional<std::string_view> input,
                               std::chrono::milliseconds timeout, const std::atomic<bool>* cancel,
                               const FfmpegRegistration& registration) {
  RunLimits limits;
  limits.timeout = timeout;
  limits.cancel = cancel;
  limits.nice = kFfmpegNice;
  // The registration ends as the token goes, once run_child has reaped the child.
  capture::ResourceRegistry::Token child;
  if (registration.registry) {
    // The lambda holds `child` and `registration` by reference, so it must not be called after
    // this function returns.
    limits.on_started = [&](pid_t pid) {
      child = registration.registry->register_resource(capture::ResourceKind::ChildProcess, registration.label,
                                                       fmt::format("pid={}", pid));
    };
  }
  return run_child(cmd, input, limits);
}

std::string mix_input_labels(std::size_t i0, std::size_t n) {
  std::string out;
  for (std::size_t i = i0; i < n; ++i) out += "[a" + std::to_string(i) + "]";
  return out;
}

// Delays {0, 250} give
// "[0:a]adelay=delays=0:all=1[a0];[1:a]adelay=delays=250:all=1[a1];[a0][a1]amix=inputs=2:duration=longest:normalize=0[out]".
// The number in "[i:a]" is the position of an input on the command line, so the delays must be in
// the order of the tracks.
std::string truth_mix_filter(const std::vector<std::uint64_t>& delays_ms) {
  std::string delays;
  for (std::size_t i = 0; i < delays_ms.size(); ++i) {
    if (i) delays += ';';
    delays += fmt::format("[{}:a]adelay=delays={}:all=1[a{}]", i, delays_ms[i], i);
  }
  return fmt::format("{};{}amix=inputs={}:duration=longest:normalize=0[out]", delays,
                     mix_input_labels(0, delays_ms.size()), delays_ms.size());
}

ChildCommand build_truth_mix_command(const fs::path& ffmpeg, const std::vector<fs::path>& tracks,
                                     const std::vector<std::uint64_t>& delays_ms, const fs::path& output) {
  ChildCommand cmd{ffmpeg.string(), {"-nostdin", "-v", "error"}};
  for (const auto& t : tracks) {
    cmd.args.push_back("-i");
    cmd.args.push_back(ffmpeg_file_arg(t));
  }
  for (const char* a : {"-filter_complex"}) cmd.args.push_back(a);
  cmd.args.push_back(truth_mix_filter(delays_ms));
  // "[out]" must match the label that ends the filter text. "-f mp4" sets the container whatever
  // the output's name, and "-y" is needed to replace an existing file, since "-nostdin" leaves
  // FFmpeg no way to ask.
  for (const char* a : {"-map", "[out]", "-c:a", "aac", "-b:a", "192k", "-profile:a", "aac_low", "-movflags",
                        "+faststart", "-f", "mp4", "-y"})
    cmd.args.push_back(a);
  cmd.args.push_back(ffmpeg_file_arg(output));
  return cmd;
}

ChildCommand build_truth_track_command(const fs::path& ffmpeg, const fs::path& track, std::uint64_t delay_ms,
                                       double length_s, const fs::path& output) {
  ChildCommand cmd{ffmpeg.string(), {"-nostdin", "-v", "error", "-i", ffmpeg_file_arg(track), "-af"}};
  // The delay comes before the padding, so it counts towards the length: a 10 s track with delay
  // 1500 and length 60 gets 1.5 s of silence in front and 48.5 s behind. Padding only lengthens; a
  // track already past `length_s` is not cut.
  cmd.args.push_back(fmt::format("adelay=delays={}:all=1,apad=whole_dur={:.3f}", delay_ms, length_s));
  for (const char* a : {"-c:a", "aac", "-b:a", "192k", "-profile:a", "aac_low", "-movflags", "+faststart", "-f", "mp4",
                        "-y"})
    cmd.args.push_back(a);
  cmd.args.push_back(ffmpeg_file_arg(output));
  return cmd;
}

}  // namespace corvane::audio::persistence
