/*
 * Loads one whisper.cpp model at a time, decodes 16 kHz audio with it and downloads the built-in
 * models. discover_model_infos has to run before a load, since loading looks the name up in the
 * catalogue which that call fills. A load swaps the context and its flags under an exclusive lock,
 * while transcriptions hold the same lock shared and decode each in a state of their own. Prompt
 * context and detected language are session state: decoding reads them, but the caller must feed
 * results back through append_prompt_context and set_detected_language. A download writes to a
 * part file beside the model, can be cancelled by name, and replaces the model once the part
 * passes the catalogue's checks.
 */
#include "whisper_engine/whisper_engine.hpp"

#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/texts.hpp"
#include "core/unicode_text.hpp"
#include "whisper_engine/dtw_preset.hpp"
#include "whisper_engine/part_file.hpp"
#include "whisper_engine/text.hpp"

namespace corvane::whisper_engine {

namespace fs = std::filesystem;
using audio::devices::GpuType;
using audio::devices::PerformanceTier;
namespace tx = audio::transcription;

namespace {

constexpr const char* kLog = "app_lib::whisper_engine::whisper_engine";
constexpr const char* kDefaultRepository = "ggerganov/whisper.cpp";

// Sample counts are divided by this to get seconds, so input must already be at this rate: 24000
// samples count as 1.5 s.
constexpr double kSampleRate = 16000.0;
// Serves two rules: results from shorter audio are marked partial, and reduced_audio_ctx shrinks
// the encoder window only below this length.
constexpr double kPartialBelowSeconds = 15.0;
constexpr double kShortAudioSeconds = 1.0;
constexpr double kLongAudioSeconds = 10.0;
constexpr int kBeamSize = 2;
constexpr float kPatience = 1.0f;
constexpr float kTemperature = 0.2f;
constexpr float kMaxInitialTs = 1.0f;
constexpr float kEntropyThold = 2.4f;
constexpr float kLogprobThold = -1.0f;
constexpr float kNoSpeechThold = 0.45f;
constexpr int kMaxLen = 200;
// Stands in for the mean token probability of a segment without tokens, where the mean would
// divide by zero.
constexpr float kNoTokenSegmentConfidence = 0.1f;
// Goes into the load message and nowhere else; the beam used for decoding is kBeamSize, so the two
// have to be changed together.
constexpr int kBeamSizeForLog = 2;
// Caps the thread count printed after a load. Decoding takes its threads from DecodeTuning or the
// library default, not from here.
constexpr int kMaxThreadsForLog = 8;
constexpr auto kProgressEvery = std::chrono::seconds(2);
constexpr std::uint8_t kDone = 100;

std::string_view tier_name(PerformanceTier t) { return audio::devices::to_string(t); }

// An active GPU wins over a recorded GPU error; the error only chooses between the two CPU texts.
std::string acceleration_label(bool gpu_active, GpuType gpu, bool had_gpu_error) {
  if (gpu_active) {
    switch (gpu) {
      case GpuType::None: return "GPU acceleration";
      case GpuType::Metal: return "Metal GPU acceleration";
      case GpuType::Cuda: return "CUDA GPU acceleration";
      case GpuType::Vulkan: return "Vulkan GPU acceleration";
      case GpuType::OpenCL: return "OpenCL GPU acceleration";
    }
  }
  return had_gpu_error ? "CPU processing after Vulkan initialization fallback"
                       : "CPU processing only (no usable Vulkan device)";
}

std::string gate_debug(std::optional<bool> g) { return g ? (*g ? "Some(true)" : "Some(false)") : "None"; }

// ---- decoding ----

struct AbortState {
  // Both checks are borrowed from run_decode's arguments, so they have to outlive the whisper call
  // that polls them.
  const AbortCheck* batch_job = nullptr;
  const AbortCheck* caller = nullptr;
  // Tells a requested stop from a real failure, because whisper.cpp returns a non-zero code for
  // both.
  std::atomic<bool> fired{false};
};

// A check may be absent in two ways, as a null pointer or as an empty callable; both mean "go on".
bool asks_stop(const AbortCheck* check) { return check && *check && (*check)(); }

// whisper.cpp polls this during a decode and gives up when it returns true. The batch job is asked
// first, and when it says stop the caller's check is not called. The flag is set but never
// cleared, so each decode needs a fresh AbortState.
bool abort_callback(void* user) {
  auto* st = static_cast<AbortState*>(user);
  const bool stop = asks_stop(st->batch_job) || asks_stop(st->caller);
  if (stop) st->fired = true;
  return stop;
}

// Adapts whisper.cpp's logits callback to suppress_early_timestamp_logits, which needs the
// vocabulary size and the id of the first timestamp token to find the timestamp range in the
// logits.
void early_timestamp_filter(whisper_context* ctx, whisper_state*, const whisper_token_data*, int, float* logits,
                            void*) {
  if (!ctx) return;
  suppress_early_timestamp_logits(logits, whisper_n_vocab(ctx), whisper_token_beg(ctx));
}

// The defaults describe the plain path: no timestamps, no filter, abortable. transcribe_main
// changes them when the context has DTW. The struct owns the language and prompt strings because
// whisper.cpp is handed raw pointers into them.
struct DecodeSettings {
  std::optional<std::string> language;  // none: detect
  bool translate = false;
  std::string prompt;
  bool no_timestamps = true;
  bool early_timestamp_filter = false;
  bool abortable = true;
  int audio_ctx = 0;
};

struct DecodeOutput {
  std::vector<DecodedSegment> segments;
  // Stays negative when no language is known, which language_code turns into "none".
  int lang_id = -1;
};

// Frees a decoding state on every path.
struct StateGuard {
  whisper_state* st = nullptr;
  ~StateGuard() {
    if (st) whisper_free_state(st);
  }
};

// Runs one beam-search decode and copies the results out of the library. Each call creates its own
// whisper_state, which is what lets several transcriptions share one context under the shared
// lock. Token probabilities are always copied, since the confidence is built from them; ids, times
// and texts only when collect_tokens is set.
Result<DecodeOutput> run_decode(whisper_context* ctx, const std::vector<float>& samples, const DecodeSettings& s,
                                bool collect_tokens, const DecodeTuning& tuning, const AbortCheck& batch_job_abort,
                                const AbortCheck& abort) {
  StateGuard state{whisper_init_state(ctx)};
  if (!state.st) return Error::failed("Failed to create a whisper decoding state");
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  p.beam_search.beam_size = kBeamSize;
  p.beam_search.patience = kPatience;
  p.no_timestamps = s.no_timestamps;
  p.single_segment = true;
  // Needed for max_len as well: whisper.cpp wraps segments to that length only when it computes
  // token timestamps.
  p.token_timestamps = true;
  p.print_special = p.print_progress = p.print_realtime = p.print_timestamps = false;
  p.translate = s.translate;
  // "auto" makes whisper.cpp detect the language. The pointer reaches into s, which must stay
  // alive and unchanged until the decode returns.
  p.language = s.language ? s.language->c_str() : "auto";
  p.suppress_blank = true;
  p.suppress_nst = true;
  p.temperature = kTemperature;
  p.max_initial_ts = kMaxInitialTs;
  p.entropy_thold = kEntropyThold;
  p.logprob_thold = kLogprobThold;
  p.no_speech_thold = kNoSpeechThold;
  p.max_len = kMaxLen;
  p.audio_ctx = s.audio_ctx;
  if (!s.prompt.empty()) p.initial_prompt = s.prompt.c_str();
  AbortState abort_state;
  abort_state.batch_job = &batch_job_abort;
  abort_state.caller = &abort;
  // Without the callback the flag cannot fire, so an error from a decode that is not abortable is
  // reported as failed, not as cancelled.
  if (s.abortable) {
    p.abort_callback = &abort_callback;
    p.abort_callback_user_data = &abort_state;
  }
  if (s.early_timestamp_filter) p.logits_filter_callback = &early_timestamp_filter;
  // Tuning values that are not set leave the library's defaults from whisper_full_default_params
  // in place.
  if (tuning.threads) p.n_threads = *tuning.threads;
  if (tuning.max_tokens) p.max_tokens = *tuning.max_tokens;
  if (tuning.temperature_inc) p.temperature_inc = *tuning.temperature_inc;

  const int rc = whisper_full_with_state(ctx, state.st, p, samples.data(), static_cast<int>(samples.size()));
  if (rc != 0) {
    if (abort_state.fired) return Error::cancelled(fmt::format("Transcription stopped on request (whisper.cpp code {})", rc));
    return Error::failed(fmt::format("Whisper transcription failed with code {}", rc));
  }
  DecodeOutput out;
  const int n = whisper_full_n_segments_from_state(state.st);
  for (int i = 0; i < n; ++i) {
    DecodedSegment seg;
    // A null text leaves seg.text unset, and both transcription paths skip such a segment, which
    // differs from one with empty text.
    if (const char* t = whisper_full_get_segment_text_from_state(state.st, i)) seg.text = text::utf8_lossy(t);
    const int nt = whisper_full_n_tokens_from_state(state.st, i);
    for (int k = 0; k < nt; ++k) {
      DecodedToken tok;
      tok.p = whisper_full_get_token_p_from_state(state.st, i, k);
      if (collect_tokens) {
        const whisper_token_data d = whisper_full_get_token_data_from_state(state.st, i, k);
        tok.id = d.id;
        tok.t0 = d.t0;
        tok.t_dtw = d.t_dtw;
        // One token may hold just part of a multi-byte character, so its bytes need not be valid
        // UTF-8 by themselves.
        if (const char* tt = whisper_full_get_token_text_from_state(ctx, state.st, i, k)) tok.text = text::utf8_lossy(tt);
      }
      seg.tokens.push_back(std::move(tok));
    }
    out.segments.push_back(std::move(seg));
  }
  out.lang_id = whisper_full_lang_id_from_state(state.st);
  return out;
}

// Gives none for a negative id and for an id the library has no code for.
std::optional<std::string> language_code(int lang_id) {
  if (lang_id < 0) return std::nullopt;
  const char* code = whisper_lang_str(lang_id);
  return code ? std::optional<std::string>(code) : std::nullopt;
}

struct ResolvedLanguage {
  std::optional<std::string> code;
  bool translate = false;
};

// No language and "auto" mean detect; "auto-translate" means detect and translate to English;
// anything else passes as the code. So "de" gives {"de", false}. The comparison is exact, so
// "Auto" would be handed on as a code.
ResolvedLanguage resolve_language(const std::optional<std::string>& language) {
  if (!language || *language == "auto") return {};
  if (*language == "auto-translate") return {std::nullopt, true};
  return {*language, false};
}

// Prompt text cannot carry a NUL to the library: such characters are dropped.
std::string without_nul(std::string s) {
  // The prompt is passed with c_str(), so the library would stop at the first NUL and lose the
  // text after it.
  std::erase(s, '\0');
  return s;
}

// Tries XDG_DATA_HOME, then the home directory. A relative or empty XDG_DATA_HOME is ignored, as
// it would make the models directory depend on the working directory. When neither is usable,
// found is false and the returned path is empty.
fs::path fallback_models_dir(bool& found) {
  found = true;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return fs::path(x) / "Corvane" / "models";
  if (auto home = home_dir()) return *home / ".local" / "share" / "Corvane" / "models";
  found = false;
  return {};
}

}  // namespace

// ---------------------------------------------------------------- pure pieces

SegmentSummary summarize_segments(const std::vector<DecodedSegment>& segments) {
  // Joins the trimmed segment texts with single spaces and averages confidence per segment, not
  // per token. Tokens of 0.9 and 0.7 give 0.8 for one segment; a second one without tokens gives
  // 0.1, and the result is 0.45. Segments with no text at all are left out, while a blank one adds
  // no words but still counts in the average. With nothing read the confidence is 0.
  SegmentSummary s;
  float confidence_sum = 0;
  for (const auto& seg : segments) {
    if (!seg.text) continue;
    float p_sum = 0;
    for (const auto& t : seg.tokens) p_sum += t.p;
    const float conf = seg.tokens.empty() ? kNoTokenSegmentConfidence : p_sum / static_cast<float>(seg.tokens.size());
    const std::string_view trimmed = text::trim(*seg.text);
    if (!trimmed.empty()) {
      if (!s.text.empty()) s.text += ' ';
      s.text += trimmed;
    }
    ++s.segments_read;
    confidence_sum += conf;
  }
  s.text = std::string(text::trim(s.text));
  s.confidence = s.segments_read > 0 ? confidence_sum / static_cast<float>(s.segments_read) : 0.0f;
  return s;
}

// Shrinks the encoder window for short audio on CUDA; 0 leaves the library's full window. The
// encoder has 50 positions a second, and 100 more are added as margin, so 10 s gives 600 positions
// instead of 1500. Lengths above 0 and up to 2.5 s, and those from 15 s on, keep the full window.
int reduced_audio_ctx(GpuType gpu_type, double d) {
  if (gpu_type != GpuType::Cuda || std::isnan(d) || d >= kPartialBelowSeconds || (d > 0 && d <= 2.5)) return 0;
  const double v = std::ceil(d * 50 + 100);
  // Converting a double outside the range of int is undefined, so the value is clamped first. NaN
  // would slip past both comparisons, which is why it is turned away at the top.
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// A language code that was asked for decides alone; the detected one counts only when there is
// none. With code "de" and "en" detected earlier the result is empty, while with automatic
// detection the same "en" brings the base prompt.
std::string_view base_prompt_for(const std::optional<std::string>& language_code,
                                 const std::optional<std::string>& detected_language) {
  const auto& deciding = language_code ? language_code : detected_language;
  return deciding && *deciding == "en" ? kBasePrompt : std::string_view();
}

// A variable that is set but empty counts as unset.
std::string DownloadSettings::default_model_repository() {
  const char* env = std::getenv("CORVANE_WHISPER_MODEL_REPO");
  return env && *env ? env : kDefaultRepository;
}

// ---------------------------------------------------------------- the engine

struct WhisperEngine::Impl {
  // The directory and the options are set in the constructor and then read without a lock, so they
  // must not change afterwards.
  fs::path models_dir;
  EngineOptions options;

  // Held for a whole load or unload, so that the "already loaded" test and the swap cannot
  // interleave with another swap. It is taken before context_mu; taking it while holding
  // context_mu could deadlock.
  std::mutex model_op_mu;  // serialises loads and unloads

  // The loaded model; shared by running transcriptions, exclusive to a swap.
  std::shared_mutex context_mu;
  ContextHandle context;                     // guarded by context_mu
  std::optional<std::string> current_model;  // guarded by context_mu
  // Describes how the loaded context was created. transcribe_main goes by this flag, not by the
  // model's name.
  bool dtw_active = false;                   // guarded by context_mu
  bool flash_attention = false;              // guarded by context_mu
  // Atomic because engine_state_flag reads it without a lock. Unloading leaves it alone, so a
  // later load without a gate argument takes up the last one.
  std::atomic<int> gate{-1};                 // -1 none, 0 off, 1 on

  std::mutex catalogue_mu;
  // Empty until discover_model_infos has run, and until then each load ends in "not found".
  std::map<std::string, ModelInfo> catalogue;  // guarded by catalogue_mu

  std::mutex session_mu;
  std::optional<std::string> prompt_context;          // guarded by session_mu
  std::optional<std::string> last_detected_language;  // guarded by session_mu
  // This flag and the two fields below drive the log throttling of transcribe_basic; they do not
  // affect the decoded text.
  bool last_chunk_short = false;                      // guarded by session_mu
  bool short_audio_warned = false;                    // guarded by session_mu
  std::uint64_t transcription_count = 0;              // guarded by session_mu

  std::mutex downloads_mu;
  // Signalled after a download's entry is erased; download_model waits on it for a cancelled run
  // of the same model to end.
  std::condition_variable downloads_cv;
  // An entry stands while download_model works on that name. The flag is shared so that the
  // transfer can poll it without taking downloads_mu.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> downloads;  // name -> cancel flag; guarded by downloads_mu

  std::optional<bool> stored_gate() const {
    // Read once, so that the value tested and the value returned are the same even if a load
    // stores a new gate in between.
    const int g = gate.load();
    return g < 0 ? std::nullopt : std::optional<bool>(g == 1);
  }
  std::optional<ModelStatus> catalogue_status(const std::string& name) {
    std::lock_guard lk(catalogue_mu);
    auto it = catalogue.find(name);
    return it == catalogue.end() ? std::nullopt : std::optional<ModelStatus>(it->second.status);
  }
  // Updates a known entry only. An unknown name is ignored rather than added, so a status set
  // before discovery is lost. The path stays as it is unless one is given.
  void set_status(const std::string& name, const ModelStatus& s, const std::optional<fs::path>& path = {}) {
    std::lock_guard lk(catalogue_mu);
    auto it = catalogue.find(name);
    if (it == catalogue.end()) return;
    it->second.status = s;
    if (path) it->second.path = *path;
  }
  bool downloading(const std::string& name) {
    std::lock_guard lk(downloads_mu);
    return downloads.count(name) > 0;
  }
  // Hands the event to the client's hook, or notes it in the debug log when there is none. props
  // must hold "status" and "backend", because at() throws for a missing key.
  void track(const std::map<std::string, std::string>& props) {
    if (options.track_event) {
      options.track_event("whisper_acceleration_resolved", props);
    } else {
      CV_DEBUG(kLog, "usage event whisper_acceleration_resolved (no analytics client): status={} backend={}",
               props.at("status"), props.at("backend"));
    }
  }

  // The caller holds model_op_mu. The exclusive lock waits until running transcriptions have let
  // go of the context, so an unload can take as long as the longest decode. Returns whether a
  // model was there; the gate is kept.
  bool unload_locked() {
    std::unique_lock lk(context_mu);
    const bool had = context != nullptr;
    context.reset();
    if (had) CV_INFO(kLog, "Whisper model unloaded");
    current_model.reset();
    dtw_active = false;
    flash_attention = false;
    return had;
  }

  // The checks and settings both transcription paths share (no timestamps,
  // no filter); the caller holds context_mu shared.
  Result<DecodeSettings> decode_settings(const std::vector<float>& samples, const std::optional<std::string>& language) {
    if (!context) return Error::unavailable("No model loaded. Please load a model first.");
    if (samples.empty()) return Error::invalid("No audio samples to transcribe");
    const auto lang = resolve_language(language);
    // A std::string can carry a NUL that c_str() would cut at, so "en\0x" would quietly decode as
    // "en"; it is refused instead.
    if (lang.code && lang.code->find('\0') != std::string::npos) return Error::invalid("Invalid language code");
    DecodeSettings s;
    s.language = lang.code;
    s.translate = lang.translate;
    // 160000 samples are 10 s, which asks for 600 encoder positions on CUDA and for the default
    // elsewhere.
    s.audio_ctx = reduced_audio_ctx(options.hardware.gpu_type, static_cast<double>(samples.size()) / kSampleRate);
    // Taken while context_mu is held shared. Code that holds session_mu must therefore not go on
    // to take context_mu.
    std::lock_guard sl(session_mu);
    // The NULs are dropped after base prompt and context are joined, so one pass covers both.
    s.prompt = without_nul(build_initial_prompt(prompt_context, base_prompt_for(lang.code, last_detected_language)));
    return s;
  }

  Result<bool> load(const std::string& name, std::optional<bool> gate_arg);
  Result<WhisperTranscriptionResult> transcribe_main(std::vector<float> samples, std::optional<std::string> language,
                                                     const AbortCheck& abort);
  Result<WhisperTranscriptionResult> transcribe_basic(std::vector<float> samples,
                                                      std::optional<std::string> language, const AbortCheck& abort);
  Status download(const std::string& name, const DownloadProgress& progress);
};

// Only stores its arguments: no directory is made, no file is read and the catalogue stays empty.
WhisperEngine::WhisperEngine(fs::path models_dir, EngineOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->models_dir = std::move(models_dir);
  impl_->options = std::move(options);
}

// Defined here because Impl is complete only in this place, and deleting it needs the complete
// type.
WhisperEngine::~WhisperEngine() = default;

// A given directory is taken as it is, neither checked nor created. Creation fails only when none
// is given and no fallback can be found.
Result<std::shared_ptr<WhisperEngine>> WhisperEngine::create(std::optional<fs::path> models_dir,
                                                             EngineOptions options) {
  fs::path dir;
  if (models_dir) {
    dir = *models_dir;
  } else {
    CV_WARN(kLog, "WhisperEngine: No models directory provided, using fallback path");
    bool found = false;
    dir = fallback_models_dir(found);
    if (!found) return Error::unavailable("Could not find system data directory");
  }
  CV_INFO(kLog, "WhisperEngine using models directory: {}", redact_path_for_log(dir));
#ifdef NDEBUG
  CV_INFO(kLog, "Debug mode: {}", false);
#else
  CV_INFO(kLog, "Debug mode: {}", true);
#endif
  // What this machine offers, as probed (not a fixed claim).
  CV_INFO(kLog, "Hardware acceleration support: {}",
          options.hardware.has_gpu_acceleration ? "enabled" : "CPU only (no usable GPU found)");
  return std::shared_ptr<WhisperEngine>(new WhisperEngine(std::move(dir), std::move(options)));
}

const fs::path& WhisperEngine::models_dir() const { return impl_->models_dir; }

bool WhisperEngine::is_model_loaded() {
  std::shared_lock lk(impl_->context_mu);
  return impl_->context != nullptr;
}

std::optional<std::string> WhisperEngine::current_model() {
  std::shared_lock lk(impl_->context_mu);
  return impl_->current_model;
}

// Tries the lock instead of waiting for it, so a status query is not held up behind a swap. When
// the lock is not free the caller gets a default-made probe, which is not an answer about the
// model.
tx::LocalSpeechEngine::LoadedProbe WhisperEngine::probe_loaded_model() {
  std::shared_lock lk(impl_->context_mu, std::try_to_lock);
  if (!lk.owns_lock()) return {};
  return {impl_->context != nullptr, impl_->current_model};
}

// Waits for a load in progress to end and then removes the model that load brought in.
bool WhisperEngine::unload() {
  std::lock_guard op(impl_->model_op_mu);
  return impl_->unload_locked();
}

std::optional<bool> WhisperEngine::engine_state_flag() const { return impl_->stored_gate(); }

// Starts a new session: prompt, language, counter and warning flags go back to their start values.
// The loaded model and the gate are not touched.
void WhisperEngine::reset_session_state() {
  std::lock_guard lk(impl_->session_mu);
  impl_->prompt_context.reset();
  impl_->last_chunk_short = false;
  impl_->short_audio_warned = false;
  impl_->transcription_count = 0;
  impl_->last_detected_language.reset();
}

// Neither transcription path calls this. The caller passes the text it accepted, and without that
// the prompt never gets any rolling context.
void WhisperEngine::append_prompt_context(const std::string& accepted_text) {
  std::lock_guard lk(impl_->session_mu);
  append_prompt_text(impl_->prompt_context, accepted_text);
}

// Takes what a caller learned from a result's language. None or a blank value keeps the earlier
// language instead of clearing it, so one undetected chunk does not lose the base prompt.
void WhisperEngine::set_detected_language(const std::optional<std::string>& language) {
  if (!language) return;
  const std::string_view trimmed = text::trim(*language);
  if (trimmed.empty()) return;
  std::lock_guard lk(impl_->session_mu);
  impl_->last_detected_language = std::string(trimmed);
}

std::optional<std::string> WhisperEngine::prompt_context() {
  std::lock_guard lk(impl_->session_mu);
  return impl_->prompt_context;
}

std::optional<std::string> WhisperEngine::detected_language() {
  std::lock_guard lk(impl_->session_mu);
  return impl_->last_detected_language;
}

// Narrower than reset_session_state: the transcription counter and the short-audio flags stay.
void WhisperEngine::clear_language_context() {
  std::lock_guard lk(impl_->session_mu);
  impl_->prompt_context.reset();
  impl_->last_detected_language.reset();
}

// ---------------------------------------------------------------- catalogue

std::vector<ModelInfo> WhisperEngine::discover_model_infos() {
  std::vector<ModelInfo> list;
  for (const auto& row : builtin_models()) {
    const std::string name(row.name);
    // catalogue_mu is taken for this lookup and released again, so the file checks that follow do
    // not block other users of the catalogue.
    const auto previous = impl_->catalogue_status(name);
    const fs::path file = impl_->models_dir / builtin_file_name(row.name);
    // A running download writes beside the model file: its progress stands until it ends.
    ModelStatus status = previous && previous->kind == ModelStatus::Kind::Downloading && impl_->downloading(name)
                             ? *previous
                             : builtin_file_status(file, row, previous);
    list.push_back(builtin_entry(impl_->models_dir, row, std::move(status)));
  }
  const fs::path custom_dir = custom_models_dir();
  for (const auto& info : list_custom_whisper_models(custom_dir)) list.push_back(custom_entry(custom_dir, info));
  // The finished list replaces the catalogue under one lock, so readers see either the old set or
  // the new one. Entries whose model is no longer listed vanish. Custom entries come last: one
  // that shares a built-in's name takes its place in the map, while the returned list holds both.
  std::lock_guard lk(impl_->catalogue_mu);
  impl_->catalogue.clear();
  for (const auto& m : list) impl_->catalogue[m.name] = m;
  return list;
}

// Refreshes the catalogue as a side effect, as it goes through discover_model_infos.
Result<std::vector<tx::EngineModel>> WhisperEngine::discover_models() {
  std::vector<tx::EngineModel> out;
  for (auto& m : discover_model_infos()) out.push_back({m.name, m.status, std::nullopt, m.path});
  return out;
}

std::optional<ModelInfo> WhisperEngine::catalogue_entry(const std::string& name) {
  std::lock_guard lk(impl_->catalogue_mu);
  auto it = impl_->catalogue.find(name);
  if (it == impl_->catalogue.end()) return std::nullopt;
  return it->second;
}

void WhisperEngine::set_catalogue_status(const std::string& name, const ModelStatus& status) {
  impl_->set_status(name, status);
}

// ---------------------------------------------------------------- load

Result<bool> WhisperEngine::load_model(const std::string& name, std::optional<bool> diarization_gate) {
  return impl_->load(name, diarization_gate);
}

// Works out which context settings the request needs, returns early when the loaded context
// already has them, and otherwise unloads and creates anew. The value is true when the GPU failed
// and the CPU took over, false when there was no GPU error or nothing had to be loaded. The
// refusals for status and weight type come before the unload, so they leave the current model
// working.
Result<bool> WhisperEngine::Impl::load(const std::string& name, std::optional<bool> gate_arg) {
  std::lock_guard op(model_op_mu);
  // The copies stay valid after the shared lock is gone, because model_op_mu keeps any other swap
  // out.
  std::optional<std::string> loaded;
  bool loaded_dtw = false, loaded_flash = false;
  {
    std::shared_lock lk(context_mu);
    loaded = current_model;
    loaded_dtw = dtw_active;
    loaded_flash = flash_attention;
  }
  const auto previous_gate = stored_gate();
  // The argument wins, then the gate of the last successful load, then off. After a load with
  // true, a later load with no argument still has the gate on.
  const bool g = gate_arg.value_or(previous_gate.value_or(false));
  const auto& hw = options.hardware;
  auto mode = dtw_mode_for_model(name);
  // The heads come from the model's name; a model whose decoder does not
  // have them (a custom file named after a larger model) loads without them.
  std::optional<std::string> misfit;
  // The file is read only when the gate is on, since the heads are not used otherwise. A name that
  // is not in the catalogue skips the check and is refused further down. A header that cannot be
  // read counts as a misfit.
  if (mode && g) {
    std::optional<fs::path> path;
    {
      std::lock_guard lk(catalogue_mu);
      if (auto it = catalogue.find(name); it != catalogue.end()) path = it->second.path;
    }
    if (path) {
      const auto shape = read_ggml_text_decoder(*path);
      misfit = shape ? dtw_mode_misfit(*mode, *shape) : std::optional<std::string>("its header could not be read");
      if (misfit) mode.reset();
    }
  }
  const bool dtw = mode.has_value() && g;
  // whisper.cpp cannot compute DTW timestamps with flash attention on, so DTW rules it out.
  // Without DTW it is used on Metal in the two upper tiers.
  const bool flash = !dtw && hw.gpu_type == GpuType::Metal &&
                     (hw.performance_tier == PerformanceTier::High || hw.performance_tier == PerformanceTier::Ultra);
  const bool use_gpu = hw.has_gpu_acceleration;

  // The same name is not enough, because DTW and flash attention are fixed when a context is
  // created. Turning the gate on for a model with fitting heads changes dtw from false to true and
  // forces a reload. For a model without heads both flags stay the same, so only the gate is
  // stored.
  if (loaded && *loaded == name && loaded_dtw == dtw && loaded_flash == flash) {
    gate = g ? 1 : 0;
    CV_INFO(kLog, "Model {} already loaded with matching context config (dtw={}, flash_attn={}, gate={}), skipping reload",
            name, dtw, flash, g);
    return false;
  }

  // Copied out so that catalogue_mu is not held during the long load.
  ModelInfo info;
  {
    std::lock_guard lk(catalogue_mu);
    auto it = catalogue.find(name);
    if (it == catalogue.end()) return Error::not_found("Model " + name + " not found");
    info = it->second;
  }
  using K = ModelStatus::Kind;
  switch (info.status.kind) {
    case K::Available: break;
    case K::Missing: return Error::unavailable("Model " + name + " is not downloaded");
    case K::Downloading: return Error::conflict("Model " + name + " is currently downloading");
    case K::Error: return Error::failed("Model " + name + " has error: " + info.status.message);
    case K::Corrupted: return Error::invalid("Model " + name + " is corrupted and cannot be loaded");
  }

  // The weight type is checked before the loaded model goes, so an F32 file
  // never costs the user the model that works.
  if (auto ftype = read_ggml_header_field(info.path); ftype && *ftype == 0)
    return Error::unsupported("Model '" + name +
                              "' uses F32 format which is not supported by whisper.cpp. Please download the F16 "
                              "(.bin) or quantized (q5_0, q5_1) version instead.");

  // The old context is let go before the new one is created, so the engine does not hold two
  // models. The price is that a failed creation leaves no model loaded, and a transcription that
  // starts in between gets "No model loaded".
  if (loaded) {
    CV_INFO(kLog, "Unloading current model '{}' before loading '{}' (diarization gate {} -> {})", *loaded, name,
            gate_debug(previous_gate), g);
    unload_locked();
  }
  CV_INFO(kLog, "Loading model: {}", name);
  // A misfit has also cleared mode, so it has to be tested first or the second warning would give
  // the wrong reason.
  if (g && misfit) {
    CV_WARN(kLog,
            "T03: The alignment heads chosen for model '{}' do not fit it ({}); word timestamps will not be "
            "available. [transcription.word_timestamps.degraded_count.whisper]",
            name, *misfit);
  } else if (g && !mode) {
    CV_WARN(kLog,
            "T03: No supported DTW alignment-heads mode for model '{}'; word timestamps will not be available (Distil "
            "or unknown custom model). [transcription.word_timestamps.degraded_count.whisper]",
            name);
  } else if (!g) {
    CV_INFO(kLog, "T12: Diarization gate off for '{}': DTW word-timestamps skipped, flash_attn={} (v1.7.7 tier rule)",
            name, flash);
  }
  if (dtw) CV_INFO(kLog, "T03: DTW word-timestamps enabled for '{}' (flash_attn=false, mode={})", name, debug_text(*mode));

  WhisperContextOptions copts;
  copts.dtw_mode = mode;
  copts.dtw_active = dtw;
  copts.flash_attention = flash;
  auto created = create_whisper_context(options.backend, use_gpu, text::utf8_lossy(info.path.string()), copts);
  // Keeps the error's kind for callers that branch on it and adds the model's name to the message.
  if (!created) return Error{created.error().kind, "Failed to load model " + name + ": " + created.error().message};

  {
    // All four fields change under one exclusive lock, so a transcription cannot pair the new
    // context with the old DTW flag.
    std::unique_lock lk(context_mu);
    context = created->context;
    current_model = name;
    dtw_active = dtw;
    flash_attention = flash;
  }
  // Stored only after success, so a failed load leaves the previous gate for the next load without
  // an argument.
  gate = g ? 1 : 0;

  const bool fell_back = created->gpu_error.has_value();
  const std::optional<std::string> gpu_error_text =
      fell_back ? std::optional<std::string>(created->gpu_error->message) : std::nullopt;
  // A custom model is reported as "custom", which keeps the user's own file name out of the event.
  track(acceleration_properties(hw.gpu_type, gpu_class_text(hw.gpu_type, options.gpu_kind), hw.performance_tier,
                                created->gpu_active, gpu_error_text, info.is_custom ? "custom" : name));
  CV_INFO(kLog, "Successfully loaded model: {} with {} (Performance Tier: {}, Beam Size: {}, Threads: Some({}))", name,
          acceleration_label(created->gpu_active, hw.gpu_type, fell_back), tier_name(hw.performance_tier),
          kBeamSizeForLog, std::min<int>(hw.cpu_cores, kMaxThreadsForLog));
  return fell_back;
}

// ---------------------------------------------------------------- transcription

Result<tx::EngineTranscript> WhisperEngine::transcribe(std::vector<float> samples, std::optional<std::string> language) {
  // Passes no stop check of its own; options.batch_job_abort still applies.
  CORVANE_TRY(r, transcribe_audio(std::move(samples), std::move(language)));
  tx::EngineTranscript t;
  t.text = std::move(r.text);
  t.detected_language = std::move(r.language);
  t.words = std::move(r.word_timestamps);
  t.confidence = r.confidence;
  t.partial = r.is_partial;
  return t;
}

Result<WhisperTranscriptionResult> WhisperEngine::transcribe_audio(std::vector<float> samples,
                                                                   std::optional<std::string> language,
                                                                   const AbortCheck& abort) {
  return impl_->transcribe_main(std::move(samples), std::move(language), abort);
}

Result<WhisperTranscriptionResult> WhisperEngine::transcribe_audio_basic(std::vector<float> samples,
                                                                         std::optional<std::string> language,
                                                                         const AbortCheck& abort) {
  return impl_->transcribe_basic(std::move(samples), std::move(language), abort);
}

// The full path: text, confidence and, with a DTW context, word times. It decodes once, a second
// time if DTW yielded no segments, then cleans the text and matches the word times to it.
Result<WhisperTranscriptionResult> WhisperEngine::Impl::transcribe_main(std::vector<float> samples,
                                                                        std::optional<std::string> language,
                                                                        const AbortCheck& abort) {
  // Held until the result is ready, also while the abort checks run. A check must therefore not
  // load or unload a model, as that would wait for this very lock.
  std::shared_lock lk(context_mu);
  CORVANE_TRY(s, decode_settings(samples, language));
  const bool dtw = dtw_active;
  const auto lang = resolve_language(language);
  const double duration = static_cast<double>(samples.size()) / kSampleRate;
  // DTW decodes with timestamp tokens allowed and the early-timestamp filter on; without DTW both
  // are off, as decode_settings left them.
  s.no_timestamps = !dtw;
  s.early_timestamp_filter = dtw;
  // The raw pointer is valid only while lk is held, because a swap may free the context.
  whisper_context* ctx = context->raw();
  CORVANE_TRY(first,
              run_decode(ctx, samples, s, /*collect_tokens=*/dtw, options.tuning, options.batch_job_abort, abort));

  bool rescued = false;
  DecodeOutput out = std::move(first);
  // Silent audio can end up here as well, so the second decode may again return no segments; it is
  // not repeated.
  if (dtw && out.segments.empty()) {
    CV_WARN(kLog,
            "C1: DTW path returned 0 segments (single-timestamp skip heuristic); retrying with no_timestamps=true to "
            "recover chunk text [transcription.chunk_skip.dtw_safeguard_fired]");
    DecodeSettings rescue = s;
    rescue.no_timestamps = true;
    rescue.early_timestamp_filter = false;
    // The second decode runs to its end even if a stop is asked for meanwhile.
    rescue.abortable = false;
    CORVANE_TRY(second, run_decode(ctx, samples, rescue, /*collect_tokens=*/false, options.tuning,
                                   options.batch_job_abort, abort));
    out = std::move(second);
    // The second run collects only probabilities, without token ids, times or texts, so the word
    // timing below has nothing to work on and is skipped.
    rescued = true;
  }

  const SegmentSummary summary = summarize_segments(out.segments);
  WhisperTranscriptionResult r;
  // Clean-up may leave an empty text; the confidence still comes from the segments as decoded.
  r.text = clean_repetitive_text(summary.text);
  // The custom words are read for the correction step, which leaves the text as it is.
  (void)load_whisper_custom_words(options.custom_words_path ? options.custom_words_path() : std::nullopt);
  r.confidence = summary.confidence;
  // Reported only for plain detection with some text left. A fixed language, a translation and an
  // empty result leave it unset.
  if (!lang.code && !lang.translate && !r.text.empty()) r.language = language_code(out.lang_id);
  if (dtw && !rescued) {
    // Here word_timestamps is left untouched, unlike the case below where a list, perhaps an empty
    // one, is assigned.
    if (is_cjk_majority(r.text)) {
      CV_DEBUG(kLog, "T03: CJK-majority chunk detected; word timestamps suppressed (D1 policy)");
    } else {
      // The two vectors run in parallel: texts[i] belongs to tokens[i], so both pushes have to
      // stay together. Segments without text are skipped just as in summarize_segments, which
      // keeps the words in step with the text.
      std::vector<TimedToken> tokens;
      std::vector<std::string> texts;
      for (const auto& seg : out.segments) {
        if (!seg.text) continue;
        for (const auto& t : seg.tokens) {
          tokens.push_back({t.id, t.t0, t.t_dtw});
          texts.push_back(t.text);
        }
      }
      // Text tokens have ids below the end-of-text id, special and timestamp tokens come at or
      // above it, so this one id is enough to separate them.
      auto words = build_word_timings(tokens, texts, whisper_token_eot(ctx));
      if (words.empty() && !text::trim(r.text).empty())
        CV_WARN(kLog,
                "T03: DTW produced 0 words for non-empty transcript (chars={}); returning an empty word list "
                "[transcription.word_timestamps.degraded_count.whisper]",
                text::char_count(r.text));
      // The words stem from the raw tokens while r.text has been cleaned, so a phrase removed
      // there may still have word entries; this step gets both to bring them together.
      r.word_timestamps = reconcile_word_timings(std::move(words), r.text);
    }
  }
  // Judged by length alone: 14.9 s is partial, 15.0 s is not.
  r.is_partial = duration < kPartialBelowSeconds;
  return r;
}

// The plain path: it ignores a DTW context, asks for no timestamps and leaves confidence and word
// times at their defaults. Beyond that it keeps counters that thin out the log.
Result<WhisperTranscriptionResult> WhisperEngine::Impl::transcribe_basic(std::vector<float> samples,
                                                                         std::optional<std::string> language,
                                                                         const AbortCheck& abort) {
  std::shared_lock lk(context_mu);
  CORVANE_TRY(s, decode_settings(samples, language));
  const auto lang = resolve_language(language);
  const double d = static_cast<double>(samples.size()) / kSampleRate;
  bool start_log_allowed = true;
  bool warn_short = false;
  std::uint64_t n = 0;
  {
    // Chunks of 0.5, 0.5, 3.0 and 0.5 s give a warning, silence, the "normalized" message and a
    // warning again.
    std::lock_guard sl(session_mu);
    if (d < kShortAudioSeconds) {
      // Read before the flag is set below; otherwise the first short chunk of a run would suppress
      // its own start message.
      const bool previous = last_chunk_short;
      if (!short_audio_warned) {
        short_audio_warned = true;
        warn_short = true;
      }
      last_chunk_short = true;
      start_log_allowed = !previous;
    } else {
      if (last_chunk_short) {
        CV_INFO(kLog, "Audio duration normalized, resuming transcription");
        short_audio_warned = false;
      }
      last_chunk_short = false;
    }
    // The number is copied under the lock, so each call logs its own even when transcriptions
    // overlap.
    n = ++transcription_count;
  }
  if (warn_short)
    CV_WARN(kLog,
            "Audio duration is short ({:.1f}s < 1.0s). Consider padding the input audio with silence. Further short "
            "audio warnings will be suppressed.",
            d);
  // A 3 s chunk is logged as number 10 but not as number 7; one over 10 s is logged whatever its
  // number.
  if (start_log_allowed && (n % 10 == 0 || d > kLongAudioSeconds))
    CV_INFO(kLog, "Starting transcription #{} of {} samples ({:.1f}s duration)", n, samples.size(), d);

  CORVANE_TRY(out, run_decode(context->raw(), samples, s, /*collect_tokens=*/false, options.tuning,
                              options.batch_job_abort, abort));
  // Joins the texts by the same rules as summarize_segments, without the confidence. Kept apart
  // from r.text so that the log can tell whether the clean-up changed anything.
  std::string raw;
  for (const auto& seg : out.segments) {
    if (!seg.text) continue;
    const std::string_view t = text::trim(*seg.text);
    if (t.empty()) continue;
    if (!raw.empty()) raw += ' ';
    raw += t;
  }
  raw = std::string(text::trim(raw));
  WhisperTranscriptionResult r;
  r.text = clean_repetitive_text(raw);
  if (!lang.code && !lang.translate && !r.text.empty()) r.language = language_code(out.lang_id);
  if (!r.text.empty()) {
    if (r.text != raw)
      CV_INFO(kLog, "Cleaned repetitive transcription #{}: chars {} -> {}", n, text::char_count(raw),
              text::char_count(r.text));
    // The limit counts bytes while the message counts characters, so 26 Cyrillic letters (52
    // bytes) reach it and 26 Latin ones do not.
    if (n % 5 == 0 || r.text.size() >= 51 || d > kLongAudioSeconds)
      CV_INFO(kLog, "Transcription #{} result: chars={}", n, text::char_count(r.text));
  }
  r.is_partial = d < kPartialBelowSeconds;
  return r;
}

// ---------------------------------------------------------------- downloads

bool WhisperEngine::is_downloading(const std::string& name) { return impl_->downloading(name); }

// Blocks the calling thread until the download ends. It registers the cancel flag, runs
// Impl::download, removes the flag and repairs the status after a failure. One download per name
// may run; a second call gets a conflict, unless the first was already cancelled, in which case it
// waits.
Status WhisperEngine::download_model(const std::string& name, DownloadProgress progress) {
  CV_INFO(kLog, "Starting download for model: {}", name);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::unique_lock lk(impl_->downloads_mu);
    auto it = impl_->downloads.find(name);
    // A cancelled download of the same model may still be winding down: it
    // stops within its stall limit, and its part file must be gone first.
    if (it != impl_->downloads.end() && it->second->load()) {
      // Waiting releases downloads_mu, which lets the old run erase its entry. The iterator is
      // dead after that and is set to end().
      impl_->downloads_cv.wait(lk, [&] { return impl_->downloads.count(name) == 0; });
      it = impl_->downloads.end();
    }
    if (it != impl_->downloads.end()) {
      CV_WARN(kLog, "Download already in progress for model: {}", name);
      return Error::conflict("Download already in progress for model: " + name);
    }
    // Done under the same lock as the test above, so two calls for one name cannot both start.
    impl_->downloads[name] = cancel;
  }
  Status result = impl_->download(name, progress);
  {
    // The entry is erased before the signal; a waiter woken earlier would still find it and go
    // back to sleep.
    std::lock_guard lk(impl_->downloads_mu);
    impl_->downloads.erase(name);
  }
  impl_->downloads_cv.notify_all();
  if (!result) {
    // What is on disk decides: normally nothing, so Missing.
    if (const auto* row = find_builtin_model(name))
      impl_->set_status(name, builtin_file_status(impl_->models_dir / builtin_file_name(name), *row, std::nullopt));
  }
  return result;
}

// Fetches into the part file, resuming what an earlier run left, then checks the part and moves it
// over the target. The first cause of trouble lands in failure, and keep_part decides whether the
// bytes stay for the next try.
Status WhisperEngine::Impl::download(const std::string& name, const DownloadProgress& progress) {
  std::shared_ptr<std::atomic<bool>> cancel;
  {
    std::lock_guard lk(downloads_mu);
    // Relies on the entry made by download_model. For a missing name, operator[] would insert a
    // null pointer, which the cancel checks then dereference.
    cancel = downloads[name];
  }
  const BuiltinModel* row = find_builtin_model(name);
  if (!row) return Error::invalid("Unsupported model: " + name);
  const std::string file_name = builtin_file_name(name);
  const DownloadSettings& settings = options.download;
  const std::string url = settings.hub.base() + "/" + settings.repository + "/resolve/main/" + file_name;
  CV_INFO(kLog, "Model URL for {}: {}", name, redact_url(url));
  const fs::path target = models_dir / file_name;
  CV_INFO(kLog, "Downloading to file path: {}", redact_path_for_log(target));
  if (auto made = create_private_dirs(models_dir); !made)
    return Error::io("Failed to create models directory: " + made.error().message);
  set_status(name, ModelStatus{ModelStatus::Kind::Downloading, 0});

  CV_INFO(kLog, "Creating HTTP client and starting request...");
  auto client = HttpClient::create(std::chrono::milliseconds(0));
  if (!client) return Error::unavailable("Failed to start download: " + client.error().message);
  // Bytes left by an interrupted run are kept, and their number becomes the start of the Range
  // request.
  auto part = PartFile::open(target, /*resume=*/true);
  if (!part) return Error::io("Failed to create file: " + part.error().message);
  PartFile file = std::move(*part);
  CV_INFO(kLog, "File created successfully at: {}", redact_path_for_log(file.path()));

  std::uint64_t total = 0;
  std::uint8_t last_progress = 0;
  auto last_emit = std::chrono::steady_clock::now();
  bool range_refused = false;
  // The handlers can only return false to stop the stream, so they leave the real cause here; it
  // takes precedence over the stream's own error.
  std::optional<Error> failure;
  bool keep_part = false;  // an interrupted transfer is resumed next time

  // Resets both marks that on_data uses for throttling. No engine lock is held while the callback
  // runs, so it may query the engine.
  auto report = [&](std::uint8_t p) {
    set_status(name, ModelStatus{ModelStatus::Kind::Downloading, p});
    if (progress) progress(p);
    last_progress = p;
    last_emit = std::chrono::steady_clock::now();
  };
  // Counts resumed bytes as well: 400 kept bytes of 1000 start at 40. An unknown total gives 0.
  // The clamp is there because converting a value above 255 to this type is undefined.
  auto percent = [&]() -> std::uint8_t {
    if (total == 0) return 0;
    const double v = static_cast<double>(file.size()) / static_cast<double>(total) * 100.0;
    return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
  };

  // Two rounds at most; the second happens only after the server refused the range.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Fixed before the request, because file.size() grows with the body and the response has to be
    // compared with what was asked for.
    const std::uint64_t resume_from = file.size();
    HttpRequest request;
    request.url = url;
    if (resume_from > 0) {
      request.headers.emplace_back("Range", "bytes=" + std::to_string(resume_from) + "-");
      CV_INFO(kLog, "Resuming download of {} from byte {}", name, resume_from);
    }
    CV_INFO(kLog, "Sending GET request to: {}", redact_url(url));
    // Records whether a response arrived, which chooses between the "start" and "read" error
    // texts.
    bool told = false;
    HttpStreamHandlers h;
    h.cancelled = [&] { return cancel->load(); };
    h.on_response = [&](long status, const std::vector<std::pair<std::string, std::string>>& headers,
                        std::optional<std::uint64_t> length) {
      told = true;
      CV_INFO(kLog, "Received response with status: {}", status);
      // Leaves failure empty on purpose, so that the loop starts again without a range. A 416 to a
      // request without a range falls through to the status error below.
      if (status == 416 && resume_from > 0) {
        range_refused = true;
        return false;
      }
      // Anything outside 2xx, redirects included, stops before the body, so an error page does not
      // get into the part file.
      if (status < 200 || status > 299) {
        failure = Error{status == 404 ? ErrorKind::NotFound : ErrorKind::Failed,
                        "Download failed with status: " + http_status_line(status)};
        return false;
      }
      std::uint64_t start = 0;
      if (status == 206) {
        // "bytes 500-999/1000" yields 500, as strtoull stops at the dash. Without the header start
        // stays 0, which does not match a resumed request and empties the part.
        for (const auto& [k, v] : headers)
          if (text::to_lower(k) == "content-range" && v.rfind("bytes ", 0) == 0) start = std::strtoull(v.c_str() + 6, nullptr, 10);
      }
      if (status != 206 || start != resume_from) {
        // The server sent the whole file: start over.
        if (auto t = file.truncate(); !t) {
          failure = Error::io("Failed to write chunk to file: " + t.error().message);
          return false;
        }
      }
      // length covers just this body, so the bytes already kept are added: 600 kept and 400 to
      // come make 1000. It has to follow the truncation, or a full response of 1000 would be
      // counted as 1600.
      total = length ? *length + file.size() : 0;
      CV_INFO(kLog, "Response successful, content length: {} bytes ({:.1f} MB)", total,
              static_cast<double>(total) / static_cast<double>(kMiB));
      if (total == 0) CV_WARN(kLog, "Content length is 0 or unknown - download may not show accurate progress");
      CV_INFO(kLog, "Starting streaming download...");
      CV_INFO(kLog, "Expected size: {:.1f} MB", static_cast<double>(total) / static_cast<double>(kMiB));
      // Sent before any data, so a resumed download shows its real starting point at once.
      report(percent());
      return true;
    };
    h.on_data = [&](std::string_view piece) {
      if (cancel->load()) return false;
      if (auto w = file.write(piece); !w) {
        failure = Error::io("Failed to write chunk to file: " + w.error().message);
        return false;
      }
      const std::uint8_t p = percent();
      // Reports each new whole percent, every 2 s without one, and at 100. With 41 reported last,
      // 42 is due at once. With an unknown total the value stays 0 and only the clock triggers.
      const bool due = p >= static_cast<std::uint8_t>(last_progress + 1) ||
                       std::chrono::steady_clock::now() - last_emit >= kProgressEvery || p == kDone;
      if (due) {
        CV_INFO(kLog, "Download progress: {}% ({:.1f} MB / {:.1f} MB)", p,
                static_cast<double>(file.size()) / static_cast<double>(kMiB),
                static_cast<double>(total) / static_cast<double>(kMiB));
        report(p);
      }
      return true;
    };
    auto streamed = (*client)->stream(request, h, settings.limits);
    // The truncation makes the next resume_from 0, so no range is sent and the same answer cannot
    // loop.
    if (range_refused && attempt == 0) {
      // The part is not a prefix the server recognises: start from nothing.
      range_refused = false;
      if (auto t = file.truncate(); !t) return Error::io("Failed to write chunk to file: " + t.error().message);
      continue;
    }
    if (failure) break;
    if (!streamed) {
      // A cancelled download leaves keep_part false, so its bytes are deleted below. Connection
      // errors keep them for resuming.
      if (cancel->load() || streamed.error().is(ErrorKind::Cancelled)) {
        CV_INFO(kLog, "Download cancelled for {}", name);
        failure = Error::cancelled("Download cancelled by user");
      } else if (!told) {
        failure = Error{streamed.error().kind, "Failed to start download: " + streamed.error().message};
        keep_part = true;
      } else {
        failure = Error{streamed.error().kind, "Failed to read chunk: " + streamed.error().message};
        keep_part = true;
      }
    }
    break;
  }
  // A stream can end without an error and still be incomplete. A short part is kept to be resumed;
  // one longer than expected cannot be a prefix of the file and is discarded. With an unknown
  // total this test is skipped, and the checks below have to catch a short file.
  if (!failure && total > 0 && file.size() != total) {
    failure = Error::io(fmt::format("Failed to read chunk: the body ended after {} of {} bytes", file.size(), total));
    keep_part = file.size() < total;
  }
  if (!failure) {
    CV_INFO(kLog, "Streaming download completed: {} bytes", file.size());
    set_status(name, ModelStatus{ModelStatus::Kind::Downloading, kDone});
    // Sent directly, so the callback sees 100 even when the total was unknown. The file has not
    // been checked yet: only the returned status says that the model is ready.
    if (progress) progress(kDone);
    // Has to come before the check below, which opens the file by its path and must find all bytes
    // there.
    if (auto done = file.finish(); !done) failure = Error::io("Failed to flush file: " + done.error().message);
  }
  if (!failure) {
    // Only a file that passes the catalogue's own checks becomes the model.
    const ModelStatus verdict = builtin_file_status(file.path(), *row, std::nullopt);
    if (verdict.kind != ModelStatus::Kind::Available)
      failure = Error::invalid(fmt::format(
          "Downloaded file is not a valid model: {} bytes, where a complete {} has at least {} bytes and a GGML header",
          file.size(), name, min_size_mib(row->size_mb) * kMiB));
  }
  if (failure) {
    if (keep_part) {
      CV_WARN(kLog, "Download failed for {}, keeping {} bytes to resume: {}", name, file.size(), failure->message);
    } else {
      CV_WARN(kLog, "Download failed for {}, cleaning up partial file: {}", name,
              redact_path_for_log(file.path()));
      if (auto removed = file.discard(); !removed)
        CV_WARN(kLog, "Failed to clean up partial download file: {}", removed.error().message);
    }
    return *failure;
  }
  // The target has not been touched up to here, so an earlier model file survives each failure
  // before this step and is replaced only now.
  if (auto moved = file.commit(target, /*no_replace=*/false); !moved)
    return Error::io("Failed to flush file: " + moved.error().message);
  CV_INFO(kLog, "Download completed for model: {}", name);
  // Sets the path too, since load opens whatever path the catalogue entry holds.
  set_status(name, ModelStatus{ModelStatus::Kind::Available}, target);
  return ok_status();
}

