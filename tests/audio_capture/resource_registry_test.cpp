// The session resource registry: leaks reported once per registration,
// never for what was released in time; device names only as pseudonyms.
#include "audio/capture/resource_registry.hpp"

#include <gtest/gtest.h>

#include "core/redact.hpp"

namespace cap = corvane::audio::capture;
using cap::ResourceKind;

TEST(ResourceRegistry, LeaksAreReportedOnceAndOnlyForWhatIsStillHeld) {
  auto reg = cap::ResourceRegistry::create();
  auto stopped = reg->register_resource(ResourceKind::InputStream, "audio_stream", "Studio Microphone");
  auto open = reg->register_resource(ResourceKind::InputStream, "audio_stream", "Desk Speakers");
  auto child = reg->register_resource(ResourceKind::ChildProcess, "decoder", "pid=4242");
  EXPECT_EQ(stopped.id(), 1u);
  EXPECT_EQ(open.id(), 2u);
  EXPECT_EQ(child.id(), 3u);

  stopped.end();  // stopped before the release: never a leak
  auto at_stop = reg->release("stop");
  ASSERT_EQ(at_stop.size(), 2u);
  const std::string speakers = corvane::pseudonymize_device_name("Desk Speakers");
  EXPECT_NE(at_stop[0].find("[RESOURCE_LEAK] input_stream audio_stream age_ms="), std::string::npos);
  EXPECT_NE(at_stop[0].find("scope=stop detail=" + speakers), std::string::npos);
  EXPECT_EQ(at_stop[0].find("Desk Speakers"), std::string::npos);
  EXPECT_NE(at_stop[1].find("child_process decoder"), std::string::npos);
  EXPECT_NE(at_stop[1].find("detail=pid=4242"), std::string::npos);

  {
    cap::SessionResourceGuard guard(reg);
  }  // "session_end": nothing new to report
  EXPECT_TRUE(reg->release("session_end").empty());
  EXPECT_EQ(reg->size(), 2u);  // reported entries stay until their tokens go
  open = {};
  child.end();
  EXPECT_EQ(reg->size(), 0u);
  auto later = reg->register_resource(ResourceKind::File, "spill", "x");
  EXPECT_EQ(later.id(), 4u);
}
