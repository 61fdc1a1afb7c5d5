/*
 * Runs meeting summaries, each on a thread of its own or on the caller's thread, from settings
 * lookup through generation to the stored result and its events. A Run registers itself, resolves
 * keys and chunk size, generates through the hosted service or the chunking processor, and then
 * stores a completion, a failure or a cancellation. Two fences keep an outdated run from
 * overwriting a newer one: the registration number in the registry and the attempt id in the
 * database. The service tracks its threads under one mutex, and stopping means refusing new runs,
 * cancelling the registered ones and joining the threads.
 */
#include "summary/service.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "app_api/app_state.hpp"
#include "core/event_sink.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "database/repositories/meeting.hpp"
#include "database/repositories/settings.hpp"
#include "database/repositories/summary.hpp"
#include "database/sql.hpp"
#include "database/text.hpp"
#include "jobs/manager.hpp"
#include "settings/api_keys.hpp"
#include "summary/endpoints.hpp"
#include "summary/helpers.hpp"
#include "summary/hosted.hpp"
#include "summary/pause_guard.hpp"
#include "summary/processor.hpp"
#include "summary/registry.hpp"
#include "summary/reporting.hpp"
#include "summary/services.hpp"
#include "summary/templates/builtin.hpp"
#include "summary/templates/store.hpp"
#include "summary/text.hpp"

namespace corvane::summary {

using json = nlohmann::ordered_json;
namespace summaries = database::summaries;

namespace {

constexpr const char* kLog = "app_lib::summary::service";
constexpr std::chrono::milliseconds kCallLimit{300'000};
constexpr std::uint32_t kCloudHeadroom = 2560;    // tokens kept free of the window for prompts and the reply
constexpr std::uint32_t kLocalHeadroom = 6144;    // the same for local models
constexpr std::uint32_t kOllamaContextCap = 16384;
constexpr std::uint64_t kUnknownBuiltinThreshold = 1748;
constexpr std::uint64_t kOllamaFallbackThreshold = 4000;
constexpr std::uint64_t kOutputBudget = 4096;
constexpr std::chrono::minutes kCreditsCacheAge{5};

// Subtraction that stops at zero: below(4096, 6144) is 0, where plain unsigned arithmetic would
// wrap to a huge threshold.
std::uint64_t below(std::uint64_t value, std::uint64_t minus) { return value > minus ? value - minus : 0; }

std::string chars(std::string_view s) { return std::to_string(database::char_count(s)); }

// What a run ends with when generation succeeded.
struct Generated {
  std::string markdown;
  // The defaults describe a summary made in one pass, which complete() does not report as chunked.
  std::int64_t chunks_processed = 1;
  std::int64_t chunks_total = 1;
  std::int64_t token_estimate = 0;
  std::int64_t context_window = 0;
  bool truncated = false;
};

// The message is the readable text stored with the failure; the reason is a short code such as
// "config" or "no_api_key" that events carry.
struct Failure {
  std::string message;
  std::string reason;
};

}  // namespace

struct SummaryService::Impl {
  explicit Impl(Collaborators col) : c(std::move(col)) {}

  struct Thread {
    std::thread thread;
    // Shared by the list entry and the thread's lambda, so the flag outlives whichever goes first.
    std::shared_ptr<std::atomic<bool>> done;
  };

  Collaborators c;
  std::mutex mu;
  std::condition_variable idle;
  std::list<Thread> threads;  // guarded by mu
  // Counts runs that have not ended, whereas the list may also hold finished threads waiting to be
  // joined.
  std::size_t live = 0;       // guarded by mu
  bool stopped = false;       // guarded by mu
  // Atomic and apart from `stopped` because runs read it without taking mu.
  std::atomic<bool> stopping{false};  // set before the runs are cancelled

  // Runs one summary; an unhandled failure is caught here (a run never takes
  // the process down) and described in the answer.
  std::optional<std::string> run_caught(const std::shared_ptr<database::Pool>& pool, const SummaryRunRequest& request);

