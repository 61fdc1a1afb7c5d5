#pragma once
// The loaded diarization engine: segmentation sessions, the speaker-embedding
// model (one whole model, or a shared backbone plus a fully connected layer),
// the PLDA parameters and the clustering and timeline settings.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "diarize/output.hpp"
#include "diarize/params.hpp"
#include "diarize/result.hpp"

namespace diarize {

struct SegmentorConfig {
  std::optional<std::uint64_t> num_speakers;
  std::optional<std::filesystem::path> backbone_model;
  std::optional<std::filesystem::path> fc_weights;
  double stride = 1.0;
  double min_duration_off = 0.0;
  std::uint64_t median_filter_frames = 0;
  std::uint64_t seg_workers = 0;    // 0: min(available cores, 4)
  std::uint64_t embed_workers = 0;  // 0 counts as 1
  double min_speaker_prior = 1e-7;
  float ahc_threshold = 0.65f;
  float fa = 0.07f;
  float fb = 0.8f;
  float onset_threshold = 0.5f;

  // The defaults, with min_speaker_prior from CORVANE_DIAR_MIN_PI when that
  // parses as a number.
  static SegmentorConfig make_default();
};

// Number of physical cores (unique core ids in sysfs), else the number of
// online processors; at least 1.
std::uint32_t physical_core_count();
// The cores this process may run on: the physical cores, but no more than
// the processors its CPU affinity allows (a container or `taskset` limits
// them); at least 1. The engine sizes its sessions and threads by it.
std::uint32_t available_core_count();

// How many sessions of each kind a load creates and their intra-op threads.
struct WorkerPlan {
  std::uint64_t seg_sessions = 1;
  std::uint32_t seg_threads = 1;
  std::uint64_t backbone_sessions = 0;  // 0 in per-signal mode
  std::uint32_t backbone_threads = 0;
};
WorkerPlan plan_workers(std::uint32_t physical_cores, std::uint64_t seg_workers, std::uint64_t embed_workers,
                        bool shared_backbone);

// A 16 kHz mono signal read in pieces (a file on disk), for runs that must
// not hold a long recording whole. `read` copies samples [first, first +
// out.size()) into `out`; several engine threads may call it at once.
struct SampleSource {
  std::uint64_t size = 0;
  std::function<Status(std::uint64_t first, std::span<float> out)> read;
};

class Segmentor {
 public:
  // Loads everything or nothing. Paths: segmentation model, per-signal
  // embedding model (not opened in shared-backbone mode), "plda.npz",
  // "xvec_transform.npz".
  static Result<std::unique_ptr<Segmentor>> create(const std::filesystem::path& segmentation_model,
                                                   const std::filesystem::path& embedding_model,
                                                   const std::filesystem::path& plda_npz,
                                                   const std::filesystem::path& xvec_transform_npz,
                                                   SegmentorConfig config);
  ~Segmentor();
  Segmentor(const Segmentor&) = delete;
  Segmentor& operator=(const Segmentor&) = delete;

  // Diarizes a whole 16 kHz mono signal.
  Result<DiarizationOutput> diarize(std::span<const float> samples, const ProgressFn& progress = {},
                                    const KeepGoingFn& keep_going = {}) const;
  // The same result from a signal read chunk by chunk: the shared-backbone
  // path holds only the chunks its workers are on (the per-signal path
  // reads the signal whole).
  Result<DiarizationOutput> diarize_source(const SampleSource& source, const ProgressFn& progress = {},
                                           const KeepGoingFn& keep_going = {}) const;

  const SegmentorParams& params() const;
  std::size_t seg_session_count() const;
  std::size_t backbone_session_count() const;
  bool has_embed_session() const;
  bool shared_backbone() const { return backbone_session_count() > 0; }
  const WorkerPlan& worker_plan() const;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit Segmentor(std::unique_ptr<Impl> impl);
  Result<DiarizationOutput> diarize_chunks(const SampleSource& source, const ProgressFn& progress,
                                           const KeepGoingFn& keep_going) const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace diarize
