// The engine on generated model files: load, transcribe with token timings,
// unload and reload, the F32 refusal, cancellation through the abort check,
// the GPU fallback path with a stand-in backend, and the session state.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include "fixtures.hpp"
#include "support/log_capture.hpp"
#include "whisper_engine/text.hpp"

namespace corvane::whisper_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
const std::string kTiny = "custom:ggml-tiny-test.bin";

struct Engine : ::testing::Test {
  test::TempDir dir;
  std::vector<std::map<std::string, std::string>> usage;
  std::shared_ptr<WhisperEngine> engine;

  void SetUp() override {
    test::install_custom_model(dir.path(), "ggml-tiny-test.bin", test::tiny_test_model());
    EngineOptions o;
    o.tuning = test::test_tuning();
    o.track_event = [this](std::string_view, const std::map<std::string, std::string>& p) { usage.push_back(p); };
    engine = *WhisperEngine::create(dir.path(), std::move(o));
    engine->discover_model_infos();
  }
};

TEST_F(Engine, LoadTranscribeUnloadReload) {
  EXPECT_EQ(engine->transcribe_audio(test::synthetic_audio(1), std::nullopt).error().message,
            "No model loaded. Please load a model first.");
  auto loaded = engine->load_model(kTiny, /*diarization_gate=*/true);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_FALSE(*loaded);  // no GPU here: no fallback either
  EXPECT_TRUE(engine->is_model_loaded());
  EXPECT_EQ(engine->current_model(), kTiny);
  EXPECT_EQ(engine->engine_state_flag(), true);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].at("status"), "cpu_only");
  EXPECT_EQ(usage[0].at("backend"), "cpu");
  EXPECT_EQ(usage[0].at("model"), "custom");
  EXPECT_EQ(usage[0].count("error_code"), 0u);

  // The same model with the same settings is kept: no second load.
  ASSERT_TRUE(engine->load_model(kTiny, std::nullopt));
  EXPECT_EQ(usage.size(), 1u);

  auto r = engine->transcribe_audio(test::synthetic_audio(3), "auto");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->is_partial);
  ASSERT_TRUE(r->word_timestamps.has_value());  // DTW on: a list, whatever the words
  if (!r->text.empty()) {
    EXPECT_EQ(r->word_timestamps->size(), split_words(r->text).size());
    EXPECT_TRUE(r->language.has_value());
    EXPECT_GT(r->confidence, 0.0f);
  }
  for (const auto& w : *r->word_timestamps) {
    EXPECT_GE(w.startSec, 0.0);
    EXPECT_LE(w.startSec, w.endSec);
    EXPECT_FALSE(w.confidence.has_value());
  }

  // The basic path: text only, confidence 0, never word timings.
  auto basic = engine->transcribe_audio_basic(test::synthetic_audio(2), "en");
  ASSERT_TRUE(basic) << basic.error().message;
  EXPECT_FALSE(basic->word_timestamps.has_value());
  EXPECT_EQ(basic->confidence, 0.0f);
  EXPECT_FALSE(basic->language.has_value());  // a code was given

  EXPECT_EQ(engine->transcribe_audio({}, std::nullopt).error().message, "No audio samples to transcribe");
  EXPECT_TRUE(engine->unload());
  EXPECT_FALSE(engine->is_model_loaded());
  EXPECT_EQ(engine->current_model(), std::nullopt);
  EXPECT_FALSE(engine->unload());
  EXPECT_EQ(engine->engine_state_flag(), true);  // kept through the unload

  // Reload with the gate off: no DTW, so no word list.
  ASSERT_TRUE(engine->load_model(kTiny, false));
  auto plain = engine->transcribe_audio(test::synthetic_audio(2), std::nullopt);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_FALSE(plain->word_timestamps.has_value());
}

