/*
 * Carries an import or a retranscription from an audio file to timed text, in stages that share
 * one BatchRun. resolve_provider sets provider_, prepare_engine then fills either local_ or
 * remote_, prepare_audio decodes the file and finds speech, build_units cuts that into pieces, and
 * transcribe_units sends the pieces to the engine in order. Pause and cancel arrive as atomic
 * flags in WorkerControl; checkpoint is where the run parks, gives up its batch slot and engine,
 * and takes them back. Coarse windows read their samples late, from the scratch file that
 * build_units leaves in window_source_.
 */
#include "imports/batch_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <thread>

#include "audio/capture/batch_slot.hpp"
#include "audio/capture/engine_gate.hpp"
#include "audio/capture/resample.hpp"
#include "audio/capture/silence_split.hpp"
#include "audio/capture/spill.hpp"
#include "audio/capture/vad/continuous.hpp"
#include "audio/persistence/decoder.hpp"
#include "audio/persistence/transcript_files.hpp"
#include "audio/transcription/coarse_window.hpp"
#include "audio/transcription/engine.hpp"
#include "audio/transcription/openai_compatible.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"
#include "database/sql.hpp"
#include "imports/validation.hpp"
#include "jobs/engine_call_flags.hpp"
#include "jobs/worker_control.hpp"

