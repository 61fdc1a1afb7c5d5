// The area's UI commands through the real dispatcher: answers before the
// engine exists, the models folder, loading with its events and guard,
// deletion, direct transcription, and parallel processing end to end with a
// generated model.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "core/process_flags.hpp"
#include "fixtures.hpp"
#include "support/log_capture.hpp"
#include "whisper_engine/state.hpp"

namespace corvane::whisper_engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs each command through `call`, whose result holds `ok` and a `value`; for a refused command
// the value is the error text. Resource readings come from `machine`, and folders that would be
// opened are collected in `opened`.
struct Commands : test::AreaTest {
  test::ScriptedMonitor machine;
  std::vector<fs::path> opened;

  void SetUp() override {
    // A machine within its limits, whatever the build host's load.
    ctx.states().manage(std::make_shared<ParallelProcessorState>(machine.monitor, sink));
    // The scripted processor state is already managed at this point. The monitor test below reads
    // 4 cores and 25.0% memory through the commands, which are the scripted figures.
    register_area();
    auto st = ctx.states().get<WhisperState>();
    st->set_decode_tuning(test::test_tuning());
    WhisperServices services;
    // Stands in for the desktop's file manager: it records the path and reports success, so no
    // window opens during a test.
    services.open_folder = [this](const fs::path& p) -> Status {
      opened.push_back(p);
      return ok_status();
    };
    st->set_services(services);
  }
  // Kept out of `SetUp` because `BeforeTheEngineExists` needs the state in which no models folder
  // is set yet.
  void start_up() { ASSERT_TRUE(ctx.run_startup(false)); }
};

TEST_F(Commands, BeforeTheEngineExists) {
  const std::string none = "Whisper engine not initialized";
  // Unlike the commands below, this one answers a plain false and not an error while there is no
  // engine.
  EXPECT_EQ(call("whisper_has_available_models").value, false);
  for (const char* name : {"whisper_is_model_loaded", "whisper_get_current_model", "whisper_get_models_directory",
                           "whisper_get_available_models", "whisper_validate_model_ready"})
    EXPECT_EQ(call(name).value, none) << name;
  for (const char* name : {"whisper_load_model", "whisper_download_model", "whisper_cancel_download",
                           "whisper_delete_corrupted_model"})
    EXPECT_EQ(call(name, {{"modelName", "base"}}).value, none) << name;
  // The refused load above stopped before its first event, so the UI is not left showing a load
  // that never began.
  EXPECT_TRUE(sink->named("model-loading-started").empty());
  // Before start-up set the folder.
  EXPECT_EQ(call("open_models_folder").value, "Models directory not initialized");
  EXPECT_EQ(call("hf_get_custom_models").value, "Models directory not initialized");
  EXPECT_TRUE(opened.empty());
}

