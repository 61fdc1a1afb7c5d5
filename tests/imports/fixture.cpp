/*
 * Makes real speech, video and tone files for the import tests and runs the app headless around
 * them. Media files are made on first use by espeak-ng and FFmpeg, kept in one folder per process
 * and shared by later tests, so tests should copy them and not change them. The app side starts an
 * event hub, records its events, and then drives the app through named commands, polling the job
 * list until a job ends. One helper can park the thread that delivers a chosen event, which lets a
 * test act while a job is in a known state.
 */
#include "fixture.hpp"

#include <unistd.h>

#include <fstream>
#include <thread>

#include "app_api/app_context.hpp"
#include "imports/service.hpp"
#include "whisper_engine/state.hpp"
#include "whisper_engine/whisper_engine.hpp"
#include "whisper_engine/model_file.hpp"

namespace corvane::test {

using nlohmann::json;

namespace {

// A few tries: espeak-ng and FFmpeg can fail on a machine busy with other work.
void run_or_fail(const std::vector<std::string>& argv) {
  ProcessResult r;
  // The pause grows with each attempt: 100, 200, then 300 ms. The exception leaves a
  // function-local static uninitialized, so the next caller of that media function runs the
  // command again.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    r = run_process(argv, {}, 300000);
    if (r.exit_code == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
  }
  throw std::runtime_error("command failed: " + argv[0] + ": " + r.err);
}

const fs::path& tiny_model() {
  // A function-local static is initialized once even with several threads, so the model file is
  // written once per process.
  static const fs::path p = [] {
    fs::path f = media_dir() / "ggml-tiny-test.bin";
    write_whisper_model(f, WhisperModelShape{});
    return f;
  }();
  return p;
}

// The sentences of the two-minute file, each followed by a pause.
const std::vector<std::string>& sentences() {
  static const std::vector<std::string> s = {
      "Good morning everyone, thank you for joining the weekly planning meeting.",
      "First we will review the numbers from the last quarter.",
      "Sales grew by eight percent compared to the previous period.",
      "The support team closed more tickets than ever before.",
      "Next we need to decide on the release date for the new version.",
      "Engineering believes the second week of June is realistic.",
      "Marketing would prefer a launch at the end of May.",
      "We agreed to revisit the schedule after the design review.",
      "The budget for the conference trip has been approved.",
      "Please send your travel requests by Friday afternoon.",
      "Our hiring plan includes two new engineers and one designer.",
      "Interviews will start at the beginning of next month.",
      "The office move is planned for the autumn.",
      "Everyone should pack their desks before the moving day.",
      "The customer survey shows high satisfaction with onboarding.",
      "Some users asked for better search in the mobile application.",
      "We will add that request to the product backlog.",
      "Security training is mandatory for all staff this year.",
      "The training portal opens on Monday morning.",
      "Let us schedule a follow up meeting for next Thursday.",
      "Thank you all for your time and your good work.",
      "See you next week.",
  };
  return s;
}

}  // namespace

fs::path media_dir() {
  static const fs::path dir = [] {
    // The process id keeps test programs that run at the same time out of each other's files.
    fs::path d = fs::temp_directory_path() / ("corvane-imports-media-" + std::to_string(::getpid()));
    fs::create_directories(d);
    // atexit takes a plain function, so the lambda cannot capture and builds the path again. It
    // could not use the static either: that is completed after this registration and therefore
    // destroyed before the handler runs. The error_code form keeps a failed removal from throwing
    // during exit.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("corvane-imports-media-" + std::to_string(::getpid())), ec);
    });
    return d;
  }();
  return dir;
}

fs::path speech_wav(const std::string& name, const std::string& text) {
  fs::path out = media_dir() / (name + ".wav");
  // The cache goes by name alone: a second call with the same name and another text returns the
  // first recording. A name must therefore stand for one text, and must not be one that another
  // media function here writes as a .wav.
  if (!fs::exists(out)) run_or_fail({"espeak-ng", "-w", out.string(), text});
  return out;
}

