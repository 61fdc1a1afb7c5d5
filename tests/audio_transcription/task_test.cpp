// A recording's transcription task with a scripted engine and a stand-in service.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "audio/transcription/drain.hpp"
#include "audio/transcription/progress.hpp"
#include "audio/transcription/session_state.hpp"
#include "audio/transcription/task.hpp"
#include "core/process_flags.hpp"
#include "fixtures.hpp"
#include "support/test_support.hpp"

namespace corvane::audio::transcription {
namespace {

using nlohmann::json;
using test::EngineStep;
using test::ScriptedEngine;

struct TaskRun : ::testing::Test {
  std::shared_ptr<EngineSlots> slots = std::make_shared<EngineSlots>();
  std::shared_ptr<test::CapturingSink> sink = std::make_shared<test::CapturingSink>();
  std::shared_ptr<ScriptedEngine> whisper = std::make_shared<ScriptedEngine>(LocalEngineKind::Whisper);
  std::optional<TranscriptConfig> stored = TranscriptConfig{"localWhisper", "base"};
  std::chrono::milliseconds remote_timeout = kTranscriptionRequestTimeout;

  std::mutex mu;
  std::vector<std::pair<double, double>> spans;  // guarded by mu
  std::uint64_t untranscribed = 0;                // guarded by mu

  Sender<SpeechChunk> input;
  std::unique_ptr<TranscriptionTask> task;

  void SetUp() override {
    reset_transcription_session_state();
    whisper->add_model("base", ModelStatus::Kind::Available);
    whisper->set_loaded("base");
    slots->install(LocalEngineKind::Whisper, whisper);
  }
  void TearDown() override { task.reset(); }

