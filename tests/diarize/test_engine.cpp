// The engine end to end on generated models: loading, whole-recording runs
// on both paths, the staged precompute session, and the per-chunk pieces.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <cmath>
#include <optional>
#include <set>
#include <thread>

#include "diarize/log.hpp"
#include "diarize/precompute.hpp"
#include "diarize/segmentor.hpp"
#include "diarize_test_util.hpp"
#include "segmentation.hpp"
#include "segmentor_impl.hpp"
#include "synthetic_audio.hpp"

namespace fs = std::filesystem;
using namespace diarize;
using diarize::testing::make_conversation;
using diarize::testing::models;
using diarize::testing::StderrCapture;

namespace {

// Setting the backbone and the FC weights together selects the shared-backbone path. The number of
// segmentation workers is fixed at 2 so that session counts and log lines do not depend on the
// machine.
SegmentorConfig shared_config() {
  SegmentorConfig c;
  c.backbone_model = models().backbone();
  c.fc_weights = models().fc();
  c.seg_workers = 2;
  return c;
}

// The capture keeps the loading messages out of the test output. A failed load is recorded as a
// test failure and gives a null pointer, which callers with their own segmentor check for.
std::unique_ptr<Segmentor> load(SegmentorConfig c) {
  StderrCapture err;
  auto s = Segmentor::create(models().seg(), models().embed(), models().plda(), models().xvec(), std::move(c));
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message);
  return s.ok() ? std::move(s).value() : nullptr;
}

// The models are loaded once, on first use, and the tests then share the engine through a const
// reference. Nothing a test does may therefore rely on changing it.
const Segmentor& shared_segmentor() {
  static std::unique_ptr<Segmentor> s = load(shared_config());
  return *s;
}

// fn() captures this, so the recorder must stay in place and outlive the run. Calls are appended
// without a lock, which relies on progress being reported by one thread at a time.
struct Recorder {
  std::vector<std::pair<std::uint32_t, std::string>> calls;
  ProgressFn fn() {
    return [this](std::uint32_t p, const std::string& m) { calls.emplace_back(p, m); };
  }
  std::vector<std::uint32_t> percents() const {
    std::vector<std::uint32_t> v;
    for (const auto& c : calls) v.push_back(c.first);
    return v;
  }
};

// Every turn of the truth is matched by a segment of one consistent speaker
// with boundaries close to the truth.
void expect_matches_truth(const DiarizationOutput& out, const diarize::testing::Conversation& conv) {
  // ASSERT leaves only this helper, not the calling test, which carries on afterwards. The size
  // checks come first because the loop indexes both lists with the same i.
  ASSERT_EQ(out.num_speakers, 2u);
  ASSERT_EQ(out.segments.size(), conv.turns.size());
  std::map<int, std::uint64_t> speaker_of;
  for (std::size_t i = 0; i < conv.turns.size(); ++i) {
    const auto& t = conv.turns[i];
    const auto& s = out.segments[i];
    EXPECT_NEAR(s.start_seconds, t.start, 0.1) << i;
    EXPECT_NEAR(s.end_seconds, t.end, 0.1) << i;
    // The first turn of each true speaker fixes the index expected for it, since emplace does not
    // replace an entry, and later turns must agree. The engine is thus free to number the speakers
    // as it likes.
    auto [it, fresh] = speaker_of.emplace(t.speaker, s.speaker_index);
    EXPECT_EQ(it->second, s.speaker_index) << "turn " << i;
    // Indices count from 0 and labels from 1, so index 0 reads "Speaker 1".
    EXPECT_EQ(s.label, "Speaker " + std::to_string(s.speaker_index + 1));
  }
  // Without this check an engine that gave every turn the same index would pass the loop above.
  EXPECT_NE(speaker_of[0], speaker_of[1]);
}

// `arrays` is pasted into the call as keyword arguments, while the path travels as an argument and
// needs no quoting. The result is empty on success and Python's error text otherwise, so comparing
// it with "" shows the reason in the failure message.
std::string python_npz(const fs::path& out, const std::string& arrays) {
  auto r = corvane::test::run_process(
      {diarize::testing::python3(), "-c",
       "import numpy as np, sys\nnp.savez(sys.argv[1], " + arrays + ")", out.string()});
  return r.exit_code == 0 ? "" : r.err;
}

}  // namespace

