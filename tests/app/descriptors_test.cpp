// Every descriptor the program opens is close-on-exec: a child process
// started while the back end runs inherits none of them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "app/process.hpp"
#include "core/http_client.hpp"
#include "gateway/config.hpp"
#include "gateway/gateway.hpp"
#include "gateway/service.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The descriptors a child inherits: it is started with nothing closed, as
// any library (the web view, GLib) may start one.
std::map<std::string, std::string> inherited_by_a_child() {
  const char* argv[] = {"/bin/sleep", "30", nullptr};
  pid_t pid = 0;
  std::map<std::string, std::string> fds;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return fds;
  // The loader's own files are open while the program starts: look once it
  // sleeps.
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat(proc / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close_paren = line.rfind(')');
    if (close_paren != std::string::npos && line.compare(close_paren, 3, ") S") == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(proc / "fd", ec)) {
    std::error_code link_ec;
    auto target = fs::read_symlink(e.path(), link_ec);
    fds[e.path().filename().string()] = link_ec ? "(" + link_ec.message() + ")" : target.string();
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return fds;
}

// A keep-alive connection that has been served once; -1 when the port does
// not answer.
int served_connection(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  char buf[512];
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) <= 0 || ::recv(fd, buf, sizeof buf, 0) <= 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Descriptors, AChildInheritsNoneOfTheProgramsDescriptors) {
  test::IsolatedHome home;
  // A database that opens at launch, and the gateway on (loopback and LAN).
  auto init = test::run_process({(test::bin_dir() / "corvane-invoke").string(), "initialize_fresh_database"});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  gateway::GatewayConfig config;
  config.enabled = true;
  config.lan_enabled = true;
  // Ephemeral ports: a port picked as free and bound later may be taken meanwhile.
  config.port = 0;
  config.tls_port = 0;
  ASSERT_TRUE(gateway::save_gateway_config(home.app_data(), config));

  const auto before = inherited_by_a_child();
  auto app = app::start_headless(std::make_shared<test::CapturingSink>());
  ASSERT_TRUE(app);
  auto service = app->ctx->states().get<gateway::GatewayService>();
  ASSERT_TRUE(service);
  std::uint16_t port = 0;
  for (int i = 0; i < 1500 && !(service->runtime() && service->runtime()->tls_port()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(service->runtime() && service->runtime()->tls_port()) << "the gateway did not start";
  port = service->runtime()->port();
  int conn = served_connection(port);
  ASSERT_GE(conn, 0) << "the gateway does not answer";
  // An outgoing request leaves its connection in the shared client's cache.
  auto client = shared_http_client();
  ASSERT_TRUE(client) << client.error().message;
  auto r = client.value()->send({"GET", "http://127.0.0.1:" + std::to_string(port) + "/health", {}, {}});
  ASSERT_TRUE(r) << r.error().message;

  const auto during = inherited_by_a_child();
  ::close(conn);
  app->shutdown();
  for (const auto& [fd, target] : during)
    EXPECT_TRUE(before.count(fd)) << "the child inherited descriptor " << fd << " -> " << target;
}

}  // namespace
}  // namespace corvane