  TranscriptionServices services() {
    return {slots, sink, [this]() -> Result<std::optional<TranscriptConfig>> { return stored; }, {}, remote_timeout};
  }
  SessionHooks hooks() {
    SessionHooks h;
    h.push_transcribed_span = [this](double a, double b) {
      std::lock_guard lk(mu);
      spans.emplace_back(a, b);
    };
    h.add_untranscribed_chunks = [this](std::uint64_t n) {
      std::lock_guard lk(mu);
      untranscribed += n;
    };
    h.resample = [](std::span<const float> s, std::uint32_t from, std::uint32_t to) -> Result<std::vector<float>> {
      return std::vector<float>(s.size() * to / from, 0.1f);
    };
    return h;
  }
  void start() {
    auto [tx, rx] = make_channel<SpeechChunk>();
    input = std::move(tx);
    task = TranscriptionTask::start(services(), hooks(), std::move(rx));
  }
  void send(std::uint64_t id, double start_s, std::size_t samples = 16000, std::optional<std::string> label = "mic",
            std::uint32_t rate = 16000, capture::TrackKind source = capture::TrackKind::Microphone) {
    SpeechChunk c;
    c.samples.assign(samples, 0.1f);
    c.label = std::move(label);
    c.timestamp = start_s;
    c.chunk_id = id;
    c.sample_rate = rate;
    c.source = source;
    ASSERT_TRUE(input.send(std::move(c)));
  }
  // Closes the input and waits for the task to end.
  void finish() {
    input.reset();
    ASSERT_EQ(task->wait(std::chrono::seconds(20)), TranscriptionTask::WaitEnd::Finished);
  }
  std::uint64_t untranscribed_count() {
    std::lock_guard lk(mu);
    return untranscribed;
  }
};

TEST_F(TaskRun, SegmentsAreTranscribedInOrderFilteredAndAccountedFor) {
  whisper->script({
      {.text = "Hello world.",
       .words = std::vector<WordTiming>{{"Hello", 0.5, 0.75, std::nullopt}, {"world", 0.8, 1.0, 0.5f}},
       .delay = std::chrono::milliseconds(50)},
      {.text = "hello world."},              // duplicate
      {.text = "Thank you."},                // hallucination
      {.text = "   "},                       // nothing recognised
      {.text = "low", .confidence = 0.2f},   // low confidence
      {.error = "decoder crashed"},          // engine error
      {.text = "Second line", .confidence = 0.9f, .words = std::vector<WordTiming>{}},
  });
  start();
  send(0, 12.3456);
  for (std::uint64_t i = 1; i <= 5; ++i) send(i, 13.0 + i);
  send(6, 19.0, 0);  // no samples: never reaches the engine
  send(7, 20.0, 8000, "system", 16000, capture::TrackKind::System);
  finish();

  auto updates = sink->named("transcript-update");
  ASSERT_EQ(updates.size(), 2u);
  const std::string ts = updates[0].payload["timestamp"];
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d\d:\d\d:\d\d)"))) << ts;
  EXPECT_EQ(updates[0].ordered_text,
            R"({"text":"Hello world.","timestamp":")" + ts +
                R"(","source":"Audio","sequence_id":0,"chunk_start_time":12.3456,"is_partial":false,)"
                R"("confidence":0.85,"audio_start_time":12.3456,"audio_end_time":)" + json(12.3456 + 1.0).dump() +
                R"(,"duration":1.0,"speaker":"mic","word_timestamps":[{"word":"Hello","startSec":12.846,)"
                R"("endSec":13.096},{"word":"world","startSec":13.146,"endSec":13.346,"confidence":0.5}]})");
  const std::string ts2 = updates[1].payload["timestamp"];
  EXPECT_EQ(updates[1].ordered_text,
            R"({"text":"Second line","timestamp":")" + ts2 +
                R"(","source":"Audio","sequence_id":1,"chunk_start_time":20.0,"is_partial":false,"confidence":0.9,)"
                R"("audio_start_time":20.0,"audio_end_time":20.5,"duration":0.5,"speaker":"system"})");

  // "speech-detected" once, before the first line; the queue-complete and error payloads.
  auto all = sink->events();
  auto index_of = [&](std::string_view name) {
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].name == name) return i;
    return all.size();
  };
  EXPECT_EQ(sink->named("speech-detected").size(), 1u);
  EXPECT_LT(index_of("speech-detected"), index_of("transcript-update"));
  EXPECT_EQ(sink->named("speech-detected")[0].payload, (json{{"message", "Speech activity detected"}}));
  EXPECT_EQ(sink->named("transcription-queue-complete")[0].payload,
            (json{{"total_chunks", 8}, {"message", "8 chunks queued for processing - waiting for completion"}}));
  ASSERT_EQ(sink->named("transcription-error").size(), 1u);
  EXPECT_EQ(sink->named("transcription-error")[0].payload,
            (json{{"error", "Transcription engine failed: decoder crashed"},
                  {"userMessage", "Transcription failed: Transcription engine failed: decoder crashed"},
                  {"actionable", false},
                  {"untranscribed", {{"startS", 18.0}, {"endS", 19.0}, {"speechS", 1.0}, {"chunks", 1}}}}));
  EXPECT_EQ(sink->named("transcription-warning")[0].payload, "Transcription engine failed: decoder crashed");
  // Progress after each line and each engine error; the last one closes the books.
  auto progress = sink->named("transcription-progress");
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress.back().payload, (json{{"worker_id", 0},
                                           {"chunks_completed", 8},
                                           {"chunks_queued", 8},
                                           {"progress_percentage", 100},
                                           {"message", "Worker 0 processing... (8/8)"}}));
  EXPECT_TRUE(sink->named("transcript-chunk-loss-detected").empty());

  EXPECT_EQ(task->queued(), 8u);
  EXPECT_EQ(task->completed(), 8u);
  EXPECT_EQ(task->emitted(), 2u);
  const auto d = task->drops();
  EXPECT_EQ(std::vector<std::uint64_t>({d.asr_empty, d.low_conf, d.hallucination, d.duplicate, d.audio_too_short,
                                        d.model_unavailable, d.engine_error, d.emit_error}),
            std::vector<std::uint64_t>({1, 1, 1, 1, 1, 0, 1, 0}));
  EXPECT_EQ(whisper->transcribe_calls(), 7);
  EXPECT_EQ(whisper->prompts(), (std::vector<std::string>{"Hello world.", "Second line"}));  // accepted lines only
  EXPECT_EQ(untranscribed_count(), 1u);  // the engine error
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(spans.size(), 8u);
    EXPECT_EQ(spans[0], (std::pair<double, double>{12.3456, 12.3456 + 1.0}));
    EXPECT_EQ(spans[7], (std::pair<double, double>{20.0, 20.5}));
  }
  EXPECT_EQ(CHUNKS_QUEUED.load(), 8u);
  EXPECT_FALSE(TRANSCRIPTION_ACTIVE.load());
  EXPECT_EQ(transcription_chunks_completed(), 0u);  // the task withdrew its counter
}

