#pragma once
// Hearing when sound arrives, for the benchmarks that time sound: a sink's
// monitor read for as long as the watch lives (parec), and the silence a
// file holds before its first sound. Header-only.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

extern char** environ;

namespace corvane::test {

// Samples above this (16-bit, about -40 dBFS) are sound.
constexpr int kSoundLevel = 328;
constexpr int kMonitorRate = 48000;

// A monitor source (e.g. "speaker.monitor") read for as long as the watch
// lives: the moment the first sound after `arm` reached it.
class SoundWatch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SoundWatch(const std::string& device) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv = {"parec", "--device=" + device, "--format=s16le",
                                     "--rate=" + std::to_string(kMonitorRate), "--channels=1", "--latency-msec=10",
                                     "--raw"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, "parec", &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    fd_ = fds[0];
    if (spawned != 0) {
      pid_ = -1;
      return;
    }
    reader_ = std::thread([this] { read(); });
  }
  ~SoundWatch() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  SoundWatch(const SoundWatch&) = delete;
  SoundWatch& operator=(const SoundWatch&) = delete;
  // Whether parec started.
  bool ok() const { return pid_ > 0; }
  // Whether the monitor delivers at all.
  bool flowing(std::chrono::milliseconds within) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, within, [&] { return bytes_ > 0; });
  }
  void arm() {
    std::lock_guard lk(mu_);
    armed_ = true;
    heard_.reset();
  }
  std::optional<Clock::time_point> wait_sound(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return heard_.has_value(); });
    armed_ = false;
    return heard_;
  }

 private:
  void read() {
    std::vector<std::int16_t> buf(480);
    for (;;) {
      const ssize_t got = ::read(fd_, buf.data(), buf.size() * 2);
      if (got <= 0) return;
      const auto now = Clock::now();
      const std::size_t n = static_cast<std::size_t>(got) / 2;
      std::lock_guard lk(mu_);
      bytes_ += static_cast<std::size_t>(got);
      if (armed_ && !heard_)
        for (std::size_t i = 0; i < n; ++i)
          if (std::abs(static_cast<int>(buf[i])) > kSoundLevel) {
            // The chunk's last sample arrived now; this one that much before.
            heard_ = now - std::chrono::microseconds((n - 1 - i) * 1000000 / kMonitorRate);
            break;
          }
      cv_.notify_all();
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t bytes_ = 0;
  bool armed_ = false;
  std::optional<Clock::time_point> heard_;
};

// Seconds of silence before the file's first sound (its first 60 s
// decoded); none when it cannot be decoded or holds no sound there.
inline std::optional<double> leading_silence(const std::filesystem::path& file) {
  auto r = run_process({"ffmpeg", "-nostdin", "-v", "error", "-t", "60", "-i", file.string(), "-ac", "1", "-ar",
                        std::to_string(kMonitorRate), "-f", "s16le", "-"},
                       {}, 120000);
  if (r.exit_code != 0) return std::nullopt;
  const auto* s = reinterpret_cast<const std::int16_t*>(r.out.data());
  for (std::size_t i = 0; i < r.out.size() / 2; ++i)
    if (std::abs(static_cast<int>(s[i])) > kSoundLevel) return static_cast<double>(i) / kMonitorRate;
  return std::nullopt;
}

}  // namespace corvane::test
