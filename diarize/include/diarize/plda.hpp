#pragma once
// PLDA parameters: the x-vector transform (centring, length normalisation,
// LDA) and the PLDA projection derived from plda.npz, with the on-disk cache
// "plda_cache.bin" of the derived values.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "diarize/npz.hpp"
#include "diarize/result.hpp"

namespace diarize {

struct PldaParams {
  std::vector<float> mean1;  // dim_in
  std::vector<float> mean2;  // dim_out
  MatrixF lda;               // dim_in x dim_out
  std::size_t dim_in = 0;
  std::size_t dim_out = 0;
  std::vector<float> mu;  // dim_out
  MatrixF tr;             // dim_out rows: generalised eigenvectors, descending eigenvalue
  std::size_t lda_dim = 0;
  std::vector<float> psi;  // dim_out eigenvalues, descending
};

inline constexpr std::uint32_t kPldaCacheMagic = 0x41444C50;  // "PLDA"
inline constexpr const char* kPldaCacheFileName = "plda_cache.bin";

// Size in bytes of a cache file for these dimensions.
std::uint64_t plda_cache_size(std::uint32_t dim_in, std::uint32_t dim_out);
// The cache file's bytes for these parameters.
std::vector<std::uint8_t> serialize_plda_cache(const PldaParams& p);
// Parses a cache file's bytes; the error text is the reason it is unusable.
Result<PldaParams> parse_plda_cache(std::span<const std::uint8_t> bytes);

// Loads the parameters: from the cache beside the PLDA file when it is
// usable, else by reading both archives and deriving the projection (then the
// cache is rewritten).
Result<PldaParams> load_plda_params(const std::filesystem::path& xvec_transform_npz,
                                    const std::filesystem::path& plda_npz);

// Derives `tr`, `psi` and `mu` from the archive's "mu", "tr", "psi" arrays and
// stores them in `p` (which already holds the x-vector transform).
Status derive_plda_projection(PldaParams& p, const std::vector<float>& mu, const MatrixF& tr,
                              const std::vector<float>& psi);

// Linear algebra of the derivation, in 32-bit floats.
Result<MatrixF> invert_matrix(const MatrixF& a);  // Gauss-Jordan; "Matrix is singular"
MatrixF invert_lower_triangular(const MatrixF& l);
Result<MatrixF> cholesky_lower(const MatrixF& w);  // "Matrix is not positive definite (Cholesky failed)"
struct EigenResult {
  std::vector<float> values;
  MatrixF vectors;  // column c belongs to values[c]
};
EigenResult jacobi_eigen(const MatrixF& symmetric);
std::vector<std::size_t> sort_indices_descending(std::span<const float> values);

// Embedding (>= dim_in values) -> dim_out values of length sqrt(dim_out).
std::vector<float> xvec_transform(const PldaParams& p, std::span<const float> x);
// Vector (>= lda_dim values) -> lda_dim PLDA-space values.
std::vector<float> plda_transform(const PldaParams& p, std::span<const float> y);
// Cosine similarity in 64-bit; 0 for different or zero lengths and zero norms.
double cosine_similarity(std::span<const float> a, std::span<const float> b);

}  // namespace diarize