const fs::path& two_minute_mp3() {
  static const fs::path p = [] {
    std::string ssml = "<speak>";
    // The sentences go into the markup unescaped, so a new one must not contain "&" or "<". The 22
    // pauses of 1.5 seconds add 33 seconds of silence to the speech.
    for (const auto& s : sentences()) ssml += s + "<break time=\"1500ms\"/>";
    ssml += "</speak>";
    fs::path wav = media_dir() / "meeting.wav";
    run_or_fail({"espeak-ng", "-m", "-w", wav.string(), ssml});
    fs::path mp3 = media_dir() / "meeting.mp3";
    // apad adds silence without end and "-t 120" cuts it, so the file lasts two minutes however
    // fast the voice speaks. "-y" lets a repeated attempt overwrite what a failed one left.
    run_or_fail({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", wav.string(), "-af", "apad", "-t", "120",
                 "-c:a", "libmp3lame", "-b:a", "64k", mp3.string()});
    return mp3;
  }();
  return p;
}

const fs::path& spoken_video_mp4() {
  static const fs::path p = [] {
    auto wav = speech_wav("video-speech", "This recording has a picture as well as a voice.");
    // The upper-case extension is part of the fixture: tests rely on it to cover case handling.
    fs::path mp4 = media_dir() / "talk.MP4";
    // The test picture has no end of its own; "-shortest" stops the file when the speech does.
    run_or_fail({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc=size=160x120:rate=10", "-i", wav.string(), "-shortest", "-c:v", "mpeg4", "-c:a", "aac",
                 mp4.string()});
    return mp4;
  }();
  return p;
}

