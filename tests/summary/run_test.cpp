// Summary runs end to end: the start command, the background run against
// loopback stand-ins for each provider format, the stored result and the
// events; chunking with progress, retries, cancel and supersede with the
// attempt fence, a failed regeneration, the read, cancel and save commands.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/logging_setup.hpp"
#include "database/repositories/summary.hpp"
#include "summary/reporting.hpp"
#include "fixture.hpp"
#include "summary/hosted.hpp"
#include "summary/processor.hpp"
#include "summary/registry.hpp"
#include "summary/templates/store.hpp"
#include "stand_in.hpp"
#include "support/log_capture.hpp"

using namespace corvane;
using nlohmann::json;
using test::HttpServer;
using test::Reply;

namespace {

using SummaryRun = test::SummaryApp;

// Returns the content of the first message whose role is "user", or an empty string if there is
// none. It serves chat-completions and Claude bodies alike, since both carry a messages array. A
// body that is not JSON throws here, inside whichever server handler or test called it.
std::string user_prompt(const test::SeenRequest& r) {
  auto body = json::parse(r.body);
  for (const auto& m : body["messages"])
    if (m["role"] == "user") return m["content"];
  return "";
}

}  // namespace

// Runs one meeting through four providers and expects the same stored row from them. The report
// carries the wrapping a model may add: a think block, a markdown fence and a leading heading.
// What is stored is "## Decisions\nShip it"; the heading "Weekly sync" goes to the meeting's title
// instead.
TEST_F(SummaryRun, EachProviderFormatStoresTheSummary) {
  const std::string report = "<think>plan it</think>\n```markdown\n# Weekly sync\n\n## Decisions\nShip it\n```";
  // The path asked for picks the reply format, so a run that used the wrong format for its
  // provider would get an answer it cannot read or a target the case does not list.
  HttpServer server([&](const test::SeenRequest& r) -> Reply {
    if (r.target == "/v1/messages")
      return {200, json{{"content", {{{"type", "text"}, {"text", report}}}}, {"stop_reason", "end_turn"}}.dump()};
    if (r.target == "/api/chat") return {404, "404 page not found"};  // an older Ollama: the compatible path answers
    return {200, test::chat_reply(report)};
  });
  point_providers_at(server.base());
  save_key("openai", "sk-openai-key-000001");
  save_key("claude", "sk-claude-key-000002");
  hooks().builtin_context_size = [](const std::string&) { return std::optional<std::uint32_t>(8192); };
  std::vector<std::string> engine_prompts;
  // The built-in provider sends nothing over HTTP, so its prompt is caught here. The lambda holds
  // local variables by reference; that works because summarize waits for the run to end before the
  // test goes on.
  hooks().builtin_generate = [&](const std::filesystem::path&, const std::string&, const std::string&,
                                 const std::string& user, const std::optional<jobs::CancelToken>&) -> Result<std::string> {
    engine_prompts.push_back(user);
    return report;
  };

  // paths lists the request targets in the order the run must hit them. It is empty for the
  // provider that runs in-process.
  struct Case {
    std::string provider;  // as the UI sends it
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {{"OpenAI", {"/v1/chat/completions"}},
                                   {"claude", {"/v1/messages"}},
                                   {"ollama", {"/api/chat", "/v1/chat/completions"}},
                                   {"builtin-ai", {}}};
  // Each case gets a meeting of its own, m0 to m3, so no run finds an earlier summary and the
  // later checks can name m0 as the first case's meeting.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.provider);
    const std::string id = "m" + std::to_string(i);
    add_meeting(id, "Meeting 2025-03-07_14-05-09");
    // The server keeps its requests across cases, so the count from before the run is the offset
    // to this case's own. For ollama it is 2 (one each from OpenAI and claude), and its two
    // requests are seen[2] and seen[3].
    const auto before = server.requests().size();
    auto answer = summarize({{"text", "[12:05 Alice] We ship on Friday.\n[12:06 Bob] Agreed."},
                             {"model", c.provider},
                             {"modelName", "claude-3-5-sonnet"},
                             {"meetingId", id},
                             {"templateId", "standard_meeting"},
                             {"language", "EN"}});
    EXPECT_EQ(answer["message"], "Summary generation started");
    EXPECT_EQ(answer["process_id"], id);
    // 36 characters is the length of a UUID written with its hyphens. The run id differs from
    // process_id, which is simply the meeting's id.
    EXPECT_EQ(answer["run_id"].get<std::string>().size(), 36u);

    auto seen = server.requests();
    ASSERT_EQ(seen.size() - before, c.paths.size());
    for (std::size_t k = 0; k < c.paths.size(); ++k) EXPECT_EQ(seen[before + k].target, c.paths[k]);
    // With no expected path there is no request to read, so the prompt comes from the engine hook.
    // For ollama, seen.back() is the second request, the one that was answered with a summary.
    const std::string prompt = c.paths.empty() ? engine_prompts.back() : user_prompt(seen.back());
    // The check stops after "Meeting date: " and leaves the date's wording open. The participants
    // in the next check come from the labels in the transcript's brackets, Alice and Bob, as
    // nothing in the command names them.
    EXPECT_NE(prompt.find("<meeting_metadata>\nMeeting date: "), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("Participants (labels used in the transcript; attribute points only to these): Alice, Bob\n"),
              std::string::npos);
    EXPECT_NE(prompt.find("<transcript_chunks>\n[12:05 Alice] We ship on Friday.\n[12:06 Bob] Agreed.\n"
                          "</transcript_chunks>"),
              std::string::npos);

    // The query helper ends every column with a semicolon and prints a null as NULL. The final 1
    // says that current_attempt is still set after the run has completed, so the row keeps the
    // attempt that wrote it.
    EXPECT_EQ(sql("SELECT status, result, error, regeneration_failed, current_attempt IS NOT NULL FROM "
                  "summary_processes WHERE meeting_id = '" + id + "'"),
              R"(completed;{"markdown":"## Decisions\nShip it"};NULL;0;1;)");
    EXPECT_EQ(sql("SELECT title FROM meetings WHERE id = '" + id + "'"), "Weekly sync;");
    // The provider is stored spelled as the UI sent it, "OpenAI" with its capitals. The command
    // named no chunk size or overlap, so 40000 and 1000 are the defaults recorded for it.
    EXPECT_EQ(sql("SELECT model, model_name, chunk_size, overlap FROM transcript_chunks WHERE meeting_id = '" + id + "'"),
              c.provider + ";claude-3-5-sonnet;40000;1000;");
  }
  // The built-in run had the machine to itself and said so.
  EXPECT_EQ(events->named("builtin-summary-started").size(), 1u);
  EXPECT_EQ(events->named("builtin-summary-finished").size(), 1u);
  // Full payloads are compared, so a first-time summary must report its meeting id and nothing
  // else. A failed regeneration uses the same event name with extra members, which is how a
  // listener tells the two apart.
  auto completed = events->named("summary-completed");
  ASSERT_EQ(completed.size(), cases.size());
  EXPECT_EQ(completed[0].payload, (json{{"meetingId", "m0"}}));
  EXPECT_EQ(events->named("meeting-title-updated")[0].payload, (json{{"meetingId", "m0"}, {"title", "Weekly sync"}}));

  // A user's own title stays; the heading still leaves the stored summary.
  add_meeting("custom", "Budget review");
  // This start leaves out templateId and language, so it also covers a run on the command's
  // defaults.
  summarize({{"text", "t"}, {"model", "openai"}, {"modelName", "gpt-4o"}, {"meetingId", "custom"}});
  EXPECT_EQ(sql("SELECT title FROM meetings WHERE id = 'custom'"), "Budget review;");
  EXPECT_EQ(sql("SELECT result FROM summary_processes WHERE meeting_id = 'custom'"),
            R"({"markdown":"## Decisions\nShip it"};)");

  // Reads m0 back through the command the UI uses. The data member is the stored JSON as an
  // object, not as text, and the name is the title the run has just set.
  auto read = invoke("api_get_summary", {{"meetingId", "m0"}});
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.value["status"], "completed");
  EXPECT_EQ(read.value["meetingName"], "Weekly sync");
  EXPECT_EQ(read.value["data"], (json{{"markdown", "## Decisions\nShip it"}}));
  EXPECT_EQ(read.value["regenerationFailed"], false);
  EXPECT_TRUE(read.value["start"].get<std::string>().ends_with("+00:00"));
  EXPECT_TRUE(read.value["generatedAt"].is_string()) << "when the summary shown was written";
}

// What the chat services receive: every object's members in ascending
// order of their keys, a configured 32-bit float widened exactly (0.7 goes
// out as 0.699999988079071), the Claude body with its own max_tokens.
TEST_F(SummaryRun, ChatRequestsGoOutWithSortedMembersAndWidenedFloats) {
  // The checks work on the raw body text. Parsing it first would lose the order of the members,
  // and comparing parsed numbers would not show how the floats were written.
  HttpServer server([&](const test::SeenRequest& r) -> Reply {
    if (r.target == "/v1/messages")
      return {200, json{{"content", {{{"type", "text"}, {"text", "# T\n\nBody"}}}}}.dump()};
    return {200, test::chat_reply("# T\n\nBody")};
  });
  point_providers_at(server.base());
  save_key("claude", "sk-claude-key-000002");
  // An UPDATE that matches no row changes nothing, so the settings row with id 1 must exist by
  // now. The endpoint ends in a slash on purpose of the input: the configured 77, 0.7 and 0.9 are
  // what the expected body below is built from.
  sql("UPDATE settings SET customOpenAIConfig = '{\"endpoint\":\"" + server.base() +
      "/v1/\",\"apiKey\":\"ck\",\"model\":\"cm\",\"maxTokens\":77,\"temperature\":0.7,\"topP\":0.9}' WHERE id = '1'");
  struct Case {
    std::string provider, model, head, tail;
  };
  // head and tail enclose the prompt, whose text is left open. Within a message content sorts
  // before role, so head ends where the prompt starts and tail begins with its closing quote. The
  // top_p of 0.9 goes out as 0.8999999761581421. The Claude tail stops at the opening quote of the
  // system text.
  const std::vector<Case> cases = {
      {"custom-openai", "cm", R"({"max_tokens":77,"messages":[{"content":")",
       R"(","role":"user"}],"model":"cm","temperature":0.699999988079071,"top_p":0.8999999761581421})"},
      {"claude", "claude-3-5-sonnet", R"({"max_tokens":8192,"messages":[{"content":")",
       R"(","role":"user"}],"model":"claude-3-5-sonnet","system":")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    add_meeting("w-" + c.provider, "x");
    const auto before = server.requests().size();
    summarize({{"text", "[0:01 A] hi"}, {"model", c.provider}, {"modelName", c.model}, {"meetingId", "w-" + c.provider}});
    auto seen = server.requests();
    // The transcript is short enough for a single call, so seen.back() below is certain to be this
    // case's request.
    ASSERT_EQ(seen.size(), before + 1);
    const std::string& body = seen.back().body;
    // rfind with position 0 can match only at the start, so this is a prefix test. On failure just
    // the first 120 characters are printed, and below the last 200, as the prompt in between is
    // long.
    EXPECT_EQ(body.rfind(c.head, 0), 0u) << body.substr(0, 120);
    EXPECT_NE(body.find(c.tail), std::string::npos) << body.substr(body.size() > 200 ? body.size() - 200 : 0);
  }
}

