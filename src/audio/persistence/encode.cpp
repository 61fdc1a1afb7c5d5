#include "audio/persistence/encode.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "core/child_process.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"

namespace corvane::audio::persistence {

namespace {

constexpr const char* kLog = "app_lib::audio::encode";
// A one-shot encode gets this long plus one second per second of audio
// (FFmpeg encodes many times faster than that).
constexpr std::chrono::seconds kEncodeBaseTimeout{60};
// Error output kept from a long-running encoder, for log lines.
constexpr std::size_t kStderrTail = 4096;

}  // namespace

std::vector<std::string> encode_arguments(std::uint32_t sample_rate, std::uint16_t channels, const std::string& output) {
  return {"-y",  "-f",  "f32le",      "-ar",     std::to_string(sample_rate), "-ac", std::to_string(channels),
          "-i",  "pipe:0", "-c:a",    "aac",     "-b:a",  "192k", "-profile:a", "aac_low", "-movflags",
          "+faststart", "-f", "mp4",  output};
}

Status encode_pcm_to_mp4(std::string_view bytes, std::uint32_t sample_rate, std::uint16_t channels,
                         const std::filesystem::path& output, const FfmpegLocator& ffmpeg) {
  CV_DEBUG(kLog, "Starting FFmpeg process for {} bytes of audio data", bytes.size());
  if (bytes.empty()) return Error::invalid("No audio data provided for encoding");
  auto exe = ffmpeg ? ffmpeg() : std::nullopt;
  if (!exe) return Error::unavailable("FFmpeg not found. Please install FFmpeg to save recordings.");
  CV_DEBUG(kLog, "Using FFmpeg at: {}", redact_path_for_log(*exe));

  ChildCommand cmd{exe->string(), encode_arguments(sample_rate, channels, ffmpeg_file_arg(output))};
  CV_DEBUG(kLog, "FFmpeg command: {}", redact_for_log(describe_command(cmd)));

  double seconds = sample_rate && channels ? static_cast<double>(bytes.size()) / 4.0 / channels / sample_rate : 0.0;
  auto timeout = kEncodeBaseTimeout + std::chrono::seconds(static_cast<std::int64_t>(seconds));
  auto run = run_ffmpeg(cmd, bytes, timeout);
  if (!run) {
    return Error::io(fmt::format("Failed to spawn FFmpeg at {}: {}", exe->string(), run.error().message));
  }
  CV_DEBUG(kLog, "FFmpeg process spawned");
  CV_DEBUG(kLog, "Dropping stdin");
  CV_DEBUG(kLog, "Waiting for FFmpeg process to exit");
  const ChildResult& r = *run;
  if (r.timed_out || r.cancelled) {
    CV_ERROR(kLog, "FFmpeg stderr: {}", redact_for_log(r.err));
    return Error::timed_out("Failed to wait for FFmpeg process: " + r.status_text());
  }
  std::string status = r.status_text();
  CV_DEBUG(kLog, "FFmpeg process exited with status: {}", status);
  CV_DEBUG(kLog, "FFmpeg stdout: {}", redact_for_log(r.out));
  CV_DEBUG(kLog, "FFmpeg stderr: {}", redact_for_log(r.err));
  if (r.write_error) {
    CV_ERROR(kLog, "Writing audio to FFmpeg failed: {} (FFmpeg status: {})", *r.write_error, status);
    CV_ERROR(kLog, "FFmpeg stderr: {}", redact_for_log(r.err));
    return Error::io("Writing audio to FFmpeg failed: " + *r.write_error);
  }
  if (r.exit_code != 0) {
    CV_ERROR(kLog, "FFmpeg process failed with status: {}", status);
    CV_ERROR(kLog, "FFmpeg stderr: {}", redact_for_log(r.err));
    return Error::failed("FFmpeg process failed with status: " + status);
  }
  std::error_code ec;
  auto size = std::filesystem::file_size(output, ec);
  if (ec) {
    CV_ERROR(kLog, "FFmpeg stderr: {}", redact_for_log(r.err));
    return Error::io(fmt::format("FFmpeg reported success but the output {} is missing: {}", output.string(),
                                 ec.message()));
  }
  if (size < kMinEncodedBytes) {
    CV_ERROR(kLog, "FFmpeg stderr: {}", redact_for_log(r.err));
    return Error::io(fmt::format(
        "FFmpeg reported success but the output {} is only {} bytes (expected at least {}); the audio was not saved",
        output.string(), size, kMinEncodedBytes));
  }
  return ok_status();
}

// ---------------------------------------------------------------- stream encoder

struct AacStreamEncoder::Impl {
  std::unique_ptr<ChildProcess> child;
  FrameSink sink;
  std::thread reader;     // stdout: ADTS frames to the sink
  std::thread err_drain;  // stderr: kept tail
  mutable std::mutex mu;
  std::string err_tail;  // guarded by mu
  bool bad_stream = false;  // guarded by mu: stdout held bytes that are not ADTS

