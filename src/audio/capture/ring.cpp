#include "audio/capture/ring.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace corvane::audio::capture {

namespace ring_detail {

// A bounded single-producer single-consumer ring. Positions only grow; the
// producer stages elements past the published head and publishes them with
// one release store, the consumer reads up to the head it acquires.
template <class T>
class Spsc {
 public:
  explicit Spsc(std::size_t capacity) : buf_(std::max<std::size_t>(capacity, 1)) {}
  std::size_t capacity() const { return buf_.size(); }

  // Producer side.
  std::size_t free_space() const {
    const std::uint64_t used = head_.load(std::memory_order_relaxed) + staged_ - tail_.load(std::memory_order_acquire);
    return buf_.size() - static_cast<std::size_t>(used);
  }
  void stage(const T* src, std::size_t n) noexcept {
    const std::size_t at = static_cast<std::size_t>((head_.load(std::memory_order_relaxed) + staged_) % buf_.size());
    const std::size_t first = std::min(n, buf_.size() - at);
    std::memcpy(buf_.data() + at, src, first * sizeof(T));
    std::memcpy(buf_.data(), src + first, (n - first) * sizeof(T));
    staged_ += n;
  }
  void publish() noexcept {
    head_.store(head_.load(std::memory_order_relaxed) + staged_, std::memory_order_release);
    staged_ = 0;
  }

  // Consumer side.
  std::size_t take(T* dst, std::size_t n) noexcept {
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    n = std::min<std::size_t>(n, static_cast<std::size_t>(head_.load(std::memory_order_acquire) - tail));
    const std::size_t at = static_cast<std::size_t>(tail % buf_.size());
    const std::size_t first = std::min(n, buf_.size() - at);
    std::memcpy(dst, buf_.data() + at, first * sizeof(T));
    std::memcpy(dst + first, buf_.data(), (n - first) * sizeof(T));
    tail_.store(tail + n, std::memory_order_release);
    return n;
  }

 private:
  std::vector<T> buf_;
  // The producer's line: the published head and what it staged past it.
  alignas(64) std::atomic<std::uint64_t> head_{0};
  std::uint64_t staged_ = 0;
  // The consumer's line.
  alignas(64) std::atomic<std::uint64_t> tail_{0};
};

struct Shared {
  Shared(std::size_t sample_capacity, std::uint16_t ch)
      : samples(sample_capacity), packets(kPacketRingCapacity), channels(ch) {}
  Spsc<float> samples;
  Spsc<PacketRecord> packets;
  std::shared_ptr<CaptureRingStats> stats = std::make_shared<CaptureRingStats>();
  const std::uint16_t channels;
  std::atomic<bool> abandoned{false};
};

}  // namespace ring_detail

CaptureRings CaptureRings::create(std::uint32_t sample_rate, std::uint16_t channels) {
  const std::uint16_t ch = std::max<std::uint16_t>(channels, 1);
  const std::size_t capacity = std::max<std::size_t>(std::size_t{sample_rate} * ch * kSampleRingSeconds, 1);
  auto shared = std::make_shared<ring_detail::Shared>(capacity, ch);
  auto stats = shared->stats;
  return CaptureRings{CaptureRingWriter(shared), CaptureRingReader(shared), std::move(stats)};
}

// ---- writer ----

CaptureRingWriter::CaptureRingWriter(std::shared_ptr<ring_detail::Shared> shared)
    : s_(std::move(shared)), scratch_(kConversionScratch, 0.0f) {}
CaptureRingWriter::CaptureRingWriter(CaptureRingWriter&&) noexcept = default;
CaptureRingWriter& CaptureRingWriter::operator=(CaptureRingWriter&& o) noexcept {
  if (this != &o) {
    if (s_) s_->abandoned.store(true, std::memory_order_release);
    s_ = std::move(o.s_);
    scratch_ = std::move(o.scratch_);
    next_frame_ = o.next_frame_;
  }
  return *this;
}
CaptureRingWriter::~CaptureRingWriter() {
  if (s_) s_->abandoned.store(true, std::memory_order_release);
}