// The built-in engine is asked for at most 4096 tokens; a reply of about
// that many (four ASCII characters a token) is marked cut off, a shorter
// one is not.
TEST_F(SummaryRun, BuiltinReplyNearItsOutputBudgetIsMarkedTruncated) {
  hooks().builtin_context_size = [](const std::string&) { return std::optional<std::uint32_t>(8192); };
  // The engine hook reads this by reference when it is called, so setting it before summarize
  // decides the length of that run's reply.
  std::size_t reply_chars = 0;
  hooks().builtin_generate = [&](const std::filesystem::path&, const std::string&, const std::string&,
                                 const std::string&, const std::optional<jobs::CancelToken>&) -> Result<std::string> {
    const std::string head = "# Sync\n\n## Notes\n";
    // The filler makes up the difference, so the whole reply is exactly reply_chars long. The head
    // is 17 characters, which leaves 16367 of filler for a reply of 16384.
    return head + std::string(reply_chars - head.size(), 'a');
  };
  // The two lengths sit on either side of the budget: 16384 / 4 = 4096 tokens reaches it, 16380 /
  // 4 = 4095 is one token short.
  for (const auto& [chars, truncated] : std::vector<std::pair<std::size_t, bool>>{{16384, true}, {16380, false}}) {
    SCOPED_TRACE(chars);
    reply_chars = chars;
    const std::string id = "b" + std::to_string(chars);
    add_meeting(id, "Budget review");
    summarize({{"text", "[12:05 Alice] We ship on Friday."}, {"model", "builtin-ai"}, {"modelName", "m"},
               {"meetingId", id}});
    auto result = stored_result(id);
    // A complete summary has no truncated member at all, so the check is for the key's presence
    // and not for a false value.
    EXPECT_EQ(result.contains("truncated"), truncated) << result.dump().substr(0, 80);
  }
}

