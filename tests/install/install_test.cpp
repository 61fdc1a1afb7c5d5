// `cmake --install` into a DESTDIR, as a package build does: what lands under
// the prefix, the launcher entry and the software centre's metainfo as their
// validators see them, and the installed programs run from there (their
// versions, and a window start under Xvfb that names the installed entry and
// carries its window class).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/atomic_file.hpp"
#include "support/background_process.hpp"
#include "support/display.hpp"
#include "support/test_support.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// This id is the file stem of the launcher entry, the icons and the metainfo, and the handler name
// expected in mimeapps.list, so changing it moves all those checks together.
constexpr const char* kAppId = "com.brannock.corvanepro";

// The width and height a PNG's header gives.
std::pair<unsigned, unsigned> png_size(const fs::path& p) {
  // A PNG opens with an 8-byte signature, then the IHDR chunk's 4-byte length and 4-byte type,
  // which puts the width at byte 16 and the height at byte 20; 24 bytes are therefore enough.
  std::ifstream in(p, std::ios::binary);
  unsigned char h[24] = {};
  in.read(reinterpret_cast<char*>(h), sizeof h);
  // A missing or short file leaves the stream failed and gives {0, 0}, which equals none of the
  // sizes the caller expects. The text starts at h + 1 because the signature's first byte is not a
  // letter.
  if (!in || std::string(reinterpret_cast<char*>(h + 1), 3) != "PNG") return {0, 0};
  // PNG numbers are big-endian: bytes 00 00 02 00 give 2 << 8 = 512. The casts to unsigned come
  // before the shifts because a byte would otherwise be promoted to int, where a shift by 24 can
  // reach the sign bit.
  auto be = [&](int at) { return unsigned(h[at]) << 24 | unsigned(h[at + 1]) << 16 | unsigned(h[at + 2]) << 8 | h[at + 3]; };
  return {be(16), be(20)};
}

class Installed : public ::testing::Test {
 protected:
  // The install runs once for the suite and its result is kept, so the tests read one shared tree
  // and must not change it.
  static void SetUpTestSuite() {
    root_ = new test::TempDir;
    // cmake takes DESTDIR from the environment it inherits, so this variable has to stay in scope
    // until run_process returns. DESTDIR goes in front of the prefix: /usr/bin/x lands in
    // <root>/usr/bin/x.
    test::ScopedEnv destdir("DESTDIR", root_->path().string());
    install_ = new test::ProcessResult(
        test::run_process({"cmake", "--install", CORVANE_BUILD_ROOT, "--prefix", "/usr"}, {}, 300000));
  }
  static void TearDownTestSuite() {
    delete install_;
    delete root_;
  }
  // A fatal failure in SetUp keeps the test body from running, so a broken install shows cmake's
  // own output instead of a row of missing files.
  void SetUp() override { ASSERT_EQ(install_->exit_code, 0) << install_->out << install_->err; }
  // rel must stay relative: joining an absolute path with / would drop the temporary root and
  // point at the machine's real files.
  static fs::path usr(const std::string& rel) { return root_->path() / "usr" / rel; }

  static inline test::TempDir* root_ = nullptr;
  static inline test::ProcessResult* install_ = nullptr;
};

TEST_F(Installed, ThePrefixHoldsTheProgramsTheEntryTheIconAndTheMetainfo) {
  for (const char* rel : {"bin/CorvanePro", "bin/corvane-pro", "libexec/corvane-pro/quillet-helper"}) {
    std::error_code ec;
    EXPECT_TRUE(fs::is_regular_file(usr(rel))) << rel;
    // The error_code overload does not throw, so one bad path does not end the loop. The bit
    // tested is the one for other users, since an installed program must run for accounts that do
    // not own it.
    EXPECT_NE(fs::status(usr(rel), ec).permissions() & fs::perms::others_exec, fs::perms::none) << rel;
  }
  // Developer tools and test programs stay in the build tree.
  for (const char* rel : {"bin/corvane-invoke", "bin/corvane-openapi", "bin/test_install"})
    EXPECT_FALSE(fs::exists(usr(rel))) << rel;

  const auto svg = usr(std::string("share/icons/hicolor/scalable/apps/") + kAppId + ".svg");
  EXPECT_NE(read_file(svg).value_or("").find("<svg"), std::string::npos);
  for (unsigned size : {16u, 24u, 32u, 48u, 64u, 128u, 256u, 512u}) {
    const auto png = usr("share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) + "/apps/" +
                         kAppId + ".png");
    // Both sides are compared with the folder's size, so a 48x48 picture filed under 64x64 fails,
    // as does an unreadable file with its {0, 0}.
    EXPECT_EQ(png_size(png), std::make_pair(size, size)) << png;
  }

  const auto entry = usr(std::string("share/applications/") + kAppId + ".desktop");
  const std::string text = read_file(entry).value_or("");
  // The newlines on both sides pin the whole line, so a longer key or extra arguments do not
  // match. The path is the final /usr/bin one, without the staging root.
  EXPECT_NE(text.find("\nExec=/usr/bin/CorvanePro %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("\nIcon=") + kAppId + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nCategories=AudioVideo;Audio;Recorder;\n"), std::string::npos) << text;
  auto desktop = test::run_process({"desktop-file-validate", entry.string()});
  EXPECT_EQ(desktop.exit_code, 0) << desktop.out << desktop.err;
  // The exit code is not enough, because the validator can print hints and still exit with 0.
  EXPECT_EQ(desktop.out + desktop.err, "") << "no hints or warnings either";

  const auto metainfo = usr(std::string("share/metainfo/") + kAppId + ".metainfo.xml");
  const std::string info = read_file(metainfo).value_or("");
  // Ties the metainfo to the build: a version bump without a matching release element fails here.
  EXPECT_NE(info.find(std::string("<release version=\"") + CORVANE_PROJECT_VERSION + "\""), std::string::npos);
  EXPECT_NE(info.find(std::string("<launchable type=\"desktop-id\">") + kAppId + ".desktop<"), std::string::npos);
  auto appstream = test::run_process({"appstreamcli", "validate", "--no-net", "--explain", metainfo.string()});
  EXPECT_EQ(appstream.exit_code, 0) << appstream.out << appstream.err;
}

