/*
 * Fetches the model lists of four cloud providers over HTTP, reduces three of them to chat models,
 * and caches each list in memory. The public methods of ProviderModelLists pass their provider's
 * index, cache and reader to Impl::fetch, which answers from the cache or resolves the base
 * address, sends the request, parses the reply and stores the result. Each cache has its own
 * reader-writer lock, and the source of base addresses has a separate mutex; none of them is held
 * during a request.
 */
#include "summary/llm/model_lists.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <shared_mutex>

#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"
#include "summary/llm/strict_json.hpp"

namespace corvane::summary::llm {

using json = nlohmann::ordered_json;

namespace {

// For i = 2 this gives "data[2]", the position handed to strict::Object for that entry. The name
// is fixed, so it matches only while callers of read_list() pass "data" as the array key.
std::string index_path(std::size_t i) { return "data[" + std::to_string(i) + "]"; }

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}
bool contains_any(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (auto p : parts)
    if (s.find(p) != std::string_view::npos) return true;
  return false;
}

// Runs `entry` on each element of the named top-level array and collects the results in the
// service's order. The element type T is whatever `entry` returns.
template <class F>
auto read_list(std::string_view body, const char* array_key, F&& entry) {
  using T = decltype(entry(std::declval<const strict::Object&>()));
  return strict::read<std::vector<T>>(body, [&](const json& v) {
    strict::Object top(v, "");
    const json& items = top.array(array_key);
    std::vector<T> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) out.push_back(entry(strict::Object(items[i], index_path(i))));
    return out;
  });
}

// Strips ASCII whitespace at both ends; text of nothing but whitespace becomes empty, which
// fetch() treats as no key.
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1));
}

// Indexed by Provider, so the order must match that enum.
constexpr const char* kLogs[] = {"app_lib::groq::groq", "app_lib::openai::openai", "app_lib::anthropic::anthropic",
                                 "app_lib::openrouter::openrouter"};

}  // namespace

void to_json(json& j, const OpenAIModel& m) { j = json{{"id", m.id}}; }
// An absent owner is written as null, so the member is present in every object.
void to_json(json& j, const GroqModel& m) {
  j = json{{"id", m.id}, {"owned_by", m.owned_by ? json(*m.owned_by) : json(nullptr)}};
}
void to_json(json& j, const AnthropicModel& m) {
  j = json{{"id", m.id}, {"display_name", m.display_name ? json(*m.display_name) : json(nullptr)}};
}
void to_json(json& j, const OpenRouterModel& m) {
  auto opt = [](const auto& v) { return v ? json(*v) : json(nullptr); };
  j = json{{"id", m.id},
           {"name", m.name},
           {"context_length", opt(m.context_length)},
           {"prompt_price", opt(m.prompt_price)},
           {"completion_price", opt(m.completion_price)}};
}

// The id must have a listed prefix and contain none of the excluded words, in any letter case.
// "gpt-4o" passes, "gpt-4o-audio-preview" fails on "audio", and "text-embedding-3-small" already
// fails on the prefix.
bool is_openai_chat_model(std::string_view id) {
  const auto l = text::to_lower(id);
  return starts_with_any(l, {"gpt-", "o1-", "o3-", "o4-", "chatgpt-"}) &&
         !contains_any(l, {"embedding", "tts", "whisper", "dall-e", "babbage", "davinci", "instruct", "realtime", "audio"});
}

// Works by exclusion alone, so an unfamiliar id counts as a chat model: "llama-3.1-8b-instant"
// stays, "llama-guard-3-8b" goes because of "guard".
bool is_groq_chat_model(std::string_view id) {
  return !contains_any(text::to_lower(id), {"whisper", "embed", "guard", "tool-use"});
}

bool is_anthropic_chat_model(std::string_view id) { return text::to_lower(id).starts_with("claude-"); }

Result<std::vector<OpenAIModel>> read_openai_models(std::string_view body) {
  auto all = read_list(body, "data", [](const strict::Object& o) {
    // The discarded reads below serve only the strict reader's checks on those fields; their
    // values go nowhere.
    OpenAIModel m{o.string("id")};
    (void)o.string("object");
    (void)o.string("owned_by");
    return m;
  });
  if (!all) return all.error();
  // Filtering follows the reading of the full list, so entries dropped here have been through the
  // same field reads. The result may be empty, which fetch() reports as an error.
  std::erase_if(*all, [](const OpenAIModel& m) { return !is_openai_chat_model(m.id); });
  return all;
}