TEST(SegmentorConfig, DefaultsAndMinPriorFromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    double expect;
  };
  // nullopt stands for a variable that is not set. Blanks around a number are accepted, text that
  // is no number and the empty string fall back to 1e-7, and -1 and infinity are taken as they
  // are.
  const Case cases[] = {{std::nullopt, 1e-7}, {" 1e-5 ", 1e-5}, {"abc", 1e-7},
                        {"", 1e-7},           {"-1", -1.0},     {"inf", INFINITY}};
  for (const auto& c : cases) {
    corvane::test::ScopedEnv env("CORVANE_DIAR_MIN_PI", c.value);
    const SegmentorConfig cfg = SegmentorConfig::make_default();
    EXPECT_EQ(cfg.min_speaker_prior, c.expect) << c.value.value_or("(unset)");
    EXPECT_EQ(cfg.stride, 1.0);
    EXPECT_FLOAT_EQ(cfg.ahc_threshold, 0.65f);
    EXPECT_FLOAT_EQ(cfg.fa, 0.07f);
    EXPECT_FLOAT_EQ(cfg.fb, 0.8f);
    EXPECT_FLOAT_EQ(cfg.onset_threshold, 0.5f);
    EXPECT_FALSE(cfg.num_speakers.has_value());
  }
  {
    corvane::test::ScopedEnv env("CORVANE_DIAR_MIN_PI", "nan");
    // NaN is also taken over as given, but it compares unequal to itself and so cannot go through
    // the EXPECT_EQ of the table.
    EXPECT_TRUE(std::isnan(SegmentorConfig::make_default().min_speaker_prior));
  }
  EXPECT_GE(physical_core_count(), 1u);
  // p is the number of cores; seg and emb are requested worker counts, with 0 leaving the choice
  // to the planner. On 16 cores it picks 4 segmentation sessions of 16 / 4 = 4 threads. Ten
  // requested sessions on 4 cores are honoured with one thread each, the least a session gets.
  // Without a shared backbone, both backbone numbers are 0.
  struct Plan {
    std::uint32_t p;
    std::uint64_t seg, emb;
    bool shared;
    WorkerPlan want;
  };
  const Plan plans[] = {
      {16, 0, 0, true, {4, 4, 1, 4}}, {1, 0, 0, true, {1, 1, 1, 1}},  {8, 0, 0, true, {4, 2, 1, 4}},
      {2, 0, 0, true, {2, 1, 1, 2}},  {4, 10, 0, true, {10, 1, 1, 4}}, {8, 0, 0, false, {4, 2, 0, 0}},
  };
  for (const auto& pl : plans) {
    const WorkerPlan w = plan_workers(pl.p, pl.seg, pl.emb, pl.shared);
    EXPECT_EQ(w.seg_sessions, pl.want.seg_sessions) << pl.p;
    EXPECT_EQ(w.seg_threads, pl.want.seg_threads) << pl.p;
    EXPECT_EQ(w.backbone_sessions, pl.want.backbone_sessions) << pl.p;
    EXPECT_EQ(w.backbone_threads, pl.want.backbone_threads) << pl.p;
  }
}

// The sessions follow the processors the process may use, not the
// machine's: pinned to one processor, a default load makes one session of
// one thread of each kind, and says that it runs on the CPU.
TEST(SegmentorLoad, SessionsFollowTheAvailableProcessors) {
  std::string text;
  std::optional<WorkerPlan> plan;
  std::uint32_t available = 0;
  // The affinity call with 0 acts on the calling thread, so the pinning is done in a thread of its
  // own and the rest of the test program keeps its processors. Threads started from this one
  // inherit the mask.
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    // An ASSERT in here ends only the lambda. The plan then stays empty, and the ASSERT on it
    // after the join stops the test.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    available = available_core_count();
    SegmentorConfig c;
    c.backbone_model = models().backbone();
    c.fc_weights = models().fc();
    StderrCapture err;
    auto s = Segmentor::create(models().seg(), models().embed(), models().plda(), models().xvec(), c);
    text = err.take();
    ASSERT_TRUE(s.ok()) << s.error().message;
    plan = (*s)->worker_plan();
  });
  // The three results are plain locals written by the thread, so they may be read only after the
  // join.
  pinned.join();
  EXPECT_EQ(available, 1u);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->seg_sessions, 1u);
  EXPECT_EQ(plan->seg_threads, 1u);
  EXPECT_EQ(plan->backbone_sessions, 1u);
  EXPECT_EQ(plan->backbone_threads, 1u);
  EXPECT_NE(text.find("[segmentor] Loading 1 seg sessions (CPU, 1\u00d71 intra-threads, 1 cores available)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[segmentor] Loading 1 backbone sessions (CPU, 1\u00d71 intra-threads)"), std::string::npos)
      << text;
  EXPECT_GE(available_core_count(), 1u);
  EXPECT_LE(available_core_count(), physical_core_count());
}

