/*
 * Reads and saves the model choice and API keys of the summary and transcription providers, held
 * in database rows and in a JSON store file. A provider's name is first mapped to the place of its
 * key; keys are sealed before they are written and opened when they are read. Each config save
 * runs in one transaction, which also seals keys of that row still stored in the clear. A
 * transcript save writes the store file before it commits, so the order of those steps matters.
 * Reads and writes of the store file share one mutex.
 */
#include "settings/api_keys.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <mutex>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/secret_seal.hpp"
#include "database/sql.hpp"

namespace corvane::settings {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using database::Connection;
using database::DbError;
using database::settings::SettingRow;
using database::settings::TranscriptSettingRow;

namespace {

constexpr const char* kLog = "app_lib::api::api";

// Sorts database errors into the program's kinds: bad data is invalid, an exhausted or closed pool
// is unavailable, and the rest count as failed. The database's own text is kept as the message.
Error from_db(const DbError& e) {
  switch (e.kind) {
    case database::ErrorKind::Protocol:
    case database::ErrorKind::ColumnDecode: return Error::invalid(e.text());
    case database::ErrorKind::PoolTimedOut:
    case database::ErrorKind::PoolClosed: return Error::unavailable(e.text());
    default: return Error::failed(e.text());
  }
}

// Goes through the protocol error kind so that bad provider names and bad stored JSON carry the
// same kind and wording as data errors raised by the database layer.
Error invalid_data(const std::string& detail) { return from_db(DbError::protocol(detail)); }

// Where a summary provider's key lives.
struct SummaryKeyPlace {
  // Column is a field of the settings row, and Custom is the key inside the row's
  // custom_openai_config JSON. None is a known provider without a stored key, which reads as
  // absent, while Unknown is an error for the callers that read or change keys.
  enum Kind { Column, Custom, None, Unknown } kind = Unknown;
  const char* column = nullptr;
  // A pointer to member lets summary_key read the right field as row.*member without a second
  // chain of provider names.
  std::optional<std::string> SettingRow::*member = nullptr;
};

// Names are matched exactly, including case, and some differ from their column: "claude" uses
// anthropicApiKey. A new provider with a column also needs an entry in kSummaryKeyColumns and in
// the value list of reseal_summary_keys, or its old keys would not be resealed.
SummaryKeyPlace summary_key_place(const std::string& provider) {
  using K = SummaryKeyPlace;
  if (provider == "groq") return {K::Column, "groqApiKey", &SettingRow::groq_api_key};
  if (provider == "openai") return {K::Column, "openaiApiKey", &SettingRow::openai_api_key};
  if (provider == "claude") return {K::Column, "anthropicApiKey", &SettingRow::anthropic_api_key};
  if (provider == "ollama") return {K::Column, "ollamaApiKey", &SettingRow::ollama_api_key};
  if (provider == "openrouter") return {K::Column, "openRouterApiKey", &SettingRow::open_router_api_key};
  if (provider == "custom-openai") return {K::Custom};
  if (provider == "hosted" || provider == "builtin-ai") return {K::None};
  return {};
}

struct TranscriptKeyColumn {
  const char* column = nullptr;
  std::optional<std::string> TranscriptSettingRow::*member = nullptr;
};

// An empty result is not an error here. It means the provider has no column of its own, and the
// callers turn to the store file for its key.
std::optional<TranscriptKeyColumn> transcript_key_column(const std::string& provider) {
  if (provider == "groq") return TranscriptKeyColumn{"groqApiKey", &TranscriptSettingRow::groq_api_key};
  if (provider == "openai") return TranscriptKeyColumn{"openaiApiKey", &TranscriptSettingRow::openai_api_key};
  if (provider == "deepgram") return TranscriptKeyColumn{"deepgramApiKey", &TranscriptSettingRow::deepgram_api_key};
  if (provider == "elevenLabs")
    return TranscriptKeyColumn{"elevenLabsApiKey", &TranscriptSettingRow::eleven_labs_api_key};
  if (provider == "localWhisper") return TranscriptKeyColumn{"whisperApiKey", &TranscriptSettingRow::whisper_api_key};
  return std::nullopt;
}

// Paired by index with the value list in reseal_summary_keys: entry 2 is anthropicApiKey there and
// here. If the two orders differed, one provider's key would be written into another's column.
constexpr std::array<const char*, 5> kSummaryKeyColumns = {"groqApiKey", "openaiApiKey", "anthropicApiKey",
                                                           "ollamaApiKey", "openRouterApiKey"};
// Paired in the same way with the value list in reseal_transcript_keys, which starts with the
// whisper key. The order differs from the summary table.
constexpr std::array<const char*, 5> kTranscriptKeyColumns = {"whisperApiKey", "deepgramApiKey", "elevenLabsApiKey",
                                                              "groqApiKey", "openaiApiKey"};

// One lock for the read-change-write of the store file within this process.
std::mutex& store_mutex() {
  // Not recursive, so write_store, which holds it, calls read_store_object directly and must not
  // go through load_transcription_store.
  static std::mutex mu;
  return mu;
}

}  // namespace

bool is_summary_provider(const std::string& provider) {
  return summary_key_place(provider).kind != SummaryKeyPlace::Unknown;
}

void to_json(json& j, const ModelConfig& c) {
  // An absent value becomes an explicit null, so each member is present in the output whatever the
  // config holds.
  auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  j = json{{"provider", c.provider},
           {"model", c.model},
           {"whisperModel", c.whisper_model},
           {"apiKey", opt(c.api_key)},
           {"ollamaEndpoint", opt(c.ollama_endpoint)},
           {"customOpenAIEndpoint", opt(c.custom_openai_endpoint)},
           {"customOpenAIModel", opt(c.custom_openai_model)}};
}

struct ProviderSettings::Impl {
  std::shared_ptr<database::Pool> pool;
  fs::path app_data_dir;
  // Must stay declared after app_data_dir. Members are initialized in declaration order, and the
  // seal is built from the member because the constructor's parameter has been moved from by then.
  SecretSeal seal;

