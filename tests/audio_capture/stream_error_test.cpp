// What a capture stream's error means for its track.
#include "audio/capture/stream_error.hpp"

#include <gtest/gtest.h>

#include "platform/pulse/pulse_client.hpp"

namespace cap = corvane::audio::capture;
using cap::AudioError;
using cap::StreamError;
using Kind = StreamError::Kind;

TEST(StreamError, ClassificationTable) {
  struct Case {
    Kind kind;
    const char* text;
    // Empty for an overrun, which is not a failure of the track; every other row names an error.
    std::optional<AudioError> expected;
  };
  // The rows with the text "whatever" show that a specific kind decides alone. Under Other the
  // text decides, by a phrase found anywhere in it and in any letter case, as "NO SUCH DEVICE"
  // shows; text with no known phrase, such as "Connection terminated", falls back to StreamFailed.
  const std::vector<Case> cases = {
      {Kind::Xrun, "overflow", std::nullopt},
      {Kind::DeviceNotAvailable, "whatever", AudioError::DeviceDisconnected},
      {Kind::PermissionDenied, "whatever", AudioError::PermissionDenied},
      {Kind::Other, "The requested Device Is No Longer Available", AudioError::DeviceDisconnected},
      {Kind::Other, "NO SUCH DEVICE", AudioError::DeviceDisconnected},
      {Kind::Other, "device removed by the user", AudioError::DeviceDisconnected},
      {Kind::Other, "Permission to record refused", AudioError::PermissionDenied},
      {Kind::Other, "access denied", AudioError::PermissionDenied},
      {Kind::Other, "access was denied", AudioError::StreamFailed},  // the needle is "access denied"
      {Kind::Other, "channel closed", AudioError::ChannelClosed},
      {Kind::Other, "stream failed to start", AudioError::StreamFailed},
      {Kind::Other, "Connection terminated", AudioError::StreamFailed},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cap::classify_stream_error({c.kind, c.text}), c.expected) << c.text;
}

TEST(StreamError, FromTheSoundServer) {
  using F = corvane::platform::pulse::Failure;
  // The kind has to carry the meaning here, since "No such entity" resembles none of the device
  // phrases in the table above.
  EXPECT_EQ(cap::stream_error_from_pulse({F::Kind::DeviceGone, "No such entity"}).kind, Kind::DeviceNotAvailable);
  EXPECT_EQ(cap::stream_error_from_pulse({F::Kind::AccessDenied, "Access denied"}).kind, Kind::PermissionDenied);
  // A lost connection has no kind of its own, so it arrives as Other and classification rests on
  // its text, which must therefore come through unchanged; the table above turns this same text
  // into StreamFailed.
  auto lost = cap::stream_error_from_pulse({F::Kind::ConnectionLost, "Connection terminated"});
  EXPECT_EQ(lost.kind, Kind::Other);
  EXPECT_EQ(lost.text, "Connection terminated");
}
