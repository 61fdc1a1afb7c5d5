/*
 * Gives route tests a complete gateway to talk to over HTTP, plus direct SQL access to the
 * database behind it. Constructing the environment opens the database and prepares the gateway
 * tables, but nothing listens until start() is called, so rows and credentials can be put in place
 * before or after that. Requests then go through call(), which returns the status, body and
 * headers as a Reply whose helpers pick the JSON apart. The gateway and the seeding helpers share
 * one GatewayDb over one pool, which is why teardown order matters. Setup failures are thrown as
 * std::runtime_error.
 */
#pragma once
// The real gateway on an ephemeral loopback port over the app's real
// database (every migration applied) and a fake host, driven with libcurl.
// One gateway per fixture; tests seed meetings with plain SQL.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/event_sink.hpp"
#include "database/database_manager.hpp"
#include "database/manager.hpp"
#include "database/sql.hpp"
#include "fake_host.hpp"
#include "gateway/config.hpp"
#include "gateway/db.hpp"
#include "gateway/gateway.hpp"
#include "gateway/schema.hpp"
#include "gateway/token_store.hpp"
#include "gw_test_util.hpp"
#include "support/test_support.hpp"

namespace corvane::gateway::testutil {

struct Reply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
  // Parses without exceptions: a body that is not valid JSON, including an empty one, comes back
  // as a null value, so the helpers below can test it with is_object().
  nlohmann::json json() const {
    auto j = nlohmann::json::parse(body, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
  }
  // Yields an empty string when the body is not a JSON object, has no "error" member, or that
  // error object has no "code".
  std::string code() const {
    auto j = json();
    return j.is_object() && j.contains("error") ? j["error"].value("code", "") : std::string();
  }
  std::string message() const {
    auto j = json();
    return j.is_object() && j.contains("error") ? j["error"].value("message", "") : std::string();
  }
};

class RoutesEnv {
 public:
  RoutesEnv() {
    auto m = database::open_database_with_wal_recovery(dir.path() / "data");
    if (!m.ok()) throw std::runtime_error(m.error().text());
    manager = m.value();
    pool = manager->pool();
    db = GatewayDb::over_pool(pool);
    if (auto s = ensure_gateway_schema(*db); !s.ok()) throw std::runtime_error(s.error().message);
    if (auto c = ensure_pairing_claim_schema(*db); !c.ok()) throw std::runtime_error(c.error().message);
  }
  // The gateway is stopped and released before the pool closes, because it works on the database
  // through that pool. A test that never called start() has a null rt, and only the pool is
  // closed.
  ~RoutesEnv() {
    if (rt) rt->stop();
    rt.reset();
    if (pool) pool->close(std::chrono::seconds(5));
  }

  // The settings reach the gateway through the data directory rather than the start options, so
  // they must be saved before GatewayRuntime::start. The enabled flag is forced on whatever the
  // caller passed.
  void start(GatewayConfig cfg = {}, std::vector<OrderedRoute> extra = {}) {
    cfg.enabled = true;
    if (auto saved = save_gateway_config(dir.path(), cfg); !saved) throw std::runtime_error(saved.error().message);
    GatewayStartOptions o;
    o.app_data_dir = dir.path();
    o.db = db;
    o.events = hub;
    o.port_override = 0;
    o.host = fake->host();
    o.extra_routes = std::move(extra);
    rt = GatewayRuntime::start(o);
    if (!rt) throw std::runtime_error("the gateway did not start");
    // The port is known only once the gateway runs, so base is filled in last; until then it is
    // empty and call() has no usable URL.
    base = "http://127.0.0.1:" + std::to_string(rt->port());
  }

  // A credential of a switched-on consumer (unless `enable` is false).
  std::string mint(const std::string& consumer, std::vector<Scope> scopes, bool enable = true,
                   Reach reach = Reach::Computer) {
    // The consumer name doubles as the row id that the updates here and in scope_consumer match
    // on.
    auto m = mint_consumer_credential(*db, consumer, consumer + "-client", scopes, ConsumerKind::Key, reach,
                                      std::nullopt);
    if (!m.ok()) throw std::runtime_error(m.error().message);
    if (enable) (void)db->exec("UPDATE gateway_consumers SET enabled = 1 WHERE id = ?", {consumer});
    return m->token;
  }
  // Restricts the consumer to these meetings ("all" or a comma list).
  void scope_consumer(const std::string& consumer, const std::string& mode) {
    (void)db->exec("UPDATE gateway_consumers SET meeting_scope_mode = ? WHERE id = ?", {mode, consumer});
  }

