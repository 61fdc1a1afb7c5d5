// The capture rings: what a push writes, drops and counts at the edges, the
// sample conversions, a producer and a consumer racing each other (run under
// the sanitizers in CI), and a push that never allocates.
#include "audio/capture/ring.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <random>
#include <thread>

#include "alloc_counter.hpp"

namespace cap = corvane::audio::capture;
using cap::CaptureRings;
using cap::PacketRecord;

namespace {

// Drains the reader until it returns no packet and joins the audio in reading order. Records are
// appended to the caller's vector without clearing it, so one vector can gather several drains.
std::vector<float> read_all(cap::CaptureRingReader& r, std::vector<PacketRecord>* records = nullptr) {
  std::vector<float> all, part;
  while (auto rec = r.read_packet(part)) {
    if (records) records->push_back(*rec);
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

}  // namespace

// Five samples in two channels make two whole frames and one sample over. Only that sample is
// lost, so it counts as a dropped sample and not as a dropped packet.
TEST(CaptureRing, PartialFrameIsDroppedAndCounted) {
  auto rings = CaptureRings::create(48000, 2);
  const float buf[5] = {1, 2, 3, 4, 5};
  rings.writer.push(buf, 5, 777);
  EXPECT_EQ(rings.writer.next_frame(), 2u);
  EXPECT_EQ(rings.stats->dropped_samples.load(), 1u);
  EXPECT_EQ(rings.stats->dropped_packets.load(), 0u);
  std::vector<PacketRecord> recs;
  EXPECT_EQ(read_all(rings.reader, &recs), (std::vector<float>{1, 2, 3, 4}));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], (PacketRecord{777, 0, 2, 0}));

  // Less than one frame: nothing written, no record, not a dropped packet.
  rings.writer.push(buf, 1, 778);
  // The counter runs on across pushes: one sample from the first push and one from this.
  EXPECT_EQ(rings.stats->dropped_samples.load(), 2u);
  EXPECT_EQ(rings.stats->dropped_packets.load(), 0u);
  EXPECT_TRUE(read_all(rings.reader).empty());
}

TEST(CaptureRing, FullPacketRingDropsWholeBufferAndShowsTheGap) {
  auto rings = CaptureRings::create(48000, 2);
  const std::vector<float> one_frame{0.5f, 0.5f};
  // Nothing is read here, so every packet slot is taken and the next push finds no place for its
  // record.
  for (std::size_t i = 0; i < cap::kPacketRingCapacity; ++i) rings.writer.push(one_frame.data(), 2, i);
  const std::vector<float> buf(960, 0.25f);
  rings.writer.push(buf.data(), buf.size(), 1'000'000);
  EXPECT_EQ(rings.stats->dropped_samples.load(), 960u);
  EXPECT_EQ(rings.stats->dropped_packets.load(), 1u);
  // The frame count moves on even for the 480 frames that were dropped (960 samples / 2 channels).
  // This is what makes the loss visible as a jump in the next record's first frame.
  EXPECT_EQ(rings.writer.next_frame(), cap::kPacketRingCapacity + 480);

  std::vector<PacketRecord> recs;
  read_all(rings.reader, &recs);
  // The drain has freed the slots, so this push gets a record again.
  rings.writer.push(buf.data(), buf.size(), 2'000'000);
  read_all(rings.reader, &recs);
  ASSERT_EQ(recs.size(), cap::kPacketRingCapacity + 1);
  EXPECT_EQ(recs.back().first_frame, cap::kPacketRingCapacity + 480);  // 480 frames missing before it
  EXPECT_EQ(recs.back().frames, 480u);
}

TEST(CaptureRing, FullSampleRingWritesWhatFitsAndOneFrameCountsAsDroppedPacket) {
  auto rings = CaptureRings::create(10, 0);  // 0 channels: mono, 80 samples of room
  EXPECT_EQ(rings.writer.channels(), 1);
  const std::vector<float> big(100, 1.0f);
  rings.writer.push(big.data(), big.size(), 1);
  // 80 of the 100 samples fit. The packet still gets a record, for 80 frames, so only samples
  // count as dropped.
  EXPECT_EQ(rings.stats->dropped_samples.load(), 20u);
  EXPECT_EQ(rings.stats->dropped_packets.load(), 0u);
  rings.writer.push(big.data(), 1, 2);  // one frame, no room at all
  EXPECT_EQ(rings.stats->dropped_packets.load(), 1u);
  std::vector<PacketRecord> recs;
  EXPECT_EQ(read_all(rings.reader, &recs).size(), 80u);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].frames, 80u);
  // Frames offered, not frames stored: 100 + 1, although only 80 could be read.
  EXPECT_EQ(rings.writer.next_frame(), 101u);
}

TEST(CaptureRing, IntegerConversions) {
  auto rings = CaptureRings::create(16000, 1);
  const std::int16_t s16[] = {-32768, 32767, 0};
  const std::int8_t s8[] = {-128, 127};
  const std::int32_t s32[] = {INT32_MIN, 1 << 30};
  rings.writer.push(s16, 3, 0);
  rings.writer.push(s8, 2, 0);
  rings.writer.push(s32, 2, 0);
  auto v = read_all(rings.reader);
  ASSERT_EQ(v.size(), 7u);
  // Division is by the type's largest positive value without clamping, so the most negative one
  // goes slightly past full scale: -32768 / 32767 here and -128 / 127 for 8 bits.
  EXPECT_NEAR(v[0], -1.0000305f, 1e-7);
  EXPECT_EQ(v[1], 1.0f);
  EXPECT_EQ(v[2], 0.0f);
  EXPECT_NEAR(v[3], -1.007874f, 1e-6);
  EXPECT_EQ(v[4], 1.0f);
  EXPECT_EQ(v[5], -1.0f);
  EXPECT_EQ(v[6], 0.5f);
}