// Without an endpoint in the model settings, the context lookup asks the
// configured Ollama server, the one the chat goes to.
TEST_F(SummaryRun, OllamaContextLookupAndChatAskTheSameServer) {
  // The start command below names no endpoint, so the address can come only from the configured
  // providers. The server answers whatever path it is asked for.
  HttpServer server([](const test::SeenRequest&) -> Reply { return {200, test::chat_reply("# T\n\nDone")}; });
  point_providers_at(server.base());
  std::vector<std::optional<std::string>> asked;
  // The hook takes the place of the context lookup and notes the endpoint it was handed. No lookup
  // request therefore reaches the server, and its first request is the chat itself.
  hooks().ollama_context_size = [&](const std::string&, const std::optional<std::string>& endpoint) -> Result<std::uint32_t> {
    asked.push_back(endpoint);
    return std::uint32_t{8192};
  };
  add_meeting("o1", "Meeting 2025-03-07_14-05-09");
  summarize({{"text", "[12:05 Alice] We ship on Friday."}, {"model", "ollama"}, {"modelName", "llama3"}, {"meetingId", "o1"}});
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::optional<std::string>(server.base()));
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests()[0].target, "/api/chat");
}

// Follows a long transcript through its three kinds of call: one for each chunk, one to merge the
// chunk summaries and one for the final report. Each part carries a marker word that decides its
// fate: ALPHA is refused once and then answered, BETA is answered at once, GAMMA keeps failing and
// is dropped.
TEST_F(SummaryRun, LongTranscriptIsChunkedRetriedAndMergedWithProgress) {
  std::atomic<int> rate_limited{0};
  HttpServer server([&](const test::SeenRequest& r) -> Reply {
    const std::string prompt = user_prompt(r);
    // The closing bracket matters: the final report's prompt uses <transcript_chunks>, which this
    // search does not match. What fits neither this tag nor <summaries> is taken for the report.
    if (prompt.find("<transcript_chunk>") != std::string::npos) {
      // The counter is touched only when the prompt holds ALPHA, because && stops at the first
      // false. The first such request sees 0 and gets the 429; the retry sees 1 and falls through
      // to the summary.
      if (prompt.find("ALPHA") != std::string::npos && rate_limited++ == 0)
        return {429, R"({"error":{"message":"slow down"}})", {{"Retry-After", "1"}}};
      if (prompt.find("GAMMA") != std::string::npos) return {503, R"({"error":"overloaded"})"};
      return {200, test::chat_reply("chunk summary")};
    }
    // The finish reason "length" says that the merge reply was cut off, although the report after
    // it ends normally. The stored summary must still be marked as truncated.
    if (prompt.find("<summaries>") != std::string::npos) return {200, test::chat_reply("merged", "length")};
    return {200, test::chat_reply("# Planning\n\nAll three parts were covered.")};
  });
  point_providers_at(server.base());
  save_key("groq", "gsk-groq-key-0000001");
  add_meeting("long", "Planning");
  std::vector<std::pair<std::string, summary::Properties>> usage;
  hooks().track_event = [&](const std::string& name, summary::Properties props) { usage.emplace_back(name, props); };
  // llama3-8b-8192 budgets 8192 - 2560 tokens: the transcript needs three chunks.
  std::string part(14000, 'w');
  // Puts a space at every 50th position so that the filler reads as words and a chunk can end
  // between two of them. The whole transcript comes to 42021 characters.
  for (std::size_t i = 50; i < part.size(); i += 50) part[i] = ' ';
  const std::string transcript = "ALPHA " + part + ". BETA " + part + ". GAMMA " + part;
  auto answer = summarize({{"text", transcript}, {"model", "groq"}, {"modelName", "llama3-8b-8192"}, {"meetingId", "long"}});

  // Progress is reported for the dropped third chunk too, and counts from 1. The processId is the
  // run_id of the start command's answer, while that answer's process_id is the meeting's id.
  auto progress = events->named("summary-progress");
  ASSERT_EQ(progress.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(progress[i].payload, (json{{"meetingId", "long"}, {"processId", answer["run_id"]}, {"current", i + 1},
                                         {"total", 3}}));
  // Chunk 1 twice (429), chunk 2 once, chunk 3 three times (503, dropped), one merge, the report.
  EXPECT_EQ(server.requests().size(), 8u);
  auto result = stored_result("long");
  EXPECT_EQ(result["partial"], (json{{"done", 2}, {"total", 3}}));
  EXPECT_EQ(result["truncated"], true);  // the merge reply was cut off
  // The text shows both clean-ups at once: the "# Planning" heading is gone, and a note naming the
  // two sections that made it is added at the end.
  EXPECT_EQ(result["markdown"],
            "All three parts were covered.\n\n> _Note: summarized 2 of 3 sections; some content may be missing due "
            "to a transient error._");
  // The row counts the chunks that were summarized, 2. The usage event below counts those the
  // transcript was split into, 3, and gives the dropped one separately.
  EXPECT_EQ(sql("SELECT chunk_count FROM summary_processes WHERE meeting_id = 'long'"), "2;");
  // The order of the events is part of the check: chunking first, then truncation, then the
  // outcome. Numbers and booleans travel as strings in the properties.
  ASSERT_EQ(usage.size(), 3u);
  EXPECT_EQ(usage[0].first, "summary_chunked");
  EXPECT_EQ(usage[0].second["chunk_count"], "3");
  EXPECT_EQ(usage[0].second["dropped_chunks"], "1");
  EXPECT_EQ(usage[1].first, "summary_truncated");
  EXPECT_EQ(usage[1].second["chunked"], "true");
  EXPECT_EQ(usage[1].second["output_budget"], "4096");
  EXPECT_TRUE(usage[1].second["timestamp"].ends_with("+00:00"));
  EXPECT_EQ(usage[2], (std::pair<std::string, summary::Properties>{
                          "summary_generation_result", {{"outcome", "completed"}, {"model_provider", "groq"}}}));
}

// Drives the processor directly, with no database or server: ctx.call stands for the model, and
// its count shows how often a status is tried. Refusals that a repeat cannot mend are tried once;
// the others have three attempts.
TEST(SummaryProcessor, RetryRulesAndFailureReasons) {
  struct Case {
    std::uint16_t status;
    int attempts;
    std::string reason;
  };
  const std::vector<Case> cases = {{400, 1, "bad_request"},   {401, 1, "auth_rejected"}, {403, 1, "auth_rejected"},
                                   {404, 1, "bad_request"},   {422, 1, "bad_request"},   {429, 3, "rate_limited"},
                                   {503, 3, "provider_5xx"},  {418, 3, "other"}};
  summary::templates::TemplateStore store(std::nullopt);
  for (const auto& c : cases) {
    int calls = 0;
    summary::ProcessorContext ctx;
    ctx.call = [&](const summary::ChatCall&) -> summary::LLMResult {
      ++calls;
      return summary::LLMClientError::api("refused", c.status);
    };
    ctx.templates = &store;
    summary::ProcessorRequest req;
    req.transcript = "short";
    req.template_id = "daily_standup";
    // With a threshold of 1000 tokens the word "short" needs no chunking, so calls counts the
    // attempts of a single request.
    req.token_threshold = 1000;
    // Of the statuses with three attempts, 429 is the one that goes through the processor, waits
    // included.
    if (c.attempts > 1 && c.status != 429) {  // the waits are real: check the classification only
      EXPECT_EQ(summary::classify_llm_error(summary::LLMClientError::api("x", c.status)).failure_reason, c.reason);
      continue;
    }
    auto out = summary::generate_meeting_summary(req, ctx);
    ASSERT_FALSE(out);
    EXPECT_EQ(calls, c.attempts) << c.status;
    EXPECT_EQ(out.error().failure_reason, c.reason) << c.status;
    EXPECT_EQ(out.error().message, "LLM API request failed: refused");
  }
  // A cancellation before a back-off wait ends the run: no attempt follows.
  summary::ProcessorContext ctx;
  ctx.templates = &store;
  ctx.cancel.emplace();
  int attempts = 0;
  ctx.call = [&](const summary::ChatCall&) -> summary::LLMResult {
    ++attempts;
    // The cancel comes from inside the call, so it is already set when the processor looks at the
    // refusal. A 503 would otherwise be tried again, which is why a single attempt proves that the
    // cancellation was noticed.
    ctx.cancel->cancel();
    return summary::LLMClientError::api("busy", 503);
  };
  summary::ProcessorRequest req;
  req.transcript = "short";
  req.template_id = "daily_standup";
  req.token_threshold = 1000;
  auto out = summary::generate_meeting_summary(req, ctx);
  EXPECT_EQ(attempts, 1);
  // The run reports the cancellation and not the 503 that came with it.
  EXPECT_EQ(out.error().message, "Summary generation was cancelled");
  // An empty transcript with a zero budget yields no chunk at all.
  req.token_threshold = 0;
  req.transcript.clear();
  // The token from the run above is still cancelled, so it is removed to let this run get as far
  // as the chunks. The call hook reaches through ctx.cancel, which is now empty, so this step
  // relies on no chunk meaning no call.
  ctx.cancel.reset();
  EXPECT_EQ(summary::generate_meeting_summary(req, ctx).error().failure_reason, "all_chunks_failed");
}

// Covers three ways a run can lose its right to write: the user cancels it, a second start
// replaces it, or the row already belongs to a newer attempt. One meeting is used throughout, so
// event and request counts add up from step to step.
TEST_F(SummaryRun, CancelSupersedeAndTheAttemptFence) {
  HttpServer slow([](const test::SeenRequest& r) -> Reply {
    // The transcript's text picks the speed: a run with SLOW in its prompt waits six seconds for
    // its reply, the others get theirs at once.
    const bool late = user_prompt(r).find("SLOW") != std::string::npos;
    return {.body = test::chat_reply("# New title\n\nNew body"), .delay = std::chrono::milliseconds(late ? 6000 : 0)};
  });
  point_providers_at(slow.base());
  save_key("openai", "sk-openai-key-000001");
  add_meeting("m", "Meeting 2025-03-07_14-05-09");
  sql("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES ('m', 'completed', "
      "'2025-03-07T14:05:09+00:00', '2025-03-07T14:05:09+00:00', '{\"markdown\":\"old\"}')");
  const json slow_run = {{"text", "SLOW"}, {"model", "openai"}, {"modelName", "gpt-4o"}, {"meetingId", "m"}};

  // Cancel: the row is marked at once, the previous summary comes back, no failure is reported.
  ASSERT_TRUE(invoke("api_process_transcript", slow_run).ok);
  // Waiting for the request to arrive makes sure the cancel meets a call in progress and not a run
  // that has yet to start.
  ASSERT_TRUE(test::wait_until([&] { return slow.requests().size() == 1; }));
  auto cancelled = invoke("api_cancel_summary", {{"meetingId", "m"}});
  EXPECT_EQ(cancelled.value, (json{{"message", "Summary generation cancelled successfully"}, {"meeting_id", "m"}}));
  // Five seconds is less than the reply's delay of six, so the run can be idle in time only if the
  // cancel breaks off the pending call.
  ASSERT_TRUE(service().wait_idle(std::chrono::seconds(5)));
  EXPECT_EQ(sql("SELECT status, result, error FROM summary_processes WHERE meeting_id = 'm'"),
            R"(cancelled;{"markdown":"old"};Generation was cancelled by user;)");
  EXPECT_TRUE(events->named("summary-failed").empty());
  EXPECT_EQ(invoke("api_cancel_summary", {{"meetingId", "m"}}).value["message"],
            "No active summary generation to cancel");

  // Supersede: a second start cancels the first run, which writes nothing.
  ASSERT_TRUE(invoke("api_process_transcript", slow_run).ok);
  // The cancelled run's request is still in the list, so the second slow run shows as a count of
  // 2.
  ASSERT_TRUE(test::wait_until([&] { return slow.requests().size() == 2; }));
  summarize({{"text", "fast"}, {"model", "openai"}, {"modelName", "gpt-4o"}, {"meetingId", "m"}});
  EXPECT_EQ(sql("SELECT status, result FROM summary_processes WHERE meeting_id = 'm'"),
            R"(completed;{"markdown":"New body"};)");
  EXPECT_EQ(events->named("summary-completed").size(), 1u);
  EXPECT_TRUE(events->named("summary-failed").empty());

  // A late completion of a run whose attempt a newer start replaced changes
  // nothing: no summary, no title, no event.
  sql("UPDATE meetings SET title = 'Meeting 2025-03-07_14-05-09' WHERE id = 'm'");
  {
    // The block commits the newer attempt and lets go of the transaction before the older run
    // begins to use the same pool.
    auto tx = database::Transaction::begin(manager->pool());
    ASSERT_TRUE(database::summaries::create_or_reset_process(tx->conn(), "m", "newer-attempt"));
    ASSERT_TRUE(tx->commit());
  }
  summary::SummaryRunRequest old;
  old.meeting_id = "m";
  old.transcript = "fast";
  old.provider_name = "openai";
  old.model_name = "gpt-4o";
  old.template_id = "daily_standup";
  old.language = "auto-translate";
  old.attempt_id = "older-attempt";
  // Called directly and not through the start command, which would give the row a new attempt. The
  // row holds "newer-attempt" while this run carries "older-attempt", the mismatch that has to
  // stop its writes.
  service().process_transcript_background(manager->pool(), old);
  EXPECT_EQ(sql("SELECT status, current_attempt FROM summary_processes WHERE meeting_id = 'm'"),
            "PENDING;newer-attempt;");
  // The title was put back to a form that an earlier run did replace, so finding it unchanged
  // means this run was stopped and not merely that the title was a user's own.
  EXPECT_EQ(sql("SELECT title FROM meetings WHERE id = 'm'"), "Meeting 2025-03-07_14-05-09;");
  EXPECT_EQ(events->named("summary-completed").size(), 1u);
  // The single title event is from the run that superseded the slow one.
  EXPECT_EQ(events->named("meeting-title-updated").size(), 1u);
}

// The same refusal has two outcomes. With a summary already stored, that summary comes back and
// the run is reported as completed with a failed regeneration; without one, the meeting is marked
// as failed and a reason is sent. The provider's message holds a key-like text to show that it is
// redacted in both.
TEST_F(SummaryRun, FailuresRestoreThePreviousSummaryOrReportTheReason) {
  HttpServer refusing([](const test::SeenRequest&) -> Reply {
    return {401, R"({"error":{"message":"bad key sk-abcdefghijklmnopqrs"}})"};
  });
  point_providers_at(refusing.base());
  save_key("openai", "sk-openai-key-000001");
  add_meeting("again", "Sync");
  sql("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result, result_generated_at) VALUES "
      "('again', 'completed', '2025-03-07T14:05:09+00:00', '2025-03-07T14:05:09+00:00', '{\"markdown\":\"kept\"}', "
      "'2025-03-07T14:05:09+00:00')");
  summarize({{"text", "t"}, {"model", "openai"}, {"modelName", "gpt-4o"}, {"meetingId", "again"}});
  // The error column stays NULL and the backup is emptied, so the row's one trace of the failed
  // attempt is regeneration_failed = 1. The message itself goes out with the event below.
  EXPECT_EQ(sql("SELECT status, result, error, regeneration_failed, result_backup FROM summary_processes WHERE "
                "meeting_id = 'again'"),
            R"(completed;{"markdown":"kept"};NULL;1;NULL;)");
  EXPECT_EQ(events->named("summary-completed").back().payload,
            (json{{"meetingId", "again"}, {"regenerationFailed", true}, {"error", "LLM API request failed: bad key [redacted]"}}));
  EXPECT_EQ(invoke("api_get_summary", {{"meetingId", "again"}}).value["regenerationFailed"], true);
  EXPECT_EQ(invoke("api_get_summary", {{"meetingId", "again"}}).value["generatedAt"], "2025-03-07T14:05:09+00:00")
      << "the summary put back keeps the time it was written";

  struct Case {
    std::string provider;
    std::string error, reason;
  };
  // The first case gets as far as the server and its 401. The others lack a known provider, a key,
  // an endpoint or the hosted settings, and each must name what is missing. The error goes to the
  // row, the short reason to the event.
  const std::vector<Case> cases = {
      {"openai", "LLM API request failed: bad key [redacted]", "auth_rejected"},
      {"gpt", "Unsupported LLM provider: gpt", "config"},
      {"openrouter", "API key not found for openrouter", "no_api_key"},
      {"custom-openai", "Custom OpenAI endpoint not configured", "config"},
      {"hosted", "The hosted summary service is not configured", "config"},
  };
  for (const auto& c : cases) {
    const std::string id = "f-" + c.provider;
    add_meeting(id, "x");
    summarize({{"text", "t"}, {"model", c.provider}, {"modelName", "m"}, {"meetingId", id}});
    EXPECT_EQ(sql("SELECT status, error FROM summary_processes WHERE meeting_id = '" + id + "'"),
              "failed;" + c.error + ";");
    EXPECT_EQ(events->named("summary-failed").back().payload, (json{{"meetingId", id}, {"failureReason", c.reason}}));
    EXPECT_FALSE(service().registry().is_summary_task_running(id));  // the run cleaned up after itself
  }
  // A custom configuration that does not read is said to be the fault.
  sql("UPDATE settings SET customOpenAIConfig = '{broken' WHERE id = '1'");
  add_meeting("f-broken", "x");
  summarize({{"text", "t"}, {"model", "custom-openai"}, {"modelName", "m"}, {"meetingId", "f-broken"}});
  EXPECT_EQ(sql("SELECT status, error FROM summary_processes WHERE meeting_id = 'f-broken'"),
            "failed;Failed to load Custom OpenAI configuration;");
  EXPECT_EQ(events->named("summary-failed").back().payload,
            (json{{"meetingId", "f-broken"}, {"failureReason", "config"}}));
  // The run refuses to start when the command has no meeting row to point at.
  auto orphan = invoke("api_process_transcript", {{"text", "t"}, {"model", "openai"}, {"modelName", "m"}});
  ASSERT_FALSE(orphan.ok);
  // Compares the prefix alone, since what follows is the text of the underlying error.
  EXPECT_EQ(orphan.value.get<std::string>().rfind("Failed to initialize process: ", 0), 0u) << orphan.value;
}

// The log of a start and of a reply: the transcript store's step is logged
// once, and a reply that does not read is not logged as received.
TEST_F(SummaryRun, StartAndReplyAreLoggedAsTheyHappen) {
  test::LogCapture log;
  ASSERT_TRUE(log.ok());
  // Atomic because the test changes it while the server's handler reads it.
  std::atomic<bool> unreadable{false};
  HttpServer server([&](const test::SeenRequest&) -> Reply {
    if (unreadable) return {200, "<html>busy</html>"};
    return {200, test::chat_reply("# Sync\n\nShip it")};
  });
  point_providers_at(server.base());
  save_key("openai", "sk-openai-key-000001");
  add_meeting("m", "x");
  summarize({{"text", "t"}, {"model", "openai"}, {"modelName", "gpt-4o"}, {"meetingId", "m"}});
  EXPECT_EQ(sql("SELECT status FROM summary_processes WHERE meeting_id = 'm'"), "completed;");
  EXPECT_EQ(log.count("Saving transcript data to transcript_chunks for meeting_id: m"), 1u) << log.text();
  // The capture counts from the start of the test, so the same expected 1 after the second run
  // means that the unreadable reply added no such line.
  EXPECT_EQ(log.count("LLM Response received from OpenAI"), 1u) << log.text();

  unreadable = true;
  add_meeting("u", "x");
  summarize({{"text", "t"}, {"model", "openai"}, {"modelName", "gpt-4o"}, {"meetingId", "u"}});
  // The first 30 characters are exactly the fixed prefix, with its trailing space. The parser's
  // own words after it are left open.
  EXPECT_EQ(sql("SELECT status, substr(error, 1, 30) FROM summary_processes WHERE meeting_id = 'u'"),
            "failed;Failed to parse LLM response: ;");
  EXPECT_EQ(log.count("LLM Response received from OpenAI"), 1u) << log.text();
}

// Takes one meeting through the states the read command can meet: no summary row, a pending row
// without a result, a pending row with a partial one, an edited result and a result that is not
// JSON.
TEST_F(SummaryRun, ReadAndSaveCommands) {
  add_meeting("m", "Review");
  auto idle = invoke("api_get_summary", {{"meetingId", "m"}, {"authToken", "ignored"}});
  // The whole object is compared: an idle answer has its unused members present as null, but no
  // generatedAt.
  EXPECT_EQ(idle.value, (json{{"status", "idle"}, {"meetingName", "Review"}, {"meeting_id", "m"}, {"start", nullptr},
                              {"end", nullptr}, {"data", nullptr}, {"error", nullptr}, {"regenerationFailed", false}}));

  // A meeting without a summary row: the edit is refused, nothing pretends to be saved.
  auto no_row = invoke("api_save_meeting_summary", {{"meetingId", "m"}, {"summary", {{"markdown", "mine"}}}});
  EXPECT_EQ(no_row.value, "Meeting not found or can't convert the json");
  EXPECT_FALSE(no_row.ok);
  EXPECT_EQ(invoke("api_save_meeting_summary", {{"meetingId", "nope"}, {"summary", "x"}}).value,
            "Meeting not found or can't convert the json");

  sql("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result, regeneration_failed) VALUES "
      "('m', 'PENDING', '2025-03-07T14:05:09+00:00', '2025-03-07T14:05:09+00:00', NULL, 1)");
  EXPECT_EQ(invoke("api_get_summary", {{"meetingId", "m"}}).value["status"], "idle");  // a dead run's row
  sql("UPDATE summary_processes SET result = '{\"markdown\":\"x\",\"partial\":true}' WHERE meeting_id = 'm'");
  EXPECT_EQ(invoke("api_get_summary", {{"meetingId", "m"}}).value["status"], "pending");

  auto saved = invoke("api_save_meeting_summary", {{"meetingId", "m"}, {"summary", {{"markdown", "edited"}}}});
  EXPECT_EQ(saved.value, (json{{"message", "Meeting summary saved successfully"}}));
  // Saving merges the edit into the stored object: markdown is replaced while partial stays. It
  // also clears regeneration_failed, which the row was created with as 1.
  EXPECT_EQ(sql("SELECT result, regeneration_failed FROM summary_processes WHERE meeting_id = 'm'"),
            R"({"markdown":"edited","partial":true};0;)");

  sql("UPDATE summary_processes SET result = 'not json' WHERE meeting_id = 'm'");
  auto broken = invoke("api_get_summary", {{"meetingId", "m"}});
  // Unreadable JSON becomes an ordinary answer with a failed status, so the UI gets an error to
  // show and no data.
  EXPECT_EQ(broken.value["status"], "failed");
  EXPECT_EQ(broken.value["error"], "stored summary could not be read");
  EXPECT_EQ(broken.value["data"], nullptr);
}

TEST_F(SummaryRun, HostedSummaryAndItsCachedCredits) {
  ASSERT_TRUE(log::init_file_logging(tmp / "logs-home"));
  std::string user = "ann@example.com";
  // user is captured by reference, so changing it further down changes who is signed in without
  // setting the hook again.
  hooks().user_identity = [&] { return summary::UserIdentity{user, "device-1"}; };
  // The numbers tell the sources apart: 7 is Ann's count from the credits request, 1 anyone
  // else's, and 6 the count that comes with a finished summary.
  HttpServer hosted([](const test::SeenRequest& r) -> Reply {
    if (r.target == "/functions/v1/get-summary-credits")
      return {200, json{{"free_remaining", json::parse(r.body)["email"] == "ann@example.com" ? 7 : 1},
                        {"total_allowed", 10}, {"plan_type", "pro"}}.dump()};
    return {200, R"({"success":true,"markdown":"# Hosted\n\nDone by the service","credits_remaining":6,"total_allowed":10,"allow_infinity":false})"};
  });
  point_providers_at(hosted.base(), /*hosted=*/true);
  add_meeting("h", "New Meeting \u00B7 9:05 AM");
  summarize({{"text", "t"}, {"model", "hosted"}, {"modelName", "any"}, {"meetingId", "h"}});
  EXPECT_EQ(sql("SELECT result FROM summary_processes WHERE meeting_id = 'h'"), R"({"markdown":"Done by the service"};)");
  EXPECT_EQ(sql("SELECT title FROM meetings WHERE id = 'h'"), "Hosted;");
  auto sent = json::parse(hosted.requests().back().body);
  EXPECT_EQ(sent["email"], "ann@example.com");
  EXPECT_FALSE(sent.contains("template_content"));  // the built-in default travels by id

  // The run refreshed Ann's credits: her next read is a cache hit. Her plan
  // is the service's ("pro") when the launch's warm-up already asked for her,
  // else the default until the service names it.
  auto cached = invoke("get_hosted_summary_credits", {{"eventType", "x"}});
  const json plan = cached.value.value("plan_type", json());
  EXPECT_TRUE(plan == "trial" || plan == "pro") << cached.value;
  cached.value.erase("plan_type");
  // The 6 comes from the summary's own reply; a fresh credits request would have given 7. The plan
  // was removed just above because its value depends on the launch's timing.
  EXPECT_EQ(cached.value, (json{{"email", user}, {"device_id", "device-1"}, {"free_remaining", 6},
                                {"total_allowed", 10}, {"allow_infinity", false}}));
  const auto requests = hosted.requests().size();
  // The cached record answers whoever asks, and however old it is.
  user = "bob@example.com";
  auto bob = invoke("get_hosted_summary_credits");
  ASSERT_TRUE(bob.ok) << bob.value;
  // A request for Bob would have returned 1. The count is the cached one, but the email in the
  // answer is that of the person asking.
  EXPECT_EQ(bob.value["free_remaining"], 6);
  EXPECT_EQ(bob.value["email"], user);
  EXPECT_EQ(hosted.requests().size(), requests);
  // Nobody signed in: the answer says so, with no request and no cache.
  user = "";
  auto nobody = invoke("get_hosted_summary_credits");
  ASSERT_TRUE(nobody.ok) << nobody.value;
  EXPECT_EQ(nobody.value, (json{{"email", ""}, {"device_id", "device-1"}, {"error", "no_user_email"}}));
  EXPECT_EQ(hosted.requests().size(), requests);

  // Logging is shut down before the file is read back, so that what was logged is in it.
  log::shutdown_logging();
  std::ifstream in(tmp / "logs-home" / "logs" / "Corvane Pro.log");
  // The extra parentheses around the first iterator keep this from being parsed as the declaration
  // of a function.
  const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Looks for a line that must be there before the checks for absent text, which an empty log
  // would pass as well.
  EXPECT_NE(logged.find("[HostedSummary] Calling edge function: email=<email>"), std::string::npos);
  EXPECT_EQ(logged.find("@example.com"), std::string::npos);
  EXPECT_EQ(logged.find("device-1"), std::string::npos);  // pseudonymised
  EXPECT_EQ(logged.find("anon.key.jwt"), std::string::npos);
}

// A refusal for want of credits names the user's counts: the credits shown
// afterwards are those, not the ones cached before the run.
TEST_F(SummaryRun, HostedRefusalRefreshesTheCredits) {
  hooks().user_identity = [] { return summary::UserIdentity{"ann@example.com", "device-1"}; };
  HttpServer hosted([](const test::SeenRequest& r) -> Reply {
    if (r.target == "/functions/v1/get-summary-credits")
      return {200, R"({"free_remaining":3,"total_allowed":10,"plan_type":"pro"})"};
    return {402, R"({"success":false,"error":"No summary credits left","credits_remaining":0,"total_allowed":10})"};
  });
  point_providers_at(hosted.base(), /*hosted=*/true);
  // This first read fills the cache with 3 credits and the plan. Without it there would be no old
  // record for the refusal to correct.
  auto before = invoke("get_hosted_summary_credits");
  ASSERT_TRUE(before.ok) << before.value;
  EXPECT_EQ(before.value["free_remaining"], 3);
  add_meeting("r", "Refused");
  summarize({{"text", "t"}, {"model", "hosted"}, {"modelName", "any"}, {"meetingId", "r"}});
  // The service's own error text is stored as the reason shown, without the prefix that other
  // providers' refusals get.
  EXPECT_EQ(sql("SELECT status, error FROM summary_processes WHERE meeting_id = 'r'"),
            "failed;No summary credits left;");
  const auto requests = hosted.requests().size();
  auto after = invoke("get_hosted_summary_credits");
  ASSERT_TRUE(after.ok) << after.value;
  EXPECT_EQ(after.value["free_remaining"], 0);
  EXPECT_EQ(after.value["total_allowed"], 10);
  EXPECT_EQ(after.value["plan_type"], "pro");  // kept from the cached record
  EXPECT_EQ(hosted.requests().size(), requests);  // read from the refreshed cache
}

// Checks the bookkeeping on its own. Registering a meeting again cancels the token of the run
// before it and gives the entry to the new one; cleanup removes an entry only for the run that
// owns it.
TEST(SummaryTaskRegistry, SupersedeCleanupAndCancel) {
  summary::SummaryTaskRegistry registry;
  auto [first, first_token] = registry.register_summary_task("m");
  EXPECT_EQ(first, 1u);
  EXPECT_TRUE(registry.is_summary_run_current("other", 99));  // no entry: any run is current
  auto [second, second_token] = registry.register_summary_task("m");
  EXPECT_TRUE(first_token.cancelled());
  EXPECT_FALSE(registry.is_summary_run_current("m", first));
  EXPECT_TRUE(registry.is_summary_run_current("m", second));
  registry.cleanup_summary_task("m", first);  // the older run leaves the newer entry alone
  EXPECT_TRUE(registry.is_summary_task_running("m"));
  // Meeting ids are compared exactly, so "M" is a different meeting from "m".
  EXPECT_FALSE(registry.is_summary_task_running("M"));
  EXPECT_TRUE(registry.cancel_summary_generation("m"));
  EXPECT_TRUE(second_token.cancelled());
  EXPECT_TRUE(registry.is_summary_task_running("m"));  // until the run cleans up
  // A cancel trips the token but leaves the entry in place, so the cancelled run still counts as
  // current until its own cleanup.
  EXPECT_TRUE(registry.is_summary_run_current("m", second));
  registry.cleanup_summary_task("m", second);
  EXPECT_FALSE(registry.is_summary_task_running("m"));
  // With the entry gone there is nothing to cancel, and the answer is false.
  EXPECT_FALSE(registry.cancel_summary_generation("m"));
}
