#pragma once
// The save counters of one saver channel: written by the incremental saver
// (one checkpoint at a time), read at any time by the reliability metrics.
// Every field is atomic; the flags are single bytes.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

namespace corvane::audio::persistence {

// Saver channels: 0 mixed, 1 mic, 2 sys, 3 aec; 255 keeps no ledger.
inline constexpr std::uint8_t kNoLedgerChannel = 255;
inline std::string_view save_channel_name(std::uint8_t channel) {
  switch (channel) {
    case 0: return "mixed";
    case 1: return "mic";
    case 2: return "sys";
    case 3: return "aec";
    default: return "";
  }
}

struct SaveCounters {
  static constexpr std::size_t kEncodeBuckets = 32;

  SaveCounters(std::uint32_t rate, std::uint8_t channel) : sample_rate(rate), ledger_channel(channel) {}

  // Bucket b counts checkpoint writes whose time in ms has b significant bits (capped at 31).
  std::array<std::atomic<std::uint64_t>, kEncodeBuckets> encode_histogram{};
  std::atomic<std::uint64_t> received_samples{0};
  std::atomic<std::uint64_t> first_audio_ms{0};  // metrics clock; 0: no audio yet (a reading of 0 is stored as 1)
  std::atomic<std::uint64_t> saved_samples{0};
  std::atomic<std::uint64_t> counted_gap_samples{0};  // nothing adds to it
  std::atomic<std::uint64_t> checkpoints{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> max_encode_ms{0};
  std::atomic<std::uint64_t> final_encode_ms{0};
  std::atomic<std::uint64_t> merge_ms{0};
  // Samples given up while checkpoints kept failing (the pending audio over its cap).
  std::atomic<std::uint64_t> dropped_samples{0};
  const std::uint32_t sample_rate;
  std::atomic<bool> finalizing{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> save_failed{false};
  const std::uint8_t ledger_channel;
};

// One checkpoint's outcome for the save ledger ("[SAVE] ch= ckpt= ..."):
// the reliability metrics fill it in; unset, nothing is recorded.
struct CheckpointResult {
  std::uint8_t channel = kNoLedgerChannel;
  std::uint32_t checkpoint = 0;  // 1-based
  std::uint64_t samples = 0;
  std::uint64_t encode_ms = 0;
  bool ok = false;
};
using CheckpointLedger = std::function<void(const CheckpointResult&)>;

}  // namespace corvane::audio::persistence