// Word timings over a window shorter than whisper.cpp's median filter (its
// 7 audio positions, 140 ms): a tenth of a second, as at a recording's end,
// is transcribed with its timings in order instead of taking the process down.
TEST_F(Engine, WordTimingsOfAWindowShorterThanTheFilter) {
  ASSERT_TRUE(engine->load_model(kTiny, /*diarization_gate=*/true));
  for (double seconds : {0.1, 0.12, 0.14}) {
    auto r = engine->transcribe_audio(test::synthetic_audio(seconds), "en");
    ASSERT_TRUE(r) << seconds << " s: " << r.error().message;
    for (const auto& w : r->word_timestamps.value_or(std::vector<WordTiming>{}))
      EXPECT_LE(w.startSec, w.endSec) << seconds << " s";
  }
}

// A custom model named after a larger one: the heads its name picks are not
// in its decoder (4 layers of 8 heads), so it loads and transcribes without
// word timings instead of taking whisper.cpp down.
TEST_F(Engine, HeadsThatDoNotFitTheModelAreNotUsed) {
  test::LogCapture log;
  ASSERT_TRUE(log.ok());
  for (const std::string file : {"ggml-small-test.bin", "ggml-large-v3-turbo-test.bin"}) {
    test::install_custom_model(dir.path(), file, test::tiny_test_model());
    engine->discover_model_infos();
    const std::string name = "custom:" + file;
    auto loaded = engine->load_model(name, /*diarization_gate=*/true);
    ASSERT_TRUE(loaded) << name << ": " << loaded.error().message;
    auto r = engine->transcribe_audio(test::synthetic_audio(2), "auto");
    ASSERT_TRUE(r) << name << ": " << r.error().message;
    EXPECT_FALSE(r->word_timestamps.has_value()) << name;
    EXPECT_TRUE(log.wait_for("The alignment heads chosen for model '" + name + "' do not fit it")) << log.text();
  }
  EXPECT_EQ(log.count("the Small alignment heads need a text decoder of at least 12 layers and 12 heads; the model "
                      "has 4 layers and 8 heads"),
            1u)
      << log.text();
  EXPECT_EQ(log.count("the alignment head (2, 11) is outside the model's text decoder of 4 layers and 8 heads"), 1u)
      << log.text();
}

TEST_F(Engine, RefusalsKeepTheLoadedModel) {
  test::install_custom_model(dir.path(), "ggml-f32.bin", test::f32_test_model());
  {
    // A model whose first tensor has a name the library does not know: it refuses the file cleanly.
    std::ifstream in(test::tiny_test_model(), std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    const auto at = bytes.find("encoder.positional_embedding");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'X';
    std::ofstream(dir / "custom" / "broken.bin", std::ios::binary) << bytes;
  }
  {
    std::ofstream(dir / "ggml-base.bin", std::ios::binary) << "partial";
    fs::resize_file(dir / "ggml-base.bin", 3 * kMiB);
  }
  engine->discover_model_infos();
  ASSERT_TRUE(engine->load_model(kTiny, false));
  struct Case {
    std::string name;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"nope", "Model nope not found"},
           {"small", "Model small is not downloaded"},
           {"base", "Model base is corrupted and cannot be loaded"},
           {"custom:ggml-f32.bin",
            "Model 'custom:ggml-f32.bin' uses F32 format which is not supported by whisper.cpp. Please download the F16 "
            "(.bin) or quantized (q5_0, q5_1) version instead."},
       }) {
    auto r = engine->load_model(c.name, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(engine->current_model(), kTiny) << c.name;  // still the working model
  }
  // A file whisper.cpp cannot read: the load fails (the old model went first to free its memory).
  auto broken = engine->load_model("custom:broken.bin", false);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "Failed to load model custom:broken.bin: Failed to create a new whisper context.");
  EXPECT_FALSE(engine->is_model_loaded());
}

