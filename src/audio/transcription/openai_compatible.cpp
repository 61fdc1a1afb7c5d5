/*
 * Turns a segment of float samples into a WAV upload, posts it to the transcription endpoint and
 * hands the answer to the reply parser. Two things learned from earlier calls shape each request:
 * the response format recorded for the model and the tail of the last accepted text, both kept in
 * State under separate locks. A provider comes from create, which settles endpoint, key and HTTP
 * client before the object exists. Listing the models is a separate function that uses none of
 * this state.
 */
#include "audio/transcription/openai_compatible.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "audio/transcription/reply.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/texts.hpp"
#include "core/unicode_text.hpp"

namespace corvane::audio::transcription {

namespace {

constexpr const char* kTarget = "app_lib::audio::transcription::batch::openai_compatible";
constexpr std::string_view kTranscriptionsPath = "/v1/audio/transcriptions";
constexpr std::string_view kModelsPath = "/v1/models";
constexpr std::string_view kVerboseFormat = "verbose_json";
constexpr std::string_view kJsonFormat = "json";
constexpr std::uint32_t kSubmittedRate = 16000;
constexpr std::string_view kTimedOut = "Request timed out. The API server may be overloaded.";

// An HTTP library error text as it may enter a message: URLs reduced, keys masked.
std::string redacted(std::string_view error) { return redact_secrets(redact_urls(error)); }

std::string describe_request_error(std::string_view message, std::string_view error) {
  return std::string(message) + ": " + redacted(error);
}

// Writes the lowest byte first whatever the host's byte order, as WAV requires: 16000 (0x3E80)
// becomes 80 3E 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

}  // namespace

// Each lock is held only to copy or replace a value, never while a request is in flight, so a slow
// server does not block append_prompt_context.
struct OpenAiCompatibleProvider::State {
  std::mutex prompt_mu;
  std::optional<std::string> prompt_chain;  // guarded by prompt_mu
  std::mutex formats_mu;
  std::map<std::string, std::string> response_formats;  // model -> format; guarded by formats_mu
};

std::vector<std::int16_t> float_to_pcm16(std::span<const float> samples) {
  std::vector<std::int16_t> out;
  out.reserve(samples.size());
  for (float s : samples) {
    // NaN must be caught before the clamp: std::clamp would not bring it into range, and
    // converting it to an integer is undefined.
    if (std::isnan(s)) {
      out.push_back(0);
      continue;
    }
    // For example 0.5 gives 16383.5 and is stored as 16383; -1.0 and anything below it give
    // -32767, so -32768 does not occur.
    const float scaled = std::clamp(std::clamp(s, -1.0f, 1.0f) * 32767.0f, -32768.0f, 32767.0f);
    out.push_back(static_cast<std::int16_t>(scaled));  // truncates toward zero
  }
  return out;
}

std::string encode_wav_pcm16(std::span<const float> samples, std::uint32_t sample_rate) {
  const auto pcm = float_to_pcm16(samples);
  // Two bytes per sample: one second at 16000 Hz makes 32000 data bytes, a RIFF size of 32036 and
  // a string of 32044 bytes.
  const auto data_len = static_cast<std::uint32_t>(pcm.size() * 2);
  std::string out;
  out.reserve(44 + data_len);
  out += "RIFF";
  // The RIFF size leaves out its own tag and size field, so it counts 36 of the 44 header bytes
  // plus the data.
  put_u32(out, 36 + data_len);
  out += "WAVEfmt ";
  // Length of the format fields that follow, up to the "data" tag.
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 1);  // mono
  put_u32(out, sample_rate);
  // Bytes per second, then below it the bytes per sample frame and the bits per sample; all three
  // follow from mono 16-bit audio and must change together with it.
  put_u32(out, sample_rate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_len);
  for (std::int16_t v : pcm) put_u16(out, static_cast<std::uint16_t>(v));
  return out;
}

// Scans by code point so that any Unicode white space separates words, collecting views into
// `text` and copying only the words that are kept.
std::optional<std::string> last_words(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    // Decoding moves `pos` past the character, so its first byte is noted beforehand; a word
    // starts or ends at that offset.
    const std::size_t at = pos;
    const bool space = text::is_unicode_space(text::next_code_point(text, pos));
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  // A text that does not end in white space leaves its last word open, and it is added here.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  if (words.empty()) return std::nullopt;
  // With 53 words and a limit of 50 this starts at index 3; with fewer words than the limit it
  // starts at 0.
  const std::size_t first = words.size() > limit ? words.size() - limit : 0;
  std::string out;
  for (std::size_t i = first; i < words.size(); ++i) {
    if (i > first) out += ' ';
    out += words[i];
  }
  return out;
}

