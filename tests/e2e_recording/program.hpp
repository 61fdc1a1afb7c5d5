#pragma once
// What the end-to-end tests of a recording share: a fresh data folder made
// ready the way a user does (the library, a stand-in transcription service
// on 127.0.0.1, the gateway with a key that may record), speech played into
// the virtual microphone, and the requests and queries that look at the
// program from outside. Header-only; one test binary.
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/atomic_file.hpp"
#include "support/background_process.hpp"
#include "support/fake_logind.hpp"
#include "support/gateway_access.hpp"
#include "support/http_server.hpp"
#include "support/json_request.hpp"
#include "support/test_support.hpp"

namespace corvane::test::recording {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kStandInText = "Let us review the quarterly numbers";
inline const std::string kStandInReply = std::string(R"({"text":")") + kStandInText +
                                  R"(","segments":[{"text":")" + kStandInText +
                                  R"(","start":0,"end":1.5,"avg_logprob":-0.1}],"words":[]})";

using Reply = test::JsonReply;

inline Reply http(const std::string& method, const std::string& url, const json& body = nullptr,
           const std::optional<std::string>& bearer = std::nullopt, long timeout_s = 120) {
  return test::json_request(method, url, "application/json", body.is_null() ? std::string() : body.dump(), bearer, timeout_s);
}

// A file sent as the raw body of a POST.
inline Reply upload(const std::string& url, const std::string& bytes, const std::string& bearer) {
  return test::json_request("POST", url, "application/octet-stream", bytes, bearer, 120);
}

inline std::string sql(const fs::path& db, const std::string& query) {
  auto r = test::run_process({"sqlite3", "-cmd", ".timeout 10000", "-readonly", db.string(), query});
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The stand-in transcription service: its model list, and the same text for
// every audio it is sent.
inline test::Reply stand_in_service(const test::SeenRequest& r) {
  test::Reply reply;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = r.method == "GET" ? R"({"data":[{"id":"whisper-1"}]})" : kStandInReply;
  return reply;
}

// A fresh data folder made ready the way a user does: the database created
// by its command, the transcription set to an OpenAI-compatible service on
// this computer, the gateway switched on with a token that may record.
struct DataFolder {
  test::IsolatedHome home;
  // Private buses: one standing in for the system bus with a stand-in
  // logind on it, and the session bus.
  test::PrivateSessionBus system_bus;
  std::string system_address = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  test::ScopedEnv system_env{"DBUS_SYSTEM_BUS_ADDRESS", system_address};
  test::PrivateSessionBus bus;
  test::FakeLogind logind{system_address};
  test::HttpServer stt{stand_in_service};
  int port = free_loopback_port();
  std::string token;
  std::string error;
  std::optional<fs::path> moved_data_;
  std::optional<fs::path> music_;
  std::unique_ptr<test::ScopedEnv> moved_env_;

  DataFolder() {
    auto invoke = [&](const std::string& command, const json& args) {
      auto r = test::run_process({(test::bin_dir() / "corvane-invoke").string(), command, args.dump()}, {}, 120000);
      const auto nl = r.out.rfind('\n', r.out.size() >= 2 ? r.out.size() - 2 : 0);
      auto last = json::parse(nl == std::string::npos ? r.out : r.out.substr(nl + 1), nullptr, false);
      if (r.exit_code != 0 || !last.is_object() || !last.contains("ok"))
        error += command + ": " + r.out + r.err + "\n";
    };
    invoke("initialize_fresh_database", json::object());
    invoke("api_save_transcript_config",
           {{"provider", "openai-compatible"}, {"model", "whisper-1"}, {"baseUrl", stt.base()}});
    if (!error.empty()) return;

    auto opened = test::open_gateway(home.app_data(), {gateway::Scope::Read, gateway::Scope::Record, gateway::Scope::Write},
                                     port, free_loopback_port());
    if (!opened) {
      error = opened.error().message;
      return;
    }
    token = *opened;
  }

  // The app data folder the program uses (the home's, unless moved).
  fs::path app_data() const { return moved_data_ ? *moved_data_ : home.app_data(); }
  // Moves the app data folder, as it is now, under `data_home`, the
  // XDG_DATA_HOME of the programs started from here on.
  void move_app_data(const fs::path& data_home) {
    const fs::path to = data_home / home.app_data().filename();
    fs::create_directories(to);
    fs::copy(home.app_data(), to, fs::copy_options::recursive);
    fs::remove_all(home.app_data());
    moved_env_ = std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", data_home.string());
    moved_data_ = to;
  }
  fs::path database() const { return app_data() / "meeting_minutes.sqlite"; }
  fs::path log() const { return app_data() / "logs" / "Corvane Pro.log"; }
  std::string log_text() const { return read_file(log()).value_or(""); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  bool gateway_up() const { return http("GET", base() + "/v1/whoami", nullptr, token, 5).status == 200; }
  Reply start_recording(const json& body = json::object()) const {
    return http("POST", base() + "/v1/recording/start", body, token);
  }
  std::string status_of(const std::string& meeting_id) const {
    return sql(database(), "SELECT status FROM meetings WHERE id = '" + meeting_id + "'");
  }
  // Names `music` the desktop's music folder, where the recordings folder
  // ("corvane-recordings") then lies; false when it could not be written.
  bool set_music_folder(const fs::path& music) {
    music_ = music;
    return write_file_atomically(home.home() / ".config" / "user-dirs.dirs", "XDG_MUSIC_DIR=\"" + music.string() + "\"\n",
                                 {.create_parent = true})
        .ok();
  }
  // The meeting folder of a row (its stored path is relative to the recordings folder, or absolute).
  std::optional<fs::path> folder_of(const std::string& meeting_id) const {
    const std::string stored = sql(database(), "SELECT folder_path FROM meetings WHERE id = '" + meeting_id + "'");
    if (stored.empty()) return std::nullopt;
    if (fs::path(stored).is_absolute()) return fs::path(stored);
    if (music_) return *music_ / "corvane-recordings" / stored;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home.home(), ec); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory(ec) && it->path().string().ends_with("/" + stored)) return it->path();
    }
    return std::nullopt;
  }
};

// Speech spoken by espeak-ng into a sound-server sink, in real time; on the
// test services' server, or on another through `client` (the start of the
// command line that reaches it, PrivatePulse::client).
class Speech {
 public:
  Speech(const fs::path& dir, const std::string& name, const std::string& text, const std::string& sink,
         std::vector<std::string> client = {}) {
    auto wav = test::spoken_phrase(text, 170);  // fails the test when espeak-ng cannot make it
    if (!wav) return;
    client.insert(client.end(), {"paplay", "--device=" + sink, wav->string()});
    player_ = std::make_unique<BackgroundProcess>(client, dir / (name + ".log"));
  }
  void wait() {
    if (player_) player_->wait();
  }

 private:
  std::unique_ptr<BackgroundProcess> player_;
};

// A recording started through the gateway and under way, with `text` spoken
// on the microphone; its meeting id, or empty when it did not get there.
inline std::string record_speech(const DataFolder& data, const fs::path& work, const std::string& name,
                          const std::string& text) {
  if (!eventually([&] { return data.gateway_up(); }, 60s)) return "";
  Reply start = data.start_recording();
  if (start.status != 200 || !start.body["active_meeting_id"].is_string()) return "";
  const std::string id = start.body["active_meeting_id"];
  if (!eventually([&] { return data.status_of(id) == "recording"; }, 30s)) return "";
  Speech mic(work, name, text, "corvane_mic_feed");
  mic.wait();
  return id;
}

}  // namespace corvane::test::recording
