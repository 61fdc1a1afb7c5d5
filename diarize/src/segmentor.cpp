/*
 * Builds a ready-to-run diarizer from model files and configuration, then turns 16 kHz samples
 * into speaker segments. Creation measures the usable cores, splits them into sessions and
 * threads, and loads either one embedding session (per-signal mode) or a pool of backbone sessions
 * with a final layer (shared-backbone mode). Whether the backbone pool is empty is what later
 * picks the path: per-signal runs go through segmentation and embedding, clustering and timeline
 * here, while shared-backbone runs read 30 s chunks from a source and hand the embeddings to one
 * timeline builder. Audio in memory and audio behind a reader can both enter either path. Runs
 * read the shared state through a const reference, and failures come back as a Result.
 */
#include "diarize/segmentor.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <limits>
#include <set>
#include <string>
#include <thread>

#include "diarize/clustering.hpp"
#include "internal.hpp"
#include "segmentation.hpp"
#include "segmentor_impl.hpp"

namespace diarize {
namespace {

using detail::eprint;
using detail::fail;
using Clock = std::chrono::steady_clock;

// Values in descending order, one per dimension of a 128-long vector. create() copies them into
// the params as phi and empties the psi vector of the loaded PLDA, so clustering sees this table
// and not the psi from the file.
constexpr std::array<float, 128> kPhi = {
    25.882383f,  10.646547f,  7.0974965f,  5.708421f,   5.2707186f,  4.996302f,   4.257416f,   4.077763f,
    3.8951764f,  3.695948f,   3.649102f,   3.474006f,   3.1161406f,  2.8930879f,  2.8523529f,  2.7429829f,
    2.6985664f,  2.5489535f,  2.493123f,   2.3592355f,  2.3161745f,  2.250398f,   2.2065058f,  2.1155374f,
    2.0804696f,  2.044388f,   1.9998392f,  1.9449569f,  1.9012305f,  1.8697937f,  1.8488894f,  1.816115f,
    1.7665923f,  1.7393986f,  1.7168117f,  1.6831384f,  1.6357999f,  1.6291736f,  1.5813923f,  1.5377731f,
    1.5237632f,  1.5057693f,  1.4852546f,  1.4627329f,  1.4611285f,  1.4390225f,  1.4116263f,  1.4035876f,
    1.3876722f,  1.3541577f,  1.3432006f,  1.3180412f,  1.2921153f,  1.2692732f,  1.2527797f,  1.2369431f,
    1.2148467f,  1.2101327f,  1.201384f,   1.1919954f,  1.172044f,   1.1495402f,  1.1424593f,  1.122949f,
    1.1142514f,  1.0964036f,  1.0845615f,  1.0667317f,  1.055136f,   1.0400314f,  1.025669f,   1.0201055f,
    1.0109965f,  0.992318f,   0.98069674f, 0.9734391f,  0.95881057f, 0.9519779f,  0.9462381f,  0.9269696f,
    0.91914415f, 0.9136186f,  0.9064771f,  0.90414184f, 0.8860543f,  0.88015836f, 0.8731972f,  0.8687083f,
    0.86731255f, 0.8590093f,  0.84836197f, 0.8315945f,  0.824331f,   0.81734174f, 0.8018841f,  0.79747486f,
    0.7906452f,  0.7869844f,  0.7801605f,  0.7699584f,  0.7673948f,  0.7618126f,  0.7557517f,  0.74880946f,
    0.73518944f, 0.73211396f, 0.7256853f,  0.7220348f,  0.70633256f, 0.7024197f,  0.69792646f, 0.688824f,
    0.6744537f,  0.6719618f,  0.6661422f,  0.6597019f,  0.65231305f, 0.6459088f,  0.6438989f,  0.6333911f,
    0.6299544f,  0.623042f,   0.61221796f, 0.61031216f, 0.6048804f,  0.6014566f,  0.584011f,   0.56960535f};

// Returns the first line without its trailing whitespace. Nullopt means the file could not be
// opened; an empty file gives an empty string instead, so callers can tell missing from blank.
std::optional<std::string> read_trimmed(const std::string& path) {
  // "e": close-on-exec, so a process the host starts never inherits it.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!in) return std::nullopt;
  std::string s;
  for (int c; (c = std::fgetc(in.get())) != EOF && c != '\n';) s.push_back(static_cast<char>(c));
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// Accepts a whole string as one number, or nothing: " +0.05 " gives 0.05, while "0.5x" and an
// empty string give nullopt. from_chars ignores the locale, so a decimal point is read the same
// way under any host setting, but it takes neither leading blanks nor a plus sign, hence the
// stripping first.
std::optional<double> parse_double(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  if (body.front() == '+') body.remove_prefix(1);  // accepted like a leading sign
  double v = 0.0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  // The end pointer has to be compared as well, because from_chars reports success after reading
  // just a valid prefix. An out-of-range number such as "1e999" also lands here, matches none of
  // the names below and is refused.
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    // from_chars has no "infinity" spelled other ways; accept the usual names.
    std::string low;
    for (char c : s) low.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (low == "inf" || low == "+inf" || low == "infinity" || low == "+infinity") {
      return std::numeric_limits<double>::infinity();
    }
    if (low == "-inf" || low == "-infinity") return -std::numeric_limits<double>::infinity();
    if (low == "nan" || low == "+nan" || low == "-nan") return std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
  }
  return v;
}

}  // namespace

// The span points at static storage, so it stays valid for the life of the program.
std::span<const float> phi_table() { return kPhi; }

// Starts from the built-in defaults and lets the environment replace the minimum speaker prior. A
// value that does not parse is ignored silently and the default stays. create() does not read the
// variable itself, so a config built another way is not affected by it.
SegmentorConfig SegmentorConfig::make_default() {
  SegmentorConfig c;
  if (const char* v = std::getenv("CORVANE_DIAR_MIN_PI")) {
    if (auto d = parse_double(v)) c.min_speaker_prior = *d;
  }
  return c;
}

// Counts distinct pairs of package and core id among the online processors, so hardware threads
// that share a core count once: 4 cores with 2 threads each show 8 directories but 4 pairs.
std::uint32_t physical_core_count() {
  std::set<std::pair<std::string, std::string>> cores;
  for (int cpu = 0; cpu < 4096; ++cpu) {
    const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu);
    auto core = read_trimmed(base + "/topology/core_id");
    if (!core) {
      // The first processor number with no directory ends the scan. A directory without topology
      // is merely skipped, so an offline processor in the middle does not hide those after it.
      if (access(base.c_str(), F_OK) != 0) break;
      continue;  // offline processors have no topology
    }
    // The file can be absent for a processor that cannot be switched off, so a missing file counts
    // as online.
    if (auto online = read_trimmed(base + "/online"); online && *online == "0") continue;
    auto pkg = read_trimmed(base + "/topology/physical_package_id").value_or("0");
    // Core ids may repeat from one package to the next; without the package in the pair, a
    // two-socket machine could be counted as one socket.
    cores.emplace(pkg, *core);
  }
  if (!cores.empty()) return static_cast<std::uint32_t>(cores.size());
  // Reached when sysfs gave nothing, for instance where it is not mounted. This counts logical
  // processors, so hardware threads are included here.
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint32_t>(n) : 1;
}

