// How long a termination signal keeps a recording program alive: CorvanePro
// on an X display, a PulseAudio of this program's own and a stand-in logind
// on a bus standing in for the system bus, its transcription set to an
// OpenAI-compatible stand-in on 127.0.0.1 that answers (or, with
// CORVANE_BENCH_SERVICE=silent, takes each request and never answers). A
// recording is started through the gateway, espeak-ng speech (a phrase and a
// pause, over and over) is played into the virtual microphone for
// CORVANE_BENCH_MINUTES (default 1), then SIGTERM is sent.
//   signal to end: from kill() to the program reaped;
//   the stop's own time: the log's [STOP_TIMING] total_ms;
//   then the meeting's status, the length of its audio.mp4 (ffprobe), its
//   folder's size and its transcript gaps;
//   lost at the end: the speech the microphone heard before the signal (from
//   its first sound on the feed's monitor, parec, to the signal) less the
//   speech audio.mp4 holds (its length less its silence before the first
//   sound), so whatever the start of the capture kept or trimmed.
// Reference in the same run: SIGTERM to the end of the same program idle
// (started, its gateway up, nothing recording); ratio = recording / idle.
// CORVANE_BENCH_REPEATS runs of each (default 3), medians reported.
// CORVANE_BENCH_PROGRAM runs another build's CorvanePro; CORVANE_BENCH_KEEP
// keeps the home folder (meetings and log).
#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/atomic_file.hpp"
#include "gateway/config.hpp"
#include "gateway/db.hpp"
#include "gateway/schema.hpp"
#include "gateway/token_store.hpp"
#include "support/background_process.hpp"
#include "support/bench_main.hpp"
#include "support/display.hpp"
#include "support/fake_logind.hpp"
#include "support/http_server.hpp"
#include "support/json_request.hpp"
#include "support/private_pulse.hpp"
#include "support/sound_watch.hpp"
#include "support/test_support.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using test::env_int;
using test::load_average;
using test::media_seconds;
using Clock = std::chrono::steady_clock;

