#pragma once
// Reading float arrays from NumPy .npz archives (zip of .npy entries).
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "diarize/result.hpp"

namespace diarize {

// A row-major matrix of 32-bit floats.
struct MatrixF {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> data;

  MatrixF() = default;
  MatrixF(std::size_t r, std::size_t c, float fill = 0.0f) : rows(r), cols(c), data(r * c, fill) {}
  float& at(std::size_t r, std::size_t c) { return data[r * cols + c]; }
  float at(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
};

// The key's one-dimensional array. Entries are looked up by name and then by
// name + ".npy"; 32-bit float data is read as is, 64-bit float data is
// converted. Any other type, a header that does not match the data, a
// truncated entry or a wrong number of dimensions is an error.
Result<std::vector<float>> read_npz_vector(const std::filesystem::path& npz, const std::string& key);
// The key's two-dimensional array, row-major (Fortran-ordered data is reordered).
Result<MatrixF> read_npz_matrix(const std::filesystem::path& npz, const std::string& key);

// Same, but 32-bit float data only (64-bit float entries are an error).
Result<std::vector<float>> read_npz_vector_f32(const std::filesystem::path& npz, const std::string& key);
Result<MatrixF> read_npz_matrix_f32(const std::filesystem::path& npz, const std::string& key);

}  // namespace diarize