TEST_F(TaskRun, OtherRatesDegradedTracksAndAFailingEventStream) {
  auto parakeet = std::make_shared<ScriptedEngine>(LocalEngineKind::Parakeet);
  parakeet->add_model("p", ModelStatus::Kind::Available, "Int8");
  parakeet->set_loaded("p");
  slots->install(LocalEngineKind::Parakeet, parakeet);
  stored = TranscriptConfig{"parakeet", "p"};
  parakeet->script({{.text = "one", .words = std::vector<WordTiming>{}}, {.text = "two"}, {.text = "three"}});
  capture::mic_channel_degraded = true;  // latched by the echo canceller's joiner: reference starved
  start();
  send(0, 0.0, 4800, std::nullopt, 48000);
  send(1, 1.0);
  finish();
  EXPECT_EQ(parakeet->sample_counts(), (std::vector<std::size_t>{1600, 16000}));
  EXPECT_EQ(parakeet->languages_seen(), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  auto degraded = sink->named("speaker-id-degraded");
  ASSERT_EQ(degraded.size(), 1u);
  EXPECT_EQ(degraded[0].payload["channel"], "mic");
  EXPECT_EQ(degraded[0].payload["reason"], "aec_reference_starved");
  auto updates = sink->named("transcript-update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_FALSE(updates[0].payload.contains("speaker"));
  EXPECT_FALSE(updates[0].payload.contains("word_timestamps"));  // an empty Parakeet word list is absent
  EXPECT_TRUE(parakeet->prompts().empty());                     // Parakeet keeps no prompt

  // A subscriber that throws on transcript lines: the id is spent, the line counted as an emit error.
  auto throwing = std::make_shared<EventHub>();
  throwing->subscribe([this](std::string_view n, const nlohmann::ordered_json& p) {
    if (n == "transcript-update" && p.value("text", "") == "three") throw std::runtime_error("window gone");
    sink->emit(n, p);
  });
  sink->clear();
  auto svc = services();
  svc.events = throwing;
  auto [tx, rx] = make_channel<SpeechChunk>();
  input = std::move(tx);
  task = TranscriptionTask::start(svc, hooks(), std::move(rx));
  send(2, 2.0);
  send(3, 3.0);
  finish();
  EXPECT_EQ(task->drops().emit_error, 1u);
  ASSERT_EQ(sink->named("transcript-update").size(), 1u);
  EXPECT_EQ(sink->named("transcript-update")[0].payload["sequence_id"], 3);  // ids 0, 1, then 2 was spent
  EXPECT_EQ(sink->named("transcription-progress").size(), 2u);
}

TEST_F(TaskRun, AWorkerThatDiesLeavesAReportedLoss) {
  whisper->script({{.text = "fine"}, {.throws = true}});
  start();
  for (std::uint64_t i = 0; i < 3; ++i) send(i, static_cast<double>(i));
  finish();
  auto loss = sink->named("transcript-chunk-loss-detected");
  ASSERT_EQ(loss.size(), 1u);
  EXPECT_EQ(loss[0].payload, (json{{"chunks_queued", 3},
                                   {"chunks_completed", 1},
                                   {"chunks_lost", 2},
                                   {"message", "Some transcript chunks may have been lost during shutdown"}}));
  EXPECT_EQ(untranscribed_count(), 2u);
}

TEST_F(TaskRun, AnEngineThatCannotBePreparedEndsTheTaskAtOnce) {
  slots = std::make_shared<EngineSlots>();  // no engine, no engine area
  start();
  ASSERT_EQ(task->wait(std::chrono::seconds(10)), TranscriptionTask::WaitEnd::Finished);
  auto err = sink->named("transcription-error");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_TRUE(err[0].payload["error"].get<std::string>().starts_with("Failed to initialize Whisper engine: "));
  EXPECT_EQ(err[0].payload["userMessage"],
            "Recording failed: Unable to initialize speech recognition. Please check your model settings.");
  EXPECT_EQ(err[0].payload["actionable"], true);
  SpeechChunk late;
  EXPECT_FALSE(input.send(std::move(late)));  // the pipeline learns that nobody listens
  EXPECT_FALSE(TRANSCRIPTION_ACTIVE.load());
}

// A remote service that stops answering: while recording every segment is
// still sent; after the stop, three time-outs in a row skip the rest.
TEST_F(TaskRun, AnUnresponsiveServiceIsSkippedOnlyAfterTheStop) {
  // It never answers in time; the limit only has to outlast sending a
  // segment to a server on this machine.
  test::LoopbackServer server([](const test::ReceivedRequest&) {
    return test::CannedResponse{200, R"({"text":"late"})", "application/json", std::chrono::minutes(10)};
  });
  stored = TranscriptConfig{"openai-compatible", "whisper-1", std::nullopt, server.base_url()};
  remote_timeout = std::chrono::seconds(1);
  // A request given up on may be read by the server after its time-out.
  auto requests_reach = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server.requests().size() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return server.requests().size();
  };

  start();
  for (std::uint64_t i = 0; i < 4; ++i) send(i, static_cast<double>(i));
  ASSERT_TRUE(sink->wait_for("transcription-error", 4));
  EXPECT_EQ(requests_reach(4), 4u);
  finish();
  EXPECT_EQ(sink->named("transcription-error")[0].payload["error"],
            "Transcription engine failed: Request timed out. The API server may be overloaded.");

  sink->clear();
  {
    std::lock_guard lk(mu);
    untranscribed = 0;
  }
  start();
  for (std::uint64_t i = 0; i < 8; ++i) send(i, static_cast<double>(i));
  input.reset();  // stopped at once: the queue is drained after three time-outs
  const auto result = drain_transcription(*task, {});
  EXPECT_EQ(result.end, DrainResult::End::Finished);
  EXPECT_EQ(requests_reach(4 + 3), 4u + 3u);
  EXPECT_EQ(task->completed(), 8u);
  EXPECT_EQ(task->drops().engine_error, 8u);
  EXPECT_EQ(sink->named("transcription-error").size(), 3u);
  EXPECT_EQ(sink->named("transcription-progress").size(), 8u);
  EXPECT_EQ(untranscribed_count(), 3u + 5u);  // three failed requests, five skipped segments
  // All of it one stretch the meeting's transcript lacks.
  const auto stretches = task->untranscribed_stretches();
  ASSERT_EQ(stretches.size(), 1u);
  EXPECT_EQ(stretches[0].chunks, 8u);
  EXPECT_DOUBLE_EQ(stretches[0].start_s, 0.0);
  EXPECT_DOUBLE_EQ(stretches[0].end_s, 8.0);
}

// A service that fails for a while and recovers: every segment is tried
// (the failed ones once each), the lines come back once it answers, and
// each run of failed segments is one stretch, said while recording (in
// the error's payload and in the live status) and kept for the stop.
TEST_F(TaskRun, AServiceThatFailsForAWhileLeavesStretchesAndRecovers) {
  std::atomic<bool> down{true};
  test::LoopbackServer server([&](const test::ReceivedRequest&) {
    if (down) return test::CannedResponse{503, R"({"error":{"message":"overloaded"}})"};
    return test::CannedResponse{200, R"({"text":"We are back."})"};
  });
  stored = TranscriptConfig{"openai-compatible", "whisper-1", std::nullopt, server.base_url()};
  start();
  send(0, 2.0);
  send(1, 3.5, 8000);
  ASSERT_TRUE(sink->wait_for("transcription-error", 2, 10000));
  auto errors = sink->named("transcription-error");
  EXPECT_EQ(errors[0].payload["untranscribed"], (json{{"startS", 2.0}, {"endS", 3.0}, {"speechS", 1.0}, {"chunks", 1}}));
  EXPECT_EQ(errors[1].payload["untranscribed"], (json{{"startS", 2.0}, {"endS", 4.0}, {"speechS", 1.5}, {"chunks", 2}}));
  EXPECT_EQ(errors[1].payload["actionable"], false);
  const auto live = live_untranscribed_stretches();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].chunks, 2u);
  EXPECT_NE(live[0].error.find("503"), std::string::npos) << live[0].error;

  down = false;
  send(2, 6.0);
  ASSERT_TRUE(sink->wait_for("transcript-update", 1, 10000));
  down = true;
  send(3, 9.0);
  ASSERT_TRUE(sink->wait_for("transcription-error", 3, 10000));
  EXPECT_EQ(sink->named("transcription-error")[2].payload["untranscribed"]["chunks"], 1) << "a new stretch";
  finish();

  EXPECT_EQ(server.requests().size(), 4u) << "each segment sent once";
  const auto stretches = task->untranscribed_stretches();
  ASSERT_EQ(stretches.size(), 2u);
  EXPECT_EQ(stretches[0].chunks, 2u);
  EXPECT_DOUBLE_EQ(stretches[0].start_s, 2.0);
  EXPECT_DOUBLE_EQ(stretches[0].end_s, 4.0);
  EXPECT_DOUBLE_EQ(stretches[0].speech_s, 1.5);
  EXPECT_DOUBLE_EQ(stretches[1].start_s, 9.0);
  // Only those among the first segments, when the drain saw no further.
  ASSERT_EQ(task->untranscribed_stretches(1).size(), 1u);
  EXPECT_EQ(task->untranscribed_stretches(1)[0].chunks, 1u);
  EXPECT_TRUE(live_untranscribed_stretches().empty()) << "withdrawn with the task";
  EXPECT_EQ(untranscribed_count(), 3u);
}

