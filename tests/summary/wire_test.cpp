// What crosses the wire to the LLM services and the hosted service: request
// bodies and headers exactly, reply readers, error bodies, and the LLM
// client and hosted client against loopback stand-ins answering as each
// service does.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "app_api/app_state.hpp"
#include "core/http_client.hpp"
#include "summary/chat_formats.hpp"
#include "summary/hosted.hpp"
#include "summary/llm_client.hpp"
#include "stand_in.hpp"

using namespace corvane;
using namespace corvane::summary;
using nlohmann::json;
using test::HttpServer;
using test::Reply;

namespace {

std::shared_ptr<HttpClient> client() { return *HttpClient::create(std::chrono::seconds(30)); }

ProviderEndpoints all_at(const std::string& base) {
  ProviderEndpoints e;
  e.openai_base = e.anthropic_base = e.groq_base = e.openrouter_base = base;
  e.ollama_endpoint = base;
  return e;
}

ChatCall call_for(LLMProvider p, std::string key = "sk-test-key-0123456789") {
  ChatCall c;
  c.provider = p;
  c.model = "model-x";
  c.api_key = std::move(key);
  c.system_prompt = "SYS";
  c.user_prompt = "USER";
  return c;
}

}  // namespace

// The typed requests in their field order, the Ollama bodies (generic
// objects) with sorted keys.
TEST(ChatFormats, RequestBodiesAreExact) {
  EXPECT_EQ(chat_request_body("m", "s", "u").dump(),
            R"({"messages":[{"content":"s","role":"system"},{"content":"u","role":"user"}],"model":"m"})");
  EXPECT_EQ(chat_request_body("m", "s", "u", {4096, 0.7f, std::numeric_limits<float>::infinity()}).dump(),
            R"({"max_tokens":4096,"messages":[{"content":"s","role":"system"},{"content":"u","role":"user"}],)"
            R"("model":"m","temperature":0.699999988079071,"top_p":null})");
  EXPECT_EQ(claude_request_body("claude-3-5-sonnet", "s", "u").dump(),
            R"({"max_tokens":8192,"messages":[{"content":"u","role":"user"}],"model":"claude-3-5-sonnet","system":"s"})");
  EXPECT_EQ(ollama_native_body("m", "s", "u", 6144).dump(),
            R"({"keep_alive":"5m","messages":[{"content":"s","role":"system"},{"content":"u","role":"user"}],)"
            R"("model":"m","options":{"num_ctx":6144,"num_predict":4096,"temperature":0.0,"top_k":1,"top_p":1.0},)"
            R"("stream":false,"think":false})");
  EXPECT_EQ(ollama_fallback_body("m", "s", "u").dump(),
            R"({"max_tokens":4096,"messages":[{"content":"s","role":"system"},{"content":"u","role":"user"}],)"
            R"("model":"m","stream":false,"temperature":0.0,"top_p":1.0})");

  struct MaxCase {
    std::string model;
    std::uint32_t tokens;
  };
  for (const auto& c : std::vector<MaxCase>{{"CLAUDE-3-5-SONNET", 8192},
                                            {"claude-3.7-x", 8192},
                                            {"claude-3-opus", 4096},
                                            {"claude-sonnet-4", 16384}})
    EXPECT_EQ(claude_max_tokens(c.model), c.tokens) << c.model;

  struct CtxCase {
    std::string prompt;
    std::uint32_t known, num_ctx;
  };
  std::string devanagari;
  for (int i = 0; i < 1000; ++i) devanagari += "\u0905";
  for (const auto& c : std::vector<CtxCase>{{"", 131072, 6144},
                                            {"", 2048, 4096},
                                            {std::string(20000, 'a'), 131072, 13144},
                                            {std::string(30000, 'a'), 131072, 16384},
                                            {devanagari, 131072, 8394}})
    EXPECT_EQ(ollama_context_size(c.prompt, c.known), c.num_ctx) << c.prompt.size();

  EXPECT_EQ(openai_compatible_headers("line\nfeed").error().message, "Invalid authorization header");
  EXPECT_EQ(*openai_compatible_headers(""), (Headers{{"Content-Type", "application/json"}}));
}

