#pragma once
// Stand-ins for the imports tests: speech made with espeak-ng and encoded
// with the real FFmpeg (made once per test binary run), and the whole
// back end in this process (start_headless on a private data folder, a
// fresh database, a generated Whisper model) with the events it emits.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/process.hpp"
#include "imports/services.hpp"
#include "app_api/dispatcher.hpp"
#include "core/event_sink.hpp"
#include "jobs/types.hpp"
#include "support/test_support.hpp"

namespace corvane::imports {
class ImportService;
}

namespace corvane::test {

namespace fs = std::filesystem;

// Media files in a folder of the test binary's own (made on first use).
fs::path media_dir();
// espeak-ng speech of `text` as a WAV at 22,050 Hz.
fs::path speech_wav(const std::string& name, const std::string& text);
// About two minutes of known sentences with pauses between them, as MP3.
const fs::path& two_minute_mp3();
// A short spoken MP4 with a video stream (a test pattern) and AAC audio.
const fs::path& spoken_video_mp4();
// A short spoken raw AAC (ADTS) file.
const fs::path& spoken_aac();
// A few seconds of speech as MP3.
const fs::path& short_mp3();
// `seconds` of a steady tone (no speech) as WAV.
fs::path tone_wav(const std::string& name, double seconds);

// Streams and duration of a file, as ffprobe reports them: ("audio", "video"
// codec types in order).
std::vector<std::string> stream_types(const fs::path& file);

// Records every event of the hub.
class EventLog {
 public:
  explicit EventLog(EventHub& hub);
  ~EventLog();
  struct Event {
    std::string name;
    nlohmann::json payload;
  };
  std::vector<Event> named(std::string_view name) const;
  std::vector<Event> all() const;
  bool wait_for(std::string_view name, std::function<bool(const nlohmann::json&)> match,
                std::chrono::milliseconds timeout) const;
  void clear();

 private:
  EventHub& hub_;
  int id_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

// Holds a job's worker inside the first event that `matches` accepts (the
// worker emits it on its own thread) until release(), so that a cancel or a
// pause lands while the job is in that stage. A worker not let go goes on by
// itself after `hold_at_most`; the end of the scope lets it go and stops
// listening.
class HeldWorker {
 public:
  using Match = std::function<bool(std::string_view name, const nlohmann::json& payload)>;
  HeldWorker(EventHub& hub, Match matches, std::chrono::seconds hold_at_most = std::chrono::seconds(20));
  ~HeldWorker();
  HeldWorker(const HeldWorker&) = delete;
  HeldWorker& operator=(const HeldWorker&) = delete;
  // Waits until the worker is held.
  bool wait_held(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void release();

 private:
  struct State;
  EventHub& hub_;
  std::shared_ptr<State> state_;  // shared with the listener, which may still be returning
  int id_ = 0;
};

// The back end in this process, on a fresh database with a generated Whisper
// model installed as "custom:ggml-tiny-test.bin".
class ImportApp : public ::testing::Test {
 protected:
  static constexpr const char* kModel = "custom:ggml-tiny-test.bin";
  void SetUp() override;
  void TearDown() override;
  // Starts (again) on the same data folder.
  void start();
  void stop();

  app::Outcome call(const std::string& name, nlohmann::json payload = nlohmann::json::object());
  // Waits until the job is terminal (a job that succeeded, until its
  // completion event too); its snapshot (jobs_list).
  nlohmann::json wait_job(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(120));
  void wait_completion_event(const nlohmann::json& job);
  nlohmann::json job(const std::string& id);
  // Waits for the job's state to be `state`.
  bool wait_state(const std::string& id, const std::string& state, std::chrono::milliseconds timeout);
  std::string sql(const std::string& query);
  fs::path recordings_root();
  // Meeting folders under the recordings root.
  std::vector<fs::path> meeting_folders();
  std::shared_ptr<imports::ImportService> imports();
  // Speaker identification on, through a stand-in speaker service whose
  // runs are `run` (no stored diarization.json is ever found).
  void stand_in_speakers(
      std::function<Result<imports::DiarizeSummary>(imports::DiarizeCall)> run);

  IsolatedHome home;
  std::shared_ptr<EventHub> hub;
  std::unique_ptr<EventLog> events;
  std::unique_ptr<app::RunningApp> running;
};

}  // namespace corvane::test