TEST_F(TaskRun, TheUserCanEndTheDrainAndTheBudgetEndsItToo) {
  std::vector<EngineStep> slow(6, EngineStep{.text = "", .delay = std::chrono::milliseconds(200)});
  for (std::size_t i = 0; i < slow.size(); ++i) slow[i].text = "line " + std::to_string(i);
  whisper->script(slow);
  EXPECT_FALSE(end_transcription_drain());  // no stop in progress
  start();
  for (std::uint64_t i = 0; i < 6; ++i) send(i, static_cast<double>(i));
  input.reset();

  DrainResult result;
  std::thread stopper([&] {
    result = drain_transcription(*task, hooks().add_untranscribed_chunks, std::chrono::milliseconds(30000),
                                 std::chrono::milliseconds(60000));
  });
  ASSERT_TRUE(sink->wait_for("transcript-update", 1));
  EXPECT_TRUE(end_transcription_drain());
  stopper.join();
  EXPECT_FALSE(end_transcription_drain());  // cleared with the wait
  EXPECT_EQ(result.end, DrainResult::End::EndedByUser);
  EXPECT_EQ(result.queued, 6u);
  EXPECT_GT(result.untranscribed, 0u);
  EXPECT_EQ(result.untranscribed, result.queued - result.completed);
  EXPECT_EQ(untranscribed_count(), result.untranscribed);
  EXPECT_EQ(note_drain_ended_by_user({}, 9, 12), 0u);
  auto token = begin_transcription_drain();
  EXPECT_TRUE(end_transcription_drain());
  EXPECT_TRUE(end_transcription_drain());  // a second request during the same drain
  EXPECT_TRUE(token.cancelled());
  clear_transcription_drain();

  task.reset();  // abandons what is left
  whisper->script(slow);
  start();
  for (std::uint64_t i = 0; i < 6; ++i) send(i, static_cast<double>(i));
  input.reset();
  result = drain_transcription(*task, {}, std::chrono::milliseconds(1), std::chrono::milliseconds(100));
  EXPECT_EQ(result.end, DrainResult::End::TimedOut);
  // None can be done within the budget, wherever each one waits (200 ms each).
  EXPECT_EQ(result.untranscribed, 6u);
  task.reset();  // leaving the rest behind is bounded by the segment in flight
}