// Lowers the physical core count to what the calling thread may run on. With 8 cores and 16
// hardware threads, a mask of 12 processors gives 8 and a mask of 4 gives 4. The result is at
// least 1.
std::uint32_t available_core_count() {
  std::uint32_t n = physical_core_count();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    // The else branch below serves the case where the call itself fails, which happens when the
    // kernel's mask is larger than cpu_set_t.
    if (count > 0) n = std::min<std::uint32_t>(n, static_cast<std::uint32_t>(count));
  } else if (const unsigned hc = std::thread::hardware_concurrency(); hc > 0) {
    n = std::min<std::uint32_t>(n, hc);
  }
  return std::max<std::uint32_t>(n, 1);
}

// Splits p cores into sessions and threads per session; zero for seg_workers means choose
// automatically. With p = 6 that gives 4 sessions of 1 thread, with p = 16 it gives 4 of 4. An
// explicit count is taken as it is: 12 workers on 8 cores get 1 thread each.
WorkerPlan plan_workers(std::uint32_t p, std::uint64_t seg_workers, std::uint64_t embed_workers,
                        bool shared_backbone) {
  p = std::max<std::uint32_t>(p, 1);
  WorkerPlan w;
  // Since p was raised to at least 1, this is never zero, which the division on the next line
  // depends on.
  w.seg_sessions = seg_workers != 0 ? seg_workers : std::min<std::uint64_t>(p, 4);
  w.seg_threads = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(p / w.seg_sessions, 1), 4));
  // The backbone pool is sized against the full p, not against what segmentation left over. With p
  // = 16 and 2 embed workers there are 4 x 4 segmentation threads and 2 x 4 backbone threads. Zero
  // embed workers means one session. In per-signal mode the backbone fields keep their initial
  // values.
  if (shared_backbone) {
    w.backbone_sessions = std::max<std::uint64_t>(embed_workers, 1);
    w.backbone_threads =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(p / w.backbone_sessions, 1), 4));
  }
  return w;
}

