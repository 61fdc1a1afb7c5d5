#pragma once
// Sleep and wake handling: a running recording is paused before the
// computer sleeps (logind waits for it through a delay inhibitor) and, after
// the wake, its watchdogs are re-armed and the user is told that it stayed
// paused. The recording is never resumed automatically. Before the computer
// shuts down a running recording is stopped and saved (logind waits for it
// through a delay shutdown inhibitor held while a recording runs).
//
// The recording itself belongs to the recording session; it plugs in
// through PowerHooks. Without hooks the watcher only logs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/devices/recording_notices.hpp"
#include "core/event_sink.hpp"
#include "platform/power/logind_watch.hpp"

namespace corvane::audio::devices {

enum class SleepOutcome { NotRecording, Off, AlreadyAsleep, Paused, KeptUserPause };
std::string_view to_string(SleepOutcome o);

struct WakeReport {
  std::size_t replayed_tracks = 0;
  std::chrono::seconds slept{0};
  bool kept_paused = false;
};

// What the watcher needs of the running recording. Every hook is optional;
// a missing `has_recording` means there is no recording.
struct PowerHooks {
  std::function<bool()> has_recording;    // a current recording manager exists
  std::function<bool()> is_asleep;        // its recording state is marked asleep
  std::function<bool()> session_stopping; // the session owner's phase is Stopping
  std::function<SleepOutcome(std::chrono::steady_clock::time_point)> begin_sleep;
  std::function<std::optional<WakeReport>(std::chrono::steady_clock::time_point)> end_sleep;
  std::function<void(const RecordingNotice&)> emit_notice;  // the recording notice emitter
  std::function<void()> refresh_tray_later;                 // rebuilds the tray menu after 100 ms
  // The computer is shutting down: stops and saves a recording in progress
  // (or starting, or already stopping), bounded; returns when done.
  std::function<void()> stop_for_shutdown;
};

// "less than a minute", "about 2 min", "about 1 h 30 min", "about 1 h".
std::string format_sleep_duration(std::uint64_t seconds);

// Handles power events one at a time, in arrival order.
class PowerWatcher {
 public:
  explicit PowerWatcher(std::shared_ptr<EventSink> events);
  void set_hooks(PowerHooks hooks);
  void handle(const platform::power::PowerEvent& event);

 private:
  PowerHooks hooks() const;
  std::shared_ptr<EventSink> events_;
  mutable std::mutex mu_;
  PowerHooks hooks_;
};

// The process's power watch: the watcher and the logind connection that
// feeds it on the thread "corvane-power".
class PowerWatch {
 public:
  explicit PowerWatch(std::shared_ptr<EventSink> events);
  ~PowerWatch();

  PowerWatcher& watcher() { return watcher_; }
  // Connects to logind and starts the thread. Where no system bus exists it
  // logs "[POWER] power watch not started: {}" and stays off (false).
  bool start(const platform::power::LogindWatch::Options& options = {});
  void stop();
  bool running() const;
  // Holds logind's shutdown back while a recording runs (a delay inhibitor,
  // see LogindWatch::hold_shutdown); nothing without a logind connection.
  void hold_shutdown(bool hold);

 private:
  PowerWatcher watcher_;
  mutable std::mutex mu_;
  std::unique_ptr<platform::power::LogindWatch> logind_;
};

}  // namespace corvane::audio::devices
