/*
 * Answers the front end's parakeet commands and prepares the engine they share. `start` records
 * the folder and word list paths in the services, then posts the creation of the engine; a command
 * arriving earlier creates it through the same slot. Most commands read their arguments, take the
 * engine, call one method of it and turn the result into an `Outcome`. Loading and downloading
 * also report their course through events. The paths have to be recorded before the slot first
 * runs the factory, because the factory reads them at that moment.
 */
#include "parakeet_engine/commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app_api/app_context.hpp"
#include "audio/transcription/engine.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/runtime.hpp"
#include "parakeet_engine/engine_slot.hpp"
#include "parakeet_engine/services.hpp"

namespace corvane::parakeet_engine::commands {

namespace fs = std::filesystem;
namespace tx = audio::transcription;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kLog = "app_lib::parakeet_engine::commands";
constexpr const char* kNoEngine = "Parakeet engine not initialized";
constexpr const char* kTranscriptionFailed = "Parakeet transcription failed: ";

// A missing registration is a programming error and throws, whereas a missing engine is an
// ordinary failure that the commands answer.
std::shared_ptr<ParakeetServices> services(app::AppContext& ctx) {
  auto s = ctx.states().get<ParakeetServices>();
  if (!s) throw std::logic_error("the parakeet area is not registered");
  return s;
}

// The engine, created here when the start-up's background task has not
// made it yet; none when it cannot be made.
std::shared_ptr<ParakeetEngine> take_engine(Request& req) {
  // The reason why the engine could not be made is dropped here; callers answer with a fixed text
  // or a default. `ensure_engine` is the variant that keeps the reason.
  auto slots = req.ctx().states().get<tx::EngineSlots>();
  if (!slots || !slots->ensure(tx::LocalEngineKind::Parakeet)) return nullptr;
  return engine_in_slot(*slots);
}

}  // namespace

// The returned function holds a share of the services and reads options and paths when it runs,
// not when it is built, so values set by `start` in between are seen.
tx::EngineSlots::Factory engine_factory(std::shared_ptr<ParakeetServices> svc) {
  return [svc]() -> Result<std::shared_ptr<tx::LocalSpeechEngine>> {
    // A copy, so that setting the word list path does not change the options kept in the services.
    EngineOptions options = svc->engine_options;
    if (auto p = svc->custom_words_path()) options.custom_words_path = *p;
    auto engine = ParakeetEngine::create(svc->models_root(), std::move(options));
    if (!engine) return engine.error();
    // One look at the folders, so that commands acting on a model's row
    // (load, delete, download) work before the front end lists the models.
    (*engine)->discover_models();
    // The slot holds engines by their general interface, so the parakeet engine is wrapped in an
    // adapter that shares it.
    return std::shared_ptr<tx::LocalSpeechEngine>(std::make_shared<ParakeetSpeechEngine>(*engine));
  };
}

namespace {

// parakeet_init's engine: its failure as the command tells it.
Result<std::shared_ptr<tx::LocalSpeechEngine>> ensure_engine(app::AppContext& ctx) {
  auto slots = ctx.states().get<tx::EngineSlots>();
  if (!slots) return Error::unavailable("Failed to initialize Parakeet engine: transcription is not available");
  auto made = slots->ensure(tx::LocalEngineKind::Parakeet);
  // The error kind is kept and only the text gets the prefix.
  if (!made) return Error{made.error().kind, "Failed to initialize Parakeet engine: " + made.error().message};
  return made;
}

// A failed delivery is logged and goes no further, so the result of a command does not depend on
// whether its events arrived.
void emit(app::AppContext& ctx, const char* event, const json& payload) {
  if (auto sent = ctx.events().deliver(event, payload); !sent)
    CV_ERROR(kLog, "Failed to emit {} event: {}", event, sent.error().message);
}

// The body shared by the download and retry commands.
Outcome run_download(Request& req, const std::shared_ptr<ParakeetEngine>& engine, const std::string& name) {
  // The callback holds its own share of the event sink and a copy of the name, so it does not
  // refer back to the request.
  auto events = req.ctx().events_ptr();
  auto on_progress = [events, name](const ParakeetDownloadProgress& p) {
    CV_INFO(kLog, "Parakeet download progress for {}: {}% ({:.1f} MB / {:.1f} MB @ {:.1f} MB/s)", name, p.percent,
            p.downloaded_mb, p.total_mb, p.speed_mbps);
    // Progress of 100 is already labelled "completed" here, while the separate complete event
    // follows only after `download_model` has returned success. A failure after the last progress
    // report can therefore still send the error event.
    auto sent = events->deliver("parakeet-model-download-progress",
                                json{{"modelName", name},
                                     {"progress", p.percent},
                                     {"downloaded_mb", p.downloaded_mb},
                                     {"total_mb", p.total_mb},
                                     {"speed_mbps", p.speed_mbps},
                                     {"status", p.percent == 100 ? "completed" : "downloading"}});
    if (!sent) CV_ERROR(kLog, "Failed to emit parakeet download progress event: {}", sent.error().message);
  };
  auto done = engine->download_model(name, on_progress);
  if (!done) {
    // The event carries the engine's bare message; the prefix is added only to the command's
    // answer.
    if (auto sent = events->deliver("parakeet-model-download-error",
                                    json{{"modelName", name}, {"error", done.error().message}});
        !sent)
      CV_ERROR(kLog, "Failed to emit parakeet download error event: {}", sent.error().message);
    return Outcome::failure("Failed to download Parakeet model: " + done.error().message);
  }
  if (auto sent = events->deliver("parakeet-model-download-complete", json{{"modelName", name}}); !sent)
    CV_ERROR(kLog, "Failed to emit parakeet download complete event: {}", sent.error().message);
  return Outcome::success();
}

json rows_json(const std::vector<ParakeetModelInfo>& rows) {
  json list = json::array();
  for (const auto& r : rows) list.push_back(json(to_ordered_json(r)));
  return list;
}

}  // namespace