namespace detail {

std::uint64_t stride_step_samples(double stride) {
  const double v = stride * 16000.0;
  // Written as a negated comparison so that NaN, for which any ordering test is false, also gives
  // 0.
  if (!(v > 0.0)) return 0;
  // Converting a double of 2^64 or more to a 64-bit integer is undefined behaviour, so large and
  // infinite strides are cut off before the cast.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Lists the starts of the full windows, then one last start for the samples left over. With 10 s
// windows (160,000 samples), a step of 16,000 and 200,000 samples, the full windows start at 0,
// 16,000 and 32,000, and 48,000 is added as a partial one. Audio shorter than a window gives the
// single start 0.
std::vector<std::uint64_t> per_signal_grid(std::uint64_t count, std::uint64_t step) {
  std::vector<std::uint64_t> grid;
  if (count == 0 || step == 0) return grid;
  std::uint64_t s = 0;
  while (s + kWindowSamples <= count) {
    grid.push_back(s);
    if (s > std::numeric_limits<std::uint64_t>::max() - step) return grid;
    s += step;
  }
  // The last window runs past the end of the audio, so whoever reads it must stop at count. With
  // overlapping windows it appears even when the audio fits a window exactly: 160,000 samples and
  // a step of 16,000 give 0 and 16,000.
  if (s < count) grid.push_back(s);
  return grid;
}

// Places chunks one hop apart until one reaches the end of the audio. Up to and including one
// chunk length there is a single start at 0, even for a count of zero; one sample more adds a
// second start at one hop. The last chunk may extend beyond count.
std::vector<std::uint64_t> outer_chunk_starts(std::uint64_t count) {
  std::vector<std::uint64_t> starts;
  if (count <= kChunkSamples) {
    starts.push_back(0);
    return starts;
  }
  for (std::uint64_t k = 0;; ++k) {
    starts.push_back(k * kChunkHopSamples);
    if (k * kChunkHopSamples + kChunkSamples >= count) break;
  }
  return starts;
}

}  // namespace detail

Segmentor::Segmentor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, because unique_ptr cannot delete an incomplete one.
Segmentor::~Segmentor() = default;

const SegmentorParams& Segmentor::params() const { return impl_->params; }
std::size_t Segmentor::seg_session_count() const { return impl_->seg_sessions.size(); }
// Zero in per-signal mode and at least 1 in shared-backbone mode, so it also tells which path
// diarize() takes.
std::size_t Segmentor::backbone_session_count() const { return impl_->backbone_sessions.size(); }
bool Segmentor::has_embed_session() const { return impl_->embed_session != nullptr; }
const WorkerPlan& Segmentor::worker_plan() const { return impl_->plan; }

// Checks the configuration before loading anything, so a bad one fails without the cost of
// building sessions. The body runs inside guarded(), which lets the steps call fail() and unwrap()
// and still hand the caller a Result.
Result<std::unique_ptr<Segmentor>> Segmentor::create(const std::filesystem::path& segmentation_model,
                                                     const std::filesystem::path& embedding_model,
                                                     const std::filesystem::path& plda_npz,
                                                     const std::filesystem::path& xvec_transform_npz,
                                                     SegmentorConfig config) {
  return detail::guarded<std::unique_ptr<Segmentor>>([&]() -> std::unique_ptr<Segmentor> {
    const std::uint32_t P = available_core_count();
    // The backbone and its final layer come together or not at all. Once both checks have passed,
    // the presence of the backbone alone decides the mode.
    if (config.backbone_model && !config.fc_weights) {
      fail("SegmentorConfig.backbone_model requires fc_weights to enable shared-backbone mode");
    }
    if (config.fc_weights && !config.backbone_model) {
      fail("SegmentorConfig.fc_weights requires backbone_model to enable shared-backbone mode");
    }
    // A step of no sample would never end the per-signal window grid.
    if (detail::stride_step_samples(config.stride) == 0) {
      fail(fmt::format("SegmentorConfig.stride must be at least one sample (1/16000 s), got {}",
                       detail::shortest(config.stride)));
    }
    const bool shared = config.backbone_model.has_value();
    auto impl = std::make_unique<Impl>();
    impl->plan = plan_workers(P, config.seg_workers, config.embed_workers, shared);
    const WorkerPlan& plan = impl->plan;

    eprint("[segmentor] Loading {} seg sessions (CPU, {}\u00d7{} intra-threads, {} cores available): {}",
           plan.seg_sessions, plan.seg_sessions, plan.seg_threads, P, segmentation_model.string());
    for (std::uint64_t i = 0; i < plan.seg_sessions; ++i) {
      impl->seg_sessions.push_back(
          detail::build_onnx_session(segmentation_model, static_cast<int>(plan.seg_threads), false));
      if (i == 0) eprint("[segmentor] Seg session 1/{} loaded", plan.seg_sessions);
    }
    eprint("[segmentor] All {} seg sessions loaded", plan.seg_sessions);

    // The embedding model path is used in per-signal mode alone. Its session has a fixed count of
    // 4 threads, which neither the worker plan nor embed_workers changes.
    if (!shared) {
      eprint("[segmentor] Loading embed model: {}", embedding_model.string());
      impl->embed_session = detail::build_onnx_session(embedding_model, 4, true);
      eprint("[segmentor] Embed model loaded");
    }

    detail::log(LogLevel::Info, "[segmentor] Loading PLDA params...");
    // Loaded ahead of the backbone because the check of the final layer below needs its input
    // dimension.
    PldaParams plda = detail::unwrap(load_plda_params(xvec_transform_npz, plda_npz));
    detail::log(LogLevel::Info, "[segmentor] PLDA loaded");

    if (shared) {
      eprint("[segmentor] Loading {} backbone sessions (CPU, {}\u00d7{} intra-threads): {}",
             plan.backbone_sessions, plan.backbone_sessions, plan.backbone_threads, config.backbone_model->string());
      for (std::uint64_t i = 0; i < plan.backbone_sessions; ++i) {
        impl->backbone_sessions.push_back(
            detail::build_onnx_session(*config.backbone_model, static_cast<int>(plan.backbone_threads), true));
      }
      auto weight = read_npz_matrix_f32(*config.fc_weights, "weight.npy");
      if (!weight.ok()) fail("FC weight not found in npz: " + weight.error().message);
      auto bias = read_npz_vector_f32(*config.fc_weights, "bias.npy");
      if (!bias.ok()) fail("FC bias not found in npz: " + bias.error().message);
      const std::size_t out_dim = bias->size();
      // The bias length is taken as the output dimension, and the weight must hold a whole number
      // of values per output: 256 x 5120 is 1,310,720 values, which 256 divides evenly. Testing
      // for zero first keeps the remainder from dividing by zero.
      if (out_dim == 0 || weight->data.size() % out_dim != 0) {
        fail(fmt::format("FC weight ({}x{}) does not match the FC bias ({} values)", weight->rows, weight->cols,
                         out_dim));
      }
      // The final layer's output is what the x-vector transform takes in, so a mismatched pair of
      // files is refused here and not during a run.
      if (out_dim != plda.dim_in) {
        fail(fmt::format("FC layer gives {} values, the x-vector transform expects {}", out_dim, plda.dim_in));
      }
      eprint("[segmentor] Loaded {} backbone sessions + FC weights ({}x5120)", plan.backbone_sessions,
             weight->data.size() / 5120);
      // Moved last, since the checks and the log line above still read the sizes.
      impl->fc_weight = std::move(weight->data);
      impl->fc_bias = std::move(bias).value();
    }

    eprint(
        "[segmentor] Loaded segmentor + WeSpeaker + PLDA/VBx (stride={}s, ahc_t={}, Fa={}, embed={}, seg_workers={}, "
        "embed_workers={})",
        detail::shortest(config.stride), detail::shortest(config.ahc_threshold), detail::shortest(config.fa),
        shared ? "shared-backbone" : "per-signal", plan.seg_sessions, impl->backbone_sessions.size());

    SegmentorParams& p = impl->params;
    p.num_speakers = config.num_speakers;
    p.stride = config.stride;
    p.min_duration_off = config.min_duration_off;
    p.median_filter_frames = config.median_filter_frames;
    p.min_speaker_prior = config.min_speaker_prior;
    p.ahc_threshold = config.ahc_threshold;
    p.fa = config.fa;
    p.fb = config.fb;
    p.onset_threshold = config.onset_threshold;
    plda.psi.clear();
    p.plda = std::move(plda);
    p.phi.assign(kPhi.begin(), kPhi.end());
    return std::unique_ptr<Segmentor>(new Segmentor(std::move(impl)));
  });
}

// Runs the per-signal path, or passes the samples on to the chunk path when backbone sessions
// exist. Progress is reported as 1, 70, 85 and 100 at the stage borders here, and keep_going is
// checked between stages as well as being passed to the long ones.
Result<DiarizationOutput> Segmentor::diarize(std::span<const float> samples, const ProgressFn& progress,
                                             const KeepGoingFn& keep_going) const {
  return detail::guarded<DiarizationOutput>([&]() -> DiarizationOutput {
    using detail::log;
    const Impl& im = *impl_;
    if (!im.backbone_sessions.empty()) {
      // Wraps the caller's memory as a source. The span is captured, not the samples, so they must
      // stay alive for the whole call, and a read must lie within the given size because the copy
      // does no range check.
      const SampleSource source{samples.size(), [samples](std::uint64_t first, std::span<float> out) -> Status {
                                  std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(first), out.size(),
                                              out.begin());
                                  return Ok{};
                                }};
      return detail::unwrap(diarize_chunks(source, progress, keep_going));
    }
    detail::check_keep_going(keep_going);
    const double duration = static_cast<double>(samples.size()) / 16000.0;
    const std::uint64_t step = detail::stride_step_samples(im.params.stride);
    const auto grid = detail::per_signal_grid(samples.size(), step);
    // create() has ruled out a zero step, so an empty grid means there are no samples. The result
    // is then a default output, with no progress reported.
    if (grid.empty()) return DiarizationOutput{};
    const auto sample_to_frame = detail::build_sample_to_frame();
    if (progress) progress(1, "Running neural segmentation...");
    const auto run_clock = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - run_clock).count(); };

