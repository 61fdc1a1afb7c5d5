// The recordings storage's UI commands and the hooks it fills for the
// database start-up and the configuration files.
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <ctime>
#include <thread>
#include <nlohmann/json.hpp>

#include "app/app_context.hpp"
#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "audio/recordings/commands.hpp"
#include "audio/recordings/recordings.hpp"
#include "config/neighbours.hpp"
#include "core/log.hpp"
#include "core/process_flags.hpp"
#include "core/redact.hpp"
#include "core/runtime.hpp"
#include "database/database_manager.hpp"
#include "database/launch_services.hpp"
#include "jobs/worker_flags.hpp"

extern char** environ;

namespace corvane::recordings {

namespace {
using nlohmann::json;
constexpr const char* kCmdLog = "app_lib::audio::recordings_transfer::commands";

class RootSource final : public config::RecordingsRootSource {
 public:
  explicit RootSource(fs::path dir) : store_(std::move(dir)) {}
  fs::path recordings_root() override { return store_.resolve_recordings_root(); }
  fs::path default_recordings_root() override { return recordings::default_recordings_root(); }

 private:
  PreferencesStore store_;
};

// Starts xdg-open with the folder as its one argument; does not wait for it.
bool spawn_opener(const fs::path& folder, std::string* err) {
  std::string arg = folder.string();
  char* argv[] = {const_cast<char*>("xdg-open"), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  if (rc != 0) {
    if (err) *err = std::error_code(rc, std::generic_category()).message();
    return false;
  }
  // Reap it in the background so no zombie stays behind.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return true;
}

std::string utc_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

PoolPtr pool_of(app::Request& req) { return req.state<app::AppState>("state")->db()->pool(); }

app::Outcome from(const std::variant<json, std::string>& r) {
  if (auto* e = std::get_if<std::string>(&r)) return app::Outcome::failure(*e);
  return app::Outcome::success(std::get<json>(r));
}
}  // namespace

CommandHooks& command_hooks() {
  static CommandHooks h;
  return h;
}

ProgressSink transfer_progress_reporter(std::shared_ptr<EventSink> events) {
  auto last = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  return [events, last](std::uint64_t done, std::uint64_t total) {
    auto now = std::chrono::steady_clock::now();
    if (*last && now - **last < std::chrono::milliseconds(250)) return;
    *last = now;
    try {
      events->emit("recordings-transfer-progress",
                   json{{"bytesCopied", done}, {"bytesTotal", total}, {"phase", "staging"}});
    } catch (...) {
    }
  };
}

std::variant<json, std::string> transfer_recordings_command(const fs::path& app_data_dir,
                                                           std::shared_ptr<EventSink> events, const std::string& mode_text,
                                                           const std::string& destination, bool overwrite) {
  if (is_recording_in_progress()) return std::string("Cannot transfer recordings while a recording is in progress");
  auto mode = parse_transfer_mode(mode_text);
  if (auto* e = std::get_if<std::string>(&mode)) return *e;
  auto slot = ExclusiveStorageOp::try_acquire(StorageOpKind::Transfer);
  if (!slot) return std::string("A recordings transfer is already in progress");
  auto m = std::get<TransferMode>(mode);
  std::size_t diar = storage_hooks().running_diarization_jobs ? storage_hooks().running_diarization_jobs() : 0;
  if (m == TransferMode::Move &&
      (jobs::flags::import_in_progress.load() || jobs::flags::retranscription_in_progress.load() || diar > 0))
    return std::string(
        "Cannot move recordings while a background import, re-transcription or diarization is running. Try again once "
        "it finishes.");
  // A relative destination would end with a root that cannot be saved.
  if (!fs::path(destination).is_absolute())
    return "could not resolve src/dst paths: destination is not an absolute path: " + destination;
  PreferencesStore store(app_data_dir);
  fs::path src = store.resolve_recordings_root();
  auto stamp = utc_stamp();
  CV_INFO(kCmdLog, "transfer_recordings: mode={} src={} dst={}", debug_text(m), redact_for_log(src.string()),
          redact_for_log(destination));
  try {
    events->emit("recordings-transfer-progress", json{{"phase", "start"}});
  } catch (...) {
  }
  std::variant<TransferOutcome, TransferError> r = TransferError{TransferErrorKind::Io, "", {}};
  try {
    r = run_recordings_transfer(m, src, fs::path(destination), overwrite, stamp, store,
                                transfer_progress_reporter(events));
  } catch (const std::exception& e) {
    return std::string("transfer task failed to join: ") + e.what();
  }
  if (auto* e = std::get_if<TransferError>(&r)) {
    if (e->kind == TransferErrorKind::DestinationExists) return "DESTINATION_EXISTS:" + e->path.string();
    // A committed copy whose preference switch failed is a second full tree:
    // keep it on the leftover list so the next launch offers it.
    if (e->kind == TransferErrorKind::PreferenceSwitchFailed && !e->path.empty()) store.record_leftover_source(e->path);
    return e->text;
  }
  auto& out = std::get<TransferOutcome>(r);
  if (out.leftover_source) store.record_leftover_source(*out.leftover_source);
  try {
    events->emit("recordings-transfer-progress", json{{"phase", "done"}});
  } catch (...) {
  }
  return json{{"bytes", out.verified_bytes}, {"files", out.verified_files}, {"finalDir", out.final_dir.string()}};
}

json recordings_location_info(const fs::path& root) {
  std::uint64_t total = 0;
  auto m = build_transfer_manifest(root);
  if (auto* mm = std::get_if<TransferManifest>(&m)) total = mm->total_bytes;
  auto free = available_space_at(root);
  return json{{"freeSpaceBytes", free ? json(*free) : json(nullptr)},
              {"path", root.string()},
              {"totalSizeBytes", total}};
}

std::optional<std::string> set_retention_config(const PreferencesStore& store, std::optional<std::uint32_t> days,
                                                RetentionMode mode, RecordingPreferences* saved) {
  return store.update([&](RecordingPreferences& p) -> std::optional<std::string> {
    if (days && !p.audio_retention_days) p.retention_ack.reset();
    p.audio_retention_days = days;
    p.retention_mode = mode;
    if (saved) *saved = p;
    return std::nullopt;
  });
}

void offer_double_store_cleanup(app::AppContext& ctx, const fs::path& path) {
  auto events = ctx.events_ptr();
  auto timer = std::make_shared<boost::asio::steady_timer>(ctx.runtime().io(), std::chrono::milliseconds(500));
  std::string text = path.string();
  timer->async_wait([timer, events, text](const boost::system::error_code& ec) {
    if (ec) return;
    try {
      events->emit("recordings-cleanup-double-store", json{{"path", text}});
    } catch (const std::exception& e) {
      CV_WARN("app_lib::audio::recordings_transfer::cleanup", "launch cleanup: could not emit double-store offer ({})",
              e.what());
    }
  });
}

}  // namespace corvane::recordings

namespace corvane::app {

void register_audio_recordings(AppContext& ctx) {
  namespace rec = corvane::recordings;
  namespace fs = std::filesystem;
  using nlohmann::json;
  constexpr const char* kPrefLog = "app_lib::audio::recording_preferences";
  const fs::path dir = ctx.app_data_dir();
  ctx.states().manage<config::RecordingsRootSource>(std::make_shared<rec::RootSource>(dir));

  auto& ls = database::launch_services();
  ls.resolve_recordings_root = [dir](AppContext&) { return rec::PreferencesStore(dir).resolve_recordings_root(); };
  ls.plan_stale_path_repair = [](const std::vector<database::FolderPathRow>& rows, const fs::path& root) {
    std::vector<std::pair<std::string, std::string>> in;
    for (const auto& r : rows) in.emplace_back(r.id, r.folder_path);
    std::vector<database::RepairPlanEntry> out;
    for (auto& e : rec::relativize_folder_paths(in, root, rec::meeting_folder_has_audio, [](const fs::path& p) {
           return rec::meeting_folder_has_audio(p) == rec::FolderProbe::Present;
         }))
      out.push_back({e.meeting_id, e.new_folder_path});
    return out;
  };
  ls.clear_transfer_leftovers = [dir](AppContext& c, const fs::path& root) {
    rec::clear_transfer_leftovers(rec::PreferencesStore(dir), root,
                                  [&c](const fs::path& p) { rec::offer_double_store_cleanup(c, p); });
  };
  ls.run_launch_retention_sweep = [dir](AppContext&, const std::shared_ptr<database::Pool>& pool) {
    rec::run_launch_retention_sweep(rec::PreferencesStore(dir), pool);
  };
  if (!rec::storage_hooks().track_event)
    rec::storage_hooks().track_event = [](const std::string& name,
                                          const std::vector<std::pair<std::string, std::string>>& props) {
      database::track_event(name, {props.begin(), props.end()});
    };

  auto add = [&ctx](const char* name, Handler h) { ctx.add_command({name, Mode::Async, std::move(h)}); };

  add("select_recording_folder", [](Request&) {
    auto& pick = rec::command_hooks().select_folder;
    if (!pick)
      return Outcome::failure("Folder selection needs the desktop window, which this run does not have");
    std::string err;
    auto chosen = pick(&err);
    if (!err.empty()) return Outcome::failure(err);
    if (!chosen) {
      CV_INFO(kPrefLog, "User cancelled recordings folder selection");
      return Outcome::success(nullptr);
    }
    CV_INFO(kPrefLog, "User selected recordings folder: {}", redact_for_log(*chosen));
    return Outcome::success(*chosen);
  });

  add("open_recordings_folder", [dir](Request&) {
    auto root = fs::path(rec::PreferencesStore(dir).load().recordings_root);
    if (auto e = rec::ensure_recordings_root(root)) return Outcome::failure("Failed to create directory: " + *e);
    std::string err;
    auto& opener = rec::command_hooks().open_folder;
    bool ok = opener ? opener(root, &err) : rec::spawn_opener(root, &err);
    if (!ok) return Outcome::failure("Failed to open folder: " + err);
    CV_INFO(kPrefLog, "Opened recordings folder: {}", redact_for_log(root.string()));
    return Outcome::success(nullptr);
  });

  add("get_default_recordings_folder_path",
      [](Request&) { return Outcome::success(rec::default_recordings_root().string()); });

  add("get_recording_preferences",
      [dir](Request&) { return Outcome::success(rec::preferences_to_json(rec::PreferencesStore(dir).load())); });

  add("set_recording_preferences", [dir](Request& req) {
    auto raw = req.arg<json>("preferences");
    rec::RecordingPreferences submitted;
    try {
      submitted = rec::preferences_from_json_strict(raw);
    } catch (const std::exception& e) {
      throw ArgumentError("invalid args `preferences` for command `set_recording_preferences`: " +
                          std::string(e.what()));
    }
    auto err = rec::PreferencesStore(dir).update([&](rec::RecordingPreferences& stored) -> std::optional<std::string> {
      stored = rec::merge_submitted_preferences(stored, submitted);
      return std::nullopt;
    });
    if (err) return Outcome::failure("Failed to save recording preferences: " + *err);
    return Outcome::success(nullptr);
  });

  add("get_retention_config", [dir](Request&) {
    return Outcome::success(rec::retention_config_to_json(rec::PreferencesStore(dir).load()));
  });

  add("set_retention_config", [dir](Request& req) {
    auto days = req.opt_arg<std::uint32_t>("days");
    auto mode_text = req.arg<std::string>("mode");
    auto mode = rec::parse_retention_mode(mode_text);
    if (!mode)
      throw ArgumentError("invalid args `mode` for command `set_retention_config`: unknown variant `" + mode_text +
                          "`, expected `audio_only` or `whole_meeting`");
    rec::RecordingPreferences saved;
    if (auto e = rec::set_retention_config(rec::PreferencesStore(dir), days, *mode, &saved))
      return Outcome::failure(*e);
    return Outcome::success(rec::retention_config_to_json(saved));
  });

  add("compute_retention_preview_command", [dir](Request& req) {
    auto pool = rec::pool_of(req);
    return rec::from(rec::compute_retention_preview(pool, rec::PreferencesStore(dir).load()));
  });

  add("confirm_retention_sweep", [dir](Request& req) {
    bool confirm = req.arg<bool>("confirm");
    auto key = req.arg<std::string>("settingKey");
    auto pool = rec::pool_of(req);
    return rec::from(rec::confirm_retention_sweep(rec::PreferencesStore(dir), pool, confirm, key));
  });

  add("get_recordings_location_info", [dir](Request&) {
    return Outcome::success(rec::recordings_location_info(rec::PreferencesStore(dir).resolve_recordings_root()));
  });

  add("transfer_recordings", [dir](Request& req) {
    auto mode = req.arg<std::string>("mode");
    auto destination = req.arg<std::string>("destination");
    bool overwrite = req.opt_arg<bool>("overwrite").value_or(false);
    return rec::from(rec::transfer_recordings_command(dir, req.ctx().events_ptr(), mode, destination, overwrite));
  });
}

}  // namespace corvane::app
