// How long the meeting page's Play leaves its user waiting in silence,
// through the real window: CorvanePro on an X display and a PulseAudio of
// this program's own, driven through WebKitWebDriver by clicks, with native
// dialogs answered from the keyboard (xdotool).
//
// The meetings: a recording made in the window (espeak-ng speech played into
// the virtual microphone), one interrupted by killing the program while it
// records (recovered by the next start), and an import of every file type
// the import accepts, made by FFmpeg from the same speech, CORVANE_BENCH_MINUTES
// long (default 10; the M4A and MP4 files keep FFmpeg's index at their end).
//
// For each meeting its page is opened from the library and left for
// CORVANE_BENCH_WAIT seconds once its player has read the file's header
// (default 5: a user reading the page), then Play is clicked.
//   Play to sound: from the click to the first samples above -40 dBFS on the
//   speaker's monitor (parec), less the file's own silence before its first
//   such sample;
//   Play to time: from the click to the player's time moving on, as the page
//   sees it (requestAnimationFrame).
// Reference in the same run: ffplay of the same file from the same quiet
// sound server, timed the same way; ratio = Play to sound / ffplay's.
//
// Rows: the first page on a new account (the recording's, right after its
// Stop), the first page after a restart (the interrupted meeting's), then
// every meeting on a quiet machine and again on a busy one (one busy loop per
// core, ended after). Target: Play to sound within 1 s in every row.
// CORVANE_BENCH_PROGRAM runs another build's CorvanePro (to compare builds);
// CORVANE_BENCH_KEEP keeps the work folder; screenshots of each playing page
// go to player-screenshots beside the bin folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/web_url.hpp"
#include "support/background_process.hpp"
#include "support/bench_main.hpp"
#include "support/display.hpp"
#include "support/http_server.hpp"
#include "support/private_pulse.hpp"
#include "support/sound_watch.hpp"
#include "support/test_support.hpp"
#include "support/webdriver.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using test::env_int;
using test::load_average;
using Clock = std::chrono::steady_clock;
using test::SoundWatch;

struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};
void must(bool ok, const std::string& what) {
  if (!ok) throw Failed(what);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds of silence before the file's first sound.
double leading_silence(const fs::path& file) {
  const auto lead = test::leading_silence(file);
  must(lead.has_value(), file.string() + " could not be decoded or has no sound in its first minute");
  return *lead;
}

std::string str(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

struct Meeting {
  std::string id;
  std::string what;  // the row's name
  fs::path file;     // its audio file, found from the player's source
  double lead = 0;   // the file's silence before its first sound
};

struct Row {
  std::string phase, what;
  double sound = NAN, moved = NAN, ffplay = NAN;
};

class Bench {
 public:
  Bench()
      : work_(),
        pulse_(work_.path() / "pulse"),
        display_(1280, 800, work_.path() / "xvfb.log"),
        service_(test::transcription_service_reply) {
    must(pulse_.ok(), "the private PulseAudio did not start: " + pulse_.log());
    pulse_env_ = std::make_unique<test::ScopedEnv>("PULSE_SERVER", pulse_.server());
    must(display_.ok(), "Xvfb did not start");
    must(bus_.ok(), "dbus-daemon did not start");
    watch_ = std::make_unique<SoundWatch>("speaker.monitor");
    must(watch_->ok(), "parec did not start");
    must(watch_->flowing(10s), "the speaker's monitor delivers nothing");
    const char* program = std::getenv("CORVANE_BENCH_PROGRAM");
    program_ = program && *program ? fs::path(program) : test::bin_dir() / "CorvanePro";
    shots_ = test::bin_dir().parent_path() / "player-screenshots";
    fs::create_directories(shots_);
    fs::create_directories(home_.app_data());
    std::ofstream(home_.app_data() / "gateway_config.json") << json{
        {"enabled", false},
        {"port", test::free_loopback_port()},
        {"tls_port", test::free_loopback_port()}}.dump();
  }
  ~Bench() {
    session_.reset();
    if (std::getenv("CORVANE_BENCH_KEEP")) {
      const fs::path kept = fs::temp_directory_path() / ("corvane-bench-player-" + std::to_string(::getpid()));
      fs::create_directories(kept, ignored_);
      test::run_process({"cp", "-a", work_.path().string(), (kept / "work").string()});
      test::run_process({"cp", "-a", home_.home().string(), (kept / "home").string()});
      std::fprintf(stderr, "work folder and home kept in %s\n", kept.c_str());
    }
  }

  void run() {
    std::printf("program: %s\nload before: %s; %u cores\n", program_.c_str(), load_average().c_str(),
                std::thread::hardware_concurrency());
    std::fflush(stdout);
    make_material();
    start();
    onboard();
    record();
    for (const auto& k : kinds_) import(k);
    interrupt_and_restart();

    // The first page after the restart: the interrupted meeting's.
    measure("quiet", meetings_.back(), "interrupted, first page after a restart");
    for (std::size_t i = 0; i + 1 < meetings_.size(); ++i) measure("quiet", meetings_[i], meetings_[i].what);
    {
      std::vector<std::unique_ptr<test::BackgroundProcess>> loops;
      for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i)
        loops.push_back(std::make_unique<test::BackgroundProcess>(
            std::vector<std::string>{"sh", "-c", "while :; do :; done"}, "/dev/null"));
      std::this_thread::sleep_for(2s);
      busy_load_ = load_average();
      for (auto& m : meetings_) measure("busy", m, m.what);
      busy_load_ += " .. " + load_average();
    }
    report();
  }

  std::string log_tail() const {
    auto text = read_file(home_.app_data() / "logs" / "Corvane Pro.log").value_or("");
    return text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
  }

 private:
  struct Kind {
    std::string name, label;
    std::vector<std::string> args;  // FFmpeg's, between the input and the output
    bool with_video = false;
  };

  void make_material() {
    auto phrase = test::spoken_phrase(
        "We agreed on the budget for next quarter, and the plan for the launch. Then we went through the hiring plan.",
        160);
    must(phrase.has_value(), "espeak-ng made no speech");
    const int minutes = env_int("CORVANE_BENCH_MINUTES", 10);
    // The phrase and a pause, over and over.
    const fs::path gap = work_.path() / "gap.wav", list = work_.path() / "list.txt";
    speech_ = work_.path() / "speech.wav";
    ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=22050:cl=mono", "-t", "1.5", gap.string()});
    std::ofstream(list) << "file '" << phrase->string() << "'\nfile '" << gap.string() << "'\n";
    ffmpeg({"-stream_loop", "-1", "-f", "concat", "-safe", "0", "-i", list.string(), "-t", std::to_string(minutes * 60),
            "-c:a", "pcm_s16le", speech_.string()});
    for (const auto& k : kinds_) {
      std::vector<std::string> args;
      if (k.with_video) args.insert(args.end(), {"-f", "lavfi", "-i", "color=c=navy:s=160x120:r=10"});
      args.insert(args.end(), {"-i", speech_.string()});
      if (k.with_video) args.insert(args.end(), {"-map", "0:v", "-map", "1:a"});
      args.insert(args.end(), k.args.begin(), k.args.end());
      args.push_back((work_.path() / k.name).string());
      ffmpeg(args);
    }
    std::printf("material: %d min of speech in %zu file types\n", minutes, kinds_.size());
    std::fflush(stdout);
  }

  static void ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
    auto r = test::run_process(args, {}, 1800000);
    must(r.exit_code == 0, "ffmpeg " + args.back() + ": " + r.err);
  }

  void start() {
    session_.reset();
    session_ =
        std::make_unique<test::WebDriverSession>(work_.path(), program_, std::vector<std::string>{"--automation"});
    must(session_->ok(), "no WebDriver session: " + session_->failure());
    session_->resize(1100, 700);
  }

  test::WebDriverSession& w() { return *session_; }
  void click(const std::string& css) { must(w().click(css), "no " + css + ": " + w().text().substr(0, 400)); }
  void has(const std::string& css, std::chrono::seconds within = 30s) {
    must(w().has(css, within), "no " + css + ": " + w().text().substr(0, 400));
  }
  int meeting_count() { return w().script("return document.querySelectorAll('#meeting-list li').length").get<int>(); }

  void onboard() {
    click("#create-db");
    click("#choice-service");
    click("#service-provider option[value='openai-compatible']");
    must(w().type("#service-url", service_.base(), true), "service URL");
    must(w().type("#service-model", "whisper-1", true), "service model");
    click("#transcription-next");
    click(std::string("#onboarding-mic option[value='") + test::PrivatePulse::kMicName + "']");
    click("#devices-next");
    click("#offers-off");
    click("#summary-skip");
    has("#record-button");
  }

  // Records CORVANE_BENCH_RECORD_SECONDS (default 30) of speech and stops;
  // the first Play of its page (the first on this account) is measured.
  void record() {
    click("#record-button");
    has("#recording-view");
    {
      test::BackgroundProcess voice({"paplay", "--device=mic_feed", speech_.string()}, work_.path() / "paplay.log");
      std::this_thread::sleep_for(std::chrono::seconds(env_int("CORVANE_BENCH_RECORD_SECONDS", 30)));
    }
    click("#stop-button");
    must(test::eventually([&] { return w().url().find("meeting-details.html") != std::string::npos; }, 120s),
         "no meeting page after Stop");
    has("#player-play", 60s);
    Meeting m;
    m.what = "recording";
    m.id = str(w().script("return new URLSearchParams(location.search).get('id') || ''"));
    ready(m);
    rows_.push_back(play(m, "quiet", "recording, first page on a new account"));
    back();
    rows_.back().ffplay = ffplay(m);
    meetings_.push_back(m);
  }

  void import(const Kind& k) {
    const std::string& name = k.name;
    const int before = meeting_count();
    click("#import-button");
    must(test::answer_dialog("Import a recording", {"ctrl+l", "type:" + (work_.path() / name).string(), "Return"}),
         "the import dialog for " + name);
    has("#import-panel");
    click("#import-provider option[value='openai-compatible']");
    must(w().type("#import-model", "whisper-1", true), "import model");
    click("#import-start");
    must(test::eventually([&] { return meeting_count() > before; }, 600s), "the import of " + name + " never listed");
    const std::string stem = fs::path(name).stem().string();
    must(test::eventually([&] { return !find_listed(stem).empty(); }, 60s), name + " not in the library");
    Meeting m;
    m.what = "import " + k.label;
    m.id = find_listed(stem);
    meetings_.push_back(m);
  }

  std::string find_listed(const std::string& needle) {
    return str(
        w().script("const li = [...document.querySelectorAll('#meeting-list li')].find((li) => "
                   "li.textContent.includes(arguments[0])); return li ? li.dataset.meetingId : ''",
                   json::array({needle})));
  }

  // Records a little, kills the program, starts it again: the launch
  // recovers the meeting from its checkpoints.
  void interrupt_and_restart() {
    std::vector<std::string> known;
    for (const auto& m : meetings_) known.push_back(m.id);
    click("#record-button");
    has("#recording-view");
    {
      test::BackgroundProcess voice({"paplay", "--device=mic_feed", speech_.string()}, work_.path() / "paplay.log");
      std::this_thread::sleep_for(20s);
      const pid_t pid = test::find_corvane_with_home(home_.home());
      must(pid > 0, "the program's process");
      ::kill(pid, SIGKILL);
    }
    start();
    has("#meeting-list", 120s);
    must(test::eventually([&] { return meeting_count() == static_cast<int>(known.size()) + 1; }, 180s),
         "the interrupted meeting is not listed");
    // The launch goes on recovering its audio and the list changes with it:
    // a click lands where its row is once the list stands still.
    std::string shown;
    int still = 0;
    for (int i = 0; i < 300 && still < 15; ++i) {
      std::this_thread::sleep_for(200ms);
      const std::string now = w().text();
      still = now == shown ? still + 1 : 0;
      shown = now;
    }
    Meeting m;
    m.what = "interrupted";
    m.id =
        str(w().script("const li = [...document.querySelectorAll('#meeting-list li')].find((li) => "
                       "!arguments[0].includes(li.dataset.meetingId));"
                       "return li ? li.dataset.meetingId : ''",
                       json::array({known})));
    must(!m.id.empty(), "which meeting was interrupted");
    meetings_.push_back(m);
  }

  // Opens the meeting's page from the library and waits for its player to
  // have read the file's header.
  void open(Meeting& m) {
    click("#meeting-list li[data-meeting-id='" + m.id + "'] button");
    must(w().has("#player-play", 60s), m.what + ": no player at " + w().url() + ": " + w().text().substr(0, 400));
    ready(m);
  }
  void ready(Meeting& m) {
    must(test::eventually(
             [&] { return w().script("return document.getElementById('player').readyState >= 1") == true; }, 60s),
         m.what + ": the player never read the file: " + w().text().substr(0, 400));
    if (m.file.empty()) {
      const std::string src = str(w().script("return document.getElementById('player').getAttribute('src')"));
      // http://127.0.0.1:<port>/audio/<key>/<path below the recordings folder>
      const auto at = src.find("/audio/");
      const auto decoded = percent_decode(src.substr(src.find('/', at + 7) + 1));
      must(decoded.has_value(), m.what + ": the player's source is not a valid address: " + src);
      const std::string rel = "/" + *decoded;
      for (const auto& e : fs::recursive_directory_iterator(home_.home(), ignored_))
        if (e.is_regular_file() && e.path().string().ends_with(rel)) m.file = e.path();
      must(!m.file.empty(), m.what + ": no file for " + src);
      m.lead = leading_silence(m.file);
    }
  }
  void back() {
    click("#back-button");
    has("#meeting-list");
  }

  // ffplay first, from a quiet sound server; for a meeting whose file is not
  // known yet (its page not opened before), after its page.
  void measure(const std::string& phase, Meeting& m, const std::string& what) {
    const bool known = !m.file.empty();
    const double reference = known ? ffplay(m) : NAN;
    open(m);
    Row row = play(m, phase, what);
    back();
    row.ffplay = known ? reference : ffplay(m);
    rows_.push_back(row);
  }

  // The page is open, its player ready: waits, clicks Play, waits for the
  // sound, pauses.
  Row play(const Meeting& m, const std::string& phase, const std::string& what) {
    Row row{phase, what};
    std::this_thread::sleep_for(std::chrono::seconds(env_int("CORVANE_BENCH_WAIT", 5)));
    w().script(
        "const p = document.getElementById('player'), b = document.getElementById('player-play');"
        "const t = window.__playTimes = {click: null, moved: null}; const from = p.currentTime;"
        "b.addEventListener('click', () => { t.click = performance.now(); }, {capture: true, once: true});"
        "const f = () => { if (t.click !== null && !p.paused && p.currentTime > from) t.moved = performance.now();"
        " else requestAnimationFrame(f); }; requestAnimationFrame(f); return true");
    watch_->arm();
    const auto clicked = Clock::now();
    click("#player-play");
    const auto heard = watch_->wait_sound(120s);
    must(heard.has_value(), what + ": no sound within 2 minutes of Play");
    row.sound = seconds(*heard - clicked) - m.lead;
    must(test::eventually([&] { return w().script("return window.__playTimes.moved !== null") == true; }, 60s),
         what + ": the time never moved");
    row.moved = w().script("return (window.__playTimes.moved - window.__playTimes.click) / 1000").get<double>();
    must(test::eventually(
             [&] {
               return w().script(
                          "return document.getElementById('player-play').getAttribute('aria-busy') !== 'true'") == true;
             },
             10s),
         what + ": the player still says it is loading while it plays");
    if (phase == "quiet") {
      std::this_thread::sleep_for(1200ms);  // painting trails the page under a software renderer
      w().save_screenshot(shots_ / (slug(what) + ".png"));
    }
    click("#player-play");
    must(test::eventually([&] { return w().script("return document.getElementById('player').paused") == true; }),
         what + ": Pause");
    std::printf("%-6s %-42s play to sound %6.2f s, to time %6.2f s\n", phase.c_str(), what.c_str(), row.sound,
                row.moved);
    std::fflush(stdout);
    return row;
  }

  double ffplay(const Meeting& m) {
    watch_->arm();
    const auto started = Clock::now();
    test::BackgroundProcess player(
        {"env", "SDL_AUDIODRIVER=pulseaudio", "ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", m.file.string()},
        work_.path() / "ffplay.log");
    const auto heard = watch_->wait_sound(120s);
    must(heard.has_value(), m.what + ": ffplay made no sound");
    return seconds(*heard - started) - m.lead;
  }

  static std::string slug(std::string s) {
    for (char& c : s)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    return s;
  }

  void report() {
    std::printf("\n%-6s %-42s %12s %12s %9s %7s\n", "phase", "meeting", "play->sound", "play->time", "ffplay", "ratio");
    double worst = 0;
    for (const auto& r : rows_) {
      std::printf("%-6s %-42s %10.2f s %10.2f s %7.2f s %7.2f\n", r.phase.c_str(), r.what.c_str(), r.sound, r.moved,
                  r.ffplay, r.sound / r.ffplay);
      worst = std::max(worst, r.sound);
    }
    std::printf(
        "worst play->sound %.2f s (target: within 1 s); page left %d s before Play; busy load %s; load after %s\n",
        worst, env_int("CORVANE_BENCH_WAIT", 5), busy_load_.c_str(), load_average().c_str());
    std::printf("screenshots: %s\n", shots_.c_str());
    std::fflush(stdout);
  }

  const std::vector<Kind> kinds_ = {
      {"clip-m4a.m4a", "m4a (AAC, index at the end)", {"-c:a", "aac"}},
      {"clip-mp4.mp4",
       "mp4 (H.264 + AAC, index at the end)",
       {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"},
       true},
      {"clip-wav.wav", "wav", {"-c:a", "pcm_s16le"}},
      {"clip-mp3.mp3", "mp3", {"-c:a", "libmp3lame"}},
      {"clip-flac.flac", "flac", {"-c:a", "flac"}},
      {"clip-vorbis.ogg", "ogg (Vorbis)", {"-c:a", "libvorbis"}},
      {"clip-opus.ogg", "ogg (Opus)", {"-c:a", "libopus"}},
      {"clip-aac.aac", "aac (ADTS)", {"-c:a", "aac", "-f", "adts"}},
      {"clip-ac3.mkv", "mkv (AC-3 5.1)", {"-ac", "6", "-c:a", "ac3"}},
      {"clip-h264.mkv",
       "mkv (H.264 + AAC)",
       {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"},
       true},
      {"clip-webm.webm",
       "webm (VP8 + Opus)",
       {"-c:v", "libvpx", "-deadline", "realtime", "-c:a", "libopus", "-shortest"},
       true},
      {"clip-wma.wma", "wma", {"-c:a", "wmav2"}},
  };

  test::TempDir work_;
  test::PrivatePulse pulse_;
  std::unique_ptr<test::ScopedEnv> pulse_env_;
  test::PrivateDisplay display_;
  test::IsolatedHome home_;
  test::PrivateSessionBus bus_;
  test::HttpServer service_;
  std::unique_ptr<SoundWatch> watch_;
  std::unique_ptr<test::WebDriverSession> session_;
  fs::path program_, shots_, speech_;
  std::vector<Meeting> meetings_;
  std::vector<Row> rows_;
  std::string busy_load_;
  std::error_code ignored_;
};

}  // namespace

int main() {
  return corvane::test::run_benchmark<Bench>(
      "bench_player",
      {"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/WebKitWebDriver", "/usr/bin/ffmpeg", "/usr/bin/ffplay",
       "/usr/bin/parec", "/usr/bin/paplay", "/usr/bin/pulseaudio", "/usr/bin/espeak-ng", "/usr/bin/dbus-daemon"});
}
