// cmake/DepsPrefixes.cmake, included by a project of its own and configured
// for real: the prefixes that scripts/setup lists are searched first, and a
// library found on an earlier configure in a prefix the list no longer names
// is looked for anew.
#include <gtest/gtest.h>

#include <fstream>

#include "support/test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A library "demo" of the given version, installed as scripts/lib/deps does.
fs::path demo_prefix(const fs::path& deps, const std::string& version) {
  const fs::path prefix = deps / ("demo-" + version);
  write(prefix / "lib/cmake/demo/demoConfig.cmake", "set(DEMO_BUILT_VERSION " + version + ")\n");
  return prefix;
}

TEST(DepsPrefixes, ANewVersionsPrefixReplacesTheOneFoundBefore) {
  test::TempDir cache;
  const fs::path deps = cache.path() / "deps";
  const fs::path old_prefix = demo_prefix(deps, "1.0");
  const fs::path new_prefix = demo_prefix(deps, "1.1");  // the old folder stays beside it
  const fs::path project = cache.path() / "project";
  write(project / "CMakeLists.txt",
        "cmake_minimum_required(VERSION 3.25)\n"
        "project(demo_user NONE)\n"
        "list(APPEND CMAKE_MODULE_PATH \"" + (test::source_dir() / "cmake").string() + "\")\n"
        "include(DepsPrefixes)\n"
        "find_package(demo CONFIG REQUIRED)\n"
        "message(STATUS \"demo ${DEMO_BUILT_VERSION} from ${demo_DIR}\")\n");
  test::ScopedEnv cache_env("CORVANE_CACHE", cache.path().string());
  auto configure = [&] {
    return test::run_process({"cmake", "-S", project.string(), "-B", (cache.path() / "build").string()}, {}, 120000);
  };

  write(deps / "prefixes", old_prefix.string() + "\n");
  auto first = configure();
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("demo 1.0 from " + old_prefix.string()), std::string::npos) << first.out;

  write(deps / "prefixes", new_prefix.string() + "\n");
  auto second = configure();
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("demo 1.1 from " + new_prefix.string()), std::string::npos) << second.out;

  // Nothing changed: what was found stays, and nothing is forgotten.
  auto third = configure();
  ASSERT_EQ(third.exit_code, 0) << third.out << third.err;
  EXPECT_NE(third.out.find("demo 1.1 from " + new_prefix.string()), std::string::npos) << third.out;
  EXPECT_EQ(third.out.find("Forgetting"), std::string::npos) << third.out;
}

}  // namespace
}  // namespace corvane