  Impl(std::shared_ptr<database::Pool> p, fs::path dir)
      : pool(std::move(p)), app_data_dir(std::move(dir)), seal(app_data_dir) {}

  fs::path store_file() const { return app_data_dir / kTranscriptionStoreFile; }

  // A stored key in the clear, or the error that it does not open.
  Result<std::optional<std::string>> open_key(const std::optional<std::string>& stored,
                                              const std::string& provider) const {
    // A null stays null, so callers can tell that no key is stored from a stored key that is
    // empty.
    if (!stored) return std::optional<std::string>();
    auto plain = seal.open(*stored);
    if (!plain) {
      // Keeps the kind of the underlying error and adds the provider and what the user can do,
      // since the key itself cannot be recovered here.
      return Error{plain.error().kind, fmt::format("The stored API key of provider '{}' cannot be used: {}. Enter the "
                                                   "key again.",
                                                   provider, plain.error().message)};
    }
    return std::optional<std::string>(std::move(*plain));
  }

  Result<std::string> seal_key(const std::string& key) const {
    auto sealed = seal.seal(key);
    if (!sealed) return Error{sealed.error().kind, "Could not protect the API key: " + sealed.error().message};
    return std::move(*sealed);
  }

  // An empty optional in a successful result means the table has no row yet, which callers treat
  // as nothing configured and not as a failure.
  Result<std::optional<SettingRow>> settings_row() const {
    auto row = database::settings::get_settings(pool);
    if (!row) return from_db(row.error());
    return std::move(*row);
  }

  // The summary key of `provider` from `row`.
  Result<std::optional<std::string>> summary_key(const SettingRow& row, const std::string& provider) const {
    // Looks up the key's place and opens what is found there. An absent custom config means no
    // key, but one that does not parse is an error. The Unknown case leaves the switch and ends in
    // the invalid provider error.
    auto place = summary_key_place(provider);
    switch (place.kind) {
      case SummaryKeyPlace::Column: return open_key(row.*place.member, provider);
      case SummaryKeyPlace::None: return std::optional<std::string>();
      case SummaryKeyPlace::Custom: {
        if (!row.custom_openai_config) return std::optional<std::string>();
        std::string err;
        auto cfg = database::settings::parse_custom_openai_config(*row.custom_openai_config, err);
        if (!cfg) return invalid_data("Invalid JSON in customOpenAIConfig: " + err);
        return open_key(cfg->api_key, provider);
      }
      case SummaryKeyPlace::Unknown: break;
    }
    return invalid_data("Invalid provider: " + provider);
  }