const fs::path& spoken_aac() {
  static const fs::path p = [] {
    auto wav = speech_wav("aac-speech", "An advanced audio coding stream without a container.");
    fs::path aac = media_dir() / "stream.aac";
    // The .aac name makes FFmpeg write a bare ADTS stream instead of an MP4-type container.
    run_or_fail({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", wav.string(), "-c:a", "aac", aac.string()});
    return aac;
  }();
  return p;
}

const fs::path& short_mp3() {
  static const fs::path p = [] {
    auto wav = speech_wav("short", "Hello there. This is a short test of the import.");
    fs::path mp3 = media_dir() / "short.mp3";
    run_or_fail({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", wav.string(), "-c:a", "libmp3lame",
                 mp3.string()});
    return mp3;
  }();
  return p;
}

fs::path tone_wav(const std::string& name, double seconds) {
  fs::path out = media_dir() / (name + ".wav");
  // Cached by name like the speech files, so the length given in the first call for a name is the
  // one that counts.
  if (!fs::exists(out))
    run_or_fail({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                 "sine=frequency=50:sample_rate=16000:duration=" + std::to_string(seconds), "-af", "volume=0.01",
                 out.string()});
  return out;
}

std::vector<std::string> stream_types(const fs::path& file) {
  auto r = run_process({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                        file.string()});
  std::vector<std::string> out;
  std::string line;
  // One entry per non-empty line: "video\naudio\n" gives video and audio. Commas and carriage
  // returns are dropped so that the names compare exactly, and a last line without a newline is
  // added after the loop.
  for (char c : r.out) {
    if (c == '\n') {
      if (!line.empty()) out.push_back(line);
      line.clear();
    } else if (c != '\r' && c != ',') {
      line += c;
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

// ---------------------------------------------------------------- events

EventLog::EventLog(EventHub& hub) : hub_(hub) {
  // The callback keeps a bare this pointer, so the log must stay where it is and unsubscribe
  // before it goes; the hub has to outlive it. The name arrives as a view and is copied into the
  // stored event.
  id_ = hub_.subscribe([this](std::string_view name, const json& payload) {
    {
      std::lock_guard lk(mu_);
      events_.push_back({std::string(name), payload});
    }
    // Notified after the lock is given up, so a woken waiter does not run straight into a held
    // mutex.
    cv_.notify_all();
  });
}

EventLog::~EventLog() { hub_.unsubscribe(id_); }

// Shared between the HeldWorker and its callback, so a callback that is still waking up has valid
// memory after the HeldWorker is destroyed.
struct HeldWorker::State {
  Match matches;
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;      // guarded by mu
  bool released = false;  // guarded by mu
};

HeldWorker::HeldWorker(EventHub& hub, Match matches, std::chrono::seconds hold_at_most)
    : hub_(hub), state_(std::make_shared<State>()) {
  state_->matches = std::move(matches);
  id_ = hub_.subscribe([state = state_, hold_at_most](std::string_view name, const json& payload) {
    if (!state->matches(name, payload)) return;
    std::unique_lock lk(state->mu);
    // held is never reset, so just the first matching event is stopped and later ones pass
    // through.
    if (state->held) return;
    state->held = true;
    state->cv.notify_all();
    // The wait gives up the mutex, which lets wait_held and release take it meanwhile. The time
    // limit frees the thread even if a test never releases it.
    state->cv.wait_for(lk, hold_at_most, [&] { return state->released; });
  });
}

HeldWorker::~HeldWorker() {
  // Released first, so that a parked thread goes on at once instead of sitting out its time limit.
  release();
  hub_.unsubscribe(id_);
}

bool HeldWorker::wait_held(std::chrono::milliseconds timeout) {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] { return state_->held; });
}

void HeldWorker::release() {
  {
    std::lock_guard lk(state_->mu);
    // The flag stays set: a release before the first match means that this match does not wait at
    // all.
    state_->released = true;
  }
  state_->cv.notify_all();
}

// Returns copies, so a test can look through them while new events keep arriving.
std::vector<EventLog::Event> EventLog::named(std::string_view name) const {
  std::lock_guard lk(mu_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

std::vector<EventLog::Event> EventLog::all() const {
  std::lock_guard lk(mu_);
  return events_;
}

bool EventLog::wait_for(std::string_view name, std::function<bool(const json&)> match,
                        std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // The whole log is searched, so an event from before the call satisfies the wait at once; call
  // clear() first to wait for a new one. An empty match accepts any payload. match runs with mu_
  // held and must not call back into this log.
  return cv_.wait_for(lk, timeout, [&] {
    for (const auto& e : events_)
      if (e.name == name && (!match || match(e.payload))) return true;
    return false;
  });
}

void EventLog::clear() {
  std::lock_guard lk(mu_);
  events_.clear();
}

// ---------------------------------------------------------------- the app

void ImportApp::SetUp() {
  start();
  auto init = call("initialize_fresh_database");
  ASSERT_TRUE(init.ok) << init.value;
}

void ImportApp::TearDown() { stop(); }

void ImportApp::start() {
  hub = std::make_shared<EventHub>();
  // Subscribed before the app starts, so events from the start-up are recorded too.
  events = std::make_unique<EventLog>(*hub);
  running = app::start_headless(hub);
  ASSERT_TRUE(running);
  auto whisper = running->ctx->states().get<whisper_engine::WhisperState>();
  ASSERT_TRUE(whisper);
  whisper_engine::DecodeTuning tuning;
  tuning.threads = 1;
  tuning.max_tokens = 16;
  tuning.temperature_inc = 0.0f;
  whisper->set_decode_tuning(tuning);
  // The engine is made in the background at start-up, maybe before the
  // tuning above: put one in place that decodes with it.
  auto tuned = whisper_engine::WhisperEngine::create(whisper->models_dir(), whisper->engine_options());
  ASSERT_TRUE(tuned) << tuned.error().message;
  whisper->slots()->install(audio::transcription::LocalEngineKind::Whisper, *tuned);
  fs::path models = home.app_data() / "models" / "custom";
  fs::create_directories(models);
  // Overwriting lets start() run again on the same home folder after a stop().
  fs::copy_file(tiny_model(), models / "ggml-tiny-test.bin", fs::copy_options::overwrite_existing);
}

void ImportApp::stop() {
  // The app shuts down while the log is still subscribed, so closing events are recorded. The null
  // check makes a second stop harmless, as when a test stops the app itself and TearDown follows.
  if (running) running->shutdown();
  running.reset();
  events.reset();
}

app::Outcome ImportApp::call(const std::string& name, json payload) {
  return running->ctx->dispatcher().invoke(name, std::move(payload));
}

json ImportApp::job(const std::string& id) {
  auto list = call("jobs_list");
  for (const auto& j : list.value)
    if (j["id"] == id) return j;
  // An unknown id gives a JSON null, which callers must test before they read a field.
  return nullptr;
}

bool ImportApp::wait_state(const std::string& id, const std::string& state, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A state is seen only if it lasts until a poll, about every 20 ms, so a very short one can be
  // missed.
  while (std::chrono::steady_clock::now() < deadline) {
    auto j = job(id);
    if (!j.is_null() && j["state"] == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A job reads as succeeded a moment before its worker emits the completion
// event: the checks after wait_job read that event, so wait for it too.
void ImportApp::wait_completion_event(const json& job) {
  constexpr auto kEventWait = std::chrono::seconds(30);
  const std::string kind = job.value("kind", "");
  const char* event = kind == "import" ? "import-complete" : kind == "retranscription" ? "retranscription-complete" : nullptr;
  // Other kinds of job, and jobs without a meeting id, have no event to wait for here.
  if (!events || !event || !job["meetingId"].is_string()) return;
  const std::string meeting = job["meetingId"];
  EXPECT_TRUE(events->wait_for(event, [&](const json& p) { return p.value("meeting_id", "") == meeting; }, kEventWait))
      << "no " << event << " for " << meeting << " after its job succeeded";
}

json ImportApp::wait_job(const std::string& id, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto j = job(id);
    if (!j.is_null()) {
      const auto state = j["state"].get<std::string>();
      if (state == "succeeded") wait_completion_event(j);
      if (state == "succeeded" || state == "failed" || state == "cancelled") return j;
    }
    // Tested after the lookup, so even a zero timeout reads the job once. On timeout the last
    // reading is returned, unfinished or null, and the caller has to check its state.
    if (std::chrono::steady_clock::now() >= deadline) return j;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void ImportApp::stand_in_speakers(std::function<Result<imports::DiarizeSummary>(imports::DiarizeCall)> run) {
  // Replaces the services of the running app, so call it after start() and before the job that
  // should use them. The gate is open and no locked artifact is found, which leaves the given
  // function to supply the speakers.
  imports()->update_services([run = std::move(run)](imports::ImportServices& s) {
    s.diarization_gate = [] { return Result<bool>(true); };
    s.speakers.load_locked_artifact = [](const fs::path&) { return std::optional<imports::LockedArtifact>(); };
    s.speakers.reattribute = [](const std::string&, const std::string&, const imports::LockedArtifact&)
        -> Result<imports::ReattributeSummary> { return imports::ReattributeSummary{}; };
    s.speakers.run_diarization = run;
  });
}

std::string ImportApp::sql(const std::string& query) {
  return sqlite_query(home.app_data() / "meeting_minutes.sqlite", query);
}

fs::path ImportApp::recordings_root() {
  return call("get_default_recordings_folder_path").value.get<std::string>();
}

std::vector<fs::path> ImportApp::meeting_folders() {
  std::vector<fs::path> out;
  std::error_code ec;
  // With the error_code forms a missing or unreadable root ends the loop and gives an empty list
  // instead of an exception. The order of the folders is unspecified.
  for (fs::directory_iterator it(recordings_root(), ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory()) out.push_back(it->path());
  return out;
}

std::shared_ptr<imports::ImportService> ImportApp::imports() {
  return running->ctx->states().get<imports::ImportService>();
}

}  // namespace corvane::test