    if (!im.embed_session) fail("per-signal embedding session is unavailable in shared-backbone mode");
    auto pass = detail::run_per_signal_pass(im, grid, samples, step, sample_to_frame, progress, keep_going);
    // From here on k counts the embeddings that were kept and r those dropped for non-finite
    // values; together they make up the total reported in the output.
    const std::uint64_t k = pass.embeddings.size();
    const std::uint64_t r = pass.rejected_count;
    log(LogLevel::Info, "[segmentor] Embedded {} signals (256-dim) in {:.2f}s", k, elapsed());
    if (r > 0) {
      log(LogLevel::Warn,
          "[segmentor] rejected {} of {} speaker embeddings with non-finite values (corrupt embedding model output)",
          r, r + k);
    }
    // Having nothing to cluster has two meanings. With r = 12 every embedding was bad and the run
    // fails; with r = 0 no signal produced one, which is a normal result with a duration and no
    // segments. With k = 40 and r = 3 the run goes on after the warning above.
    if (k == 0) {
      if (r > 0) {
        fail(fmt::format(
            "all {} speaker embeddings are non-finite; aborting diarization (corrupt embedding model output)", r));
      }
      DiarizationOutput empty;
      empty.duration_seconds = round3(duration);
      return empty;
    }
    if (progress) progress(70, "PLDA + VBx clustering...");
    detail::check_keep_going(keep_going);
    const auto cluster_clock = Clock::now();
    ClusteringResult cl = detail::unwrap(cluster_embeddings(im.params, pass.embeddings, pass.embedding_keys, keep_going));
    log(LogLevel::Info, "[segmentor] Clustering: {:.2f}s",
        std::chrono::duration<double>(Clock::now() - cluster_clock).count());
    if (progress) progress(85, "Building timeline...");
    detail::check_keep_going(keep_going);
    const auto timeline_clock = Clock::now();
    std::vector<SpeakerSegment> turns;
    // Without speakers the timeline step is skipped, and the run still ends normally with an empty
    // list of segments.
    if (cl.num_speakers > 0) {
      // The input borrows the activity and the clustering result by pointer. Both must stay whole
      // until the timeline is built, which is why the speaker embeddings are moved out of the
      // clustering result only further down.
      PerSignalTimelineInput in;
      in.window_count = grid.size();
      in.step_samples = step;
      in.stride = im.params.stride;
      in.min_duration_off = im.params.min_duration_off;
      in.activity = &pass.chunk_segmentations;
      in.clustering = &cl;
      in.samples = samples;
      // The timeline gets the exact duration; rounding is applied just to the value in the output.
      in.duration_seconds = duration;
      turns = build_per_signal_timeline(in);
    }
    log(LogLevel::Info, "[segmentor] Done: {} speakers, {} segments. Timeline: {:.2f}s. Total: {:.2f}s",
        cl.num_speakers, turns.size(), std::chrono::duration<double>(Clock::now() - timeline_clock).count(),
        elapsed());
    if (progress) progress(100, "Diarization complete");
    // This comes after the report of 100, so a caller that has seen completion can still get a
    // cancellation in place of an output.
    detail::check_keep_going(keep_going);
    DiarizationOutput out;
    out.segments = std::move(turns);
    out.speaker_embeddings = std::move(cl.speaker_embeddings);
    out.duration_seconds = round3(duration);
    out.num_speakers = cl.num_speakers;
    out.rejected_embeddings = r;
    out.total_embeddings = r + k;
    return out;
  });
}

