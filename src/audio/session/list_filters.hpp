#pragma once
// Filters of the provider model lists: only chat models stay in the lists the
// settings fetch from Groq and OpenAI. Both compare on the model id
// lower-cased in full Unicode; plain, case-sensitive containment and prefix
// tests on that text.
#include <string_view>

namespace corvane::audio::session {

// False when the id contains "whisper", "embed", "guard" or "tool-use".
bool is_groq_chat_model(std::string_view model_id);
// True when the id starts with "gpt-", "o1-", "o3-", "o4-" or "chatgpt-" and
// contains none of "embedding", "tts", "whisper", "dall-e", "babbage",
// "davinci", "instruct", "realtime", "audio".
bool is_openai_chat_model(std::string_view model_id);

}  // namespace corvane::audio::session
