#pragma once
// A client of the PulseAudio server (also PipeWire through pipewire-pulse).
//
// One PulseClient owns one threaded main loop and one context. Everything the
// program asks of the sound server goes through it: listing sources and
// sinks with the server defaults, change notifications (`subscribe`), and
// record streams for capture and level metering. Callbacks handed to it run
// on the client's loop thread and must not block or call back into the
// client synchronously.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace corvane::platform::pulse {

// A value or what went wrong (the program's one result type).
template <class T>
using Result = corvane::Result<T>;
using corvane::Error;

// One source or sink as the server describes it.
struct Endpoint {
  std::uint32_t index = 0;
  std::string name;         // the server's unique name (e.g. "alsa_input.pci-0000_00_1f.3.analog-stereo")
  std::string description;  // the human-readable name shown to people
  bool is_output = false;   // a sink (playback); false for a source (capture)
  bool is_monitor = false;  // a source that records a sink's output
  std::string monitor_of;      // for a monitor source: the sink's name
  std::string monitor_source;  // for a sink: the name of its monitor source
  std::uint32_t sample_rate = 0;
  std::uint8_t channels = 0;
  std::string sample_format;  // e.g. "s16le", "float32le"
  // Properties that tell what kind of device it is (empty when unset).
  std::string bus;          // device.bus: "usb", "bluetooth", "pci", ...
  std::string form_factor;  // device.form_factor: "internal", "headset", ...
  std::string api;          // device.api: "alsa", "bluez5", ...
  std::string device_class; // device.class: "sound", "abstract", "filter", "monitor"
};

struct ServerDefaults {
  std::string default_sink;    // empty when the server has none
  std::string default_source;  // empty when the server has none
};

// Sinks first, then sources, each in the server's index order.
struct EndpointList {
  std::vector<Endpoint> endpoints;
  ServerDefaults defaults;
};

// One record stream of a client of the server (a source output): who
// records from which source. Properties are the client's own texts (empty
// when unset).
struct CaptureSession {
  std::uint32_t index = 0;
  std::uint32_t source = 0;  // the index of the source it records from
  bool corked = false;       // paused by its client: not recording now
  std::string application_name;  // application.name
  std::string process_id;        // application.process.id
  std::string process_binary;    // application.process.binary
  std::string icon_name;         // application.icon_name
};

enum class Facility { Sink, Source, Server, Card, CaptureSession, Other };
// What a subscription reports: the devices (sinks, sources, cards and the
// server's settings), or the record streams of every client.
enum class Watched { Devices, CaptureSessions };
enum class Change { New, Changed, Removed };
using ChangeCallback = std::function<void(Facility, Change, std::uint32_t index)>;

// Receives interleaved float samples of a record stream.
using SamplesCallback = std::function<void(const float* samples, std::size_t frames, std::uint8_t channels)>;
// Why a stream or the connection ended unexpectedly.
struct Failure {
  enum class Kind {
    DeviceGone,      // the device was removed (or the stream was killed with it)
    AccessDenied,    // the server refused access
    ConnectionLost,  // the connection to the server ended
    Other,
  };
  Kind kind = Kind::Other;
  std::string reason;  // the server's error text
};
using FailureCallback = std::function<void(const Failure&)>;
// Called when the server had to drop recorded data the client did not read in time.
using OverflowCallback = std::function<void()>;

// One block of a capture stream: interleaved float samples and the instant
// at which its first frame was captured, on the monotonic clock
// (CLOCK_MONOTONIC, in nanoseconds), estimated from the stream's latency.
struct CaptureBlock {
  const float* samples = nullptr;
  std::size_t frames = 0;
  std::uint8_t channels = 0;
  std::uint64_t capture_ns = 0;
};
// Called on the client's loop thread for every block; must not block or allocate.
using CaptureCallback = std::function<void(const CaptureBlock&)>;

struct RecordOptions {
  std::string source;  // the source's server name (a sink's loopback: its monitor source)
  std::uint32_t sample_rate = 16000;
  std::uint8_t channels = 1;
  std::uint32_t fragment_ms = 20;  // how often samples are delivered
  std::string stream_name = "Corvane Pro";
  // When false, the server must not move the stream to another device when
  // its device goes away: the stream fails instead.
  bool allow_move = false;
  OverflowCallback on_overflow;  // optional
};

class PulseClient;

// A running record stream; destroying it disconnects the stream.
class RecordStream {
 public:
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;
  const std::string& source() const;
  // The rate and channel count the server delivers.
  std::uint32_t sample_rate() const;
  std::uint8_t channels() const;

 private:
  friend class PulseClient;
  struct Impl;
  explicit RecordStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class PulseClient {
 public:
  // Connects to the server named by the usual client configuration
  // (PULSE_SERVER, the user's runtime folder); never starts a server.
  static Result<std::unique_ptr<PulseClient>> connect(const std::string& app_name,
                                                      std::chrono::milliseconds timeout = std::chrono::seconds(3));
  ~PulseClient();
  PulseClient(const PulseClient&) = delete;
  PulseClient& operator=(const PulseClient&) = delete;

  // False once the connection to the server is lost.
  bool connected() const;

  Result<EndpointList> list_endpoints(std::chrono::milliseconds timeout = std::chrono::seconds(3));

  // Every record stream of every client, in the server's index order.
  Result<std::vector<CaptureSession>> list_capture_sessions(std::chrono::milliseconds timeout = std::chrono::seconds(3));

  // Asks for notifications about what `watched` names (by default sinks,
  // sources, cards and server settings). Replaces an earlier callback and
  // subscription.
  Result<bool> subscribe(ChangeCallback callback, std::chrono::milliseconds timeout = std::chrono::seconds(3),
                         Watched watched = Watched::Devices);
  // Called once when the connection to the server is lost.
  void on_connection_lost(FailureCallback callback);

  Result<std::unique_ptr<RecordStream>> open_record_stream(const RecordOptions& options, SamplesCallback on_samples,
                                                           FailureCallback on_failure,
                                                           std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // A record stream for capture: each block carries its capture instant (the
  // server keeps the stream's timing up to date for this), and a gap the
  // server left in the data is reported to `options.on_overflow` like an
  // overrun.
  Result<std::unique_ptr<RecordStream>> open_capture_stream(const RecordOptions& options, CaptureCallback on_block,
                                                            FailureCallback on_failure,
                                                            std::chrono::milliseconds timeout = std::chrono::seconds(3));

  struct Core;

 private:
  explicit PulseClient(std::shared_ptr<Core> core);
  Result<std::unique_ptr<RecordStream>> open_stream(const RecordOptions& options, SamplesCallback on_samples,
                                                    CaptureCallback on_block, FailureCallback on_failure,
                                                    std::chrono::milliseconds timeout);
  std::shared_ptr<Core> core_;
};

}  // namespace corvane::platform::pulse
