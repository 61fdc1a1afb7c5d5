#pragma once
// What an OpenAI-compatible transcription service answers, and how the batch
// client reads it: the detailed ("verbose_json") and minimal ("json")
// transcription replies, the model list, the rule that picks speech-to-text
// model ids, and the interpretation of one HTTP exchange into a transcript
// or a TranscriptionError. Pure apart from log lines and telemetry records.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/transcription/engine.hpp"
#include "audio/transcription/errors.hpp"
#include "core/result.hpp"

namespace corvane::audio::transcription {

struct TranscriptionSegment {
  std::string text;
  double start = 0;  // seconds from the start of the submitted audio
  double end = 0;
  std::optional<double> avg_logprob;
  std::optional<double> compression_ratio;
  std::optional<double> no_speech_prob;
};

struct TranscriptionWord {
  std::string word;
  std::optional<double> start;
  std::optional<double> end;
};

struct VerboseTranscriptionResponse {
  std::string text;
  std::vector<TranscriptionSegment> segments;
  std::vector<TranscriptionWord> words;
  std::optional<std::string> language;
  std::optional<double> duration;
};

struct SimpleResponse {
  std::string text;
};

struct ModelsResponse {
  std::vector<std::string> ids;  // the `id` of each `data` entry, in reply order
};

// Each reads one complete JSON text with the record rules of core/records.hpp
// (duplicate keys, missing fields, wrong types and trailing text are errors);
// the error message is the reader's.
[[nodiscard]] Result<VerboseTranscriptionResponse> read_verbose_response(std::string_view text);
[[nodiscard]] Result<SimpleResponse> read_simple_response(std::string_view text);
[[nodiscard]] Result<ModelsResponse> read_models_response(std::string_view text);

// True when the id names a speech-to-text model (see reply.cpp for the rule).
bool is_transcription_model_id(std::string_view id);

// The first 200 characters of an error reply with URLs reduced to their
// log-safe form and keys and tokens masked: the only part of a reply body
// that reaches an error message or a log line.
std::string redacted_error_excerpt(std::string_view body);

// One exchange's status and body as a transcript: 429, 401 and other errors
// of 400 and above fail with fixed or redacted messages; a success body is
// read as the detailed reply, else the minimal one, else plain text. Blank
// and HTML bodies fail, and so do bodies that are not UTF-8 and JSON that is
// neither reply (cut short, or another object): the request failed, its
// audio is untranscribed. Errors are always EngineFailed.
[[nodiscard]] TxResult<EngineTranscript> parse_transcription_response(long status, std::string_view body);

}  // namespace corvane::audio::transcription
