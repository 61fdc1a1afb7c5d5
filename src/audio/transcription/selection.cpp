/*
 * Turns the transcription configuration into an engine handle and gets local models ready. Two
 * stages meet in the shared engine slots. Before recording, validate_transcription_setup creates
 * the local engine and has a model loaded, or checks a remote provider's settings. When the task
 * starts, init_transcription_engine reads the configuration again and returns the handle: Parakeet
 * must already be loaded by then, while Whisper may still be created, switched or loaded. The
 * connection test, check_engine_ready, stands apart: it builds a handle from what the slots
 * already hold, probes it and loads nothing.
 */
#include "audio/transcription/selection.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "audio/transcription/emit.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/texts.hpp"
#include "core/unicode_text.hpp"

namespace corvane::audio::transcription {

namespace {

using Clock = std::chrono::steady_clock;
using ModelKind = ModelStatus::Kind;
// The two prepare functions log under the engine-specific targets below; the rest of the code here
// logs under this one.
constexpr const char* kTarget = "app_lib::audio::transcription::engine";
constexpr const char* kWhisperTarget = "app_lib::whisper_engine::commands";
constexpr const char* kParakeetTarget = "app_lib::parakeet_engine::commands";
// The model whisper_fresh asks for when the configuration is absent or unreadable. Its log
// messages spell the name out, so they must change together with this value.
constexpr std::string_view kWhisperFallbackModel = "small";

// Recognised only so that create_transcription_engine can answer with a more precise error;
// init_transcription_engine does not ask and reports these ids as unknown.
bool is_streaming_provider(std::string_view id) {
  return id == "deepgram" || id == "assemblyai" || id == "elevenlabs";
}

// The steady clock does not run backwards, so the difference is not negative and the cast to
// unsigned keeps its value.
std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Builds text for a log line: models a and b give ["a", "b"], and an empty list gives []. Names
// are not escaped, so the result is not meant to be parsed.
std::string list_names(const std::vector<EngineModel>& models) {
  std::string out = "[";
  for (std::size_t i = 0; i < models.size(); ++i) out += (i ? ", \"" : "\"") + models[i].name + "\"";
  return out + "]";
}

// The pointers refer into the vector passed in, which must outlive the result and stay unmodified.
// Discovery order is kept, so front() is the first available model, which the callers use as their
// automatic choice.
std::vector<const EngineModel*> candidates(const std::vector<EngineModel>& models) {
  std::vector<const EngineModel*> out;
  for (const auto& m : models)
    if (m.status.kind == ModelKind::Available) out.push_back(&m);
  return out;
}

// Which caller reads the configuration: the engine selection or the pre-recording check.
enum class ConfigCaller { Selection, Check };

// The configuration, or the default when nothing is stored or it cannot be
// read (logged with the caller's wording).
TranscriptConfig config_or_default(const TranscriptionServices& svc, ConfigCaller reader) {
  auto read = svc.config();
  // Two layers are opened in order: an error means the read failed, while a successful read
  // holding nothing means no configuration is stored. The error has to be ruled out before *read
  // may be looked at.
  if (!read) {
    CV_WARN(kTarget, "Failed to get transcript config: {}, defaulting to parakeet", read.error().message);
    return default_transcript_config();
  }
  if (!*read) {
    CV_INFO(kTarget, "No transcript config found, defaulting to parakeet");
    return default_transcript_config();
  }
  if (reader == ConfigCaller::Selection)
    CV_INFO(kTarget, "Transcript config - provider: {}, model: {}", (*read)->provider, (*read)->model);
  else
    CV_INFO(kTarget, "Found transcript config - provider: {}, model: {}", (*read)->provider, (*read)->model);
  return **read;
}

// Loads nothing and creates nothing: it relies on validate_transcription_setup having filled the
// slot and loaded a model. An empty slot or an unloaded engine is therefore an error here rather
// than a reason to load.
Result<TranscriptionEngine> init_parakeet(const TranscriptionServices& svc) {
  CV_INFO(kTarget, "Initializing Parakeet transcription engine");
  auto engine = svc.engines->get(LocalEngineKind::Parakeet);
  if (!engine) return Error::unavailable("Parakeet engine not initialized. This should not happen after validation.");
  if (!engine->is_model_loaded())
    return Error::unavailable(
        "Parakeet engine initialized but no model loaded. This should not happen after validation.");
  CV_INFO(kTarget, "Parakeet model '{}' already loaded", engine->current_model().value_or("unknown"));
  return TranscriptionEngine::local(std::move(engine));
}

// Decides between the model already in memory and the configured one. With "small" loaded and
// "medium" configured, "medium" is loaded if discovery lists it as available; otherwise "small"
// stays. Unlike whisper_fresh, a failed configuration read or discovery is not fatal, because a
// usable model is already there.
Result<TranscriptionEngine> whisper_reuse(const TranscriptionServices& svc, const std::shared_ptr<LocalSpeechEngine>& engine,
                                          const std::string& loaded, bool diarization) {
  // Stays empty when the read fails, nothing is stored, another provider is configured, or the
  // model is empty or "auto". In each of these cases the loaded model is kept.
  std::optional<std::string> configured;
  if (auto read = svc.config(); read && *read && (*read)->provider == kProviderLocalWhisper &&
                                !(*read)->model.empty() && (*read)->model != "auto")
    configured = (*read)->model;

  std::string to_load = loaded;
  if (!configured) {
    CV_INFO(kTarget, "No specific model configured, reusing loaded '{}'", loaded);
  } else if (*configured == loaded) {
    CV_INFO(kTarget, "Whisper model '{}' matches config, reusing", loaded);
  } else {
    auto models = engine->discover_models();
    bool available = false;
    if (!models) {
      CV_WARN(kTarget, "Model discovery failed while checking for '{}': {}; falling back to loaded '{}'", *configured,
              models.error().message, loaded);
    } else {
      // A matching name is not enough: a model that is listed but missing, downloading or
      // corrupted counts as unavailable, so the loaded one is kept.
      for (const auto& m : *models) available = available || (m.name == *configured && m.status.kind == ModelKind::Available);
    }
    if (available) {
      CV_INFO(kTarget, "Configured model '{}' available and differs from loaded '{}', reloading", *configured, loaded);
      to_load = *configured;
    } else {
      CV_INFO(kTarget,
              "Configured model '{}' not available (missing or discovery failed), keeping loaded '{}' as fallback",
              *configured, loaded);
    }
  }
  // Also when the name is unchanged: the engine reloads only when its
  // settings (the diarization gate among them) differ.
  auto r = engine->load_model(to_load, diarization);
  // A failed load ends the selection with an error; there is no second attempt with the previously
  // loaded model.
  if (!r) return Error::failed("Failed to load Whisper model '" + to_load + "': " + r.error().message);
  return TranscriptionEngine::local(engine);
}

// The path for when no model is loaded: creates the engine if needed, takes the model name from
// the configuration, then loads it. A name that discovery does not list is replaced by the first
// available model, but a listed model that is not ready gives an error of its own.
Result<TranscriptionEngine> whisper_fresh(const TranscriptionServices& svc, bool diarization) {
  CV_INFO(kTarget, "Initializing Whisper engine");
  // The slot must be filled first, since get only hands out what is there and can return an empty
  // handle.
  if (auto made = svc.engines->ensure(LocalEngineKind::Whisper); !made)
    return Error::failed("Failed to initialize Whisper engine: " + made.error().message);
  auto engine = svc.engines->get(LocalEngineKind::Whisper);
  if (!engine) return Error::failed("Failed to get initialized engine");

  // Kept only when the configuration cannot be read or none is stored; a stored configuration
  // replaces it below.
  std::string selected(kWhisperFallbackModel);
  auto read = svc.config();
  if (!read) {
    CV_WARN(kTarget, "Failed to get transcript config from API: {}, falling back to 'small'", read.error().message);
  } else if (!*read) {
    CV_INFO(kTarget, "No transcript config found in API, falling back to 'small'");
  } else {
    const auto& c = **read;
    CV_INFO(kTarget, "Got transcript config from API - provider: {}, model: {}", c.provider, c.model);
    // The configuration is read afresh here, so it can differ from the one that made
    // init_transcription_engine choose Whisper. Without this test, another provider's model name
    // would be looked up among the Whisper models.
    if (c.provider != kProviderLocalWhisper)
      return Error::failed("Cannot initialize Whisper engine: Config uses '" + c.provider +
                           "' provider. This is a bug in the transcription task initialization.");
    CV_INFO(kTarget, "Using model from API config: {}", c.model);
    selected = c.model;
  }

  CV_INFO(kTarget, "Selected model to load: {}", selected);
  auto models = engine->discover_models();
  if (!models) return Error::failed("Failed to discover models: " + models.error().message);
  CV_INFO(kTarget, "Discovered {} models", models->size());
  // Checking the level once skips the whole loop, with its status texts and path redaction, when
  // the messages would not be written.
  if (log::enabled(log::Level::Info, kTarget))
    for (const auto& m : *models)
      CV_INFO(kTarget, "Model: {} - Status: {} - Path: {}", m.name, debug_text(m.status),
              m.path ? redact_path_for_log(*m.path) : std::string("unknown"));

  // Once the name matches, each case returns, so a model that is merely not downloaded or still
  // downloading is reported to the user and not silently replaced by another one.
  for (const auto& m : *models) {
    if (m.name != selected) continue;
    switch (m.status.kind) {
      case ModelKind::Available: {
        CV_INFO(kTarget, "Loading model: {}", selected);
        auto r = engine->load_model(selected, diarization);
        if (!r) return Error::failed("Failed to load model '" + selected + "': " + r.error().message);
        CV_INFO(kTarget, "Model '{}' loaded successfully", selected);
        return TranscriptionEngine::local(engine);
      }
      case ModelKind::Missing:
        return Error::unavailable("Model '" + selected + "' is not downloaded. Please download it first from the settings.");
      case ModelKind::Downloading:
        return Error::unavailable("Model '" + selected + "' is currently downloading (" +
                                  std::to_string(m.status.progress) + "%). Please wait for it to complete.");
      case ModelKind::Error:
        return Error::failed("Model '" + selected + "' has an error: " + m.status.message +
                             ". Please check the model or try downloading it again.");
      case ModelKind::Corrupted:
        return Error::failed("Model '" + selected + "' is corrupted. Please delete it and download again from the settings.");
    }
  }

  // Reached when no discovered model bears the selected name, which is the situation the fallback
  // is for.
  CV_INFO(kTarget, "Model '{}' not found in discovered models. Available models: {}", selected, list_names(*models));
  auto available = candidates(*models);
  if (available.empty())
    return Error::unavailable("Model '" + selected +
                              "' is not supported and no other models are available. Please download a model from the "
                              "settings.");
  const std::string fallback = available.front()->name;
  CV_WARN(kTarget, "Model '{}' not found, falling back to available model: '{}'", selected, fallback);
  // With "medium" selected and "small" first among the available models, requestedModel is
  // "medium" and actualModel is "small". The ordered JSON type keeps the keys in this order.
  nlohmann::ordered_json payload = {{"requestedModel", selected},
                            {"actualModel", fallback},
                            {"message", "Model '" + selected + "' not found. Using '" + fallback + "' instead."}};
  // Sent before the load, so the event announces the choice and does not prove that the fallback
  // model was loaded.
  if (svc.events) (void)emit_event(*svc.events, "model-fallback", payload);  // best effort
  auto r = engine->load_model(fallback, diarization);
  if (!r) return Error::failed("Failed to load fallback model '" + fallback + "': " + r.error().message);
  CV_INFO(kTarget, "Fallback model '{}' loaded successfully", fallback);
  return TranscriptionEngine::local(engine);
}

// Chooses between whisper_reuse, when a named model is in memory, and whisper_fresh, when the slot
// is empty or holds no model.
Result<TranscriptionEngine> init_whisper(const TranscriptionServices& svc) {
  CV_INFO(kTarget, "Initializing Whisper transcription engine");
  auto engine = svc.engines->get(LocalEngineKind::Whisper);
  // Read once, so that whichever path follows loads the model with the same flag.
  const bool diarization = svc.diarization();
  if (engine) {
    if (engine->is_model_loaded()) {
      // The loaded state and the name come from two separate calls, so the name may be absent even
      // after the first said yes; the code then goes on to a fresh load.
      if (auto loaded = engine->current_model()) return whisper_reuse(svc, engine, *loaded, diarization);
    }
    CV_INFO(kTarget, "Whisper engine exists but no model loaded, will load model from config");
  }
  return whisper_fresh(svc, diarization);
}

}  // namespace

// ---- the engine handle ----

TranscriptionEngine TranscriptionEngine::local(std::shared_ptr<LocalSpeechEngine> engine) {
  TranscriptionEngine e;
  // The kind must be read before the move on the next line, which leaves the parameter empty. The
  // engine must not be null, and any kind other than Whisper is taken as Parakeet.
  e.kind_ = engine->kind() == LocalEngineKind::Whisper ? Kind::Whisper : Kind::Parakeet;
  e.local_ = std::move(engine);
  return e;
}

// The provider must not be null: with local_ empty, the accessors below go straight to provider_.
TranscriptionEngine TranscriptionEngine::remote(std::shared_ptr<BatchTranscriptionProvider> provider) {
  TranscriptionEngine e;
  e.kind_ = Kind::Provider;
  e.provider_ = std::move(provider);
  return e;
}

std::string TranscriptionEngine::display_name() const {
  switch (kind_) {
    case Kind::Whisper: return "Whisper (direct)";
    case Kind::Parakeet: return "Parakeet (direct)";
    case Kind::Provider: return std::string(provider_->provider_name());
  }
  // No enumerator leads here, as each case above returns; the line gives the function a value on
  // every path.
  return {};
}

// The two factories each set exactly one of the pointers, so a filled local_ decides where the
// question goes. A handle that came from neither factory has no provider to ask.
bool TranscriptionEngine::is_model_loaded() const {
  return local_ ? local_->is_model_loaded() : provider_->is_model_loaded();
}

std::optional<std::string> TranscriptionEngine::current_model() const {
  return local_ ? local_->current_model() : provider_->current_model();
}

// ---- selection ----

Result<TranscriptionEngine> create_transcription_engine(const TranscriptConfig& config, EngineSlots& engines,
                                                        std::chrono::milliseconds remote_timeout) {
  const std::string& id = config.provider;
  if (is_remote_batch_provider(id)) {
    CORVANE_TRY(provider, OpenAiCompatibleProvider::create(config, remote_timeout));
    return TranscriptionEngine::remote(std::move(provider));
  }
  if (id == kProviderParakeet || id == kProviderLocalWhisper) {
    const bool parakeet = id == kProviderParakeet;
    // Uses get and not ensure, so an engine that was never created is an error here. A returned
    // local handle does not imply a loaded model; check_engine_ready tests that separately.
    auto engine = engines.get(parakeet ? LocalEngineKind::Parakeet : LocalEngineKind::Whisper);
    if (!engine)
      return Error::unavailable(std::string(parakeet ? "Parakeet" : "Whisper") +
                                " engine not initialized. Please load a model first.");
    return TranscriptionEngine::local(std::move(engine));
  }
  if (is_streaming_provider(id))
    return Error::unsupported("Streaming provider '" + id + "' is not yet implemented. Coming in a future update.");
  return Error::invalid("Unknown transcription provider: '" + id + "'");
}

// Dispatches on the provider id. Remote providers go through create_transcription_engine, with the
// timeout taken from the services; local ones take their own routes, which return a handle only
// with a model loaded. The services must carry engine slots, which are dereferenced without a
// test.
Result<TranscriptionEngine> init_transcription_engine(const TranscriptionServices& svc) {
  const TranscriptConfig config = config_or_default(svc, ConfigCaller::Selection);
  const std::string& id = config.provider;
  if (is_remote_batch_provider(id)) {
    CV_INFO(kTarget, "Initializing remote batch transcription engine: {}", id);
    return create_transcription_engine(config, *svc.engines, svc.remote_timeout);
  }
  if (id == kProviderParakeet) return init_parakeet(svc);
  if (id == kProviderLocalWhisper) return init_whisper(svc);
  return Error::unsupported("Unknown transcription provider '" + id +
                            "'. Supported: localWhisper, parakeet, groq, openai, together, fireworks, "
                            "openai-compatible");
}

// Absent optionals are left out instead of written as null. A successful test gives, for example,
// {"success":true,"latencyMs":3,"providerInfo":"Whisper (direct) - model: small"}.
nlohmann::ordered_json to_json_value(const ProviderTestResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["success"] = r.success;
  j["latencyMs"] = r.latency_ms;
  if (r.error) j["error"] = *r.error;
  if (r.provider_info) j["providerInfo"] = *r.provider_info;
  return j;
}

// Failures travel inside the result: success starts as false and is set only after a handle was
// built and a loaded model was found, and both early returns fill in error.
ProviderTestResult check_engine_ready(const TranscriptConfig& config, EngineSlots& engines) {
  const auto start = Clock::now();
  auto engine = create_transcription_engine(config, engines);
  ProviderTestResult out;
  // Measured before the probe, so it covers only building the handle, and it is reported on
  // failure too.
  out.latency_ms = elapsed_ms(start);
  if (!engine) {
    out.error = engine.error().message;
    return out;
  }
  LocalSpeechEngine::LoadedProbe probe;
  if (engine->local_engine()) {
    // One probe supplies both the loaded state and the name. The handle's is_model_loaded is
    // avoided because it waits while a model load is under way, and this test must not wait.
    probe = engine->local_engine()->probe_loaded_model();
  } else {
    probe = {engine->provider()->is_model_loaded(), engine->provider()->current_model()};
  }
  if (!probe.loaded) {
    out.error = "Engine initialized but no model is loaded";
    // The engine's name is still reported, so the caller can tell which engine lacks a model.
    out.provider_info = engine->display_name();
    return out;
  }
  out.success = true;
  out.provider_info = engine->display_name() + " - model: " + probe.model.value_or("unknown");
  return out;
}

// ---- the pre-recording check ----

Status validate_transcription_setup(const TranscriptionServices& svc, bool diarization_enabled) {
  const TranscriptConfig config = config_or_default(svc, ConfigCaller::Check);
  const std::string& id = config.provider;
  if (id == kProviderParakeet) {
    CV_INFO(kTarget, "Validating Parakeet model...");
    // Must come before prepare_parakeet_model, which only looks the slot up and fails when it is
    // empty.
    if (auto made = svc.engines->ensure(LocalEngineKind::Parakeet); !made) {
      CV_WARN(kTarget, "Failed to initialize Parakeet engine: {}", made.error().message);
      return Error::unavailable("Failed to initialize Parakeet speech recognition: " + made.error().message);
    }
    auto ready = prepare_parakeet_model(svc);
    if (!ready) {
      CV_WARN(kTarget, "Parakeet model validation failed: {}", ready.error().message);
      return ready.error();
    }
    CV_INFO(kTarget, "Parakeet model validation successful: {} is ready", *ready);
    return ok_status();
  }
  if (id == kProviderLocalWhisper) {
    CV_INFO(kTarget, "Validating Whisper model...");
    // As for Parakeet, the engine has to exist before prepare_whisper_model fetches it from its
    // slot.
    if (auto made = svc.engines->ensure(LocalEngineKind::Whisper); !made) {
      CV_WARN(kTarget, "Failed to initialize Whisper engine: {}", made.error().message);
      return Error::unavailable("Failed to initialize speech recognition: " + made.error().message);
    }
    auto ready = prepare_whisper_model(svc, diarization_enabled);
    if (!ready) {
      CV_WARN(kTarget, "Whisper model validation failed: {}", ready.error().message);
      return ready.error();
    }
    CV_INFO(kTarget, "Whisper model validation successful: {} is ready", *ready);
    return ok_status();
  }
  if (is_remote_batch_provider(id)) {
    CV_INFO(kTarget, "Remote batch provider '{}' selected \u2014 no local model to validate", id);
    // A key made only of whitespace counts as not set, because it is empty once trimmed.
    const bool has_key = config.api_key && !text::trim(*config.api_key).empty();
    // For this provider the base URL is required and the key is optional; for the other remote
    // providers the key is required and a missing URL is not an error here.
    if (id == kProviderOpenAiCompatible) {
      if (!config.base_url || text::trim(*config.base_url).empty())
        return Error::invalid("Base URL is required for OpenAI-Compatible provider. Please set it in the settings.");
    } else if (!has_key) {
      return Error::invalid("API key is required for provider '" + id + "'. Please set it in the settings.");
    }
    // The key must not travel in the clear; a URL that does not resolve is
    // reported by the transcription task as before.
    if (auto endpoint = resolve_provider_endpoint(id, config.base_url))
      CORVANE_CHECK(check_key_transport(endpoint->base_url, has_key));
    return ok_status();
  }
  CV_WARN(kTarget, "Unsupported transcription provider: {}", id);
  return Error::unsupported("Provider '" + id + "' is not supported. Please select a valid provider in the settings.");
}

// A model already in memory is accepted as it is, without comparing it with the configuration or
// the diarization flag. Bringing both into line is left to whisper_reuse when the task starts.
Result<std::string> prepare_whisper_model(const TranscriptionServices& svc, bool diarization_enabled) {
  auto engine = svc.engines->get(LocalEngineKind::Whisper);
  if (!engine) return Error::unavailable("Whisper engine not initialized");
  if (engine->is_model_loaded()) {
    if (auto loaded = engine->current_model()) {
      CV_INFO(kWhisperTarget, "Model already loaded: {}", *loaded);
      return *loaded;
    }
  }
  // Left empty, it means automatic choice. With no readable configuration this function takes the
  // first available model, whereas whisper_fresh asks for its named fallback.
  std::optional<std::string> configured;
  if (auto read = svc.config(); !read) {
    CV_WARN(kWhisperTarget, "Failed to get transcript config from API: {}, will auto-select model", read.error().message);
  } else if (!*read) {
    CV_INFO(kWhisperTarget, "No transcript config found in API, will auto-select model");
  } else {
    const auto& c = **read;
    CV_INFO(kWhisperTarget, "Got transcript config from API - provider: {}, model: {}", c.provider, c.model);
    if (c.provider == kProviderLocalWhisper && !c.model.empty() && c.model != "auto") {
      CV_INFO(kWhisperTarget, "Using user's configured model: {}", c.model);
      configured = c.model;
    } else {
      CV_INFO(kWhisperTarget, "API config uses non-local provider ({}) or auto/empty model, will auto-select",
              c.provider);
    }
  }
  auto models = engine->discover_models();
  if (!models) return Error::failed("Failed to discover models: " + models.error().message);
  auto available = candidates(*models);
  if (available.empty())
    return Error::unavailable("No Whisper models are available. Please download a model to enable transcription.");

  // The default that the branches below may override. With "base" and "small" available, a
  // configured "small" is chosen, while a configured "large" logs a warning and leaves "base".
  // Only available models are compared, so one still downloading is treated as not found.
  std::string chosen = available.front()->name;
  if (!configured) {
    CV_INFO(kWhisperTarget, "No configured model, loading first available: {}", chosen);
  } else if (std::any_of(available.begin(), available.end(), [&](auto* m) { return m->name == *configured; })) {
    CV_INFO(kWhisperTarget, "Loading user's configured model: {}", *configured);
    chosen = *configured;
  } else {
    CV_WARN(kWhisperTarget, "Configured model '{}' not found, falling back to first available: {}", *configured, chosen);
  }
  auto loaded = engine->load_model(chosen, diarization_enabled);
  if (!loaded) return Error::failed("Failed to load model " + chosen + ": " + loaded.error().message);
  // A successful load carries a flag, and the GPU fallback event goes out only when it is true. A
  // failure to send it is logged and no more, since the model is ready either way.
  if (*loaded && svc.events) {
    if (auto st = emit_event(*svc.events, "whisper-gpu-fallback", nullptr); !st)
      CV_WARN(kWhisperTarget, "Failed to emit Whisper GPU fallback event: {}", st.error().message);
  }
  return chosen;
}

// Follows the same steps as the Whisper version, but matters more later on: init_parakeet does not
// load a model itself, so the one loaded here is the one the recording uses.
Result<std::string> prepare_parakeet_model(const TranscriptionServices& svc) {
  auto engine = svc.engines->get(LocalEngineKind::Parakeet);
  if (!engine) return Error::unavailable("Parakeet engine not initialized");
  if (engine->is_model_loaded()) {
    if (auto loaded = engine->current_model()) {
      CV_INFO(kParakeetTarget, "Parakeet model already loaded: {}", *loaded);
      return *loaded;
    }
  }
  std::optional<std::string> configured;
  if (auto read = svc.config(); !read) {
    CV_WARN(kParakeetTarget, "Failed to get transcript config from API: {}, will auto-select Parakeet model",
            read.error().message);
  } else if (!*read) {
    CV_INFO(kParakeetTarget, "No transcript config found in API, will auto-select Parakeet model");
  } else {
    const auto& c = **read;
    CV_INFO(kParakeetTarget, "Got transcript config from API - provider: {}, model: {}", c.provider, c.model);
    // Unlike the Whisper version, "auto" has no special meaning here: it is looked up as an
    // ordinary name and, if no model bears it, ends in the automatic choice with a warning.
    if (c.provider == kProviderParakeet && !c.model.empty()) {
      CV_INFO(kParakeetTarget, "Using user's configured Parakeet model: {}", c.model);
      configured = c.model;
    } else {
      CV_INFO(kParakeetTarget, "API config uses non-Parakeet provider ({}) or empty model, will auto-select",
              c.provider);
    }
  }
  auto models = engine->discover_models();
  if (!models) return Error::failed("Failed to discover Parakeet models: " + models.error().message);
  auto available = candidates(*models);
  if (available.empty())
    return Error::unavailable(
        "No Parakeet models are available. Please download a model to enable fast transcription.");
  // The comparison is exact, including case. Given a first model with another quantization and a
  // second marked "Int8", the second is taken; if none is marked so, the first available one is.
  // front() is valid because an empty list has already returned.
  auto int8 = std::find_if(available.begin(), available.end(), [](auto* m) { return m->quantization == "Int8"; });
  std::string chosen = (int8 != available.end() ? *int8 : available.front())->name;
  if (!configured) {
    CV_INFO(kParakeetTarget, "No configured model, loading first available int8 Parakeet model");
  } else if (std::any_of(available.begin(), available.end(), [&](auto* m) { return m->name == *configured; })) {
    CV_INFO(kParakeetTarget, "Loading user's configured Parakeet model: {}", *configured);
    chosen = *configured;
  } else {
    // The automatic choice made above stands, and that is an Int8 model only if one was available.
    CV_WARN(kParakeetTarget, "Configured Parakeet model '{}' not found, falling back to first available int8 model",
            *configured);
  }
  // Parakeet is loaded without a diarization setting, which is why this function takes no such
  // flag.
  if (auto loaded = engine->load_model(chosen, std::nullopt); !loaded)
    return Error::failed("Failed to load Parakeet model " + chosen + ": " + loaded.error().message);
  return chosen;
}

}  // namespace corvane::audio::transcription
