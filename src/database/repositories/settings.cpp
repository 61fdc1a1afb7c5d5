/*
 * Reads and writes the summary settings and the transcription settings, each kept in one table
 * whose row with id '1' is the live one. Writes that save something are upserts on that row, so
 * they work on an empty table and change only the columns they name. API keys sit in one column
 * per provider, chosen through the two lookup functions, while the custom OpenAI-compatible
 * provider keeps its endpoint, model and key together as JSON in a single column. Pool overloads
 * borrow a connection and pass it to the Connection overload, which callers can also use inside
 * their own transaction.
 */
#include "database/repositories/settings.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "core/record_reader.hpp"

using json = nlohmann::ordered_json;

namespace corvane::database::settings {

namespace {

// Provider name -> key column. Column names are written into statements only
// from these tables, never from the caller.
std::optional<const char*> summary_column(const std::string& provider) {
  // The match is exact and case-sensitive. "custom-openai", "hosted" and "builtin-ai" find no
  // column here, so callers have to deal with them separately.
  if (provider == "openai") return "openaiApiKey";
  if (provider == "claude") return "anthropicApiKey";
  if (provider == "ollama") return "ollamaApiKey";
  if (provider == "groq") return "groqApiKey";
  if (provider == "openrouter") return "openRouterApiKey";
  return std::nullopt;
}
std::optional<const char*> transcript_column(const std::string& provider) {
  // A separate table from the summary one: the same provider name can hold a different key in
  // each. Callers treat a name missing here as having no key rather than as an error.
  if (provider == "groq") return "groqApiKey";
  if (provider == "openai") return "openaiApiKey";
  if (provider == "deepgram") return "deepgramApiKey";
  if (provider == "elevenLabs") return "elevenLabsApiKey";
  if (provider == "localWhisper") return "whisperApiKey";
  return std::nullopt;
}
// Providers that are valid but store no key: reading gives none, and saving or deleting succeeds
// without touching the database.
bool keyless_summary_provider(const std::string& p) { return p == "hosted" || p == "builtin-ai"; }

// Expects a query for a single column. No row gives an empty optional, but a row whose column is
// NULL gives an empty string, so callers have to treat both as no key.
Result<std::optional<std::string>> single_key(const PoolPtr& pool, const std::string& sql) {
  CORVANE_TRY(c, pool->acquire());
  CORVANE_TRY(st, c->prepare(sql));
  CORVANE_TRY(has, st.step());
  if (!has) return std::optional<std::string>();
  CORVANE_TRY(v, st.opt_text(0));
  return std::optional<std::string>(v.value_or(""));
}

// Prepares, binds and executes one statement. `bind` may be left out for SQL without parameters;
// it is called before run returns, so lambdas that capture the caller's locals by reference are
// fine.
Status run(Connection& c, const std::string& sql, const std::function<void(Statement&)>& bind = {}) {
  CORVANE_TRY(st, c.prepare(sql));
  if (bind) bind(st);
  CORVANE_CHECK(st.execute());
  return ok_status();
}

constexpr const char* kIndent = "\n            ";
// Puts a newline and the indent before each line and once more at the end. The white space also
// separates the SQL words: without it "FROM settings" and "WHERE id = '1'" would run together.
std::string multiline(std::initializer_list<const char*> lines) {
  std::string out;
  for (const char* l : lines) {
    out += kIndent;
    out += l;
  }
  out += kIndent;
  return out;
}

}  // namespace

// Writes the JSON by hand with a fixed key order and an explicit null for each value that is not
// set. Going through the JSON library would widen the floats to double and print 0.7f as
// 0.699999988079071 instead of 0.7. The strings must be valid UTF-8, since dump() throws on
// anything else.
std::string serialize_custom_openai_config(const CustomOpenAIConfig& c) {
  // Shortest text that reads back as the same 32-bit value, always with a
  // fraction or exponent (1.0, not 1).
  auto num = [](std::optional<float> v) -> std::string {
    // JSON has no NaN or infinity, so these are stored as null, the same as a value that is not
    // set.
    if (!v || !std::isfinite(*v)) return "null";
    std::string t = fmt::format("{}", *v);
    // 2.0f may print as "2" and becomes "2.0"; "0.7" and "1e+20" already hold a point or an
    // exponent and stay as they are.
    if (t.find_first_of(".e") == std::string::npos) t += ".0";
    return t;
  };
  std::string out = "{";
  out += "\"endpoint\":" + json(c.endpoint).dump();
  out += ",\"apiKey\":" + (c.api_key ? json(*c.api_key).dump() : std::string("null"));
  out += ",\"model\":" + json(c.model).dump();
  out += ",\"maxTokens\":" + (c.max_tokens ? std::to_string(*c.max_tokens) : std::string("null"));
  out += ",\"temperature\":" + num(c.temperature);
  out += ",\"topP\":" + num(c.top_p);
  out += "}";
  return out;
}

// The counterpart of serialize_custom_openai_config: the key names have to match in both. endpoint
// and model are required, the other four optional. Bad input is reported by exception, which
// parse_custom_openai_config catches.
CustomOpenAIConfig read_custom_openai_config(const json& v, std::string_view struct_name) {
  rec::ObjectReader r(v, struct_name, {"endpoint", "apiKey", "model", "maxTokens", "temperature", "topP"});
  CustomOpenAIConfig c;
  c.endpoint = r.req("endpoint", rec::read_string);
  c.api_key = r.opt("apiKey", rec::read_string);
  c.model = r.req("model", rec::read_string);
  c.max_tokens = r.opt("maxTokens", [](const json& x) {
    // The bounds passed to read_int are those of a 32-bit integer, so the cast does not cut off a
    // value.
    return static_cast<std::int32_t>(rec::read_int(x, INT32_MIN, INT32_MAX, "i32"));
  });
  c.temperature = r.opt("temperature", rec::read_f32);
  c.top_p = r.opt("topP", rec::read_f32);
  return c;
}

// Turns an exception from parsing into an empty result with its message in `error`. On success
// `error` is left as it was, so callers should test the result and not the text.
std::optional<CustomOpenAIConfig> parse_custom_openai_config(const std::string& text, std::string& error) {
  try {
    return rec::read_text(text, [](const json& v) { return read_custom_openai_config(v, "CustomOpenAIConfig"); });
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

// Reads by column name, because the row comes from SELECT * and the column order depends on the
// table. The custom configuration is kept as raw JSON text, so a malformed one does not stop the
// other settings from loading.
Result<SettingRow> decode_setting_row(const Statement& st) {
  SettingRow r;
  CORVANE_TRY(id, st.text_or_empty("id"));
  CORVANE_TRY(provider, st.text_or_empty("provider"));
  CORVANE_TRY(model, st.text_or_empty("model"));
  CORVANE_TRY(whisper, st.text_or_empty("whisperModel"));
  CORVANE_TRY(groq, st.opt_text("groqApiKey"));
  CORVANE_TRY(openai, st.opt_text("openaiApiKey"));
  CORVANE_TRY(anthropic, st.opt_text("anthropicApiKey"));
  CORVANE_TRY(ollama, st.opt_text("ollamaApiKey"));
  CORVANE_TRY(openrouter, st.opt_text("openRouterApiKey"));
  CORVANE_TRY(endpoint, st.opt_text("ollamaEndpoint"));
  CORVANE_TRY(custom, st.opt_text("customOpenAIConfig"));
  r.id = std::move(id);
  r.provider = std::move(provider);
  r.model = std::move(model);
  r.whisper_model = std::move(whisper);
  r.groq_api_key = std::move(groq);
  r.openai_api_key = std::move(openai);
  r.anthropic_api_key = std::move(anthropic);
  r.ollama_api_key = std::move(ollama);
  r.open_router_api_key = std::move(openrouter);
  r.ollama_endpoint = std::move(endpoint);
  r.custom_openai_config = std::move(custom);
  return r;
}

// Row '1' is the settings row; an older database whose only row has another
// id is read from that row.
constexpr const char* kSettingsRow = "SELECT * FROM settings ORDER BY CASE WHEN id = '1' THEN 0 ELSE 1 END LIMIT 1";
// The same choice for the transcription settings: the CASE gives 0 to row '1' and 1 to any other,
// so row '1' sorts first when it exists.
constexpr const char* kTranscriptSettingsRow =
    "SELECT * FROM transcript_settings ORDER BY CASE WHEN id = '1' THEN 0 ELSE 1 END LIMIT 1";

Result<std::optional<SettingRow>> get_settings(const PoolPtr& pool) {
  CORVANE_TRY(c, pool->acquire());
  return get_settings(*c);
}

// An empty table gives an empty optional, which callers can tell apart from a row with blank
// fields.
Result<std::optional<SettingRow>> get_settings(Connection& c) {
  CORVANE_TRY(st, c.prepare(kSettingsRow));
  CORVANE_TRY(has, st.step());
  if (!has) return std::optional<SettingRow>();
  CORVANE_TRY(r, decode_setting_row(st));
  return std::optional<SettingRow>(std::move(r));
}

Result<std::optional<TranscriptSettingRow>> get_transcript_settings(const PoolPtr& pool) {
  CORVANE_TRY(c, pool->acquire());
  return get_transcript_settings(*c);
}

Result<std::optional<TranscriptSettingRow>> get_transcript_settings(Connection& c) {
  CORVANE_TRY(st, c.prepare(kTranscriptSettingsRow));
  CORVANE_TRY(has, st.step());
  if (!has) return std::optional<TranscriptSettingRow>();
  // Decoded in place, again by column name. Keys stay optional, so a key that was never stored
  // differs here from one stored as empty text.
  TranscriptSettingRow r;
  CORVANE_TRY(id, st.text_or_empty("id"));
  CORVANE_TRY(provider, st.text_or_empty("provider"));
  CORVANE_TRY(model, st.text_or_empty("model"));
  CORVANE_TRY(whisper, st.opt_text("whisperApiKey"));
  CORVANE_TRY(deepgram, st.opt_text("deepgramApiKey"));
  CORVANE_TRY(eleven, st.opt_text("elevenLabsApiKey"));
  CORVANE_TRY(groq, st.opt_text("groqApiKey"));
  CORVANE_TRY(openai, st.opt_text("openaiApiKey"));
  r.id = std::move(id);
  r.provider = std::move(provider);
  r.model = std::move(model);
  r.whisper_api_key = std::move(whisper);
  r.deepgram_api_key = std::move(deepgram);
  r.eleven_labs_api_key = std::move(eleven);
  r.groq_api_key = std::move(groq);
  r.openai_api_key = std::move(openai);
  return std::optional<TranscriptSettingRow>(std::move(r));
}

// Looks at row '1' only, without the fallback to another row that get_settings has. A missing row
// and a NULL column both mean no configuration; text that does not parse is an error, so damaged
// data is not mistaken for none.
Result<std::optional<CustomOpenAIConfig>> get_custom_openai_config(const PoolPtr& pool) {
  CORVANE_TRY(c, pool->acquire());
  CORVANE_TRY(st, c->prepare(multiline({"SELECT customOpenAIConfig", "FROM settings", "WHERE id = '1'", "LIMIT 1"})));
  CORVANE_TRY(has, st.step());
  if (!has) return std::optional<CustomOpenAIConfig>();
  CORVANE_TRY(text, st.opt_text("customOpenAIConfig"));
  if (!text) return std::optional<CustomOpenAIConfig>();
  std::string err;
  auto cfg = parse_custom_openai_config(*text, err);
  if (!cfg) return DbError::protocol("Invalid JSON in customOpenAIConfig: " + err);
  return cfg;
}

// Tries the key columns first, then the providers without a key, then the custom one, whose key
// lies inside its JSON. Any other name is an error, unlike in get_transcript_api_key. For the
// custom provider, a configuration that cannot be parsed fails this call too.
Result<std::optional<std::string>> get_api_key(const PoolPtr& pool, const std::string& provider) {
  if (auto col = summary_column(provider))
    return single_key(pool, fmt::format("SELECT {} FROM settings WHERE id = '1' LIMIT 1", *col));
  if (keyless_summary_provider(provider)) return std::optional<std::string>();
  if (provider == "custom-openai") {
    CORVANE_TRY(cfg, get_custom_openai_config(pool));
    if (!cfg) return std::optional<std::string>();
    return cfg->api_key;
  }
  return DbError::protocol("Invalid provider: " + provider);
}

Result<std::optional<std::string>> get_transcript_api_key(const PoolPtr& pool, const std::string& provider) {
  auto col = transcript_column(provider);
  if (!col) return std::optional<std::string>();
  return single_key(pool, fmt::format("SELECT {} FROM transcript_settings WHERE id = '1' LIMIT 1", *col));
}

Status save_model_config(const PoolPtr& pool, const std::string& provider, const std::string& model,
                         const std::string& whisper_model, const std::optional<std::string>& ollama_endpoint) {
  CORVANE_TRY(c, pool->acquire());
  return save_model_config(*c, provider, model, whisper_model, ollama_endpoint);
}

// Replaces all four values each time: passing no ollama_endpoint clears a stored one. The key
// columns and the custom configuration are not named, so an existing row keeps them.
Status save_model_config(Connection& conn, const std::string& provider, const std::string& model,
                         const std::string& whisper_model, const std::optional<std::string>& ollama_endpoint) {
  return run(conn,
             multiline({"INSERT INTO settings (id, provider, model, whisperModel, ollamaEndpoint)",
                        "VALUES ('1', ?1, ?2, ?3, ?4)", "ON CONFLICT(id) DO UPDATE SET",
                        "    provider = excluded.provider,", "    model = excluded.model,",
                        "    whisperModel = excluded.whisperModel,", "    ollamaEndpoint = excluded.ollamaEndpoint"}),
             [&](Statement& st) { st.bind_all(provider, model, whisper_model, ollama_endpoint); });
}

Status save_api_key(const PoolPtr& pool, const std::string& provider, const std::string& api_key) {
  CORVANE_TRY(c, pool->acquire());
  return save_api_key(*c, provider, api_key);
}

// Saves a key without switching the active provider. If the stored provider is 'claude', saving a
// groq key leaves 'claude'; if it is empty, NULLIF turns it into NULL and COALESCE takes 'groq'. A
// new row starts with the given provider and blank models.
Status save_api_key(Connection& conn, const std::string& provider, const std::string& api_key) {
  if (keyless_summary_provider(provider)) return ok_status();
  if (provider == "custom-openai")
    return DbError::protocol("custom-openai provider should use save_custom_openai_config() instead of save_api_key()");
  auto col = summary_column(provider);
  if (!col) return DbError::protocol("Invalid provider: " + provider);
  // {0} is the line break with indent and {1} the column name, which cannot be a bound parameter
  // and comes from the lookup table.
  std::string sql = fmt::format(
      "{0}INSERT INTO settings (id, provider, model, whisperModel, \"{1}\"){0}VALUES ('1', ?2, '', '', ?1){0}ON "
      "CONFLICT(id) DO UPDATE SET{0}    \"{1}\" = ?1,{0}    provider = COALESCE(NULLIF(settings.provider, ''), "
      "excluded.provider){0}",
      kIndent, *col);
  // The key is ?1 and the provider ?2, although ?2 comes first in the SQL; the bind order follows
  // the numbers, not the text.
  return run(conn, sql, [&](Statement& st) { st.bind_all(api_key, provider); });
}

Status delete_api_key(const PoolPtr& pool, const std::string& provider) {
  CORVANE_TRY(c, pool->acquire());
  return delete_api_key(*c, provider);
}

// Sets the column to NULL and keeps the row. When row '1' does not exist, the update matches
// nothing and still succeeds.
Status delete_api_key(Connection& conn, const std::string& provider) {
  if (keyless_summary_provider(provider)) return ok_status();
  // Clears the whole custom configuration, endpoint and model included, since its key is not
  // stored apart.
  if (provider == "custom-openai") return run(conn, "UPDATE settings SET customOpenAIConfig = NULL WHERE id = '1'");
  auto col = summary_column(provider);
  if (!col) return DbError::protocol("Invalid provider: " + provider);
  return run(conn, fmt::format("UPDATE settings SET {} = NULL WHERE id = '1'", *col));
}

Status save_custom_openai_config(const PoolPtr& pool, const CustomOpenAIConfig& config) {
  CORVANE_TRY(c, pool->acquire());
  return save_custom_openai_config(*c, config);
}

// The provider 'custom-openai' is written only when the row is new. On an existing row only the
// JSON changes, so making this provider active takes a call to save_model_config.
Status save_custom_openai_config(Connection& conn, const CustomOpenAIConfig& config) {
  std::string text = serialize_custom_openai_config(config);
  return run(conn,
             multiline({"INSERT INTO settings (id, provider, model, whisperModel, customOpenAIConfig)",
                        "VALUES ('1', 'custom-openai', '', '', ?1)", "ON CONFLICT(id) DO UPDATE SET",
                        "    customOpenAIConfig = excluded.customOpenAIConfig"}),
             [&](Statement& st) { st.bind_all(text); });
}

Status save_transcript_settings(const PoolPtr& pool, const std::string& provider, const std::string& model) {
  CORVANE_TRY(c, pool->acquire());
  return save_transcript_settings(*c, provider, model);
}

// Updates provider and model only; stored keys survive a change of provider.
Status save_transcript_settings(Connection& conn, const std::string& provider, const std::string& model) {
  return run(
      conn,
      multiline({"INSERT INTO transcript_settings (id, provider, model)", "VALUES ('1', ?1, ?2)",
                 "ON CONFLICT(id) DO UPDATE SET", "    provider = excluded.provider,", "    model = excluded.model"}),
      [&](Statement& st) { st.bind_all(provider, model); });
}

Status save_transcript_api_key(const PoolPtr& pool, const std::string& provider, const std::string& api_key) {
  CORVANE_TRY(c, pool->acquire());
  return save_transcript_api_key(*c, provider, api_key);
}

// A provider without a column returns success and writes nothing. Unlike save_api_key, an existing
// row keeps its provider even when that is empty; the given one is used only for a new row, which
// starts with a blank model.
Status save_transcript_api_key(Connection& conn, const std::string& provider, const std::string& api_key) {
  auto col = transcript_column(provider);
  if (!col) return ok_status();
  std::string sql = fmt::format(
      "{0}INSERT INTO transcript_settings (id, provider, model, \"{1}\"){0}VALUES ('1', ?2, '', ?1){0}ON "
      "CONFLICT(id) DO UPDATE SET{0}    \"{1}\" = ?1{0}",
      kIndent, *col);
  return run(conn, sql, [&](Statement& st) { st.bind_all(api_key, provider); });
}

Status delete_transcript_api_key(const PoolPtr& pool, const std::string& provider) {
  CORVANE_TRY(c, pool->acquire());
  return delete_transcript_api_key(*c, provider);
}

// As with saving, an unknown provider is accepted and changes nothing. Provider and model stay as
// they are.
Status delete_transcript_api_key(Connection& conn, const std::string& provider) {
  auto col = transcript_column(provider);
  if (!col) return ok_status();
  return run(conn, fmt::format("UPDATE transcript_settings SET \"{}\" = NULL WHERE id = '1'", *col));
}

}  // namespace corvane::database::settings