  // Seals every key of row '1' that is still stored in the clear.
  Status reseal_summary_keys(Connection& conn) const {
    // Reads through the caller's connection and so sees what the same transaction has just
    // written. If the transaction is not committed, the resealing is undone together with the
    // save.
    auto row = database::settings::get_settings(conn);
    if (!row) return from_db(row.error());
    // The updates below address row '1', so values read from a row with another id must not be
    // copied into it.
    if (!*row || (*row)->id != "1") return ok_status();
    const SettingRow& r = **row;
    CORVANE_CHECK(reseal_columns(conn, "settings", kSummaryKeyColumns,
                                 {&r.groq_api_key, &r.openai_api_key, &r.anthropic_api_key, &r.ollama_api_key,
                                  &r.open_router_api_key}));
    if (r.custom_openai_config) {
      std::string err;
      auto cfg = database::settings::parse_custom_openai_config(*r.custom_openai_config, err);
      // A config that does not parse is skipped here, where summary_key would report it. This lets
      // an unrelated save go through and leaves the stored text as it is.
      if (cfg && cfg->api_key && !cfg->api_key->empty() && !SecretSeal::is_sealed(*cfg->api_key)) {
        CORVANE_TRY(sealed, seal_key(*cfg->api_key));
        cfg->api_key = sealed;
        auto saved = database::settings::save_custom_openai_config(conn, *cfg);
        if (!saved) return from_db(saved.error());
      }
    }
    return ok_status();
  }

  Status reseal_transcript_keys(Connection& conn) const {
    auto row = database::settings::get_transcript_settings(conn);
    if (!row) return from_db(row.error());
    if (!*row || (*row)->id != "1") return ok_status();
    const TranscriptSettingRow& r = **row;
    return reseal_columns(conn, "transcript_settings", kTranscriptKeyColumns,
                          {&r.whisper_api_key, &r.deepgram_api_key, &r.eleven_labs_api_key, &r.groq_api_key,
                           &r.openai_api_key});
  }

  // Seals the values of row '1' (given in the order of `columns`) that are
  // still stored in the clear.
  Status reseal_columns(Connection& conn, const char* table, const std::array<const char*, 5>& columns,
                        const std::array<const std::optional<std::string>*, 5>& values) const {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const auto& v = *values[i];
      // Null and empty values hold nothing to protect. Sealed ones must be skipped, because
      // sealing them again would make a single open return sealed text instead of the key. With
      // the values null, empty, sealed, clear and null, only index 3 is updated.
      if (!v || v->empty() || SecretSeal::is_sealed(*v)) continue;
      CORVANE_TRY(sealed, seal_key(*v));
      CORVANE_CHECK(update_column(conn, table, columns[i], sealed));
    }
    return ok_status();
  }

  // `table` and `column` come from the fixed tables above, never from input.
  static Status update_column(Connection& conn, const char* table, const char* column, const std::string& value) {
    // SQL parameters can stand for values but not for table or column names, so the names are
    // formatted into the text and the key itself is bound.
    auto st = conn.prepare(fmt::format("UPDATE {} SET \"{}\" = ? WHERE id = '1'", table, column));
    if (!st) return from_db(st.error());
    st->bind_all(value);
    auto r = st->execute();
    if (!r) return from_db(r.error());
    return ok_status();
  }

  // ---- the store file ----