  // An empty token sends no Authorization header, which is how a test makes an anonymous request.
  Reply call(const std::string& method, const std::string& path, const std::string& token = {},
             std::optional<std::string> body = std::nullopt, std::vector<std::string> headers = {},
             long timeout_ms = 15000) const {
    HttpCall c;
    c.method = method;
    c.url = base + path;
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    // A body defaults to JSON unless the caller named a content type. An empty string still counts
    // as a body; only nullopt means none.
    if (body && !has_header(headers, "content-type")) headers.push_back("Content-Type: application/json");
    c.headers = std::move(headers);
    c.body = std::move(body);
    c.timeout_ms = timeout_ms;
    auto r = http(c);
    return Reply{r.status, r.body, r.headers};
  }
  Reply get(const std::string& path, const std::string& token = {}) const { return call("GET", path, token); }

  // Throws with the SQL text in the message, so a broken seed statement stops the test at its
  // source.
  void exec(const std::string& sql, const std::vector<DbValue>& params = {}) {
    auto r = db->exec(sql, params);
    if (!r.ok()) throw std::runtime_error(sql + ": " + r.error().message);
  }
  std::string scalar(const std::string& sql, const std::vector<DbValue>& params = {}) {
    auto r = db->query_one(sql, params);
    if (!r.ok() || !*r || (*r)->values.empty()) return "<none>";
    const auto& v = (*r)->values[0];
    if (std::holds_alternative<std::monostate>(v)) return "NULL";
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&v)) return std::to_string(*d);
    return std::get<std::string>(v);
  }
  // created_at also fills updated_at. Leaving status out gives "completed"; passing nullopt omits
  // the column from the insert, since binding a null would override the default.
  void add_meeting(const std::string& id, const std::string& title, const std::string& created_at,
                   std::optional<std::string> status = std::string("completed"),
                   std::optional<std::string> folder = std::nullopt) {
    // Without a status the column's default applies.
    if (!status)
      return exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, ?, ?, ?, ?)",
                  {id, title, created_at, created_at, folder ? DbValue(*folder) : DbValue(std::monostate{})});
    exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path, status) VALUES (?, ?, ?, ?, ?, ?)",
         {id, title, created_at, created_at, folder ? DbValue(*folder) : DbValue(std::monostate{}), *status});
  }
  // With a start time the segment lasts one second: 12.5 gives an end of 13.5 and a duration of
  // 1.0. Without one, all three audio columns are null. The timestamp is the same for every
  // segment, so it cannot tell them apart.
  void add_segment(const std::string& meeting, const std::string& id, const std::string& text,
                   std::optional<double> start = std::nullopt, std::optional<std::string> speaker = std::nullopt) {
    exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration, "
         "speaker) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
         {id, meeting, text, std::string("2025-03-04T09:15:02Z"), start ? DbValue(*start) : DbValue(std::monostate{}),
          start ? DbValue(*start + 1.0) : DbValue(std::monostate{}), start ? DbValue(1.0) : DbValue(std::monostate{}),
          speaker ? DbValue(*speaker) : DbValue(std::monostate{})});
  }

  // Declared first so that it exists before the constructor opens the database inside it, and is
  // destroyed after the members that use it.
  test::TempDir dir;
  std::shared_ptr<database::DatabaseManager> manager;
  std::shared_ptr<database::Pool> pool;
  std::shared_ptr<GatewayDb> db;
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  std::shared_ptr<FakeHost> fake = std::make_shared<FakeHost>();
  std::unique_ptr<GatewayRuntime> rt;
  std::string base;

 private:
  // Compares only the part before the colon, lowercased, so "Content-Type: text/plain" matches
  // "content-type". The name passed in must already be lower case.
  static bool has_header(const std::vector<std::string>& hs, const std::string& lower_name) {
    for (const auto& h : hs) {
      std::string n = h.substr(0, h.find(':'));
      for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (n == lower_name) return true;
    }
    return false;
  }
};

}  // namespace corvane::gateway::testutil