// Only requests the stop and returns without waiting for the transfer to end. Without a running
// download it removes a leftover part instead.
void WhisperEngine::cancel_download(const std::string& name) {
  CV_INFO(kLog, "Cancelling download for model: {}", name);
  bool running = false;
  {
    // The flag is set under the lock, so download_model sees either a running or a cancelled entry
    // and picks conflict or waiting accordingly.
    std::lock_guard lk(impl_->downloads_mu);
    if (auto it = impl_->downloads.find(name); it != impl_->downloads.end()) {
      *it->second = true;
      running = true;
    }
  }
  const BuiltinModel* row = find_builtin_model(name);
  if (!row) return;
  const fs::path target = impl_->models_dir / builtin_file_name(name);
  if (running) {
    // The download deletes its own part file when it stops.
    impl_->set_status(name, ModelStatus{ModelStatus::Kind::Missing});
    return;
  }
  // No download runs: a part left by an interrupted one goes; a finished model stays.
  const fs::path part = PartFile::part_path(target);
  // With an error code the file calls do not throw; if the existence test itself fails, it counts
  // as "no part" and nothing is removed.
  std::error_code ec;
  if (fs::exists(part, ec)) {
    if (fs::remove(part, ec)) {
      CV_INFO(kLog, "Cleaned up cancelled download file: {}", redact_path_for_log(part));
    } else {
      CV_WARN(kLog, "Failed to clean up cancelled download file: {}", ec.message());
    }
  }
  impl_->set_status(name, builtin_file_status(target, *row, std::nullopt));
}

}  // namespace corvane::whisper_engine