  // The file's object; an empty object when it does not exist.
  Result<json> read_store_object() const {
    std::error_code ec;
    // Only a file known to be missing counts as empty. If the check itself fails, the read below
    // is tried and reports the error. Treating an unreadable file as empty would let write_store
    // replace its contents.
    if (!fs::exists(store_file(), ec) && !ec) return json::object();
    auto text = read_file(store_file());
    if (!text) return Error::io("cannot read " + store_file().string() + ": " + text.error().message);
    // With exceptions off, a syntax error gives a discarded value. That and any JSON other than an
    // object are errors, for the same reason: the next write would otherwise start from nothing.
    auto j = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object())
      return Error::io(store_file().string() + " does not hold a JSON object");
    return j;
  }

  // Lenient by member: one that is missing or has the wrong type leaves its field unset, and the
  // others are still read.
  static TranscriptionStoreValues values_of(const json& j) {
    TranscriptionStoreValues v;
    if (auto it = j.find("base_url"); it != j.end() && it->is_string()) v.base_url = it->get<std::string>();
    // A negative number leaves the field unset. The parser stores non-negative integers as
    // unsigned, so 4294983296, which is 2^32 + 16000, comes out as 16000.
    if (auto it = j.find("sample_rate"); it != j.end() && it->is_number_integer()) {
      // A larger number keeps its low 32 bits.
      if (it->is_number_unsigned()) v.sample_rate = static_cast<std::uint32_t>(it->get<std::uint64_t>());
      else if (it->get<std::int64_t>() >= 0) v.sample_rate = static_cast<std::uint32_t>(it->get<std::int64_t>());
    }
    if (auto it = j.find("emit_interim_results"); it != j.end() && it->is_boolean())
      v.emit_interim_results = it->get<bool>();
    if (auto it = j.find("api_keys"); it != j.end() && it->is_object()) {
      std::map<std::string, std::string> keys;
      // The keys are taken all or none: with one text entry and one number, api_keys stays unset
      // even though the text entry could be read.
      bool all_text = true;
      for (auto e = it->begin(); e != it->end(); ++e) {
        if (!e->is_string()) {
          all_text = false;
          break;
        }
        keys[e.key()] = e->get<std::string>();
      }
      if (all_text) v.api_keys = std::move(keys);
    }
    return v;
  }

  Status write_store(const std::string& provider, const std::optional<std::string>& api_key,
                     const std::optional<std::string>& base_url, std::optional<std::uint32_t> sample_rate,
                     std::optional<bool> emit_interim_results) const {
    // Held from the read to the write. Two saves that both read the old file would otherwise each
    // write back their own version, and the later one would undo the earlier. Members this code
    // does not know are written back as they were read.
    std::lock_guard lk(store_mutex());
    CORVANE_TRY(j, read_store_object());
    // An absent base URL removes the stored one, whereas an absent sample rate or interim flag
    // below leaves the stored value alone.
    if (base_url) {
      j["base_url"] = *base_url;
    } else {
      j.erase("base_url");
    }
    if (sample_rate) j["sample_rate"] = *sample_rate;
    if (emit_interim_results) j["emit_interim_results"] = *emit_interim_results;
    // Three cases: no key given leaves api_keys untouched, an empty key removes this provider's
    // entry, and any other text is sealed and stored. Other providers' entries are carried over.
    if (api_key) {
      auto keys = values_of(j).api_keys.value_or(std::map<std::string, std::string>{});
      if (api_key->empty()) {
        keys.erase(provider);
      } else {
        CORVANE_TRY(sealed, seal_key(*api_key));
        keys[provider] = sealed;
      }
      // Entries still in the clear are sealed with this write.
      for (auto& [name, value] : keys) {
        // The entry just sealed above is skipped by the same test as the older sealed ones, so the
        // loop changes clear entries alone. A sealing failure returns before the file is touched.
        if (value.empty() || SecretSeal::is_sealed(value)) continue;
        CORVANE_TRY(sealed, seal_key(value));
        value = sealed;
      }
      j["api_keys"] = keys;
    }
    // Comes before the write because on a first save the directory may not exist yet.
    if (auto dir = create_private_dirs(app_data_dir); !dir)
      return Error::io("cannot create " + app_data_dir.string() + ": " + dir.error().message);
    if (auto written = write_file_atomically(store_file(), j.dump(2)); !written)
      return Error::io("cannot write " + store_file().string() + ": " + written.error().message);
    return ok_status();
  }
};

ProviderSettings::ProviderSettings(std::shared_ptr<database::Pool> pool, fs::path app_data_dir)
    : impl_(std::make_unique<Impl>(std::move(pool), std::move(app_data_dir))) {}
ProviderSettings::~ProviderSettings() = default;

const SecretSeal& ProviderSettings::seal() const { return impl_->seal; }

std::string endpoint_for_log(const std::optional<std::string>& endpoint) {
  if (!endpoint) return "None";
  // The URL is redacted first and then dumped as a JSON string, which adds quotes and escapes line
  // breaks, so a value cannot split a log line. An absent endpoint logs as None.
  return "Some(" + nlohmann::json(redact_url(*endpoint)).dump() + ")";
}