  // Joins and drops the finished threads; the caller holds mu. A thread sets done while holding
  // mu, so once the flag is visible here it has released the lock, and the join cannot wait on a
  // thread that needs it.
  void reap_locked() {
    for (auto it = threads.begin(); it != threads.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
  }
};

namespace {

// One run of the summary service.
class Run {
 public:
  // Keeps references to the collaborators, the flag and the request, so all three must outlive the
  // Run. run_caught meets this by using the Run as a temporary within one call.
  Run(const SummaryService::Collaborators& c, const std::atomic<bool>& stopping, std::shared_ptr<database::Pool> pool,
      const SummaryRunRequest& r)
      : c_(c), stopping_(stopping), pool_(std::move(pool)), r_(r), started_(std::chrono::steady_clock::now()) {}

  void execute();

 private:
  // The failure report: fenced on the registration and the attempt; restores
  // the previous summary when there was one.
  void handle_summary_failure(const std::string& message, const std::string& reason);
  void cleanup() {
    // May be called repeatedly: execute() cleans up after generation, and the failure path does so
    // again for runs that failed before it.
    if (!cleaned_) c_.registry->cleanup_summary_task(r_.meeting_id, registration_);
    cleaned_ = true;
  }
  void emit(std::string_view name, const json& payload) const {
    if (c_.events) c_.events->emit(name, payload);
  }
  void track(const std::string& event, Properties props) const {
    if (c_.services && c_.services->track_event) c_.services->track_event(event, std::move(props));
  }
  void on_cancelled();
  void complete(Generated g);
  std::optional<Failure> resolve_settings();
  std::variant<Generated, Failure> generate();
  std::variant<Generated, Failure> generate_hosted(const ProviderEndpoints& endpoints);
  std::variant<Generated, Failure> run_processor(const ProviderEndpoints& endpoints, const HttpClient& http);
  std::optional<std::string> meeting_date();

  const SummaryService::Collaborators& c_;
  const std::atomic<bool>& stopping_;
  std::shared_ptr<database::Pool> pool_;
  const SummaryRunRequest& r_;
  std::chrono::steady_clock::time_point started_;
  double elapsed_ = 0;

  // Zero until the run registers; real numbers start at 1.
  std::uint64_t registration_ = 0;
  jobs::CancelToken token_;
  bool cleaned_ = false;
  std::optional<LLMProvider> provider_;
  std::string report_provider_;  // the canonical name, or the raw one when it did not parse