bool start(app::AppContext& ctx) {
  auto svc = services(ctx);
  const fs::path models = ctx.app_data_dir() / "models";
  // A path that is there already (a folder, or a file whose trouble the
  // engine reports) is left as it is.
  std::error_code ec;
  Status made = ok_status();
  // `status` with an error code does not throw, and a path that cannot be examined is treated like
  // a missing one, so creation is tried and its error is the one logged.
  if (!fs::exists(fs::status(models, ec))) made = create_private_dirs(models);
  if (!made) {
    CV_ERROR(kLog, "Failed to create models directory: {}", made.error().message);
  } else {
    CV_INFO(kLog, "Parakeet models directory set to: {}", redact_for_log(models.string()));
    // Set only when the folder is usable; after a failure the root stays as it was, and start-up
    // still goes on to the steps below.
    svc->set_models_root(models);
  }
  const fs::path words = ctx.app_data_dir() / "custom_words.json";
  CV_INFO(kLog, "Parakeet custom words config path set to: {}", redact_for_log(words.string()));
  svc->set_custom_words_path(words);
  // The folders at once, the engine in the background.
  ctx.runtime().post([weak = std::weak_ptr<tx::EngineSlots>(ctx.states().get<tx::EngineSlots>())] {
    auto slots = weak.lock();
    if (!slots) return;
    if (auto made = slots->ensure(tx::LocalEngineKind::Parakeet); !made)
      CV_ERROR("app_lib", "Failed to initialize Parakeet engine on startup: {}", made.error().message);
  });
  return true;  // the engine is optional: start-up goes on without it
}

// Repeating this command is harmless to its answer: it asks the slot to ensure an engine and
// reports only whether there is one.
Outcome parakeet_init(Request& req) {
  auto made = ensure_engine(req.ctx());
  if (!made) return Outcome::failure(made.error().message);
  return Outcome::success();
}

Outcome parakeet_get_available_models(Request& req) {
  auto engine = take_engine(req);
  if (!engine) return Outcome::failure(kNoEngine);
  // The rows come from a fresh `discover_models` call, not from a list kept here.
  return Outcome::success(rows_json(engine->discover_models()));
}

Outcome parakeet_has_available_models(Request& req) {
  auto engine = take_engine(req);
  // No engine means no usable model, so the answer is a plain false where the neighbouring
  // commands fail.
  if (!engine) return Outcome::success(false);
  for (const auto& r : engine->discover_models())
    if (r.status.kind == ModelStatus::Kind::Available) return Outcome::success(true);
  return Outcome::success(false);
}

Outcome parakeet_is_model_loaded(Request& req) {
  auto engine = take_engine(req);
  if (!engine) return Outcome::failure(kNoEngine);
  return Outcome::success(engine->is_model_loaded());
}

Outcome parakeet_get_current_model(Request& req) {
  auto engine = take_engine(req);
  if (!engine) return Outcome::failure(kNoEngine);
  auto name = engine->get_current_model();
  // Having no current model is a success with JSON null, which the front end can tell from the
  // failure for a missing engine.
  return Outcome::success(name ? json(*name) : json(nullptr));
}

Outcome parakeet_get_models_directory(Request& req) {
  auto engine = take_engine(req);
  if (!engine) return Outcome::failure(kNoEngine);
  return Outcome::success(engine->models_dir().string());
}

Outcome open_parakeet_models_folder(Request& req) {
  auto svc = services(req.ctx());
  // This command works from the recorded root and takes no engine, so it can open the folder even
  // when the engine cannot be made.
  auto root = svc->models_root();
  if (!root) return Outcome::failure("Parakeet models directory not initialized");
  const fs::path dir = *root / "parakeet";
  // The folder is created first, because before any download there may be nothing to open.
  if (auto made = create_private_dirs(dir); !made)
    return Outcome::failure("Failed to create directory: " + made.error().message);
  // `open_folder` is an optional hook; calling it while empty would throw, so its absence is
  // answered as a failure.
  if (!svc->open_folder) return Outcome::failure("Failed to open folder: no file manager in this session");
  if (auto opened = svc->open_folder(dir); !opened)
    return Outcome::failure("Failed to open folder: " + opened.error().message);
  CV_INFO(kLog, "Opened Parakeet models folder: {}", redact_for_log(dir.string()));
  return Outcome::success();
}