TEST(SegmentorLoad, MessagesSessionsAndRefusals) {
  {
    StderrCapture err;
    // A fresh engine is loaded because the messages are the subject here, and the shared one may
    // have been loaded by an earlier test.
    auto s = Segmentor::create(models().seg(), models().embed(), models().plda(), models().xvec(), shared_config());
    const std::string text = err.take();
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_EQ((*s)->seg_session_count(), 2u);
    EXPECT_EQ((*s)->backbone_session_count(), 1u);
    EXPECT_FALSE((*s)->has_embed_session());
    EXPECT_EQ(text.find("Schema error"), std::string::npos);
    for (const char* line : {"[segmentor] Seg session 1/2 loaded", "[segmentor] All 2 seg sessions loaded",
                             "+ FC weights (8x5120)",
                             "(stride=1s, ahc_t=0.65, Fa=0.07, embed=shared-backbone, seg_workers=2, embed_workers=1)"}) {
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    EXPECT_EQ((*s)->params().phi.size(), 128u);
    EXPECT_FLOAT_EQ((*s)->params().phi[0], 25.882383f);
    EXPECT_TRUE((*s)->params().plda.psi.empty());
  }
  {
    SegmentorConfig c;
    // With neither backbone nor FC weights set, the engine takes the per-signal path: it opens the
    // embedding model itself and reports no shared embedding workers.
    c.seg_workers = 1;
    StderrCapture err;
    auto s = Segmentor::create(models().seg(), models().embed(), models().plda(), models().xvec(), c);
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_TRUE((*s)->has_embed_session());
    EXPECT_NE(err.take().find("embed=per-signal, seg_workers=1, embed_workers=0)"), std::string::npos);
  }

  corvane::test::TempDir tmp;
  // The shape is right, but np.zeros gives 64-bit floats by default, and the loader answers as if
  // the weight were absent. The names contain a dot, so they can only be passed by unpacking a
  // dictionary.
  ASSERT_EQ(python_npz(tmp / "fc64.npz", "**{'weight.npy': np.zeros((256,160)), 'bias.npy': np.zeros(256)}"), "");
  ASSERT_EQ(python_npz(tmp / "fc_nobias.npz", "**{'weight.npy': np.zeros((256,160), np.float32)}"), "");
  // Weight and bias agree with each other here, with 128 outputs. The refusal comes from comparing
  // that with the 256 inputs of the x-vector transform.
  ASSERT_EQ(python_npz(tmp / "fc_small.npz",
                       "**{'weight.npy': np.zeros((128,160), np.float32), 'bias.npy': np.zeros(128, np.float32)}"),
            "");
  // Each case starts from a valid shared configuration and breaks one thing. message_start is a
  // prefix, and the empty one of the missing model accepts whatever text comes back.
  struct Case {
    std::function<void(SegmentorConfig&)> edit;
    fs::path seg;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {[](SegmentorConfig& c) { c.fc_weights.reset(); }, models().seg(),
       "SegmentorConfig.backbone_model requires fc_weights to enable shared-backbone mode"},
      {[](SegmentorConfig& c) { c.backbone_model.reset(); }, models().seg(),
       "SegmentorConfig.fc_weights requires backbone_model to enable shared-backbone mode"},
      {[](SegmentorConfig& c) { c.stride = 0.0; }, models().seg(), "SegmentorConfig.stride must be at least"},
      {[&](SegmentorConfig& c) { c.fc_weights = tmp / "fc64.npz"; }, models().seg(), "FC weight not found in npz: "},
      {[&](SegmentorConfig& c) { c.fc_weights = tmp / "fc_nobias.npz"; }, models().seg(),
       "FC bias not found in npz: "},
      {[&](SegmentorConfig& c) { c.fc_weights = tmp / "fc_small.npz"; }, models().seg(),
       "FC layer gives 128 values, the x-vector transform expects 256"},
      {[](SegmentorConfig&) {}, tmp / "missing.onnx", ""},
  };
  for (const auto& c : cases) {
    SegmentorConfig cfg = shared_config();
    c.edit(cfg);
    StderrCapture err;
    auto s = Segmentor::create(c.seg, models().embed(), models().plda(), models().xvec(), cfg);
    ASSERT_FALSE(s.ok()) << c.message_start;
    EXPECT_EQ(s.error().message.rfind(c.message_start, 0), 0u) << s.error().message;
    // Errors in the configuration itself must be found before the first model is opened, so
    // nothing may have been logged by then. The other cases fail on a file, when loading may
    // already have begun.
    if (c.message_start.rfind("SegmentorConfig.", 0) == 0) {
      EXPECT_EQ(err.take(), "");  // nothing loaded
    }
  }
}

TEST(SegmentorRun, SharedBackboneFindsTwoSpeakers) {
  // 70 s are 1,120,000 samples. Chunks start at 0, 336,000 and 672,000, and the third would reach
  // 1,152,000, so three cover the recording and the last is padded.
  const auto conv = make_conversation(70.0);
  Recorder rec;
  StderrCapture err;
  auto out = shared_segmentor().diarize(conv.samples, rec.fn(), [] { return true; });
  const std::string text = err.take();
  ASSERT_TRUE(out.ok()) << out.error().message;
  expect_matches_truth(*out, conv);
  // The chunks share the range from 1 to 65: 1 + 64 * 1/3 rounds down to 22, and 1 + 64 * 2/3 to
  // 43. The steps after them report fixed percentages.
  EXPECT_EQ(rec.percents(), (std::vector<std::uint32_t>{1, 22, 43, 65, 70, 85, 100}));
  EXPECT_EQ(rec.calls[0].second, "Running neural segmentation...");
  EXPECT_EQ(rec.calls[1].second, "Processed 1/3 chunks...");
  EXPECT_EQ(rec.calls.back().second, "Diarization complete");
  EXPECT_DOUBLE_EQ(out->duration_seconds, 70.0);
  EXPECT_EQ(out->rejected_embeddings, 0u);
  EXPECT_GT(out->total_embeddings, 60u);
  ASSERT_EQ(out->speaker_embeddings.size(), 2u);
  EXPECT_EQ(out->speaker_embeddings.at(0).size(), 256u);
  for (const auto& s : out->segments) {
    // On the shared path the segments stay bare, and the embeddings are given once per speaker.
    EXPECT_FALSE(s.audio.has_value());
    EXPECT_FALSE(s.embedding.has_value());
  }
  EXPECT_NE(text.find("[segmentor] 30s chunk mode: 3 chunks (70s audio), 2 seg workers, 1 embed workers"),
            std::string::npos)
      << text;
}

TEST(SegmentorRun, EmptySignalCancellationAndShortInput) {
  Recorder rec;
  // An empty signal is a success without segments and without a single progress call. The stop
  // callback is still asked, as the next run shows.
  auto empty = shared_segmentor().diarize({}, rec.fn(), {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->segments.empty());
  EXPECT_EQ(empty->num_speakers, 0u);
  EXPECT_TRUE(rec.calls.empty());
  auto stopped = shared_segmentor().diarize({}, {}, [] { return false; });
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().is_cancelled());

  // Cancelled while the passes run: the workers stop and the run returns.
  const auto conv = make_conversation(120.0);
  // The counts place the stop at different depths of the run. The callback agrees `after` times
  // and refuses from then on, so each thread that asks later is refused too. The counter is atomic
  // because several workers may ask at once.
  for (int after : {1, 3, 6, 20}) {
    std::atomic<int> calls{0};
    StderrCapture err;
    auto r = shared_segmentor().diarize(conv.samples, {}, [&] { return ++calls <= after; });
    ASSERT_FALSE(r.ok()) << after;
    EXPECT_TRUE(r.error().is_cancelled()) << r.error().message;
    EXPECT_EQ(r.error().message, "Speaker diarization cancelled");
  }

  // 197,530 samples: duration rounds to 12.346.
  const auto shortc = make_conversation(197530.0 / 16000.0);
  StderrCapture err;
  auto r = shared_segmentor().diarize(shortc.samples, {}, {});
  ASSERT_TRUE(r.ok()) << r.error().message;
  // 197,530 / 16,000 is 12.345625, given to three decimals.
  EXPECT_DOUBLE_EQ(r->duration_seconds, 12.346);
}

TEST(SegmentorRun, PerSignalPathWithRequestedCount) {
  SegmentorConfig c;
  c.seg_workers = 1;
  // The speaker count is requested here, so the run ends with two speakers even where the
  // clustering alone might find another number.
  c.num_speakers = 2;
  auto seg = load(c);
  ASSERT_TRUE(seg);
  const auto conv = make_conversation(70.0);
  Recorder rec;
  StderrCapture err;
  auto out = seg->diarize(conv.samples, rec.fn(), {});
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out->num_speakers, 2u);
  // 62 windows: progress at 20, 40, 60 and 62.
  EXPECT_EQ(rec.percents(), (std::vector<std::uint32_t>{1, 21, 42, 62, 65, 70, 85, 100}));
  // The windows share the range from 1 to 65: 1 + 64 * 20/62 rounds down to 21. The 62 windows are
  // 60 full steps of 1 s after the first 10 s window, plus that first one and a padded one at the
  // end.
  EXPECT_EQ(rec.calls[1].second, "Seg+embed 20/62 chunks...");
  ASSERT_FALSE(out->segments.empty());
  // Turns carry their audio and their speaker's embedding on this path.
  for (const auto& s : out->segments) {
    ASSERT_TRUE(s.audio.has_value());
    ASSERT_TRUE(s.embedding.has_value());
    EXPECT_EQ(s.embedding->size(), 256u);
  }
  // The middle of every truth turn lies in a segment of that turn's speaker.
  // (The last turn is left out: the tiny embedding model is unreliable on the
  // short masked signals of the padded final windows.)
  std::map<int, std::set<std::uint64_t>> seen;
  for (const auto& t : conv.turns) {
    // Turns start every 4.5 s. Turn 13, from 58.5 to 62.5, is the last one kept; both turn 14,
    // ending at 67, and turn 15, ending at 70, are passed over.
    if (t.end > 66.0) continue;
    const double mid = (t.start + t.end) / 2;
    for (const auto& s : out->segments)
      if (s.start_seconds <= mid && mid < s.end_seconds) seen[t.speaker].insert(s.speaker_index);
  }
  // A size of 1 says two things: at least one midpoint of this speaker was covered, and no
  // midpoint fell into a segment of another index.
  EXPECT_EQ(seen[0].size(), 1u);
  EXPECT_EQ(seen[1].size(), 1u);
  EXPECT_NE(*seen[0].begin(), *seen[1].begin());

  // Cancelled on the calling thread while the segmentation worker may sit on
  // the full 4-message channel: the pass still ends.
  for (int after : {1, 2, 10, 40}) {
    std::atomic<int> calls{0};
    auto r = seg->diarize(conv.samples, {}, [&] { return ++calls <= after; });
    ASSERT_FALSE(r.ok()) << after;
    EXPECT_TRUE(r.error().is_cancelled()) << r.error().message;
  }
}

