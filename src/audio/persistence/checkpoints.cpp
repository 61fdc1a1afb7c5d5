/*
 * Names, measures and joins the numbered checkpoint files of a stream, leaving the media work to
 * ffmpeg and the MP4 readers. A join reads a list file whose entries concat_list_line formats;
 * join_start_skip and join_timeout supply the two figures merge_checkpoints takes, and
 * merge_command builds the arguments it runs. The list has to exist before the merge, and flushing
 * the result with sync_file is a separate step that the merge does not take itself.
 */
#include "audio/persistence/checkpoints.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "audio/persistence/ffmpeg.hpp"
#include "audio/persistence/mp4.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"

namespace corvane::audio::persistence {

namespace {
constexpr const char* kLog = "app_lib::audio::incremental_saver";
constexpr std::string_view kPrefix = "audio_chunk_";
constexpr std::string_view kSuffix = ".mp4";
constexpr std::chrono::seconds kJoinBaseTimeout{120};
constexpr std::chrono::milliseconds kJoinPerCheckpoint{1000};
}  // namespace

std::uint8_t ledger_channel_for(std::string_view final_file) {
  for (const auto& s : kSavedStreams)
    if (s.final_file == final_file) return s.ledger_channel;
  return 255;
}

std::string checkpoint_file_name(std::uint32_t n) { return fmt::format("audio_chunk_{:03}.mp4", n); }

std::optional<std::uint32_t> parse_checkpoint_number(std::string_view name) {
  // The length test comes first so that prefix and suffix cannot overlap and the size subtractions
  // cannot wrap around.
  if (name.size() < kPrefix.size() + kSuffix.size() || name.substr(0, kPrefix.size()) != kPrefix ||
      name.substr(name.size() - kSuffix.size()) != kSuffix)
    return std::nullopt;
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // One plus is dropped by hand because from_chars accepts none: "+7" gives 7, while "++7" fails
  // the digit check.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Refuses numbers beyond 32 bits: 4294967295 is kept, 4294967296 is out of range.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::string concat_list_line(const fs::path& path) {
  std::string quoted;
  for (char c : path.string()) {
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and reopens it: it's becomes it'\''s.
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return "file '" + quoted + "'\n";
}

std::optional<double> checkpoints_duration_seconds(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  double total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!parse_checkpoint_number(it->path().filename().string())) continue;
    auto d = mp4_duration_seconds(it->path());
    // One checkpoint without a duration voids the sum, since a partial total would pass for the
    // full length.
    if (!d) return std::nullopt;
    total += *d;
  }
  return total;
}

ChildCommand merge_command(const fs::path& ffmpeg, const fs::path& list, const fs::path& output,
                           double start_skip_seconds, bool force_mp4) {
  ChildCommand cmd{ffmpeg.string(), {"-nostdin", "-f", "concat", "-safe", "0", "-i", ffmpeg_file_arg(list), "-c", "copy"}};
  // The concat input starts every file at its first stored sample, so the
  // hidden encoder priming of the first checkpoint would play; shifting the
  // output by it makes the output's edit list hide it again.
  if (start_skip_seconds > 0) {
    // Stands after the input so that ffmpeg applies it to the output; a skip of 0.0426667 is
    // passed as -0.042667.
    cmd.args.push_back("-output_ts_offset");
    cmd.args.push_back(fmt::format("-{:.6f}", start_skip_seconds));
  }
  // Names the container for an output whose extension does not tell ffmpeg; merge_checkpoints
  // passes false and so relies on the extension.
  if (force_mp4) {
    cmd.args.push_back("-f");
    cmd.args.push_back("mp4");
  }
  cmd.args.push_back("-y");
  cmd.args.push_back(ffmpeg_file_arg(output));
  return cmd;
}

double join_start_skip(const fs::path& first_checkpoint) {
  return mp4_edit_start_seconds(first_checkpoint).value_or(0.0);
}

std::chrono::milliseconds join_timeout(std::size_t count) {
  // 30 checkpoints get 120 s + 30 s = 150 s.
  return kJoinBaseTimeout + kJoinPerCheckpoint * static_cast<long>(count);
}

Status merge_checkpoints(const fs::path& ffmpeg, const fs::path& list, const fs::path& output,
                         double start_skip_seconds, std::chrono::milliseconds timeout) {
  auto run = run_ffmpeg(merge_command(ffmpeg, list, output, start_skip_seconds, false), std::nullopt, timeout);
  if (!run) return run.error();
  if (!run->exited_ok()) {
    std::string err = run->err.empty() ? run->status_text() : run->err;
    CV_ERROR(kLog, "FFmpeg merge failed: {}", redact_for_log(err));
    return Error::failed("FFmpeg concat failed: " + err);
  }
  std::error_code ec;
  if (!fs::exists(output, ec)) return Error::io("Merged audio file was not created: " + output.string());
  return ok_status();
}

Status sync_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Error::io(std::strerror(errno));
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int e = errno;
  ::close(fd);
  if (rc != 0) return Error::io(std::strerror(e));
  return ok_status();
}

}  // namespace corvane::audio::persistence