namespace corvane::imports {

namespace tx = audio::transcription;
namespace capture = audio::capture;
namespace persistence = audio::persistence;
using capture::vad::SpeechSegment;

namespace {

constexpr const char* kImportLog = "app_lib::audio::import";
constexpr const char* kRetranscriptionLog = "app_lib::audio::retranscription";
constexpr const char* kCoarseWindowLog = "app_lib::audio::transcription::coarse_window";
constexpr std::uint32_t kRedemptionMs = 2000;
constexpr std::uint64_t kMinSpeechMs = 250;
constexpr std::size_t kSplitTarget = 400'000;  // 25 s at 16 kHz
constexpr std::size_t kMinUnitSamples = 1600;  // 0.1 s
constexpr const char* kWhisperDefault = "small";
constexpr const char* kParakeetDefault = "parakeet-tdt-0.6b-v3-int8";
constexpr const char* kAbortedText = "transcription aborted (pause/cancel requested)";

// Initialised by position, so the order must follow KindTexts. The load text is used as a runtime
// format with the model name first and the error second; its placeholders are not checked when
// compiling.
const KindTexts kImportTexts{"Import",
                             "Import cancelled",
                             "Imported audio",
                             "Failed to load model '{}': {}",
                             "OpenAI-compatible base URL not configured",
                             false,
                             0.85f};
const KindTexts kRetranscriptionTexts{"Retranscription",
                                      "Retranscription cancelled",
                                      "Retranscription audio",
                                      "Failed to load Whisper model '{}': {}",
                                      "No base URL configured for openai-compatible provider",
                                      true,
                                      0.9f};

const char* log_target_of(jobs::BatchJobKind kind) {
  return kind == jobs::BatchJobKind::Import ? kImportLog : kRetranscriptionLog;
}

// The pause and cancel flags are looked up by JobKind, so each kind of batch job sees only its own
// pair.
jobs::JobKind job_kind(jobs::BatchJobKind k) {
  return k == jobs::BatchJobKind::Import ? jobs::JobKind::Import : jobs::JobKind::Retranscription;
}

}  // namespace

// Refers to constants that live as long as the program, so callers may keep the reference or
// pointers into it.
const KindTexts& texts_of(jobs::BatchJobKind kind) {
  return kind == jobs::BatchJobKind::Import ? kImportTexts : kRetranscriptionTexts;
}

// Only stores its arguments. Provider, engine and audio are set up by the later stages, which can
// fail and report it.
BatchRun::BatchRun(jobs::BatchJobKind kind, ImportServices services, std::shared_ptr<jobs::WorkerControl> workers,
                   std::shared_ptr<jobs::EngineCallFlags> engine_calls, Reporter reporter, RunRequest request,
                   PauseTimings timings)
    : kind_(kind),
      services_(std::move(services)),
      workers_(std::move(workers)),
      engine_calls_(std::move(engine_calls)),
      reporter_(std::move(reporter)),
      request_(std::move(request)),
      timings_(timings) {}

BatchRun::~BatchRun() {
  // Remote requests given up by call_remote may still be running. Destroying the run therefore
  // lasts until the slowest of them has ended.
  for (auto& f : abandoned_) f.wait();
}

bool BatchRun::cancel_requested() const { return workers_->of(job_kind(kind_)).cancel_requested.load(); }
bool BatchRun::pause_requested() const { return workers_->of(job_kind(kind_)).pause_requested.load(); }

// Asked anew at each use and not cached. The answer may be null, either because no callback was
// set or because the callback returned null, so callers test it.
std::shared_ptr<tx::EngineSlots> BatchRun::engines() const {
  return services_.engines ? services_.engines() : nullptr;
}

std::shared_ptr<database::Pool> BatchRun::pool() const { return services_.database ? services_.database() : nullptr; }


// ---------------------------------------------------------------- the pause point

Status BatchRun::checkpoint() {
  auto& flags = workers_->of(job_kind(kind_));
  const char* name = texts().name;
  const char* log = log_target_of(kind_);
  // The usual path costs two atomic reads. Pause is tested first: with both flags set, the slot
  // and the engine are still released below before the run ends as cancelled.
  if (!flags.pause_requested.load()) {
    if (flags.cancel_requested.load()) {
      CV_INFO(log, "{}: cancelled between segments", name);
      return cancelled_error();
    }
    return ok_status();
  }
  // Park: the slot and the engine go to whoever needs them meanwhile.
  capture::release_batch_slot_for_pause(kind_);
  if (auto e = engines()) capture::unload_engine_for_pause(kind_, *e);
  // Set only after the slot and the engine were released, so a reader that sees parked knows the
  // release calls have returned.
  flags.parked.store(true);
  // Clears parked on every way out, including the error returns. The flag thus stays set while the
  // slot is reclaimed and the model reloaded, not just while the pause lasts.
  struct Unpark {
    std::atomic<bool>& parked;
    ~Unpark() { parked.store(false); }
  } unpark{flags.parked};
  for (;;) {
    // Both flags are read once per turn, so the tests below work on the same pair of values.
    const bool paused = flags.pause_requested.load();
    const bool cancelled = flags.cancel_requested.load();
    if (paused && cancelled) {
      CV_INFO(log, "{}: cancelled while parked", name);
      return cancelled_error();
    }
    if (cancelled) {
      CV_INFO(log, "{}: cancelled on resume", name);
      return cancelled_error();
    }
    if (!paused) break;
    std::this_thread::sleep_for(timings_.park_poll);
  }
  std::string last_reason;
  bool reclaimed = false;
  // The sleep follows the last failed attempt too, so the pauses add up to at most
  // reclaim_attempts times reclaim_poll. Cancel is looked at after each failed attempt, which
  // keeps a parked job cancellable while another one holds the slot.
  for (int attempt = 1; attempt <= timings_.reclaim_attempts; ++attempt) {
    auto taken = capture::reacquire_batch_slot(kind_);
    if (taken) {
      reclaimed = true;
      break;
    }
    last_reason = taken.error().message;
    if (attempt == 1) CV_INFO(log, "{} waiting to reclaim batch slot: {}", name, last_reason);
    if (flags.cancel_requested.load()) {
      CV_INFO(log, "{}: cancelled while reclaiming batch slot", name);
      return cancelled_error();
    }
    std::this_thread::sleep_for(timings_.reclaim_poll);
  }
  if (!reclaimed) {
    CV_WARN(log, "{} could not reclaim batch slot after pause: {}", name, last_reason);
    // Without a slot the run must not go on. Setting the cancel flag makes later checkpoints and
    // flag checks stop as well, while the error returned here still carries the real reason
    // instead of a cancellation.
    flags.cancel_requested.store(true);
    if (engine_calls_) engine_calls_->set_cancel_requested(kind_, true);
    return Error::failed("Failed to reclaim batch slot after pause: " + last_reason);
  }
  if (auto e = engines()) {
    // The model was unloaded on parking, so it has to be back before the next engine call. This
    // comes after the slot is held again, so that a run still waiting for its slot loads nothing.
    if (auto reloaded = capture::reload_engine_model(kind_, *e); !reloaded) {
      CV_ERROR(log, "{} resume failed to reload model: {}", name, reloaded.error().message);
      flags.cancel_requested.store(true);
      if (engine_calls_) engine_calls_->set_cancel_requested(kind_, true);
      return Error::failed("Failed to reload model after pause: " + reloaded.error().message);
    }
  }
  return ok_status();
}

// ---------------------------------------------------------------- stages

Status BatchRun::resolve_provider() {
  // Must succeed before prepare_engine and call_engine run, since both choose by provider_.
  CORVANE_TRY(p, parse_batch_provider(request_.provider, kind_));
  provider_ = p;
  return ok_status();
}

// Decodes the file once in a streaming pass that feeds the scratch file and the speech detector
// together, so the whole recording is never collected in memory here. A pause throws the pass away
// and the loop starts a new one; cancel and real failures leave the function.
Result<PreparedAudio> BatchRun::prepare_audio(const fs::path& file, std::optional<std::uint64_t> ceiling,
                                              bool keep_segment_samples) {
  const char* log = log_target_of(kind_);
  auto& flags = workers_->of(job_kind(kind_));
  // Holds the addresses of the live flags, so the decoder can notice a pause or cancel in the
  // middle of a file.
  persistence::AbortSignal abort{&flags.pause_requested, &flags.cancel_requested};
  for (bool again = false;; again = true) {
    CORVANE_CHECK(checkpoint());
    // The pass a pause stopped starts again from the file's beginning.
    if (again) CV_INFO(log, "{}: decode restarting after resume", texts().name);
    std::unique_ptr<capture::SampleScratch> scratch;
    std::unique_ptr<capture::vad::ContinuousVadProcessor> vad;
    std::vector<SpeechSegment> segments;
    // Each pass (a second one when the file's peak exceeds 1) starts afresh.
    auto begin = [&]() -> Status {
      // A new scratch file and detector for each pass. Reusing them would leave the samples of the
      // broken pass in front of the new ones and shift every later time.
      CORVANE_TRY(made, capture::SampleScratch::create(capture::jobs_spill_dir(services_.app_data_dir)));
      scratch = std::move(made);
      const auto thresholds = capture::vad::batch_vad_thresholds();
      // Without the segments' samples the detector keeps no speech audio: a
      // long uninterrupted talk costs no more memory than a short one.
      auto detector =
          capture::vad::ContinuousVadProcessor::create(capture::kPipelineRate, kRedemptionMs, thresholds.positive,
                                                       thresholds.negative, kMinSpeechMs, keep_segment_samples);
      if (!detector) return Error::failed("VAD processing failed: " + detector.error().message);
      vad = std::move(*detector);
      segments.clear();
      return ok_status();
    };
    auto keep = [&](std::vector<SpeechSegment> found) {
      for (auto& seg : found) segments.push_back(std::move(seg));
    };
    // Kept outside begin because the restart callback returns nothing. A failed restart is stored
    // here and stops the pass at the next block, before scratch or vad is touched.
    Status begun = begin();
    // Each 16 kHz block goes to the scratch file and the speech detector.
    auto take = [&](std::span<const float> block) -> Status {
      CORVANE_CHECK(begun);
      CORVANE_CHECK(scratch->append(block));
      auto found = vad->process_audio(block);
      if (!found) return Error::failed("VAD processing failed: " + found.error().message);
      keep(std::move(*found));
      return ok_status();
    };
    auto streamed = persistence::stream_audio_file_at_pipeline_rate(
        file, take, [&] { begun = begin(); },
        [this](std::uint32_t p, const std::string& m) { reporter_.decode_progress(p, m); }, &abort, ceiling);
    // Tested before the decoder's own result: the first error is the one from begin, and a restart
    // that failed with no block after it would otherwise go unnoticed.
    CORVANE_CHECK(begun);
    if (!streamed) {
      const auto& e = streamed.error();
      switch (e.kind) {
        case persistence::AudioDecodeError::Kind::Failed:
          return Error::failed(e.message);
        case persistence::AudioDecodeError::Kind::TooLarge:
          CV_WARN(log, "Import: decoded audio {} bytes exceeds the {}-byte limit; aborting", e.bytes, e.limit);
          return Error::invalid(too_large_to_decode_text(e.limit));
        case persistence::AudioDecodeError::Kind::Aborted:
          // Cancel wins when both flags were set, even if the decoder gave pause as its reason.
          if (e.reason == persistence::AbortReason::Cancelled || flags.cancel_requested.load()) {
            CV_INFO(log, "{}: cancelled during decode", texts().name);
            return cancelled_error();
          }
          CV_INFO(log, "{}: decode paused, parking work loop", texts().name);
          continue;  // parks at the top, then starts the pass again
      }
    }
    const auto& source = streamed->source;
    CV_INFO(log, "Decoded audio: {:.2f}s, {}Hz, {} channels", source.duration_secs, source.sample_rate,
            source.channels);
    // Speech still open at the end of the file comes out only here. Without this call a recording
    // that ends in mid-sentence would lose its last segment.
    auto last = vad->flush();
    if (!last) return Error::failed("VAD processing failed: " + last.error().message);
    keep(std::move(*last));
    // Has to precede any read of the scratch file, which coarse windows do later through
    // unit_samples.
    CORVANE_CHECK(scratch->flush());
    CV_INFO(log, "Converted to 16kHz mono format: {} samples", scratch->size());
    CV_INFO(log, "VAD processing complete: {} segments found from {} samples ({:.1f}s)", segments.size(),
            scratch->size(), static_cast<double>(scratch->size()) / capture::kPipelineRate);
    PreparedAudio out;
    // Read before the move on the next line, which leaves scratch null.
    out.samples = scratch->size();
    out.audio = std::move(scratch);
    out.duration_seconds = source.duration_secs;
    // Never more than the stated duration: 61 s read from a file of 60 s gives 60.
    out.read_seconds = std::min(source.read_secs, source.duration_secs);
    out.source_frames = source.frames;
    out.source_rate = source.sample_rate;
    out.segments = std::move(segments);
    out.unread = source.unread;
    return out;
  }
}

// Takes the audio by value because it moves parts out of it: the segments' samples in fine mode,
// the scratch file in coarse mode. Fine mode needs segments made with keep_segment_samples set;
// coarse mode uses only their times.
std::vector<SpeechUnit> BatchRun::build_units(PreparedAudio audio, bool coarse) {
  const char* log = log_target_of(kind_);
  std::vector<SpeechUnit> units;
  auto& segments = audio.segments;
  const double duration_seconds = audio.duration_seconds;
  if (coarse) {
    std::vector<tx::SpeakerSpan> spans;
    spans.reserve(segments.size());
    // The planner works in seconds and the segments in milliseconds, so 2500 ms becomes 2.5 here
    // and window times are multiplied back below. No speaker is known at this stage.
    for (const auto& s : segments) spans.push_back({std::nullopt, s.start_ms / 1000.0, s.end_ms / 1000.0});
    const tx::CoarseWindowConfig config;
    const auto windows = tx::plan_coarse_windows(spans, duration_seconds, config);
    const auto labelled = std::count_if(spans.begin(), spans.end(), [](const auto& s) { return s.speaker.has_value(); });
    CV_INFO(kCoarseWindowLog,
            "[coarse_window] planned {} window(s) over [{:.2f}, {:.2f}]s from {} span(s) ({} speaker-aware), "
            "total_duration={:.2f}s, target_len={:.1f}s max_len={:.1f}s bridge_gap={:.1f}s",
            windows.size(), windows.empty() ? 0.0 : windows.front().start, windows.empty() ? 0.0 : windows.back().end,
            spans.size(), labelled, duration_seconds, config.target_len, config.max_len, config.bridge_gap);
    // A window's samples are read when it is transcribed; a window without
    // samples is no unit.
    for (const auto& w : windows) {
      const auto range = tx::window_sample_range(w, static_cast<std::size_t>(audio.samples));
      if (!range) continue;
      SpeechUnit u;
      u.window = true;
      u.window_first = range->first;
      u.window_last = range->last;
      u.start_ms = w.start * 1000.0;
      u.end_ms = w.end * 1000.0;
      units.push_back(u);
    }
    // The units hold only sample ranges, so the run must keep the scratch file until they are
    // transcribed. With no unit it is let go together with audio.
    if (!units.empty()) window_source_ = std::move(audio.audio);
    return units;
  }
  for (auto& s : segments) {
    // Up to and including 400,000 samples a segment stays whole and its samples are moved, not
    // copied. One sample more and it is cut by find_silence_split, whose pieces bring their own
    // times.
    if (s.samples.size() <= kSplitTarget) {
      units.push_back({std::move(s.samples), s.start_ms, s.end_ms});
      continue;
    }
    CV_DEBUG(log, "Splitting long segment: {:.1f}s ({} samples)", (s.end_ms - s.start_ms) / 1000.0, s.samples.size());
    auto pieces = capture::find_silence_split(s, kSplitTarget);
    CV_DEBUG(log, "Split into {} sub-segments", pieces.size());
    for (auto& p : pieces) units.push_back({std::move(p.samples), p.start_ms, p.end_ms});
  }
  return units;
}

// Hands out a fresh vector each time, because an engine call consumes it and a retry or a resumed
// run needs the same samples again.
Result<std::vector<float>> BatchRun::unit_samples(const SpeechUnit& unit) const {
  if (!unit.window) return unit.samples;
  if (!window_source_) return Error::failed("the run's audio is gone");
  // The range is half-open: first 16,000 and last 48,000 read 32,000 samples, which is 2 s.
  return window_source_->read(unit.window_first, unit.window_last - unit.window_first);
}

// Speaker identification is optional, so a missing or failing gate answers false and the job goes
// on without it.
bool BatchRun::speaker_gate() {
  if (!services_.diarization_gate) return false;
  auto gate = services_.diarization_gate();
  if (gate) return *gate;
  CV_WARN(log_target_of(kind_), "{}: could not evaluate speaker diarization gate ({}); skipping speaker identification",
          texts().name, gate.error().message);
  return false;
}

// Looks up the model saved in the settings for the given engine. A saved model counts only when
// the saved provider is that same engine: asked for whisper with a parakeet row stored, it answers
// "small". Database failures are returned as errors and do not fall back to a default.
Result<std::string> BatchRun::configured_local_model(const std::string& engine) {
  const char* log = log_target_of(kind_);
  CV_DEBUG(log, "Getting configured {} model from database...", engine);
  auto p = pool();
  if (!p) {
    CV_ERROR(log, "App state not available");
    return Error::unavailable("App state not available");
  }
  auto fallback = [&]() -> Result<std::string> {
    if (engine == "parakeet") return std::string(kParakeetDefault);
    if (engine == "whisper") return std::string(kWhisperDefault);
    return Error::invalid("Unknown provider type: " + engine);
  };
  auto query_failed = [&](const std::string& why) {
    CV_ERROR(log, "Failed to query transcript config: {}", why);
    return Error::failed("Failed to query transcript config: " + why);
  };
  // Filled inside the block below, so that the statement and the pooled connection are given up
  // before the rest runs.
  std::optional<std::pair<std::string, std::string>> row;
  {
    auto conn = p->acquire();
    if (!conn) return query_failed(conn.error().text());
    auto st = (*conn)->prepare("SELECT provider, model FROM transcript_settings WHERE id = '1'");
    if (!st) return query_failed(st.error().text());
    auto has = st->step();
    if (!has) return query_failed(has.error().text());
    if (*has) row = std::pair{st->text_at(0), st->text_at(1)};
  }
  if (!row) {
    CV_WARN(log, "No transcript config found, using default model");
    return fallback();
  }
  CV_INFO(log, "Found transcript config: provider={}, model={}", row->first, row->second);
  if (engine == "whisper") {
    // The settings may name this engine in either of two ways.
    if (row->first == "whisper" || row->first == "localWhisper") return row->second;
    CV_WARN(log, "Configured provider is {}, using default Whisper model", row->first);
    return std::string(kWhisperDefault);
  }
  if (engine == "parakeet") {
    if (row->first == "parakeet") return row->second;
    CV_WARN(log, "Configured provider is not Parakeet, using default model");
    return std::string(kParakeetDefault);
  }
  return Error::invalid("Unknown provider type: " + engine);
}

// Leaves exactly one of local_ and remote_ filled when it succeeds on a new run; call_engine and
// transcribe_units tell local from remote by that. Needs provider_ from resolve_provider.
Status BatchRun::prepare_engine(bool gate) {
  const char* log = log_target_of(kind_);
  const bool import = kind_ == jobs::BatchJobKind::Import;
  auto slots = engines();
  // Missing slots become an ordinary error, so the cases below need only one check for an engine
  // that can't be had.
  auto ensure = [&](tx::LocalEngineKind kind) {
    return slots ? slots->ensure(kind)
                 : Result<std::shared_ptr<tx::LocalSpeechEngine>>(Error::unavailable("no engine slots"));
  };
  // The request's model, else the one configured for the engine.
  auto chosen_model = [&](const std::string& engine) -> Result<std::string> {
    if (request_.model) return *request_.model;
    return configured_local_model(engine);
  };
  // A failed discovery is no reason to stop: the model asked for may still load.
  auto discover = [&](tx::LocalSpeechEngine& engine, const char* retranscription_warning) {
    if (auto found = engine.discover_models(); !found) {
      // The retranscription text arrives as a parameter, so it needs fmt::runtime and must hold
      // exactly one placeholder.
      if (import)
        CV_WARN(log, "Model discovery error (continuing): {}", found.error().message);
      else
        CV_WARN(log, fmt::runtime(retranscription_warning), found.error().message);
    }
  };
  switch (provider_) {
    case Provider::LocalWhisper: {
      auto engine = ensure(tx::LocalEngineKind::Whisper);
      if (!engine) return Error::unavailable("Whisper engine not initialized");
      CORVANE_TRY(model, chosen_model("whisper"));
      if (import) {
        CV_INFO(log, "Loading Whisper model '{}' (current: {})", model, (*engine)->current_model().value_or("None"));
      } else {
        CV_INFO(log, "Ensuring Whisper model '{}' is loaded (diarization_enabled={})", model, gate);
        CV_INFO(log, "Discovering available Whisper models...");
      }
      discover(**engine, "Error during model discovery (continuing anyway): {}");
      // Called even when this model is already the current one, unlike Parakeet below, because the
      // speaker gate is passed along with it and may differ from the last load.
      if (auto loaded = (*engine)->load_model(model, gate); !loaded) {
        auto text = fmt::format(fmt::runtime(texts().load_failed), model, loaded.error().message);
        CV_ERROR(log, "{}", text);
        return Error::failed(text);
      }
      CV_INFO(log, "Whisper model '{}' loaded successfully", model);
      (*engine)->reset_session_state();
      local_ = *engine;
      return ok_status();
    }
    case Provider::Parakeet: {
      auto engine = ensure(tx::LocalEngineKind::Parakeet);
      if (!engine) return Error::unavailable("Parakeet engine not initialized");
      CORVANE_TRY(model, chosen_model("parakeet"));
      auto current = (*engine)->current_model();
      // A model that is already loaded is kept, which saves both discovery and loading.
      if (current && *current == model) {
        CV_INFO(log, "Parakeet model '{}' already loaded", model);
      } else {
        CV_INFO(log, "Loading Parakeet model '{}' (current: {})", model, current.value_or("None"));
        if (!import) CV_INFO(log, "Discovering available Parakeet models...");
        discover(**engine, "Error during Parakeet model discovery (continuing anyway): {}");
        if (auto loaded = (*engine)->load_model(model, std::nullopt); !loaded) {
          auto text = import ? fmt::format("Failed to load model '{}': {}", model, loaded.error().message)
                             : fmt::format("Failed to load Parakeet model '{}': {}", model, loaded.error().message);
          CV_ERROR(log, "{}", text);
          return Error::failed(text);
        }
        CV_INFO(log, "Parakeet model '{}' loaded successfully", model);
      }
      local_ = *engine;
      return ok_status();
    }
    case Provider::Groq:
    case Provider::OpenAI:
    case Provider::OpenAICompatible: {
      const std::string label(provider_label(provider_));
      std::optional<std::string> key;
      if (services_.api_key) {
        auto stored = services_.api_key(label);
        if (!stored) return Error::failed("Failed to query API key: " + stored.error().message);
        // A key of nothing but spaces counts as no key. Otherwise it is passed on as stored,
        // untrimmed.
        if (*stored && !text::trim(**stored).empty()) key = *stored;
      }
      std::optional<std::string> base_url;
      std::string model;
      if (provider_ == Provider::OpenAICompatible) {
        if (services_.openai_compatible_base_url) {
          auto url = services_.openai_compatible_base_url();
          if (!url) return Error::failed("Failed to read transcript store");
          base_url = *url;
        }
        // A compatible server must have an address but may do without a key. For Groq and OpenAI
        // it is the other way round: the key is required and base_url stays unset.
        if (!base_url || text::trim(*base_url).empty()) return Error::invalid(texts().no_base_url);
        model = request_.model.value_or("whisper-1");
      } else {
        if (!key) return Error::invalid("No API key configured for provider: " + label);
        model = request_.model.value_or(provider_ == Provider::Groq ? "whisper-large-v3-turbo" : "whisper-1");
      }
      tx::TranscriptConfig config;
      config.provider = label;
      config.model = model;
      config.api_key = key;
      config.base_url = base_url;
      // Must match the 16 kHz samples that prepare_audio produces.
      config.sample_rate = 16000;
      config.emit_interim_results = false;
      auto client = tx::OpenAiCompatibleProvider::create(config);
      if (!client) return Error::failed("Failed to create remote provider: " + client.error().message);
      remote_ = *client;
      return ok_status();
    }
  }
  return Error::failed("No transcription provider initialized");
}

// Runs the request on a thread of its own, so that a pause or cancel need not wait for the
// network. The caller gets an error at once, while the request itself runs on to its end unheard.
Result<tx::EngineTranscript> BatchRun::call_remote(std::vector<float> samples) {
  auto remote = remote_;
  auto language = request_.language;
  // An abandoned request outlives this call, so the result is shared and the lambda captures
  // copies, with no reference to the run or to locals.
  auto result = std::make_shared<std::optional<tx::TxResult<tx::EngineTranscript>>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto future = std::async(std::launch::async, [remote, samples = std::move(samples), language, result, done]() mutable {
    *result = remote->transcribe(std::move(samples), language);
    done->store(true);
  });
  // The request races a look at the flags every 50 ms; a set flag abandons it.
  while (future.wait_for(timings_.interrupt_poll) != std::future_status::ready) {
    if (cancel_requested() || pause_requested()) {
      // The future of std::async blocks in its destructor until the task ends. Letting it go out
      // of scope here would wait for the very request being given up, so it is kept for ~BatchRun.
      abandoned_.push_back(std::move(future));
      return Error::cancelled(kAbortedText);
    }
  }
  // Rethrows whatever the task threw. It comes before the result is read, which would still be
  // empty in that case.
  future.get();
  auto& r = **result;
  if (!r) return Error::failed(r.error().message());
  return std::move(*r);
}

Result<tx::EngineTranscript> BatchRun::call_engine(const SpeechUnit& unit) {
  // Read again for each attempt, since the samples are moved into the engine.
  CORVANE_TRY(samples, unit_samples(unit));
  if (remote_) return call_remote(std::move(samples));
  if (!local_) return Error::failed("No transcription provider initialized");
  // Marks the time spent inside the local engine. Remote calls need no such mark, as call_remote
  // watches the flags itself.
  if (engine_calls_) engine_calls_->begin_engine_call(kind_);
  auto r = local_->transcribe(std::move(samples), request_.language);
  if (engine_calls_) engine_calls_->end_engine_call();
  if (!r) return r.error();
  // Replaces whatever confidence the engine gave, so each Parakeet unit weighs the same in the
  // average.
  if (provider_ == Provider::Parakeet) r->confidence = 0.9f;
  return r;
}

// Works through the units strictly in order, because each text is handed to the engine as context
// for the next. Any unit that finally fails ends the whole run with an error, and the texts
// gathered so far are not returned.
Result<Transcription> BatchRun::transcribe_units(std::vector<SpeechUnit> units) {
  const char* log = log_target_of(kind_);
  const char* name = texts().name;
  Transcription out;
  // Counts all units, including those skipped as too short or found blank, so it can exceed the
  // number of texts in out.units.
  out.unit_count = units.size();
  const std::size_t n = units.size();
  double confidence_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& unit = units[i];
    const std::uint32_t pct = unit_percent(kind_, i, n);
    const std::string paused = fmt::format("Paused \u00b7 segment {} of {}", i + 1, n);
    const std::string working =
        fmt::format("Transcribing segment {} of {} ({:.1f}s)...", i + 1, n, (unit.end_ms - unit.start_ms) / 1000.0);
    // Reported first because checkpoint does not return while the pause lasts. With cancel set as
    // well there will be no wait, so no paused text is shown.
    if (pause_requested() && !cancel_requested()) reporter_.progress("transcribing", pct, paused);
    CORVANE_CHECK(checkpoint());
    reporter_.progress("transcribing", pct, working);
    // Tested after the checkpoint, so a row of tiny units still obeys pause and cancel. 1,600
    // samples are sent to the engine, 1,599 are not.
    if (unit.size() < kMinUnitSamples) {
      CV_DEBUG(log, "Skipping segment {}/{}: {} samples is under 0.1 s", i + 1, n, unit.size());
      continue;
    }
    int attempt = 0;
    for (;;) {
      ++attempt;
      reporter_.progress("transcribing", pct, working);
      auto result = call_engine(unit);
      if (result) {
        if (result->words) {
          std::vector<WordTiming> words;
          words.reserve(result->words->size());
          for (const auto& w : *result->words) words.push_back({w.word, w.startSec, w.endSec, w.confidence});
          // Word times count from the start of the unit and are shifted to the recording. A unit
          // starting at 12,500.4 ms shifts its words by 12,500 ms; a negative start is raised to 0
          // before the cast to unsigned, where it would be out of range.
          const auto offset = static_cast<std::uint64_t>(std::max(0.0, std::round(unit.start_ms)));
          auto shifted = persistence::offset_words_to_recording_relative(std::move(words), offset);
          out.words.insert(out.words.end(), shifted.begin(), shifted.end());
        }
        const bool blank = text::trim(result->text).empty();
        // Blank text is not passed on as context and stays out of the average, so silence
        // influences neither. Only the local engine also takes over the detected language.
        if (!blank && local_) {
          local_->append_prompt_context(std::string(text::trim(result->text)));
          local_->set_detected_language(result->detected_language);
        } else if (!blank && remote_) {
          remote_->append_prompt_context(std::string(text::trim(result->text)));
        }
        if (blank) {
          CV_DEBUG(log, "Segment {}/{}: {:.1f}s \u2014 empty transcription", i + 1, n,
                   (unit.end_ms - unit.start_ms) / 1000.0);
        } else {
          // A remote answer without a confidence gets the fixed value of the job kind; a local one
          // counts as 0.
          const float c = result->confidence.value_or(remote_ ? texts().remote_confidence : 0.0f);
          out.units.push_back({result->text, unit.start_ms, unit.end_ms, c});
          confidence_sum += c;
        }
        break;
      }
      // The flags are read before the error is judged: an engine call stopped by pause or cancel
      // also comes back as an error and must not be taken for a failed unit. Cancel comes first,
      // so it wins over a pause.
      if (cancel_requested()) {
        CV_INFO(log, "{}: cancelled during transcription on segment {}", name, i + 1);
        return cancelled_error();
      }
      if (pause_requested()) {
        CV_INFO(log, "{}: transcription paused on segment {}, parking work loop", name, i + 1);
        reporter_.progress("transcribing", pct, paused);
        CORVANE_CHECK(checkpoint());
        CV_INFO(log, "{}: resuming, re-running segment {}", name, i + 1);
        // The interrupted attempt doesn't count. After a resume the unit has its two tries again.
        attempt = 0;
        continue;
      }
      // The first error gives attempt 1 and one more try; the second gives attempt 2 and falls
      // through to the failure below.
      if (attempt < 2) {
        CV_WARN(log, "{}: segment {} transcribe error (attempt {}), retrying once: {}", name, i + 1, attempt,
                result.error().message);
        continue;
      }
      if (texts().label_in_unit_failure)
        return Error::failed(fmt::format("{} transcription failed on segment {}: {}", provider_label(provider_), i + 1,
                                         result.error().message));
      return Error::failed(fmt::format("Transcription failed on segment {}: {}", i + 1, result.error().message));
    }
  }
  // The last window has been read, so the scratch audio can go now. On an error return it stays
  // until the run is destroyed.
  window_source_.reset();
  // Guards the division when no unit gave any text.
  const double avg = out.units.empty() ? 0.0 : confidence_sum / static_cast<double>(out.units.size());
  CV_INFO(log, "Transcription complete: {} segments transcribed out of {}, avg confidence: {:.2f}", out.units.size(),
          n, avg);
  return out;
}

}  // namespace corvane::imports
