#pragma once
// Word timings of the Whisper engine: which attention heads follow the audio
// (chosen from the model's name, then checked against the model's own
// decoder), the timed tokens of a segment turned into
// words, the word list brought back in line with the cleaned text, and the
// logits rule that keeps the decoder from very early timestamps. Pure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/records.hpp"

namespace corvane::whisper_engine {

// whisper.cpp's alignment-head presets (in the library's order).
enum class DtwPreset { TinyEn, Tiny, BaseEn, Base, SmallEn, Small, MediumEn, Medium, LargeV1, LargeV2, LargeV3 };
std::string_view to_string(DtwPreset p);

struct AlignmentHead {
  std::int32_t text_layer = 0;
  std::int32_t head = 0;
  bool operator==(const AlignmentHead&) const = default;
};

// A preset, or custom heads. No DTW is an absent optional.
using DtwMode = std::variant<DtwPreset, std::vector<AlignmentHead>>;
// "Preset(Tiny)" / "CustomHeads([(2, 4), ...])" for log lines.
std::string debug_text(const DtwMode& mode);

// The six heads of large-v3-turbo models.
const std::vector<AlignmentHead>& large_v3_turbo_heads();

// By lower-cased name: "distil" has none, "large-v3-turbo" the custom heads,
// otherwise the preset of dtw_preset_for_model.
std::optional<DtwMode> dtw_mode_for_model(std::string_view model_name);
std::optional<DtwPreset> dtw_preset_for_model(std::string_view model_name);

// The text decoder of a model file, as its header declares it.
struct TextDecoderShape {
  std::int32_t layers = 0;
  std::int32_t heads = 0;
};
// Why `mode`'s heads cannot be used on a decoder of `shape` (a sentence for
// the log), or nothing when they fit. A preset fits a decoder with at least
// the layers and heads of the model it was found in; custom heads fit when
// every one names an existing layer and head. whisper.cpp indexes the heads
// without checking: a mode that does not fit must never reach it.
std::optional<std::string> dtw_mode_misfit(const DtwMode& mode, const TextDecoderShape& shape);

// One decoded token as whisper.cpp reports it (times in units of 10 ms;
// t_dtw negative when DTW gave no time).
struct TimedToken {
  std::int32_t id = 0;
  std::int64_t t0 = 0;
  std::int64_t t_dtw = -1;
};

// Words from the timed tokens and their texts (the shorter list decides how
// many are used). Tokens at or above `eot_id` and "<|...|>" texts are
// skipped; a token without a DTW time falls back to t0 and is counted in one
// Warning for the call. New entries carry no confidence.
std::vector<WordTiming> build_word_timings(const std::vector<TimedToken>& tokens,
                                           const std::vector<std::string>& texts, std::int32_t eot_id);

// Makes the word list match the cleaned text's word count: equal counts
// unchanged; no words left drops all; more words renames the entries and
// pads with zero-length placeholders at the last end time; fewer words keeps
// the first entries. Each repair logs a "FIX-PK2" Warning.
std::vector<WordTiming> reconcile_word_timings(std::vector<WordTiming> timings, std::string_view cleaned_text);

// The first timestamp token is b: the logits of b+1 .. b+7 (below n_vocab)
// become minus infinity, so the decoder cannot place a timestamp at
// 0.02-0.14 s. Nothing happens without logits, with n_vocab < 1 or b < 0.
void suppress_early_timestamp_logits(float* logits, std::int32_t n_vocab, std::int32_t token_beg);

}  // namespace corvane::whisper_engine