TEST_F(Engine, AbortCheckEndsARunningTranscription) {
  // Decoding without the test bounds: 30 s of audio take far longer than the test waits.
  EngineOptions unbounded;
  unbounded.tuning.threads = 1;
  auto batch_job_stop = std::make_shared<std::atomic<bool>>(false);
  unbounded.batch_job_abort = [batch_job_stop] { return batch_job_stop->load(); };
  engine = *WhisperEngine::create(dir.path(), std::move(unbounded));
  engine->discover_model_infos();
  ASSERT_TRUE(engine->load_model(kTiny, false));
  std::atomic<bool> stop{false};
  auto running = std::async(std::launch::async, [&] {
    return engine->transcribe_audio(test::synthetic_audio(30), std::nullopt, [&] { return stop.load(); });
  });
  std::this_thread::sleep_for(300ms);
  stop = true;
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Cancelled)) << r.error().message;

  // The batch-job check the engine was made with stops a call that has no
  // check of its own the same way (an import asked to cancel).
  batch_job_stop->store(true);
  auto cancelled = engine->transcribe_audio_basic(test::synthetic_audio(30), std::nullopt);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(ErrorKind::Cancelled)) << cancelled.error().message;
}

TEST(GpuFallback, ContextCreationBranches) {
  struct Case {
    bool gpu_wish;
    std::optional<std::string> gpu_create_error;
    std::optional<std::string> probe_error;
    bool cpu_fails;
    bool ok;
    bool gpu_active;
    std::optional<std::string> gpu_error;
    int creations;
  };
  for (const auto& c : std::vector<Case>{
           {false, {}, {}, false, true, false, {}, 1},
           {true, {}, {}, false, true, true, {}, 1},
           {true, "vk: out of device memory", {}, false, true, false, "vk: out of device memory", 2},
           {true, {}, "device lost", false, true, false, "device lost", 2},
           {true, "no usable device", {}, true, false, false, {}, 2},
       }) {
    int creations = 0;
    ContextBackend b;
    b.create = [&](const std::string&, const WhisperContextOptions&, bool gpu) -> Result<ContextHandle> {
      ++creations;
      if (gpu && c.gpu_create_error) return Error::failed(*c.gpu_create_error);
      if (!gpu && c.cpu_fails) return Error::failed("Failed to create a new whisper context.");
      return std::make_shared<WhisperContext>(nullptr);
    };
    b.probe_state = [&](const ContextHandle&) -> Status {
      if (c.probe_error) return Error::failed(*c.probe_error);
      return ok_status();
    };
    auto r = create_whisper_context(b, c.gpu_wish, "m.bin", {});
    EXPECT_EQ(creations, c.creations);
    ASSERT_EQ(r.ok(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().message, "Failed to create a new whisper context.");  // the CPU attempt's error
      continue;
    }
    EXPECT_EQ(r->gpu_active, c.gpu_active);
    EXPECT_EQ(r->gpu_error ? std::optional(r->gpu_error->message) : std::nullopt, c.gpu_error);
  }
}

TEST_F(Engine, GpuFailureLoadsOnTheCpu) {
  EngineOptions o;
  o.tuning = test::test_tuning();
  o.hardware.has_gpu_acceleration = true;
  o.hardware.gpu_type = audio::devices::GpuType::Vulkan;
  o.gpu_kind = "discrete";
  auto real = library_context_backend();
  o.backend.create = [real](const std::string& path, const WhisperContextOptions& opts, bool gpu) -> Result<ContextHandle> {
    if (gpu) return Error::failed("ggml_vulkan: Device memory allocation failed");
    return real.create(path, opts, false);
  };
  o.backend.probe_state = real.probe_state;
  o.track_event = [this](std::string_view name, const std::map<std::string, std::string>& p) {
    EXPECT_EQ(name, "whisper_acceleration_resolved");
    usage.push_back(p);
  };
  auto gpu_engine = *WhisperEngine::create(dir.path(), std::move(o));
  gpu_engine->discover_model_infos();
  auto fell_back = gpu_engine->load_model(kTiny, false);
  ASSERT_TRUE(fell_back) << fell_back.error().message;
  EXPECT_TRUE(*fell_back);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0], (std::map<std::string, std::string>{{"feature_area", "whisper_acceleration"},
                                                          {"backend", "cpu"},
                                                          {"gpu_class", "discrete"},
                                                          {"status", "cpu_fallback"},
                                                          {"perf_tier", "low"},
                                                          {"model", "custom"},
                                                          {"error_code", "out_of_memory"}}));
}