// Conversion through the scratch buffer in pieces, across the ring's wrap.
TEST(CaptureRing, LongIntegerBufferAcrossTheWrap) {
  auto rings = CaptureRings::create(2000, 1);  // 16,000 samples of room
  std::vector<float> sink;
  std::vector<std::int16_t> buf(12000);
  for (int round = 0; round < 3; ++round) {
    // The values count on from round to round, and the modulus keeps them within 16 bits. The
    // second round starts at 12,000 and crosses the wrap after 4,000 samples. A ring's length is
    // no multiple of 30,000, so audio from a wrong lap would show.
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::int16_t>((round * 12000 + i) % 30000);
    rings.writer.push(buf.data(), buf.size(), 0);
    auto part = read_all(rings.reader);
    sink.insert(sink.end(), part.begin(), part.end());
  }
  ASSERT_EQ(sink.size(), 36000u);
  for (std::size_t i = 0; i < sink.size(); ++i) ASSERT_EQ(sink[i], static_cast<float>(i % 30000) / 32767.0f) << i;
}

// One producer pushing buffers of random sizes as fast as it can, one
// consumer draining: every sample read is the one its record says, and
// written + dropped accounts for every sample pushed.
TEST(CaptureRing, ProducerAndConsumerStress) {
  constexpr std::uint16_t kCh = 2;
  constexpr std::uint64_t kFrames = 3'000'000;
  auto rings = CaptureRings::create(8000, kCh);  // small ring: drops happen
  std::atomic<bool> done{false};
  std::uint64_t pushed_samples = 0;
  std::thread producer([&] {
    std::mt19937 rng(7);
    std::vector<float> buf(4096 * kCh);
    std::uint64_t frame = 0;
    while (frame < kFrames) {
      const std::size_t frames = 1 + rng() % 2048;
      for (std::size_t i = 0; i < frames; ++i)
        for (std::uint16_t c = 0; c < kCh; ++c)
          buf[i * kCh + c] = static_cast<float>((frame + i) % (1u << 20)) + 0.5f * static_cast<float>(c);
      // The frame number doubles as the capture time, so the consumer can check each record
      // without sharing other state with the producer. It holds only if dropped frames also
      // advance the ring's count.
      rings.writer.push(buf.data(), frames * kCh, frame);
      pushed_samples += frames * kCh;
      frame += frames;
    }
    done = true;
  });
  std::uint64_t read_samples = 0, last_end = 0;
  std::vector<float> part;
  bool ok = true;
  for (;;) {
    // Read before the drain, not after it. Otherwise the producer could push its last packets and
    // set the flag between the final empty read and this load, and those packets would never be
    // counted.
    const bool finished = done.load();
    while (auto rec = rings.reader.read_packet(part)) {
      // A gap after the previous packet is allowed, since buffers may be dropped, but an overlap
      // or a step back is not.
      ok &= rec->first_frame >= last_end && rec->capture_ns == rec->first_frame;
      ok &= part.size() == std::size_t{rec->frames} * kCh;
      for (std::size_t i = 0; ok && i < rec->frames; ++i)
        for (std::uint16_t c = 0; c < kCh; ++c)
          ok &= part[i * kCh + c] ==
                static_cast<float>((rec->first_frame + i) % (1u << 20)) + 0.5f * static_cast<float>(c);
      last_end = rec->first_frame + rec->frames;
      read_samples += part.size();
    }
    if (finished || !ok) break;
    std::this_thread::yield();
  }
  // Joined before any ASSERT, which could return from the test and destroy a thread still
  // joinable, ending the program. The join also makes the plain pushed_samples readable here.
  producer.join();
  ASSERT_TRUE(ok);
  EXPECT_EQ(read_samples + rings.stats->dropped_samples.load(), pushed_samples);
  EXPECT_EQ(rings.writer.next_frame(), pushed_samples / kCh);
}

TEST(CaptureRing, PushNeverAllocates) {
  auto rings = CaptureRings::create(48000, 2);
  const std::vector<float> f(960, 0.1f);
  const std::vector<std::int16_t> s(20000, 100);  // several scratch pieces
  // Counting starts after the rings and source buffers exist. Nothing is read during the loop,
  // which offers nearly 22 seconds of audio, so pushes into full rings are covered too.
  corvane::test::AllocationCounter count;
  for (int i = 0; i < 100; ++i) {
    rings.writer.push(f.data(), f.size(), i);
    rings.writer.push(s.data(), s.size(), i);
  }
  EXPECT_EQ(count.allocations(), 0u);
}

// The writer moves into a local that dies at the closing brace while the rings object lives on, so
// the flag must come from the writer's own destruction.
TEST(CaptureRing, DroppingTheWriterMarksTheRingsAbandoned) {
  auto rings = CaptureRings::create(16000, 1);
  EXPECT_FALSE(rings.reader.abandoned());
  { auto gone = std::move(rings.writer); }
  EXPECT_TRUE(rings.reader.abandoned());
}