  void read_frames() {
    std::string pending;
    std::vector<AdtsFrame> frames;
    char buf[16384];
    int fd = child->stdout_fd();
    for (;;) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      pending.append(buf, static_cast<std::size_t>(r));
      frames.clear();
      bool ok = take_adts_frames(pending, frames);
      for (auto& f : frames) sink(std::move(f));
      if (!ok) {
        std::lock_guard lk(mu);
        bad_stream = true;
        break;
      }
    }
  }
  void drain_errors() {
    char buf[4096];
    int fd = child->stderr_fd();
    for (;;) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      std::lock_guard lk(mu);
      err_tail.append(buf, static_cast<std::size_t>(r));
      if (err_tail.size() > kStderrTail) err_tail.erase(0, err_tail.size() - kStderrTail);
    }
  }
  void join() {
    if (reader.joinable()) reader.join();
    if (err_drain.joinable()) err_drain.join();
  }
};

AacStreamEncoder::AacStreamEncoder() : impl_(std::make_unique<Impl>()) {}

AacStreamEncoder::~AacStreamEncoder() {
  // Killing FFmpeg closes its pipes, which ends both threads.
  if (impl_->child) impl_->child->kill();
  impl_->join();
}

Result<std::unique_ptr<AacStreamEncoder>> AacStreamEncoder::start(const std::filesystem::path& ffmpeg,
                                                                  std::uint32_t sample_rate, FrameSink sink) {
  ChildCommand cmd{ffmpeg.string(),
                   {"-hide_banner", "-loglevel", "error", "-f", "f32le", "-ar", std::to_string(sample_rate), "-ac", "1",
                    "-i", "pipe:0", "-c:a", "aac", "-b:a", "192k", "-profile:a", "aac_low", "-flush_packets", "1",
                    "-f", "adts", "pipe:1"}};
  ChildProcess::Options opts;
  opts.nice = kFfmpegNice;
  auto child = ChildProcess::spawn(cmd, opts);
  if (!child) return Error::io(fmt::format("Failed to spawn FFmpeg at {}: {}", ffmpeg.string(), child.error().message));
  std::unique_ptr<AacStreamEncoder> enc(new AacStreamEncoder());
  enc->impl_->child = std::move(*child);
  enc->impl_->sink = std::move(sink);
  Impl* impl = enc->impl_.get();
  enc->impl_->reader = std::thread([impl] { impl->read_frames(); });
  enc->impl_->err_drain = std::thread([impl] { impl->drain_errors(); });
  return enc;
}

Status AacStreamEncoder::feed(std::span<const float> samples, std::chrono::milliseconds stall) {
  static_assert(sizeof(float) == 4, "f32le input");
  std::string_view bytes(reinterpret_cast<const char*>(samples.data()), samples.size_bytes());
  auto st = impl_->child->write_stdin(bytes, stall);
  if (!st) {
    impl_->child->kill();
    return st;
  }
  return ok_status();
}

Status AacStreamEncoder::finish(std::chrono::milliseconds timeout) {
  impl_->child->close_stdin();
  auto status = impl_->child->wait_for(timeout);
  if (!status) {
    impl_->child->kill();
    impl_->join();
    return Error::timed_out("FFmpeg did not finish the stream within " + std::to_string(timeout.count()) + " ms");
  }
  impl_->join();
  ChildResult r;
  decode_wait_status(*status, r);
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->bad_stream) return Error::failed("FFmpeg wrote output that is not ADTS");
  }
  if (r.exit_code != 0) return Error::failed("FFmpeg process failed with status: " + r.status_text());
  return ok_status();
}

void AacStreamEncoder::abort() {
  impl_->child->kill();
  impl_->join();
}

void AacStreamEncoder::kill_async() const { impl_->child->signal_kill(); }

int AacStreamEncoder::pid() const { return impl_->child->pid(); }

std::string AacStreamEncoder::stderr_tail() const {
  std::lock_guard lk(impl_->mu);
  return impl_->err_tail;
}

}  // namespace corvane::audio::persistence
