/*
 * Carries one transcript through up to three stages of model calls and returns the report or a
 * classified error. run() sends a short transcript straight to final_report(); a longer one first
 * passes chunk_stage() and, when more than one partial summary survives, merge_stage(). Each path
 * leaves its text in source_, which final_report() wraps in the template prompts. The stages share
 * out_, whose truncated flag stays set once raised. chunk_stage() and merge_stage() return an
 * error to end the run and nullopt to go on.
 */
#include "summary/processor.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "summary/chunking.hpp"
#include "summary/prompts.hpp"
#include "summary/templates/store.hpp"

namespace corvane::summary {

namespace {

constexpr const char* kLog = "app_lib::summary::processor";
// Counts the first call too, so a failing call is repeated at most twice.
constexpr int kMaxAttempts = 3;
constexpr std::chrono::milliseconds kFirstBackoff{400};
constexpr std::uint64_t kChunkHeadroom = 300;   // tokens kept free below the threshold per chunk
constexpr std::uint64_t kMergeHeadroom = 200;   // tokens kept free below the threshold per merge batch
// Floor for chunk and merge budgets, so that a small or zero threshold still leaves room for text.
// It wins even over a threshold that is itself lower than 512.
constexpr std::uint64_t kMinBudget = 512;
constexpr std::uint64_t kChunkOverlap = 100;
constexpr std::uint32_t kOllamaPromptReserve = 6144;
constexpr std::string_view kMergeSeparator = "\n---\n";
constexpr const char* kCancelled = "Summary generation was cancelled";

using Outcome = corvane::Result<SummaryRunOutput, SummaryRunError>;

SummaryRunError cancelled_run() { return {kCancelled, "other"}; }

// Subtraction that stops at zero. The operands are unsigned, so a plain 200 - 300 would wrap to a
// huge budget.
std::uint64_t below(std::uint64_t value, std::uint64_t minus) { return value > minus ? value - minus : 0; }

bool never_retried(std::uint16_t status) {
  return status == 400 || status == 401 || status == 403 || status == 404 || status == 422;
}

// The end of a call under the retry policy.
struct Attempted {
  // with_retry() sets exactly one of the three outcomes. generate_with_retry() and chunk_stage()
  // depend on this: they dereference error once reply and cancelled are ruled out.
  std::optional<LLMReply> reply;
  std::optional<LLMClientError> error;  // the final failure
  bool cancelled = false;               // noticed between attempts
};

// Good for a single run, since nothing resets the collected summaries or the output. It keeps
// references to the request and the context, so both must outlive it.
class Runner {
 public:
  Runner(const ProcessorRequest& req, const ProcessorContext& ctx) : req_(req), ctx_(ctx) {}

  Outcome run();

 private:
  bool is_cancelled() const { return ctx_.cancel && ctx_.cancel->cancelled(); }

  // Waits out a back-off; false when the token fired during it.
  bool back_off(std::chrono::milliseconds delay) const {
    if (ctx_.cancel) return !ctx_.cancel->wait_for(delay);
    std::this_thread::sleep_for(delay);
    return true;
  }