TEST(Acceleration, ErrorCodesAndClasses) {
  for (auto [text, code] : std::vector<std::pair<std::string, std::string>>{
           {"Device Lost while ALLOCATING", "out_of_memory"},
           {"OOM", "out_of_memory"},
           {"VK_ERROR_DEVICE_LOST device_lost", "device_lost"},
           {"No usable Vulkan device", "no_device"},
           {"library not found", "no_device"},
           {"format not supported", "unsupported"},
           {"something else", "gpu_init_failed"},
       })
    EXPECT_EQ(acceleration_error_code(text), code) << text;
  using audio::devices::GpuType;
  EXPECT_EQ(gpu_class_text(GpuType::None, "discrete"), "none");
  EXPECT_EQ(gpu_class_text(GpuType::Cuda, std::nullopt), "discrete");
  EXPECT_EQ(gpu_class_text(GpuType::Vulkan, std::nullopt), "unknown");
  auto gpu = acceleration_properties(GpuType::Cuda, "discrete", audio::devices::PerformanceTier::Ultra, true, {}, "base");
  EXPECT_EQ(gpu.at("backend"), "cuda");
  EXPECT_EQ(gpu.at("status"), "gpu");
  EXPECT_EQ(gpu.at("perf_tier"), "ultra");
}

TEST_F(Engine, SessionState) {
  engine->append_prompt_context("");
  EXPECT_EQ(engine->prompt_context(), std::nullopt);
  engine->append_prompt_context("hello");
  engine->append_prompt_context("there");
  EXPECT_EQ(engine->prompt_context(), "hello there");
  engine->set_detected_language("  ");
  EXPECT_EQ(engine->detected_language(), std::nullopt);
  engine->set_detected_language(" de ");
  engine->set_detected_language(std::nullopt);
  EXPECT_EQ(engine->detected_language(), "de");
  engine->reset_session_state();
  EXPECT_EQ(engine->prompt_context(), std::nullopt);
  EXPECT_EQ(engine->detected_language(), std::nullopt);
}

TEST(TranscriptPieces, SegmentsAndContext) {
  // Two segments of mean probability 0.9 and 0.6 and one without tokens; a
  // segment without text is not read.
  std::vector<DecodedSegment> segs = {{" Hello ", {{1, 0, -1, 0.8f, ""}, {2, 0, -1, 1.0f, ""}}},
                                      {std::nullopt, {{3, 0, -1, 0.0f, ""}}},
                                      {"  world ", {{4, 0, -1, 0.6f, ""}}},
                                      {"   ", {}}};
  auto s = summarize_segments(segs);
  EXPECT_EQ(s.text, "Hello world");
  EXPECT_EQ(s.segments_read, 3u);
  EXPECT_FLOAT_EQ(s.confidence, (0.9f + 0.6f + 0.1f) / 3.0f);
  EXPECT_EQ(summarize_segments({}).confidence, 0.0f);

  using audio::devices::GpuType;
  EXPECT_EQ(reduced_audio_ctx(GpuType::Cuda, 10.0), 600);
  EXPECT_EQ(reduced_audio_ctx(GpuType::Cuda, 2.5), 0);
  EXPECT_EQ(reduced_audio_ctx(GpuType::Cuda, 20.0), 0);
  EXPECT_EQ(reduced_audio_ctx(GpuType::Vulkan, 10.0), 0);

  EXPECT_EQ(base_prompt_for("en", std::nullopt), kBasePrompt);
  EXPECT_EQ(base_prompt_for(std::nullopt, "en"), kBasePrompt);
  EXPECT_EQ(base_prompt_for("en-US", "en"), "");
  EXPECT_EQ(base_prompt_for(std::nullopt, std::nullopt), "");
}

}  // namespace
}  // namespace corvane::whisper_engine
