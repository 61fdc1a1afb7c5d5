/*
 * Translates a server failure into a stream error, sorts that into an audio error kind and reports
 * it to the recording. The kind set by the translation decides where it can; the text is searched
 * only for errors of kind Other. Overruns leave the path early: they end as a gap and a count in
 * the event log and are not reported as a failure.
 */
#include "audio/capture/stream_error.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "audio/capture/track.hpp"
#include "audio/capture/track_recording.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "platform/pulse/pulse_client.hpp"

namespace corvane::audio::capture {

namespace {

constexpr const char* kLog = "app_lib::audio::pipeline";

// Entries must be in lower case: they are compared with text that has been lowered, and a capital
// letter here would never match.
constexpr std::array<std::string_view, 6> kGoneNeedles = {"device is no longer available", "device not found",
                                                          "device disconnected",           "no such device",
                                                          "device unavailable",            "device removed"};
constexpr std::array<std::string_view, 2> kPermissionNeedles = {"permission", "access denied"};

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned because tolower is undefined for negative values other than EOF,
  // which bytes above 127 become where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

StreamError stream_error_from_pulse(const platform::pulse::Failure& failure) {
  using K = platform::pulse::Failure::Kind;
  StreamError e;
  e.text = failure.reason;
  switch (failure.kind) {
    case K::DeviceGone: e.kind = StreamError::Kind::DeviceNotAvailable; break;
    case K::AccessDenied: e.kind = StreamError::Kind::PermissionDenied; break;
    // A lost connection has no stream error kind of its own, so its reason text decides the
    // outcome in classify_stream_error.
    case K::ConnectionLost:
    case K::Other: e.kind = StreamError::Kind::Other; break;
  }
  return e;
}

StreamError xrun_error() { return {StreamError::Kind::Xrun, "buffer overrun: the sound server dropped captured audio"}; }

std::optional<AudioError> classify_stream_error(const StreamError& error) {
  switch (error.kind) {
    case StreamError::Kind::Xrun: return std::nullopt;
    case StreamError::Kind::DeviceNotAvailable: return AudioError::DeviceDisconnected;
    case StreamError::Kind::PermissionDenied: return AudioError::PermissionDenied;
    case StreamError::Kind::Other: break;
  }
  const std::string text = lower(error.text);
  // Searched before the permission words, so "permission lost: device removed" counts as a
  // disconnect.
  for (auto n : kGoneNeedles)
    if (contains(text, n)) return AudioError::DeviceDisconnected;
  for (auto n : kPermissionNeedles)
    if (contains(text, n)) return AudioError::PermissionDenied;
  if (contains(text, "channel closed")) return AudioError::ChannelClosed;
  return AudioError::StreamFailed;
}

void detect_device_disconnect(TrackKind track, TrackRecording& recording, const std::string& device_name,
                              TrackEventLog& events, const StreamError& error) {
  const std::string device = pseudonymize_device_name(device_name);
  const auto kind = classify_stream_error(error);
  if (!kind) {
    // An overrun is audio lost to the server, not a failure of the stream.
    const std::uint64_t at = events.last_capture_ns.load();
    // Start and end are the same instant, read once: the gap marks where audio was lost, not how
    // much.
    events.record(Gap{GapCause::Overrun, at, at});
    events.xruns.fetch_add(1);
    CV_WARN(kLog, "Audio xrun for {}: {}", device, error.text);
    return;
  }
  CV_ERROR(kLog, "Audio stream error for {}: {}", device, error.text);
  if (*kind == AudioError::DeviceDisconnected) {
    CV_WARN(kLog, " Device disconnect detected for: {}", device);
  } else if (*kind == AudioError::StreamFailed && error.kind == StreamError::Kind::Other) {
    const std::string text = lower(error.text);
    // Text with both words, such as "Stream read failed", already says what happened; one like
    // "timeout" gets the extra warning.
    if (!(contains(text, "stream") && contains(text, "failed"))) CV_WARN(kLog, "Unknown audio error: {}", error.text);
  }
  // Reached for every kind except an overrun, including refused permission and a closed channel,
  // which get no second log line above.
  recording.report_track_failure(track, *kind);
}

}  // namespace corvane::audio::capture
