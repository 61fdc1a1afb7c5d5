// Transcript search over a generated library of 10,000 meetings with 100
// segments each, in the real schema (the program's migrations and feature
// pass, so the trigram search index is kept by its triggers; WAL mode): the
// search the `api_search_transcripts` command runs, for a word found in 10
// meetings, a word found in every meeting, and a query that matches nothing.
//
// Reference in the same run: the scan of every segment the command ran
// before it had the index (escaped LIKE over the Unicode LOWER() of every
// segment). Each benchmark reports median and p99 over its repetitions; the
// program prints the medians, the ratio of the scan's to the command's, the
// targets (a word in 10 meetings < 20 ms, no match < 5 ms), the open's time
// with and without the index present (the fill then runs in the background)
// and how long the index takes to build from the rows.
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
constexpr int kRepetitions = 15;
constexpr int kRareMeetings = 10;
constexpr const char* kRare = "zephyrine";        // in one segment of 10 meetings
constexpr const char* kEverywhere = "quarterly";  // in one segment of every meeting
constexpr const char* kMissing = "zanzibarquux";  // in none
constexpr double kRareTargetMs = 20.0;
constexpr double kMissingTargetMs = 5.0;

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

std::map<std::string, double>& medians() {
  static std::map<std::string, double> m;
  return m;
}

void record_median(const std::string& name, std::vector<double>& samples,
                   std::chrono::steady_clock::duration d) {
  samples.push_back(std::chrono::duration<double, std::milli>(d).count());
  std::vector<double> s = samples;
  std::sort(s.begin(), s.end());
  medians()[name] = s[s.size() / 2];
}

void BM_CommandSearch(benchmark::State& state, const char* query) {
  auto& lib = library();
  static std::map<std::string, std::vector<double>> samples;
  std::size_t hits = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = database::transcripts::search_transcripts_with_speakers(lib.pool, query, false, lib.dir);
    auto d = std::chrono::steady_clock::now() - t0;
    if (!r) state.SkipWithError(r.error().text().c_str());
    hits = r ? r->size() : 0;
    record_median(std::string("command/") + query, samples[query], d);
  }
  state.counters["hits"] = static_cast<double>(hits);
}

// The reference: the scan of every segment, as the command ran it before.
void BM_ScanReference(benchmark::State& state, const char* query) {
  auto& lib = library();
  static std::map<std::string, std::vector<double>> samples;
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
    record_median(std::string("scan/") + query, samples[query], d);
  }
  state.counters["hits"] = static_cast<double>(hits);
}

void configure(benchmark::internal::Benchmark* b) {
  b->Iterations(1)
      ->Repetitions(kRepetitions)
      ->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->ComputeStatistics("p99", p99);
}

}  // namespace

BENCHMARK_CAPTURE(BM_CommandSearch, word_in_10_meetings, kRare)->Apply(configure);
BENCHMARK_CAPTURE(BM_CommandSearch, no_match, kMissing)->Apply(configure);
BENCHMARK_CAPTURE(BM_CommandSearch, word_in_every_meeting, kEverywhere)->Apply(configure);
BENCHMARK_CAPTURE(BM_ScanReference, word_in_10_meetings, kRare)->Apply(configure);
BENCHMARK_CAPTURE(BM_ScanReference, no_match, kMissing)->Apply(configure);
BENCHMARK_CAPTURE(BM_ScanReference, word_in_every_meeting, kEverywhere)->Apply(configure);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto& lib = library();  // built before any timing
  {
    auto conn = lib.pool->acquire();
    if (!conn || !database::transcript_search_index_ready(**conn)) {
      std::fprintf(stderr, "bench_search: the search index is not in place\n");
      return 1;
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  for (const char* q : {kRare, kMissing, kEverywhere}) {
    auto c = medians()[std::string("command/") + q];
    auto r = medians()[std::string("scan/") + q];
    std::printf("median %-14s command %.2f ms, scan %.2f ms, scan/command %.1fx\n", q, c, r, c > 0 ? r / c : 0.0);
  }
  const double rare = medians()[std::string("command/") + kRare];
  const double missing = medians()[std::string("command/") + kMissing];
  std::printf("target word in 10 meetings < %.0f ms: %s (%.2f ms); no match < %.0f ms: %s (%.2f ms)\n",
              kRareTargetMs, rare < kRareTargetMs ? "met" : "missed", rare, kMissingTargetMs,
              missing < kMissingTargetMs ? "met" : "missed", missing);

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
