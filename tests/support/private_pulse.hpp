#pragma once
// A PulseAudio of the test's own, for the tests that stop the sound server
// (SIGSTOP) or restart it without disturbing anybody else's streams: the test services'
// virtual devices, a virtual speaker "speaker" (48 kHz stereo, the default
// sink) and a virtual microphone "mic" fed through the sink "mic_feed" (the
// default source), in a folder of the test's, stopped with the scope.
// Header-only.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/background_process.hpp"

namespace corvane::test {

class PrivatePulse {
 public:
  explicit PrivatePulse(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "runtime");
    std::ofstream(dir / "default.pa")
        << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket().string() << "\n"
        << "load-module module-null-sink sink_name=speaker rate=48000 channels=2 "
           "sink_properties=device.description=Private_Speaker\n"
        << "load-module module-null-sink sink_name=mic_feed rate=48000 channels=1\n"
        << "load-module module-remap-source source_name=mic master=mic_feed.monitor channels=1 channel_map=mono "
           "master_channel_map=mono source_properties=device.description=Private_Microphone\n"
        << "set-default-sink speaker\nset-default-source mic\n";
    start();
  }
  ~PrivatePulse() {
    if (process_ && process_->pid() > 0) kill(process_->pid(), SIGCONT);
  }
  bool ok() const { return process_ && process_->pid() > 0 && std::filesystem::exists(socket()); }
  // What the server said, for a failure message.
  std::string log() const {
    std::ifstream in(dir_ / "pulse.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ifstream out(dir_ / "pulse.out");
    return text + std::string((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  }
  std::string server() const { return "unix:" + socket().string(); }
  static constexpr const char* kSpeakerName = "Private_Speaker";
  static constexpr const char* kMicName = "Private_Microphone";

  // Kills the server (as a crash or an update's restart of the desktop's
  // sound server does) and starts it again, with the same devices on the
  // same socket, `down` later. Whether it came back.
  bool restart(std::chrono::milliseconds down) {
    if (process_ && process_->pid() > 0) process_->end(SIGKILL);
    std::filesystem::remove(socket());
    std::this_thread::sleep_for(down);
    start();
    return ok();
  }

  // Stops the server (and so every stream and playback it carries) for `d`.
  void stall(std::chrono::milliseconds d) {
    kill(process_->pid(), SIGSTOP);
    std::this_thread::sleep_for(d);
    kill(process_->pid(), SIGCONT);
  }

  // A client command (paplay, parecord, ...) run against this server.
  std::vector<std::string> client(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"env", "PULSE_SERVER=" + server()});
    return argv;
  }

 private:
  void start() {
    // Off any session bus: two servers on one would fight over its name.
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"env", "-u", "PULSE_SERVER", "-u", "DISPLAY",
                                 "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus").string(),
                                 "HOME=" + (dir_ / "home").string(), "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string(),
                                 "PULSE_COOKIE=" + (dir_ / "cookie").string(), "pulseaudio", "-n", "-F",
                                 (dir_ / "default.pa").string(), "--daemonize=no", "--exit-idle-time=-1",
                                 "--disallow-exit", "--use-pid-file=no",
                                 "--log-target=file:" + (dir_ / "pulse.log").string()},
        dir_ / "pulse.out");
    // A loaded machine can take seconds to start it.
    for (int i = 0; i < 400 && !std::filesystem::exists(socket()) && process_->running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::filesystem::path socket() const { return dir_ / "native"; }
  std::filesystem::path dir_;
  std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace corvane::test
