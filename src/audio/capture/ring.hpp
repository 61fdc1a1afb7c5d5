#pragma once
// The capture rings of one track: the device callback's hand-off to the
// track thread.
//
// Two bounded single-producer single-consumer lock-free rings, allocated
// once when the track is created: a sample ring of interleaved 32-bit float
// samples at the device's own rate and channel count (8 seconds of it) and a
// packet ring of 4096 records, one per device buffer. The writer runs inside
// the sound server's callback: it never blocks, never takes a lock and never
// allocates. When a ring is full the audio is dropped and counted, and the
// reader sees the loss as a jump in the records' frame numbers.
//
// The writer is parked in the track handle until the capture stream takes it
// (once); the reader belongs to the track thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace corvane::audio::capture {

// One device buffer as the reader learns of it (24 bytes).
struct PacketRecord {
  std::uint64_t capture_ns = 0;   // capture instant of the buffer's first frame (monotonic clock)
  std::uint64_t first_frame = 0;  // running frame number over every frame delivered, written or dropped
  std::uint32_t frames = 0;       // frames of this buffer that were written
  std::uint32_t flags = 0;        // always 0
  bool operator==(const PacketRecord&) const = default;
};
static_assert(sizeof(PacketRecord) == 24);

// Shared by the writer, the reader and the track handle.
struct CaptureRingStats {
  std::atomic<std::uint64_t> dropped_samples{0};  // samples that could not be written
  std::atomic<std::uint64_t> dropped_packets{0};  // buffers of which nothing was written (holding a whole frame)
};

inline constexpr std::size_t kPacketRingCapacity = 4096;
inline constexpr std::uint32_t kSampleRingSeconds = 8;
inline constexpr std::size_t kConversionScratch = 8192;

namespace ring_detail {
struct Shared;
}

class CaptureRingWriter {
 public:
  CaptureRingWriter(CaptureRingWriter&&) noexcept;
  CaptureRingWriter& operator=(CaptureRingWriter&&) noexcept;
  ~CaptureRingWriter();  // marks the rings abandoned

  // One device buffer of `n` interleaved samples captured at `capture_ns`.
  // Writes the whole frames that fit, then one record; counts the rest.
  // Integer formats are converted: 8-bit / 127, 16-bit / 32767, 32-bit x 2^-31.
  // Answers how many samples were written.
  std::size_t push(const float* samples, std::size_t n, std::uint64_t capture_ns) noexcept;
  std::size_t push(const std::int8_t* samples, std::size_t n, std::uint64_t capture_ns) noexcept;
  std::size_t push(const std::int16_t* samples, std::size_t n, std::uint64_t capture_ns) noexcept;
  std::size_t push(const std::int32_t* samples, std::size_t n, std::uint64_t capture_ns) noexcept;

  std::uint16_t channels() const;
  std::uint64_t next_frame() const { return next_frame_; }

 private:
  friend struct CaptureRings;
  explicit CaptureRingWriter(std::shared_ptr<ring_detail::Shared> shared);
  template <class T>
  std::size_t push_converted(const T* samples, std::size_t n, std::uint64_t capture_ns, float divisor) noexcept;
  std::size_t begin_push(std::size_t n, std::size_t& frames) noexcept;
  std::size_t end_push(std::size_t n, std::size_t frames, std::size_t writable, std::uint64_t capture_ns) noexcept;
  std::shared_ptr<ring_detail::Shared> s_;
  std::vector<float> scratch_;
  std::uint64_t next_frame_ = 0;
};

class CaptureRingReader {
 public:
  CaptureRingReader(CaptureRingReader&&) noexcept;
  CaptureRingReader& operator=(CaptureRingReader&&) noexcept;
  ~CaptureRingReader();

  // The next record and its samples in `samples` (replaced; cut to what the
  // sample ring held), or nothing when no record is waiting.
  std::optional<PacketRecord> read_packet(std::vector<float>& samples);
  std::uint16_t channels() const;
  // True once the writer was dropped (the stream let go of the ring).
  bool abandoned() const;

 private:
  friend struct CaptureRings;
  explicit CaptureRingReader(std::shared_ptr<ring_detail::Shared> shared);
  std::shared_ptr<ring_detail::Shared> s_;
};

struct CaptureRings {
  CaptureRingWriter writer;
  CaptureRingReader reader;
  std::shared_ptr<CaptureRingStats> stats;
  // Sample ring of rate x max(1, channels) x 8 samples (at least 1), packet
  // ring of 4096 records. A channel count of 0 is taken as mono.
  static CaptureRings create(std::uint32_t sample_rate, std::uint16_t channels);
};

}  // namespace corvane::audio::capture
