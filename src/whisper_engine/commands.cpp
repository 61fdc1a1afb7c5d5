/*
 * Carries out the UI's commands for the Whisper engine and for custom hub models.
 * init_whisper_paths first puts the folder and word-list paths into the shared WhisperState, which
 * commands then fetch through area(). A typical command reads its arguments, calls the engine or a
 * hub function, and turns the result into an Outcome with a value or an error message. Model
 * loading and downloads also send events to the window, but an event that cannot be delivered is
 * logged and does not change the Outcome.
 */
#include "whisper_engine/commands.hpp"

#include <nlohmann/json.hpp>

#include <system_error>
#include <unistd.h>

#include "app_api/active_work.hpp"
#include "app_api/app_context.hpp"
#include "config/config_files.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/process_flags.hpp"
#include "core/redact.hpp"
#include "core/texts.hpp"
#include "core/unicode_text.hpp"
#include "whisper_engine/state.hpp"

namespace corvane::whisper_engine {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kLog = "app_lib::whisper_engine::commands";
// Deletion steps are logged under the engine's name, the same one the catalogue uses, and not
// under kLog.
constexpr const char* kEngineLog = "app_lib::whisper_engine::whisper_engine";
constexpr const char* kNotInitialized = "Whisper engine not initialized";
constexpr const char* kNoModelsDir = "Models directory not initialized";

std::shared_ptr<WhisperState> area(app::Request& req) { return req.state<WhisperState>("whisper"); }

// The user's transcription language, which the app core keeps.
std::string user_language(app::Request& req) {
  // With no preference registered the language falls back to "auto".
  auto language = req.ctx().states().get<app::LanguagePreference>();
  return language ? language->get() : "auto";
}

// Emits an event; one the window did not take is logged with `failure`
// (a "{}" for the reason) and otherwise ignored.
void emit_or_log(EventSink& events, std::string_view name, const json& payload, fmt::format_string<const std::string&> failure) {
  if (auto sent = events.deliver(name, payload); !sent) CV_ERROR(kLog, failure, sent.error().message);
}

bool recording_blocks_model_change() {
  // Loaded once, so that all three tests judge the same moment; separate loads could mix two
  // phases. A start still in flight and a recording being stopped block a change just as a running
  // recording does.
  const std::uint64_t word = SESSION_PHASE.load();
  return (word & kSessionRecordingFlag) != 0 || (word & kSessionStartInFlightFlag) != 0 ||
         session_phase_code(word) == static_cast<std::uint8_t>(SessionPhase::Stopping);
}

// Deletes a model file; a file already gone counts as deleted.
Status delete_model_file(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // present. unlink then removes the link and leaves any target alone.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    CV_WARN(kEngineLog, "File '{}' does not exist, nothing to delete", redact_path_for_log(path));
    return ok_status();
  }
  if (::unlink(path.c_str()) != 0)
    return Error::io("Failed to delete file '" + path.string() + "': " + std::error_code(errno, std::generic_category()).message());
  return ok_status();
}

}  // namespace

bool init_whisper_paths(app::AppContext& ctx) {
  auto st = ctx.states().get<WhisperState>();
  // Without a Whisper state there is nothing to set up, which does not count as a failed start.
  if (!st) return true;
  const fs::path dir = ctx.app_data_dir() / "models";
  if (auto made = create_private_dirs(dir); !made) {
    // The setting stays empty; an engine made later uses its fallback folder.
    CV_ERROR(kLog, "Failed to create models directory: {}", made.error().message);
  } else {
    CV_INFO(kLog, "Models directory set to: {}", redact_path_for_log(dir));
    st->set_models_dir(dir);
  }
  // Set even when the models folder could not be made, as the two paths do not depend on each
  // other.
  const fs::path words = ctx.app_data_dir() / "custom_words.json";
  CV_INFO(kLog, "Custom words config path set to: {}", redact_path_for_log(words));
  st->set_custom_words_path(words);
  return true;
}

