// The cloud providers' model lists: strict readers, chat filters, error
// texts, and the list commands' requests and 72-hour caches against a
// loopback server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "fixture.hpp"
#include "summary/llm/model_lists.hpp"
#include "summary/llm/ollama.hpp"

using namespace corvane;
using namespace corvane::summary::llm;
using namespace std::chrono_literals;
using nlohmann::json;
namespace tl = corvane::test::llm;

namespace {

// Wraps one entry in a complete reply body, so a case below needs to spell out only the entry.
std::string openrouter(const std::string& entry) { return R"({"data":[)" + entry + "]}"; }

}  // namespace

// Each case is a reply with a single entry. A badly typed field fails the whole read; the entry is
// not skipped.
TEST(ModelListReaders, OpenRouterEntries) {
  struct Case {
    std::string entry;
    std::optional<OpenRouterModel> expected;  // none: the whole reply is unreadable
  };
  // A missing name becomes "Unknown", but an empty one stays empty. The top provider's context
  // length wins (8192 over 32768); when it is null or absent, the entry's own value is used.
  // Lengths must be written as integers within 32 unsigned bits: 4294967295 passes, while
  // 4294967296, -1, 4096.0 and 4e3 fail. Prices must be strings, so the bare number 0.000003
  // fails. A repeated "id" key fails too, while unknown keys such as "has_more" are ignored.
  const std::vector<Case> cases = {
      {R"({"id":"a"})", OpenRouterModel{"a", "Unknown", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"id":"a","name":""})", OpenRouterModel{"a", "", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"id":"a","context_length":32768,"top_provider":{"context_length":8192}})",
       OpenRouterModel{"a", "Unknown", 8192u, std::nullopt, std::nullopt}},
      {R"({"id":"a","context_length":32768,"top_provider":null})", OpenRouterModel{"a", "Unknown", 32768u, {}, {}}},
      {R"({"id":"a","context_length":32768,"top_provider":{}})", OpenRouterModel{"a", "Unknown", 32768u, {}, {}}},
      {R"({"id":"a","context_length":32768,"top_provider":{"context_length":null}})",
       OpenRouterModel{"a", "Unknown", 32768u, {}, {}}},
      {R"({"id":"a","context_length":4294967295})", OpenRouterModel{"a", "Unknown", 4294967295u, {}, {}}},
      {R"({"id":"a","pricing":{"prompt":"0.000003","completion":"0.000015"}})",
       OpenRouterModel{"a", "Unknown", std::nullopt, "0.000003", "0.000015"}},
      {R"({"id":"a","pricing":{}})", OpenRouterModel{"a", "Unknown", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"id":"a","pricing":null,"has_more":[1,{"x":2}]})", OpenRouterModel{"a", "Unknown", {}, {}, {}}},
      {R"({"id":"a","pricing":{"prompt":0.000003}})", std::nullopt},
      {R"({"id":"a","context_length":4096.0})", std::nullopt},
      {R"({"id":"a","context_length":4e3})", std::nullopt},
      {R"({"id":"a","context_length":-1})", std::nullopt},
      {R"({"id":"a","context_length":4294967296})", std::nullopt},
      {R"({"id":"a","top_provider":{"context_length":"8192"}})", std::nullopt},
      {R"({"id":"a","top_provider":5})", std::nullopt},
      {R"({"id":"a","id":"b"})", std::nullopt},
      {R"({"name":"no id"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_openrouter_models(openrouter(c.entry));
    if (!c.expected) {
      EXPECT_FALSE(r) << c.entry;
      // A failed result holds no list, so the checks below must not run.
      continue;
    }
    ASSERT_TRUE(r) << c.entry << ": " << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front(), *c.expected) << c.entry;
  }
  // ordered_json keeps the order in which keys were added, so comparing text fixes both the key
  // order and the rule that missing values are written as null instead of being left out.
  EXPECT_EQ(nlohmann::ordered_json(read_openrouter_models(openrouter(R"({"id":"a"})"))->front()).dump(),
            R"({"id":"a","name":"Unknown","context_length":null,"prompt_price":null,"completion_price":null})");
}

