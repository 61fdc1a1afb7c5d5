// The helpers of the offline paths and the pipeline's bookkeeping: silence
// split, the batch-job slot, the local engine gate (with stand-in engines
// and the jobs' flags), stage timings and batch metrics, and the audio file
// picker.
#include <gtest/gtest.h>

#include <thread>

#include "audio/capture/batch_processor.hpp"
#include "audio/capture/batch_slot.hpp"
#include "audio/capture/engine_gate.hpp"
#include "audio/capture/file_picker.hpp"
#include "audio/capture/silence_split.hpp"
#include "audio/capture/stage_timings.hpp"
#include "core/process_flags.hpp"
#include "jobs/worker_control.hpp"
#include "pipeline_support.hpp"
#include "support/background_process.hpp"

namespace cap = corvane::audio::capture;
namespace tr = corvane::audio::transcription;
using cap::BatchJobKind;
using namespace std::chrono_literals;

// ---- silence split ----

namespace {

// Loud (0.5) everywhere except quiet stretches [from, to).
cap::vad::SpeechSegment loud_with_gaps(std::size_t n, std::vector<std::pair<std::size_t, std::size_t>> gaps,
                                       float quiet = 0.0f) {
  // The times follow from the sample count at 16 samples per millisecond: 400,000 samples last
  // 25,000 ms, so the segment runs from 1,000 to 26,000 ms. Starting at 1,000 instead of 0 exposes
  // a split that forgets to add the segment's own start.
  cap::vad::SpeechSegment s;
  s.samples.assign(n, 0.5f);
  for (auto [a, b] : gaps)
    for (std::size_t i = a; i < b; ++i) s.samples[i] = quiet;
  s.start_ms = 1000.0;
  s.end_ms = 1000.0 + n / 16.0;
  s.confidence = 0.7f;
  return s;
}

std::vector<std::size_t> lengths(const std::vector<cap::vad::SpeechSegment>& pieces) {
  std::vector<std::size_t> v;
  for (const auto& p : pieces) v.push_back(p.samples.size());
  return v;
}

}  // namespace