// Follows one folder through the catalogue: empty, with a partial file, and after deletion. Steps
// build on each other, since each command answers from the status the catalogue holds at that
// moment.
TEST_F(Commands, ModelsFolderCatalogueAndDeletion) {
  start_up();
  ASSERT_TRUE(call("whisper_init").ok);
  ASSERT_TRUE(call("whisper_init").ok);  // once created, kept
  EXPECT_EQ(call("whisper_get_models_directory").value, models().string());
  ASSERT_TRUE(call("open_models_folder").ok);
  EXPECT_EQ(opened, (std::vector<fs::path>{models()}));

  auto list = call("whisper_get_available_models");
  ASSERT_TRUE(list.ok) << list.value;
  // Just the built-in table, as no custom model is installed here. Built-in models are listed even
  // when their files are missing.
  ASSERT_EQ(list.value.size(), 12u);
  EXPECT_EQ(list.value[0]["name"], "tiny");
  EXPECT_EQ(list.value[0]["status"], "Missing");
  EXPECT_EQ(list.value[0]["path"], (models() / "ggml-tiny.bin").string());
  EXPECT_EQ(call("whisper_has_available_models").value, false);
  EXPECT_EQ(call("whisper_validate_model_ready").value,
            "No Whisper models are available. Please download a model to enable transcription.");
  EXPECT_EQ(call("hf_get_custom_models").value, json::array());

  // A partial built-in file is Corrupted; deleting it leaves the entry Missing.
  { std::ofstream(models() / "ggml-tiny.bin") << "lmgg"; }
  // The magic is right, so size alone makes this Corrupted: 5 MiB is far below the 66 MiB floor of
  // `tiny`.
  fs::resize_file(models() / "ggml-tiny.bin", 5 * kMiB);
  // Listing rescans the folder. Without this call the entry for `tiny` would still be Missing from
  // the first listing, and the deletion below would be refused.
  call("whisper_get_available_models");
  EXPECT_EQ(call("whisper_delete_corrupted_model", {{"modelName", "nope"}}).value,
            "Failed to delete model: Model 'nope' not found");
  // An entry with no file is refused, and the message names the status that stood in the way.
  EXPECT_EQ(call("whisper_delete_corrupted_model", {{"modelName", "base"}}).value,
            "Failed to delete model: Can only delete corrupted or available models. Model 'base' has status: Missing");
  EXPECT_EQ(call("whisper_delete_corrupted_model", {{"modelName", "tiny"}}).value,
            "Successfully deleted corrupted model 'tiny'");
  EXPECT_FALSE(fs::exists(models() / "ggml-tiny.bin"));
  // The deletion updates the entry itself; no new listing is needed before the status reads
  // Missing again.
  EXPECT_EQ(ctx.states().get<WhisperState>()->engine()->catalogue_entry("tiny")->status, ModelStatus{});
  // A Corrupted entry whose file is already gone is still cleaned up.
  ctx.states().get<WhisperState>()->engine()->set_catalogue_status("small", {ModelStatus::Kind::Corrupted, 0, {}, 1, 2});
  EXPECT_EQ(call("whisper_delete_corrupted_model", {{"modelName", "small"}}).value,
            "Successfully deleted corrupted model 'small'");
  // The status is set by hand, so no transfer is needed. The refusal prints it with its progress,
  // which is a different form from the JSON one.
  ctx.states().get<WhisperState>()->engine()->set_catalogue_status("base", {ModelStatus::Kind::Downloading, 40});
  EXPECT_EQ(call("whisper_delete_corrupted_model", {{"modelName", "base"}}).value,
            "Failed to delete model: Can only delete corrupted or available models. Model 'base' has status: "
            "Downloading { progress: 40 }");
}

