/*
 * Keeps a job's samples in an unnamed file behind a memory buffer, and sweeps leftover files out
 * of the spill folder. Samples pass from append into the buffer and reach the file by flush, which
 * append calls only when the buffer is full. The writer must therefore call flush itself after the
 * last append, or the tail stays unreadable.
 */
#include "audio/capture/spill.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/log.hpp"
#include "core/redact.hpp"

namespace corvane::audio::capture {

namespace fs = std::filesystem;

namespace {
constexpr const char* kLog = "app_lib::audio::spill";
}  // namespace

fs::path jobs_spill_dir(const fs::path& app_data_dir) { return app_data_dir / "jobs-spill"; }

void cleanup_spill_files(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    CV_WARN(kLog, "Failed to read spill dir {} for sweep: {}", redact_path_for_log(dir), ec.message());
    return;
  }
  std::size_t removed = 0;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Errors on one entry go here and not into ec, which the loop condition tests: a file that
    // cannot be removed is logged and the sweep goes on.
    std::error_code e;
    // Folders stay, with whatever they hold; a link is removed, not followed.
    if (it->symlink_status(e).type() == fs::file_type::directory || e) continue;
    // A file that has vanished in the meantime gives false without an error, so it is neither
    // counted nor logged.
    if (fs::remove(it->path(), e)) {
      ++removed;
    } else if (e) {
      CV_WARN(kLog, "Failed to remove orphan spill {}: {}", redact_path_for_log(it->path()), e.message());
    }
  }
  if (removed > 0) CV_INFO(kLog, "Swept {} orphaned spill file(s) from {}", removed, redact_path_for_log(dir));
}

// ---- SampleScratch ----

namespace {
constexpr std::size_t kScratchBuffer = 1 << 18;  // samples written at once (1 MiB)
}  // namespace

Result<std::unique_ptr<SampleScratch>> SampleScratch::create(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::io("cannot create " + dir.string() + ": " + ec.message());
  fs::permissions(dir, fs::perms::owner_all, ec);
  // mkostemp writes the chosen name over the X's in place, so the template has to be a modifiable
  // string.
  std::string tmpl = (dir / "scratch-XXXXXX").string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Error::io("cannot create a scratch file in " + dir.string() + ": " + std::strerror(errno));
  ::unlink(tmpl.c_str());
  std::unique_ptr<SampleScratch> s(new SampleScratch(fd));
  s->pending_.reserve(kScratchBuffer);
  return s;
}

SampleScratch::~SampleScratch() {
  if (fd_ >= 0) ::close(fd_);
}

Status SampleScratch::append(std::span<const float> samples) {
  while (!samples.empty()) {
    // Takes no more than the buffer has room for. With 262,000 samples buffered, a block of 300
    // goes in as 144, a flush, then 156. After a failed flush the buffer is still full, so the
    // next append takes 0 samples and retries the write first.
    const std::size_t n = std::min(samples.size(), kScratchBuffer - pending_.size());
    pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
    samples = samples.subspan(n);
    if (pending_.size() == kScratchBuffer) CORVANE_CHECK(flush());
  }
  return ok_status();
}

Status SampleScratch::flush() {
  const auto* p = reinterpret_cast<const char*>(pending_.data());
  std::size_t left = pending_.size() * sizeof(float);
  off_t at = static_cast<off_t>(written_ * sizeof(float));
  while (left > 0) {
    const ssize_t w = ::pwrite(fd_, p, left, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return Error::io(std::string("cannot write the scratch audio: ") + std::strerror(errno));
    p += w;
    at += w;
    left -= static_cast<std::size_t>(w);
  }
  // Moves on only once every byte is out. A failure midway leaves the count and the buffer as they
  // were, so a repeated flush writes the same samples at the same offset.
  written_ += pending_.size();
  pending_.clear();
  return ok_status();
}

Status SampleScratch::read(std::uint64_t first, std::span<float> out) const {
  // The first test keeps the subtraction from wrapping, and no sum is formed that could overflow.
  // With 1,000 samples written, reading 100 from 900 passes and 101 is refused.
  if (first > written_ || out.size() > written_ - first)
    return Error::invalid("scratch audio read past its end");
  auto* p = reinterpret_cast<char*>(out.data());
  std::size_t left = out.size() * sizeof(float);
  off_t at = static_cast<off_t>(first * sizeof(float));
  while (left > 0) {
    const ssize_t r = ::pread(fd_, p, left, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Error::io(std::string("cannot read the scratch audio: ") + std::strerror(errno));
    p += r;
    at += r;
    left -= static_cast<std::size_t>(r);
  }
  return ok_status();
}

Result<std::vector<float>> SampleScratch::read(std::uint64_t first, std::uint64_t count) const {
  std::vector<float> out(static_cast<std::size_t>(count));
  CORVANE_CHECK(read(first, std::span<float>(out)));
  return out;
}

}  // namespace corvane::audio::capture
