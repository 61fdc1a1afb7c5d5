/*
 * Runs one speech detector per track and merges their segments into a single list, each tagged
 * with its track and sorted by start time. Segments collected before a detector fails are parked
 * in a pending list, which the next process or flush call puts at the front of its own result
 * before sorting. A caller therefore gets either an error or the whole list, never both.
 */
#include "audio/capture/vad/channel.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace corvane::audio::capture::vad {

namespace {

constexpr const char* kTarget = "app_lib::audio::vad";

void tag_into(std::vector<ChannelSegment>& out, std::vector<SpeechSegment>&& found, TrackKind source) {
  for (auto& s : found) out.push_back({std::move(s), source});
}

// By start, ascending; equal or incomparable starts keep their order. An
// insertion sort: stable and in place, with no temporary buffer (a call
// holds a handful of segments).
void order_by_start(std::vector<ChannelSegment>& v) {
  // Starts of 300 and 900 from the microphone and 500 from the system become 300, 500, 900: the
  // 500 moves past 900 and stops at 300. The strict comparison keeps a microphone segment ahead of
  // a system one found in the same call with an equal start.
  for (std::size_t i = 1; i < v.size(); ++i)
    for (std::size_t j = i; j > 0 && v[j].segment.start_ms < v[j - 1].segment.start_ms; --j) std::swap(v[j], v[j - 1]);
}

}  // namespace

Result<std::unique_ptr<ChannelVadProcessor>> ChannelVadProcessor::create(std::uint32_t sample_rate,
                                                                         std::uint32_t redemption_ms,
                                                                         const SmoothedVadConfig& config) {
  CV_INFO(kTarget, "Creating ChannelVadProcessor with dual-channel VAD (mic + system)");
  // Each track gets a detector of its own with the same settings, so speech on one does not affect
  // the other's state.
  auto mic = SmoothedVadProcessor::create(sample_rate, redemption_ms, config);
  if (!mic) return mic.error();
  auto system = SmoothedVadProcessor::create(sample_rate, redemption_ms, config);
  if (!system) return system.error();
  return std::make_unique<ChannelVadProcessor>(std::move(*mic), std::move(*system));
}

ChannelVadProcessor::ChannelVadProcessor(std::unique_ptr<SpeechDetector> mic, std::unique_ptr<SpeechDetector> system)
    : mic_(std::move(mic)), system_(std::move(system)) {}

Result<std::vector<ChannelSegment>> ChannelVadProcessor::process(std::span<const float> mic,
                                                                 std::span<const float> system) {
  std::vector<ChannelSegment> out = std::move(pending_);
  pending_.clear();
  // An empty span skips its detector, so a call may carry audio for just one track.
  if (!mic.empty()) {
    auto found = mic_->process_audio(mic);
    if (!found) {
      pending_ = std::move(out);
      return found.error();
    }
    tag_into(out, std::move(*found), TrackKind::Microphone);
  }
  if (!system.empty()) {
    auto found = system_->process_audio(system);
    if (!found) {
      // The microphone's finished segments wait for the next call.
      pending_ = std::move(out);
      return found.error();
    }
    tag_into(out, std::move(*found), TrackKind::System);
  }
  order_by_start(out);
  return out;
}

Result<std::vector<ChannelSegment>> ChannelVadProcessor::flush() {
  std::vector<ChannelSegment> out = std::move(pending_);
  pending_.clear();
  auto mic_found = mic_->flush();
  if (!mic_found) {
    pending_ = std::move(out);
    return mic_found.error();
  }
  tag_into(out, std::move(*mic_found), TrackKind::Microphone);
  auto sys_found = system_->flush();
  if (!sys_found) {
    // The microphone's detector has already handed over its segments, so without this they would
    // be lost with the error.
    pending_ = std::move(out);
    return sys_found.error();
  }
  tag_into(out, std::move(*sys_found), TrackKind::System);
  order_by_start(out);
  return out;
}

}  // namespace corvane::audio::capture::vad