namespace commands {

// ---------------------------------------------------------------- engine and models

Outcome whisper_init(Request& req) {
  // This command calls ensure_engine(), while the others that need an engine ask engine() and
  // report a missing one. The UI therefore has to run it before loading, transcribing or
  // downloading.
  auto e = area(req)->ensure_engine();
  if (!e) return Outcome::failure(e.error().message);
  return Outcome::success();
}

Outcome whisper_get_models_directory(Request& req) {
  auto e = area(req)->engine();
  if (!e) return Outcome::failure(kNotInitialized);
  // Invalid UTF-8 in the path is replaced here, so the command still answers;
  // whisper_get_available_models fails on such a path instead.
  return Outcome::success(text::utf8_lossy(e->models_dir().string()));
}

Outcome whisper_get_available_models(Request& req) {
  auto e = area(req)->engine();
  if (!e) return Outcome::failure(kNotInitialized);
  json list = json::array();
  for (const auto& m : e->discover_model_infos()) {
    auto j = model_info_json(m);
    // One entry that cannot be written as JSON fails the whole list; no partial list is returned.
    if (!j) return Outcome::failure("Failed to discover models: " + j.error().message);
    list.push_back(json(*j));
  }
  return Outcome::success(std::move(list));
}

Outcome open_models_folder(Request& req) {
  auto st = area(req);
  auto dir = st->models_dir();
  if (!dir) return Outcome::failure(kNoModelsDir);
  // The folder may have been removed since start-up, so it is created again before the desktop is
  // asked to show it.
  if (auto made = create_private_dirs(*dir); !made)
    return Outcome::failure("Failed to create directory: " + made.error().message);
  auto open = st->services().open_folder;
  // The opener is an optional service: when it is not set, the command fails with a message
  // instead of calling an empty function.
  if (!open) return Outcome::failure("Failed to open folder: no desktop session to open it in");
  if (auto r = open(*dir); !r) return Outcome::failure("Failed to open folder: " + r.error().message);
  CV_INFO(kLog, "Successfully opened folder: {}", redact_path_for_log(*dir));
  return Outcome::success();
}

Outcome whisper_load_model(Request& req) {
  const auto name = req.arg<std::string>("modelName");
  CV_INFO(kLog, "Whisper model change requested: {}", name);
  // Tested before any event is sent, so a refused change leaves the window without a
  // "model-loading-started" that nothing would follow.
  if (recording_blocks_model_change())
    return Outcome::failure("Cannot change the transcription model while a recording is in progress.");
  bool gate = false;
  bool degraded = false;
  // Whether speaker diarization is on decides how the model gets loaded. A setting that cannot be
  // read does not stop the switch: gate stays false, the model loads without DTW word timestamps,
  // and the completed event reports this as diarizationGateDegraded.
  if (auto g = config::load_speaker_diarization_config(req.ctx().app_data_dir())) {
    gate = *g;
  } else {
    CV_WARN(kLog,
            "Model switch: could not evaluate speaker diarization gate ({}); loading '{}' without DTW "
            "word-timestamps [transcription.word_timestamps.degraded_count.whisper]",
            g.error().message, name);
    degraded = true;
  }
  auto st = area(req);
  auto e = st->engine();
  if (!e) return Outcome::failure(kNotInitialized);
  // From here on, one started event is followed by either a failed or a completed event, whichever
  // way load_model returns. A missing engine has already ended the command above.
  emit_or_log(st->events(), "model-loading-started", json{{"modelName", name}},
              "Failed to emit model-loading-started event: {}");
  auto loaded = e->load_model(name, gate);
  if (!loaded) {
    // The event and the Outcome carry the same text, prefix included.
    const std::string f = "Failed to load model: " + loaded.error().message;
    emit_or_log(st->events(), "model-loading-failed", json{{"modelName", name}, {"error", f}},
                "Failed to emit model-loading-failed event: {}");
    return Outcome::failure(f);
  }
  emit_or_log(st->events(), "model-loading-completed", json{{"modelName", name}, {"diarizationGateDegraded", degraded}},
              "Failed to emit model-loading-completed event: {}");
  return Outcome::success();
}

Outcome whisper_validate_model_ready(Request& req) {
  auto e = area(req)->engine();
  if (!e) return Outcome::failure(kNotInitialized);
  // A loaded model is kept and its name returned. If the engine reports a loaded model but gives
  // no name, the code goes on to pick one as if nothing were loaded.
  if (e->is_model_loaded())
    if (auto name = e->current_model()) return Outcome::success(*name);
  std::optional<std::string> first;
  // The first Available entry in discovery order wins. If loading it fails, the command fails
  // without trying the next one.
  for (const auto& m : e->discover_model_infos())
    if (m.status.kind == ModelStatus::Kind::Available) {
      first = m.name;
      break;
    }
  if (!first)
    return Outcome::failure("No Whisper models are available. Please download a model to enable transcription.");
  // Passes no diarization decision, unlike whisper_load_model, which passes true or false. No
  // loading events are sent here either.
  if (auto loaded = e->load_model(*first, std::nullopt); !loaded)
    return Outcome::failure("Failed to load model " + *first + ": " + loaded.error().message);
  return Outcome::success(*first);
}

Outcome whisper_transcribe_audio(Request& req) {
  auto samples = req.arg<std::vector<float>>("audioData");
  auto e = area(req)->engine();
  if (!e) return Outcome::failure(kNotInitialized);
  auto r = e->transcribe_audio_basic(std::move(samples), user_language(req));
  if (!r) return Outcome::failure("Transcription failed: " + r.error().message);
  // Only a result with visible text updates the engine's prompt context and detected language, so
  // silence leaves both as they were. The trimmed view points into r->text and is copied into a
  // string before it is handed on.
  if (const std::string_view trimmed = text::trim(r->text); !trimmed.empty()) {
    e->append_prompt_context(std::string(trimmed));
    e->set_detected_language(r->language);
  }
  // The caller gets the text untrimmed, and a blank result is still a success.
  return Outcome::success(r->text);
}

Outcome whisper_has_available_models(Request& req) {
  auto e = area(req)->engine();
  // A missing engine counts as "no models" here, not as an error.
  if (!e) return Outcome::success(false);
  for (const auto& m : e->discover_model_infos())
    if (m.status.kind == ModelStatus::Kind::Available) return Outcome::success(true);
  return Outcome::success(false);
}

Outcome whisper_is_model_loaded(Request& req) {
  auto e = area(req)->engine();
  if (!e) return Outcome::failure(kNotInitialized);
  return Outcome::success(e->is_model_loaded());
}

Outcome whisper_get_current_model(Request& req) {
  auto e = area(req)->engine();
  if (!e) return Outcome::failure(kNotInitialized);
  auto name = e->current_model();
  // Null means that the engine exists but has no current model.
  return Outcome::success(name ? json(*name) : json(nullptr));
}

Outcome whisper_delete_corrupted_model(Request& req) {
  const auto name = req.arg<std::string>("modelName");
  auto e = area(req)->engine();
  if (!e) return Outcome::failure(kNotInitialized);
  auto fail = [](const std::string& why) { return Outcome::failure("Failed to delete model: " + why); };
  CV_INFO(kEngineLog, "Attempting to delete model: {}", name);
  // The path and status come from the engine's catalogue entry, so an unknown name is refused
  // before any file is touched. Despite the command's name, an Available model can be deleted too;
  // other statuses, such as Missing or Downloading, are refused.
  auto entry = e->catalogue_entry(name);
  if (!entry) return fail("Model '" + name + "' not found");
  CV_INFO(kEngineLog, "Model '{}' has status: {}", name, debug_text(entry->status));
  std::string confirmation;
  using K = ModelStatus::Kind;
  if (entry->status.kind == K::Corrupted) {
    CV_INFO(kEngineLog, "Deleting corrupted model '{}' (file size: {} bytes, expected min: {} bytes)", name,
            entry->status.file_size, entry->status.expected_min_size);
    if (auto d = delete_model_file(entry->path); !d) return fail(d.error().message);
    CV_INFO(kEngineLog, "Successfully deleted corrupted file: {}", redact_path_for_log(entry->path));
    confirmation = "Successfully deleted corrupted model '" + name + "'";
  } else if (entry->status.kind == K::Available) {
    CV_INFO(kEngineLog, "Deleting available model '{}' (for cleanup)", name);
    if (auto d = delete_model_file(entry->path); !d) return fail(d.error().message);
    CV_INFO(kEngineLog, "Successfully deleted available model file: {}", redact_path_for_log(entry->path));
    confirmation = "Successfully deleted model '" + name + "'";
  } else {
    return fail("Can only delete corrupted or available models. Model '" + name +
                "' has status: " + debug_text(entry->status));
  }
  // Reached only after a successful deletion, or when the file was already gone, so that the
  // catalogue agrees with the disk without a new scan.
  e->set_catalogue_status(name, ModelStatus{K::Missing});
  return Outcome::success(confirmation);
}

Outcome whisper_download_model(Request& req) {
  const auto name = req.arg<std::string>("modelName");
  auto st = area(req);
  auto e = st->engine();
  if (!e) return Outcome::failure(kNotInitialized);
  // An aliasing pointer: it points at the event sink but shares ownership of the whole state. The
  // progress callback can thus keep using the sink for as long as it holds a copy.
  std::shared_ptr<EventSink> sink(st, &st->events());
  auto progress = [sink, name](std::uint8_t p) {
    CV_INFO(kLog, "Download progress for {}: {}%", name, p);
    emit_or_log(*sink, "model-download-progress", json{{"modelName", name}, {"progress", p}},
                "Failed to emit download progress event: {}");
  };
  auto done = e->download_model(name, progress);
  if (!done) {
    // The event carries the bare reason, while the Outcome adds "Failed to download model: " in
    // front of it.
    emit_or_log(st->events(), "model-download-error", json{{"modelName", name}, {"error", done.error().message}},
                "Failed to emit download error event: {}");
    return Outcome::failure("Failed to download model: " + done.error().message);
  }
  emit_or_log(st->events(), "model-download-complete", json{{"modelName", name}},
              "Failed to emit download complete event: {}");
  return Outcome::success();
}

Outcome whisper_cancel_download(Request& req) {
  const auto name = req.arg<std::string>("modelName");
  auto e = area(req)->engine();
  if (!e) return Outcome::failure(kNotInitialized);
  // The answer is success whether or not a download of that name was running.
  e->cancel_download(name);
  return Outcome::success();
}

// ---------------------------------------------------------------- custom models

Outcome hf_parse_input(Request& req) {
  // On success the caller receives the parsed record as JSON, not just a yes.
  auto r = parse_hugging_face_model_input(req.arg<std::string>("input"), model_hub_address());
  if (!r) return Outcome::failure(r.error().display());
  return Outcome::success(json(to_ordered_json(*r)));
}

Outcome hf_validate_url(Request& req) {
  auto r = parse_hugging_face_url(req.arg<std::string>("url"), model_hub_address());
  if (!r) return Outcome::failure(r.error().display());
  return Outcome::success(json(to_ordered_json(*r)));
}

Outcome hf_list_repo_models(Request& req) {
  // The namespace is needed: inside `commands` the plain name would find this command itself
  // instead of the function that fetches the list.
  auto r = whisper_engine::hf_list_repo_models(req.arg<std::string>("repoId"),
                                               req.opt_arg<std::string>("token"), model_hub_address());
  if (!r) return Outcome::failure(command_error_text(r.error()));
  json list = json::array();
  for (const auto& m : *r) list.push_back(json(to_ordered_json(m)));
  return Outcome::success(std::move(list));
}

Outcome hf_add_custom_model(Request& req) {
  const auto url_text = req.arg<std::string>("url");
  const auto token = req.opt_arg<std::string>("token");
  auto st = area(req);
  auto dir = st->models_dir();
  // The folder and the address are both checked before the download starts; a failure in either
  // returns without an error event.
  if (!dir) return Outcome::failure(kNoModelsDir);
  auto url = parse_hugging_face_url(url_text, model_hub_address());
  if (!url) return Outcome::failure(url.error().display());
  const std::string filename = url->filename;
  // Holds the state by shared pointer and the file name by value, so the callback does not rely on
  // this function's locals.
  auto progress = [st, filename](std::uint64_t downloaded, std::uint64_t total) {
    std::uint64_t p = 0;
    // An unknown total of 0 reports 0 percent and avoids a division by zero. 50 of 200 bytes give
    // 25; 300 of 200 give 150, as the cap is 255 and not 100.
    if (total > 0) p = static_cast<std::uint64_t>(std::min(255.0, static_cast<double>(downloaded) / static_cast<double>(total) * 100.0));
    emit_or_log(st->events(), "custom-model-download-progress",
                json{{"filename", filename}, {"progress", p}, {"downloadedBytes", downloaded}, {"totalBytes", total}},
                "Failed to emit HF download progress: {}");
  };
  const auto limits = st->engine_options().download.limits;
  // The "custom" subfolder is the same one that listing and removal use. The shared
  // custom_downloads() object is what lets hf_cancel_download reach this download from another
  // command.
  auto r = download_custom_model(*dir / "custom", *url, token, progress, st->custom_downloads(),
                                 CustomDownloadLimits{limits.connect, limits.stall});
  if (!r) {
    // A bare code that the UI can match on. It returns before the error event, so a missing
    // authorization shows up only in the Outcome.
    if (r.error().kind == HfError::Kind::AuthRequired) return Outcome::failure("AUTH_REQUIRED");
    emit_or_log(st->events(), "custom-model-download-error",
                json{{"filename", filename}, {"error", r.error().display()}}, "Failed to emit HF download error: {}");
    return Outcome::failure(r.error().display());
  }
  return Outcome::success(json(to_ordered_json(*r)));
}

Outcome hf_cancel_download(Request& req) {
  // Takes no file name: it cancels the custom downloads as a group and succeeds even when none is
  // running. Built-in downloads go through whisper_cancel_download instead.
  area(req)->custom_downloads().cancel_all();
  CV_INFO(kLog, "HF download cancellation requested");
  return Outcome::success();
}

Outcome hf_get_custom_models(Request& req) {
  auto dir = area(req)->models_dir();
  if (!dir) return Outcome::failure(kNoModelsDir);
  json list = json::array();
  // Reads the folder on each call and needs no engine, only the models folder setting.
  for (const auto& m : list_custom_whisper_models(*dir / "custom")) list.push_back(json(to_ordered_json(m)));
  return Outcome::success(std::move(list));
}

Outcome hf_remove_custom_model(Request& req) {
  const auto filename = req.arg<std::string>("filename");
  auto dir = area(req)->models_dir();
  if (!dir) return Outcome::failure(kNoModelsDir);
  // Works on the "custom" subfolder alone and does not update the engine's catalogue, unlike
  // whisper_delete_corrupted_model.
  if (auto r = remove_custom_model_file(*dir / "custom", filename); !r) return Outcome::failure(r.error().display());
  return Outcome::success();
}

}  // namespace commands

}  // namespace corvane::whisper_engine