TEST(ChatFormats, ReplyReadersAndErrorBodies) {
  struct Case {
    int kind;  // 0 OpenAI-compatible, 1 Claude, 2 Ollama (num_ctx 100)
    std::string body;
    std::string text;  // or the error message
    bool truncated = false;
    bool ok = true;
  };
  const std::vector<Case> cases = {
      {0, R"({"choices":[{"message":{"content":"  hi \n"},"finish_reason":"length"}]})", "hi", true},
      {0, R"({"choices":[{"message":{"content":"a"},"finish_reason":"Length"},{"message":{"content":"b"}}]})", "a"},
      {0, R"({"choices":[{"message":{"content":""},"finish_reason":null}]})", ""},
      {0, R"({"choices":[]})", "No content in LLM response", false, false},
      {0, R"({"choices":[{"message":{"content":null}}]})",
       "Failed to parse LLM response: invalid type: null, expected a string", false, false},
      {0, R"({"choices":[]} trailing)", "Failed to parse LLM response: ", false, false},
      {0, R"([[[{"content":"arr"},"stop"]]])", "arr"},
      {1, R"({"content":[{"type":"tool_use"},{"type":"text","text":" second "}],"stop_reason":"max_tokens"})", "second",
       true},
      {1, R"({"content":[{"type":"tool_use"}]})", "No text content in LLM response", false, false},
      {2, R"({"message":{"content":"  \n "},"prompt_eval_count":99})", ""},
      {2, R"({"message":{"content":"x"},"prompt_eval_count":100})", "x", true},
      {2, R"({"message":{"content":"x"},"done_reason":"length"})", "x", true},
      {2, R"({"message":{"content":"x"},"prompt_eval_count":-1})",
       "Failed to parse LLM response: invalid value: integer `-1`, expected u32", false, false},
  };
  for (const auto& c : cases) {
    auto r = c.kind == 0 ? read_chat_response(c.body) : c.kind == 1 ? read_claude_response(c.body)
                                                                    : read_ollama_response(c.body, 100);
    if (!c.ok) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message.rfind(c.text, 0), 0u) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r) << c.body << ": " << r.error().message;
    EXPECT_EQ(r->text, c.text) << c.body;
    EXPECT_EQ(r->truncated, c.truncated) << c.body;
  }
  EXPECT_EQ(describe_llm_error_body(R"({"error":{"message":"bad key sk-abcdefghijklmnop","type":"x"}})"),
            "bad key [redacted]");
  EXPECT_EQ(describe_llm_error_body(R"({"error":"Bearer abc.def rejected"})"), "[redacted] rejected");
  EXPECT_EQ(describe_llm_error_body("<html>sk-abcdefghijklmnop</html>"), "<html>[redacted]</html>");
  EXPECT_EQ(describe_network_error("error sending request for url (http://h/x?key=1): connection reset by "
                                   "https://proxy.example/p"),
            "Network error: connection reset by [redacted]");
  EXPECT_EQ(describe_network_error("Couldn't connect to http://127.0.0.1:9/x (timeout)"),
            "Couldn't connect to [redacted] (timeout)");
}

