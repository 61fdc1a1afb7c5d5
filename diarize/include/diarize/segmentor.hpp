#pragma once
// The loaded diarization engine: segmentation sessions, the speaker-embedding
// model (one whole model, or a shared backbone plus a fully connected layer),
// the PLDA parameters and the clustering and timeline settings.
#include <cstdint>
#include <filesystem>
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
  std::uint64_t seg_workers = 0;    // 0: min(physical cores, 4)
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

// How many sessions of each kind a load creates and their intra-op threads.
struct WorkerPlan {
  std::uint64_t seg_sessions = 1;
  std::uint32_t seg_threads = 1;
  std::uint64_t backbone_sessions = 0;  // 0 in per-signal mode
  std::uint32_t backbone_threads = 0;
};
WorkerPlan plan_workers(std::uint32_t physical_cores, std::uint64_t seg_workers, std::uint64_t embed_workers,
                        bool shared_backbone);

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
  std::unique_ptr<Impl> impl_;
};

}  // namespace diarize