Result<std::vector<GroqModel>> read_groq_models(std::string_view body) {
  auto all = read_list(body, "data", [](const strict::Object& o) {
    GroqModel m{o.string("id"), o.opt_string("owned_by")};
    (void)o.string("object");
    return m;
  });
  if (!all) return all.error();
  std::erase_if(*all, [](const GroqModel& m) { return !is_groq_chat_model(m.id); });
  return all;
}

Result<std::vector<AnthropicModel>> read_anthropic_models(std::string_view body) {
  auto all = read_list(body, "data", [](const strict::Object& o) {
    AnthropicModel m{o.string("id"), o.opt_string("display_name")};
    (void)o.opt_string("created_at");
    return m;
  });
  if (!all) return all.error();
  std::erase_if(*all, [](const AnthropicModel& m) { return !is_anthropic_chat_model(m.id); });
  return all;
}

// Unlike the other three readers, this one applies no chat filter.
Result<std::vector<OpenRouterModel>> read_openrouter_models(std::string_view body) {
  return read_list(body, "data", [](const strict::Object& o) {
    OpenRouterModel m;
    m.id = o.string("id");
    m.name = o.opt_string("name").value_or("Unknown");
    const auto own = o.opt_u32("context_length");
    std::optional<std::uint32_t> top;
    if (auto tp = o.opt_object("top_provider")) top = tp->opt_u32("context_length");
    // The top provider's limit wins over the model's own: 200000 for the model and 128000 for the
    // top provider give 128000. With neither present the length stays empty.
    m.context_length = top ? top : own;
    if (auto pricing = o.opt_object("pricing")) {
      // Prices stay text, as received; nothing here turns them into numbers.
      m.prompt_price = pricing->opt_string("prompt");
      m.completion_price = pricing->opt_string("completion");
    }
    return m;
  });
}

// Looks for a message in error.message, then in error itself if it is a string, then in a
// top-level message. Status 401 with {"error":{"message":"bad key"}} gives "API error (401): bad
// key"; status 502 with an HTML page gives "API returned status 502".
std::string format_api_error(long status, std::string_view body) {
  const std::string plain = "API returned status " + std::to_string(status);
  json v;
  try {
    v = json::parse(body);
  } catch (const json::exception&) {
    return plain;
  }
  if (!v.is_object()) return plain;
  std::optional<std::string> message;
  if (auto e = v.find("error"); e != v.end()) {
    if (e->is_object()) {
      if (auto m = e->find("message"); m != e->end() && m->is_string()) message = m->get<std::string>();
    } else if (e->is_string()) {
      message = e->get<std::string>();
    }
  }
  if (!message)
    if (auto m = v.find("message"); m != v.end() && m->is_string()) message = m->get<std::string>();
  if (!message) return plain;
  return "API error (" + std::to_string(status) + "): " + *message;
}

// Lets a cache remember which key its list belongs to without storing the key itself.
std::uint64_t hash_api_key(std::string_view key) {
  // SipHash-1-3 with both keys zero.
  std::uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull, v2 = 0x6c7967656e657261ull,
                v3 = 0x7465646279746573ull;
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  std::string data(key);
  // The added byte counts towards the length: a key of 8 characters hashes as 9 bytes, one full
  // block and one byte left over.
  data.push_back(static_cast<char>(0xFF));
  const std::size_t len = data.size();
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    std::uint64_t m = 0;
    // Bytes are assembled lowest first, whatever the machine's byte order. The cast through
    // unsigned char keeps bytes of 0x80 and above from being sign-extended over the rest of the
    // word.
    for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i + b])) << (8 * b);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The final block holds the length modulo 256 in its top byte and the up to 7 leftover bytes
  // below it.
  std::uint64_t last = static_cast<std::uint64_t>(len & 0xFF) << 56;
  for (std::size_t b = 0; i + b < len; ++b)
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i + b])) << (8 * b);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xFF;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// ---- the commands' bodies ----