TEST_F(TaskRun, SegmentsTheTaskHasNotTakenYetAreCountedWhenTheDrainGivesUp) {
  // The task is still reading its settings (as while a model loads): the
  // segments wait in its input when the stop's budget runs out.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto read_settings = [this, released]() -> Result<std::optional<TranscriptConfig>> {
    released.wait();
    return stored;
  };
  auto [tx, rx] = make_channel<SpeechChunk>();
  input = std::move(tx);
  task = TranscriptionTask::start({slots, sink, read_settings, {}, remote_timeout}, hooks(), std::move(rx));
  for (std::uint64_t i = 0; i < 4; ++i) send(i, 2.0 * static_cast<double>(i));
  ASSERT_TRUE(input.send(SpeechChunk::flush_marker()));  // a control marker is no segment
  auto result = drain_transcription(*task, hooks().add_untranscribed_chunks, std::chrono::milliseconds(1),
                                    std::chrono::milliseconds(50));
  release.set_value();
  EXPECT_EQ(result.end, DrainResult::End::TimedOut);
  EXPECT_EQ(result.queued, 4u);
  EXPECT_EQ(result.untranscribed, 4u);
  EXPECT_EQ(untranscribed_count(), 4u);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(spans.size(), 4u);
    EXPECT_DOUBLE_EQ(spans[3].first, 6.0);
    EXPECT_DOUBLE_EQ(spans[3].second, 7.0);
  }
  input.reset();
  task.reset();
  EXPECT_EQ(whisper->transcribe_calls(), 0);  // what the drain gave up stays given up
}

