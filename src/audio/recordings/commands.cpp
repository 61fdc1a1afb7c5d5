// The recordings storage's UI command bodies and its part of the database
// start-up. Commands run on the runtime (Mode::Async).
#include "audio/recordings/commands.hpp"

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <ctime>

#include "app_api/app_context.hpp"
#include "app_api/app_state.hpp"
#include "audio/recordings/folders.hpp"
#include "audio/recordings/retention.hpp"
#include "config/neighbours.hpp"
#include "core/log.hpp"
#include "core/process_flags.hpp"
#include "core/redact.hpp"
#include "core/runtime.hpp"
#include "database/database_manager.hpp"
#include "database/launch_services.hpp"

namespace corvane::recordings {

namespace {
using json = nlohmann::ordered_json;
using app::Outcome;
using app::Request;
constexpr const char* kCmdLog = "app_lib::audio::recordings_transfer::commands";
constexpr const char* kPrefLog = "app_lib::audio::recording_preferences";
constexpr const char* kCleanupLog = "app_lib::audio::recordings_transfer::cleanup";
// Least time between two staging events that transfer_progress_reporter lets through.
constexpr auto kProgressInterval = std::chrono::milliseconds(250);
constexpr auto kCleanupOfferDelay = std::chrono::milliseconds(500);

// Gives 16 characters for a four-digit year, which with the terminator fit the buffer. gmtime_r
// fills a local struct, so concurrent commands do not share a result.
std::string utc_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

PoolPtr pool_of(Request& req) { return req.state<app::AppState>("state")->db()->pool(); }

// Answers an empty set of services when none is registered, so callers may dereference the result
// at once but must test a hook such as select_folder before calling it.
std::shared_ptr<StorageServices> services_of(app::AppContext& ctx) {
  auto s = ctx.states().get<StorageServices>();
  return s ? s : std::make_shared<StorageServices>();
}

// Only the error's message reaches the UI; its kind is dropped, so anything the UI must tell apart
// has to be in the text.
Outcome from(const Result<json>& r) {
  if (!r) return Outcome::failure(r.error().message);
  return Outcome::success(*r);
}
}  // namespace

PreferencesStore preferences_store(app::AppContext& ctx) {
  auto services = services_of(ctx);
  // The callback shares ownership of the services, so it stays valid for as long as the store
  // holds it.
  return PreferencesStore(ctx.app_data_dir(), [services](const fs::path& root) {
    if (services->set_audio_server_allowed_dir) services->set_audio_server_allowed_dir(root);
  });
}

ProgressSink transfer_progress_reporter(std::shared_ptr<EventSink> events) {
  // Held by pointer so that copies of the returned sink share one time stamp and therefore one
  // rate limit. Calls must not overlap, as nothing guards it.
  auto last = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  return [events, last](std::uint64_t done, std::uint64_t total) {
    auto now = std::chrono::steady_clock::now();
    // The first report passes because no time is set yet. With reports at 0, 100 and 260 ms, those
    // at 0 and 260 go out. A last report that comes too early is dropped, so the end of a transfer
    // is told by the "done" event and not by the byte counts.
    if (*last && now - **last < kProgressInterval) return;
    *last = now;
    events->emit("recordings-transfer-progress",
                 json{{"bytesCopied", done}, {"bytesTotal", total}, {"phase", "staging"}});
  };
}

// Runs the refusals first, then the transfer, then the bookkeeping of leftovers. The refusals come
// before the "start" event, so a refused request emits nothing; a transfer that fails after
// "start" emits no "done", and the caller learns of it from the returned error alone.
Result<json> transfer_recordings_command(const fs::path& app_data_dir, std::shared_ptr<EventSink> events,
                                         const std::string& mode_text, const std::string& destination, bool overwrite,
                                         const StorageServices& services) {
  if (is_recording_in_progress()) return Error::conflict("Cannot transfer recordings while a recording is in progress");
  CORVANE_TRY(mode, parse_transfer_mode(mode_text));
  // Kept in a local until the function returns, so it covers the copy, the preference switch and
  // the leftover record. The mode is parsed before, so a bad one never takes the slot.
  auto slot = ExclusiveStorageOp::try_acquire(StorageOpKind::Transfer);
  if (!slot) return Error::conflict("A recordings transfer is already in progress");
  // Only Move is refused here; the other mode goes ahead while background jobs run.
  if (mode == TransferMode::Move && services.background_busy())
    return Error::conflict(
        "Cannot move recordings while a background import, re-transcription or diarization is running. Try again once "
        "it finishes.");
  // A relative destination would end with a root that cannot be saved.
  if (!fs::path(destination).is_absolute())
    return Error::invalid("could not resolve src/dst paths: destination is not an absolute path: " + destination);
  // Capturing `services` by reference is enough here, unlike in preferences_store, because this
  // store does not outlive the call.
  PreferencesStore store(app_data_dir, [&services](const fs::path& root) {
    if (services.set_audio_server_allowed_dir) services.set_audio_server_allowed_dir(root);
  });
  // Resolved before the transfer runs, since the transfer gets the store too and may switch the
  // root in it.
  fs::path src = store.resolve_recordings_root();
  auto stamp = utc_stamp();
  CV_INFO(kCmdLog, "transfer_recordings: mode={} src={} dst={}", debug_text(mode), redact_for_log(src.string()),
          redact_for_log(destination));
  events->emit("recordings-transfer-progress", json{{"phase", "start"}});
  // Filled inside the try block but read after it, hence the optional. An exception leaves through
  // the catch, so past that point it holds a value.
  std::optional<Result<TransferOutcome, TransferError>> r;
  try {
    r.emplace(run_recordings_transfer(mode, src, fs::path(destination), overwrite, stamp, store,
                                      transfer_progress_reporter(events)));
  } catch (const std::exception& e) {
    return Error::failed(std::string("transfer task failed to join: ") + e.what());
  }
  if (!*r) {
    const auto& e = r->error();
    // The path follows the fixed prefix directly: for /data/rec the message is
    // "DESTINATION_EXISTS:/data/rec".
    if (e.kind == TransferErrorKind::DestinationExists) return Error::conflict("DESTINATION_EXISTS:" + e.path.string());
    // A committed copy whose preference switch failed is a second full tree:
    // keep it on the leftover list so the next launch offers it.
    if (e.kind == TransferErrorKind::PreferenceSwitchFailed && !e.path.empty()) store.record_leftover_source(e.path);
    return Error::failed(e.text);
  }
  // The first dereference opens the optional, the second the result, which holds an outcome
  // because the error branch above has returned.
  auto& out = **r;
  // A transfer can succeed and still leave its source behind; it goes on the same list as the
  // failed switch above.
  if (out.leftover_source) store.record_leftover_source(*out.leftover_source);
  events->emit("recordings-transfer-progress", json{{"phase", "done"}});
  return json{{"bytes", out.verified_bytes}, {"files", out.verified_files}, {"finalDir", out.final_dir.string()}};
}

json recordings_location_info(const fs::path& root) {
  std::uint64_t total = 0;
  // A manifest that cannot be built leaves the total at 0, so 0 does not prove that the folder is
  // empty.
  if (auto m = build_transfer_manifest(root)) total = m->total_bytes;
  // Unknown free space becomes null in the answer, which keeps it apart from a full disk's 0.
  auto free = available_space_at(root);
  return json{
      {"freeSpaceBytes", free ? json(*free) : json(nullptr)}, {"path", root.string()}, {"totalSizeBytes", total}};
}

Result<RecordingPreferences> set_retention_config(const PreferencesStore& store, std::optional<std::uint32_t> days,
                                                  RetentionMode mode) {
  RecordingPreferences saved;
  CORVANE_CHECK(store.update([&](RecordingPreferences& p) -> Status {
    // Must run before the new value is stored, as it compares with the old one. Going from no days
    // to 30 clears the acknowledgement; going from 30 to 60 keeps it. Switching off keeps it too,
    // but the next switch on clears it.
    if (days && !p.audio_retention_days) p.retention_ack.reset();
    p.audio_retention_days = days;
    p.retention_mode = mode;
    // Copied inside the update, so the caller gets the record with these changes applied and need
    // not load it again, when another change could have come between.
    saved = p;
    return Unit{};
  }));
  return saved;
}

void offer_double_store_cleanup(app::AppContext& ctx, const fs::path& path) {
  auto events = ctx.events_ptr();
  // The handler below holds this pointer, which keeps the timer alive after the function returns.
  // Destroying the timer would cancel the wait and the offer would never go out.
  auto timer = std::make_shared<boost::asio::steady_timer>(ctx.runtime().io(), kCleanupOfferDelay);
  std::string text = path.string();
  timer->async_wait([timer, events, text](const boost::system::error_code& ec) {
    // A cancelled wait ends here without sending the offer.
    if (ec) return;
    if (auto sent = events->deliver("recordings-cleanup-double-store", json{{"path", text}}); !sent)
      CV_WARN(kCleanupLog, "launch cleanup: could not emit double-store offer ({})", sent.error().message);
  });
}

void provide_launch_services(app::AppContext& ctx, database::LaunchServices& launch) {
  // The hooks below keep this raw pointer, so the context must outlive every use of `launch`.
  app::AppContext* c = &ctx;
  launch.resolve_recordings_root = [c] { return preferences_store(*c).resolve_recordings_root(); };
  launch.plan_stale_path_repair = [](const std::vector<database::FolderPathRow>& rows, const fs::path& root) {
    // The rows are copied into plain pairs and the plan back into database entries, so the planner
    // works without the database's types.
    std::vector<std::pair<std::string, std::string>> in;
    for (const auto& r : rows) in.emplace_back(r.id, r.folder_path);
    std::vector<database::RepairPlanEntry> out;
    // The planner gets the probe twice: once with its full answer, once as a yes or no in which
    // only Present counts, so any other answer is a no.
    for (auto& e : relativize_folder_paths(in, root, meeting_folder_has_audio, [](const fs::path& p) {
           return meeting_folder_has_audio(p) == FolderProbe::Present;
         }))
      out.push_back({e.meeting_id, e.new_folder_path});
    return out;
  };
  launch.clear_transfer_leftovers = [c](const fs::path& root) {
    clear_transfer_leftovers(preferences_store(*c), root,
                             [c](const fs::path& p) { offer_double_store_cleanup(*c, p); });
  };
  // The store and services are fetched when the hook runs, not when it is installed, so services
  // registered in between are still found.
  launch.run_launch_retention_sweep = [c](const std::shared_ptr<database::Pool>& pool) {
    run_launch_retention_sweep(preferences_store(*c), pool, *services_of(*c));
  };
}

namespace commands {

// Only answers the chosen path and saves nothing; the choice takes effect once the preferences are
// submitted.
Outcome select_recording_folder(Request& req) {
  auto services = services_of(req.ctx());
  if (!services->select_folder)
    return Outcome::failure("Folder selection needs the desktop window, which this run does not have");
  auto chosen = services->select_folder();
  if (!chosen) return Outcome::failure(chosen.error().message);
  // Cancelling is a success with null, so the UI can tell it from a dialog that failed.
  if (!*chosen) {
    CV_INFO(kPrefLog, "User cancelled recordings folder selection");
    return Outcome::success(nullptr);
  }
  CV_INFO(kPrefLog, "User selected recordings folder: {}", redact_for_log(**chosen));
  return Outcome::success(**chosen);
}

Outcome open_recordings_folder(Request& req) {
  auto root = fs::path(preferences_store(req.ctx()).load().recordings_root);
  // Creates the root if needed before the file manager is asked to show it.
  if (auto made = ensure_recordings_root(root); !made)
    return Outcome::failure("Failed to create directory: " + made.error().message);
  auto services = services_of(req.ctx());
  if (!services->open_folder) return Outcome::failure("Failed to open folder: this run has no desktop file manager");
  if (auto opened = services->open_folder(root); !opened)
    return Outcome::failure("Failed to open folder: " + opened.error().message);
  CV_INFO(kPrefLog, "Opened recordings folder: {}", redact_for_log(root.string()));
  return Outcome::success(nullptr);
}

Outcome get_default_recordings_folder_path(Request&) { return Outcome::success(default_recordings_root().string()); }

Outcome get_recording_preferences(Request& req) {
  return Outcome::success(preferences_to_json(preferences_store(req.ctx()).load()));
}

Outcome set_recording_preferences(Request& req) {
  auto raw = req.arg<json>("preferences");
  RecordingPreferences submitted;
  try {
    // Parsed before the store is touched, so malformed preferences leave the saved record as it
    // was. They are reported as an argument error, not as a failed outcome.
    submitted = preferences_from_json_strict(raw);
  } catch (const std::exception& e) {
    throw app::ArgumentError("invalid args `preferences` for command `set_recording_preferences`: " +
                             std::string(e.what()));
  }
  auto saved = preferences_store(req.ctx()).update([&](RecordingPreferences& stored) -> Status {
    // Merges into the record as stored at this moment instead of replacing it with what the UI
    // sent.
    stored = merge_submitted_preferences(stored, submitted);
    return Unit{};
  });
  if (!saved) return Outcome::failure("Failed to save recording preferences: " + saved.error().message);
  return Outcome::success(nullptr);
}

Outcome get_retention_config(Request& req) {
  return Outcome::success(retention_config_to_json(preferences_store(req.ctx()).load()));
}

Outcome set_retention_config(Request& req) {
  // When `days` is absent, the record is saved without a retention period.
  auto days = req.opt_arg<std::uint32_t>("days");
  auto mode_text = req.arg<std::string>("mode");
  auto mode = parse_retention_mode(mode_text);
  if (!mode)
    throw app::ArgumentError("invalid args `mode` for command `set_retention_config`: unknown variant `" + mode_text +
                             "`, expected `audio_only` or `whole_meeting`");
  // The qualified name selects the function above that takes a store, not this handler of the same
  // name.
  auto saved = recordings::set_retention_config(preferences_store(req.ctx()), days, *mode);
  if (!saved) return Outcome::failure(saved.error().message);
  return Outcome::success(retention_config_to_json(*saved));
}

Outcome compute_retention_preview(Request& req) {
  auto pool = pool_of(req);
  // Unlike the plain load used for display, this one can fail, and the preview then stops with the
  // error instead of counting on preferences that could not be established.
  auto prefs = preferences_store(req.ctx()).load_for_deletion();
  if (!prefs) return Outcome::failure(prefs.error().message);
  return from(recordings::compute_retention_preview(pool, *prefs));
}

Outcome confirm_retention_sweep(Request& req) {
  bool confirm = req.arg<bool>("confirm");
  auto key = req.arg<std::string>("settingKey");
  auto pool = pool_of(req);
  // A false `confirm` is passed on as well; the sweep decides what to do with it and with the key.
  return from(
      recordings::confirm_retention_sweep(preferences_store(req.ctx()), pool, confirm, key, *services_of(req.ctx())));
}

Outcome get_recordings_location_info(Request& req) {
  return Outcome::success(recordings_location_info(preferences_store(req.ctx()).resolve_recordings_root()));
}

Outcome transfer_recordings(Request& req) {
  auto mode = req.arg<std::string>("mode");
  auto destination = req.arg<std::string>("destination");
  // Replacing an existing destination has to be asked for: an absent argument counts as false.
  bool overwrite = req.opt_arg<bool>("overwrite").value_or(false);
  // The temporary services pointer lives until this whole expression ends, so the reference stays
  // valid throughout the transfer, which runs within the call.
  return from(transfer_recordings_command(req.ctx().app_data_dir(), req.ctx().events_ptr(), mode, destination,
                                          overwrite, *services_of(req.ctx())));
}

}  // namespace commands

}  // namespace corvane::recordings