// For OpenAI, an entry without "object" and "owned_by", or with a null owner, makes the whole
// reply unreadable, as does text after the closing brace.
TEST(ModelListReaders, ReplyShapesAndFilters) {
  // Whole-reply rules.
  for (std::string_view bad : {R"({"error":{"message":"x"}})", R"({"data":[]} x)", R"({"data":[{"id":"gpt-4o"}]})",
                               R"({"data":[{"id":"gpt-4o","object":"model","owned_by":null}]})", "[]", ""})
    EXPECT_FALSE(read_openai_models(bad)) << bad;
  // A trailing space is allowed, unlike the trailing "x" above. An empty list is a success at this
  // level; the list command is what turns "no chat models" into an error.
  auto empty = read_openai_models(R"({"data":[],"object":"list"} )");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Two of six entries survive. The whisper, guard, tool-use and embed ids are dropped whatever
  // their case, and a missing owner is accepted here, although the OpenAI reader requires one.
  auto groq = read_groq_models(
      R"({"data":[{"id":"llama-3.3-70b-versatile","object":"model","owned_by":"Meta"},)"
      R"({"id":"whisper-large-v3","object":"model"},{"id":"Llama-Guard-4-12B","object":"model"},)"
      R"({"id":"x-TOOL-USE","object":"model"},{"id":"nomic-EMBED","object":"m"},{"id":"mixtral","object":"model"}]})");
  ASSERT_TRUE(groq) << groq.error().message;
  EXPECT_EQ(*groq, (std::vector<GroqModel>{{"llama-3.3-70b-versatile", "Meta"}, {"mixtral", std::nullopt}}));

  std::string entries;
  // Fourteen ids go in and six come out. Starting with "gpt-" is not enough: the audio, realtime,
  // instruct and tts variants are dropped. "GPT-4O" shows that matching ignores case, and the
  // second "gpt-4o" shows that nothing is merged.
  for (std::string id : {"gpt-4o", "o3-mini", "chatgpt-4o-latest", "GPT-4O", "o1", "text-embedding-3-small",
                         "gpt-4o-audio-preview", "gpt-4o-realtime-preview", "gpt-3.5-turbo-instruct", "dall-e-3",
                         "whisper-1", "gpt-4o-mini-tts", "gpt-4o", "o4-mini"})
    entries += std::string(entries.empty() ? "" : ",") + R"({"id":")" + id + R"(","object":"model","owned_by":"o"})";
  auto openai = read_openai_models(R"({"data":[)" + entries + "]}");
  ASSERT_TRUE(openai) << openai.error().message;
  std::vector<std::string> ids;
  for (auto& m : *openai) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"gpt-4o", "o3-mini", "chatgpt-4o-latest", "GPT-4O", "gpt-4o", "o4-mini"}))
      << "order kept, duplicates kept, case kept";

  // The bare id "claude" is filtered out, while "CLAUDE-3-haiku" passes with its case unchanged. A
  // null display name reads the same as no name.
  auto anthropic = read_anthropic_models(
      R"({"data":[{"id":"claude-sonnet-4","display_name":"Claude Sonnet 4","created_at":"2025"},{"id":"claude"},)"
      R"({"id":"CLAUDE-3-haiku","display_name":null}],"has_more":false})");
  ASSERT_TRUE(anthropic) << anthropic.error().message;
  EXPECT_EQ(*anthropic,
            (std::vector<AnthropicModel>{{"claude-sonnet-4", "Claude Sonnet 4"}, {"CLAUDE-3-haiku", std::nullopt}}));
}

TEST(ModelListReaders, OllamaListAndSizes) {
  // The size becomes text: 4661211808 / 1024^3 is about 4.34, hence "4.3 GB", and a negative size
  // stays in plain bytes. The modification time is passed through unparsed, so "whenever" and an
  // empty string are both fine.
  auto ok = read_ollama_models(
      R"({"models":[{"name":"llama3.2:3b","model":"llama3.2:3b","modified_at":"whenever","size":4661211808,)"
      R"("digest":"abc","details":{}},{"name":"n","model":"m","modified_at":"","size":-5}]})");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, (std::vector<OllamaModel>{{"llama3.2:3b", "llama3.2:3b", "4.3 GB", "whenever"}, {"n", "m", "-5 B", ""}}));
  // A size must be written as an integer, so even 1e3 is refused. The modification time may be
  // empty but must be present, and a null "models" is not taken for an empty list.
  for (std::string_view bad :
       {R"({"models":[{"name":"n","model":"m","modified_at":"t","size":1e3}]})",
        R"({"models":[{"name":"n","model":"m","modified_at":"t","size":1.5}]})",
        R"({"models":[{"name":"n","model":"m","size":1}]})", R"({"models":null})"})
    EXPECT_FALSE(read_ollama_models(bad)) << bad;

  struct Size {
    std::int64_t bytes;
    std::string_view text;
  };
  // The unit is chosen from the byte count before rounding: 1048575 is still below 1 MB, so it is
  // divided by 1024 and rounds to "1024.0 KB", while one more byte gives "1.0 MB". Plain bytes
  // carry no decimal.
  for (const auto& s : std::vector<Size>{{512, "512 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"},
                                         {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {1073741823, "1024.0 MB"},
                                         {4661211808, "4.3 GB"}})
    EXPECT_EQ(format_model_size(s.bytes), s.text) << s.bytes;
}