Result<std::optional<ModelConfig>> ProviderSettings::model_config() const {
  auto read = impl_->settings_row();
  if (!read) {
    CV_ERROR(kLog, "Failed to get model config from database: {}", redact_for_log(read.error().message));
    return read.error();
  }
  const auto& row = *read;
  // No row is a successful empty result, so the caller can tell a fresh database from one that
  // failed to read.
  if (!row) {
    CV_WARN(kLog, "No model config found in database - database may be empty or settings table not initialized");
    return std::optional<ModelConfig>();
  }
  CV_INFO(kLog, "Found model config in database: provider={}, model={}, whisperModel={}, ollamaEndpoint={}",
          row->provider, row->model, row->whisper_model, endpoint_for_log(row->ollama_endpoint));
  ModelConfig c;
  c.provider = row->provider;
  c.model = row->model;
  c.whisper_model = row->whisper_model;
  c.ollama_endpoint = row->ollama_endpoint;
  auto key = impl_->summary_key(*row, row->provider);
  // A key that cannot be opened fails the whole call instead of returning a config without a key,
  // which would look as if none had been set.
  if (!key) {
    CV_ERROR(kLog, "Failed to get API key for provider {}: {}", row->provider, redact_for_log(key.error().message));
    return key.error();
  }
  CV_INFO(kLog, "Successfully retrieved model config and API key.");
  c.api_key = std::move(*key);
  // A config that does not parse leaves the two custom fields empty. That matters for other
  // providers alone: with "custom-openai" active, summary_key above has already returned the
  // error.
  if (row->custom_openai_config) {
    std::string err;
    if (auto cfg = database::settings::parse_custom_openai_config(*row->custom_openai_config, err)) {
      c.custom_openai_endpoint = cfg->endpoint;
      c.custom_openai_model = cfg->model;
    }
  }
  return std::optional<ModelConfig>(std::move(c));
}

Result<std::optional<std::string>> ProviderSettings::summary_api_key(const std::string& provider) const {
  // The name is checked before the database is read, so an unknown provider is an error even when
  // there is no row, and a provider without a stored key needs no query.
  auto place = summary_key_place(provider);
  if (place.kind == SummaryKeyPlace::Unknown) return invalid_data("Invalid provider: " + provider);
  if (place.kind == SummaryKeyPlace::None) return std::optional<std::string>();
  CORVANE_TRY(row, impl_->settings_row());
  if (!row) return std::optional<std::string>();
  return impl_->summary_key(*row, provider);
}

Result<std::optional<CustomOpenAIConfig>> ProviderSettings::custom_openai_config() const {
  CORVANE_TRY(row, impl_->settings_row());
  if (!row || !row->custom_openai_config) return std::optional<CustomOpenAIConfig>();
  std::string err;
  auto cfg = database::settings::parse_custom_openai_config(*row->custom_openai_config, err);
  if (!cfg) return invalid_data("Invalid JSON in customOpenAIConfig: " + err);
  // The parsed config still holds the key as stored. It is opened here, so the returned config
  // differs from the row in that field.
  CORVANE_TRY(key, impl_->open_key(cfg->api_key, "custom-openai"));
  cfg->api_key = std::move(key);
  return cfg;
}

Result<TranscriptionStoreValues> ProviderSettings::load_transcription_store() const {
  std::lock_guard lk(store_mutex());
  // The values come back as they stand in the file: the entries of api_keys are not opened here,
  // and callers pass the one they need through open_key.
  CORVANE_TRY(j, impl_->read_store_object());
  return Impl::values_of(j);
}