namespace {

// The values index kLogs and kTexts, so a new provider needs a row at the same position in both.
enum Provider { kGroq, kOpenAI, kAnthropic, kOpenRouter };

// A null no_key marks a provider that can be asked without a key.
struct Texts {
  const char* name;          // "Groq"
  const char* no_key;        // error without a key
  const char* path;          // request path
  const char* fetch_failed;  // "{}": the client's text
  const char* parse_failed;
  const char* empty;
};
constexpr Texts kTexts[] = {
    {"Groq", "No Groq API key provided", "/openai/v1/models", "Failed to fetch Groq models: ",
     "Failed to parse Groq response: ", "No chat models returned from Groq API"},
    {"OpenAI", "No OpenAI API key provided", "/v1/models", "Failed to fetch OpenAI models: ",
     "Failed to parse OpenAI response: ", "No chat models returned from OpenAI API"},
    {"Anthropic", "No Anthropic API key provided", "/v1/models", "Failed to fetch Anthropic models: ",
     "Failed to parse Anthropic response: ", "No chat models returned from Anthropic API"},
    {"OpenRouter", nullptr, "/api/v1/models", "Failed to make HTTP request: ", "Failed to parse JSON response: ",
     "No models returned from OpenRouter API"},
};

// Holds one list, for one key at a time: a successful fetch with another key replaces it. Without
// a list, the other two values mean nothing.
template <class T>
struct Cache {
  std::shared_mutex mu;
  std::optional<std::vector<T>> models;   // guarded by mu
  std::chrono::steady_clock::time_point cached_at;  // guarded by mu
  std::uint64_t key_hash = 0;             // guarded by mu
};

// Trailing slashes are dropped because the paths in kTexts begin with one: "host//" and
// "/v1/models" give "host/v1/models".
std::string join_url(std::string base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

}  // namespace

struct ProviderModelLists::Impl {
  Collaborators c;
  Cache<GroqModel> groq;
  Cache<OpenAIModel> openai;
  Cache<AnthropicModel> anthropic;
  Cache<OpenRouterModel> openrouter;

  mutable std::mutex bases_mu;  // guards c.bases (replaced by set_bases)

  // A clock among the collaborators replaces the steady clock, which lets a caller control when
  // lists expire.
  std::chrono::steady_clock::time_point now() const { return c.now ? c.now() : std::chrono::steady_clock::now(); }
  // The source is copied under the lock and called after its release, so a slow source doesn't
  // block set_bases() and one that calls set_bases() can't deadlock. Without a source, the
  // defaults of ProviderBases apply.
  Result<std::string> base_of(Provider p) const {
    std::function<Result<ProviderBases>()> source;
    {
      std::lock_guard lk(bases_mu);
      source = c.bases;
    }
    ProviderBases b;
    if (source) {
      CORVANE_TRY(configured, source());
      b = std::move(configured);
    }
    switch (p) {
      case kGroq: return b.groq;
      case kOpenAI: return b.openai;
      case kAnthropic: return b.anthropic;
      case kOpenRouter: return b.openrouter;
    }
    return std::string();
  }