TEST(PrecomputeSession, MatchesTheWholeRecordingRun) {
  const auto conv = make_conversation(70.0);
  StderrCapture err;
  auto whole = shared_segmentor().diarize(conv.samples, {}, {});
  ASSERT_TRUE(whole.ok());

  // The session gets models and settings equal to those of the shared engine, so any difference in
  // the results comes from staging the audio in pieces.
  auto session = SegmentorPrecomputeSession::create(models().seg(), models().embed(), models().plda(),
                                                    models().xvec(), shared_config());
  ASSERT_TRUE(session.ok()) << session.error().message;
  auto& s = **session;
  // Irregular pieces, as a recording delivers them.
  std::size_t pos = 0, piece = 7000;
  while (pos < conv.samples.size()) {
    const std::size_t n = std::min(piece, conv.samples.size() - pos);
    ASSERT_TRUE(s.push_audio(std::span<const float>(conv.samples).subspan(pos, n)).ok());
    pos += n;
    // The sizes jump about without a random generator: 7000, 22000, 17000, 2000 and so on, always
    // between 1000 and 50,999. Chunk borders therefore fall inside pieces.
    piece = piece * 3 % 50000 + 1000;
    // The session drops samples once no later chunk needs them. The bound is twice the 480,000
    // samples of a chunk, however long the recording gets.
    EXPECT_LT(s.buffer_size(), 960000u);
  }
  EXPECT_EQ(s.chunk_counter(), 2u);  // 0 and 336,000 staged while pushing
  auto out = s.finalize();
  ASSERT_TRUE(out.ok()) << out.error().message;
  // The third chunk would need samples up to 1,152,000 and the recording has 1,120,000, so only
  // finalize can stage it, as a padded tail.
  EXPECT_EQ(s.chunk_counter(), 3u);
  expect_matches_truth(*out, conv);
  ASSERT_EQ(out->segments.size(), whole->segments.size());
  for (std::size_t i = 0; i < out->segments.size(); ++i) {
    // Times are compared exactly, without a tolerance: staging must give the same segments as the
    // whole-recording run.
    EXPECT_EQ(out->segments[i].start_seconds, whole->segments[i].start_seconds);
    EXPECT_EQ(out->segments[i].end_seconds, whole->segments[i].end_seconds);
    EXPECT_EQ(out->segments[i].speaker_index, whole->segments[i].speaker_index);
  }
  EXPECT_EQ(out->total_embeddings, whole->total_embeddings);

  EXPECT_EQ(s.push_audio(conv.samples).error().message,
            "SegmentorPrecomputeSession cannot accept audio after finalize");
  // The refused push must not have been counted.
  EXPECT_EQ(s.total_samples(), conv.samples.size());
  EXPECT_EQ(s.finalize().error().message, "SegmentorPrecomputeSession::finalize() may only be called once");
}