// The target is 400,000 samples, 25 s at 16 kHz. The search range begins 3 s (48,000 samples)
// before it, at sample 352,000, and a window spans 1,600 samples, so its middle lies 800 samples
// after its start.
TEST(SilenceSplit, CutsNearTargetsAtQuietSpots) {
  struct Case {
    const char* name;
    cap::vad::SpeechSegment seg;
    std::vector<std::size_t> lengths;
  };
  // In the pause case the first quiet window starts at 416,000, so the cut falls at 416,800 and
  // leaves 183,200 of 600,000. Without a quiet spot the cut is 352,000 + 800 + 16,000 = 368,800.
  // In the last case the 0.1 stretch is the lowest level but does not count as silence, so the
  // extended cut, 400,000 + 800 + 16,000, would pass the end at 410,000 and one piece remains.
  for (const auto& c : std::vector<Case>{
           {"exactly the target: one piece", loud_with_gaps(400'000, {}), {400'000}},
           // A 200 ms pause 1 s after the target: cut in its first quiet window's middle.
           {"a pause near the target", loud_with_gaps(600'000, {{416'000, 419'200}}), {416'800, 183'200}},
           // No quiet spot: cut 1 s past the best window (the first of the range).
           {"no silence: cut with an extension", loud_with_gaps(600'000, {}), {352'000 + 800 + 16'000, 231'200}},
           // All zeros from the start of the range: the first window wins.
           {"digital silence: the first window", loud_with_gaps(600'000, {{300'000, 600'000}}), {352'800, 247'200}},
           // Ends within 3 s after the target: windows stop 1,600 samples before
           // the end, and a no-silence cut that would pass the end ends there.
           {"a cut past the end ends the last piece", loud_with_gaps(410'000, {{400'000, 410'000}}, 0.1f), {410'000}},
       }) {
    auto pieces = cap::find_silence_split(c.seg, 400'000);
    EXPECT_EQ(lengths(pieces), c.lengths) << c.name;
    // This must stop the test on an empty result, because front() and back() below are undefined
    // on an empty vector.
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.front().start_ms, c.seg.start_ms) << c.name;
    EXPECT_EQ(pieces.back().end_ms, c.seg.end_ms) << c.name;
    // Each piece has to start where the one before it ended, so no time is lost or counted twice
    // at a cut. Together with the two checks above, the pieces cover exactly the segment's time
    // span.
    for (std::size_t i = 1; i < pieces.size(); ++i) EXPECT_DOUBLE_EQ(pieces[i].start_ms, pieces[i - 1].end_ms) << c.name;
    for (const auto& p : pieces) EXPECT_EQ(p.confidence, 0.7f);
  }
}

// ---- batch slot ----

namespace {

// Sets the process-wide session phase for one scope, so a test can pretend that a recording is
// active or starting. It overwrites the whole word, and the destructor writes 0 instead of the
// earlier value, so nested guards would not restore the outer one.
struct PhaseWord {
  explicit PhaseWord(std::uint64_t flags) { corvane::SESSION_PHASE = flags; }
  ~PhaseWord() { corvane::SESSION_PHASE = 0; }
};

}  // namespace

// Who holds the slot and the session phase are both process-wide, so every case builds its own
// starting point. The recording check takes precedence: in the last case the slot is held by an
// import, yet the refusal speaks of the recording.
TEST(BatchSlot, RefusalsByRecordingAndHolder) {
  struct Case {
    const char* name;
    std::uint64_t phase;
    std::optional<BatchJobKind> holder;
    BatchJobKind requested;
    std::optional<std::string> refusal;
  };
  const auto rec = corvane::kSessionRecordingFlag, starting = corvane::kSessionStartInFlightFlag;
  for (const auto& c : std::vector<Case>{
           {"free", 0, std::nullopt, BatchJobKind::Import, std::nullopt},
           {"import over import", 0, BatchJobKind::Import, BatchJobKind::Import, "Import already in progress."},
           {"import over retranscription", 0, BatchJobKind::Retranscription, BatchJobKind::Import,
            "Cannot start audio import while retranscription is in progress."},
           {"retranscription over import", 0, BatchJobKind::Import, BatchJobKind::Retranscription,
            "Cannot start retranscription while audio import is in progress."},
           {"retranscription over retranscription", 0, BatchJobKind::Retranscription, BatchJobKind::Retranscription,
            "Retranscription already in progress."},
           {"recording starting, slot free", starting, std::nullopt, BatchJobKind::Import,
            "Cannot start audio import while recording is active or starting."},
           {"recording first, even with the slot held", rec, BatchJobKind::Import, BatchJobKind::Retranscription,
            "Cannot start retranscription while recording is active or starting."},
       }) {
    cap::reset_batch_slot_for_tests();
    // The holder has to take the slot before the phase is set, since an acquire during a recording
    // is itself refused.
    if (c.holder) {
      ASSERT_TRUE(cap::try_acquire_batch_slot(*c.holder).ok());
    }
    PhaseWord phase(c.phase);
    auto r = cap::try_acquire_batch_slot(c.requested);
    EXPECT_EQ(r.ok(), !c.refusal) << c.name;
    if (c.refusal) {
      EXPECT_EQ(r.error().message, *c.refusal) << c.name;
    }
  }
  cap::reset_batch_slot_for_tests();
  ASSERT_TRUE(cap::try_acquire_batch_slot(BatchJobKind::Retranscription).ok());
  // This is the check in the other direction: a batch job that holds the slot keeps a recording
  // from starting.
  EXPECT_EQ(cap::check_batch_slot_for_recording().error().message,
            "Cannot start recording while retranscription is in progress.");
  cap::release_batch_slot_for_pause(BatchJobKind::Import);  // the other kind: nothing
  EXPECT_EQ(cap::batch_slot_holder(), BatchJobKind::Retranscription);
  // Taking the slot back succeeds when the same kind already holds it, whereas
  // try_acquire_batch_slot answers that case with "already in progress".
  EXPECT_TRUE(cap::reacquire_batch_slot(BatchJobKind::Retranscription).ok());
  cap::release_batch_slot_for_pause(BatchJobKind::Retranscription);
  EXPECT_FALSE(cap::batch_slot_holder().has_value());
  EXPECT_TRUE(cap::check_batch_slot_for_recording().ok());
}

// The first call runs out of its 50 ms while the import keeps the slot and must return the slot's
// own refusal text, not a general timeout message. The second call gets 60 s, far more than the
// release needs, so a slow machine does not make it fail.
TEST(BatchEngineStep, WaitsForTheSlotAndGivesTheLastRefusal) {
  cap::reset_batch_slot_for_tests();
  ASSERT_TRUE(cap::try_acquire_batch_slot(BatchJobKind::Import).ok());
  auto refused = cap::batch_engine_step(BatchJobKind::Retranscription, 50ms, 10ms);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Cannot start retranscription while audio import is in progress.");
  std::thread release([] {
    std::this_thread::sleep_for(50ms);
    cap::release_batch_slot(BatchJobKind::Import);
  });
  EXPECT_TRUE(cap::batch_engine_step(BatchJobKind::Retranscription, 60s, 10ms).ok());  // ends at the release
  // The thread must be joined before it goes out of scope, as destroying a joinable std::thread
  // ends the process. Joining before the reset also keeps its release from touching the slot
  // during a later test.
  release.join();
  cap::reset_batch_slot_for_tests();
}

// ---- engine gate ----

namespace {

class FakeEngine final : public tr::LocalSpeechEngine {
 public:
  FakeEngine(tr::LocalEngineKind k, std::optional<std::string> model) : kind_(k), model_(std::move(model)) {}
  std::optional<bool> gate = true;
  bool fail_load = false;
  std::vector<std::string> loads;
  int unloads = 0, resets = 0;

  tr::LocalEngineKind kind() const override { return kind_; }
  bool is_model_loaded() override { return model_.has_value(); }
  std::optional<std::string> current_model() override { return model_; }
  LoadedProbe probe_loaded_model() override { return {model_.has_value(), model_}; }
  corvane::Result<std::vector<tr::EngineModel>> discover_models() override { return std::vector<tr::EngineModel>{}; }
  corvane::Result<bool> load_model(const std::string& name, std::optional<bool> g) override {
    // The name is logged before the failure check, so a refused load counts as an attempt too. The
    // retry test relies on this when it expects "small" twice.
    loads.push_back(name);
    if (fail_load) return corvane::Error::failed("disk on fire");
    model_ = name;
    // Model and gate change only after a successful load; a failed one leaves the engine as it
    // was.
    gate = g;
    // The false is the value inside a successful Result, not a failure: the reload tests expect
    // ok() after such a load.
    return false;
  }
  void unload_model() override {
    ++unloads;
    // Only the model is dropped. The gate value stays readable after an unload, so a test that
    // checks for a reloaded gate should use a value different from the one already there.
    model_.reset();
  }
  std::optional<bool> diarization_gate() override { return gate; }
  void reset_session_state() override { ++resets; }
  void append_prompt_context(const std::string&) override {}
  void set_detected_language(const std::optional<std::string>&) override {}
  corvane::Result<tr::EngineTranscript> transcribe(std::vector<float>, std::optional<std::string>) override {
    return tr::EngineTranscript{};
  }

 private:
  tr::LocalEngineKind kind_;
  std::optional<std::string> model_;
};

// Installs two fakes in a private set of slots and keeps shared pointers to the same objects, so a
// test can read what the gate did to them. A nullopt name means the engine is installed but has no
// model loaded.
struct Engines {
  tr::EngineSlots slots;
  std::shared_ptr<FakeEngine> whisper, parakeet;
  Engines(std::optional<std::string> w, std::optional<std::string> p) {
    whisper = std::make_shared<FakeEngine>(tr::LocalEngineKind::Whisper, w);
    parakeet = std::make_shared<FakeEngine>(tr::LocalEngineKind::Parakeet, p);
    slots.install(tr::LocalEngineKind::Whisper, whisper);
    slots.install(tr::LocalEngineKind::Parakeet, parakeet);
  }
};

}  // namespace

// Follows one pause and resume. Releasing for the pause frees the batch slot, unloading drops both
// models and returns what was loaded, and reloading must bring back the same names from the
// remembered snapshot, called the cell here.
TEST(EngineGate, PauseCapturesParkUnloadsResumeReloads) {
  cap::reset_batch_slot_for_tests();
  Engines e("base.en", "parakeet-v3");
  ASSERT_TRUE(cap::try_acquire_batch_slot(BatchJobKind::Import).ok());
  cap::release_engine_for_pause(BatchJobKind::Import, e.slots);
  EXPECT_FALSE(cap::batch_slot_holder().has_value());

  auto unloaded = cap::unload_engine_for_pause(BatchJobKind::Import, e.slots);
  // The snapshot holds the Whisper model, the Parakeet model and the diarization gate, which is
  // true because that is the fake's initial value.
  EXPECT_EQ(unloaded, (cap::EngineSnapshot{"base.en", "parakeet-v3", true}));
  EXPECT_EQ(e.whisper->unloads, 1);
  EXPECT_EQ(e.parakeet->unloads, 1);

  // A later pause with nothing loaded keeps the cell.
  cap::release_engine_for_pause(BatchJobKind::Import, e.slots);
  // Both fakes report no model by now, so the names they are asked to load can come only from the
  // cell. Had the pause just above overwritten it with an empty snapshot, nothing would be loaded.
  ASSERT_TRUE(cap::reload_engine_model(BatchJobKind::Import, e.slots).ok());
  EXPECT_EQ(e.whisper->loads, std::vector<std::string>{"base.en"});
  EXPECT_EQ(e.whisper->gate, std::optional<bool>(true));
  EXPECT_EQ(e.parakeet->loads, std::vector<std::string>{"parakeet-v3"});
  // The cell is empty now: a second resume reloads nothing.
  ASSERT_TRUE(cap::reload_engine_model(BatchJobKind::Import, e.slots).ok());
  EXPECT_EQ(e.whisper->loads.size(), 1u);
}

TEST(EngineGate, NoUnloadWhileARecordingIsActiveOrStarting) {
  cap::reset_batch_slot_for_tests();
  // Either flag alone must block the unload, so a start still in flight counts like a running
  // recording. The result is then an empty snapshot and the model stays loaded.
  for (auto flag : {corvane::kSessionRecordingFlag, corvane::kSessionStartInFlightFlag}) {
    Engines e("base.en", std::nullopt);
    PhaseWord phase(flag);
    EXPECT_TRUE(cap::unload_engine_for_pause(BatchJobKind::Retranscription, e.slots).empty());
    EXPECT_EQ(e.whisper->unloads, 0);
  }
}

// A failed reload of one engine does not keep the other from loading, and
// what failed stays in the cell so that a retried resume tries it again.
TEST(EngineGate, AFailedReloadIsRetriedAndDoesNotSkipTheOtherEngine) {
  cap::reset_batch_slot_for_tests();
  Engines e(std::nullopt, std::nullopt);
  e.whisper->fail_load = true;
  // Puts a snapshot straight into the cell without a pause. The gate is false on purpose: the fake
  // starts with true, so the false found after the retry must have come from the snapshot.
  cap::batch_slot_state(BatchJobKind::Retranscription, {"small", "parakeet-v3", false});
  auto r = cap::reload_engine_model(BatchJobKind::Retranscription, e.slots);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Failed to reload Whisper model 'small': disk on fire");
  EXPECT_EQ(e.parakeet->loads, std::vector<std::string>{"parakeet-v3"});
  e.whisper->fail_load = false;
  ASSERT_TRUE(cap::reload_engine_model(BatchJobKind::Retranscription, e.slots).ok());
  // The first "small" is the failed attempt and the second the retry. Parakeet was loaded in the
  // first round, so its part has left the cell and its count stays at one.
  EXPECT_EQ(e.whisper->loads, (std::vector<std::string>{"small", "small"}));
  EXPECT_EQ(e.whisper->gate, std::optional<bool>(false));
  EXPECT_EQ(e.parakeet->loads.size(), 1u);
}

// After a batch only the engine that the provider names is unloaded, and a remote provider such as
// openai touches neither. Both spellings of localWhisper select Whisper, whose session state is
// reset along with the unload.
TEST(EngineGate, UnloadAfterBatchAndLocalProviders) {
  struct Case {
    const char* provider;
    int whisper_unloads, parakeet_unloads;
  };
  for (const auto& c : std::vector<Case>{
           {"parakeet", 0, 1}, {"localWhisper", 1, 0}, {"LocalWhisper", 1, 0}, {"openai", 0, 0}}) {
    Engines e("base.en", "parakeet-v3");
    cap::unload_engine_after_batch(c.provider, e.slots);
    EXPECT_EQ(e.whisper->unloads, c.whisper_unloads) << c.provider;
    EXPECT_EQ(e.whisper->resets, c.whisper_unloads) << c.provider;
    EXPECT_EQ(e.parakeet->unloads, c.parakeet_unloads) << c.provider;
  }
  Engines busy("base.en", "parakeet-v3");
  {
    // With a recording active, the engine stays loaded even though the provider matches.
    PhaseWord phase(corvane::kSessionRecordingFlag);
    cap::unload_engine_after_batch("parakeet", busy.slots);
  }
  EXPECT_EQ(busy.parakeet->unloads, 0);
  // Being local is a matter of exact names: "local-whisper" counts, while plain "whisper" does
  // not.
  for (auto [p, local] : std::vector<std::pair<const char*, bool>>{
           {"local", true}, {"parakeet", true}, {"LocalWhisper", true}, {"local-whisper", true}, {"whisper", false},
           {"", false}, {"openai", false}})
    EXPECT_EQ(cap::is_local_engine_provider(p), local) << p;
}

// Goes through the states of an import in turn: idle, asked to pause, cancelled without running,
// and cancelled while running. Elapsed time tells whether the wait ended by itself or at its
// limit, so the limits and bounds are kept far apart.
TEST(EngineGate, WaitsForPausedOrCancelledJobsToLetGo) {
  using corvane::jobs::JobKind;
  corvane::jobs::WorkerControl workers;
  auto& import = workers.of(JobKind::Import);
  auto t0 = std::chrono::steady_clock::now();
  cap::wait_for_local_engine_idle(workers, 60s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // nothing to wait for: not the time limit

  import.pause_requested = true;  // asked to pause, not parked yet
  t0 = std::chrono::steady_clock::now();  // before the parking thread can run
  // The thread plays the worker that parks 100 ms after the request. The wait must last until
  // then; the lower bound of 90 ms leaves some slack, and the 60 s limit is out of reach in a
  // normal run.
  std::thread park([&] {
    std::this_thread::sleep_for(100ms);
    import.parked = true;
  });
  cap::wait_for_local_engine_idle(workers, 60s, 10ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);
  // Joining first makes sure that the thread has finished writing parked before the flags are
  // cleared for the next part.
  park.join();
  import.pause_requested = false;
  import.parked = false;

  import.cancel_requested = true;  // a cancel without a running import does not block
  t0 = std::chrono::steady_clock::now();
  cap::wait_for_local_engine_idle(workers, 10s, 10ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // not the time limit
  import.in_progress = true;  // ... with one it does, until the time limit
  t0 = std::chrono::steady_clock::now();
  // Nothing clears in_progress here, so this wait can end only at its 100 ms limit. It returns
  // normally and reports no error.
  cap::wait_for_local_engine_idle(workers, 100ms, 10ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
}

// The key in the settings comes first and is returned as stored, spaces included. Trimming serves
// only to decide whether a key is blank, and the ideographic space U+3000 counts as blank too. A
// blank key in the store gives no key at all.
TEST(EngineGate, ApiKeyFromSettingsThenStore) {
  struct Case {
    const char* name;
    std::optional<std::string> stored, store;
    bool db_error;
    std::optional<std::string> key;
  };
  for (const auto& c : std::vector<Case>{
           {"stored key, untrimmed", " sk-1 ", "sk-2", false, " sk-1 "},
           {"blank stored key: the store", "\u3000 ", "sk-2", false, "sk-2"},
           {"neither", std::nullopt, " ", false, std::nullopt},
           {"database error", std::nullopt, "sk-2", true, std::nullopt},
       }) {
    cap::ApiKeySources src;
    src.stored_key = [&c](const std::string&) -> corvane::Result<std::optional<std::string>> {
      // A failed database read is passed on as an error and does not fall back to the store,
      // although sk-2 is available there.
      if (c.db_error) return corvane::Error::io("database is locked");
      return c.stored;
    };
    src.store_key = [&c](const std::string&) { return c.store; };
    auto r = cap::engine_selection_snapshot("groq", src);
    if (c.db_error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, "Failed to query API key: database is locked");
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(*r, c.key) << c.name;
  }
}

// ---- stage timings and batch metrics ----

TEST(StageTimings, SummaryLineAndWindow) {
  // Times are cut to whole milliseconds only when printed: 1,999 µs shows as 1 and 500 µs as 0.
  // The busy time is summed first, 1.999 + 0.5 + 3 = 5.499 ms, and so shows 5, where adding the
  // printed stages would give 4. Waiting is kept out of it.
  const auto t0 = std::chrono::steady_clock::now();
  cap::PipelineStageTimings st(t0);
  st.aec = std::chrono::microseconds(1999);
  st.vad = std::chrono::microseconds(500);
  st.other = 3ms;
  st.wait = 7ms;
  st.chunks = 12;
  EXPECT_EQ(st.take_summary(t0 + 31s),
            "[PIPE_STAGES] window_s=31.0 chunks=12 busy_ms=5 wait_ms=7 aec_ms=1 vad_ms=0 mix_ms=0 save_ms=0 tx_ms=0 "
            "diar_ms=0");
  // Asking again at the same instant shows that taking a summary clears the counters and starts a
  // new window at the time passed in.
  EXPECT_EQ(st.take_summary(t0 + 31s),
            "[PIPE_STAGES] window_s=0.0 chunks=0 busy_ms=0 wait_ms=0 aec_ms=0 vad_ms=0 mix_ms=0 save_ms=0 tx_ms=0 "
            "diar_ms=0");
}

TEST(BatchMetrics, Summaries) {
  EXPECT_EQ(cap::compute_batch_metrics({}).count, 0u);
  const auto t0 = std::chrono::steady_clock::now();
  auto one = cap::compute_batch_metrics({{t0, 0, 1600, 100.0, 0.25f}});
  // A single record spans no time, so the rate is defined as 0 instead of being divided by zero.
  EXPECT_EQ(one.span.count(), 0);
  EXPECT_EQ(one.chunks_per_second, 0.0);
  EXPECT_FLOAT_EQ(one.avg_level, 0.25f);
  auto two = cap::compute_batch_metrics({{t0, 0, 1600, 100.0, 0.25f}, {t0 + 500ms, 1, 800, 50.0, 0.75f}});
  EXPECT_EQ(two.total_samples, 2400u);
  EXPECT_DOUBLE_EQ(two.total_duration_ms, 150.0);
  // Two records 500 ms apart give 2 / 0.5 s = 4 chunks per second: the count is divided by the
  // span between the records' times, not by their 150 ms of audio.
  EXPECT_DOUBLE_EQ(two.chunks_per_second, 4.0);
  EXPECT_FLOAT_EQ(two.avg_level, 0.5f);
  // The levels are summed in single precision, where 1e8 + 1 is 1e8: the
  // mean of {1e8, 1, -1e8} is 0.
  auto wide = cap::compute_batch_metrics({{t0, 0, 1, 1, 1e8f}, {t0, 1, 1, 1, 1.0f}, {t0, 2, 1, 1, -1e8f}});
  // Near 1e8 neighbouring floats lie 8 apart, so adding 1 changes nothing. Summing in double would
  // give a mean of 1/3.
  EXPECT_EQ(wide.avg_level, 0.0f);
  // The span runs from the first record to the last, never below zero.
  auto reversed = cap::compute_batch_metrics({{t0 + 2s, 0, 1, 1, 0}, {t0 + 9s, 1, 1, 1, 0}, {t0, 2, 1, 1, 0}});
  // From first to last this is -2 s, which is held at 0. The record at 9 s in the middle does not
  // count, so the span is not the largest minus the smallest time.
  EXPECT_EQ(reversed.span.count(), 0);
}

// A batch closes in three ways: at 50 records, after a quiet time, or at stop(). The first part
// stays one record short of a full batch so that only the quiet time can close it.
TEST(BatchMetrics, ProcessorFlushesFullBatchesQuietBatchesAndTheRest) {
  const auto t0 = std::chrono::steady_clock::now();
  {
    // Quiet after 49 records: what arrived is summarised without a stop.
    cap::AudioBatchProcessor p(200ms);
    for (int i = 0; i < 49; ++i) p.submit({t0, 0, 1, 1, 0});
    EXPECT_TRUE(corvane::test::eventually([&] {
      // The counts are added up because a pause between submits may split the 49 records over
      // several batches. The sum starts from zero on every poll, since results() gives the whole
      // list again.
      std::uint64_t n = 0;
      for (const auto& b : p.results()) n += b.count;
      return n == 49;
    }));
  }
  // With a quiet time of 60 s the timer does not interfere, so 120 records must split by size into
  // 50 and 50, and stop() hands over the remaining 20. The results are read after stop() for that
  // reason.
  cap::AudioBatchProcessor p(60s);
  for (int i = 0; i < 120; ++i) p.submit({t0, 0, 1, 1, 0});
  p.stop();
  std::vector<std::uint64_t> counts;
  for (const auto& b : p.results()) counts.push_back(b.count);
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{50, 50, 20}));
  cap::AudioBatchProcessor idle(60s);
  idle.stop();
  EXPECT_TRUE(idle.results().empty());  // an empty batch at the end appends nothing
}

// ---- audio file picker ----

TEST(AudioFilePicker, OneFilterAndAClearErrorWithoutAWindow) {
  // Stays empty until the dialog callback runs, so the later has_value() check proves that the
  // picker called it. The path chosen comes back unchanged, with its upper-case extension.
  std::optional<cap::FileDialogFilter> seen;
  auto picked = cap::pick_audio_file([&](const cap::FileDialogFilter& f) {
    seen = f;
    return std::optional<std::string>("/home/me/My Talk.M4A");
  });
  ASSERT_TRUE(picked.ok());
  EXPECT_EQ(*picked, std::optional<std::string>("/home/me/My Talk.M4A"));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->name, "Audio Files");
  EXPECT_EQ(seen->extensions,
            (std::vector<std::string>{"mp4", "m4a", "wav", "mp3", "flac", "ogg", "aac", "mkv", "webm", "wma"}));
  // Closing the dialog without a choice is a success with no value, which callers must tell apart
  // from the error below.
  auto cancelled = cap::pick_audio_file([](const cap::FileDialogFilter&) { return std::optional<std::string>(); });
  ASSERT_TRUE(cancelled.ok());
  EXPECT_FALSE(cancelled->has_value());
  // An empty callback stands for a run without a window. The picker must notice it before calling,
  // since the user should get a readable error.
  auto windowless = cap::pick_audio_file({});
  ASSERT_FALSE(windowless.ok());
  EXPECT_EQ(windowless.error().message, "File selection needs the desktop window, which this run does not have");
}
