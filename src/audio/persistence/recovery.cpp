/*
 * Rebuilds a meeting's mixed audio file by having FFmpeg join the numbered checkpoints in its
 * folder, and holds the helpers for probing, publishing and reporting. recover_from_checkpoints
 * drives the work under the shared lock: list and sort the numbers, probe every file, write the
 * join list, merge into a partial file, then hand that to publish_merged_file. Damage and failed
 * merges come back as verdicts with a status, while a missing FFmpeg and some file-system failures
 * come back as errors. The final name is touched only in the publish step, so a failure before it
 * leaves an existing final file as it was.
 */
#include "audio/persistence/recovery.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "audio/persistence/checkpoints.hpp"
#include "audio/persistence/mp4.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"

namespace corvane::audio::persistence {

namespace {

constexpr const char* kLog = "app_lib::audio::incremental_saver";
constexpr double kSecondsPerCheckpoint = 30.0;
constexpr std::chrono::minutes kProbeTimeout{2};

// Derives the duration from the count at 30 seconds per checkpoint, so 7 checkpoints give 210
// seconds. It is an estimate; no file is measured.
RecoveryResult verdict(std::string status, std::uint32_t count, std::string message,
                       std::optional<std::string> path = std::nullopt) {
  return {std::move(status), count, count * kSecondsPerCheckpoint, std::move(path), std::move(message)};
}

std::string utc_millis_stamp() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  // Appends the milliseconds right behind the seconds, padded to three digits: a remainder of 7 ms
  // ends the stamp in ".007Z".
  std::snprintf(buf + n, sizeof buf - n, ".%03lldZ", static_cast<long long>(ms));
  return buf;
}

// Flushes the directory entry, so that a rename just made in it survives a power loss. Best
// effort: failures are ignored, since the rename has already taken effect.
void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const RecoveryResult& r) {
  j = nlohmann::ordered_json::object();
  j["status"] = r.status;
  j["chunk_count"] = r.chunk_count;
  j["estimated_duration_seconds"] = r.estimated_duration_seconds;
  // Without a path the key is still written, with a null value.
  j["audio_file_path"] = r.audio_file_path ? nlohmann::ordered_json(*r.audio_file_path) : nlohmann::ordered_json();
  j["message"] = r.message;
}

std::mutex& audio_recovery_lock() {
  // Created on first use, which the language makes thread-safe. The mutex is not recursive: a
  // thread already holding it must not call recover_from_checkpoints, which takes it itself.
  static std::mutex mu;
  return mu;
}

bool audio_fails_decode_check(const fs::path& ffmpeg, const fs::path& file) {
  ChildCommand cmd{ffmpeg.string(), {"-nostdin", "-v", "error", "-i", ffmpeg_file_arg(file), "-f", "null", "-"}};
  auto r = run_ffmpeg(cmd, std::nullopt, kProbeTimeout);
  // With "-v error" FFmpeg prints nothing but errors, so any output counts as damage even when the
  // exit code is zero. A run that returns no result counts as a failed check too.
  return !r || !r->exited_ok() || !r->err.empty();
}

Status publish_merged_file(const fs::path& partial, const fs::path& final_file) {
  if (!mp4_duration_seconds(partial))
    return Error::invalid(fmt::format("the merged file {} has no readable MP4 header", partial.string()));
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // pointing at incomplete content.
  if (auto st = sync_file(partial); !st)
    return Error::io(fmt::format("syncing {} failed: {}", partial.string(), st.error().message));
  std::error_code ec;
  // Only an unreadable final file is kept under another name; a readable one is replaced by the
  // rename below.
  if (fs::exists(final_file, ec) && !mp4_duration_seconds(final_file)) {
    fs::path aside = final_file;
    aside += ".unreadable-" + utc_millis_stamp();
    fs::rename(final_file, aside, ec);
    if (ec) return Error::io(fmt::format("moving the unreadable {} aside failed: {}", final_file.string(), ec.message()));
    CV_WARN(kLog, "[RECOVER_AUDIO] moved an unreadable {} aside to {}", redact_path_for_log(final_file),
            redact_path_for_log(aside));
  }
  fs::rename(partial, final_file, ec);
  if (ec) return Error::io(fmt::format("publishing {} failed: {}", final_file.string(), ec.message()));
  sync_dir(final_file.parent_path());
  return ok_status();
}