TEST(ModelListReaders, ApiErrorTexts) {
  struct Case {
    long status;
    std::string_view body, text;
  };
  // The message may sit in error.message, in "error" itself as a string, or in a top-level
  // "message". JSON without any of these and a body that is not JSON both fall back to the bare
  // status text.
  for (const auto& c : std::vector<Case>{
           {401, R"({"error":{"message":"Invalid API key","type":"auth"}})", "API error (401): Invalid API key"},
           {403, R"({"error":"forbidden"})", "API error (403): forbidden"},
           {429, R"({"message":"slow down"})", "API error (429): slow down"},
           {400, R"({"error":{"code":1}})", "API returned status 400"},
           {500, "<html>oops</html>", "API returned status 500"},
       })
    EXPECT_EQ(format_api_error(c.status, c.body), c.text) << c.body;
}

// ---- the list commands against a loopback service ----

class ModelListFetch : public ::testing::Test {
 protected:
  // The callbacks capture `this` and read the fixture when they are called, so a test that moves
  // `now` changes the time the lists see.
  ModelListFetch() {
    ProviderModelLists::Collaborators c;
    c.bases = [this] {
      ProviderBases b;
      b.openai = b.anthropic = b.groq = server.base();
      // The extra slash must not reach the request: the handler compares targets exactly, so
      // "//api/v1/models" would get a 404.
      b.openrouter = server.base() + "/";
      return b;
    };
    c.now = [this] { return now; };
    lists = std::make_unique<ProviderModelLists>(std::move(c));
  }
  // OpenAI and Anthropic share the path /v1/models and are told apart by the x-api-key header, so
  // the Anthropic branch has to come first.
  test::HttpServer server{[](const test::SeenRequest& r) {
    test::Reply reply;
    if (r.target == "/openai/v1/models")
      reply.body = R"({"data":[{"id":"llama-3.3-70b","object":"model","owned_by":"Meta"}]})";
    else if (r.target == "/v1/models" && r.headers.contains("x-api-key"))
      reply.body = R"({"data":[{"id":"claude-sonnet-4","display_name":"Sonnet"}]})";
    else if (r.target == "/v1/models")
      reply.body = R"({"data":[{"id":"gpt-4o","object":"model","owned_by":"openai"}]})";
    else if (r.target == "/api/v1/models")
      reply.body = R"({"data":[{"id":"x/y"}]})";
    else
      reply.status = 404;
    return reply;
  }};
  // Tests add hours to this value instead of sleeping.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  // Declared last and so destroyed first, while the server and clock that its callbacks use still
  // exist.
  std::unique_ptr<ProviderModelLists> lists;
};

TEST_F(ModelListFetch, RequestsCarryEachProvidersHeaders) {
  // The calls run one after another, so the indexes into `seen` below follow this order.
  ASSERT_TRUE(lists->groq("  gsk-1  "));
  ASSERT_TRUE(lists->openai("sk-2"));
  ASSERT_TRUE(lists->anthropic("ak-3"));
  ASSERT_TRUE(lists->openrouter(std::nullopt));
  // The preceding call without a key has just fetched this list, yet the new key causes a request
  // of its own.
  ASSERT_TRUE(lists->openrouter("or-4"));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].target, "/openai/v1/models");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer gsk-1") << "the key is trimmed";
  EXPECT_EQ(seen[1].headers["authorization"], "Bearer sk-2");
  EXPECT_EQ(seen[2].headers["x-api-key"], "ak-3");
  EXPECT_EQ(seen[2].headers["anthropic-version"], "2023-06-01");
  EXPECT_FALSE(seen[2].headers.contains("authorization"));
  EXPECT_EQ(seen[3].target, "/api/v1/models");
  EXPECT_FALSE(seen[3].headers.contains("authorization")) << "no key, no header";
  EXPECT_EQ(seen[4].headers["authorization"], "Bearer or-4");

  // Absent, blank and empty each count as no key. These three providers refuse that before sending
  // anything, whereas OpenRouter lists its models without a key.
  for (auto [r, text] : {std::pair{lists->groq(std::nullopt).error().message, "No Groq API key provided"},
                         {lists->openai("   ").error().message, "No OpenAI API key provided"},
                         {lists->anthropic("").error().message, "No Anthropic API key provided"}})
    EXPECT_EQ(r, text);
  EXPECT_EQ(server.requests().size(), 5u) << "no request without a key";
}

