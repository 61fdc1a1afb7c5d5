/*
 * Maps provider ids to their settings and turns a chosen provider into an address that can be
 * requested. Lookup and the JSON catalogue share one table, built on first use and unchanged
 * afterwards. Resolving an endpoint looks the id up, picks the given or default URL, trims it and
 * validates the result. It does not check whether a key may travel to that address; that is a
 * separate call, which a caller sending a key has to make as well.
 */
#include "audio/transcription/presets.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "core/record_reader.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"

namespace corvane::audio::transcription {

namespace {

using ojson = nlohmann::ordered_json;
using M = TranscriptionMode;

// The services' default addresses; a base URL in the user's settings replaces them.
constexpr std::string_view kGroqBase = "https://api.groq.com/openai";
constexpr std::string_view kOpenAiBase = "https://api.openai.com";
constexpr std::string_view kTogetherBase = "https://api.together.xyz";
constexpr std::string_view kFireworksBase = "https://api.fireworks.ai";
constexpr std::string_view kDeepgramBase = "wss://api.deepgram.com/v1/listen";
constexpr std::string_view kAssemblyAiBase = "wss://api.assemblyai.com/v2/realtime/ws";

constexpr std::uint32_t kPresetRate = 16000;

// Rows are filled by position, so reordering the fields of ProviderPreset could shift values
// without an error. The first four flags are key required, base URL required, interim results and
// diarization: Deepgram's true, false, true, true asks for a key but no URL and offers both
// features.
std::vector<ProviderPreset> build_presets() {
  std::vector<ProviderPreset> p;
  p.push_back({"localWhisper", "Whisper (Local)", M::LocalBatch, std::nullopt, "small", kPresetRate, false, false,
               false, false, {}, true});
  p.push_back({"parakeet", "Parakeet (Local)", M::LocalBatch, std::nullopt, "parakeet-tdt-0.6b-v3-int8", kPresetRate,
               false, false, false, false, {}, true});
  p.push_back({"groq", "Groq", M::RemoteBatch, kGroqBase, "whisper-large-v3", kPresetRate, true, false, false, false,
               {"whisper-large-v3", "whisper-large-v3-turbo"}, true});
  p.push_back({"openai", "OpenAI", M::RemoteBatch, kOpenAiBase, "whisper-1", kPresetRate, true, false, false, false,
               {"whisper-1"}, true});
  p.push_back({"together", "Together AI", M::RemoteBatch, kTogetherBase, "whisper-large-v3", kPresetRate, true, false,
               false, false, {"whisper-large-v3"}, true});
  p.push_back({"fireworks", "Fireworks AI", M::RemoteBatch, kFireworksBase, "whisper-v3", kPresetRate, true, false,
               false, false, {"whisper-v3", "whisper-v3-turbo"}, true});
  p.push_back({"openai-compatible", "OpenAI-Compatible", M::RemoteBatch, std::nullopt, "", kPresetRate, false, true,
               false, false, {}, true});
  p.push_back({"deepgram", "Deepgram", M::RemoteStreaming, kDeepgramBase, "nova-3", kPresetRate, true, false, true,
               true, {"nova-3", "nova-2", "enhanced", "base"}, false});
  p.push_back({"assemblyai", "AssemblyAI", M::RemoteStreaming, kAssemblyAiBase, "universal", kPresetRate, true, false,
               true, false, {"universal"}, false});
  return p;
}

}  // namespace

// The result is a view into the caller's text and must not outlive it. A text made of slashes
// alone comes back empty.
std::string_view strip_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

std::string_view transcription_mode_name(TranscriptionMode m) {
  switch (m) {
    case M::LocalBatch: return "LocalBatch";
    case M::RemoteBatch: return "RemoteBatch";
    case M::LocalStreaming: return "LocalStreaming";
    case M::RemoteStreaming: return "RemoteStreaming";
  }
  return "LocalBatch";
}

const std::vector<ProviderPreset>& provider_presets() {
  // Built once, on the first call, and the language makes that initialisation thread-safe. The
  // vector does not change afterwards, so the pointers find_preset hands out stay valid until the
  // program shuts down.
  static const std::vector<ProviderPreset> presets = build_presets();
  return presets;
}

const ProviderPreset* find_preset(std::string_view provider_id) {
  for (const auto& p : provider_presets())
    if (p.name == provider_id) return &p;
  return nullptr;
}

ojson provider_presets_json() {
  ojson out = ojson::array();
  for (const auto& p : provider_presets()) {
    ojson j = ojson::object();
    j["name"] = p.name;
    j["displayName"] = p.display_name;
    j["providerType"] = transcription_mode_name(p.provider_type);
    if (p.default_base_url) j["defaultBaseUrl"] = *p.default_base_url;
    j["defaultModel"] = p.default_model;
    j["preferredSampleRate"] = p.preferred_sample_rate;
    j["requiresApiKey"] = p.requires_api_key;
    j["requiresBaseUrl"] = p.requires_base_url;
    j["supportsInterimResults"] = p.supports_interim_results;
    j["supportsDiarization"] = p.supports_diarization;
    j["availableModels"] = p.available_models;
    j["available"] = p.available;
    out.push_back(std::move(j));
  }
  return out;
}

// This list is separate from the table: a new RemoteBatch preset has to be added here too, or the
// answer for it is false.
bool is_remote_batch_provider(std::string_view id) {
  return id == "groq" || id == "openai" || id == "together" || id == "fireworks" || id == kProviderOpenAiCompatible;
}

TranscriptConfig default_transcript_config() {
  TranscriptConfig c;
  // Provider and model repeat the parakeet row of the table and have to change together with it.
  c.provider = std::string(kProviderParakeet);
  c.model = "parakeet-tdt-0.6b-v3-int8";
  return c;
}

ojson to_json_value(const TranscriptConfig& c) {
  ojson j = ojson::object();
  j["provider"] = c.provider;
  j["model"] = c.model;
  j["apiKey"] = c.api_key ? ojson(*c.api_key) : ojson(nullptr);
  if (c.base_url) j["baseUrl"] = *c.base_url;
  if (c.sample_rate) j["sampleRate"] = *c.sample_rate;
  if (c.emit_interim_results) j["emitInterimResults"] = *c.emit_interim_results;
  return j;
}

void to_json(nlohmann::ordered_json& j, const TranscriptConfig& c) { j = nlohmann::ordered_json(to_json_value(c)); }

void from_json(const nlohmann::ordered_json& j, TranscriptConfig& c) {
  rec::ObjectReader r(j, "TranscriptConfig",
                      {"provider", "model", "apiKey", "baseUrl", "sampleRate", "emitInterimResults"});
  // The fields are filled one after another, so a throw part-way leaves `c` partly overwritten;
  // the caller should discard it.
  c.provider = r.req("provider", rec::read_string);
  c.model = r.req("model", rec::read_string);
  c.api_key = r.opt("apiKey", rec::read_string);
  c.base_url = r.opt("baseUrl", rec::read_string);
  c.sample_rate = r.opt("sampleRate", [](const nlohmann::ordered_json& v) {
    return static_cast<std::uint32_t>(rec::read_uint(v, UINT32_MAX, "u32"));
  });
  c.emit_interim_results = r.opt("emitInterimResults", rec::read_bool);
}

namespace {
// The URL as typed, its password hidden: a refusal is shown on the page.
std::string without_password(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t from = scheme + 3;
  const std::size_t to = std::min(url.find_first_of("/?#", from), url.size());
  const std::string_view authority = url.substr(from, to - from);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, from + colon + 1)) + "***" + std::string(url.substr(from + at));
}
}  // namespace

