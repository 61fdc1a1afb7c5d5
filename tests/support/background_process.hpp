#pragma once
// Helpers of the tests that start whole programs: a program running in the
// background for a scope, a free loopback port, and waiting for a condition.
// Header-only, so only the tests that start programs include it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvane::test {

// A program started with an argument vector (found on PATH), its standard
// output and error appended to `log`. The end of the scope sends TERM and,
// after 20 s, KILL.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~BackgroundProcess() { end(SIGTERM); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // False once the program has ended (it is then reaped).
  bool running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }
  // Waits for the program to end by itself.
  void wait() {
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Sends `sig` and waits for the program to end (KILL after 20 s).
  void end(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    for (int i = 0; i < 200 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (kill(pid_, 0) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago: another process may
// take it before the caller binds it, so the caller tries again when its bind fails.
// It lies below the kernel's ephemeral range (ip_local_port_range), where no
// socket is given a port unasked: a test that keeps a port across restarts
// of a program would otherwise meet, in the moment between them, some other
// test's connection or listener on that number ("address already in use").
inline int free_loopback_port() {
  int low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int lo = 0, hi = 0;
    if (std::fscanf(f, "%d %d", &lo, &hi) == 2 && lo > 0) low = lo;
    std::fclose(f);
  }
  const auto bind_free = [](int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    int found = -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      socklen_t len = sizeof a;
      if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) found = ntohs(a.sin_port);
    }
    close(s);
    return found;
  };
  constexpr int kFirst = 10000;
  if (low - kFirst >= 1000) {
    static std::uint64_t state =
        static_cast<std::uint64_t>(getpid()) * 0x9E3779B97F4A7C15ULL ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int tries = 0; tries < 200; ++tries) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      const int port = kFirst + static_cast<int>((state >> 33) % static_cast<std::uint64_t>(low - kFirst));
      if (bind_free(port) == port) return port;
    }
  }
  return bind_free(0);  // a range too narrow to pick from: the kernel's choice
}

// Polls `f` every 200 ms until it holds or `limit` has passed; its last answer.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return f();
}

}  // namespace corvane::test