Result<RecoveryResult> recover_from_checkpoints(const fs::path& meeting_folder, const FfmpegLocator& ffmpeg) {
  std::lock_guard lk(audio_recovery_lock());
  fs::path folder = meeting_folder / kMixedStream.checkpoint_dir;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return verdict("none", 0, "No checkpoint directory found");

  std::vector<std::uint32_t> numbers;
  fs::directory_iterator it(folder, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (auto n = parse_checkpoint_number(it->path().filename().string())) numbers.push_back(*n);
    }
  }
  if (numbers.empty()) return verdict("none", 0, "No checkpoint files found");
  // Directory order is unspecified, and both the gap check and the join rely on ascending numbers.
  std::sort(numbers.begin(), numbers.end());
  auto found = static_cast<std::uint32_t>(numbers.size());
  std::uint32_t max = numbers.back();
  // Numbering starts at 0, so a complete sequence has max + 1 files: 0, 1, 3 gives 3 < 4, a gap.
  // The 64-bit sum keeps the largest possible number from wrapping to 0.
  bool gaps = found < std::uint64_t(max) + 1;
  CV_INFO(kLog, "Found {} checkpoint files (max: {})", found, max);
  if (gaps) CV_WARN(kLog, "Checkpoint sequence has gaps - some chunks may be missing");

  // Looked up after the listing, so a meeting without checkpoints gets "none" even where FFmpeg is
  // absent.
  auto exe = ffmpeg ? ffmpeg() : std::nullopt;
  if (!exe) return Error::unavailable("FFmpeg not found. Please install FFmpeg to recover audio.");

  std::vector<std::size_t> unreadable;
  for (std::size_t i = 0; i < numbers.size(); ++i)
    if (audio_fails_decode_check(*exe, folder / checkpoint_file_name(numbers[i]))) unreadable.push_back(i);

  std::optional<std::uint32_t> dropped;
  // Holds for a single bad file in last position with at least one good file before it: with 4
  // files, index 3 passes and index 1 does not. A lone unreadable checkpoint fails instead.
  if (unreadable.size() == 1 && unreadable[0] + 1 == numbers.size() && numbers.size() >= 2) {
    dropped = numbers.back();
    numbers.pop_back();
    CV_WARN(kLog, "[RECOVER_AUDIO] dropping the unreadable last chunk audio_chunk_{:03}.mp4", *dropped);
  } else if (!unreadable.empty()) {
    std::string names;
    for (auto i : unreadable) names += (names.empty() ? "" : ", ") + checkpoint_file_name(numbers[i]);
    CV_WARN(kLog, "[RECOVER_AUDIO] unreadable checkpoint(s) {}; no merge", names);
    std::uint32_t count = unreadable.size() == numbers.size() ? 0 : found;
    auto v = verdict("failed", count, "Unreadable checkpoint file(s): " + names);
    // Replaces the estimate from the verdict's count, which is 0 when no file is readable: 3
    // unreadable files report count 0 but 90 seconds.
    v.estimated_duration_seconds = found * kSecondsPerCheckpoint;
    return v;
  }
  std::uint32_t recovered = found - (dropped ? 1 : 0);
  fs::path final_file = meeting_folder / kMixedStream.final_file;
  fs::path partial = meeting_folder / (std::string(kMixedStream.final_file) + ".partial");
  fs::path list = folder / kConcatList;

  std::string lines;
  std::optional<fs::path> first;
  for (auto n : numbers) {
    fs::path p = folder / checkpoint_file_name(n);
    if (!fs::exists(p, ec)) continue;
    fs::path canonical = fs::canonical(p, ec);
    if (ec) return Error::io(ec.message());
    if (!first) first = canonical;
    lines += concat_list_line(canonical);
  }
  if (lines.empty()) return verdict("failed", found, "No valid checkpoint files to merge");
  AtomicWriteOptions wo;
  wo.mode = 0600;
  if (auto w = write_file_atomically(list, lines, wo); !w)
    return Error::io(std::string("Failed to write ") + kConcatList + ": " + w.error().message);

  // A partial file a killed run left may still be written by its FFmpeg,
  // which outlives it: this run writes a file of its own.
  fs::remove(partial, ec);
  auto run = run_ffmpeg(merge_command(*exe, list, partial, join_start_skip(*first), true), std::nullopt,
                        join_timeout(numbers.size()));
  if (!run) {
    CV_ERROR(kLog, "Failed to run FFmpeg: {}", run.error().message);
    return verdict("failed", found, "Failed to run FFmpeg: " + run.error().message);
  }
  if (!run->exited_ok()) {
    std::string text = run->err.empty() ? run->status_text() : run->err;
    CV_ERROR(kLog, "FFmpeg recovery failed: {}", redact_for_log(text));
    return verdict("failed", found, "FFmpeg merge failed: " + text);
  }
  if (auto st = publish_merged_file(partial, final_file); !st) {
    CV_ERROR(kLog, "Audio recovery not published: {}", redact_for_log(st.error().message));
    return verdict("failed", found, st.error().message);
  }
  RecoveryResult r;
  // A dropped chunk takes precedence over gaps in the message. In the other two branches nothing
  // was dropped, so `found` equals `recovered`.
  if (dropped) {
    r = verdict("partial", recovered,
                fmt::format("Recovered {} of {} checkpoint files (dropped the unreadable last chunk audio_chunk_{:03}.mp4)",
                            recovered, found, *dropped));
  } else if (gaps) {
    r = verdict("partial", recovered, fmt::format("Recovered {} checkpoint files (some chunks missing)", found));
  } else {
    r = verdict("success", recovered, fmt::format("Successfully recovered {} checkpoint files", found));
  }
  r.audio_file_path = final_file.string();
  CV_INFO(kLog, "Audio recovery successful: {}", r.message);
  return r;
}

}  // namespace corvane::audio::persistence