// The guard is tested first, then a failed load, a successful load and a transcription. The
// transcription needs the model loaded before it.
TEST_F(Commands, LoadTranscribeAndTheRecordingGuard) {
  start_up();
  ASSERT_TRUE(call("whisper_init").ok);
  test::install_custom_model(models(), "ggml-tiny-test.bin", test::tiny_test_model());
  // Custom models come after the built-in ones, so the installed model is the last entry.
  ASSERT_EQ(call("whisper_get_available_models").value.back()["status"], "Available");
  // Two samples are enough, because the missing model is reported before the audio matters.
  EXPECT_EQ(call("whisper_transcribe_audio", {{"audioData", {0.0, 0.1}}}).value,
            "Transcription failed: No model loaded. Please load a model first.");

  // A recording that runs, starts or stops refuses a model change, with no event.
  for (std::uint64_t word : {kSessionRecordingFlag, kSessionStartInFlightFlag,
                             static_cast<std::uint64_t>(SessionPhase::Stopping)}) {
    // The phase is shared by the whole process. Each pass overwrites the word, so the three states
    // are tested one at a time.
    SESSION_PHASE = word;
    EXPECT_EQ(call("whisper_load_model", {{"modelName", "custom:ggml-tiny-test.bin"}}).value,
              "Cannot change the transcription model while a recording is in progress.");
  }
  // Back to idle. With any of the words above left in place, the loads below would be refused by
  // the guard.
  SESSION_PHASE = 0;
  EXPECT_TRUE(sink->named("model-loading-started").empty());

  auto missing = call("whisper_load_model", {{"modelName", "base"}});
  EXPECT_EQ(missing.value, "Failed to load model: Model base is not downloaded");
  auto failed = sink->named("model-loading-failed");
  ASSERT_EQ(failed.size(), 1u);
  // The event carries the same text as the command's answer, prefix included. Download errors
  // differ: their event leaves the prefix out.
  EXPECT_EQ(failed[0].payload, (json{{"modelName", "base"}, {"error", missing.value}}));

  // An unreadable diarization setting loads the model without word timings and says so.
  { std::ofstream(home.app_data() / "speaker_diarization_config.json") << "{broken"; }
  ASSERT_TRUE(call("whisper_load_model", {{"modelName", "custom:ggml-tiny-test.bin"}}).ok);
  auto completed = sink->named("model-loading-completed");
  ASSERT_EQ(completed.size(), 1u);
  // The load still succeeds with a broken settings file. The extra flag in the payload is how the
  // UI learns that word timings are off.
  EXPECT_EQ(completed[0].payload, (json{{"modelName", "custom:ggml-tiny-test.bin"}, {"diarizationGateDegraded", true}}));
  EXPECT_EQ(call("whisper_is_model_loaded").value, true);
  // With a model loaded, validation answers with that model's name.
  EXPECT_EQ(call("whisper_validate_model_ready").value, "custom:ggml-tiny-test.bin");

  auto audio = test::synthetic_audio(2);
  auto t = call("whisper_transcribe_audio", {{"audioData", audio}});
  ASSERT_TRUE(t.ok) << t.value;
  // Only the type is fixed. The words a tiny generated model produces are not something to
  // compare, and an empty text is allowed too.
  ASSERT_TRUE(t.value.is_string());
  const auto prompt = ctx.states().get<WhisperState>()->engine()->prompt_context();
  // Text that was produced must leave a prompt context behind in the engine. For an empty text
  // nothing is required.
  if (!t.value.get<std::string>().empty()) {
    EXPECT_TRUE(prompt.has_value());
  }
}

// A loading event the window does not take is logged; the command answers as before.
TEST_F(Commands, RefusedLoadingEventsAreLogged) {
  test::LogCapture log;
  ASSERT_TRUE(log.ok());
  start_up();
  ASSERT_TRUE(call("whisper_init").ok);
  test::install_custom_model(models(), "ggml-tiny-test.bin", test::tiny_test_model());
  // Fills the catalogue with the newly installed model, so that it can be loaded by name below.
  call("whisper_get_available_models");
  for (const char* name : {"model-loading-started", "model-loading-failed", "model-loading-completed"})
    sink->refuse(name);
  EXPECT_EQ(call("whisper_load_model", {{"modelName", "base"}}).value,
            "Failed to load model: Model base is not downloaded");
  ASSERT_TRUE(call("whisper_load_model", {{"modelName", "custom:ggml-tiny-test.bin"}}).ok);
  // Two loads were tried, and both announce their start, even the one for a model that is not
  // downloaded. One then fails and one completes, which gives the single counts below.
  EXPECT_EQ(log.count("Failed to emit model-loading-started event: the window is gone"), 2u);
  EXPECT_EQ(log.count("Failed to emit model-loading-failed event: the window is gone"), 1u);
  EXPECT_EQ(log.count("Failed to emit model-loading-completed event: the window is gone"), 1u);
}