// Thrown by must() and caught nowhere in this class, so the first unmet condition ends the whole
// benchmark instead of leaving a half-measured run in the medians.
struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The message is an ordinary argument, built before the call even when `ok` is true, so a
// log_tail() inside it reads the log on success too.
void must(bool ok, const std::string& what) {
  if (!ok) throw Failed(what);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes its own copy to sort, so the caller's run order stays as it was. With 3, 1, 2 it gives 2;
// with 1, 2, 3, 4 the mean of the middle pair, 2.5.
double median(std::vector<double> v) {
  // Reached for the stop times when no recording run logged a total_ms; the summary then prints
  // nan instead of a misleading 0.
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

using Reply = test::JsonReply;

// Sends the same empty JSON object whatever the method, and waits at most `timeout_s`.
Reply http(const std::string& method, const std::string& url, const std::optional<std::string>& bearer,
           long timeout_s = 30) {
  return test::json_request(method, url, "application/json", "{}", bearer, timeout_s);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Walks with error codes instead of exceptions: a folder that cannot be opened makes the iterator
// equal to the end at once, and the total is 0.
std::uintmax_t folder_bytes(const fs::path& dir) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return total;
}

// The lines of `text` that hold `needle`.
std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

// A whole-number field `key=` of a log line; -1 when absent.
long field(const std::string& line, const std::string& key) {
  // The number is read from just past the equals sign and ends at the first non-digit:
  // "total_ms=412 x" with key "total_ms" gives 412.
  const auto at = line.find(key + "=");
  return at == std::string::npos ? -1 : std::strtol(line.c_str() + at + key.size() + 1, nullptr, 10);
}

// Pasted unescaped into the JSON that reply() builds, so it must hold no quote, backslash or
// control character.
constexpr const char* kStandInText = "Let us review the quarterly numbers";

// What one recording run measured. The defaults mean "not measured": NAN prints as nan, and a
// stop_total_ms of -1 is kept out of the median.
struct Run {
  double signal_to_end = NAN;  // s
  long stop_total_ms = -1;
  std::string status;
  double recorded = NAN, audio = NAN;  // s
  double heard = NAN, kept = NAN;      // s of speech: heard by the microphone before the signal, in audio.mp4
  std::uintmax_t bytes = 0;
  json gaps;
  bool inhibitor = false;
  std::string inhibitor_line, stop_timing;
  std::vector<std::string> warnings;
  int exit_code = -1;
};

// Builds the private surroundings once in the constructor, then run() starts the program afresh
// for each measurement. All runs share one home folder, database, log, port and token, so
// recording_run() has to separate its own log lines and requests from those of earlier runs.
class Bench {
 public:
  Bench()
      : pulse_(work_.path() / "pulse"),
        display_(1280, 800, work_.path() / "xvfb.log"),
        service_([this](const test::SeenRequest& r) { return reply(r); }) {
    must(pulse_.ok(), "the private PulseAudio did not start: " + pulse_.log());
    // Set before anything is launched, because launch() hands this process's environment to the
    // program.
    pulse_env_ = std::make_unique<test::ScopedEnv>("PULSE_SERVER", pulse_.server());
    must(display_.ok(), "Xvfb did not start");
    system_bus_ = std::make_unique<test::PrivateSessionBus>();
    must(system_bus_->ok(), "dbus-daemon did not start");
    // The address has to be read here, between the two buses: it belongs to the first, which plays
    // the system bus, and the second bus below is a session bus of its own.
    const std::string system_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    system_env_ = std::make_unique<test::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", system_address);
    bus_ = std::make_unique<test::PrivateSessionBus>();
    must(bus_->ok(), "dbus-daemon did not start");
    watch_ = std::make_unique<test::SoundWatch>("mic_feed.monitor");
    // Waits until the monitor really delivers samples, since every later "first sound" time
    // depends on this watch.
    must(watch_->ok() && watch_->flowing(10s), "the microphone feed's monitor delivers nothing");
    logind_ = std::make_unique<test::FakeLogind>(system_address);
    must(logind_->ok(), "the stand-in logind: " + logind_->error());
    const char* program = std::getenv("CORVANE_BENCH_PROGRAM");
    // An empty variable counts as unset and falls back to the build's own CorvanePro.
    program_ = program && *program ? fs::path(program) : test::bin_dir() / "CorvanePro";
    const char* service = std::getenv("CORVANE_BENCH_SERVICE");
    silent_ = service && std::string(service) == "silent";
    minutes_ = env_int("CORVANE_BENCH_MINUTES", 1);
    repeats_ = env_int("CORVANE_BENCH_REPEATS", 3);
    prepare_folder();
  }
  ~Bench() {
    // The copy is made in the destructor's body, while home_ still exists; the members are
    // destroyed only after the body ends. The process id in the name keeps copies of separate
    // benchmark processes apart.
    if (std::getenv("CORVANE_BENCH_KEEP")) {
      const fs::path kept = fs::temp_directory_path() / ("corvane-bench-stop-" + std::to_string(::getpid()));
      fs::create_directories(kept, ignored_);
      test::run_process({"cp", "-a", home_.home().string(), (kept / "home").string()}, {}, 600000);
      std::fprintf(stderr, "home kept in %s\n", kept.c_str());
    }
  }

  void run() {
    std::printf("program: %s\nservice: %s; recording %d min; %d runs of each; load before: %s; %u cores\n",
                program_.c_str(), silent_ ? "takes each request, never answers" : "answers", minutes_, repeats_,
                load_average().c_str(), std::thread::hardware_concurrency());
    std::fflush(stdout);
    // Made once before the first run, so no encoding work overlaps a measured stop.
    make_speech();
    std::vector<double> idle, recording, stop_ms;
    for (int i = 0; i < repeats_; ++i) {
      idle.push_back(idle_run());
      std::printf("idle      run %d: signal to end %.3f s (load %s)\n", i + 1, idle.back(), load_average().c_str());
      std::fflush(stdout);
    }
    for (int i = 0; i < repeats_; ++i) {
      const Run r = recording_run();
      recording.push_back(r.signal_to_end);
      // A run whose log held no timing is skipped here but still counts in the signal-to-end
      // median.
      if (r.stop_total_ms >= 0) stop_ms.push_back(static_cast<double>(r.stop_total_ms));
      std::printf(
          "recording run %d: signal to end %.3f s, exit %d; stop total %ld ms; status %s; recorded %.2f s, audio.mp4 "
          "%.2f s; speech heard before the signal %.2f s, in audio.mp4 %.2f s, lost at the end %.2f s; folder %.1f MB; "
          "transcript gaps %s; shutdown inhibitor held %s (%s); load %s\n  %s\n",
          i + 1, r.signal_to_end, r.exit_code, r.stop_total_ms, r.status.c_str(), r.recorded, r.audio, r.heard, r.kept,
          r.heard - r.kept, static_cast<double>(r.bytes) / 1e6, r.gaps.dump().c_str(), r.inhibitor ? "yes" : "no",
          r.inhibitor_line.c_str(), load_average().c_str(), r.stop_timing.c_str());
      for (const auto& w : r.warnings) std::printf("  %s\n", w.c_str());
      std::fflush(stdout);
    }
    std::printf("\n%-28s %10s %10s %10s %7s\n", "SIGTERM to end (median)", "recording", "stop own", "idle", "ratio");
    // The ratio divides two medians taken over separate runs: 1.2 s recording against 0.4 s idle
    // prints 3.00.
    std::printf("%-28s %8.3f s %7.0f ms %8.3f s %7.2f\n", silent_ ? "silent service" : "answering service",
                median(recording), median(stop_ms), median(idle), median(recording) / median(idle));
    std::printf("load after: %s\n", load_average().c_str());
  }

  std::string log_tail() const {
    const std::string text = log_text();
    // Keeps the last 6000 bytes: a log of 10000 is cut from offset 4000, a shorter one is returned
    // whole.
    return text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
  }

 private:
  test::Reply reply(const test::SeenRequest& r) const {
    test::Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    // GET requests get the model list even in silent mode; only the other requests, the
    // transcription posts, are held back.
    if (r.method == "GET") {
      reply.body = R"({"data":[{"id":"whisper-1"}]})";
      return reply;
    }
    // Carries both the plain text and one segment with times, in the shape of a verbose
    // transcription answer.
    reply.body = std::string(R"({"text":")") + kStandInText + R"(","segments":[{"text":")" + kStandInText +
                 R"(","start":0,"end":1.5,"avg_logprob":-0.1}],"words":[]})";
    if (silent_) reply.stall_after = 0;  // taken, never answered
    return reply;
  }

  fs::path database() const { return home_.app_data() / "meeting_minutes.sqlite"; }
  fs::path log() const { return home_.app_data() / "logs" / "Corvane Pro.log"; }
  std::string log_text() const { return read_file(log()).value_or(""); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Asks with the minted token, so a 200 shows both that the gateway listens and that it accepts
  // the credential the recording start will use.
  bool gateway_up() const { return http("GET", base() + "/v1/whoami", token_, 5).status == 200; }
  // Reads through a separate read-only sqlite3 process, so polling cannot change the database the
  // running program uses. No matching row gives an empty string.
  std::string sql(const std::string& query) const {
    return trimmed(test::run_process({"sqlite3", "-readonly", database().string(), query}).out);
  }

  // The data folder made ready the way a user does: the database created by
  // its command, the transcription set to the stand-in, the gateway on with
  // a token that may record.
  void prepare_folder() {
    // Demands both exit code 0 and an "ok" in the output, and puts the command's output in the
    // failure message.
    auto invoke = [&](const std::string& command, const json& args) {
      auto r = test::run_process({(test::bin_dir() / "corvane-invoke").string(), command, args.dump()}, {}, 120000);
      must(r.exit_code == 0 && r.out.find("\"ok\"") != std::string::npos, command + ": " + r.out + r.err);
    };
    invoke("initialize_fresh_database", json::object());
    invoke("api_save_transcript_config",
           {{"provider", "openai-compatible"}, {"model", "whisper-1"}, {"baseUrl", service_.base()}});
    // Opened only after the command above has created the database. The handle is local and goes
    // out of scope before the first launch().
    auto opened = gateway::GatewayDb::open(database());
    must(static_cast<bool>(opened), "gateway database");
    auto db = std::move(opened).value();
    must(gateway::ensure_gateway_schema(*db).ok() && gateway::ensure_pairing_claim_schema(*db).ok(), "gateway schema");
    // Read and Record are both asked for: the token is used for the whoami check and for starting
    // the recording.
    auto minted =
        gateway::mint_consumer_credential(*db, "bench", "bench-client", {gateway::Scope::Read, gateway::Scope::Record},
                                          gateway::ConsumerKind::Key, gateway::Reach::Computer, std::nullopt);
    must(minted.ok(), "token");
    token_ = minted->token;
    (void)db->exec("UPDATE gateway_consumers SET enabled = 1 WHERE id = 'bench'");
    gateway::GatewayConfig config;
    config.enabled = true;
    // Chosen once and written to the configuration, so every launch listens on the port that
    // base() names.
    port_ = test::free_loopback_port();
    config.port = static_cast<std::uint16_t>(port_);
    config.tls_port = static_cast<std::uint16_t>(test::free_loopback_port());
    must(static_cast<bool>(gateway::save_gateway_config(home_.app_data(), config)), "gateway config");
  }

  // The phrase and a pause, over and over, a little longer than a recording.
  void make_speech() {
    auto phrase = test::spoken_phrase("Good morning everyone, let us review the quarterly numbers today.", 170);
    must(phrase.has_value(), "espeak-ng made no speech");
    const fs::path gap = work_.path() / "gap.wav", list = work_.path() / "list.txt";
    speech_ = work_.path() / "speech.wav";
    // The concat step copies no format conversion between its inputs, so this silence has to agree
    // with the phrase in sample rate and channels.
    ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=22050:cl=mono", "-t", "1.5", gap.string()});
    // The unnamed stream is closed at the end of the statement, so the list is complete on disk
    // before ffmpeg reads it.
    std::ofstream(list) << "file '" << phrase->string() << "'\nfile '" << gap.string() << "'\n";
    // The endless loop is bounded by -t: one minute of recording gives 120 s of speech, and the
    // spare 60 s keep the sound going until after the signal. "-safe 0" lets the list use absolute
    // paths.
    ffmpeg({"-stream_loop", "-1", "-f", "concat", "-safe", "0", "-i", list.string(), "-t",
            std::to_string(minutes_ * 60 + 60), "-c:a", "pcm_s16le", speech_.string()});
  }
  static void ffmpeg(std::vector<std::string> args) {
    // Callers pass only what follows these options and put the output file last, which is the name
    // the error message shows.
    args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
    auto r = test::run_process(args, {}, 1800000);
    must(r.exit_code == 0, "ffmpeg " + args.back() + ": " + r.err);
  }

  // Sends SIGTERM; seconds to the program reaped (its exit status in `code`).
  static double terminate(pid_t pid, int& code) {
    // Taken before kill(), so the time spent delivering the signal is counted.
    const auto sent = Clock::now();
    must(::kill(pid, SIGTERM) == 0, "kill");
    int status = 0;
    for (;;) {
      // WNOHANG returns at once while the program still runs, which lets the loop check its 900 s
      // limit. The 2 ms sleep between looks bounds how finely the end is timed.
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) break;
      must(seconds(Clock::now() - sent) < 900, "the program did not end within 15 minutes of SIGTERM");
      std::this_thread::sleep_for(2ms);
    }
    const double took = seconds(Clock::now() - sent);
    // Follows the shell's convention: a program killed by signal 9 gives 137, while a normal exit
    // keeps its own code.
    code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return took;
  }

  pid_t launch() {
    pid_t pid = -1;
    // `args` points into these strings, so the vector must stay alive and unchanged until
    // posix_spawn returns.
    std::vector<std::string> argv = {program_.string()};
    const fs::path out = work_.path() / "program.out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // File actions run in the order added: stdout is opened first, then stderr is made a copy of
    // it. O_APPEND keeps the output of earlier runs.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    must(posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) == 0, "the program did not start");
    posix_spawn_file_actions_destroy(&fa);
    // Returning only when the gateway answers keeps start-up out of the measured time and lets
    // recording_run() post its request at once.
    must(test::eventually([&] { return gateway_up(); }, 120s), "the gateway never came up:\n" + log_tail());
    return pid;
  }

  double idle_run() {
    const pid_t pid = launch();
    // Gives start-up work a moment to settle, so the reference is nearer to a program at rest.
    std::this_thread::sleep_for(3s);
    int code = -1;
    return terminate(pid, code);
  }

  Run recording_run() {
    Run r;
    // Noted before launch: the log file is shared by the runs, and only what lies beyond this size
    // is read for this one.
    const std::size_t log_from = log_text().size();
    const pid_t pid = launch();
    Reply start = http("POST", base() + "/v1/recording/start", token_);
    must(start.status == 200 && start.body["active_meeting_id"].is_string(), "start: " + start.body.dump());
    const std::string id = start.body["active_meeting_id"];
    // The gateway's answer alone is not enough; the clock starts once the database row says
    // recording.
    must(test::eventually([&] { return sql("SELECT status FROM meetings WHERE id = '" + id + "'") == "recording"; },
                          60s),
         "the meeting never said recording:\n" + log_tail());
    const auto began = Clock::now();
    // The baseline leaves out requests from earlier runs, so a larger count later shows that this
    // recording reached the service.
    const std::size_t posts_before = service_.requests().size();
    // Armed before playback starts, so the first sound of the speech cannot be missed.
    watch_->arm();
    test::BackgroundProcess voice({"paplay", "--device=mic_feed", speech_.string()}, work_.path() / "paplay.log");
    const auto first_sound = watch_->wait_sound(30s);
    must(first_sound.has_value(), "the speech never reached the microphone's feed");
    r.inhibitor = test::eventually([&] { return logind_->inhibitor_held("shutdown"); }, 30s);
    // Subtracts what the waits above already used: with 4 s gone of a one-minute recording it
    // sleeps 56 s. If the time is already past, the duration is negative and the call returns at
    // once.
    std::this_thread::sleep_for(std::chrono::seconds(minutes_ * 60) - (Clock::now() - began));
    must(service_.requests().size() > posts_before, "the speech never reached the transcription service");
    r.recorded = seconds(Clock::now() - began);
    // Looked at a second time just before the signal, so "yes" means held near the start and still
    // held at the end.
    r.inhibitor = r.inhibitor && logind_->inhibitor_held("shutdown");
    const auto signalled = Clock::now();
    r.signal_to_end = terminate(pid, r.exit_code);
    // Ends at the signal, not at the program's exit, so the length of the stop does not count as
    // speech heard.
    r.heard = seconds(signalled - *first_sound);
    // Playback is ended only after the program is gone, so the microphone is still fed during the
    // stop. Sound captured after the signal would lower the lost figure, even below zero.
    voice.end(SIGTERM);

    // The min() keeps substr() from throwing should the log now be shorter than it was before
    // launch.
    const std::string text = log_text().substr(std::min(log_from, log_text().size()));
    if (auto l = lines_with(text, "shutdown inhibitor taken"); !l.empty()) r.inhibitor_line = l.back();
    // The last such line is used, and the text before the tag is dropped for the printout.
    if (auto l = lines_with(text, "[STOP_TIMING]"); !l.empty()) {
      r.stop_timing = l.back().substr(l.back().find("[STOP_TIMING]"));
      r.stop_total_ms = field(l.back(), "total_ms");
    }
    // Gathered needle by needle, so the lines are grouped by kind and not in log order; a line
    // that holds two needles appears twice.
    for (const char* needle : {"limit_ms=", "[STOP_PHASE] stuck", "[EXIT]", "[STOP] the stop completed, leaving"})
      for (auto& l : lines_with(text, needle)) r.warnings.push_back(l);
    r.status = sql("SELECT status FROM meetings WHERE id = '" + id + "'");
    const std::string stored = sql("SELECT folder_path FROM meetings WHERE id = '" + id + "'");
    std::optional<fs::path> folder;
    // An absolute path is used as stored; otherwise the loop below searches the home for a
    // directory whose path ends in a slash and the stored value, and stops at the first match.
    if (!stored.empty() && fs::path(stored).is_absolute()) folder = fs::path(stored);
    for (auto it = fs::recursive_directory_iterator(home_.home(), ignored_);
         !folder && !stored.empty() && it != fs::recursive_directory_iterator(); it.increment(ignored_))
      if (it->is_directory(ignored_) && it->path().string().ends_with("/" + stored)) folder = it->path();
    must(folder.has_value(), "no folder for meeting " + id);
    r.audio = media_seconds(*folder / "audio.mp4");
    // With 61.2 s of audio and 1.7 s of leading silence, kept is 59.5; if 59.8 s were heard, 0.3 s
    // were lost. Without a silence figure kept stays NAN, and the loss prints as nan.
    if (const auto lead = test::leading_silence(*folder / "audio.mp4")) r.kept = r.audio - *lead;
    r.bytes = folder_bytes(*folder);
    // Parsing with exceptions off turns a missing or broken file into a value that is not an
    // object, so the gaps become null instead of ending the run.
    auto meta = json::parse(read_file(*folder / "metadata.json").value_or(""), nullptr, false);
    r.gaps = meta.is_object() && meta.contains("transcript_gaps") ? meta["transcript_gaps"] : json();
    return r;
  }

  test::TempDir work_;
  test::PrivatePulse pulse_;
  std::unique_ptr<test::ScopedEnv> pulse_env_;
  test::PrivateDisplay display_;
  test::IsolatedHome home_;
  std::unique_ptr<test::PrivateSessionBus> system_bus_;
  std::unique_ptr<test::ScopedEnv> system_env_;
  std::unique_ptr<test::PrivateSessionBus> bus_;
  std::unique_ptr<test::FakeLogind> logind_;
  std::unique_ptr<test::SoundWatch> watch_;
  // Declared before service_, whose handler reads it, so it is initialised before the server is
  // built and outlives it.
  bool silent_ = false;
  test::HttpServer service_;
  fs::path program_, speech_;
  int minutes_ = 1, repeats_ = 3, port_ = 0;
  std::string token_;
  std::error_code ignored_;
};

}  // namespace

int main() {
  // Called while the process still has a single thread, before Bench starts its server and any
  // request is made.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return corvane::test::run_benchmark<Bench>(
      "bench_stop", {"/usr/bin/Xvfb", "/usr/bin/ffmpeg", "/usr/bin/ffprobe", "/usr/bin/paplay", "/usr/bin/parec",
                     "/usr/bin/pulseaudio", "/usr/bin/espeak-ng", "/usr/bin/dbus-daemon", "/usr/bin/sqlite3"});
}