  // `describe(attempt, delay, error)` words the warning before a retry.
  template <class Describe>
  Attempted with_retry(const std::string& system, const std::string& user, Describe describe) const {
    // The context is const and shared by the whole run, so each call works on its own copy of the
    // base settings. A context window of 0 is sent as absent.
    ChatCall call = ctx_.base;
    call.system_prompt = system;
    call.user_prompt = user;
    call.context_window = context_window_ ? std::optional<std::uint32_t>(context_window_) : std::nullopt;
    call.cancel = ctx_.cancel;
    for (int attempt = 0;; ++attempt) {
      auto r = ctx_.call(call);
      if (r) return {std::move(*r), std::nullopt, false};
      // Tested before the error is looked at: a call that failed while the token was fired counts
      // as cancelled and is neither retried nor reported as a provider failure. A reply that did
      // arrive is kept, whatever the token says.
      if (is_cancelled()) return {std::nullopt, std::nullopt, true};
      const LLMClientError& e = r.error();
      // The status list applies to Api errors alone; failures of other kinds use up their
      // attempts. Since attempt starts at 0, the third failure has attempt + 1 == 3 and returns
      // here without another wait.
      if ((e.kind == LLMClientError::Kind::Api && never_retried(e.status)) || attempt + 1 >= kMaxAttempts)
        return {std::nullopt, e, false};
      // Doubles per failure: attempt 0 waits 400 * 1 = 400 ms, attempt 1 waits 400 * 2 = 800 ms.
      const auto delay = kFirstBackoff * (1 << attempt);
      CV_WARN(kLog, "{}", describe(attempt + 1, delay, e.display()));
      if (!back_off(delay)) return {std::nullopt, std::nullopt, true};
    }
  }

  // The merge and final-report calls: any failure ends the run.
  std::variant<LLMReply, SummaryRunError> generate_with_retry(const std::string& system, const std::string& user) const {
    auto a = with_retry(system, user, [](int attempt, std::chrono::milliseconds delay, const std::string& error) {
      return fmt::format("Summary call failed (attempt {} of {}), retrying in {}ms: {}", attempt, kMaxAttempts,
                         delay.count(), error);
    });
    if (a.reply) return std::move(*a.reply);
    if (a.cancelled) return classify_llm_error(LLMClientError::cancelled());
    return classify_llm_error(*a.error);
  }

  std::optional<SummaryRunError> chunk_stage();
  std::optional<SummaryRunError> merge_stage();
  Outcome final_report();

