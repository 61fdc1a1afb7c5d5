// Transcript search over a generated library of 10,000 meetings with 100
// segments each, in the real schema (the program's migrations and feature
// pass, so the trigram search index is kept by its triggers; WAL mode): the
// search the `api_search_transcripts` command runs, for a word found in 10
// meetings, a word found in every meeting, and a query that matches nothing.
//
// References in the same run: the same lookup straight against the FTS5
// index (the command's phrase, the rowids of its candidates, nothing more),
// which is as fast as the command can be, timed right after the command in
// each repetition; and the scan of every segment the command ran before it
// had the index (escaped LIKE over the Unicode LOWER() of every segment).
// Each benchmark reports median and p99 over its repetitions; the program
// prints the command's median, mean and p99 beside
// the lookup's, their ratio, the scan's median and its ratio to the
// command's, the targets (a word in 10 meetings within 1 ms and within 3x of
// the lookup, no match within 1 ms), the open's time with and without the
// index present (the fill then runs in the background) and how long the
// index takes to build from the rows.
//
// CORVANE_BENCH_MEETINGS shrinks the library for a quick run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "database/manager.hpp"
#include "database/migrations.hpp"
#include "database/repositories/transcript.hpp"
#include "database/search_index.hpp"
#include "database/sql.hpp"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

constexpr int kSegmentsPerMeeting = 100;
constexpr int kRepetitions = 15;         // of the scan: a second each
constexpr int kCommandRepetitions = 51;  // of the command and its lookup
constexpr int kRareMeetings = 10;
constexpr const char* kRare = "zephyrine";        // in one segment of 10 meetings
constexpr const char* kEverywhere = "quarterly";  // in one segment of every meeting
constexpr const char* kMissing = "zanzibarquux";  // in none
constexpr double kRareTargetMs = 1.0;
constexpr double kMissingTargetMs = 1.0;
constexpr double kLookupRatioTarget = 3.0;  // the command's median within this many times the lookup's

const char* const kVocabulary[] = {"the",     "team",    "agreed",  "to",      "review",   "budget",  "next",
                                   "week",    "Über",    "customer", "release", "deadline", "risk",    "plan",
                                   "update",  "meeting", "notes",   "action",  "item",     "owner",   "école",
                                   "roadmap", "feature", "design",  "launch",  "support",  "metrics", "hiring"};

int meeting_count() {
  if (const char* s = std::getenv("CORVANE_BENCH_MEETINGS")) return std::max(1, std::atoi(s));
  return 10'000;
}

struct Library {
  fs::path dir;
  std::shared_ptr<database::DatabaseManager> manager;
  std::shared_ptr<database::Pool> pool;
};

template <class R>
void check(const R& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().text().c_str());
    std::exit(1);
  }
}

// Builds the library once per process.
Library& library() {
  static Library lib = [] {
    Library l;
    l.dir = fs::temp_directory_path() / ("corvane-bench-search-" + std::to_string(::getpid()));
    auto m = database::open_database_with_wal_recovery(l.dir);
    if (!m) {
      std::fprintf(stderr, "open: %s\n", m.error().text().c_str());
      std::exit(1);
    }
    l.manager = *m;
    l.pool = l.manager->pool();
    auto conn = l.pool->acquire();
    check(conn, "acquire");
    auto& c = **conn;
    check(c.exec("BEGIN"), "begin");
    constexpr const char* kMeeting =
        "INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?, ?, '2025-03-07T14:05:09+00:00', "
        "'2025-03-07T14:05:09+00:00')";
    constexpr const char* kSegment =
        "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, speaker) "
        "VALUES (?, ?, ?, '2025-03-07T14:05:10Z', ?, ?, 'mic')";
    std::mt19937 rng(42);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kVocabulary) - 1);
    std::uniform_int_distribution<int> segment_of(0, kSegmentsPerMeeting - 1);
    const int meetings = meeting_count();
    const int rare_every = std::max(1, meetings / kRareMeetings);
    for (int m = 0; m < meetings; ++m) {
      std::string mid = "meeting-" + std::to_string(m);
      auto meeting = c.prepare(kMeeting);
      check(meeting, "prepare");
      meeting->bind_all(mid, "Meeting " + std::to_string(m));
      check(meeting->execute(), "insert meeting");
      const int everywhere_at = segment_of(rng);
      const int rare_at = m % rare_every == 0 ? segment_of(rng) : -1;
      for (int s = 0; s < kSegmentsPerMeeting; ++s) {
        std::string text;
        for (int w = 0; w < 14; ++w) {
          if (w) text += ' ';
          text += kVocabulary[pick(rng)];
        }
        if (s == everywhere_at) text += std::string(" ") + kEverywhere;
        if (s == rare_at) text += std::string(" ") + kRare;
        auto segment = c.prepare(kSegment);
        check(segment, "prepare");
        segment->bind_all(mid + "-" + std::to_string(s), mid, text, 2.0 * s, 2.0 * s + 2.0);
        check(segment->execute(), "insert segment");
      }
    }
    check(c.exec("COMMIT"), "commit");
    check(c.exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
    return l;
  }();
  return lib;
}

