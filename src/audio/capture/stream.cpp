/*
 * Opens a record stream for one track, feeds its blocks to the track's ring and takes it all down
 * in a fixed order. Creation resolves the device, spawns the track thread, takes the ring's writer
 * and only then opens the server stream, since its callbacks need the track and the statistics.
 * The stream is then stored in a manager slot, which arms its monitoring. Blocks and failures
 * arrive through callbacks that hold shares of the track's objects and not the stream object.
 */
#include "audio/capture/stream.hpp"

#include "audio/capture/track_recording.hpp"
#include "audio/devices/enumeration.hpp"
#include "core/log.hpp"
#include "core/process_clock.hpp"
#include "core/redact.hpp"
#include "platform/pulse/pulse_client.hpp"

namespace corvane::audio::capture {

namespace {

constexpr const char* kLog = "app_lib::audio::stream";

}  // namespace

std::string_view to_string(CaptureBackend) { return "PulseAudio"; }
// Nothing ever changes the backend; a constant serves every reader.
CaptureBackend capture_backend_config() { return CaptureBackend::PulseAudio; }

void CaptureSink::on_block(const float* samples, std::size_t frames, std::uint16_t channels,
                           std::uint64_t capture_ns) noexcept {
  const std::size_t n = frames * channels;
  // An empty block does not count as the first delivery. The load keeps later blocks from reading
  // the clock and marking again.
  if (n != 0 && stats_->first_packet_at_ms.load(std::memory_order_relaxed) == CaptureStats::kNotYet)
    stats_->mark_first_packet(process_clock_ms());
  // Delivered is what reached the track: a block the full ring had to drop
  // (a track thread that fell behind a backlog) is audio not recorded.
  stats_->samples_delivered.fetch_add(writer_.push(samples, n, capture_ns), std::memory_order_relaxed);
}

void stream_error_callback(CaptureStats& stats, TrackHandle& track, StreamError error) {
  // Returns before mark_dead, because the stream goes on after an overrun and must not be stamped
  // as dead.
  if (error.kind == StreamError::Kind::Xrun) {
    track.note_xrun();
    return;
  }
  stats.mark_dead(process_clock_ms());
  track.note_stream_error(std::move(error));
}

Result<std::unique_ptr<AudioStream>> AudioStream::create(const CaptureContext& ctx, const devices::AudioDevice& device,
                                                         TrackKind track) {
  const CaptureBackend backend = capture_backend_config();
  // The messages put together here name the device by this pseudonym; the real name goes to the
  // lookup, the track and the registry.
  const std::string pseudonym = pseudonymize_device_name(device.name);
  CV_INFO(kLog, "Stream: Creating audio stream for device: {} with backend: {}, device_type: {}", pseudonym,
          to_string(backend), track_display(track));
  CV_INFO(kLog, "Stream: use_core_audio = {}, device_type == System: {}", false, track == TrackKind::System);
  CV_INFO(kLog, "Stream: the {} backend serves {}", to_string(backend), pseudonym);
  CV_INFO(kLog, "Stream: creating the {} record stream for {}", to_string(backend), pseudonym);
  if (!ctx.pulse || !ctx.recording) return Error::invalid("capture needs a sound server connection and a recording");

  // The microphone is recorded on its source, the system audio on its
  // output's monitor, whatever type the request carried.
  devices::AudioDevice wanted = device;
  wanted.device_type = track == TrackKind::Microphone ? devices::DeviceType::Input : devices::DeviceType::Output;
  CORVANE_TRY(listing, ctx.pulse->list_endpoints());
  CORVANE_TRY(found, devices::find_device_in(listing, wanted));
  const std::uint32_t rate = found.sample_rate;
  const std::uint16_t channels = found.channels;
  // Checked before the track is spawned, so a device without a usable format leaves nothing to
  // undo.
  if (rate == 0 || channels == 0)
    return Error::unsupported("the sound server reports no stream format for " + pseudonym);
  CV_INFO(kLog, "Audio config - Sample rate: {}, Channels: {}, Format: {}", rate, channels, "f32le");

  // From here on an early return destroys a partly built stream. The destructor tests each pointer
  // for that reason, and joins the track thread if it was already spawned.
  auto s = std::unique_ptr<AudioStream>(new AudioStream());
  s->device_ = found.device;  // the device as the server lists it: the one recorded
  s->source_ = found.capture_source;
  s->kind_ = track;
  s->rate_ = rate;
  s->channels_ = channels;
  s->track_ = spawn_track_thread({device.name, rate, channels, track}, ctx.recording, ctx.live_branch,
                                 ctx.track_options);
  // Stays off until arm_monitoring, which runs after the owner has stored the stream.
  s->track_->events().health_checks_armed = false;
  s->stats_ = std::make_shared<CaptureStats>();
  s->stats_->opened_at_ms = process_clock_ms();

  auto writer = s->track_->take_ring_writer();
  if (!writer) return writer.error();
  // The data callback keeps a share of the sink, so the ring writer and the statistics live as
  // long as that callback does.
  auto sink = std::make_shared<CaptureSink>(std::move(writer).value(), s->stats_);
  platform::pulse::RecordOptions opts;
  opts.source = s->source_;
  opts.sample_rate = rate;
  opts.channels = static_cast<std::uint8_t>(channels);
  opts.stream_name = track == TrackKind::Microphone ? "Corvane Pro microphone" : "Corvane Pro system audio";
  opts.allow_move = false;  // a vanished device is a failure of the track, not a silent switch
  opts.on_overflow = [handle = s->track_] { handle->note_xrun(); };
  auto input = ctx.pulse->open_capture_stream(
      opts,
      [sink](const platform::pulse::CaptureBlock& b) { sink->on_block(b.samples, b.frames, b.channels, b.capture_ns); },
      [stats = s->stats_, handle = s->track_](const platform::pulse::Failure& f) {
        stream_error_callback(*stats, *handle, stream_error_from_pulse(f));
      });
  if (!input.ok()) {
    Error e = std::move(input).error();
    // Only the message gains the context; the rest of the error is passed on as it came.
    e.message = "cannot open the capture stream for " + pseudonym + ": " + e.message;
    return e;
  }
  s->input_ = std::move(input).value();
  s->track_->events().stream_started = true;
  CV_INFO(kLog, "Stream: {} record stream started for {}", to_string(backend), pseudonym);
  if (ctx.registry) s->token_ = ctx.registry->register_resource(ResourceKind::InputStream, "audio_stream", device.name);
  // The recording is not told of the stream yet. It is only remembered here, so a stream dropped
  // before it is armed never registers its statistics.
  s->pending_monitoring_ = ctx.recording;
  return s;
}

AudioStream::~AudioStream() {
  // The close is stamped before the teardown starts, so the time spent joining the track thread
  // does not delay it.
  if (stats_) stats_->mark_closed(process_clock_ms());
  input_.reset();  // the server stops calling back before anything it uses goes
  // Joined only after the input is gone, so no further block arrives in the ring while the thread
  // finishes.
  if (track_) track_->join();
  track_.reset();  // the last share stops the live branch
  token_.end();
}

void AudioStream::arm_monitoring() {
  // Taken out of the member so that a second call does not register the statistics again; the
  // share itself is released when this method returns.
  auto recording = std::move(pending_monitoring_);
  pending_monitoring_.reset();
  if (recording && stats_) recording->capture_stream_armed(kind_, rate_, channels_, stats_);
  if (track_) track_->events().health_checks_armed = true;
}

void stop_stream_for_device(std::unique_ptr<AudioStream> stream) {
  if (!stream) return;
  // Logged before the reset, since the name is read from the stream about to be destroyed.
  CV_INFO(kLog, "Stopping audio stream for device: {}", pseudonymize_device_name(stream->device().name));
  stream.reset();
}

AudioStreamManager::AudioStreamManager(std::shared_ptr<TrackRecording> recording,
                                       std::shared_ptr<ResourceRegistry> registry)
    : recording_(std::move(recording)), registry_(std::move(registry)) {}

AudioStreamManager::~AudioStreamManager() {
  // Left to themselves, the members would go in reverse order of declaration: registry and
  // recording shares first, then system, then microphone. The explicit resets stop the microphone
  // first and both streams while those shares are still held.
  mic_.reset();
  system_.reset();
}

void AudioStreamManager::set_stream(std::unique_ptr<AudioStream> stream) {
  if (!stream) return;
  auto& slot = stream->track() == TrackKind::Microphone ? mic_ : system_;
  // The new stream is already running at this point, so for a moment both record; the old one is
  // fully stopped before its slot is filled.
  if (slot) stop_stream_for_device(std::move(slot));
  slot = std::move(stream);
  slot->arm_monitoring();
}

std::unique_ptr<AudioStream> AudioStreamManager::take_stream(TrackKind track) {
  // The slot is left empty, so stopping the stream becomes the caller's task and stop_all_streams
  // no longer reaches it.
  return std::move(track == TrackKind::Microphone ? mic_ : system_);
}

AudioStream* AudioStreamManager::stream(TrackKind track) {
  // A borrowed pointer, null for an empty slot. It is valid only until the slot is replaced, taken
  // or stopped.
  return (track == TrackKind::Microphone ? mic_ : system_).get();
}

void AudioStreamManager::stop_all_streams() {
  CV_INFO(kLog, "Stopping all audio streams");
  // An empty slot passes a null pointer, which is ignored, so calling this twice only logs again.
  stop_stream_for_device(std::move(mic_));
  stop_stream_for_device(std::move(system_));
  CV_INFO(kLog, "All audio streams stopped successfully");
}

}  // namespace corvane::audio::capture
