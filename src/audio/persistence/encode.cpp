/*
 * Pipes raw mono samples through an FFmpeg child and cuts what comes back into ADTS frames. The
 * caller's thread writes to the child's input while two threads empty its output and its error
 * pipe, so that neither pipe fills up and stalls the encoder. Frames go to the sink straight from
 * the output thread. The mutex guards the error tail and the bad-stream mark, which those threads
 * write and the caller reads. Each way of ending first brings the child to its exit and then joins
 * the threads.
 */
#include "audio/persistence/encode.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "core/child_process.hpp"
#include "core/log.hpp"

namespace corvane::audio::persistence {

namespace {

constexpr const char* kLog = "app_lib::audio::encode";
// Error output kept from a long-running encoder, for log lines.
constexpr std::size_t kStderrTail = 4096;

}  // namespace

// ---------------------------------------------------------------- stream encoder

struct AacStreamEncoder::Impl {
  std::unique_ptr<ChildProcess> child;
  FrameSink sink;
  std::thread reader;     // stdout: ADTS frames to the sink
  std::thread err_drain;  // stderr: kept tail
  mutable std::mutex mu;
  std::string err_tail;  // guarded by mu
  bool bad_stream = false;  // guarded by mu: stdout held bytes that are not ADTS

  // `pending` outlives each read because a read can end in the middle of a frame. Frames cut
  // before bad bytes turned up still reach the sink, as the result is looked at after they are
  // handed over. The sink runs without `mu` held, so it may call `stderr_tail`.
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
      // Drops the oldest bytes: 4000 kept plus 500 new make 4500, so the first 404 go and 4096
      // stay.
      if (err_tail.size() > kStderrTail) err_tail.erase(0, err_tail.size() - kStderrTail);
    }
  }
  // Must not run on the reader thread, so a sink may not call `finish` or `abort` or destroy the
  // encoder: the thread would be joining itself.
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
  // The threads take the Impl's address, which stays the same when `enc` is moved to the caller.
  // Child and sink are set before the threads start, since both are used there without a lock.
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
  // End of input is what makes FFmpeg write its last frames and exit; without it the wait below
  // would run out.
  impl_->child->close_stdin();
  auto status = impl_->child->wait_for(timeout);
  if (!status) {
    impl_->child->kill();
    impl_->join();
    return Error::timed_out("FFmpeg did not finish the stream within " + std::to_string(timeout.count()) + " ms");
  }
  // The child's exit does not mean its output has been read: the pipe may still hold frames.
  // Joining delivers them to the sink and settles `bad_stream` before it is checked.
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