double p99(const std::vector<double>& v) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s[std::min(s.size() - 1, static_cast<std::size_t>(0.99 * static_cast<double>(s.size())))];
}

// Every timing of each benchmark (in ms), by name.
std::map<std::string, std::vector<double>>& samples() {
  static std::map<std::string, std::vector<double>> m;
  return m;
}

void record(const std::string& name, std::chrono::steady_clock::duration d) {
  samples()[name].push_back(std::chrono::duration<double, std::milli>(d).count());
}

struct Stats {
  double median = 0, mean = 0, p99 = 0;
};

Stats stats(const std::string& name) {
  const auto& v = samples()[name];
  Stats s;
  if (v.empty()) return s;
  std::vector<double> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  s.median = sorted[sorted.size() / 2];
  for (double x : v) s.mean += x;
  s.mean /= static_cast<double>(v.size());
  s.p99 = p99(v);
  return s;
}

// The command's phrase looked up straight in the FTS5 index on a pooled
// connection, reading the candidates' rowids: as fast as the command can be.
std::size_t index_lookup(const std::string& phrase) {
  auto conn = library().pool->acquire();
  check(conn, "acquire");
  auto st = (*conn)->prepare("SELECT rowid FROM transcripts_search WHERE transcripts_search MATCH ?");
  check(st, "prepare");
  st->bind_all(phrase);
  std::size_t hits = 0;
  for (;;) {
    auto row = st->step();
    check(row, "lookup");
    if (!*row) break;
    ++hits;
  }
  return hits;
}

// Each repetition runs the command's search and then the same lookup straight
// against the index, so that the two meet the same moment of a shared
// machine; the time reported is the command's, the lookup's is a counter.
void BM_CommandSearch(benchmark::State& state, const char* query) {
  auto& lib = library();
  const auto phrase = database::transcript_search_phrase(query);
  if (!phrase) {
    state.SkipWithError("the index cannot answer the query");
    return;
  }
  std::size_t hits = 0, candidates = 0;
  double lookup_ms = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = database::transcripts::search_transcripts_with_speakers(lib.pool, query, false, lib.dir);
    auto t1 = std::chrono::steady_clock::now();
    candidates = index_lookup(*phrase);
    auto t2 = std::chrono::steady_clock::now();
    if (!r) state.SkipWithError(r.error().text().c_str());
    hits = r ? r->size() : 0;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    record(std::string("command/") + query, t1 - t0);
    record(std::string("lookup/") + query, t2 - t1);
    lookup_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["candidates"] = static_cast<double>(candidates);
  state.counters["lookup_ms"] = lookup_ms;
}

// The reference: the scan of every segment, as the command ran it before.
void BM_ScanReference(benchmark::State& state, const char* query) {
  auto& lib = library();
  std::size_t hits = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto conn = lib.pool->acquire();
    auto st = (*conn)->prepare(
        "SELECT m.id, m.title, t.transcript, t.timestamp, t.audio_start_time FROM meetings m "
        "JOIN transcripts t ON m.id = t.meeting_id WHERE LOWER(t.transcript) LIKE ? ESCAPE '\\'");
    st->bind_all(database::transcripts::like_pattern(query));
    hits = 0;
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      database::transcripts::build_search_snippet(st->text_at(2), query);
      ++hits;
    }
    auto d = std::chrono::steady_clock::now() - t0;
    record(std::string("scan/") + query, d);
  }
  state.counters["hits"] = static_cast<double>(hits);
}

// One timed pass per repetition, reported alike for the command and its
// reference: the aggregates in milliseconds with a p99.
benchmark::internal::Benchmark* repeated(benchmark::internal::Benchmark* b, int repetitions) {
  return b->Iterations(1)
      ->Repetitions(repetitions)
      ->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMillisecond)
      ->ComputeStatistics("p99", p99);
}

void configure(benchmark::internal::Benchmark* b) { repeated(b, kRepetitions)->UseRealTime(); }

void configure_command(benchmark::internal::Benchmark* b) { repeated(b, kCommandRepetitions)->UseManualTime(); }

}  // namespace

