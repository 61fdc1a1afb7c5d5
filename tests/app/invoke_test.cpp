#include <gtest/gtest.h>

#include "support/test_support.hpp"

using namespace corvane;

TEST(CorvaneInvoke, UnknownCommandIsReportedAndExitsTwo) {
  test::IsolatedHome home;
  auto r = test::run_process({(test::bin_dir() / "corvane-invoke").string(), "no_such_command_here", "{}"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.out, "{\"error\":\"Command no_such_command_here not found\"}\n");
}
