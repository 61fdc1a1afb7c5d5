// The Ollama client against a loopback server and a fake `ollama` program on
// PATH: listing with retries and the command-line fallback, delete, pulls
// streamed in awkward chunkings, and context sizes with their cache.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "summary/llm/ollama.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::summary::llm;
using namespace std::chrono_literals;
using nlohmann::json;
namespace tl = corvane::test::llm;

namespace {

constexpr std::string_view kTags =
    R"({"models":[{"name":"llama3.2:3b","model":"llama3.2:3b","modified_at":"2025-01-01","size":2019393189}]})";

// Short limits so that failing attempts and their retries end quickly; the tests wait for them in
// real time.
OllamaListLimits quick() { return {300ms, 1000ms, 10ms}; }

// An `ollama` program first on PATH that prints `out` (and `err`) and exits with `rc`.
class FakeOllamaCli {
 public:
  // The texts go into files that the script prints with cat, so quotes or line breaks in them need
  // no shell escaping. Any subcommand but `list` exits with 9, so a wrong call shows up as a
  // failure.
  FakeOllamaCli(const std::string& out, int rc = 0, const std::string& err = "") {
    std::ofstream(dir_ / "out") << out;
    std::ofstream(dir_ / "err") << err;
    // The temporary stream closes at the end of the statement, so the script is complete before
    // anything can run it.
    std::ofstream(dir_ / "ollama") << "#!/bin/sh\n[ \"$1\" = list ] || exit 9\ncat '" << (dir_ / "out").string()
                                   << "'\ncat '" << (dir_ / "err").string() << "' >&2\nexit " << rc << "\n";
    // Files are created without the execute bit; without it the program could not be started from
    // PATH.
    fs::permissions(dir_ / "ollama", fs::perms::owner_all);
    // Set last, once the program is ready. The system folders stay on PATH because the script
    // itself needs cat.
    path_ = std::make_unique<test::ScopedEnv>("PATH", dir_.path().string() + ":/usr/bin:/bin");
  }

 private:
  test::TempDir dir_;
  // Held by pointer because PATH may change only after the constructor has written the files.
  // Declared after `dir_`, so it is destroyed before the folder it points to.
  std::unique_ptr<test::ScopedEnv> path_;
};

}  // namespace

TEST(OllamaList, FromTheServerWithItsChecks) {
  test::HttpServer server([](const test::SeenRequest& r) {
    return r.target == "/api/tags" ? test::Reply{200, std::string(kTags)} : test::Reply{404, "nope"};
  });
  auto models = list_ollama_models(server.base(), quick());
  ASSERT_TRUE(models) << models.error().message;
  // The size is shown in units of 1024: 2,019,393,189 bytes / 2^30 is about 1.88, hence "1.9 GB",
  // where decimal units would give 2.0.
  EXPECT_EQ(*models, (std::vector<OllamaModel>{{"llama3.2:3b", "llama3.2:3b", "1.9 GB", "2025-01-01"}}));

  // The scheme check is exact: a host without a scheme, a scheme in capitals and other schemes get
  // the same message.
  for (std::string bad : {"localhost:11434", "HTTP://localhost:11434", "file:///etc", "ftp://x"}) {
    auto r = list_ollama_models(bad, quick());
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "Invalid endpoint: URL must start with http:// or https://. Please check the URL format.");
  }
  EXPECT_EQ(server.requests().size(), 1u) << "refused endpoints are never fetched";

  // A 404 ends the attempts at once (the endpoint is not the default: no fallback).
  auto missing = list_ollama_models(server.base() + "/sub", quick());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Ollama server error: HTTP 404 Not Found: Server returned an error");
  // One request for the first listing and one for this, so the 404 was not retried.
  EXPECT_EQ(server.requests().size(), 2u);

  server.set_handler([](const test::SeenRequest&) { return test::Reply{200, R"({"models":[]})"}; });
  auto empty = list_ollama_models(server.base(), quick());
  ASSERT_TRUE(empty);
  // The command line differs here: there, a list without models is an error.
  EXPECT_TRUE(empty->empty()) << "an empty server list is no error";
}

