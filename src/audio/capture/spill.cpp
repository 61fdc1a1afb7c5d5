#include "audio/capture/spill.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"

namespace corvane::audio::capture {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "app_lib::audio::spill";
constexpr double kBytesPerMb = 1024.0 * 1024.0;
// The file holds the samples' bytes as they are in memory.
static_assert(std::endian::native == std::endian::little, "spill files are little-endian 32-bit floats");

// A random version-4 UUID, 36 lower-case characters.
Result<std::string> uuid_v4() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::failed(std::string("no random bytes: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0x0f]);
  }
  return s;
}

}  // namespace

fs::path jobs_spill_dir(const fs::path& app_data_dir) { return app_data_dir / "jobs-spill"; }

DecodedSpill::DecodedSpill(DecodedAudio decoded)
    : sample_count_(decoded.samples.size()),
      duration_secs_(decoded.duration_secs),
      sample_rate_(decoded.sample_rate),
      channels_(decoded.channels) {
  in_memory_ = std::make_shared<const DecodedAudio>(std::move(decoded));
}

DecodedSpill::DecodedSpill(DecodedSpill&& o) noexcept
    : in_memory_(std::move(o.in_memory_)),
      spill_path_(std::move(o.spill_path_)),
      sample_count_(o.sample_count_),
      duration_secs_(o.duration_secs_),
      sample_rate_(o.sample_rate_),
      channels_(o.channels_) {
  o.spill_path_.reset();
}

DecodedSpill::~DecodedSpill() {
  if (!spill_path_) return;
  std::error_code ec;
  if (fs::remove(*spill_path_, ec)) {
    CV_DEBUG(kLog, "Removed spill file {} on drop", redact_path_for_log(*spill_path_));
  } else if (ec) {
    CV_WARN(kLog, "Failed to remove spill file {} on drop: {}", redact_path_for_log(*spill_path_), ec.message());
  }
}

Status DecodedSpill::spill(const fs::path& dir) {
  if (spill_path_) return ok_status();
  if (!in_memory_) return Error::failed("Nothing to spill");
  if (auto made = create_private_dirs(dir); !made)
    return Error::io("Failed to create spill dir " + redact_path_for_log(dir) + ": " + made.error().message);
  CORVANE_TRY(uuid, uuid_v4());
  const fs::path target = dir / ("decoded-" + uuid + ".bin");
  AtomicWriteOptions opts;
  opts.temp_name = "decoded-" + uuid + ".bin.tmp";
  const auto& samples = in_memory_->samples;
  const std::string_view bytes(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
  if (auto written = write_file_atomically(target, bytes, opts); !written)
    return Error::io("Failed to write spill file " + redact_path_for_log(target) + ": " + written.error().message);
  CV_INFO(kLog, "Spilled decoded buffer to {} ({:.1f} MB)", redact_path_for_log(target),
          static_cast<double>(bytes.size()) / kBytesPerMb);
  // The file is in place: only now let go of the samples.
  in_memory_.reset();
  spill_path_ = target;
  return ok_status();
}

Result<std::shared_ptr<const DecodedAudio>> DecodedSpill::restore() {
  if (in_memory_) return in_memory_;
  if (!spill_path_) return Error::failed("DecodedSpill in spilled state but spill path missing");
  const fs::path path = *spill_path_;
  auto read = read_file(path);
  if (!read) return Error::io("Failed to read spill file " + redact_path_for_log(path) + ": " + read.error().message);
  const std::string& bytes = *read;
  const std::uint64_t expected = sample_count_ * sizeof(float);
  if (bytes.size() != expected)
    return Error::io("Spill file size mismatch: expected " + std::to_string(expected) + " bytes, got " +
                     std::to_string(bytes.size()));
  DecodedAudio d;
  d.samples.resize(sample_count_);
  if (!bytes.empty()) std::memcpy(d.samples.data(), bytes.data(), bytes.size());
  d.duration_secs = duration_secs_;
  d.sample_rate = sample_rate_;
  d.channels = channels_;
  in_memory_ = std::make_shared<const DecodedAudio>(std::move(d));
  // The samples are back: the file can go (a failure to delete it is left to the drop's sweep).
  std::error_code ec;
  fs::remove(path, ec);
  spill_path_.reset();
  CV_INFO(kLog, "Restored decoded buffer from disk ({} samples, {:.1f} MB)", sample_count_,
          static_cast<double>(expected) / kBytesPerMb);
  return in_memory_;
}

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
    std::error_code e;
    // Folders stay, with whatever they hold; a link is removed, not followed.
    if (it->symlink_status(e).type() == fs::file_type::directory || e) continue;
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
  written_ += pending_.size();
  pending_.clear();
  return ok_status();
}

Status SampleScratch::read(std::uint64_t first, std::span<float> out) const {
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
