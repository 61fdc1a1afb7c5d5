// The speaker diarization service.
#include <gtest/gtest.h>

#include "speakers/service.hpp"

using namespace corvane;

// A service built from empty braces must construct and report zero active runs.
TEST(SpeakerService, ConstructsWithoutCollaborators) {
  speakers::SpeakerService service({});
  EXPECT_EQ(service.active_runs(), 0u);
}