TEST_F(ModelListFetch, CacheFollowsTheKeyAndExpiresAfter72Hours) {
  ASSERT_TRUE(lists->openai("sk-a"));
  ASSERT_TRUE(lists->openai(" sk-a "));  // the same key once trimmed
  EXPECT_EQ(server.requests().size(), 1u);
  now += 71h;
  ASSERT_TRUE(lists->openai("sk-a"));
  EXPECT_EQ(server.requests().size(), 1u);
  // The age is now exactly 72 hours, so the limit itself counts as expired. The hit at 71 hours
  // did not renew the entry; otherwise it would be one hour old here and still be served.
  now += 1h;
  ASSERT_TRUE(lists->openai("sk-a"));
  EXPECT_EQ(server.requests().size(), 2u) << "72 hours old: fetched again";
  ASSERT_TRUE(lists->openai("sk-b"));
  EXPECT_EQ(server.requests().size(), 3u) << "another key does not see the first key's list";
  // The key and the clock stay the same, so only the clearing can explain the fourth request.
  lists->clear_openai();
  ASSERT_TRUE(lists->openai("sk-b"));
  EXPECT_EQ(server.requests().size(), 4u);
  ASSERT_TRUE(lists->openrouter(std::nullopt));
  ASSERT_TRUE(lists->openrouter("  "));  // a blank key is no key: served from the cache
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST_F(ModelListFetch, FailuresLeaveTheCacheAlone) {
  ASSERT_TRUE(lists->openai("sk-a"));
  // This reply is valid, but its only model is not a chat model, so the filter leaves nothing and
  // the command reports an error.
  server.set_handler([](const test::SeenRequest&) {
    return test::Reply{200, R"({"data":[{"id":"dall-e-3","object":"model","owned_by":"x"}]})"};
  });
  EXPECT_EQ(lists->openai("sk-b").error().message, "No chat models returned from OpenAI API");
  server.set_handler([](const test::SeenRequest&) {
    return test::Reply{401, R"({"error":{"message":"Incorrect API key provided"}})"};
  });
  EXPECT_EQ(lists->openai("sk-c").error().message, "API error (401): Incorrect API key provided");
  server.set_handler([](const test::SeenRequest&) { return test::Reply{200, "<html>"}; });
  // Only the start of the message is compared, because the detail after it comes from the parser.
  // OpenRouter's wording differs from Groq's.
  EXPECT_EQ(lists->groq("k").error().message.rfind("Failed to parse Groq response: ", 0), 0u);
  EXPECT_EQ(lists->openrouter("k").error().message.rfind("Failed to parse JSON response: ", 0), 0u);
  const auto before = server.requests().size();
  // The server still answers with HTML, so this call can succeed only from the list cached at the
  // start; neither failed key replaced it.
  ASSERT_TRUE(lists->openai("sk-a")) << "the earlier list still serves its key";
  EXPECT_EQ(server.requests().size(), before);

  ProviderModelLists::Collaborators dead;
  dead.bases = [] {
    ProviderBases b;
    // Nothing is expected to listen on loopback port 1, so the connection itself fails and the
    // error is a fetch error with no HTTP status.
    b.anthropic = "http://127.0.0.1:1";
    return b;
  };
  ProviderModelLists unreachable(dead);
  EXPECT_EQ(unreachable.anthropic("k").error().message.rfind("Failed to fetch Anthropic models: ", 0), 0u);
}

// A service that quotes the key it refused: the settings screen shows the
// service's message, never the key.
TEST_F(ModelListFetch, AKeyTheServiceQuotesIsNotShownInItsMessage) {
  const std::string openai_key = "sk-proj-abcdefghijklmnopqrstuvwx";
  const std::string groq_key = "gsk_" + std::string(52, 'a');
  server.set_handler([&](const test::SeenRequest& r) {
    const auto& auth = r.headers.at("authorization");
    // Cutting the 7 characters of "Bearer " leaves exactly the key that was sent, so the service's
    // message repeats it in full.
    return test::Reply{401, R"({"error":{"message":"Incorrect API key provided: )" + auth.substr(7) + R"("}})"};
  });
  for (const auto& [message, key] : {std::pair{lists->openai(openai_key).error().message, openai_key},
                                     std::pair{lists->groq(groq_key).error().message, groq_key}}) {
    // The rest of the service's message must survive; dropping the whole text would hide the key
    // but fail here.
    EXPECT_EQ(message.rfind("API error (401): Incorrect API key provided: ", 0), 0u) << message;
    // The search skips the key's first four characters ("gsk_" for Groq), so a message that still
    // shows this prefix passes, while one that repeats the full key fails.
    EXPECT_EQ(message.find(key.substr(4)), std::string::npos) << message;
  }
}