// Takes audio through chunking, the worker run and the events to the UI, then checks the controls
// after the run. The commands are also tried before a processor exists.
TEST_F(Commands, ParallelProcessingEndToEnd) {
  start_up();
  test::install_custom_model(models(), "ggml-tiny-test.bin", test::tiny_test_model());
  const std::string none = "Parallel processor not initialized";
  for (const char* name : {"pause_parallel_processing", "resume_parallel_processing", "stop_parallel_processing",
                           "get_parallel_processing_status"})
    EXPECT_EQ(call(name).value, none) << name;
  // A bare number is no chunk, so parsing fails. That this error appears while no processor exists
  // shows that chunks are parsed first.
  EXPECT_EQ(call("start_parallel_processing", {{"audioChunks", {5}}, {"modelName", "x"}}).value.get<std::string>().rfind(
                "Failed to parse audio chunks: ", 0),
            0u);
  // An empty list parses, so this call gets as far as the check for a processor.
  EXPECT_EQ(call("start_parallel_processing", {{"audioChunks", json::array()}, {"modelName", "x"}}).value, none);

  // A request for 16 workers is cut to 4, the safe worker count reported for the scripted machine.
  EXPECT_EQ(call("initialize_parallel_processor", {{"maxWorkers", 16}, {"memoryBudgetMb", 2048}}).value,
            "Parallel processor initialized with 4 workers, 2048MB memory per worker");
  // A second call sets the processor up anew, and the run below uses this one. With no budget
  // given, 512 MB applies.
  EXPECT_EQ(call("initialize_parallel_processor", {{"maxWorkers", 1}}).value,
            "Parallel processor initialized with 1 workers, 512MB memory per worker");

  // Three seconds in chunks of 1,500 ms give two chunks. At 16,000 samples a second each holds
  // 24,000 samples.
  auto prepared = call("prepare_audio_chunks", {{"audioData", test::synthetic_audio(3)}, {"sampleRate", 16000},
                                                {"chunkDurationMs", 1500}});
  ASSERT_TRUE(prepared.ok) << prepared.value;
  ASSERT_EQ(prepared.value.size(), 2u);
  // The prepared chunks go back in unchanged, so the output of one command must stay valid input
  // for the other.
  auto started = call("start_parallel_processing",
                      {{"audioChunks", prepared.value}, {"modelName", "custom:ggml-tiny-test.bin"}});
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_EQ(started.value, "Started parallel processing of 2 chunks with model custom:ggml-tiny-test.bin");

  // The results reach the UI.
  ASSERT_TRUE(sink->wait_for("parallel-processing-event", 4, 60000));
  // Events alone do not prove that the counter is up to date, so the status is polled every 50 ms.
  // The deadline ends the loop if a run hangs, and the check after it then fails.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       call("get_parallel_processing_status").value["completed_chunks"] != 2 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto status = call("get_parallel_processing_status").value;
  EXPECT_EQ(status["completed_chunks"], 2);
  // The stream mixes event types: at least four events were awaited, but only the two completions
  // count here.
  int completed = 0;
  for (const auto& e : sink->named("parallel-processing-event"))
    if (e.payload["type"] == "ChunkCompleted") {
      ++completed;
      EXPECT_EQ(e.payload["model_name"], "custom:ggml-tiny-test.bin");
    }
  EXPECT_EQ(completed, 2);
  EXPECT_EQ(call("stop_parallel_processing").value, "Processing stopped");
  // Stopping twice is allowed and gives the same answer.
  EXPECT_EQ(call("stop_parallel_processing").value, "Processing stopped");
  EXPECT_EQ(call("get_parallel_processing_status").value["is_stopped"], true);
  // A stopped processor still accepts a pause and reports it.
  EXPECT_EQ(call("pause_parallel_processing").value, "Processing paused");
  EXPECT_EQ(call("get_parallel_processing_status").value["is_paused"], true);
}