TEST(OllamaList, RetriesAndTheOverallLimit) {
  test::HttpServer server([](const test::SeenRequest&) { return test::Reply{500, "down"}; });
  auto failed = list_ollama_models(server.base(), quick());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "Failed after 2 retries: Ollama server error: HTTP 500 Internal Server Error: Server returned an error");
  // The first attempt and two retries, matching the count in the message.
  EXPECT_EQ(server.requests().size(), 3u);

  // An address that merely contains "404" is retried like any other.
  auto refused = list_ollama_models("http://127.0.0.1:1/404", quick());
  ASSERT_FALSE(refused);
  // A position of 0 means "starts with"; the system's own reason may follow and differs between
  // platforms.
  EXPECT_EQ(refused.error().message.rfind("Failed after 2 retries: Network error: Cannot connect to "
                                          "http://127.0.0.1:1/404. Please check if the server is running.",
                                          0),
            0u)
      << refused.error().message;

  // The 2 s in this reply is longer than any of the limits passed below, so the call has to give
  // up before an answer arrives.
  server.set_handler([](const test::SeenRequest&) { return test::Reply{200, std::string(kTags), {}, {}, 0ms, false, {}, 2s}; });
  auto slow = list_ollama_models(server.base(), {300ms, 500ms, 10ms});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "Request timed out after 5 seconds. Please check if the Ollama server is running.");
}

TEST(OllamaList, TheDefaultServerFallsBackToTheCommandLine) {
  {
    // The heading is skipped. A row needs a name, an ID and a size of two words, so "short line
    // only" with three words is dropped, while the phi3 row with four is kept and its modified
    // time is left empty.
    FakeOllamaCli cli("NAME ID SIZE MODIFIED\nllama3:8b 365c0bd3c000 4.7 GB 2 weeks ago\nshort line only\n"
                      "phi3 abc 2.0 GB\n");
    // An empty endpoint is the default local server; its request cannot even be made.
    auto models = list_ollama_models(std::string(""), quick());
    ASSERT_TRUE(models) << models.error().message;
    EXPECT_EQ(*models, (std::vector<OllamaModel>{{"llama3:8b", "365c0bd3c000", "4.7 GB", "2 weeks ago"},
                                                 {"phi3", "abc", "2.0 GB", ""}}));
  }
  {
    FakeOllamaCli cli("NAME ID SIZE MODIFIED\n");
    // A heading with no rows is an error here, unlike an empty list from the server.
    EXPECT_EQ(list_ollama_models_via_cli().error().message,
              "No models found on the Ollama server. Please pull models using 'ollama pull <model>'.");
  }
  {
    FakeOllamaCli cli("", 1, "boom");
    auto r = list_ollama_models(std::string(""), quick());
    ASSERT_FALSE(r);
    // When both ways fail, the server's error comes first and the command line's is added after a
    // blank line. Only the added part is checked, since the first depends on how the request
    // failed.
    EXPECT_NE(r.error().message.find("\n\nAlso tried CLI: Ollama server error: Ollama CLI error: boom"),
              std::string::npos)
        << r.error().message;
  }
  {
    test::TempDir empty;
    // PATH holds nothing but an empty folder, so an `ollama` installed on the machine cannot be
    // found.
    test::ScopedEnv path("PATH", empty.path().string());
    EXPECT_EQ(list_ollama_models_via_cli().error().message.rfind(
                  "Network error: Ollama CLI not found or not in PATH: ", 0),
              0u);
  }
  struct Case {
    std::optional<std::string> endpoint;
    bool local;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, true},
                                         {"", true},
                                         {"  http://localhost:11434//  ", true},
                                         {"http://127.0.0.1:11434", true},
                                         {"https://localhost:11434", false},
                                         {"http://localhost:11435", false},
                                         {"http://localhost:11434/api", false},
                                         {" / ", false}})
    EXPECT_EQ(is_default_local_endpoint(c.endpoint), c.local) << c.endpoint.value_or("<none>");
}

TEST(OllamaDelete, RequestAndFailures) {
  test::HttpServer server([](const test::SeenRequest& r) {
    // The name in the request body picks the reply, so a body that is not valid JSON would fail in
    // the handler.
    return json::parse(r.body)["name"] == "gone" ? test::Reply{404, "model 'gone' not found"} : test::Reply{200, ""};
  });
  ASSERT_TRUE(delete_ollama_model("llama3:8b", server.base()));
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "DELETE");
  EXPECT_EQ(seen.target, "/api/delete");
  // Compares the whole object, so an extra field would fail as well as a wrong name.
  EXPECT_EQ(json::parse(seen.body), (json{{"name", "llama3:8b"}}));
  // The server's own text is added after the status, so the user sees the reason it gave.
  EXPECT_EQ(delete_ollama_model("gone", server.base()).error().message,
            "Failed to delete model (HTTP 404 Not Found): model 'gone' not found");
  EXPECT_EQ(delete_ollama_model("m", std::string("http://127.0.0.1:1")).error().message,
            "Cannot connect to http://127.0.0.1:1. Please check if the Ollama server is running.");
  EXPECT_FALSE(delete_ollama_model("m", std::string("file:///tmp")));
}

