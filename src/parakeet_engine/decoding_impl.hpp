/*
 * Walks the encoder frames of one utterance, letting each step's scores choose both a token and
 * how far to move, until the frames run out, `abort` answers true or a step fails.
 */
#pragma once
// Template body of run_tdt_loop (included by decoding.hpp only).
#include <algorithm>

#include "core/log.hpp"

namespace corvane::parakeet_engine {

template <class E>
Result<TdtOutcome, E> run_tdt_loop(std::uint64_t frames, std::size_t vocab_size, std::int32_t blank_id,
                                   const std::function<bool()>& abort, const TdtStep<E>& step) {
  TdtOutcome out;
  std::uint64_t t = 0;
  std::uint32_t emitted = 0;
  while (t < frames) {
    if (abort && abort()) {
      // An abort is a normal return, not an error: the tokens emitted so far stay in `out`.
      out.aborted = true;
      return out;
    }
    auto logits = step.run(t, out.tokens);
    if (!logits) return std::move(logits).error();
    const std::span<const float> all(*logits);
    const std::size_t token_part = std::min(all.size(), vocab_size);
    const std::span<const float> durations =
        all.size() > vocab_size ? all.subspan(vocab_size) : std::span<const float>{};
    if (!durations.empty() && !out.wrote_duration_line) {
      CV_DEBUG("app_lib::parakeet_engine::model", "TDT decode: vocab={}, duration_bins={}", vocab_size,
               durations.size());
      out.wrote_duration_line = true;
    }
    const auto best = argmax_later_wins(all.first(token_part));
    const std::int32_t token = best ? static_cast<std::int32_t>(*best) : blank_id;
    // With five bins whose third scores highest, `jump` is 2 frames; fewer than two bins offer no
    // choice and give 0.
    const std::uint64_t jump = durations.size() > 1 ? *argmax_later_wins(durations) : 0;

    if (token != blank_id) {
      step.accept_state();
      out.tokens.push_back(EmittedToken{token, t});
      ++emitted;
      if (!durations.empty() && jump > 0) {
        t += jump;
        emitted = 0;
      } else if (emitted >= kMaxSymbolsPerFrame) {
        t += 1;
        emitted = 0;
      }
    } else {
      step.drop_state();
      // A blank moves at least one frame even when `jump` is 0; otherwise the loop could repeat
      // the same step without end.
      t += durations.empty() ? 1 : std::max<std::uint64_t>(jump, 1);
      emitted = 0;
    }
  }
  return out;
}

}  // namespace corvane::parakeet_engine