std::uint16_t CaptureRingWriter::channels() const { return s_->channels; }

// How many whole frames of the buffer can be written now (0 when the packet
// ring is full).
std::size_t CaptureRingWriter::begin_push(std::size_t n, std::size_t& frames) noexcept {
  const std::size_t ch = s_->channels;
  frames = n / ch;
  if (s_->packets.free_space() == 0) return 0;
  return std::min(s_->samples.free_space() / ch, frames);
}

std::size_t CaptureRingWriter::end_push(std::size_t n, std::size_t frames, std::size_t writable,
                                        std::uint64_t capture_ns) noexcept {
  const std::size_t ch = s_->channels;
  if (writable > 0) {
    // The samples are published before their record: a reader that sees a
    // record finds all its samples already in the ring.
    s_->samples.publish();
    const PacketRecord rec{capture_ns, next_frame_, static_cast<std::uint32_t>(writable), 0};
    s_->packets.stage(&rec, 1);
    s_->packets.publish();
  }
  const std::size_t written = writable * ch;
  if (written < n) s_->stats->dropped_samples.fetch_add(n - written, std::memory_order_relaxed);
  if (writable == 0 && n >= ch) s_->stats->dropped_packets.fetch_add(1, std::memory_order_relaxed);
  next_frame_ += frames;  // every whole frame, written or not: drops show as a jump
  return written;
}

std::size_t CaptureRingWriter::push(const float* samples, std::size_t n, std::uint64_t capture_ns) noexcept {
  std::size_t frames = 0;
  const std::size_t writable = begin_push(n, frames);
  if (writable > 0) s_->samples.stage(samples, writable * s_->channels);
  return end_push(n, frames, writable, capture_ns);
}

template <class T>
std::size_t CaptureRingWriter::push_converted(const T* samples, std::size_t n, std::uint64_t capture_ns,
                                              float divisor) noexcept {
  std::size_t frames = 0;
  const std::size_t writable = begin_push(n, frames);
  const std::size_t count = writable * s_->channels;
  for (std::size_t pos = 0; pos < count; pos += scratch_.size()) {
    const std::size_t piece = std::min(scratch_.size(), count - pos);
    for (std::size_t i = 0; i < piece; ++i) scratch_[i] = static_cast<float>(samples[pos + i]) / divisor;
    s_->samples.stage(scratch_.data(), piece);
  }
  return end_push(n, frames, writable, capture_ns);
}

std::size_t CaptureRingWriter::push(const std::int8_t* samples, std::size_t n, std::uint64_t capture_ns) noexcept {
  return push_converted(samples, n, capture_ns, 127.0f);
}
std::size_t CaptureRingWriter::push(const std::int16_t* samples, std::size_t n, std::uint64_t capture_ns) noexcept {
  return push_converted(samples, n, capture_ns, 32767.0f);
}
std::size_t CaptureRingWriter::push(const std::int32_t* samples, std::size_t n, std::uint64_t capture_ns) noexcept {
  return push_converted(samples, n, capture_ns, 2147483648.0f);
}

// ---- reader ----

CaptureRingReader::CaptureRingReader(std::shared_ptr<ring_detail::Shared> shared) : s_(std::move(shared)) {}
CaptureRingReader::CaptureRingReader(CaptureRingReader&&) noexcept = default;
CaptureRingReader& CaptureRingReader::operator=(CaptureRingReader&&) noexcept = default;
CaptureRingReader::~CaptureRingReader() = default;

std::uint16_t CaptureRingReader::channels() const { return s_->channels; }
bool CaptureRingReader::abandoned() const { return s_->abandoned.load(std::memory_order_acquire); }

std::optional<PacketRecord> CaptureRingReader::read_packet(std::vector<float>& samples) {
  PacketRecord rec;
  if (s_->packets.take(&rec, 1) == 0) return std::nullopt;
  samples.resize(std::size_t{rec.frames} * s_->channels);
  samples.resize(s_->samples.take(samples.data(), samples.size()));
  return rec;
}

}  // namespace corvane::audio::capture