TEST(LlmClient, EachProviderFormatAgainstALoopbackServer) {
  HttpServer server([](const test::SeenRequest& r) -> Reply {
    if (r.target == "/v1/messages")
      return {200, R"({"content":[{"type":"text","text":"claude says"}],"stop_reason":"end_turn"})"};
    if (r.target == "/api/chat") return {200, R"({"message":{"content":"ollama says"},"done_reason":"stop"})"};
    return {200, test::chat_reply("chat says")};
  });
  LlmClient llm({client(), all_at(server.base()), {}});
  struct Case {
    LLMProvider provider;
    std::string path, text;
  };
  for (const auto& c : std::vector<Case>{{LLMProvider::OpenAI, "/v1/chat/completions", "chat says"},
                                         {LLMProvider::Groq, "/openai/v1/chat/completions", "chat says"},
                                         {LLMProvider::OpenRouter, "/api/v1/chat/completions", "chat says"},
                                         {LLMProvider::Claude, "/v1/messages", "claude says"},
                                         {LLMProvider::Ollama, "/api/chat", "ollama says"}}) {
    auto r = llm.generate_summary(call_for(c.provider));
    ASSERT_TRUE(r) << c.path << ": " << r.error().display();
    EXPECT_EQ(r->text, c.text);
    auto seen = server.requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, c.path);
    EXPECT_EQ(seen.headers["content-type"], "application/json");
    if (c.provider == LLMProvider::Claude) {
      EXPECT_EQ(seen.headers["x-api-key"], "sk-test-key-0123456789");
      EXPECT_EQ(seen.headers["anthropic-version"], "2023-06-01");
      EXPECT_FALSE(seen.headers.count("authorization"));
      EXPECT_EQ(seen.body, claude_request_body("model-x", "SYS", "USER").dump());
    } else {
      EXPECT_EQ(seen.headers["authorization"], "Bearer sk-test-key-0123456789");
    }
    if (c.provider == LLMProvider::OpenAI) {
      EXPECT_EQ(seen.body, chat_request_body("model-x", "SYS", "USER").dump());
    }
    if (c.provider == LLMProvider::Ollama) {
      // "SYSUSER" estimates at 3 tokens: the context sent is 6144 + 3.
      EXPECT_EQ(seen.body, ollama_native_body("model-x", "SYS", "USER", 6147).dump());
    }
  }

  // A custom endpoint: trailing slashes go, the sampling settings travel; an
  // empty key sends no Authorization header.
  auto custom = call_for(LLMProvider::CustomOpenAI, "");
  custom.custom_endpoint = server.base() + "/v1//";
  custom.sampling = {512, 0.5f, 0.9f};
  ASSERT_TRUE(llm.generate_summary(custom));
  auto seen = server.requests().back();
  EXPECT_EQ(seen.target, "/v1/chat/completions");
  EXPECT_FALSE(seen.headers.count("authorization"));
  EXPECT_EQ(json::parse(seen.body)["max_tokens"], 512);
  // The sampling settings are for a custom endpoint only.
  auto openai = call_for(LLMProvider::OpenAI);
  openai.sampling = {512, 0.5f, 0.9f};
  ASSERT_TRUE(llm.generate_summary(openai));
  EXPECT_FALSE(json::parse(server.requests().back().body).contains("max_tokens"));

  // Nothing is sent for a call that cannot be made.
  const auto before = server.requests().size();
  auto bad_key = call_for(LLMProvider::OpenAI, "key\nwith line feed");
  EXPECT_EQ(llm.generate_summary(bad_key).error().display(), "Invalid authorization header");
  EXPECT_EQ(llm.generate_summary(call_for(LLMProvider::Claude, "a\x01")).error().display(), "Invalid API key format");
  EXPECT_EQ(llm.generate_summary(call_for(LLMProvider::CustomOpenAI)).error().display(),
            "Custom OpenAI endpoint not configured");
  auto cancelled = call_for(LLMProvider::OpenAI);
  cancelled.cancel.emplace();
  cancelled.cancel->cancel();
  EXPECT_EQ(llm.generate_summary(cancelled).error().kind, LLMClientError::Kind::Cancelled);
  EXPECT_EQ(server.requests().size(), before);
}

TEST(LlmClient, OllamaFallsBackOnlyForMissingChatApi) {
  int native_status = 404;
  HttpServer server([&](const test::SeenRequest& r) -> Reply {
    if (r.target == "/api/chat") return {native_status, R"({"error":"no"})"};
    return {200, test::chat_reply("compat says", "length")};
  });
  LlmClient llm({client(), all_at(server.base()), {}});
  auto r = llm.generate_summary(call_for(LLMProvider::Ollama));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->text, "compat says");
  EXPECT_TRUE(r->truncated);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/v1/chat/completions");
  EXPECT_EQ(seen[1].body, ollama_fallback_body("model-x", "SYS", "USER").dump());

  native_status = 400;
  auto refused = llm.generate_summary(call_for(LLMProvider::Ollama));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, LLMClientError::Kind::Api);
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_EQ(refused.error().display(), "LLM API request failed: no");
  EXPECT_EQ(server.requests().size(), 3u);  // no fallback after a 400
}

