/*
 * Generates text on the CPU with llama.cpp, one request at a time, and keeps the model and context
 * for the next request. A call to generate() loads the model, readies the context, tokenizes the
 * prompt, decodes it in batches, then samples and decodes one token per round. That order is
 * fixed: the context is built from the model, and sampling reads the logits of the latest decode.
 * Engine's constructor and destructor bracket all this with the start and end of the llama.cpp
 * backend.
 */
#include "summary/llm/helper/engine.hpp"

#include <ggml-backend.h>
#include <llama.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace corvane::summary::llm::helper {

namespace {

using Clock = std::chrono::steady_clock;

// Prompt tokens decoded per call; the context's batch size.
constexpr std::uint32_t kPromptBatch = 512;
// Caps only the default count; a positive count given to the constructor is used as it is.
constexpr int kMaxThreads = 8;
// A fixed seed: the same request gives the same answer (tests, benchmarks).
constexpr std::uint32_t kSeed = 0x5EED;

// llama.cpp's own messages: only errors, on standard error (the program
// inherits the engine's standard error; its protocol is on standard output).
void log_errors_only(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

// Owns the raw llama.cpp handles. A null ctx goes with n_ctx 0, and a null model with an empty
// model_path; load() and ensure_context() rely on these pairs to decide what can be reused.
struct Engine::Impl {
  int threads = 1;
  llama_model* model = nullptr;
  llama_context* ctx = nullptr;
  std::string model_path;
  std::uint32_t n_ctx = 0;

  ~Impl() { unload(); }

  void free_context() {
    if (ctx) llama_free(ctx);
    ctx = nullptr;
    n_ctx = 0;
  }
  void unload() {
    // The context refers to the model, so it has to be freed first.
    free_context();
    if (model) llama_model_free(model);
    model = nullptr;
    model_path.clear();
  }

  Status load(const std::string& path) {
    if (model && path == model_path) return ok_status();
    // Freeing the old model before reading the new one avoids holding both in memory. If the load
    // then fails, nothing is loaded and the next request starts afresh.
    unload();
    auto mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    model = llama_model_load_from_file(path.c_str(), mp);
    if (!model) return Error::failed("Failed to load model: " + path);
    model_path = path;
    return ok_status();
  }

  // Needs a loaded model. A wanted size of 0 stands for the context length the model was trained
  // with.
  Status ensure_context(std::uint32_t wanted) {
    if (wanted == 0) wanted = static_cast<std::uint32_t>(std::max(llama_model_n_ctx_train(model), 1));
    if (ctx && n_ctx == wanted) {
      // A reused context still holds the previous prompt and answer; without clearing, the new
      // prompt would be decoded as their continuation.
      llama_memory_clear(llama_get_memory(ctx), true);
      return ok_status();
    }
    free_context();
    auto cp = llama_context_default_params();
    cp.n_ctx = wanted;
    // A 4096-token context gets batches of 512, a 256-token one batches of 256.
    cp.n_batch = std::min(wanted, kPromptBatch);
    cp.n_ubatch = cp.n_batch;
    cp.n_threads = threads;
    cp.n_threads_batch = threads;
    cp.no_perf = true;
    ctx = llama_init_from_model(model, cp);
    if (!ctx) return Error::failed("Failed to create a context of " + std::to_string(wanted) + " tokens");
    // Takes the size llama.cpp reports, because generate() checks its lengths against this value.
    n_ctx = llama_n_ctx(ctx);
    return ok_status();
  }
};

Engine::Engine(int threads) : impl_(std::make_unique<Impl>()) {
  llama_log_set(log_errors_only, nullptr);
  llama_backend_init();
  // The CPU code lives in separately loaded modules.
  ggml_backend_load_all();
  // Half the cores by default: the engine runs beside a recording, at a lower priority.
  if (threads <= 0) threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, kMaxThreads);
  impl_->threads = threads;
}

Engine::~Engine() {
  // The model and context must be gone before the backend shuts down; left to the member's own
  // destruction, they would be freed after it.
  impl_.reset();
  llama_backend_free();
}

Result<std::string> Engine::generate(const GenerateParams& p, GenerateStats* stats,
                                     const std::function<bool()>& abort) {
  if (!p.model_path || p.model_path->empty()) return Error::invalid("model_path is required");
  CORVANE_CHECK(impl_->load(*p.model_path));
  CORVANE_CHECK(impl_->ensure_context(p.context_size.value_or(0)));
  llama_context* ctx = impl_->ctx;
  const llama_vocab* vocab = llama_model_get_vocab(impl_->model);

  const auto prompt_len = static_cast<std::int32_t>(p.prompt.size());
  // With no output buffer llama_tokenize returns the needed count negated, so -12 becomes 12 here.
  // The second call fills the vector and must give that same count.
  std::int32_t n = -llama_tokenize(vocab, p.prompt.data(), prompt_len, nullptr, 0, true, true);
  std::vector<llama_token> tokens(static_cast<std::size_t>(std::max(n, 0)));
  if (n <= 0 || llama_tokenize(vocab, p.prompt.data(), prompt_len, tokens.data(), n, true, true) != n)
    return Error::invalid("The prompt could not be tokenized");
  // The >= keeps room for at least one new token: with a context of 4096, a prompt of 4095 tokens
  // passes and one of 4096 is refused.
  if (static_cast<std::uint32_t>(n) >= impl_->n_ctx)
    return Error::invalid("Prompt is too long: " + std::to_string(n) + " tokens for a context of " +
                          std::to_string(impl_->n_ctx));

  const auto started = Clock::now();
  // A prompt of 1200 tokens goes in as 512, 512 and 176. Abort is asked after each batch, so a
  // long prompt can be cancelled midway.
  for (std::int32_t at = 0; at < n; at += static_cast<std::int32_t>(kPromptBatch)) {
    const std::int32_t count = std::min<std::int32_t>(static_cast<std::int32_t>(kPromptBatch), n - at);
    if (llama_decode(ctx, llama_batch_get_one(tokens.data() + at, count)) != 0)
      return Error::failed("Failed to evaluate the prompt");
    if (abort && abort()) return Error::cancelled("Generation aborted");
  }
  const double prompt_seconds = seconds_since(started);

  // Penalties first, then the truncations, then temperature and the draw
  // (greedy at temperature 0).
  llama_sampler* chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
  // Negative values become 0, which turns the penalties off.
  const std::int32_t last_n = std::max(p.penalty_last_n.value_or(64), 0);
  const float repeat = p.repeat_penalty.value_or(1.0f);
  const float presence = p.presence_penalty.value_or(0.0f);
  if (last_n != 0 && (repeat != 1.0f || presence != 0.0f))
    llama_sampler_chain_add(chain, llama_sampler_init_penalties(llama_vocab_n_tokens(vocab), last_n, repeat, 0.0f, presence));
  const float temperature = p.temperature.value_or(0.8f);
  if (temperature <= 0.0f) {
    llama_sampler_chain_add(chain, llama_sampler_init_greedy());
  } else {
    llama_sampler_chain_add(chain, llama_sampler_init_top_k(std::max(p.top_k.value_or(40), 1)));
    llama_sampler_chain_add(chain, llama_sampler_init_top_p(p.top_p.value_or(0.95f), 1));
    llama_sampler_chain_add(chain, llama_sampler_init_temp(temperature));
    llama_sampler_chain_add(chain, llama_sampler_init_dist(kSeed));
  }

  std::string out;
  const std::int32_t max_tokens = p.max_tokens.value_or(kDefaultMaxTokens);
  std::int32_t produced = 0;
  // Failures inside the loop are stored here and break out, so that the sampler chain is freed on
  // every path.
  Status failure = ok_status();
  const auto gen_started = Clock::now();
  const std::vector<std::string> no_stops;
  const auto& stops = p.stop_tokens ? *p.stop_tokens : no_stops;
  char piece[256];
  // Ends at the token limit or when prompt and answer fill the context, whichever comes first. A
  // limit of 0 or less gives an empty answer.
  while (produced < max_tokens && static_cast<std::uint32_t>(n + produced) < impl_->n_ctx) {
    // Index -1 selects the logits of the last decoded token: the prompt's end in the first round,
    // the previous answer token after that.
    llama_token t = llama_sampler_sample(chain, ctx, -1);
    if (llama_vocab_is_eog(vocab, t)) break;
    ++produced;
    const int len = llama_token_to_piece(vocab, t, piece, sizeof piece, 0, false);
    const std::size_t before = out.size();
    if (len > 0) out.append(piece, static_cast<std::size_t>(len));
    // A stop string ends the answer and is not part of it.
    bool stopped = false;
    for (const auto& stop : stops) {
      if (stop.empty()) continue;
      // A stop string may span several tokens, so the search starts at the earliest place where a
      // match would include a new byte. With 10 bytes before and a stop of 4, that is 7; bytes 7
      // to 10 include the new byte 10.
      const std::size_t from = before >= stop.size() ? before - stop.size() + 1 : 0;
      if (auto at = out.find(stop, from); at != std::string::npos) {
        out.resize(at);
        stopped = true;
        break;
      }
    }
    if (stopped) break;
    // Asked after the stop check, so an answer that has just ended is returned rather than
    // cancelled.
    if (abort && abort()) {
      failure = Error::cancelled("Generation aborted");
      break;
    }
    if (llama_decode(ctx, llama_batch_get_one(&t, 1)) != 0) {
      failure = Error::failed("Failed to decode a generated token");
      break;
    }
  }
  llama_sampler_free(chain);
  // Text produced before a failure or an abort is dropped, and stats stays untouched.
  if (!failure) return failure.error();
  if (stats) {
    stats->prompt_tokens = n;
    stats->generated_tokens = produced;
    stats->prompt_seconds = prompt_seconds;
    stats->generate_seconds = seconds_since(gen_started);
  }
  return out;
}

}  // namespace corvane::summary::llm::helper