  std::string api_key_;
  std::optional<std::string> ollama_endpoint_;
  std::optional<std::string> custom_endpoint_;
  SamplingOptions sampling_;
  // Token size at which the processor splits the transcript, set by resolve_settings().
  std::uint64_t threshold_ = 0;
};

// Drives the whole run: register, parse the provider, resolve settings, generate, clean up, then
// take exactly one of the cancelled, failed or completed endings. Each early return has already
// handed its failure to handle_summary_failure().
void Run::execute() {
  CV_INFO(kLog, "Starting background processing for meeting_id: {} with language: {}", r_.meeting_id, r_.language);
  // Comes before any other work, because registering cancels an earlier run of the same meeting
  // and yields the token that generation watches.
  std::tie(registration_, token_) = c_.registry->register_summary_task(r_.meeting_id);
  if (r_.operation_slot) r_.operation_slot->store(registration_);
  // A run registered after the service began to stop missed its cancel-all.
  if (stopping_.load()) token_.cancel();
  // The raw name stands in first so that a provider that does not parse can still be named in the
  // failure events.
  report_provider_ = r_.provider_name;

  auto parsed = parse_llm_provider(r_.provider_name);
  if (!parsed) return handle_summary_failure(parsed.error().message, "config");
  provider_ = *parsed;
  report_provider_ = std::string(canonical_name(*provider_));
  if (auto f = resolve_settings()) return handle_summary_failure(f->message, f->reason);

  auto outcome = generate();
  elapsed_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  // The entry goes before the outcome is stored. From here on is_summary_run_current() is false
  // only if a newer run has registered, since a missing entry counts as current.
  cleanup();
  if (auto* f = std::get_if<Failure>(&outcome)) {
    // Cancellation is looked at only when generation failed: a summary that was finished before
    // the cancel took effect is still stored.
    if (token_.cancelled()) return on_cancelled();
    return handle_summary_failure(f->message, f->reason);
  }
  complete(std::move(std::get<Generated>(outcome)));
}

// Works in two passes: the first switch gathers key, endpoint and sampling options, the second
// derives the chunk threshold. Ollama depends on that order, since its context lookup uses the
// endpoint found in the first pass. An empty result means success.
std::optional<Failure> Run::resolve_settings() {
  const LLMProvider p = *provider_;
  settings::ProviderSettings stored(pool_, c_.app_data_dir);
  switch (p) {
    case LLMProvider::OpenAI:
    case LLMProvider::Claude:
    case LLMProvider::Groq:
    case LLMProvider::OpenRouter: {
      // The key is stored under the provider's one name, whatever case the request used.
      auto key = stored.summary_api_key(report_provider_);
      if (!key) return Failure{"Failed to retrieve API key for " + r_.provider_name + ": " + key.error().message, "config"};
      // An absent key and an empty one are treated alike and get their own reason, apart from the
      // "config" of a key that could not be read.
      if (!*key || (*key)->empty()) return Failure{"API key not found for " + r_.provider_name, "no_api_key"};
      api_key_ = **key;
      break;
    }
    case LLMProvider::CustomOpenAI: {
      // The configuration as stored (its key still sealed): one that does not
      // read is the configuration's failure, whatever its key.
      auto config = database::settings::get_custom_openai_config(pool_);
      if (!config) {
        CV_ERROR(kLog, "Failed to retrieve Custom OpenAI configuration: {}", config.error().text());
        return Failure{"Failed to load Custom OpenAI configuration", "config"};
      }
      if (!*config) return Failure{"Custom OpenAI endpoint not configured", "config"};
      // A custom server may need no key; a stored key that cannot be opened is an error.
      auto key = stored.summary_api_key(report_provider_);
      if (!key) return Failure{"Failed to retrieve API key for " + r_.provider_name + ": " + key.error().message, "config"};
      if (*key) api_key_ = **key;
      const auto& cfg = **config;
      custom_endpoint_ = cfg.endpoint;
      // A negative value must not reach the cast below: -1 would become 4294967295 as an unsigned
      // 32-bit number. Leaving the option unset lets the server choose.
      if (cfg.max_tokens && *cfg.max_tokens < 0) {
        CV_WARN(kLog, "Custom OpenAI maxTokens {} is negative; the request leaves max_tokens to the server",
                *cfg.max_tokens);
      } else if (cfg.max_tokens) {
        sampling_.max_tokens = static_cast<std::uint32_t>(*cfg.max_tokens);
      }
      sampling_.temperature = cfg.temperature;
      sampling_.top_p = cfg.top_p;
      break;
    }
    case LLMProvider::Ollama: {
      // A settings row that cannot be read does not end the run; it is treated like a row without
      // an endpoint and falls through to the configured default.
      auto row = database::settings::get_settings(pool_);
      if (!row) CV_INFO(kLog, "Failed to retrieve Ollama endpoint: {}, using default", row.error().text());
      else if (*row && (*row)->ollama_endpoint) ollama_endpoint_ = (*row)->ollama_endpoint;
      // Without an endpoint of the row, the configured default server answers
      // both the context lookup and the chat, never one of each.
      if (!ollama_endpoint_) {
        // If this load fails too, the endpoint stays empty here, and generate() loads the same
        // configuration again and reports the failure as "config".
        if (auto endpoints = load_provider_endpoints(c_.app_data_dir)) ollama_endpoint_ = endpoints->ollama_endpoint;
      }
      break;
    }
    case LLMProvider::BuiltInAI:
    case LLMProvider::Hosted: break;
  }

  switch (p) {
    case LLMProvider::BuiltInAI: {
      std::optional<std::uint32_t> context;
      if (c_.services && c_.services->builtin_context_size) context = c_.services->builtin_context_size(r_.model_name);
      if (context) {
        // With a context of 8192 tokens the threshold is 8192 - 6144 = 2048; a context of 6144 or
        // less gives 0.
        threshold_ = below(*context, kLocalHeadroom);
        CV_INFO(kLog, "Using BuiltInAI context size: {} tokens (chunk size: {})", *context, threshold_);
      } else {
        CV_WARN(kLog, "Unknown model: {}, using default 2048", r_.model_name);
        threshold_ = kUnknownBuiltinThreshold;
      }
      break;
    }
    case LLMProvider::Ollama: {
      // Starts as an error so that a missing callback and a failed lookup share the fallback
      // branch below.
      Result<std::uint32_t> context = Error::unavailable("Ollama model metadata is not available in this build");
      if (c_.services && c_.services->ollama_context_size)
        context = c_.services->ollama_context_size(r_.model_name, ollama_endpoint_);
      if (context) {
        // The cap applies before the headroom: a model reporting 32768 tokens is held to 16384,
        // which leaves 10240 for a chunk.
        threshold_ = below(std::min(*context, kOllamaContextCap), kLocalHeadroom);
        CV_INFO(kLog, "Using dynamic context for {}: {} tokens (chunk size: {})", r_.model_name, *context, threshold_);
      } else {
        CV_WARN(kLog, "Failed to fetch context for {}: {}. Using default 4000", r_.model_name,
                context.error().message);
        threshold_ = kOllamaFallbackThreshold;
      }
      break;
    }
    // Covers the remaining kinds; a window of 128000 tokens would give 125440. Hosted lands here
    // too, but generate_hosted() does not read the threshold.
    default: threshold_ = below(model_context_window(p, r_.model_name), kCloudHeadroom); break;
  }
  return std::nullopt;
}

// The date only grounds the prompt, so a failed query, an unknown meeting and an empty created_at
// all lead to no date and the run goes on. Only the failed query is logged.
std::optional<std::string> Run::meeting_date() {
  // The lambda gives the CORVANE_TRY early returns a place to end, so one check below handles
  // every database error.
  auto fetch = [&]() -> database::Result<std::optional<std::string>> {
    CORVANE_TRY(conn, pool_->acquire());
    CORVANE_TRY(st, conn->prepare("SELECT created_at FROM meetings WHERE id = ?"));
    st.bind_all(r_.meeting_id);
    CORVANE_TRY(has, st.step());
    if (!has) return std::optional<std::string>();
    return st.opt_text(0);
  };
  auto created = fetch();
  if (!created) {
    CV_WARN(kLog, "Failed to fetch meeting date for grounding (meeting {}): {}", r_.meeting_id,
            created.error().text());
    return std::nullopt;
  }
  if (!*created) return std::nullopt;
  return local_meeting_date(**created);
}

// Chooses the route: the hosted service, the processor with a remote or local server, or the
// processor with the built-in model under a pause guard.
std::variant<Generated, Failure> Run::generate() {
  ProviderEndpoints endpoints;
  // The built-in model needs no endpoints, so an unreadable endpoint configuration does not stop
  // it.
  if (*provider_ != LLMProvider::BuiltInAI) {
    auto loaded = load_provider_endpoints(c_.app_data_dir);
    if (!loaded) return Failure{loaded.error().message, "config"};
    endpoints = std::move(*loaded);
  }
  if (*provider_ == LLMProvider::Hosted) return generate_hosted(endpoints);
  // Created for the built-in model as well, because the client that run_processor() builds takes
  // one for every provider.
  auto http = HttpClient::create(kCallLimit);
  if (!http) return Failure{"Failed to create HTTP client: " + http.error().message, "other"};
  if (*provider_ != LLMProvider::BuiltInAI) return run_processor(endpoints, **http);

  BuiltinPauseGuard::Deps deps;
  deps.jobs = c_.job_manager ? c_.job_manager() : nullptr;
  deps.events = c_.events;
  deps.recording_busy = c_.recording_busy;
  deps.schedule = c_.schedule;
  // Held across the whole processor call, with the run's token passed along so that a cancel also
  // reaches the guard.
  auto guard = BuiltinPauseGuard::acquire(std::move(deps), token_);
  auto out = run_processor(endpoints, **http);
  guard.reset();  // released before the result is stored
  return out;
}

std::variant<Generated, Failure> Run::run_processor(const ProviderEndpoints& endpoints, const HttpClient& http) {
  // The client borrows `http` for this call only.
  std::shared_ptr<const HttpClient> borrowed(&http, [](const HttpClient*) {});
  // Without a services object the client gets an empty built-in generator, so the other providers
  // still work.
  LlmClient client({borrowed, endpoints, c_.services ? c_.services->builtin_generate : BuiltinGenerate{}});

  ProcessorRequest req;
  req.transcript = r_.transcript;
  req.custom_prompt = r_.custom_prompt;
  req.template_id = r_.template_id;
  req.language = r_.language;
  req.token_threshold = threshold_;
  req.meeting_date = meeting_date();

  ProcessorContext ctx;
  // Captures the local client by reference, which holds because the context is used only by the
  // call to generate_meeting_summary in this function.
  ctx.call = [&client](const ChatCall& call) { return client.generate_summary(call); };
  ctx.base.provider = *provider_;
  ctx.base.model = r_.model_name;
  ctx.base.api_key = api_key_;
  ctx.base.ollama_endpoint = ollama_endpoint_;
  ctx.base.custom_endpoint = custom_endpoint_;
  ctx.base.sampling = sampling_;
  if (!c_.app_data_dir.empty()) ctx.base.app_data_dir = c_.app_data_dir;
  ctx.templates = c_.templates.get();
  ctx.cancel = token_;
  // Captures this Run; meeting id and run id go with each update, so a listener can tell the
  // progress of two runs apart.
  ctx.progress = [this](std::uint64_t current, std::uint64_t total) {
    emit(kEventProgress, summary_progress_payload(r_.meeting_id, r_.run_id, current, total));
  };
  auto out = generate_meeting_summary(req, ctx);
  if (!out) return Failure{out.error().message, out.error().failure_reason};
  return Generated{std::move(out->markdown),
                   static_cast<std::int64_t>(out->chunks_processed),
                   static_cast<std::int64_t>(out->chunks_total),
                   static_cast<std::int64_t>(out->token_estimate),
                   static_cast<std::int64_t>(out->context_window),
                   out->truncated};
}

// Hands the full transcript to the hosted service in one request, with no local chunking or stored
// API key. The user is identified by the email and device id of the request.
std::variant<Generated, Failure> Run::generate_hosted(const ProviderEndpoints& endpoints) {
  CV_INFO(kLog, "{}", hosted_provider_log_message(r_.device_id, r_.meeting_id));
  auto connection = hosted_connection(endpoints);
  if (!connection) return Failure{connection.error().message, "config"};

  HostedSummaryRequest req{r_.transcript, r_.meeting_id, r_.template_id, r_.custom_prompt,
                           r_.email,      r_.device_id,  r_.language,    std::nullopt};
  // A built-in template travels as its id alone, while a custom one has its JSON sent along. If it
  // cannot be loaded, the request goes out without content and the run continues.
  if (!templates::is_builtin_template(r_.template_id)) {
    auto t = c_.templates ? c_.templates->load_template(r_.template_id) : Result<templates::Template>(Error::unavailable(""));
    if (t) {
      CV_INFO(kLog, "[HostedSummary] Loaded custom template '{}' for hosted provider", r_.template_id);
      req.template_content = templates::template_to_json(*t).dump();
    } else {
      CV_WARN(kLog, "[HostedSummary] Failed to load custom template '{}': {}. Edge function will use fallback.",
              r_.template_id, t.error().message);
    }
  }
  auto http = HttpClient::create(kCallLimit);
  if (!http) return Failure{"Failed to create HTTP client: " + http.error().message, "other"};
  HostedOutcome out = generate_hosted_summary(**http, *connection, req, token_);

  // Done before the markdown is checked, because a refused request can also report credits and the
  // cache should then show the new balance.
  if (auto state = c_.app_state ? c_.app_state() : nullptr; state && out.credits) {
    // Fills the fields the reply leaves out, if the entry is at most five minutes old. A reply
    // with only 3 remaining credits and no usable entry becomes plan "trial", 3 free, 10 in total,
    // not unlimited.
    auto cached = state->read_summary_credits_cache(r_.email, kCreditsCacheAge);
    app::SummaryCredits credits;
    credits.plan_type = cached ? cached->plan_type : "trial";
    credits.free_remaining = out.credits->credits_remaining.value_or(0);
    credits.total_allowed = out.credits->total_allowed.value_or(cached ? cached->total_allowed : 10);
    credits.allow_infinity = out.credits->allow_infinity.value_or(cached ? cached->allow_infinity : false);
    state->update_summary_credits_cache(credits, r_.email);
    if (!out.markdown)
      CV_INFO(kLog, "[HostedSummary] Credits cache updated from error response: {}", out.markdown.error().message);
  }
  if (!out.markdown) return Failure{out.markdown.error().message, "other"};
  // One chunk of one and no truncation, so complete() sends neither the chunked nor the truncated
  // event.
  return Generated{std::move(*out.markdown), 1, 1, 0, 0, false};
}

// Ends a failed run: the registry check, then the database fence, then events and usage reports. A
// run superseded at either fence returns without telling anyone, because the newer run now speaks
// for the meeting.
void Run::handle_summary_failure(const std::string& message, const std::string& reason) {
  cleanup();
  if (!c_.registry->is_summary_run_current(r_.meeting_id, registration_)) {
    CV_DEBUG(kLog, "Skipping update_process_failed for {} (registration #{} superseded)", r_.meeting_id,
             registration_);
    return;
  }
  CV_ERROR(kLog, "Processing failed for meeting_id {}: {}", r_.meeting_id, message);
  auto written = summaries::mark_summary_failed(pool_, r_.meeting_id, r_.attempt_id, message);
  bool restored = false;
  // A failed write does not silence the report: the failure events still go out, with the previous
  // summary taken as not restored.
  if (!written) {
    CV_ERROR(kLog, "Failed to update DB status to failed for {}: {}", r_.meeting_id, written.error().text());
  } else if (*written == summaries::FailedWriteOutcome::Superseded) {
    CV_DEBUG(kLog, "Skipping summary-failed emit for {} (attempt {} superseded at the DB fence)", r_.meeting_id,
             r_.attempt_id);
    return;
  } else {
    restored = *written == summaries::FailedWriteOutcome::BackupRestored;
  }
  track(kUsageFailed, summary_failed_properties(report_provider_, r_.model_name, reason));
  // The kept summary's page says why the new one failed (the reason is not stored with it).
  if (restored) emit(kEventCompleted, {{"meetingId", r_.meeting_id}, {"regenerationFailed", true}, {"error", message}});
  else emit(kEventFailed, {{"meetingId", r_.meeting_id}, {"failureReason", reason}});
  // Sent besides the detailed failure event above, with the same provider name, and pairs with the
  // "completed" outcome that complete() reports.
  track(kUsageResult, summary_result_properties("failed", report_provider_));
}

// Records the cancellation in the row behind the same two fences as a failure, but emits no UI
// event and tracks no usage.
void Run::on_cancelled() {
  CV_INFO(kLog, "Summary generation was cancelled for meeting_id: {}", r_.meeting_id);
  if (!c_.registry->is_summary_run_current(r_.meeting_id, registration_)) {
    CV_INFO(kLog, "Skipping update_process_cancelled for {} (registration #{} superseded — new run is active)",
            r_.meeting_id, registration_);
    return;
  }
  auto written = summaries::mark_summary_cancelled(pool_, r_.meeting_id, r_.attempt_id);
  if (!written)
    CV_ERROR(kLog, "Failed to update DB status to cancelled for {}: {}", r_.meeting_id, written.error().text());
  else if (!*written)
    CV_INFO(kLog, "Skipping update_process_cancelled for {} (attempt {} superseded at the DB fence)", r_.meeting_id,
            r_.attempt_id);
}

// Checks the text, reports chunking and truncation, splits off the title and stores the result.
// Text that proves unusable at any of these steps is passed to handle_summary_failure(), so an
// earlier summary can be restored.
void Run::complete(Generated g) {
  if (trim(g.markdown).empty()) return handle_summary_failure("Summary generation failed: No content was processed.", "no_content");
  if (!has_substantive_content(g.markdown)) {
    CV_WARN(kLog, "Summary for {} has no substantive content (headings/note only); marking failed", r_.meeting_id);
    return handle_summary_failure("Summary generation failed: no usable content", "no_content");
  }
  // Dropped chunks are the total less those processed: 5 in total with 4 processed reports 1. The
  // clamp to zero keeps a negative difference from turning into a huge unsigned count.
  if (g.chunks_total >= 2)
    track(kUsageChunked,
          summary_chunked_properties(r_.provider_name, r_.model_name, static_cast<std::uint64_t>(g.chunks_total),
                                     static_cast<std::uint64_t>(std::max<std::int64_t>(0, g.chunks_total - g.chunks_processed)),
                                     static_cast<std::uint64_t>(std::max<std::int64_t>(0, g.token_estimate))));
  if (g.truncated)
    track(kUsageTruncated,
          summary_truncated_properties(r_.provider_name, r_.model_name,
                                       static_cast<std::uint64_t>(std::max<std::int64_t>(0, g.token_estimate)),
                                       static_cast<std::uint64_t>(std::max<std::int64_t>(0, g.context_window)),
                                       kOutputBudget, g.chunks_total >= 2));
  CV_INFO(kLog, "Successfully processed {} chunks for meeting_id: {}. Duration: {:.2f}s", g.chunks_processed,
          r_.meeting_id, elapsed_);
  CV_DEBUG(kLog, "Final markdown generated: {} chars", g.markdown.size());

  // The heading becomes the title (written with the summary below) and leaves the body.
  std::optional<std::string> title = extract_title_from_markdown(g.markdown);
  // An empty heading counts as no title: the body is then left as it is and the meeting keeps its
  // name.
  if (title && title->empty()) title.reset();
  std::string markdown = std::move(g.markdown);
  if (title) {
    CV_INFO(kLog, "Stripping title from final_markdown");
    auto stripped = strip_summary_title(markdown);
    // A summary that was nothing but its title has no body left to store, so it fails rather than
    // being saved empty.
    if (!stripped) {
      CV_WARN(kLog, "Summary for {} is empty after title extraction; marking failed", r_.meeting_id);
      return handle_summary_failure(stripped.error().message, "no_content");
    }
    markdown = std::move(*stripped);
  }
  json value = build_summary_result(markdown, g.chunks_processed, g.chunks_total, g.truncated);

  // A cheap check before the transaction, for a run replaced while it was generating. A
  // replacement that slips in after it is caught by the attempt id inside the transaction.
  if (!c_.registry->is_summary_run_current(r_.meeting_id, registration_)) {
    CV_INFO(kLog, "Skipping update_process_completed for {} (registration #{} superseded)", r_.meeting_id,
            registration_);
    return;
  }
  // The completion write and the retitling form one change, fenced on the
  // attempt: a run that no longer owns the summary row renames nothing.
  std::optional<std::string> retitled;
  // True when the completion was committed, false when the attempt no longer owns the row, and an
  // error when the database failed.
  auto write = [&]() -> database::Result<bool> {
    CORVANE_TRY(tx, database::Transaction::begin(pool_));
    CORVANE_TRY(changed, summaries::update_process_completed(tx.conn(), r_.meeting_id, r_.attempt_id, value,
                                                             g.chunks_processed, elapsed_));
    if (!changed) {
      CORVANE_CHECK(tx.rollback());
      return false;
    }
    // Problems with the title are logged and do not leave the transaction, so the summary is still
    // committed. Only a default title is replaced; a name the user chose stays.
    if (title) {
      auto current = database::meetings::get_meeting_title(tx.conn(), r_.meeting_id);
      if (!current) {
        CV_ERROR(kLog, "Failed to get meeting title for {}: {}", r_.meeting_id, current.error().text());
      } else if (!*current) {
        CV_WARN(kLog, "Meeting not found when trying to update title for meeting_id: {}", r_.meeting_id);
      } else if (is_default_meeting_title(**current)) {
        // Logs the lengths of both titles and not their text, which may reveal what the meeting
        // was about.
        CV_INFO(kLog,
                "Updating meeting name from default title (old_title_chars={}) to AI-generated (new_title_chars={}) "
                "for meeting_id: {}",
                chars(**current), chars(*title), r_.meeting_id);
        auto renamed = database::meetings::update_meeting_title(tx.conn(), r_.meeting_id, *title);
        if (!renamed) CV_ERROR(kLog, "Failed to update meeting name for {}: {}", r_.meeting_id, renamed.error().text());
        else if (*renamed) retitled = title;
      } else {
        CV_INFO(kLog,
                "Preserving custom meeting title (old_title_chars={}, not updating to AI-generated "
                "new_title_chars={}) for meeting_id: {}",
                chars(**current), chars(*title), r_.meeting_id);
      }
    }
    CORVANE_CHECK(tx.commit());
    return true;
  };
  auto written = write();
  if (!written) {
    CV_ERROR(kLog, "Failed to save completed process for {}: {}", r_.meeting_id, written.error().text());
    // The failure path opens with its own fences, so a run superseded in the meantime still
    // changes nothing.
    return handle_summary_failure("failed to persist completed summary: " + written.error().text(), "persist_failed");
  }
  if (!*written) {
    CV_INFO(kLog, "Skipping update_process_completed for {} (attempt {} superseded at the DB fence)", r_.meeting_id,
            r_.attempt_id);
    return;
  }
  // Events follow the commit, so a listener that reads the database on receiving them finds the
  // new title and summary. The title goes first, ahead of the completion.
  if (retitled) emit(kEventTitleUpdated, {{"meetingId", r_.meeting_id}, {"title", *retitled}});
  CV_INFO(kLog, "Summary saved successfully for meeting_id: {}", r_.meeting_id);
  emit(kEventCompleted, {{"meetingId", r_.meeting_id}});
  track(kUsageResult, summary_result_properties("completed", r_.provider_name));
}

}  // namespace

// Ordinary failures are dealt with inside execute() and give an empty answer here; text comes back
// only for an exception. Without the catch, an exception leaving the thread function would
// terminate the process.
std::optional<std::string> SummaryService::Impl::run_caught(const std::shared_ptr<database::Pool>& pool,
                                                            const SummaryRunRequest& request) {
  try {
    Run(c, stopping, pool, request).execute();
    return std::nullopt;
  } catch (const std::exception& e) {
    // Its row stays for the start-up reconciliation (or the run's supervisor).
    CV_ERROR(kLog, "Summary run for meeting {} ended unexpectedly: {}", request.meeting_id, e.what());
    return std::string(e.what());
  } catch (...) {
    CV_ERROR(kLog, "Summary run for meeting {} ended unexpectedly", request.meeting_id);
    return std::string("unknown failure");
  }
}

SummaryService::SummaryService(Collaborators c) : impl_(std::make_unique<Impl>(std::move(c))) {}

// Repeating stop() does no harm: after an explicit call the list is empty and there is nothing
// left to join.
SummaryService::~SummaryService() { stop(); }

SummaryTaskRegistry& SummaryService::registry() const { return *impl_->c.registry; }

// Starts a run on its own thread, or answers false once the service has stopped. Holding mu
// throughout means stop() sees the new thread in the list or this call sees `stopped`; no thread
// can slip between.
bool SummaryService::start(std::shared_ptr<database::Pool> pool, SummaryRunRequest request) {
  std::lock_guard lk(impl_->mu);
  if (impl_->stopped) return false;
  // Finished threads are joined here, at the next start, so the list does not grow with each
  // summary.
  impl_->reap_locked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  ++impl_->live;
  // A raw pointer is enough because the destructor joins the listed threads through stop() before
  // the Impl is destroyed.
  Impl* impl = impl_.get();
  std::thread t([impl, done, pool = std::move(pool), request = std::move(request)] {
    auto crash = impl->run_caught(pool, request);
    // Called without mu and before the live count drops, so once wait_idle() reports idle, the
    // callbacks of those runs have returned. The argument is empty unless the run ended in an
    // exception.
    if (request.on_end) request.on_end(crash);
    std::lock_guard lk(impl->mu);
    done->store(true);
    --impl->live;
    impl->idle.notify_all();
  });
  impl_->threads.push_back({std::move(t), std::move(done)});
  return true;
}

// Runs on the caller's thread and returns when the run has ended. Such a run is not in the thread
// list or the live count, so stop() cancels it without waiting for it and wait_idle() does not see
// it.
void SummaryService::process_transcript_background(const std::shared_ptr<database::Pool>& pool, const SummaryRunRequest& request) {
  (void)impl_->run_caught(pool, request);
}

void SummaryService::stop() {
  std::list<Impl::Thread> threads;
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopped = true;
    // The list is taken out under the lock and joined without it, because each thread needs mu for
    // its last steps and would otherwise deadlock with the join.
    threads.swap(impl_->threads);
  }
  // The flag must be set before the cancel-all. A run registered earlier is cancelled through the
  // registry, and one that registers later reads the flag and cancels itself; in the other order a
  // run could miss both.
  impl_->stopping.store(true);
  impl_->c.registry->cancel_all_summaries();
  // Waits for each run to react to its token. A run's own thread, including its on_end callback,
  // must not call stop(), since a thread cannot join itself.
  for (auto& t : threads) t.thread.join();
}

// True once no started run is live, false if the limit passes first. It neither cancels runs nor
// blocks new ones, so a later start() can make the service busy again.
bool SummaryService::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lk(impl_->mu);
  return impl_->idle.wait_for(lk, limit, [&] { return impl_->live == 0; });
}

}  // namespace corvane::summary
