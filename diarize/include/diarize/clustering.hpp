#pragma once
// Clustering of speaker embeddings: agglomerative clustering, VBx refinement
// in PLDA space, prior-based speaker selection, cosine reassignment and an
// optional K-means correction towards a requested speaker count.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "diarize/npz.hpp"
#include "diarize/output.hpp"
#include "diarize/params.hpp"
#include "diarize/result.hpp"

namespace diarize {

// (window index, local speaker)
using EmbeddingKey = std::pair<std::uint64_t, std::uint64_t>;

struct ClusteringResult {
  std::map<EmbeddingKey, std::uint64_t> speaker_of_key;
  std::unordered_map<std::uint64_t, std::vector<float>> speaker_embeddings;
  std::uint64_t num_speakers = 0;
};

inline constexpr std::size_t kMaxAhcInputs = 8000;

Result<ClusteringResult> cluster_embeddings(const SegmentorParams& params,
                                            const std::vector<std::vector<float>>& embeddings,
                                            const std::vector<EmbeddingKey>& keys, const KeepGoingFn& keep_going);

// Index of the best centroid per vector (unit centroids; later wins ties).
std::vector<std::size_t> assign_by_cosine(const std::vector<std::vector<float>>& vectors,
                                          const std::vector<std::vector<float>>& centroids);

// Seeded k-means++ with three restarts; labels 0..k-1.
Result<std::vector<std::size_t>> kmeans_labels(const std::vector<std::vector<float>>& points, std::size_t k,
                                               const KeepGoingFn& keep_going);

// Centroid-linkage agglomerative clustering cut at `threshold`; labels
// numbered by first appearance.
Result<std::vector<std::uint64_t>> ahc_cluster(const std::vector<std::vector<float>>& vectors, float threshold,
                                               const KeepGoingFn& keep_going);

struct VbxResult {
  MatrixF gamma;  // N x K responsibilities
  std::vector<float> pi;
  float elbo = 0.0f;
};

// Simplified VBx (no HMM). `features` is N x D' (PLDA space); `initial` is
// N x K or null for uniform rows.
Result<VbxResult> vbx_refine(const MatrixF& features, std::span<const float> phi, float fa, float fb,
                             std::size_t cluster_count, const MatrixF* initial, std::size_t max_iterations,
                             float epsilon, const KeepGoingFn& keep_going);

}  // namespace diarize