// However many segmentation sessions share a chunk's windows, and from
// whichever window the stop lets the others join, the speakers found are
// those of one session doing every window. Both engines are loaded pinned to
// one processor, so that every session has one intra-op thread as in the
// single-session run; they then run unpinned.
TEST(PrecomputeSession, WindowsSharedAtTheStopGiveTheSingleSessionResult) {
  // The engine is handed out through `made`, which stays null if an ASSERT inside the thread
  // fails. The join has to come before the return, because the thread writes to this local.
  auto make = [](std::uint64_t seg_workers) {
    std::unique_ptr<SegmentorPrecomputeSession> made;
    std::thread pinned([&] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(sched_getcpu(), &one);
      ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
      SegmentorConfig c = shared_config();
      c.seg_workers = seg_workers;
      StderrCapture err;
      auto s =
          SegmentorPrecomputeSession::create(models().seg(), models().embed(), models().plda(), models().xvec(), c);
      ASSERT_TRUE(s.ok()) << s.error().message;
      made = std::move(s).value();
    });
    pinned.join();
    return made;
  };
  const auto conv = make_conversation(70.0);
  // Pieces of 9600 samples are 0.6 s each. The recording takes 117 pushes, the last with the 6400
  // samples left over.
  auto run = [&](SegmentorPrecomputeSession& s) {
    StderrCapture err;
    for (std::size_t pos = 0; pos < conv.samples.size(); pos += 9600)
      EXPECT_TRUE(s.push_audio(std::span<const float>(conv.samples)
                                   .subspan(pos, std::min<std::size_t>(9600, conv.samples.size() - pos)))
                      .ok());
    return s.finalize();
  };
  auto single = make(1);
  ASSERT_TRUE(single);
  auto reference = run(*single);
  ASSERT_TRUE(reference.ok()) << reference.error().message;
  expect_matches_truth(*reference, conv);

  // The stop never comes while pushing, comes at the tenth window of the
  // second chunk (21 windows a chunk), or has come before the first.
  for (int stop_at : {-1, 30, 0}) {
    SCOPED_TRACE(stop_at);
    // A session can be finalized only once, so each stop position needs a new one.
    auto shared = make(3);
    ASSERT_TRUE(shared);
    int asked = 0;
    // The callback has to be in place before the first push. With 30 it says no thirty times and
    // yes from the 31st question on: 21 for the first chunk, then the tenth of the second. With -1
    // the count is never touched, and with 0 the first answer is already yes.
    shared->set_stop_coming([&] { return stop_at >= 0 && asked++ >= stop_at; });
    auto out = run(*shared);
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out->num_speakers, reference->num_speakers);
    EXPECT_EQ(out->total_embeddings, reference->total_embeddings);
    ASSERT_EQ(out->segments.size(), reference->segments.size());
    for (std::size_t i = 0; i < out->segments.size(); ++i) {
      EXPECT_EQ(out->segments[i].start_seconds, reference->segments[i].start_seconds) << i;
      EXPECT_EQ(out->segments[i].end_seconds, reference->segments[i].end_seconds) << i;
      EXPECT_EQ(out->segments[i].speaker_index, reference->segments[i].speaker_index) << i;
      EXPECT_EQ(out->segments[i].label, reference->segments[i].label) << i;
    }
    // The embeddings must match bit for bit, which the equal thread counts from loading make a
    // fair demand.
    EXPECT_EQ(out->speaker_embeddings, reference->speaker_embeddings);
    if (stop_at > 0) EXPECT_GT(asked, stop_at);  // the stop came while a chunk was under way
  }
}