TEST_F(Installed, TheInstalledProgramsRunAndNameTheInstalledEntry) {
  auto version = test::run_process({usr("bin/CorvanePro").string(), "--version"});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out, std::string("CorvanePro ") + CORVANE_PROJECT_VERSION + "\n");
  version = test::run_process({usr("bin/corvane-pro").string(), "--version"});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out, std::string("corvane-pro ") + CORVANE_PROJECT_VERSION + "\n");

  // A window start from the prefix on a fresh profile, with corvanepro: links on.
  CORVANE_REQUIRE_SERVICE(test::have_display(), "Xvfb display");
  // Locals are destroyed in reverse order, so the app object declared further down goes before its
  // work folder, the bus and this home.
  test::IsolatedHome home;
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  fs::create_directories(home.app_data());
  ASSERT_TRUE(write_file_atomically(home.app_data() / "gateway_config.json", R"({"deeplink_enabled": true})"));
  // What an earlier run from a build tree left: a launcher of its own.
  const auto user_entry = home.home() / ".local/share/applications/corvanepro.desktop";
  fs::create_directories(user_entry.parent_path());
  ASSERT_TRUE(write_file_atomically(user_entry, "[Desktop Entry]\nType=Application\nName=Corvane Pro\n"));

  test::TempDir work;
  test::BackgroundProcess app({usr("bin/CorvanePro").string()}, work / "out.log");
  const auto log = home.app_data() / "logs" / "Corvane Pro.log";
  // The wait also ends when the program exits, so a crash at start is reported at once instead of
  // after 60 seconds; the next assertion tells the two outcomes apart.
  ASSERT_TRUE(test::eventually([&] {
    return !app.running() || read_file(log).value_or("").find("Application setup complete") != std::string::npos;
  }, 60s)) << read_file(work / "out.log").value_or("");
  ASSERT_TRUE(app.running()) << read_file(work / "out.log").value_or("") << read_file(log).value_or("");
  // The window's set-up registers the link handler: the installed entry.
  const auto mimeapps = home.home() / ".config/mimeapps.list";
  EXPECT_TRUE(test::eventually([&] {
    return read_file(mimeapps).value_or("").find(std::string("x-scheme-handler/corvanepro=") + kAppId +
                                                 ".desktop") != std::string::npos;
  })) << read_file(mimeapps).value_or("") << read_file(log).value_or("");
  EXPECT_FALSE(fs::exists(user_entry)) << "one launcher: the installed one";
  // A dock matches the running window to its launcher by the window's class.
  const std::string entry = read_file(usr(std::string("share/applications/") + kAppId + ".desktop")).value_or("");
  const auto at = entry.find("\nStartupWMClass=");
  ASSERT_NE(at, std::string::npos) << entry;
  // The search text is 16 characters long with its newline. With at = 100 and the value Foo, the
  // value starts at 116, the next newline is at 119, and 119 - 100 - 16 = 3 characters are taken.
  // Searching from at + 1 skips the newline that opened the match.
  const std::string wm_class = entry.substr(at + 16, entry.find('\n', at + 1) - at - 16);
  std::vector<std::string> windows;
  // The lambda stores the list it tested, so windows.front() below exists once this assertion has
  // passed.
  ASSERT_TRUE(test::eventually([&] { return !(windows = test::windows_named("Corvane Pro")).empty(); }, 60s));
  const auto prop = test::run_process({"xprop", "-id", windows.front(), "WM_CLASS"});
  // xprop prints the instance name and then the class, as in "a", "b"; the leading comma and the
  // closing newline pick out the second string.
  EXPECT_NE(prop.out.find(", \"" + wm_class + "\"\n"), std::string::npos)
      << "the window's class is the entry's StartupWMClass (" << wm_class << "): " << prop.out;
  app.end(SIGTERM);
  EXPECT_FALSE(app.running());
}

}  // namespace