  // Common path of all four providers. Errors return before the cache is written, so a failed
  // fetch leaves the earlier entry as it was.
  template <class T, class Reader>
  Result<std::vector<T>> fetch(Provider p, Cache<T>& cache, const std::optional<std::string>& api_key, Reader read) {
    const Texts& t = kTexts[p];
    const char* log = kLogs[p];
    const std::string key = api_key ? trim(*api_key) : std::string();
    if (key.empty() && t.no_key) return Error::invalid(t.no_key);
    // Requests without a key use 0, so a list fetched with a key isn't handed to a caller without
    // one, short of a hash of 0.
    const std::uint64_t h = key.empty() ? 0 : hash_api_key(key);
    {
      // Shared, so that several callers can read at once, and released before the network request.
      // Callers that miss at the same time therefore each send their own request, and the last to
      // finish sets the cache.
      std::shared_lock lk(cache.mu);
      // The comparison is strict: a list exactly kModelListLifetime old is fetched again.
      if (cache.models && cache.key_hash == h && now() - cache.cached_at < kModelListLifetime) {
        CV_INFO(log, "Returning cached {} models ({} models)", t.name, cache.models->size());
        return *cache.models;
      }
    }
    if (p != kOpenRouter) CV_INFO(log, "Fetching {} models from API...", t.name);

    auto base = base_of(p);
    // Keeps the kind of the source's error and only puts the provider's text in front; failures of
    // the client below are reported as unavailable.
    if (!base) return Error{base.error().kind, t.fetch_failed + base.error().message};
    HttpRequest req;
    req.url = join_url(*base, t.path);
    // Anthropic takes the key in its own header along with an API version; the others use a bearer
    // token. OpenRouter without a key gets no such header.
    if (p == kAnthropic) {
      req.headers = {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}};
    } else if (!key.empty()) {
      req.headers = {{"Authorization", "Bearer " + key}};
    }
    // A client among the collaborators takes precedence over the shared one. The local shared_ptr
    // keeps whichever is used alive until the reply is in.
    std::shared_ptr<const HttpClient> client = c.http;
    if (!client) {
      auto shared = shared_http_client();
      if (!shared) return Error::unavailable(t.fetch_failed + shared.error().message);
      client = *shared;
    }
    auto resp = client->send(req);
    if (!resp) return Error::unavailable(t.fetch_failed + resp.error().message);
    // The service's message is shown on the settings screen; one that quotes
    // the key it refused must not show that key.
    if (resp->status < 200 || resp->status > 299)
      return Error::failed(redact_secrets(format_api_error(resp->status, resp->body)));
    auto models = read(resp->body);
    if (!models) return Error::invalid(t.parse_failed + models.error().message);
    // An empty list is an error and isn't cached, so the next call asks the service again.
    if (models->empty()) return Error::not_found(t.empty);
    if (p != kOpenRouter) CV_INFO(log, "Fetched {} {} models from API", models->size(), t.name);
    {
      // List, time and key hash change under one exclusive lock, so no reader can pair a list with
      // another key's hash. The lifetime counts from here, after the reply has been read.
      std::unique_lock lk(cache.mu);
      cache.models = *models;
      cache.cached_at = now();
      cache.key_hash = h;
    }
    if (p == kOpenRouter) CV_INFO(log, "Fetched and cached {} OpenRouter models", models->size());
    return models;
  }

  template <class T>
  void clear(Provider p, Cache<T>& cache) {
    {
      std::unique_lock lk(cache.mu);
      // Dropping the list is enough, since fetch() looks at the time and hash only when a list is
      // present.
      cache.models.reset();
    }
    CV_INFO(kLogs[p], "{} models cache cleared", kTexts[p].name);
  }
};

ProviderModelLists::ProviderModelLists() : ProviderModelLists(Collaborators{}) {}
ProviderModelLists::ProviderModelLists(Collaborators c) : impl_(std::make_unique<Impl>()) { impl_->c = std::move(c); }
// Defined here, where Impl is complete, as the unique_ptr needs in order to delete it.
ProviderModelLists::~ProviderModelLists() = default;

// Applies from the next base_of() call. Cached lists stay; the clear methods drop them.
void ProviderModelLists::set_bases(std::function<Result<ProviderBases>()> bases) {
  std::lock_guard lk(impl_->bases_mu);
  impl_->c.bases = std::move(bases);
}

Result<std::vector<GroqModel>> ProviderModelLists::groq(const std::optional<std::string>& key) {
  return impl_->fetch(kGroq, impl_->groq, key, read_groq_models);
}
Result<std::vector<OpenAIModel>> ProviderModelLists::openai(const std::optional<std::string>& key) {
  return impl_->fetch(kOpenAI, impl_->openai, key, read_openai_models);
}
Result<std::vector<AnthropicModel>> ProviderModelLists::anthropic(const std::optional<std::string>& key) {
  return impl_->fetch(kAnthropic, impl_->anthropic, key, read_anthropic_models);
}
// The key is optional here; the other three providers refuse a missing or blank one.
Result<std::vector<OpenRouterModel>> ProviderModelLists::openrouter(const std::optional<std::string>& key) {
  return impl_->fetch(kOpenRouter, impl_->openrouter, key, read_openrouter_models);
}

void ProviderModelLists::clear_groq() { impl_->clear(kGroq, impl_->groq); }
void ProviderModelLists::clear_openai() { impl_->clear(kOpenAI, impl_->openai); }
void ProviderModelLists::clear_anthropic() { impl_->clear(kAnthropic, impl_->anthropic); }
void ProviderModelLists::clear_openrouter() { impl_->clear(kOpenRouter, impl_->openrouter); }

}  // namespace corvane::summary::llm