Outcome parakeet_load_model(Request& req) {
  const auto name = req.arg<std::string>("modelName");
  CV_INFO(kLog, "Parakeet model change requested: {}", name);
  auto engine = take_engine(req);
  if (!engine) return Outcome::failure(kNoEngine);
  // Sent only once the engine is there, so a request without an engine sends no events. After this
  // one, either the failed or the completed event follows when `load_model` returns.
  emit(req.ctx(), "parakeet-model-loading-started", json{{"modelName", name}});
  auto loaded = engine->load_model(name);
  if (!loaded) {
    // The event and the answer share one text, so the front end shows the same message whichever
    // it uses.
    const std::string error = "Failed to load Parakeet model: " + loaded.error().message;
    emit(req.ctx(), "parakeet-model-loading-failed", json{{"modelName", name}, {"error", error}});
    return Outcome::failure(error);
  }
  emit(req.ctx(), "parakeet-model-loading-completed", json{{"modelName", name}});
  return Outcome::success();
}

Outcome parakeet_validate_model_ready(Request& req) {
  auto engine = take_engine(req);
  if (!engine) return Outcome::failure(kNoEngine);
  // The model may be unloaded between these two calls; the name is then empty and the search below
  // goes on as if none had been loaded.
  if (engine->is_model_loaded())
    if (auto current = engine->get_current_model()) return Outcome::success(*current);
  // The first available Int8 row wins, and failing that the first available row of the other kind.
  // With FP32 and then Int8 available, FP32 is noted first and then replaced by Int8; with FP32
  // alone it stays.
  std::optional<ParakeetModelInfo> chosen;
  for (const auto& r : engine->discover_models()) {
    if (r.status.kind != ModelStatus::Kind::Available) continue;
    if (!chosen) chosen = r;
    if (r.quantization == ModelQuantization::Int8) {
      chosen = r;
      break;
    }
  }
  if (!chosen)
    return Outcome::failure(
        "No Parakeet models are available. Please download a model to enable fast transcription.");
  // Loads without the loading events that `parakeet_load_model` sends; the caller learns the
  // outcome from the answer alone.
  if (auto loaded = engine->load_model(chosen->name); !loaded)
    return Outcome::failure(fmt::format("Failed to load Parakeet model {}: {}", chosen->name, loaded.error().message));
  return Outcome::success(chosen->name);
}

Outcome parakeet_transcribe_audio(Request& req) {
  auto samples = req.arg<std::vector<float>>("audioData");
  auto engine = take_engine(req);
  if (!engine) return Outcome::failure(kNoEngine);
  auto result = engine->transcribe_audio(std::move(samples));
  if (!result) {
    // The engine's inference failures already carry the prefix: it is not written twice.
    const std::string& m = result.error().message;
    // `rfind` with position 0 tests only the start of the text. "no model" becomes "Parakeet
    // transcription failed: no model", while a message that already starts that way passes
    // unchanged.
    return Outcome::failure(m.rfind(kTranscriptionFailed, 0) == 0 ? m : kTranscriptionFailed + m);
  }
  return Outcome::success(result->text);
}

Outcome parakeet_download_model(Request& req) {
  const auto name = req.arg<std::string>("modelName");
  auto engine = take_engine(req);
  if (!engine) return Outcome::failure(kNoEngine);
  return run_download(req, engine, name);
}

Outcome parakeet_retry_download(Request& req) {
  const auto name = req.arg<std::string>("modelName");
  CV_INFO(kLog, "Retrying download for Parakeet model: {}", name);
  auto engine = take_engine(req);
  if (!engine) return Outcome::failure(kNoEngine);
  // The order matters: the retry is prepared first, then the rows are refreshed, and the download
  // comes last because it acts on the model's row.
  engine->prepare_retry(name);
  engine->discover_models();
  return run_download(req, engine, name);
}

Outcome parakeet_cancel_download(Request& req) {
  const auto name = req.arg<std::string>("modelName");
  auto engine = take_engine(req);
  if (!engine) return Outcome::failure(kNoEngine);
  // Nothing is checked or returned from this call, so success means that the request was passed
  // on, not that a download was running.
  engine->cancel_download(name);
  return Outcome::success();
}

Outcome parakeet_delete_corrupted_model(Request& req) {
  const auto name = req.arg<std::string>("modelName");
  auto engine = take_engine(req);
  if (!engine) return Outcome::failure(kNoEngine);
  // The model's status is not looked at here: the name goes straight to `delete_model`, and the
  // value it returns becomes the answer.
  auto deleted = engine->delete_model(name);
  if (!deleted) return Outcome::failure("Failed to delete Parakeet model: " + deleted.error().message);
  return Outcome::success(*deleted);
}

}  // namespace corvane::parakeet_engine::commands
