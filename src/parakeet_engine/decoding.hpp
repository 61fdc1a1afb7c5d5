#pragma once
// The greedy token-and-duration (TDT) loop of one utterance, apart from the
// networks: a step function stands for the decoder-joint run, so the loop's
// rules (durations, the cap of symbols per frame, the state carry, the abort
// check before every run) are one piece of code that the model and the tests
// drive alike. Runs on the caller's thread; keeps nothing between calls.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "parakeet_engine/transcript.hpp"

namespace corvane::parakeet_engine {

// Ten non-blank tokens in a row on one frame force the move to the next.
inline constexpr std::uint32_t kMaxSymbolsPerFrame = 10;

// Index of the largest value: a later value wins unless the best so far is
// strictly greater (ties go to the later index; a NaN candidate takes the
// place of the best). Empty input: none.
std::optional<std::size_t> argmax_later_wins(std::span<const float> values);

// What the loop asks of the network, for one step on frame `frame` with the
// tokens emitted so far. `Logits` are the step's flat scores; `accept_state`
// makes the state the step produced current (called only for a non-blank
// token). An error ends the loop with that error.
template <class E>
struct TdtStep {
  std::function<Result<std::vector<float>, E>(std::uint64_t frame, const std::vector<EmittedToken>& tokens)> run;
  std::function<void()> accept_state;
  std::function<void()> drop_state;
};

struct TdtOutcome {
  std::vector<EmittedToken> tokens;
  bool aborted = false;
  bool wrote_duration_line = false;
};

// Runs the loop over `frames` encoder frames. `vocab_size` splits the logits
// into token scores and duration bins; `abort` is asked before every run.
template <class E>
Result<TdtOutcome, E> run_tdt_loop(std::uint64_t frames, std::size_t vocab_size, std::int32_t blank_id,
                                   const std::function<bool()>& abort, const TdtStep<E>& step);

}  // namespace corvane::parakeet_engine

#include "parakeet_engine/decoding_impl.hpp"