TEST(PrecomputeSession, ChunkingEdgesCancellationAndDiscard) {
  auto make = [] {
    StderrCapture err;
    auto s = SegmentorPrecomputeSession::create(models().seg(), models().embed(), models().plda(), models().xvec(),
                                                shared_config());
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
  };
  {
    auto s = make();
    // Finalizing without any audio is a success with an empty result, and no chunk is staged for
    // it.
    auto out = s->finalize();
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->segments.empty());
    EXPECT_EQ(out->duration_seconds, 0.0);
    EXPECT_EQ(s->chunk_counter(), 0u);
  }
  const auto conv = make_conversation(1500000.0 / 16000.0);
  {
    // Exactly 480,000 samples: one chunk while pushing, a tail at 336,000.
    auto s = make();
    ASSERT_TRUE(s->push_audio(std::span<const float>(conv.samples).first(480000)).ok());
    EXPECT_EQ(s->chunk_counter(), 1u);
    // Chunks advance by 336,000 samples and overlap by 144,000. What remains buffered is just that
    // overlap, 480,000 - 336,000, kept for the next chunk.
    EXPECT_EQ(s->next_chunk_start(), 336000u);
    EXPECT_EQ(s->buffer_start(), 336000u);
    EXPECT_EQ(s->buffer_size(), 144000u);
    // A cancellation before any work leaves the session as it was.
    auto c = s->finalize([] { return false; });
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(c.error().is_cancelled());
    EXPECT_EQ(s->chunk_counter(), 1u);
    // Cancelled after the tail was staged: a later finalize goes on from there.
    int calls = 0;
    // The callback agrees twice and refuses at the third question, which falls after the tail has
    // been staged. The counter and the next start, 336,000 + 336,000, show that this work is kept.
    EXPECT_TRUE(s->finalize([&] { return ++calls < 3; }).error().is_cancelled());
    EXPECT_EQ(s->chunk_counter(), 2u);
    EXPECT_EQ(s->next_chunk_start(), 672000u);
    // A cancelled finalize does not use up the one call allowed. The counter stays at 2, so the
    // tail is not staged a second time.
    auto out = s->finalize();
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(s->chunk_counter(), 2u);
    EXPECT_DOUBLE_EQ(out->duration_seconds, 30.0);
  }
  {
    // One push of 1,500,000 samples is taken in slices; four chunks are staged.
    auto s = make();
    ASSERT_TRUE(s->push_audio(conv.samples).ok());
    // Chunks start at 0, 336,000, 672,000 and 1,008,000, and the fourth ends at 1,488,000, inside
    // the recording. A fifth from 1,344,000 would need 1,824,000 samples and waits for finalize.
    EXPECT_EQ(s->chunk_counter(), 4u);
    EXPECT_EQ(s->next_chunk_start(), 1344000u);
    EXPECT_LT(s->buffer_size(), 960000u);
    ASSERT_TRUE(s->push_audio({}).ok());
    EXPECT_EQ(s->total_samples(), 1500000u);
    // Discarding staged work unfinalised warns with the record count.
    const std::size_t staged = s->staged_count();
    ASSERT_GT(staged, 0u);
    // The capture starts after the pushes, so the text compared exactly below holds only what the
    // destruction of the session writes.
    StderrCapture err;
    s.reset();
    EXPECT_EQ(err.take(), "[segmentor] WARNING: SegmentorPrecomputeSession dropped with " + std::to_string(staged) +
                              " staged embeddings without finalize() being called - results discarded\n");
  }
  // A per-signal segmentor cannot stage.
  SegmentorConfig per_signal;
  // Without the backbone and FC weights there is no shared path, and create refuses the
  // configuration instead of failing later while audio comes in.
  per_signal.seg_workers = 1;
  StderrCapture err;
  auto bad = SegmentorPrecomputeSession::create(models().seg(), models().embed(), models().plda(), models().xvec(),
                                                per_signal);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "SegmentorPrecomputeSession requires shared-backbone diarization config");
}