// The commands share one monitor, so the order of calls matters: a check uses the last reading
// until another command refreshes it.
TEST_F(Commands, MonitorAndChunkingCommands) {
  auto report = call("test_parallel_processing_setup").value.get<std::string>();
  EXPECT_EQ(report.rfind("✅ System Resources: 10.0% CPU, 25.0% Memory, 4 cores\n", 0), 0u) << report;
  // The three lines are searched as one string, which also fixes their order.
  EXPECT_NE(report.find("✅ Resource constraints: All clear\n✅ Safe worker count: 4\n✅ Parallel processor: Can be initialized\n"),
            std::string::npos)
      << report;
  machine.set_memory_used_percent(80);
  auto check = call("check_resource_constraints").value;
  EXPECT_EQ(check["can_proceed"], true);  // no refresh: the last reading still stands
  // This command takes a new reading. The same constraint check that passed a moment ago therefore
  // fails on the next line.
  EXPECT_NEAR(call("get_system_resources").value["memory_used_percent"].get<double>(), 80.0, 0.01);
  check = call("check_resource_constraints").value;
  EXPECT_EQ(check["memory_ok"], false);
  // The limit is 70%, and the warning gives both the reading and the limit.
  EXPECT_EQ(check["warnings"], json({"Memory usage too high: 80.0% > 70.0%"}));
  // The worker count stays at 4 even though memory is over its limit; the constraint check reports
  // that separately.
  EXPECT_EQ(call("calculate_optimal_workers").value, 4);
  EXPECT_NE(call("test_parallel_processing_setup").value.get<std::string>().find("⚠️ Resource constraints: Memory usage too high\n"),
            std::string::npos);

  // In the third row 10.5 ms at 44,100 Hz is 463.05 samples, cut to 463, so 1,000 samples split
  // into 463, 463 and 74. Starts are multiples of the requested 10.5 ms, while the duration comes
  // from the real sample count, about 10.499 ms.
  struct Case {
    std::size_t samples;
    std::uint32_t rate;
    // None leaves the argument out, and the whole audio then becomes one chunk: 100,000 samples at
    // 16,000 Hz last 6,250 ms.
    std::optional<double> chunk_ms;
    std::vector<std::size_t> sizes;
    std::vector<double> starts;
    double first_duration;
  };
  for (const auto& c : std::vector<Case>{
           {100000, 16000, std::nullopt, {100000}, {0}, 6250},
           {100000, 16000, 2000.0, {32000, 32000, 32000, 4000}, {0, 2000, 4000, 6000}, 2000},
           {1000, 44100, 10.5, {463, 463, 74}, {0, 10.5, 21}, 463.0 / 44100.0 * 1000.0},
           {0, 16000, 1000.0, {}, {}, 0},
       }) {
    json args = {{"audioData", std::vector<float>(c.samples, 0.25f)}, {"sampleRate", c.rate}};
    if (c.chunk_ms) args["chunkDurationMs"] = *c.chunk_ms;
    auto r = call("prepare_audio_chunks", args);
    ASSERT_TRUE(r.ok) << r.value;
    // A fatal check, because the loop below indexes the answer by the expected sizes.
    ASSERT_EQ(r.value.size(), c.sizes.size()) << c.samples;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(r.value[i]["id"], i);
      EXPECT_EQ(r.value[i]["data"].size(), c.sizes[i]);
      EXPECT_DOUBLE_EQ(r.value[i]["start_time_ms"].get<double>(), c.starts[i]);
    }
    // Empty audio is valid and gives an empty list, which has no first chunk to look at.
    if (!c.sizes.empty()) {
      EXPECT_DOUBLE_EQ(r.value[0]["duration_ms"].get<double>(), c.first_duration);
    }
  }
  // Both inputs come to zero samples per chunk: the first through a rate of 0, the second because
  // 0.01 ms at 16,000 Hz is 0.16 samples. Neither could ever advance through the audio.
  for (json bad : {json{{"audioData", {1}}, {"sampleRate", 0}}, json{{"audioData", {1}}, {"sampleRate", 16000}, {"chunkDurationMs", 0.01}}})
    EXPECT_EQ(call("prepare_audio_chunks", bad).value.get<std::string>().rfind("Invalid chunk size", 0), 0u);
  // A negative rate is refused as well, but the wording is left open.
  EXPECT_FALSE(call("prepare_audio_chunks", {{"audioData", {1}}, {"sampleRate", -1}}).ok);
}

}  // namespace
}  // namespace corvane::whisper_engine