OpenAiCompatibleProvider::OpenAiCompatibleProvider(std::string base_url, std::string display_name, std::string model,
                                                   std::optional<std::string> api_key,
                                                   std::shared_ptr<HttpClient> client)
    : base_url_(std::move(base_url)),
      display_name_(std::move(display_name)),
      model_(std::move(model)),
      api_key_(std::move(api_key)),
      client_(std::move(client)),
      state_(std::make_unique<State>()) {}

// Defined here because destroying the unique_ptr needs the complete State, which the header only
// declares.
OpenAiCompatibleProvider::~OpenAiCompatibleProvider() = default;

Result<std::shared_ptr<OpenAiCompatibleProvider>> OpenAiCompatibleProvider::create(const TranscriptConfig& config,
                                                                                   std::chrono::milliseconds timeout) {
  CORVANE_TRY(endpoint, resolve_provider_endpoint(config.provider, config.base_url));
  std::optional<std::string> key;
  // A blank key counts as no key, so the transport check is told there is none and no
  // Authorization header is sent. Any other key is kept as given, untrimmed.
  if (config.api_key && !text::trim(*config.api_key).empty()) key = config.api_key;
  CORVANE_CHECK(check_key_transport(endpoint.base_url, key.has_value()));
  auto client = HttpClient::create(timeout);
  if (!client) return Error::failed("Failed to create HTTP client: " + client.error().message);
  CV_INFO(kTarget, "Created OpenAI-compatible provider: {} (base_url: {}, model: {})", endpoint.display_name,
          redact_url(endpoint.base_url), config.model);
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<OpenAiCompatibleProvider>(new OpenAiCompatibleProvider(
      std::move(endpoint.base_url), std::move(endpoint.display_name), config.model, std::move(key), *client));
}

std::string_view OpenAiCompatibleProvider::provider_name() const { return batch_provider_label(display_name_); }

// Each accepted text replaces the previous prompt rather than extending it. The words are picked
// before the lock is taken, which keeps the locked part to one move.
void OpenAiCompatibleProvider::append_prompt_context(const std::string& accepted_text) {
  auto tail = last_words(accepted_text, kPromptWords);
  if (!tail) return;
  std::lock_guard lk(state_->prompt_mu);
  state_->prompt_chain = std::move(*tail);
}

