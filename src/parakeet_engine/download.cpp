// ParakeetEngine::download_model: fetches a model's files into its folder,
// resumable file by file (Range requests), with throttled progress, a
// cooperative cancel checked at every chunk, a stall limit and a final file
// check. Runs on the caller's thread (a command task); holds no engine lock
// across a network or file wait.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "parakeet_engine/engine.hpp"

namespace corvane::parakeet_engine {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "app_lib::parakeet_engine::parakeet_engine";
constexpr double kMiB = 1'048'576.0;
constexpr std::size_t kWriteBuffer = 8 * 1024 * 1024;
constexpr double kCompleteShare = 0.99;  // a file this close to its expected size is not fetched again
constexpr double kReportEvery = 0.5;     // seconds between progress reports while data flows
constexpr const char* kDataFile = "encoder-model.onnx.data";
constexpr std::uint8_t kBelowComplete = 99;  // the highest percent before the final report

using Clock = std::chrono::steady_clock;

struct FileSpec {
  std::string_view name;
  std::uint64_t expected;
};

std::vector<FileSpec> files_for(ModelQuantization q, bool v2) {
  if (q == ModelQuantization::Int8)
    return {{"encoder-model.int8.onnx", 652'000'000},
            {"decoder_joint-model.int8.onnx", v2 ? 9'000'000u : 18'200'000u},
            {"nemo128.onnx", 140'000},
            {"vocab.txt", v2 ? 9'380u : 93'900u}};
  return {{"encoder-model.onnx", 41'770'866},
          {kDataFile, 2'435'420'160},
          {"decoder_joint-model.onnx", 72'520'893},
          {"nemo128.onnx", 140'000},
          {"vocab.txt", 93'900}};
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A file written through a large buffer; the descriptor is close-on-exec.
class BufferedFile {
 public:
  ~BufferedFile() { close(); }
  bool open(const fs::path& p, bool append) {
    fd_ = ::open(p.c_str(), O_WRONLY | O_CLOEXEC | (append ? O_APPEND : (O_CREAT | O_TRUNC)), 0600);
    if (fd_ >= 0) buf_.reserve(kWriteBuffer);
    return fd_ >= 0;
  }
  bool write(std::string_view data) {
    if (buf_.size() + data.size() > kWriteBuffer && !flush()) return false;
    if (data.size() >= kWriteBuffer) return write_all(data);
    buf_.append(data);
    return true;
  }
  bool flush() {
    const bool ok = write_all(buf_);
    buf_.clear();
    return ok;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

fs::path part_path(const fs::path& p) { return fs::path(p.string() + ".part"); }

std::uint64_t file_length(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

Status ParakeetEngine::download_model(const std::string& name, const DownloadProgressCallback& progress) {
  CV_INFO(kLog, "Starting download for Parakeet model: {}", name);
  {
    std::unique_lock lk(active_mu_);
    if (active_downloads_.contains(name)) {
      CV_WARN(kLog, "Download already in progress for Parakeet model: {}", name);
      return Error::conflict(fmt::format("Download already in progress for model: {}", name));
    }
    active_downloads_.insert(name);
  }
  {
    // A cancel left over from an earlier download of this model must not stop
    // this one. A cancel naming another model stays: that model's running
    // download has yet to see it.
    std::unique_lock lk(cancel_mu_);
    cancel_marks_.erase(name);
  }
  const auto info = row(name);
  if (!info) {
    forget_download(name);
    return Error::not_found(fmt::format("Model {} not found", name));
  }
  set_status(name, ModelStatus{ModelStatus::Kind::Downloading, 0});
  auto fail = [&](Error e) {
    reset_download_state(name);
    return e;
  };

  const bool v2 = name.find("-v2-") != std::string::npos;
  const std::string& primary = v2 ? options_.sources.v2_hub : options_.sources.mirror;
  const auto files = files_for(info->quantization, v2);
  const fs::path folder = info->path;
  std::error_code ec;
  if (auto made = create_private_dirs(folder); !made)
    return fail(Error::io(fmt::format("Failed to create model directory: {}", made.error().message)));
  auto client = HttpClient::create(std::chrono::duration_cast<std::chrono::milliseconds>(options_.request_limit));
  if (!client) return fail(Error::failed(fmt::format("Failed to create HTTP client: {}", client.error().message)));

  std::uint64_t total = 0;
  std::uint64_t already = 0;
  for (const auto& f : files) {
    total += f.expected;
    // A file counts once: under its real name when complete, else its partial body.
    std::uint64_t have = 0;
    if (path_exists(folder / f.name)) have = file_length(folder / f.name);
    else if (path_exists(part_path(folder / f.name))) have = file_length(part_path(folder / f.name));
    already += std::min(have, f.expected);
  }
  std::uint64_t downloaded = already;
  std::uint64_t since_last = 0;
  std::uint8_t last_percent = 0;
  const auto start = Clock::now();
  auto last_report = start;
  auto percent_of = [&](std::uint64_t x) {
    return static_cast<std::uint8_t>(std::min(100.0, static_cast<double>(x) / static_cast<double>(total) * 100.0));
  };
  auto report = [&](std::uint64_t bytes, double speed, std::uint8_t percent) {
    if (!progress) return;
    progress(ParakeetDownloadProgress{bytes, total, static_cast<double>(bytes) / kMiB,
                                      static_cast<double>(total) / kMiB, speed, percent});
  };
  auto overall_speed = [&] {
    const double secs = seconds(Clock::now() - start);
    const double fresh = downloaded > already ? static_cast<double>(downloaded - already) : 0.0;
    return secs > 0 ? fresh / kMiB / secs : 0.0;
  };
  CV_INFO(kLog, "Starting weighted download for {} files, total size: {:.2f} MB (already downloaded: {:.2f} MB)",
          files.size(), static_cast<double>(total) / kMiB, static_cast<double>(already) / kMiB);
  // 100 is said once, by the last report: files already on disk may count
  // the whole model before a byte moved.
  report(downloaded, 0.0, std::min<std::uint8_t>(percent_of(downloaded), kBelowComplete));

  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    const std::string file(f.name);
    const bool hub_only = v2 || f.name == kDataFile;
    std::string url = (f.name == kDataFile ? options_.sources.v3_hub : primary) + "/" + file;
    const fs::path final_path = folder / f.name;
    // The body goes to a temporary name; the file gets its real name only
    // once its body arrived whole, so a folder never holds a cut file under
    // a name the loader reads.
    const fs::path target = part_path(final_path);
    const auto threshold = static_cast<std::uint64_t>(static_cast<double>(f.expected) * kCompleteShare);
    if (path_exists(final_path)) {
      const std::uint64_t have = file_length(final_path);
      if (have >= threshold) {
        CV_INFO(kLog, "Skipping complete file: {} ({:.2f} MB, expected: {:.2f} MB)", file,
                static_cast<double>(have) / kMiB, static_cast<double>(f.expected) / kMiB);
        continue;
      }
      // A short file under the real name (left by an older version): continue it as the partial file.
      if (path_exists(target)) {
        downloaded -= std::min(downloaded, std::min(have, f.expected));
        downloaded += std::min(file_length(target), f.expected);
        fs::remove(final_path, ec);
      } else {
        fs::rename(final_path, target, ec);
      }
    }
    const std::uint64_t existing = path_exists(target) ? file_length(target) : 0;
    CV_INFO(kLog, "Downloading file {}/{}: {} (resuming from {} bytes)", i + 1, files.size(), file, existing);

    // One attempt at the file: the reply's status decides how the body is written.
    struct Attempt {
      bool responded = false;
      long status = 0;
      bool stalled = false;
      bool cancelled = false;
      bool over_limit = false;
      std::optional<Error> write_error;
    };
    std::uint64_t file_total = 0;
    std::uint64_t file_written = 0;
    bool length_known = false;  // the reply announced its body's length
    BufferedFile out;
    bool deducted = false;

    auto attempt = [&](std::uint64_t range_from, bool announce_fresh) -> std::pair<Attempt, Result<long>> {
      Attempt a;
      HttpRequest req;
      req.url = url;
      req.headers.emplace_back("Accept", "*/*");
      if (range_from > 0) {
        req.headers.emplace_back("Range", fmt::format("bytes={}-", range_from));
        CV_INFO(kLog, "Resuming download from byte {}", range_from);
      }
      auto last_data = Clock::now();
      const auto request_start = last_data;
      HttpStreamHandlers h;
      h.on_response = [&](long status, const auto&, std::optional<std::uint64_t> length) {
        a.responded = true;
        a.status = status;
        length_known = length.has_value();
        if (status == 206 && range_from > 0) {
          const std::uint64_t remaining = length.value_or(0);
          CV_INFO(kLog, "Server supports resume, remaining: {} bytes", remaining);
          file_total = range_from + remaining;
          if (!out.open(target, true)) {
            a.write_error = Error::io(fmt::format("Failed to open file for resume {}: {}", file, std::strerror(errno)));
            return false;
          }
          file_written = range_from;
          return true;
        }
        if (status >= 200 && status < 300) {
          if (range_from > 0 && announce_fresh) {
            CV_WARN(kLog, "Server doesn't support resume for {}, starting fresh download", file);
          }
          if (range_from > 0 && !deducted) {
            downloaded -= std::min(downloaded, range_from);
            deducted = true;
          }
          file_total = length.value_or(0);
          if (!out.open(target, false)) {
            a.write_error = Error::io(fmt::format("Failed to create file {}: {}", file, std::strerror(errno)));
            return false;
          }
          file_written = 0;
          return true;
        }
        return false;  // the status is handled after the transfer
      };
      h.on_data = [&](std::string_view piece) {
        last_data = Clock::now();
        if (!out.write(piece)) {
          a.write_error = Error::io(fmt::format("Failed to write chunk to file: {}", std::strerror(errno)));
          return false;
        }
        file_written += piece.size();
        downloaded += piece.size();
        since_last += piece.size();
        const auto now = Clock::now();
        const auto percent_now = static_cast<std::uint8_t>(
            std::min(static_cast<double>(downloaded) / static_cast<double>(total) * 100.0, double{kBelowComplete}));
        const double elapsed = seconds(now - last_report);
        if (elapsed < kReportEvery && percent_now <= last_percent && file_written < file_total) return true;
        const double speed = elapsed >= 0.1 ? static_cast<double>(since_last) / kMiB / elapsed : overall_speed();
        last_percent = percent_now;
        last_report = now;
        since_last = 0;
        report(downloaded, speed, percent_now);
        set_download_progress(name, percent_now);
        return true;
      };
      // Asked at every chunk and about once a second while waiting.
      h.cancelled = [&] {
        if (cancel_requested(name)) {
          a.cancelled = true;
          return true;
        }
        const auto now = Clock::now();
        if (now - last_data >= options_.stall) {
          a.stalled = true;
          return true;
        }
        if (now - request_start >= options_.request_limit) {
          a.over_limit = true;
          return true;
        }
        return false;
      };
      HttpStreamLimits limits;
      limits.connect = options_.connect;
      // The stall is judged above, to the caller's precision; the client's own limit only backs it up.
      limits.stall = std::chrono::duration_cast<std::chrono::seconds>(options_.stall) + std::chrono::seconds(5);
      auto r = (*client)->stream(req, h, limits);
      return {std::move(a), std::move(r)};
    };

    auto [a, r] = attempt(existing, true);
    // No reply at all (and no cancel): the hub stands in for the mirror once.
    if (!r && !a.responded && !a.cancelled && !a.stalled && !a.over_limit) {
      if (hub_only) return fail(Error::unavailable(fmt::format("Failed to start download for {}: {}", file, r.error().message)));
      CV_WARN(kLog, "CDN download failed for {}: {}. Trying HuggingFace fallback...", file, r.error().message);
      const std::string first_error = r.error().message;
      url = options_.sources.v3_hub + "/" + file;
      std::tie(a, r) = attempt(existing, true);
      if (!r && !a.responded && !a.cancelled && !a.stalled && !a.over_limit)
        return fail(Error::unavailable(fmt::format("Failed to download {} from both CDN and HuggingFace: CDN={}, HF={}",
                                                   file, first_error, r.error().message)));
    }
    if (a.responded && a.status == 416) {
      CV_WARN(kLog, "Server returned 416 Range Not Satisfiable for {}", file);
      CV_WARN(kLog, "File {} incomplete ({}/{} bytes). Deleting and retrying.", file, existing, f.expected);
      fs::remove(target, ec);
      if (ec) return fail(Error::io(fmt::format("Failed to delete incomplete file {}: {}", file, ec.message())));
      downloaded -= std::min(downloaded, existing);
      deducted = true;
      CV_INFO(kLog, "Retrying {} without resume", file);
      std::tie(a, r) = attempt(0, false);
      if (!r && !a.responded && !a.cancelled && !a.stalled && !a.over_limit)
        return fail(Error::unavailable(fmt::format("Retry failed for {}: {}", file, r.error().message)));
      if (a.responded && (a.status < 200 || a.status >= 300))
        return fail(Error::failed(fmt::format("Retry failed for {} with status: {}", file, http_status_line(a.status))));
    } else if (a.responded && (a.status < 200 || a.status >= 300)) {
      return fail(Error::failed(fmt::format("Download failed for {} with status: {}", file, http_status_line(a.status))));
    }
    if (a.write_error) {
      out.close();
      return fail(*a.write_error);
    }
    if (a.cancelled) {
      CV_INFO(kLog, "Download cancelled for {}", name);
      (void)out.flush();
      out.close();
      forget_download(name);
      return Error::cancelled("Download cancelled by user");
    }
    if (a.stalled) {
      CV_WARN(kLog, "Download timeout for {}: no data received for {} seconds", name,
              std::chrono::duration_cast<std::chrono::seconds>(options_.stall).count());
      (void)out.flush();
      out.close();
      // Only a partial file on disk lets the next attempt resume.
      if (path_exists(target) && file_length(target) > 0)
        return fail(Error::timed_out(
            "Download timeout - No data received for 10 seconds. Partial file saved; retry will resume from where it "
            "left off."));
      fs::remove(target, ec);
      return fail(Error::timed_out(
          "Download timeout - No data received for 10 seconds. Nothing was saved; retry will start the file again."));
    }
    if (!r || a.over_limit) {
      const Error e = a.over_limit ? Error::timed_out("the request ran past its time limit") : r.error();
      CV_ERROR(kLog, "Download error for {}: {}", name, e.message);
      (void)out.flush();
      out.close();
      const char* kind = e.is(ErrorKind::TimedOut)      ? "Connection timeout - Check your internet"
                         : e.is(ErrorKind::Unavailable) ? "Connection failed - Check your internet"
                         : e.is(ErrorKind::Io)          ? "Stream interrupted - Network unstable"
                                                        : "Download error";
      return fail(Error{e.kind, fmt::format("{}: {}", kind, e.message)});
    }
    if (!out.flush()) {
      out.close();
      return fail(Error::io(fmt::format("Failed to flush file {}: {}", file, std::strerror(errno))));
    }
    out.close();
    // A body without an announced length ends when the connection closes,
    // also when the server or a proxy gave up early: a file short of its
    // expected size stays partial, for the next attempt to resume.
    if (!length_known && file_written < threshold) {
      const std::string why = fmt::format("{} ended after {} of about {} bytes", file, file_written, f.expected);
      CV_ERROR(kLog, "Download error for {}: {}", name, why);
      return fail(Error::io("Stream interrupted - Network unstable: " + why));
    }
    fs::rename(target, final_path, ec);
    if (ec) return fail(Error::io(fmt::format("Failed to move {} into place: {}", file, ec.message())));
    CV_INFO(kLog, "Completed download: {} ({:.2f} MB, overall progress: {:.1f}%)", file,
            static_cast<double>(file_written) / kMiB, static_cast<double>(downloaded) / static_cast<double>(total) * 100.0);
  }

  report(total, overall_speed(), 100);
  if (auto valid = validate_model_files(folder, options_.min_sizes); !valid) {
    CV_ERROR(kLog, "Post-download validation failed for {}: {}", name, valid.error().message);
    return fail(Error::invalid(fmt::format("Download completed but validation failed: {}", valid.error().message)));
  }
  {
    std::unique_lock lk(table_mu_);
    if (auto it = table_.find(name); it != table_.end()) {
      it->second.status = ModelStatus{ModelStatus::Kind::Available};
      it->second.path = folder;
    }
  }
  forget_download(name);
  {
    std::unique_lock lk(cancel_mu_);
    cancel_marks_.erase(name);
  }
  CV_INFO(kLog, "Download completed for Parakeet model: {}", name);
  return ok_status();
}

}  // namespace corvane::parakeet_engine