TEST(ChunkWork, GridsPowersetAndWindowSkipping) {
  using namespace diarize::detail;
  // A single sample still gets a window. A signal of exactly one window, 160,000 samples, gets a
  // second start at 16,000, so the grid ends with a padded window.
  EXPECT_EQ(per_signal_grid(1, 16000), std::vector<std::uint64_t>{0});
  EXPECT_EQ(per_signal_grid(160000, 16000), (std::vector<std::uint64_t>{0, 16000}));
  EXPECT_EQ(per_signal_grid(176000, 16000), (std::vector<std::uint64_t>{0, 16000, 32000}));
  EXPECT_TRUE(per_signal_grid(0, 16000).empty());
  // A second chunk is added only when audio is left over: 480,000 samples fit one chunk, one more
  // sample needs another. The next limit is 336,000 + 480,000 = 816,000.
  EXPECT_EQ(outer_chunk_starts(480000), std::vector<std::uint64_t>{0});
  EXPECT_EQ(outer_chunk_starts(480001), (std::vector<std::uint64_t>{0, 336000}));
  EXPECT_EQ(outer_chunk_starts(816000), (std::vector<std::uint64_t>{0, 336000}));
  EXPECT_EQ(outer_chunk_starts(816001), (std::vector<std::uint64_t>{0, 336000, 672000}));
  // Strides that make no sense, negative or NaN, give a step of 0 rather than a converted garbage
  // number.
  EXPECT_EQ(stride_step_samples(-1.0), 0u);
  EXPECT_EQ(stride_step_samples(NAN), 0u);
  // The offsets are i * 58.9 rounded down, 58.9 being a tenth of the 589 frames of a 10 s window.
  // The steps thus alternate between 58 and 59 frames, and a constant step would drift away from
  // the table.
  const std::size_t offsets[] = {0,   58,  117, 176, 235, 294,  353,  412,  471,  530, 589,
                                 647, 706, 765, 824, 883, 942, 1001, 1060, 1119, 1178};
  for (std::size_t i = 0; i < 21; ++i) EXPECT_EQ(chunk_grid_offset(i), offsets[i]) << i;
  const auto s2f = build_sample_to_frame();
  EXPECT_EQ(s2f[0], 0u);
  // The 160,000 samples of a window map onto 589 frames, so the last sample must land on frame 588
  // and not one past the end.
  EXPECT_EQ(s2f[159999], 588u);

  // Classes 1 and 2 share the top score, and the later one wins.
  const float tie[7] = {0, 5, 5, 0, 0, 0, 0};
  EXPECT_EQ(powerset_argmax(tie), 2);
  const float with_nan[7] = {9, 0, NAN, 0, 0, 0, 0};
  EXPECT_EQ(powerset_argmax(with_nan), 6);  // the NaN moves the choice on; later classes win against it
  // Class 4 stands for speakers 0 and 1 talking together, so a clear win for it must raise both of
  // them and leave speaker 2 near zero.
  const float both01[7] = {0, 0, 0, 0, 20, 0, 0};
  const auto p = powerset_to_speakers(both01);
  EXPECT_NEAR(p[0], 1.0f, 1e-6);
  EXPECT_NEAR(p[1], 1.0f, 1e-6);
  EXPECT_NEAR(p[2], 0.0f, 1e-6);

  // 12.5 s of real audio in a chunk: 13 windows segmented, windows 0..3 embedded.
  const auto& im = shared_segmentor().impl();
  auto conv = make_conversation(12.5, 100.0);  // one speaker throughout
  // The chunk always has its full length, with zeros after the 200,000 real samples. The real
  // length is passed separately so that the padding is not taken for audio.
  std::vector<float> padded(kChunkSamples, 0.0f);
  std::copy(conv.samples.begin(), conv.samples.end(), padded.begin());
  const ChunkSegmentation seg = segment_chunk(*im.seg_sessions[0], padded, 0, conv.samples.size());
  EXPECT_EQ(seg.windows.size(), 13u);
  const auto recs = embed_30s_chunk(*im.backbone_sessions[0], *im.fc_weight, *im.fc_bias, padded, seg, 2, 21,
                                    conv.samples.size());
  std::set<std::uint64_t> windows;
  for (const auto& r : recs) windows.insert(r.window_index);
  // Window indices run across chunks: chunk 2 with 21 windows per chunk starts at 2 * 21 = 42, so
  // local windows 0 to 3 become 42 to 45.
  EXPECT_EQ(windows, (std::set<std::uint64_t>{42, 43, 44, 45}));
  for (const auto& r : recs) {
    EXPECT_EQ(r.embedding.size(), 256u);
    EXPECT_EQ(r.activity.size(), 589u);
  }
  // A weight that does not fit the backbone output fails the chunk with an error.
  std::vector<float> wrong(256 * 100, 0.0f);
  EXPECT_THROW(embed_30s_chunk(*im.backbone_sessions[0], wrong, *im.fc_bias, padded, seg, 0, 21, conv.samples.size()),
               std::exception);
}

