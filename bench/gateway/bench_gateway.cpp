// The gateway under load: 64 concurrent keep-alive clients on /health (the
// reference: no credential, no database) and on an authenticated route
// (/v1/whoami with a switched-on consumer, and with a switched-off one, which
// answers 403 and writes an audit row). The gateway runs as in the program:
// the real database, its default threads and limits. Counters: requests per
// second, the 50th and 99th percentile latency, and the processor time the
// whole process (server and clients) spent per answered request, which a
// loaded machine changes far less than the rates. After the runs a table puts
// the routes side by side with their ratio to /health.
//
// The meeting routes run on a library seeded before the gateway starts (and
// its transcript search index built, as the program's start does):
// CORVANE_BENCH_MEETINGS meetings (default 10000) of 100 segments each: a
// page of 50 meetings, one meeting's transcript, and a transcript search for
// a word that one meeting in a hundred holds.
//
// The search route answers a question it answered before on an unchanged
// library from what it kept; its next row asks the same search in a new
// spelling each time, so every request runs the search.
//
// Beside the search route, two references run in the same process without
// HTTP: the route's database search alone (the statement and the reading of
// its rows, as the handler runs it) and the bare FTS5 lookup of the phrase
// (the index's candidates' rowids, nothing else). They show what of the
// route's cost the database work the query needs already makes.
//
// The table ends with the machine's load average (/proc/loadavg) at the end
// of the runs: the ratios compare routes within one run, on a machine others
// may share.
//
// CORVANE_BENCH_SECONDS sets the length of each run (default 3).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/manager.hpp"
#include "database/repositories/transcript.hpp"
#include "database/search_index.hpp"
#include "database/sql.hpp"
#include "gateway/config.hpp"
#include "gateway/gateway.hpp"
#include "gateway/schema.hpp"
#include "gateway/token_store.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::gateway;

namespace {

constexpr int kClients = 64;
// Pause between runs, so that the server has let go of the last run's
// connections before the next one opens its own (per-peer limit).
constexpr auto kSettle = std::chrono::milliseconds(500);

constexpr int kSegmentsPerMeeting = 100;
constexpr int kRareEvery = 100;  // one meeting in this many holds the searched word
constexpr const char* kRareWords = "quarterly budget";
// Threads of the references without HTTP, each on its own pooled connection.
constexpr int kDirectThreads = 4;

int meeting_count() {
  if (const char* s = std::getenv("CORVANE_BENCH_MEETINGS")) return std::max(1, std::atoi(s));
  return 10000;
}

double run_seconds() {
  if (const char* s = std::getenv("CORVANE_BENCH_SECONDS")) return std::max(0.5, std::atof(s));
  return 3.0;
}

// One gateway for the whole program, on a fresh data folder.
struct Gateway {
  fs::path dir;
  std::shared_ptr<database::DatabaseManager> manager;
  std::unique_ptr<GatewayRuntime> runtime;
  std::string enabled_token, disabled_token;