BENCHMARK_CAPTURE(BM_CommandSearch, word_in_10_meetings, kRare)->Apply(configure_command);
BENCHMARK_CAPTURE(BM_CommandSearch, no_match, kMissing)->Apply(configure_command);
BENCHMARK_CAPTURE(BM_CommandSearch, word_in_every_meeting, kEverywhere)->Apply(configure_command);
BENCHMARK_CAPTURE(BM_ScanReference, word_in_10_meetings, kRare)->Apply(configure);
BENCHMARK_CAPTURE(BM_ScanReference, no_match, kMissing)->Apply(configure);
BENCHMARK_CAPTURE(BM_ScanReference, word_in_every_meeting, kEverywhere)->Apply(configure);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto& lib = library();  // built before any timing
  {
    auto conn = lib.pool->acquire();
    if (!conn || !database::transcript_search_index_ready(**conn) ||
        !database::meeting_title_search_index_ready(**conn)) {
      std::fprintf(stderr, "bench_search: the search indexes are not in place\n");
      return 1;
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  for (const char* q : {kRare, kMissing, kEverywhere}) {
    const Stats c = stats(std::string("command/") + q);
    const Stats l = stats(std::string("lookup/") + q);
    const Stats r = stats(std::string("scan/") + q);
    std::printf(
        "%-14s command median %.3f ms (mean %.3f, p99 %.3f); FTS5 lookup median %.3f ms (mean %.3f, "
        "p99 %.3f); command/lookup %.2fx; scan median %.1f ms, scan/command %.0fx\n",
        q, c.median, c.mean, c.p99, l.median, l.mean, l.p99, l.median > 0 ? c.median / l.median : 0.0, r.median,
        c.median > 0 ? r.median / c.median : 0.0);
  }
  const double rare = stats(std::string("command/") + kRare).median;
  const double rare_lookup = stats(std::string("lookup/") + kRare).median;
  const double missing = stats(std::string("command/") + kMissing).median;
  const bool rare_met = rare <= kRareTargetMs && rare <= kLookupRatioTarget * rare_lookup;
  std::printf(
      "target word in 10 meetings <= %.0f ms and <= %.0fx the lookup: %s (%.3f ms, %.2fx); "
      "no match <= %.0f ms: %s (%.3f ms)\n",
      kRareTargetMs, kLookupRatioTarget, rare_met ? "met" : "missed", rare, rare_lookup > 0 ? rare / rare_lookup : 0.0,
      kMissingTargetMs, missing <= kMissingTargetMs ? "met" : "missed", missing);
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    char load[128] = {0};
    if (std::fgets(load, sizeof load, f)) std::printf("load average (1, 5, 15 min): %s", load);
    std::fclose(f);
  }

  // What the open costs with the index in place, and without it (a file
  // from before the index: the open puts it in place and fills it from the
  // rows in the background, so the open itself stays short).
  const int segments = meeting_count() * kSegmentsPerMeeting;
  auto timed_open = [&]() {
    lib.pool.reset();
    lib.manager->close_with_checkpoint(std::chrono::seconds(5));
    lib.manager.reset();
    const auto t0 = std::chrono::steady_clock::now();
    auto m = database::open_database_with_wal_recovery(lib.dir);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    check(m, "reopen");
    lib.manager = *m;
    lib.pool = lib.manager->pool();
    return ms;
  };
  const double open_with_ms = timed_open();
  {
    auto conn = lib.pool->acquire();
    check(conn, "acquire");
    for (const char* sql : {"DROP TRIGGER transcripts_search_insert", "DROP TRIGGER transcripts_search_delete",
                            "DROP TRIGGER transcripts_search_update", "DROP TABLE transcripts_search",
                            "DROP VIEW transcripts_search_source",
                            "DELETE FROM feature_schema_versions WHERE feature_name = 'transcript_search'"})
      check((*conn)->exec(sql), sql);
  }
  const double open_without_ms = timed_open();
  const auto fill_started = std::chrono::steady_clock::now();
  for (;;) {
    auto conn = lib.pool->acquire();
    check(conn, "acquire");
    if (database::transcript_search_index_ready(**conn)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double fill_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - fill_started).count();
  std::printf("open over %d segments: %.1f ms with the index present, %.1f ms without it (ratio %.2f); "
              "the background fill then took %.1f s\n",
              segments, open_with_ms, open_without_ms, open_with_ms > 0 ? open_without_ms / open_with_ms : 0.0,
              fill_s);

  // The fill on the calling thread, as an import runs it.
  {
    auto conn = lib.pool->acquire();
    check((*conn)->exec("UPDATE feature_schema_versions SET version = 0 WHERE feature_name = 'transcript_search'"),
          "mark");
  }
  const auto t0 = std::chrono::steady_clock::now();
  check(database::run_feature_schema_pass(lib.pool), "feature pass");
  const double build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("index built from %d segments in %.1f s\n", segments, build_s);

  benchmark::Shutdown();
  lib.pool.reset();
  lib.manager->close_with_checkpoint(std::chrono::seconds(5));
  std::error_code ec;
  fs::remove_all(lib.dir, ec);
  return 0;
}
