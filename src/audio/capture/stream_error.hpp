#pragma once
// What a capture stream's failure means for its track.
//
// The sound server reports two things about a running record stream: an
// overrun (it had to drop data the stream did not read in time: an xrun,
// counted and recorded as a gap, never a failure) and the end of the stream
// (its device was removed, access was refused, the server went away, ...).
// `classify_stream_error` maps the second to an `AudioError` kind;
// `detect_device_disconnect` logs, records and reports it to the recording,
// whose track supervisor decides on a restart. Both run on the track thread:
// the sound server's callbacks only hand the error over (capture/track.hpp).
#include <optional>
#include <string>

#include "audio/capture/chunk.hpp"

namespace corvane::platform::pulse {
struct Failure;
}

namespace corvane::audio::capture {

class TrackRecording;
class TrackEventLog;

struct StreamError {
  enum class Kind {
    Xrun,                // buffer overrun: audio the server dropped
    DeviceNotAvailable,  // the device is gone
    PermissionDenied,    // the server refused access
    Other,               // anything else; classified by its text
  };
  Kind kind = Kind::Other;
  std::string text;
};

// The sound server's failure report as a stream error.
StreamError stream_error_from_pulse(const platform::pulse::Failure& failure);
// The overrun report of the sound server.
StreamError xrun_error();

// The kind an error reports, or nothing for an xrun. Texts are matched in
// lower case against, first match winning: device gone ("device is no
// longer available", "device not found", "device disconnected", "no such
// device", "device unavailable", "device removed") -> DeviceDisconnected;
// "permission", "access denied" -> PermissionDenied; "channel closed" ->
// ChannelClosed; anything else -> StreamFailed.
std::optional<AudioError> classify_stream_error(const StreamError& error);

// Handles one stream error of a track: an xrun is counted and recorded as a
// `Gap` (cause overrun) at the track's latest capture instant; any other
// error is logged, classified and reported with
// `TrackRecording::report_track_failure`.
void detect_device_disconnect(TrackKind track, TrackRecording& recording, const std::string& device_name,
                              TrackEventLog& events, const StreamError& error);

}  // namespace corvane::audio::capture
