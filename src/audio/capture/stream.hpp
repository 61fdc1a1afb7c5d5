#pragma once
// Capture streams: one sound-server record stream per track of a recording.
//
// The microphone is recorded on its source, the system audio on its output
// device's monitor source. The server delivers 32-bit float samples at the
// device's own rate and channel count (it converts any device format); each
// block comes stamped with the monotonic instant its first frame was
// captured, and the stream's callback only copies it into the track's
// capture ring (capture/ring.hpp): no lock, no allocation, on the server
// client's loop thread. Everything else happens on the track thread
// (capture/track.hpp), to which the callbacks also hand the stream's
// overruns and failures.
//
// A stream stops when it is dropped: the server stream is disconnected, the
// track thread joined within its time limit and the live branch stopped, and
// the resource registration ended. A stream is never restarted: reopening a
// track makes a new stream with a new track thread and rings.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture/capture_stats.hpp"
#include "audio/capture/live_queue.hpp"
#include "audio/capture/resource_registry.hpp"
#include "audio/capture/ring.hpp"
#include "audio/capture/track.hpp"
#include "audio/devices/device_types.hpp"
#include "core/result.hpp"

namespace corvane::platform::pulse {
class PulseClient;
class RecordStream;
struct CaptureBlock;
}  // namespace corvane::platform::pulse

namespace corvane::audio::capture {

class TrackRecording;

// The capture backend; one member, shown in log lines.
enum class CaptureBackend { PulseAudio };
std::string_view to_string(CaptureBackend b);
CaptureBackend capture_backend_config();

// The data callback's state. Runs on the sound server's thread for every
// block: counts the samples, stamps the first delivery, copies into the ring.
class CaptureSink {
 public:
  CaptureSink(CaptureRingWriter writer, std::shared_ptr<CaptureStats> stats)
      : writer_(std::move(writer)), stats_(std::move(stats)) {}
  void on_block(const float* samples, std::size_t frames, std::uint16_t channels, std::uint64_t capture_ns) noexcept;

 private:
  CaptureRingWriter writer_;
  std::shared_ptr<CaptureStats> stats_;
};

// The stream's error callback: stamps the first failure (not an overrun) and
// hands the error to the track thread.
void stream_error_callback(CaptureStats& stats, TrackHandle& track, StreamError error);

// What every capture stream of a recording shares.
struct CaptureContext {
  std::shared_ptr<platform::pulse::PulseClient> pulse;  // the recording's connection to the sound server
  std::shared_ptr<TrackRecording> recording;
  std::shared_ptr<ResourceRegistry> registry;  // optional
  LiveBranchStarter live_branch;               // optional
  TrackOptions track_options;
};

class AudioStream {
 public:
  // Finds the device (an `Input` on its source, an `Output` on its monitor;
  // an empty name is the server's default), spawns the track, opens and
  // starts the record stream, and registers it. Fails when the device cannot
  // be found or the stream cannot be opened; nothing is left running then.
  [[nodiscard]] static Result<std::unique_ptr<AudioStream>> create(const CaptureContext& ctx,
                                                                   const devices::AudioDevice& device,
                                                                   TrackKind track);
  ~AudioStream();  // stops
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

  // Called by the owner once the stream is stored: registers the stream's
  // statistics with the recording and arms the track's health checks.
  void arm_monitoring();

  TrackKind track() const { return kind_; }
  const devices::AudioDevice& device() const { return device_; }
  const std::string& capture_source() const { return source_; }
  std::uint32_t sample_rate() const { return rate_; }
  std::uint16_t channels() const { return channels_; }
  const std::shared_ptr<CaptureStats>& stats() const { return stats_; }
  TrackHandle& track_handle() { return *track_; }

 private:
  AudioStream() = default;
  std::unique_ptr<platform::pulse::RecordStream> input_;
  std::shared_ptr<TrackRecording> pending_monitoring_;  // consumed by arm_monitoring
  devices::AudioDevice device_;
  std::string source_;
  std::shared_ptr<TrackHandle> track_;
  std::shared_ptr<CaptureStats> stats_;
  ResourceRegistry::Token token_;
  TrackKind kind_ = TrackKind::Microphone;
  std::uint32_t rate_ = 0;
  std::uint16_t channels_ = 0;
};

// Logs and stops a stream (dropping it).
void stop_stream_for_device(std::unique_ptr<AudioStream> stream);

// The stream pair of one recording. Dropping it stops both.
class AudioStreamManager {
 public:
  AudioStreamManager(std::shared_ptr<TrackRecording> recording, std::shared_ptr<ResourceRegistry> registry);
  ~AudioStreamManager();
  AudioStreamManager(const AudioStreamManager&) = delete;
  AudioStreamManager& operator=(const AudioStreamManager&) = delete;

  // Stores the stream in its track's slot (stopping one that was there) and arms it.
  void set_stream(std::unique_ptr<AudioStream> stream);
  std::unique_ptr<AudioStream> take_stream(TrackKind track);
  AudioStream* stream(TrackKind track);
  // Stops the microphone stream, then the system stream.
  void stop_all_streams();

 private:
  std::unique_ptr<AudioStream> mic_, system_;
  std::shared_ptr<TrackRecording> recording_;
  std::shared_ptr<ResourceRegistry> registry_;
};

}  // namespace corvane::audio::capture