// Sends at most two requests: the first in the format known for the model, the second only after a
// 400 that points to the format. Prompt and format are copied up front, so a concurrent change
// affects later calls only.
TxResult<EngineTranscript> OpenAiCompatibleProvider::transcribe(std::vector<float> samples,
                                                                std::optional<std::string> language) {
  if (samples.empty()) return TranscriptionError::audio_too_short(0, kMinimumChunkSamples);
  const std::string wav = encode_wav_pcm16(samples, kSubmittedRate);

  std::string format(kVerboseFormat);
  {
    std::lock_guard lk(state_->formats_mu);
    if (auto it = state_->response_formats.find(model_); it != state_->response_formats.end()) format = it->second;
  }
  std::optional<std::string> prompt;
  {
    std::lock_guard lk(state_->prompt_mu);
    prompt = state_->prompt_chain;
  }
  // Called again for the retry, so audio, language and prompt are the same in both requests and
  // only the format parts differ.
  auto build_request = [&](std::string_view response_format) {
    std::vector<FormPart> parts;
    parts.push_back({"file", wav, "audio.wav", "audio/wav"});
    parts.push_back({"model", model_, {}, {}});
    parts.push_back({"response_format", std::string(response_format), {}, {}});
    // Word timings are asked for only together with the verbose format, so a retry in plain JSON
    // drops this part too.
    if (response_format == kVerboseFormat) parts.push_back({"timestamp_granularities[]", "word", {}, {}});
    // Both automatic modes leave the field out, which lets the service detect the language.
    if (language && *language != "auto" && *language != "auto-translate")
      parts.push_back({"language", *language, {}, {}});
    if (prompt) parts.push_back({"prompt", *prompt, {}, {}});
    auto body = encode_multipart(parts);
    HttpRequest req;
    req.method = "POST";
    req.url = base_url_ + std::string(kTranscriptionsPath);
    req.headers.emplace_back("Content-Type", body.content_type);
    if (api_key_) req.headers.emplace_back("Authorization", "Bearer " + *api_key_);
    req.body = std::move(body.body);
    return req;
  };

  HttpRequest request = build_request(format);
  CV_DEBUG(kTarget, "Sending transcription request to {} (model: {})", redact_url(request.url), model_);
  auto r = client_->send(request);
  if (!r) {
    const Error& e = r.error();
    // A time-out keeps its own kind so callers can tell it from other failures; the remaining
    // cases differ only in their text.
    switch (e.kind) {
      case ErrorKind::TimedOut: return TranscriptionError::engine_timeout(std::string(kTimedOut));
      case ErrorKind::Io:  // the answer began but its body could not be read
        return TranscriptionError::engine_failed(describe_request_error("Failed to read response", e.message));
      case ErrorKind::Unavailable: {
        const bool local_tls = base_url_.starts_with("https://") && (base_url_.find("localhost") != std::string::npos ||
                                                                     base_url_.find("127.0.0.1") != std::string::npos);
        return TranscriptionError::engine_failed(
            "Connection failed: " + redacted(e.message) + "." +
            (local_tls ? " Hint: use http:// instead of https:// for local servers." : "") +
            " Check the base URL and network.");
      }
      default: return TranscriptionError::engine_failed("HTTP request failed: " + redacted(e.message));
    }
  }

  const auto& body = r->body;
  // Status 400 alone is not enough, since other bad input can cause it; the body must also name
  // the format field or value.
  if (r->status == 400 && (body.find("response_format") != std::string::npos ||
                           body.find("verbose_json") != std::string::npos)) {
    CV_INFO(kTarget, "Server rejected verbose_json for model '{}', retrying with json format", model_);
    {
      // Recorded before the retry is sent, so later calls start with plain JSON even if this retry
      // fails. The scope ends first so that the lock is not held during the send.
      std::lock_guard lk(state_->formats_mu);
      state_->response_formats[model_] = std::string(kJsonFormat);
    }
    auto retry = client_->send(build_request(kJsonFormat));
    if (!retry) {
      const Error& e = retry.error();
      auto message = e.is(ErrorKind::Io) ? describe_request_error("Failed to read retry response", e.message)
                                         : "Retry failed: " + redacted(e.message);
      // The time-out kind survives here as well, though the text is the retry's own.
      return e.is(ErrorKind::TimedOut) ? TranscriptionError::engine_timeout(message)
                                       : TranscriptionError::engine_failed(message);
    }
    return parse_transcription_response(retry->status, retry->body);
  }
  return parse_transcription_response(r->status, body);
}

Result<std::vector<std::string>> list_remote_transcription_models(std::string_view base_url,
                                                                  const std::optional<std::string>& api_key,
                                                                  std::chrono::milliseconds timeout) {
  const std::string url = std::string(strip_trailing_slashes(base_url)) + std::string(kModelsPath);
  // Checked before a client is built, so a refused combination of address and key sends nothing.
  CORVANE_CHECK(check_key_transport(strip_trailing_slashes(base_url), api_key.has_value()));
  auto client = HttpClient::create(timeout);
  if (!client) return Error::failed("HTTP client error: " + client.error().message);
  HttpRequest req;
  req.url = url;
  if (api_key) req.headers.emplace_back("Authorization", "Bearer " + *api_key);
  auto r = (*client)->send(req);
  if (!r) {
    const char* what = r.error().is(ErrorKind::Io) ? "Failed to read response" : "Failed to fetch models";
    return Error::failed(describe_request_error(what, r.error().message));
  }
  if (r->status < 200 || r->status > 299)
    return Error::failed("Models API returned HTTP " + std::to_string(r->status) + ": " +
                         redacted_error_excerpt(r->body));
  auto parsed = read_models_response(r->body);
  if (!parsed) return Error::failed("Failed to parse models response: " + parsed.error().message);
  std::vector<std::string> kept;
  for (const auto& id : parsed->ids)
    if (is_transcription_model_id(id)) kept.push_back(id);
  // Counted before `kept` is moved from below. If no id matches, the whole list is returned and
  // the log reports 0 audio-specific models.
  const std::size_t audio_specific = kept.size();
  std::vector<std::string> result = kept.empty() ? parsed->ids : std::move(kept);
  CV_INFO(kTarget, "Fetched {} models from {} ({} audio-specific)", result.size(), redact_url(url), audio_specific);
  return result;
}

}  // namespace corvane::audio::transcription