TEST(LlmClient, ErrorsAndCancellationDuringARequest) {
  HttpServer server([](const test::SeenRequest&) -> Reply {
    return {401, R"({"error":{"message":"Incorrect API key sk-abcdefghijklmnopqrstu"}})"};
  });
  LlmClient llm({client(), all_at(server.base()), {}});
  auto denied = llm.generate_summary(call_for(LLMProvider::OpenAI));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().status, 401);
  EXPECT_EQ(denied.error().display(), "LLM API request failed: Incorrect API key [redacted]");

  // Nothing listens: a connection failure.
  auto closed = all_at("http://127.0.0.1:1");
  LlmClient nowhere({client(), closed, {}});
  EXPECT_EQ(nowhere.generate_summary(call_for(LLMProvider::OpenAI)).error().display(),
            "Could not connect to the LLM service. Please check the service is running.");

  // A slow provider: the cancellation ends the wait long before the reply.
  HttpServer slow([](const test::SeenRequest&) -> Reply {
    return {.body = test::chat_reply("late"), .delay = std::chrono::milliseconds(8000)};
  });
  LlmClient waiting({client(), all_at(slow.base()), {}});
  auto call = call_for(LLMProvider::OpenAI);
  call.cancel.emplace();
  std::thread canceller([token = *call.cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    token.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto r = waiting.generate_summary(call);
  canceller.join();
  EXPECT_EQ(r.error().kind, LLMClientError::Kind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

TEST(LlmClient, BuiltinEngineThroughItsGenerationCall) {
  std::string seen_model;
  BuiltinGenerate engine = [&](const std::filesystem::path&, const std::string& model, const std::string&,
                               const std::string& user, const std::optional<jobs::CancelToken>&) -> Result<std::string> {
    seen_model = model;
    if (user == "fail") return Error::failed("Sidecar error: out of memory");
    return user == "long" ? std::string(16384, 'a') : std::string(16380, 'a');
  };
  LlmClient llm({client(), {}, engine});
  auto call = call_for(LLMProvider::BuiltInAI, "");
  EXPECT_EQ(llm.generate_summary(call).error().display(), "app_data_dir is required for BuiltInAI provider");
  call.app_data_dir = "/tmp";
  auto r = llm.generate_summary(call);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->truncated);  // 16380 ASCII characters of a reply estimate at 4095 tokens
  EXPECT_EQ(seen_model, "model-x");
  call.user_prompt = "long";
  EXPECT_TRUE(llm.generate_summary(call)->truncated);  // 4096 tokens: the engine's whole budget
  call.user_prompt = "fail";
  EXPECT_EQ(llm.generate_summary(call).error().display(), "Sidecar error: out of memory");
}

TEST(HostedClient, RequestHeadersAnswersAndRefusals) {
  Reply next;
  HttpServer server([&](const test::SeenRequest&) { return next; });
  ProviderEndpoints e;
  EXPECT_EQ(hosted_connection(e).error().message, kHostedNotConfigured);
  e.hosted_base_url = server.base() + "//";
  e.hosted_anon_key = "anon.jwt.key";
  e.hosted_api_key = "summary-key";
  auto connection = hosted_connection(e);
  ASSERT_TRUE(connection);
  HostedSummaryRequest req{"transcript", "m1", "custom_one", "", "user@example.com", "dev-1", "en",
                           std::string(R"({"name":"N","sections":[],"description":"D"})")};
  jobs::CancelToken token;

  next = {200, R"({"success":true,"markdown":"# Done\nbody","credits_remaining":4,"total_allowed":10})"};
  auto ok = generate_hosted_summary(*client(), *connection, req, token);
  ASSERT_TRUE(ok.markdown);
  EXPECT_EQ(*ok.markdown, "# Done\nbody");
  ASSERT_TRUE(ok.credits);
  EXPECT_EQ(ok.credits->credits_remaining, 4);
  auto seen = server.requests().back();
  EXPECT_EQ(seen.target, "/functions/v1/generate-hosted-summary");
  EXPECT_EQ(seen.headers["apikey"], "anon.jwt.key");
  EXPECT_EQ(seen.headers["authorization"], "Bearer anon.jwt.key");
  EXPECT_EQ(seen.headers["x-summary-api-key"], "summary-key");
  EXPECT_EQ(seen.body,
            R"({"custom_prompt":"","device_id":"dev-1","email":"user@example.com","language":"en","meeting_id":"m1",)"
            R"("template_content":{"description":"D","name":"N","sections":[]},"template_id":"custom_one",)"
            R"("text":"transcript"})");

  struct Case {
    Reply reply;
    std::string error;
    bool credits;
  };
  const std::vector<Case> cases = {
      {{200, R"({"success":false,"error":"No credits left"})"}, "No credits left", false},
      {{402, R"({"success":true,"markdown":"x","error":"Payment needed","credits_remaining":0,"total_allowed":10,)"
             R"("allow_infinity":false})"},
       "Payment needed", true},
      {{402, R"({"success":false,"credits_remaining":0,"total_allowed":10})"},
       "Hosted summary failed with status 402 Payment Required", true},
      {{402, R"({"success":false,"credits_remaining":0})"}, "Hosted summary failed with status 402 Payment Required",
       false},
      {{503, R"({"success":false})"}, "Hosted summary failed with status 503 Service Unavailable", false},
      {{200, R"({"success":true})"}, "Hosted summary response missing markdown field", false},
      {{500, std::string(300, 'x')}, "PARSE", false},
      {{200, R"({"markdown":"x"})"}, "PARSE", false},
  };
  for (const auto& c : cases) {
    next = c.reply;
    auto out = generate_hosted_summary(*client(), *connection, req, token);
    ASSERT_FALSE(out.markdown) << c.reply.body;
    const std::string& message = out.markdown.error().message;
    if (c.error == "PARSE") {
      EXPECT_EQ(message.rfind("Failed to parse hosted summary response: ", 0), 0u) << message;
      EXPECT_TRUE(message.ends_with(" (body: " + c.reply.body.substr(0, 200) + ")")) << message;
    } else {
      EXPECT_EQ(message, c.error);
    }
    EXPECT_EQ(out.credits.has_value(), c.credits) << c.reply.body;
  }
  token.cancel();
  EXPECT_EQ(generate_hosted_summary(*client(), *connection, req, token).markdown.error().message,
            "Summary generation was cancelled");
}

TEST(HostedClient, CreditsQueryAndTheCachedRecord) {
  Reply next{200, R"({"free_remaining":3,"total_allowed":5,"allow_infinity":true,"plan_type":"pro","x":1})"};
  HttpServer server([&](const test::SeenRequest&) { return next; });
  ProviderEndpoints e;
  e.hosted_base_url = server.base();
  e.hosted_anon_key = "anon";
  e.hosted_api_key = "key";
  auto c = *hosted_connection(e);
  auto reply = fetch_hosted_credits(c, "a@b.c", "dev");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["x"], 1);
  auto seen = server.requests().back();
  EXPECT_EQ(seen.target, "/functions/v1/get-summary-credits");
  EXPECT_EQ(seen.body, R"({"email":"a@b.c","device_id":"dev","dev":false})");

  next = {402, R"({"error":"Over quota"})"};
  EXPECT_EQ(fetch_hosted_credits(c, "a@b.c", "dev").error().message, "Credits check failed: Over quota");
  next = {500, R"({"message":"x"})"};
  EXPECT_EQ(fetch_hosted_credits(c, "a@b.c", "dev").error().message, "Credits check failed: Unknown error");
  next = {500, "<html>"};
  EXPECT_EQ(fetch_hosted_credits(c, "a@b.c", "dev").error().message.rfind("Failed to parse credits response: ", 0), 0u);

  auto defaults = credits_from_reply(json::parse(R"({"free_remaining":2.5,"allow_infinity":"true"})"));
  EXPECT_EQ(defaults.free_remaining, 0);
  EXPECT_EQ(defaults.total_allowed, 10);
  EXPECT_FALSE(defaults.allow_infinity);
  EXPECT_EQ(defaults.plan_type, "trial");
}
