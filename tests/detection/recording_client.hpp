#pragma once
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/background_process.hpp"
#include "support/test_support.hpp"

namespace corvane::test {

// A recording client named `name`: pacat copied under that name, recording
// the virtual microphone slowly (8 kHz mono bytes) into a file. It runs
// outside this process's tree (its parent ends at once): the program's own
// children are never taken for a meeting.
class RecordingClient {
 public:
  RecordingClient(const std::filesystem::path& dir, const std::string& name) {
    std::filesystem::create_directories(dir / "bin");
    const std::filesystem::path exe = dir / "bin" / name;
    std::error_code ec;
    std::filesystem::copy_file("/usr/bin/pacat", exe, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return;
    ::chmod(exe.c_str(), 0755);
    auto r = test::run_process({"sh", "-c",
                                "\"$0\" --record --device=corvane_mic --rate=8000 --channels=1 --format=u8 "
                                "--client-name=\"$1\" > \"$2\" 2>&1 < /dev/null & echo $!",
                                exe.string(), name, (dir / (name + ".out")).string()});
    pid_ = std::atoi(r.out.c_str());
  }
  ~RecordingClient() { stop(); }
  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    test::eventually([&] { return ::kill(pid_, 0) != 0; }, std::chrono::seconds(5));
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace corvane::test