// A task that ends abnormally (here its settings read throws, as a damaged
// store can) leaves segments it never took: the drain says it failed and why,
// and counts every one of them.
TEST_F(TaskRun, ATaskThatFailsLeavesItsSegmentsCountedAndItsError) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto read_settings = [released]() -> Result<std::optional<TranscriptConfig>> {
    released.wait();
    throw std::runtime_error("the settings store is damaged");
  };
  auto [tx, rx] = make_channel<SpeechChunk>();
  input = std::move(tx);
  task = TranscriptionTask::start({slots, sink, read_settings, {}, remote_timeout}, hooks(), std::move(rx));
  for (std::uint64_t i = 0; i < 3; ++i) send(i, 2.0 * static_cast<double>(i));
  input.reset();
  release.set_value();
  auto result = drain_transcription(*task, hooks().add_untranscribed_chunks);
  EXPECT_EQ(result.end, DrainResult::End::Failed);
  EXPECT_EQ(result.error, std::optional<std::string>("the settings store is damaged"));
  EXPECT_EQ(result.queued, 3u);
  EXPECT_EQ(result.untranscribed, 3u);
  EXPECT_EQ(untranscribed_count(), 3u);
  std::lock_guard lk(mu);
  EXPECT_EQ(spans.size(), 3u);  // the stop turns them into the meeting's transcript gap
}

TEST_F(TaskRun, ALateEndingTaskLeavesTheNextRecordingsBooksAlone) {
  whisper->script({{.text = "first", .delay = std::chrono::milliseconds(300)}});
  start();
  send(0, 0.0);
  input.reset();
  auto first = std::move(task);
  while (whisper->transcribe_calls() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  reset_transcription_session_state();  // the next recording starts while the first still drains
  start();
  send(0, 0.0);
  ASSERT_TRUE(sink->wait_for("transcript-update", 2));
  ASSERT_EQ(first->wait(std::chrono::seconds(10)), TranscriptionTask::WaitEnd::Finished);
  EXPECT_TRUE(TRANSCRIPTION_ACTIVE.load());
  EXPECT_EQ(transcription_chunks_completed(), 1u);  // the second task's counter
  EXPECT_EQ(CHUNKS_QUEUED.load(), 1u);
  finish();
  EXPECT_FALSE(TRANSCRIPTION_ACTIVE.load());
}

}  // namespace
}  // namespace corvane::audio::transcription