Result<TranscriptConfig> ProviderSettings::transcript_config() const {
  auto row = database::settings::get_transcript_settings(impl_->pool);
  if (!row) {
    Error e = from_db(row.error());
    CV_ERROR(kLog, "Failed to get transcript config: {}", redact_for_log(e.message));
    return e;
  }
  // Starts from the defaults so that without a row the caller still gets a usable config.
  TranscriptConfig c = audio::transcription::default_transcript_config();
  if (!*row) {
    CV_INFO(kLog, "No transcript config found, returning default.");
    return c;  // the store is not read
  }
  const TranscriptSettingRow& r = **row;
  CV_INFO(kLog, "Found transcript config: provider={}, model={}", r.provider, r.model);
  c.provider = r.provider;
  c.model = r.model;
  // A provider with a key column takes its key from the column of row '1'
  // alone: a null column is the empty key, and the store's entry is not
  // consulted. Keys are written to row '1' only; another row has none.
  if (auto col = transcript_key_column(r.provider); col && r.id == "1") {
    auto key = impl_->open_key(r.*(col->member), r.provider);
    if (!key) {
      CV_ERROR(kLog, "Failed to get transcript API key for provider {}: {}", r.provider,
               redact_for_log(key.error().message));
      return key.error();
    }
    // Writing an empty string for a null column leaves api_key set, and that is what makes the
    // store lookup at the end skip this provider.
    c.api_key = key->value_or("");
  }
  CV_INFO(kLog, "Successfully retrieved transcript config and API key.");
  auto store = load_transcription_store();
  // An unreadable store is not fatal: provider, model and a key from the column are already known,
  // so they are returned with a warning.
  if (!store) {
    CV_WARN(kLog, "transcription store unreadable, using the database values alone: {}",
            redact_for_log(store.error().message));
    return c;
  }
  // Copied even when the store has no value, so an unset field replaces the default set above.
  c.base_url = store->base_url;
  c.sample_rate = store->sample_rate;
  c.emit_interim_results = store->emit_interim_results;
  // Reached without a key when the provider has no column or the row is not '1', provided the
  // defaults bring none. An empty entry counts as no key, but one that does not open fails the
  // call, unlike an unreadable store.
  if (!c.api_key && store->api_keys) {
    auto it = store->api_keys->find(c.provider);
    if (it != store->api_keys->end() && !it->second.empty()) {
      CORVANE_TRY(key, impl_->open_key(it->second, c.provider));
      if (key && !key->empty()) c.api_key = std::move(key);
    }
  }
  return c;
}

Result<std::string> ProviderSettings::transcript_api_key(const std::string& provider) const {
  // The column is looked up first, following the same precedence as transcript_config. A provider
  // without a column, or a database without row '1', falls through to the store.
  if (auto col = transcript_key_column(provider)) {
    auto row = database::settings::get_transcript_settings(impl_->pool);
    if (!row) return from_db(row.error());
    // With row '1', the column decides, also when it is null (the empty key).
    if (*row && (**row).id == "1") {
      CORVANE_TRY(key, impl_->open_key((**row).*(col->member), provider));
      CV_INFO(kLog, "Successfully retrieved transcript API key for provider '{}' from SQLite.", provider);
      return key.value_or("");
    }
  }
  // A store that cannot be read is treated like one without an entry, and the caller gets the
  // empty string. The result therefore does not tell a missing key from an unreadable store.
  auto store = load_transcription_store();
  if (store && store->api_keys) {
    auto it = store->api_keys->find(provider);
    if (it != store->api_keys->end() && !it->second.empty()) {
      CORVANE_TRY(key, impl_->open_key(it->second, provider));
      CV_INFO(kLog, "Retrieved transcript API key for provider '{}' from store.", provider);
      return key.value_or("");
    }
  }
  return std::string();
}

Status ProviderSettings::save_model_config(const std::string& provider, const std::string& model,
                                           const std::string& whisper_model,
                                           const std::optional<std::string>& ollama_endpoint,
                                           const std::optional<std::string>& api_key) {
  // An unknown provider would make every later read of the settings fail.
  if (!is_summary_provider(provider)) return invalid_data("Invalid provider: " + provider);
  // The row, the key and the resealing share one transaction. Each error return below leaves
  // without a commit, so a half-finished save is not kept.
  auto tx = database::Transaction::begin(impl_->pool);
  if (!tx) return from_db(tx.error());
  auto saved = database::settings::save_model_config(tx->conn(), provider, model, whisper_model, ollama_endpoint);
  if (!saved) {
    CV_ERROR(kLog, "Failed to save model config to database: {}", saved.error().text());
    return from_db(saved.error());
  }
  // A null or empty key leaves the stored one as it is; removing it is the job of delete_api_key.
  // The key of "custom-openai" is part of its JSON config and is saved by
  // save_custom_openai_config.
  if (api_key && !api_key->empty() && provider != "custom-openai") {
    CV_INFO(kLog, "API key provided, saving...");
    auto place = summary_key_place(provider);
    // A key passed for a provider that stores none, such as "hosted", is dropped without an error.
    if (place.kind == SummaryKeyPlace::Column) {
      CORVANE_TRY(sealed, impl_->seal_key(*api_key));
      auto k = database::settings::save_api_key(tx->conn(), provider, sealed);
      if (!k) {
        CV_ERROR(kLog, "Failed to save API key: {}", k.error().text());
        return from_db(k.error());
      }
    }
  }
  // Runs after the new key is saved, so it reads the row as it will be committed and has just the
  // older clear keys left to seal.
  CORVANE_CHECK(impl_->reseal_summary_keys(tx->conn()));
  auto c = tx->commit();
  if (!c) return from_db(c.error());
  return ok_status();
}

