// The microphone permission probe against the test sound server's virtual
// microphone.
#include <gtest/gtest.h>

#include <chrono>

#include "audio/persistence/mic_probe.hpp"
#include "support/test_support.hpp"

namespace corvane::audio::persistence {
namespace {

TEST(MicProbe, OpensTheDefaultInputForATenthOfASecond) {
  CORVANE_REQUIRE_SERVICE(corvane::test::have_pulseaudio(), "PulseAudio");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = probe_microphone_permission();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace corvane::audio::persistence
