// Transcript search over a generated library of 10,000 meetings with 100
// segments each, in the real schema (the program's migrations, WAL mode):
// the search the `api_search_transcripts` command runs (escaped LIKE over the
// Unicode LOWER() of every segment) for a one-word query that matches about
// one segment in a hundred, and for a query that matches nothing.
//
// Reference in the same run: the same word looked up through an FTS5 trigram
// table over the same rows, which is what an index behind the command would
// cost. Each benchmark reports median and p99 over its repetitions; the
// program prints the ratio of the command's median to the reference's.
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
#include <vector>

#include <unistd.h>

#include "database/manager.hpp"
#include "database/repositories/transcript.hpp"
#include "database/sql.hpp"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

constexpr int kSegmentsPerMeeting = 100;
constexpr int kRepetitions = 15;
constexpr const char* kWord = "quarterly";       // in about 1 % of segments
constexpr const char* kMissing = "zanzibarquux";  // in none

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
    std::uniform_int_distribution<int> hundred(0, 99);
    const int meetings = meeting_count();
    for (int m = 0; m < meetings; ++m) {
      std::string mid = "meeting-" + std::to_string(m);
      auto meeting = c.prepare(kMeeting);
      check(meeting, "prepare");
      meeting->bind_all(mid, "Meeting " + std::to_string(m));
      check(meeting->execute(), "insert meeting");
      for (int s = 0; s < kSegmentsPerMeeting; ++s) {
        std::string text;
        for (int w = 0; w < 14; ++w) {
          if (w) text += ' ';
          text += kVocabulary[pick(rng)];
        }
        if (hundred(rng) == 0) text += std::string(" ") + kWord;
        auto segment = c.prepare(kSegment);
        check(segment, "prepare");
        segment->bind_all(mid + "-" + std::to_string(s), mid, text, 2.0 * s, 2.0 * s + 2.0);
        check(segment->execute(), "insert segment");
      }
    }
    // The reference: an FTS5 trigram index of the same text.
    check(c.exec("CREATE VIRTUAL TABLE transcripts_fts USING fts5(transcript, content='transcripts', "
                 "content_rowid='rowid', tokenize='trigram');"
                 "INSERT INTO transcripts_fts(transcripts_fts) VALUES('rebuild');"),
          "fts");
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

void BM_Fts5Reference(benchmark::State& state, const char* query) {
  auto& lib = library();
  static std::map<std::string, std::vector<double>> samples;
  std::size_t hits = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto conn = lib.pool->acquire();
    auto st = (*conn)->prepare(
        "SELECT m.id, m.title, t.transcript, t.timestamp, t.audio_start_time FROM transcripts_fts f "
        "JOIN transcripts t ON t.rowid = f.rowid JOIN meetings m ON m.id = t.meeting_id "
        "WHERE f.transcript LIKE ?");
    st->bind_all(std::string("%") + query + "%");
    hits = 0;
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      ++hits;
    }
    auto d = std::chrono::steady_clock::now() - t0;
    record_median(std::string("fts5/") + query, samples[query], d);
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

BENCHMARK_CAPTURE(BM_CommandSearch, one_word, kWord)->Apply(configure);
BENCHMARK_CAPTURE(BM_CommandSearch, no_match, kMissing)->Apply(configure);
BENCHMARK_CAPTURE(BM_Fts5Reference, one_word, kWord)->Apply(configure);
BENCHMARK_CAPTURE(BM_Fts5Reference, no_match, kMissing)->Apply(configure);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  library();  // built before any timing
  benchmark::RunSpecifiedBenchmarks();
  for (const char* q : {kWord, kMissing}) {
    auto c = medians()[std::string("command/") + q];
    auto f = medians()[std::string("fts5/") + q];
    std::printf("median %-14s command %.2f ms, fts5 trigram %.2f ms, ratio %.1fx\n", q, c, f, f > 0 ? c / f : 0.0);
  }
  benchmark::Shutdown();
  auto& lib = library();
  lib.pool->close(std::chrono::seconds(5));
  std::error_code ec;
  fs::remove_all(lib.dir, ec);
  return 0;
}