  Gateway() {
    char tmpl[] = "/tmp/gateway-bench-XXXXXX";
    if (!mkdtemp(tmpl)) fail("mkdtemp");
    dir = tmpl;
    auto m = database::open_database((dir / "meeting_minutes.sqlite").string(), (dir / "none.sqlite").string());
    if (!m) fail("database: " + m.error().text());
    manager = m.value();
    seed_library(*manager->pool());
    database::ensure_search_indexes(manager->pool());
    auto db = GatewayDb::over_pool(manager->pool());
    if (!ensure_gateway_schema(*db).ok() || !ensure_pairing_claim_schema(*db).ok()) fail("gateway schema");
    enabled_token = mint(*db, "bench-on", ConsumerKind::Key);
    disabled_token = mint(*db, "bench-off", ConsumerKind::FirstParty);
    if (!db->exec("UPDATE gateway_consumers SET enabled = 1 WHERE id = 'bench-on'").ok()) fail("enable");
    GatewayConfig cfg;
    cfg.enabled = true;
    if (auto saved = save_gateway_config(dir, cfg); !saved) fail("config: " + saved.error().message);
    GatewayStartOptions o;
    o.app_data_dir = dir;
    o.db = db;
    o.port_override = 0;
    runtime = GatewayRuntime::start(o);
    if (!runtime) fail("the gateway did not start");
  }
  ~Gateway() {
    runtime.reset();
    manager.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Meetings meeting-0 .. meeting-N, each with its segments (stored meeting
  // after meeting, as recorded), in one transaction of two statements.
  static void seed_library(database::Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) fail("acquire: " + conn.error().text());
    auto& c = **conn;
    auto ok = [](const auto& r, const char* what) {
      if (!r) fail(std::string(what) + ": " + r.error().text());
    };
    ok(c.exec("BEGIN"), "begin");
    auto meetings = c.prepare(
        "WITH RECURSIVE n(m) AS (SELECT 0 UNION ALL SELECT m + 1 FROM n WHERE m + 1 < ?) "
        "INSERT INTO meetings (id, title, created_at, updated_at) "
        "SELECT 'meeting-' || m, 'Weekly sync ' || m, "
        "printf('2025-03-07T%02d:%02d:%02d+00:00', (m / 3600) % 24, (m / 60) % 60, m % 60), "
        "'2025-03-07T14:05:09+00:00' FROM n ORDER BY m");
    ok(meetings, "prepare meetings");
    meetings->bind_all(meeting_count());
    ok(meetings->execute(), "insert meetings");
    auto segments = c.prepare(
        "WITH RECURSIVE n(s) AS (SELECT 0 UNION ALL SELECT s + 1 FROM n WHERE s + 1 < ?) "
        "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, speaker) "
        "SELECT m.id || '-' || s, m.id, "
        "'we went through the roadmap and the open tickets for segment ' || s || "
        "CASE WHEN CAST(substr(m.id, 9) AS INTEGER) % ? = 0 AND s = 50 THEN ' with the quarterly budget' ELSE '' END, "
        "'2025-03-07T14:05:10Z', 2.0 * s, 2.0 * s + 2.0, 'mic' FROM meetings m, n ORDER BY m.rowid, s");
    ok(segments, "prepare segments");
    segments->bind_all(kSegmentsPerMeeting, kRareEvery);
    ok(segments->execute(), "insert segments");
    ok(c.exec("COMMIT"), "commit");
  }
  static std::string mint(GatewayDb& db, const std::string& consumer, ConsumerKind kind) {
    auto m = mint_consumer_credential(db, consumer, consumer, {Scope::Read}, kind, Reach::Computer, std::nullopt);
    if (!m) fail("mint: " + m.error().message);
    return m->token;
  }
  [[noreturn]] static void fail(const std::string& what) {
    std::fprintf(stderr, "bench_gateway: %s\n", what.c_str());
    std::exit(1);
  }
};

Gateway& gateway() {
  static Gateway g;
  return g;
}

// A keep-alive client: one request at a time, answers read by Content-Length.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
  }
  ~Client() { close(); }
  // The status of the answer, or 0 when the connection failed.
  int request(const std::string& raw) {
    if (fd_ < 0) return 0;
    for (std::size_t sent = 0; sent < raw.size();) {
      const ssize_t n = ::send(fd_, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return fail();
      sent += static_cast<std::size_t>(n);
    }
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return fail();
    const std::string head = buf_.substr(0, head_end);
    std::size_t length = 0;
    for (const char* name : {"Content-Length: ", "content-length: "})
      if (auto p = head.find(name); p != std::string::npos) length = std::stoul(head.substr(p + 16));
    while (buf_.size() < head_end + 4 + length)
      if (!fill()) return fail();
    buf_.erase(0, head_end + 4 + length);
    const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    if (head.find("Connection: close") != std::string::npos) close();
    return status;
  }

 private:
  bool fill() {
    char tmp[4096];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  int fail() {
    close();
    return 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  std::string buf_;
};

struct Figures {
  double requests_per_s = 0, p50_ms = 0, p99_ms = 0;
  double cpu_us = 0;  // the process's processor time (server and clients) per answered request
  std::uint64_t unexpected = 0;
};
std::map<std::string, Figures>& results() {
  static std::map<std::string, Figures> r;
  return r;
}
std::vector<std::string>& order() {
  static std::vector<std::string> o;
  return o;
}

// User and system time of every thread of this process so far.
double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// With several requests, each client takes a share of its own of them, in
// turn: no two clients ask the same.
Figures load(const std::vector<std::string>& raws, int expected_status, double seconds) {
  const std::uint16_t port = gateway().runtime->port();
  std::vector<std::vector<double>> latencies(kClients);
  std::atomic<std::uint64_t> unexpected{0};
  std::atomic<bool> go{false};
  const auto deadline_after = std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  const double cpu_before = process_cpu_seconds();
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      auto client = std::make_unique<Client>(port);
      while (!go.load()) std::this_thread::yield();
      const auto end = std::chrono::steady_clock::now() + deadline_after;
      auto& mine = latencies[static_cast<std::size_t>(i)];
      mine.reserve(200000);
      const std::size_t share = std::max<std::size_t>(1, raws.size() / kClients);
      while (std::chrono::steady_clock::now() < end) {
        const std::string& raw = raws[(static_cast<std::size_t>(i) * share + mine.size() % share) % raws.size()];
        const auto t0 = std::chrono::steady_clock::now();
        const int status = client->request(raw);
        const auto t1 = std::chrono::steady_clock::now();
        if (status != expected_status) {
          unexpected.fetch_add(1);
          client = std::make_unique<Client>(port);  // connection lost or refused: start over
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  const double cpu = process_cpu_seconds() - cpu_before;
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.unexpected = unexpected.load();
  if (!all.empty()) {
    f.requests_per_s = static_cast<double>(all.size()) / seconds;
    f.p50_ms = all[all.size() / 2];
    f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    f.cpu_us = cpu * 1e6 / static_cast<double>(all.size());
  }
  std::this_thread::sleep_for(kSettle);
  return f;
}

void run(benchmark::State& state, const std::string& name, const std::vector<std::string>& raws, int expected) {
  const double seconds = run_seconds();
  Figures f;
  for (auto _ : state) {
    f = load(raws, expected, seconds);
    state.SetIterationTime(seconds);
  }
  state.counters["req_per_s"] = f.requests_per_s;
  state.counters["p50_ms"] = f.p50_ms;
  state.counters["p99_ms"] = f.p99_ms;
  state.counters["cpu_us_per_req"] = f.cpu_us;
  state.counters["unexpected"] = static_cast<double>(f.unexpected);
  if (!results().count(name)) order().push_back(name);
  results()[name] = f;
}

// `work` again and again on kDirectThreads threads for the run's length;
// figures as for a route, one call counting as one request.
void run_direct(benchmark::State& state, const std::string& name,
                const std::function<bool(database::Connection&)>& work) {
  const double seconds = run_seconds();
  Figures f;
  for (auto _ : state) {
    std::vector<std::vector<double>> latencies(kDirectThreads);
    std::atomic<std::uint64_t> failed{0};
    std::vector<std::thread> threads;
    const double cpu_before = process_cpu_seconds();
    for (int i = 0; i < kDirectThreads; ++i) {
      threads.emplace_back([&, i] {
        auto conn = gateway().manager->pool()->acquire();
        if (!conn) Gateway::fail("acquire: " + conn.error().text());
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        auto& mine = latencies[static_cast<std::size_t>(i)];
        while (std::chrono::steady_clock::now() < end) {
          const auto t0 = std::chrono::steady_clock::now();
          const bool ok = work(**conn);
          const auto t1 = std::chrono::steady_clock::now();
          if (!ok) {
            failed.fetch_add(1);
            continue;
          }
          mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    const double cpu = process_cpu_seconds() - cpu_before;
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    f = Figures{};
    f.unexpected = failed.load();
    if (!all.empty()) {
      f.requests_per_s = static_cast<double>(all.size()) / seconds;
      f.p50_ms = all[all.size() / 2];
      f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
      f.cpu_us = cpu * 1e6 / static_cast<double>(all.size());
    }
    state.SetIterationTime(seconds);
  }
  state.counters["req_per_s"] = f.requests_per_s;
  state.counters["cpu_us_per_req"] = f.cpu_us;
  state.counters["unexpected"] = static_cast<double>(f.unexpected);
  if (!results().count(name)) order().push_back(name);
  results()[name] = f;
}

std::string get(const std::string& path, const std::string& token = {}) {
  std::string r = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
  return r + "\r\n";
}

void BM_Health(benchmark::State& state) { run(state, "GET /health", {get("/health")}, 200); }
void BM_WhoamiEnabled(benchmark::State& state) {
  run(state, "GET /v1/whoami (on)", {get("/v1/whoami", gateway().enabled_token)}, 200);
}
void BM_WhoamiSwitchedOff(benchmark::State& state) {
  run(state, "GET /v1/whoami (off, 403)", {get("/v1/whoami", gateway().disabled_token)}, 403);
}
void BM_MeetingPage(benchmark::State& state) {
  run(state, "GET /v1/meetings (50)", {get("/v1/meetings?limit=50&offset=100", gateway().enabled_token)}, 200);
}
void BM_Transcript(benchmark::State& state) {
  run(state, "GET .../transcript (100)", {get("/v1/meetings/meeting-7/transcript", gateway().enabled_token)}, 200);
}
void BM_Search(benchmark::State& state) {
  run(state, "GET /v1/search (rare word)", {get("/v1/search?q=quarterly%20budget", gateway().enabled_token)}, 200);
}
// The same search asked in 1024 spellings (upper and lower case letters),
// which find the same rows, 16 for each client: a spelling comes again after
// a thousand others, long after the route's kept answers have let it go, so
// every request runs the search.
void BM_SearchUnseen(benchmark::State& state) {
  std::vector<std::string> raws;
  const std::string words = "quarterly%20budget";
  for (unsigned v = 0; v < 1024; ++v) {
    std::string q = words;
    unsigned bit = 0;
    for (char& c : q)
      if (c >= 'a' && c <= 'z' && bit < 10)
        if (v & (1u << bit++)) c = static_cast<char>(c - 'a' + 'A');
    raws.push_back(get("/v1/search?q=" + q, gateway().enabled_token));
  }
  run(state, "  a new spelling each time", raws, 200);
}
// The route's search as its handler asks for it (its default page), without
// HTTP, credential, scope or JSON.
void BM_SearchStatement(benchmark::State& state) {
  database::transcripts::SegmentSearch search;
  search.text = kRareWords;
  search.by_audio_start = true;
  search.page = std::pair<std::int64_t, std::int64_t>{50, 0};
  run_direct(state, "  its search alone (direct)", [&](database::Connection& c) {
    auto hits = database::transcripts::find_transcript_segments(c, search);
    return hits && !hits->empty();
  });
}
// The FTS5 lookup of the phrase alone: the candidates' rowids.
void BM_SearchIndexLookup(benchmark::State& state) {
  const auto phrase = database::transcript_search_phrase(kRareWords);
  if (!phrase) Gateway::fail("no phrase for the searched words");
  run_direct(state, "  its FTS5 lookup (direct)", [&](database::Connection& c) {
    auto st = c.prepare("SELECT rowid FROM transcripts_search WHERE transcripts_search MATCH ?");
    if (!st) return false;
    st->bind_all(*phrase);
    int rows = 0;
    for (;;) {
      auto row = st->step();
      if (!row) return false;
      if (!*row) break;
      ++rows;
    }
    return rows > 0;
  });
}
BENCHMARK(BM_Health)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WhoamiEnabled)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WhoamiSwitchedOff)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeetingPage)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transcript)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchUnseen)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchStatement)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchIndexLookup)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void print_comparison() {
  auto ref = results().find("GET /health");
  if (ref == results().end() || ref->second.requests_per_s <= 0) return;
  std::printf("\n%d keep-alive clients, %.1f s per route\n", kClients, run_seconds());
  std::printf("%-28s %12s %9s %9s %14s %12s %14s %10s\n", "route", "requests/s", "p50 ms", "p99 ms", "slower than",
              "p99 ratio", "CPU us/request", "CPU ratio");
  for (const auto& name : order()) {
    const Figures& f = results()[name];
    const double slower = f.requests_per_s > 0 ? ref->second.requests_per_s / f.requests_per_s : 0;
    const double p99 = ref->second.p99_ms > 0 ? f.p99_ms / ref->second.p99_ms : 0;
    const double cpu = ref->second.cpu_us > 0 ? f.cpu_us / ref->second.cpu_us : 0;
    std::printf("%-28s %12.0f %9.3f %9.3f %13.2fx %11.2fx %14.0f %9.2fx\n", name.c_str(), f.requests_per_s, f.p50_ms,
                f.p99_ms, slower, p99, f.cpu_us, cpu);
  }
  std::printf(
      "target: the authenticated route within 2x of /health; the meeting page, the transcript and the\n"
      "search for a word in 1 %% of meetings within 5x, p99 under 50 ms (%d meetings of %d segments);\n"
      "the search route's CPU per request within 2.5x of /health's. Its next row asks in a new spelling\n"
      "every time (nothing kept answers it); the two direct rows (%d threads, no HTTP) are the database\n"
      "work of the search route's query: its whole search, and its FTS5 lookup\n",
      meeting_count(), kSegmentsPerMeeting, kDirectThreads);
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    char load[128] = {0};
    if (std::fgets(load, sizeof load, f)) std::printf("load average (1, 5, 15 min): %s", load);
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  print_comparison();
  benchmark::Shutdown();
  return 0;
}
