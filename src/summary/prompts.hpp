#pragma once
// Every text the summary processor sends to a model, and the cleaning of
// the model's final reply. The wording, the line order and the tags that
// fence data are part of the program's behaviour: tagged data (transcript
// chunks, summaries, metadata, the user's context) is declared data, not
// instructions. Pure; safe on any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "summary/templates/types.hpp"

namespace corvane::summary {

// The marker a user-prompt template holds where the data goes.
inline constexpr std::string_view kPromptMarker = "{}";

// "auto" and "auto-translate": none; an ISO 639-1 code: its English name
// (de: German); anything else: the value itself.
std::optional<std::string> language_display_name(std::string_view language);
// The language block of the final report's system prompt (empty for
// "auto-translate").
std::string language_instruction(std::string_view language);

// A system prompt and a user-prompt template holding kPromptMarker.
struct StagePrompts {
  std::string system;
  std::string user_template;
};
StagePrompts chunk_stage_prompts(std::string_view language);
StagePrompts merge_stage_prompts(std::string_view language);
// The template with every marker replaced by `data`.
std::string fill_prompt(std::string_view user_template, std::string_view data);

// The markdown skeleton the model fills in: "# <Add Title here>", then one
// "## " heading per section.
std::string render_summary_skeleton(const templates::Template& t);
// One instruction line per section (with its item format), after the line
// about the main title.
std::string render_section_instructions(const templates::Template& t);

// The final report's system prompt.
std::string final_system_prompt(const templates::Template& t, std::string_view language);
// "<meeting_metadata>" block with the date (or that none was recorded) and
// the participant labels.
std::string meeting_metadata_block(const std::optional<std::string>& meeting_date,
                                   const std::vector<std::string>& speaker_labels);
// The final report's user prompt: metadata, the source text and the user's
// context when there is one.
std::string final_user_prompt(std::string_view metadata_block, std::string_view source,
                              std::string_view custom_prompt);

// The distinct labels of lines such as "[12:05 Alice] ..." in order of first
// appearance (control characters and angle brackets dropped, at most 48
// characters, trimmed).
std::vector<std::string> collect_speaker_labels(std::string_view transcript);

// The reply without <think>/<thinking> blocks, trimmed, and without one
// enclosing ```markdown or ``` fence.
std::string clean_llm_output(std::string_view reply);
// The text with the note appended, or "Summary generation produced no
// content" when the text is blank.
[[nodiscard]] Result<std::string> finalize_summary_text(std::string_view text, const std::optional<std::string>& note);

}  // namespace corvane::summary