Status ProviderSettings::delete_api_key(const std::string& provider) {
  auto place = summary_key_place(provider);
  if (place.kind == SummaryKeyPlace::Unknown) return invalid_data("Invalid provider: " + provider);
  // With no stored key there is nothing to delete, so this succeeds without touching the database.
  if (place.kind == SummaryKeyPlace::None) return ok_status();
  auto r = database::settings::delete_api_key(impl_->pool, provider);
  if (!r) return from_db(r.error());
  return ok_status();
}

Status ProviderSettings::save_custom_openai_config(const CustomOpenAIConfig& config) {
  // Works on a copy so that the caller's config keeps its readable key. Sealing comes before the
  // transaction, so a failure there returns before the database is involved.
  CustomOpenAIConfig stored = config;
  if (stored.api_key && !stored.api_key->empty()) {
    CORVANE_TRY(sealed, impl_->seal_key(*stored.api_key));
    stored.api_key = sealed;
  }
  auto tx = database::Transaction::begin(impl_->pool);
  if (!tx) return from_db(tx.error());
  auto r = database::settings::save_custom_openai_config(tx->conn(), stored);
  if (!r) return from_db(r.error());
  CORVANE_CHECK(impl_->reseal_summary_keys(tx->conn()));
  auto c = tx->commit();
  if (!c) return from_db(c.error());
  return ok_status();
}

Status ProviderSettings::save_transcript_config(const std::string& provider, const std::string& model,
                                                const std::optional<std::string>& api_key,
                                                const std::optional<std::string>& base_url,
                                                std::optional<std::uint32_t> sample_rate,
                                                std::optional<bool> emit_interim_results) {
  auto tx = database::Transaction::begin(impl_->pool);
  if (!tx) return from_db(tx.error());
  auto saved = database::settings::save_transcript_settings(tx->conn(), provider, model);
  if (!saved) {
    CV_ERROR(kLog, "Failed to save transcript config: {}", saved.error().text());
    return from_db(saved.error());
  }
  // Null means keep the key, empty means remove it, and anything else replaces it. write_store
  // below receives the same argument and follows the same three cases for the store file.
  if (api_key && !api_key->empty()) {
    CV_INFO(kLog, "API key provided, saving for transcript provider...");
    // A provider without a column gets its key from the store file alone. One with a column has it
    // written to both places, and reads then prefer the column.
    if (transcript_key_column(provider)) {
      CORVANE_TRY(sealed, impl_->seal_key(*api_key));
      auto k = database::settings::save_transcript_api_key(tx->conn(), provider, sealed);
      if (!k) {
        CV_ERROR(kLog, "Failed to save transcript API key: {}", k.error().text());
        return from_db(k.error());
      }
    }
  } else if (api_key) {
    CV_INFO(kLog, "API key explicitly cleared, removing for transcript provider...");
    auto k = database::settings::delete_transcript_api_key(tx->conn(), provider);
    if (!k) {
      CV_ERROR(kLog, "Failed to clear transcript API key: {}", k.error().text());
      return from_db(k.error());
    }
  }
  // Comes after both key branches so that it works on the row's final values, and before the store
  // file is written so that a failure here leaves the file unchanged.
  CORVANE_CHECK(impl_->reseal_transcript_keys(tx->conn()));
  // The store file is written while the transaction is open: when it cannot
  // be written the row changes are rolled back.
  auto store = impl_->write_store(provider, api_key, base_url, sample_rate, emit_interim_results);
  if (!store) {
    CV_WARN(kLog, "Failed to open transcript store: {}", redact_for_log(store.error().message));
    return store.error();
  }
  // The commit is last because a database change can be rolled back but a replaced file cannot.
  // Moving it ahead of write_store would keep the new row even when the file could not be written.
  auto c = tx->commit();
  if (!c) return from_db(c.error());
  return ok_status();
}

}  // namespace corvane::settings