TEST(ChunkWork, RecordsNeedThreeCleanFrames) {
  using namespace diarize::detail;
  const auto& im = shared_segmentor().impl();
  auto conv = make_conversation(30.0);
  // A hand-made segmentation: window 0 only. Speaker 0 active in `frames`
  // frames; speaker 1 active in 50 frames that all overlap speaker 2.
  auto make = [](std::size_t frames) {
    // All 21 windows need full-sized entries, even the silent ones, with 589 frames each. The four
    // lists run in parallel by window.
    ChunkSegmentation seg;
    for (std::size_t w = 0; w < 21; ++w) {
      seg.activity.emplace_back(589, std::array<float, 3>{0, 0, 0});
      seg.windows.emplace_back();
      seg.active_frames.push_back({0, 0, 0});
      seg.overlap.emplace_back(589, 0.0f);
    }
    for (std::size_t f = 100; f < 100 + frames; ++f) seg.activity[0][f][0] = 1.0f;
    // The frame counts are stored beside the activity, so a segmentation made by hand has to keep
    // the two in step.
    seg.active_frames[0][0] = static_cast<float>(frames);
    for (std::size_t f = 300; f < 350; ++f) {
      seg.activity[0][f][1] = seg.activity[0][f][2] = 1.0f;
      // Marking these frames as overlap leaves speakers 1 and 2 without a clean frame, so despite
      // 50 active frames each they must yield no record.
      seg.overlap[0][f] = 1.0f;
    }
    seg.active_frames[0][1] = seg.active_frames[0][2] = 50.0f;
    return seg;
  };
  // Two clean frames are too few and three are enough. The expected count of one also shows that
  // only speaker 0 produces a record.
  for (auto [frames, records] : {std::pair<std::size_t, std::size_t>{2, 0}, {3, 1}, {40, 1}}) {
    const auto recs = embed_30s_chunk(*im.backbone_sessions[0], *im.fc_weight, *im.fc_bias, conv.samples,
                                      make(frames), 0, 21, kChunkSamples);
    ASSERT_EQ(recs.size(), records) << frames << " frames";
    if (records) {
      EXPECT_EQ(recs[0].local_speaker, 0u);
      EXPECT_EQ(recs[0].window_index, 0u);
      // The fraction is taken over the whole window and not over the active frames: 3 / 589 is
      // about 0.005, and 40 / 589 about 0.068.
      EXPECT_FLOAT_EQ(recs[0].clean_fraction, static_cast<float>(frames) / 589.0f);
      // Three frames are very little to pool over, so the values are checked for NaN and infinity.
      for (float v : recs[0].embedding) EXPECT_TRUE(std::isfinite(v));
    }
  }
}