  const ProcessorRequest& req_;
  const ProcessorContext& ctx_;
  std::uint32_t context_window_ = 0;
  SummaryRunOutput out_;
  std::vector<std::string> chunk_summaries_;
  std::optional<std::string> partial_note_;
  std::string source_;  // what the final report summarises
};

Outcome Runner::run() {
  CV_INFO(kLog, "Generating summary in language: {}", req_.language);
  if (is_cancelled()) return cancelled_run();
  CV_INFO(kLog, "Starting summary generation with provider: {}, model: {}", variant_name(ctx_.base.provider),
          ctx_.base.model);
  out_.token_estimate = estimate_tokens(req_.transcript);
  CV_INFO(kLog, "Transcript length: {} tokens", out_.token_estimate);
  if (ctx_.base.provider == LLMProvider::Ollama) {
    // Uses the low 32 bits of the threshold and adds in 64 bits, so the sum cannot wrap before it
    // is capped to the 32-bit maximum. A threshold of 4000 gives a window of 4000 + 6144 = 10144.
    const std::uint64_t low = req_.token_threshold & 0xFFFFFFFFu;
    context_window_ = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(low + kOllamaPromptReserve, std::numeric_limits<std::uint32_t>::max()));
  }
  out_.context_window = context_window_;
  // Strictly less: an estimate equal to the threshold is already chunked, and a threshold of 0
  // chunks every transcript.
  if (out_.token_estimate < req_.token_threshold) {
    CV_INFO(kLog, "Using single-pass summarization (tokens: {}, threshold: {})", out_.token_estimate,
            req_.token_threshold);
    source_ = req_.transcript;
  } else {
    CV_INFO(kLog, "Using multi-level summarization (tokens: {} exceeds threshold: {})", out_.token_estimate,
            req_.token_threshold);
    if (auto e = chunk_stage()) return *e;
    // One partial summary needs no merging and saves a model call. This happens with a single
    // chunk, or when all the others were dropped.
    if (chunk_summaries_.size() == 1) source_ = chunk_summaries_.front();
    else if (auto e = merge_stage()) return *e;
  }
  return final_report();
}

std::optional<SummaryRunError> Runner::chunk_stage() {
  // A threshold of 4000 gives chunks of 3700 tokens; one of 700 would give 400 and is lifted to
  // 512.
  const std::uint64_t chunk_size = std::max(below(req_.token_threshold, kChunkHeadroom), kMinBudget);
  auto chunks = chunk_text(req_.transcript, chunk_size, kChunkOverlap);
  const std::uint64_t n = chunks.size();
  CV_INFO(kLog, "Split transcript into {} chunks", n);
  const StagePrompts prompts = chunk_stage_prompts(req_.language);
  // A failed chunk does not end the run, so its error is only remembered. It matters if no chunk
  // succeeds at all.
  std::optional<LLMClientError> last_error;
  for (std::uint64_t i = 1; i <= n; ++i) {
    // with_retry() looks at the token only after a failure, so without this check a run of
    // successful calls would go on after cancellation.
    if (is_cancelled()) {
      CV_INFO(kLog, "Summary generation cancelled during chunk {}/{}", i, n);
      return cancelled_run();
    }
    CV_INFO(kLog, "Processing chunk {}/{}", i, n);
    auto a = with_retry(prompts.system, fill_prompt(prompts.user_template, chunks[i - 1]),
                        [i, n](int attempt, std::chrono::milliseconds delay, const std::string& error) {
                          return fmt::format("Chunk {}/{} failed (attempt {} of {}), retrying in {}ms: {}", i, n,
                                             attempt, kMaxAttempts, delay.count(), error);
                        });
    if (a.cancelled) return cancelled_run();
    if (a.reply) {
      out_.truncated = out_.truncated || a.reply->truncated;
      chunk_summaries_.push_back(std::move(a.reply->text));
      CV_INFO(kLog, "Chunk {}/{} processed successfully", i, n);
    } else {
      CV_ERROR(kLog, "Failed processing chunk {}/{} after {} attempts, dropping this slice: {}", i, n, kMaxAttempts,
               a.error->display());
      last_error = std::move(a.error);
    }
    // Dropped chunks are reported too, so progress reaches n of n even in a partial run.
    if (ctx_.progress) ctx_.progress(i, n);
  }
  const std::uint64_t s = chunk_summaries_.size();
  // When every chunk failed, the last failure gives the reason, so a rejected key shows up as
  // "auth_rejected". The generic "all_chunks_failed" is left for a transcript that produced no
  // chunks.
  if (s == 0) {
    if (last_error) return classify_llm_error(*last_error);
    return SummaryRunError{"Multi-level summarization failed: No chunks were processed successfully.",
                           "all_chunks_failed"};
  }
  out_.chunks_processed = s;
  out_.chunks_total = n;
  // With 4 of 5 chunks done the note reads "summarized 4 of 5 sections". It is held back until
  // final_report() has cleaned the model's text, so it never enters a prompt.
  if (s < n) {
    partial_note_ = fmt::format(
        "\n\n> _Note: summarized {} of {} sections; some content may be missing due to a transient error._", s, n);
    CV_WARN(kLog, "Partial summary: only {} of {} chunks succeeded; appending a partial marker", s, n);
  }
  CV_INFO(kLog, "Successfully processed {} out of {} chunks", s, n);
  return std::nullopt;
}

std::optional<SummaryRunError> Runner::merge_stage() {
  CV_INFO(kLog, "Combining {} chunk summaries into cohesive summary", chunk_summaries_.size());
  const StagePrompts prompts = merge_stage_prompts(req_.language);
  const std::uint64_t budget = std::max(below(req_.token_threshold, kMergeHeadroom), kMinBudget);
  std::vector<std::string> level = chunk_summaries_;
  std::string input;
  // Each round replaces the list with one reply per batch. A round runs only if there are fewer
  // batches than summaries, so the list shrinks every time and the loop ends: 9 summaries in 3
  // batches become 3 summaries, then perhaps one batch.
  for (;;) {
    auto batches = pack_summary_batches(level, budget, kMergeSeparator);
    if (batches.size() < 2) {
      input = batches.empty() ? std::string() : batches.front();
      break;
    }
    // Another round would not shorten the list, so all summaries are joined for one last call even
    // if they exceed the budget.
    if (batches.size() >= level.size()) {  // packing merged nothing
      for (std::size_t i = 0; i < level.size(); ++i) input += (i ? std::string(kMergeSeparator) : "") + level[i];
      break;
    }
    CV_INFO(kLog, "Combine level: reducing {} summaries into {} batches", level.size(), batches.size());
    std::vector<std::string> next;
    for (const auto& batch : batches) {
      auto r = generate_with_retry(prompts.system, fill_prompt(prompts.user_template, batch));
      if (auto* e = std::get_if<SummaryRunError>(&r)) return *e;
      auto& reply = std::get<LLMReply>(r);
      out_.truncated = out_.truncated || reply.truncated;
      next.push_back(std::move(reply.text));
    }
    level = std::move(next);
  }
  // Measured before the call because an oversized input may not be read in full; the output is
  // then marked truncated even if the reply itself is not.
  const bool over_budget = estimate_tokens(input) > budget;
  auto r = generate_with_retry(prompts.system, fill_prompt(prompts.user_template, input));
  if (auto* e = std::get_if<SummaryRunError>(&r)) return *e;
  auto& reply = std::get<LLMReply>(r);
  out_.truncated = out_.truncated || reply.truncated || over_budget;
  source_ = std::move(reply.text);
  return std::nullopt;
}

Outcome Runner::final_report() {
  CV_INFO(kLog, "Generating final markdown report with template: {}", req_.template_id);
  if (!ctx_.templates) return SummaryRunError{"Failed to load template '" + req_.template_id + "': no template store", "other"};
  auto t = ctx_.templates->load_template(req_.template_id);
  if (!t) return SummaryRunError{"Failed to load template '" + req_.template_id + "': " + t.error().message, "other"};
  const std::string system = final_system_prompt(*t, req_.language);
  // Speaker labels come from the original transcript, not from source_, because after chunking
  // source_ holds model-written summaries without the timestamped lines.
  const std::string user = final_user_prompt(
      meeting_metadata_block(req_.meeting_date, collect_speaker_labels(req_.transcript)), source_, req_.custom_prompt);
  if (is_cancelled()) {
    CV_INFO(kLog, "Summary generation cancelled before final summary");
    return cancelled_run();
  }
  auto r = generate_with_retry(system, user);
  if (auto* e = std::get_if<SummaryRunError>(&r)) return *e;
  auto& reply = std::get<LLMReply>(r);
  out_.truncated = out_.truncated || reply.truncated;
  // Cleaning comes first and the note is added last, so a reply with no content fails instead of
  // yielding a report made of the note alone.
  auto text = finalize_summary_text(clean_llm_output(reply.text), partial_note_);
  if (!text) return SummaryRunError{text.error().message, "other"};
  out_.markdown = std::move(*text);
  CV_INFO(kLog, "Summary generation completed successfully");
  return out_;
}

}  // namespace

SummaryRunError classify_llm_error(const LLMClientError& e) {
  switch (e.kind) {
    case LLMClientError::Kind::Cancelled: return {e.display(), "cancelled"};
    case LLMClientError::Kind::Other: return {e.display(), "other"};
    case LLMClientError::Kind::Api: break;
  }
  // Only Api errors get here. A status outside the groups below, such as 408, stays "other".
  std::string reason = "other";
  if (e.status == 401 || e.status == 403) reason = "auth_rejected";
  else if (e.status == 429) reason = "rate_limited";
  else if (e.status == 400 || e.status == 404 || e.status == 422) reason = "bad_request";
  else if (e.status >= 500 && e.status <= 599) reason = "provider_5xx";
  return {e.display(), reason};
}

corvane::Result<SummaryRunOutput, SummaryRunError> generate_meeting_summary(const ProcessorRequest& request,
                                                                           const ProcessorContext& context) {
  return Runner(request, context).run();
}

}  // namespace corvane::summary