TEST(OllamaPull, ProgressFromLinesInAnyChunking) {
  // Traced line by line: 2 of 200 gives 1, 100 of 200 gives 50, 120 of 100 gives 120 (not capped)
  // and 100 of 400 gives 25 (it may go down). The empty line, the text that is not JSON and the
  // total of 0 give no event and no error.
  const std::string stream =
      "{\"status\":\"pulling manifest\"}\n{\"status\":\"pulling\",\"total\":200,\"completed\":2}\n"
      "{\"total\":200,\"completed\":100}\n\n not json\n{\"total\":0,\"completed\":5}\n"
      "{\"total\":100,\"completed\":120}\n{\"total\":400,\"completed\":100}\n{\"status\":\"success\"}";
  // Every split of the stream into two pieces, and byte by byte: the same events.
  std::vector<std::vector<std::string>> chunkings;
  // Cuts move in steps of 7 bytes, so they fall inside keys, numbers and line ends; the cut at 0
  // also feeds an empty piece.
  for (std::size_t cut = 0; cut <= stream.size(); cut += 7) chunkings.push_back({stream.substr(0, cut), stream.substr(cut)});
  std::vector<std::string> bytes;
  for (char ch : stream) bytes.emplace_back(1, ch);
  chunkings.push_back(bytes);
  for (const auto& pieces : chunkings) {
    std::vector<unsigned> seen;
    // A new reader for each chunking, since it keeps the unfinished line and whether success was
    // seen. Only the progress callback is set.
    PullProgressReader reader({[&](unsigned p) { seen.push_back(p); }, {}, {}});
    for (const auto& p : pieces) ASSERT_TRUE(reader.feed(p));
    EXPECT_TRUE(reader.finish()) << "the last line needs no line feed";
    EXPECT_EQ(seen, (std::vector<unsigned>{1, 50, 120, 25}));
  }
  // An error line: its progress first, then the error; a stream without "success" is no success.
  std::vector<unsigned> seen;
  PullProgressReader failing({[&](unsigned p) { seen.push_back(p); }, {}, {}});
  // Both lines arrive in one piece, yet reading stops at the error: the 90 % of the second line is
  // never reported.
  EXPECT_EQ(failing.feed("{\"total\":10,\"completed\":5,\"error\":\"disk full\"}\n{\"total\":10,\"completed\":9}\n")
                .error()
                .message,
            "Ollama error: disk full");
  EXPECT_EQ(seen, (std::vector<unsigned>{50}));
  // Has no callbacks at all, so the progress line below must be taken without calling one.
  PullProgressReader cut({});
  EXPECT_TRUE(cut.feed("{\"status\":\"pulling\",\"total\":10,\"completed\":5}\n"));
  // The stream ended on a complete line, but none of its lines said "success".
  EXPECT_FALSE(cut.finish());
  PullProgressReader late_error({});
  EXPECT_EQ(late_error.finish().error().message, "Ollama pull ended before the server reported success");
  PullProgressReader last_line_error({});
  // Without a line feed the reader cannot know that the line is complete, so feed accepts it and
  // the error comes out of finish.
  EXPECT_TRUE(last_line_error.feed("{\"error\":\"pull model manifest: not found\"}"));
  EXPECT_EQ(last_line_error.finish().error().message, "Ollama error: pull model manifest: not found");
  // Pieces that end inside a character: the text arrives whole, not as replacement characters.
  PullProgressReader accented({});
  Status fed = ok_status();
  // One byte at a time splits "è" and the quotation marks, which take two bytes each in UTF-8.
  // Text may therefore be decoded only once its line is complete. The error appears with the last
  // byte, the line feed.
  for (char ch : std::string("{\"error\":\"modèle « qwen » introuvable\"}\n"))
    if (fed) fed = accented.feed({&ch, 1});
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().message, "Ollama error: modèle « qwen » introuvable");
}