Status validate_provider_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return Error::invalid("Invalid URL '" + without_password(url) + "': " + parsed.error().message());
  const std::string scheme = text::ascii_lower(parsed->scheme());
  if (scheme != "http" && scheme != "https")
    return Error::invalid("Invalid URL scheme '" + scheme + "'. Only http and https are allowed.");
  // Web addresses of these schemes always name a host ("http:foo" is no endpoint).
  if (!parsed->has_authority() || parsed->encoded_host().empty())
    return Error::invalid("Invalid URL '" + without_password(url) + "': empty host");
  return ok_status();
}

Result<ResolvedEndpoint> resolve_provider_endpoint(std::string_view provider_id,
                                                   const std::optional<std::string>& base_url) {
  // An id outside the table passes as a custom provider if a URL comes with it. For a preset, a
  // given but empty URL still wins over the default and then fails validation. The streaming
  // presets fail there too when no URL is given, because their defaults use wss.
  const ProviderPreset* preset = find_preset(provider_id);
  std::string candidate;
  std::string display;
  if (preset) {
    if (base_url) {
      candidate = *base_url;
    } else if (preset->default_base_url) {
      candidate = std::string(*preset->default_base_url);
    } else {
      return Error::invalid("Provider '" + std::string(provider_id) +
                            "' requires a base URL. Please set it in the settings.");
    }
    display = std::string(preset->display_name);
  } else {
    if (!base_url) return Error::invalid("Unknown provider '" + std::string(provider_id) + "' requires a base URL");
    candidate = *base_url;
    display = "Custom (" + std::string(provider_id) + ")";
  }
  std::string trimmed(strip_trailing_slashes(candidate));
  // Requests append "/v1/..." themselves, while OpenAI-compatible servers are
  // commonly given (and the summary settings ask for them) with the version
  // segment: one at the end is dropped so that it is not sent twice.
  constexpr std::string_view kVersionSegment = "/v1";
  if (trimmed.ends_with(kVersionSegment) && trimmed.find("://") + 3 < trimmed.size() - kVersionSegment.size())
    trimmed = std::string(strip_trailing_slashes(trimmed.substr(0, trimmed.size() - kVersionSegment.size())));
  CORVANE_CHECK(validate_provider_url(trimmed));
  return ResolvedEndpoint{std::move(trimmed), std::move(display)};
}

Status check_key_transport(std::string_view base_url, bool sends_key) {
  if (!sends_key) return ok_status();
  auto parsed = boost::urls::parse_absolute_uri(base_url);
  if (!parsed) return ok_status();  // not a URL: resolution reports it
  if (text::ascii_lower(parsed->scheme()) != "http") return ok_status();
  bool loopback = false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4: loopback = (parsed->host_ipv4_address().to_uint() >> 24) == 127; break;
    case boost::urls::host_type::ipv6: loopback = parsed->host_ipv6_address().is_loopback(); break;
    case boost::urls::host_type::name: loopback = text::ascii_lower(parsed->host()) == "localhost"; break;
    default: break;
  }
  if (loopback) return ok_status();
  return Error::invalid("Refusing to send the API key to " + redact_url(base_url) +
                        " over unencrypted HTTP. Use an https:// address (plain http:// is allowed only for a server "
                        "on this computer, such as localhost or 127.0.0.1).");
}

}  // namespace corvane::audio::transcription