// The chunk path reads from the source piece by piece, but the per-signal path needs all samples
// at once. One hour is 57.6 million floats, about 230 MB, held in the local vector until diarize()
// returns.
Result<DiarizationOutput> Segmentor::diarize_source(const SampleSource& source, const ProgressFn& progress,
                                                    const KeepGoingFn& keep_going) const {
  if (!impl_->backbone_sessions.empty()) return diarize_chunks(source, progress, keep_going);
  std::vector<float> whole(static_cast<std::size_t>(source.size));
  if (Status read = source.read(0, whole); !read.ok()) return Error::failure("cannot read the audio: " + read.error().message);
  return diarize(std::span<const float>(whole), progress, keep_going);
}

// The 30 s chunk path (shared backbone): chunks read from the source as the
// segmentation workers take them.
Result<DiarizationOutput> Segmentor::diarize_chunks(const SampleSource& source, const ProgressFn& progress,
                                                    const KeepGoingFn& keep_going) const {
  return detail::guarded<DiarizationOutput>([&]() -> DiarizationOutput {
    const Impl& im = *impl_;
    detail::check_keep_going(keep_going);
    const double duration = static_cast<double>(source.size) / 16000.0;
    // The grid serves here only as a test for empty audio, so that both paths answer it with the
    // same default output. The chunks come from their own list of starts below.
    if (detail::per_signal_grid(source.size, detail::stride_step_samples(im.params.stride)).empty())
      return DiarizationOutput{};
    if (progress) progress(1, "Running neural segmentation...");
    const auto run_clock = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - run_clock).count(); };
    const auto starts = detail::outer_chunk_starts(source.size);
    eprint("[segmentor] 30s chunk mode: {} chunks ({:.0f}s audio), {} seg workers, {} embed workers", starts.size(),
           duration, im.seg_sessions.size(), im.backbone_sessions.size());
    auto records = detail::run_chunk30_pass(im, starts, source, progress, keep_going);
    // The number of records must be logged before they are moved into the timeline builder. It
    // counts embeddings, not chunks.
    eprint("[segmentor] 30s pipeline: {} chunks, {} embeddings in {:.2f}s ({} seg + {} embed workers)", starts.size(),
           records.size(), elapsed(), im.seg_sessions.size(), im.backbone_sessions.size());
    // Clustering and timeline both happen behind this one call, so it takes over the progress
    // reports and the keep_going checks for the rest of the run.
    DiarizationOutput out =
        detail::unwrap(build_speaker_timeline(im.params, std::move(records), duration, progress, keep_going));
    eprint("[segmentor] 30s path total: {:.2f}s", elapsed());
    return out;
  });
}

}  // namespace diarize