TEST(OllamaPull, EventsDuplicatesAndFailures) {
  test::HttpServer server([](const test::SeenRequest& r) {
    const auto name = json::parse(r.body)["name"].get<std::string>();
    if (name == "bad") return test::Reply{500, "internal"};
    test::Reply reply;
    // The first line is split inside the key "completed", so the reader has to join the chunks
    // before parsing.
    reply.chunks = {"{\"status\":\"pulling\",\"total\":10,\"comp", "leted\":5}\n", "{\"status\":\"success\"}\n"};
    // The delay keeps the "slow" pull open long enough for the duplicate to be tried while it
    // runs.
    reply.chunk_delay = name == "slow" ? 400ms : 0ms;
    return reply;
  });
  OllamaPulls pulls;
  std::vector<std::string> events;
  // Guards `events`, which the pull running on its own thread and the test's thread both append
  // to.
  std::mutex mu;
  auto record = [&](const std::string& model) {
    PullEvents e;
    // `model` is captured by copy because the parameter is gone once `record` returns, while
    // `events` and `mu` outlive the callbacks.
    e.progress = [&, model](unsigned p) {
      std::lock_guard lk(mu);
      events.push_back(model + " " + std::to_string(p));
    };
    e.complete = [&, model] {
      std::lock_guard lk(mu);
      events.push_back(model + " complete");
    };
    e.error = [&, model](const std::string& err) {
      std::lock_guard lk(mu);
      events.push_back(model + " error " + err);
    };
    return e;
  };
  ASSERT_TRUE(pulls.pull("m", server.base(), record("m")));
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/pull");
  EXPECT_EQ(json::parse(seen.body), (json{{"name", "m"}, {"stream", true}}));

  auto slow = std::async(std::launch::async, [&] { return pulls.pull("slow", server.base(), record("slow")); });
  while (!pulls.pulling("slow")) std::this_thread::sleep_for(5ms);
  // pulling("slow") has just turned true, so this call meets a pull in progress and must be
  // refused without a request.
  auto dup = pulls.pull("slow", server.base(), record("slow"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "Model slow is already being downloaded");
  ASSERT_TRUE(slow.get());
  // The name has to be released when a pull ends, or the model could not be pulled again.
  ASSERT_TRUE(pulls.pull("slow", server.base(), record("slow"))) << "free again once the first pull ended";

  auto bad = pulls.pull("bad", server.base(), record("bad"));
  ASSERT_FALSE(bad);
  // The returned error has a "Failed to pull model" prefix, while the error event checked below
  // carries only the status and the server's text.
  EXPECT_EQ(bad.error().message, "Failed to pull model (HTTP 500 Internal Server Error): internal");
  auto refused = pulls.pull("x", std::string("http://127.0.0.1:1"), record("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Cannot connect to http://127.0.0.1:1. Please check if the Ollama server is running.");
  // A pull that fails to connect must release its name too.
  EXPECT_FALSE(pulls.pulling("x"));

  std::lock_guard lk(mu);
  // The order is fixed because the slow pull was waited for before the next one began. "slow"
  // appears twice, for the first pull and the one after it; the refused duplicate adds nothing.
  EXPECT_EQ(events, (std::vector<std::string>{"m 50", "m complete", "slow 50", "slow complete", "slow 50",
                                              "slow complete", "bad error HTTP 500 Internal Server Error: internal"}))
      << "no event for a refused duplicate or an unreachable server";
}

TEST(OllamaMetadata, ContextSizeSourcesAndTheCache) {
  // Each reply tests one source. The model's own context length (131072) wins over num_ctx (8192),
  // which is used when there is no such length. A fraction such as 8192.5 is passed over for
  // context_size. "parameter" in small letters is not recognised, so phi3 gets its family's 16384.
  std::map<std::string, std::pair<int, std::string>> replies = {
      {"llama3.2:3b",
       {200, R"({"modelfile":"PARAMETER num_ctx 8192","details":{"family":"llama","parameter_size":"3.2B"},)"
             R"("model_info":{"llama.context_length":131072}})"}},
      {"mistral", {200, R"({"modelfile":"FROM x\nPARAMETER num_ctx 8192\n","details":{"family":"mistral"}})"}},
      {"frac", {200, R"({"details":{"family":"qwen"},"model_info":{"qwen.context_length":8192.5,"context_size":2048}})"}},
      {"TinyLlama:1.1b", {200, R"({})"}},
      {"lower", {200, R"({"modelfile":"parameter num_ctx 8192","details":{"family":"phi3"}})"}},
      {"dolphin-phi:2.7b", {404, R"({"error":"model not found"})"}},
      {"flaky", {500, "busy"}},
      {"nulls", {200, R"({"details":null})"}},
  };
  test::HttpServer server([&](const test::SeenRequest& r) {
    // Used without a check, so a model requested from this server must have an entry in `replies`.
    auto it = replies.find(json::parse(r.body)["name"].get<std::string>());
    return test::Reply{it->second.first, it->second.second};
  });
  auto now = std::chrono::steady_clock::now();
  // The cache reads the time through this function, so the test ages its entries by moving `now`
  // instead of waiting.
  ModelMetadataCache cache(300s, [&] { return now; });
  struct Case {
    std::string model;
    std::uint64_t context;
    std::string family;
  };
  // An empty reply leaves the family empty and the size comes from the name, whatever its
  // capitals. A 404 is no failure: the family is then the part of the name before the colon.
  for (const auto& c : std::vector<Case>{{"llama3.2:3b", 131072, "llama"},
                                         {"mistral", 8192, "mistral"},
                                         {"frac", 2048, "qwen"},
                                         {"TinyLlama:1.1b", 2048, ""},
                                         {"lower", 16384, "phi3"},
                                         {"dolphin-phi:2.7b", 16384, "dolphin-phi"}}) {
    auto m = fetch_ollama_model_metadata(cache, c.model, server.base());
    ASSERT_TRUE(m) << c.model << ": " << m.error().message;
    EXPECT_EQ(m->context_size, c.context) << c.model;
    EXPECT_EQ(m->family, c.family) << c.model;
  }
  EXPECT_EQ(fetch_ollama_model_metadata(cache, "dolphin-phi:2.7b", server.base())->parameter_size, "unknown");
  const auto first = json::parse(server.requests().at(0).body);
  EXPECT_EQ(first, (json{{"name", "llama3.2:3b"}, {"verbose", true}}));
  // Taken after the loop has filled the cache; the counts below are relative to it.
  const auto asked = server.requests().size();
  ASSERT_TRUE(fetch_ollama_model_metadata(cache, "llama3.2:3b", server.base()));
  EXPECT_EQ(server.requests().size(), asked) << "served from the cache, the missing model included";

  // A server error gives the defaults but is not remembered.
  ASSERT_EQ(fetch_ollama_model_metadata(cache, "flaky", server.base())->context_size, 30000u);
  ASSERT_TRUE(fetch_ollama_model_metadata(cache, "flaky", server.base()));
  // Two calls, two requests: a failing server is asked again, so its real values are picked up
  // once it recovers.
  EXPECT_EQ(server.requests().size(), asked + 2);

  // "details" is null where an object is expected. This is an error, unlike a reply with no
  // details at all, which falls back to the defaults.
  auto unreadable = fetch_ollama_model_metadata(cache, "nulls", server.base());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message.rfind("Failed to parse API response: ", 0), 0u);
  EXPECT_EQ(fetch_ollama_model_metadata(cache, "m", std::string("http://127.0.0.1:1")).error().message,
            "Cannot connect to http://127.0.0.1:1. Ollama server may not be running.");

  now += 299s;
  ASSERT_TRUE(fetch_ollama_model_metadata(cache, "mistral", server.base()));
  // The third extra request was the one for "nulls"; at 299 s "mistral" still comes from the
  // cache.
  EXPECT_EQ(server.requests().size(), asked + 3);
  now += 1s;
  ASSERT_TRUE(fetch_ollama_model_metadata(cache, "mistral", server.base()));
  EXPECT_EQ(server.requests().size(), asked + 4) << "an entry exactly 300 s old is stale";

  // The order of the name checks matters when several match: "codellama-phi" gets phi's 16384, not
  // llama's 30000, but "neural-chat-phi" gets 4096 although it contains phi too. "tinyllama" must
  // likewise be recognised before plain "llama".
  for (auto [name, size] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"codellama-phi", 16384}, {"neural-chat-phi", 4096}, {"phi3", 16384}, {"tinyllama", 2048}, {"llama", 30000}})
    EXPECT_EQ(family_context_size(name), size) << name;
}
