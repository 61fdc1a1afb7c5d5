// Which server and which credential a run uses, and the guard in front of them.
#include <gtest/gtest.h>

#include <fstream>

#include "cli/connection.hpp"
#include "support/test_support.hpp"

namespace {

using namespace corvane;
using namespace corvane::cli;

void write(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

TEST(Connection, LoopbackHosts) {
  struct Case {
    const char* url;
    bool loopback;
  };
  for (const auto& c : std::vector<Case>{
           {"http://127.0.0.1:8420", true},      {"http://LOCALHOST:8420/x", true}, {"http://127.5.6.7", true},
           {"https://[::1]:8421", true},         {"http://[::1]", true},            {"127.0.0.1:8420", true},
           {"http://user@127.0.0.1:1", true},    {"http://192.168.1.5:8420", false}, {"http://localhost.evil.com", false},
           {"http://localhostx", false},         {"http://[::ffff:127.0.0.1]:1", false}, {"http://[::1]x", false},
           {"http://127.0.0.1\\@evil:1", false}, {"", false},                      {"http://127.0.0.1@10.0.0.2:1", false},
           {"http://[::1", false},
       })
    EXPECT_EQ(is_loopback_server(c.url), c.loopback) << c.url;
}

TEST(Connection, GuardKeepsCredentialsWhereTheyBelong) {
  // The built-in credential only to this computer.
  EXPECT_FALSE(credential_guard("http://127.0.0.1:8420", false, true));
  EXPECT_TRUE(credential_guard("https://192.168.1.5:8421", false, false));
  EXPECT_FALSE(credential_guard("https://192.168.1.5:8421", true, true));
  // No credential over plain http to another computer, explicit or not; without one the request may go.
  auto refused = credential_guard("http://192.168.1.5:8420", true, true);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("plain http"), std::string::npos) << *refused;
  EXPECT_TRUE(credential_guard("192.168.1.5:8420", true, true));
  EXPECT_FALSE(credential_guard("http://192.168.1.5:8420", true, false));
  EXPECT_FALSE(credential_guard("HTTPS://192.168.1.5:8421", true, true));
}

TEST(Connection, ServerAndCredentialSources) {
  test::IsolatedHome home;
  test::ScopedEnv no_server("CORVANE_PRO_SERVER", std::nullopt);
  test::ScopedEnv no_token("CORVANE_PRO_TOKEN", std::nullopt);
  EXPECT_EQ(resolve_server(std::nullopt), "http://127.0.0.1:8420");
  EXPECT_EQ(resolve_server(std::string("http://h:1/")), "http://h:1/");
  {
    test::ScopedEnv empty("CORVANE_PRO_SERVER", "");
    EXPECT_EQ(resolve_server(std::nullopt), "");
  }

  // The loopback token file, trimmed of blanks and CR LF.
  write(home.app_data() / "gateway-token", "  loop-token \r\n");
  EXPECT_EQ(resolve_credential(std::nullopt), "loop-token");
  EXPECT_FALSE(explicit_credential_given(std::nullopt));
  {
    test::ScopedEnv env("CORVANE_PRO_TOKEN", "");
    EXPECT_EQ(resolve_credential(std::nullopt), "");  // empty, not the file
    EXPECT_TRUE(explicit_credential_given(std::nullopt));
  }
  // An empty --token-file wins over everything and gives no credential.
  test::ScopedEnv env("CORVANE_PRO_TOKEN", "env-token");
  write(home.home() / "empty", "");
  EXPECT_FALSE(resolve_credential((home.home() / "empty").string()));
  EXPECT_EQ(resolve_credential(std::nullopt), "env-token");
}

TEST(Connection, NoDataFolderMeansNoLoopbackTokenNotTheWorkingDirectory) {
  test::TempDir cwd;
  write(cwd.path() / "com.brannock.corvanepro" / "gateway-token", "planted");
  write(cwd.path() / "gateway-token", "planted");
  test::ScopedEnv no_home("HOME", std::nullopt);
  test::ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
  test::ScopedEnv no_token("CORVANE_PRO_TOKEN", std::nullopt);
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  // getpwuid still names a home folder on most systems; the planted files are never read either way.
  const auto credential = resolve_credential(std::nullopt);
  std::filesystem::current_path(old);
  EXPECT_NE(credential, std::optional<std::string>("planted"));
}

}  // namespace
