#pragma once
// ONNX Runtime helpers: the process-wide environment and session creation.
#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace diarize::detail {

// The shared environment, created on first use with standard error silenced
// (the runtime prints harmless schema registration noise while it starts).
Ort::Env& ort_env();

// One session with the engine's options: highest graph optimisation, the
// given intra-op threads, one inter-op thread. Throws on failure.
std::unique_ptr<Ort::Session> build_onnx_session(const std::filesystem::path& model, int intra_threads,
                                                 bool embedding);

// A model output read as 32-bit floats with its shape.
struct FloatTensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

// Runs `session` with one float input and gives the named output. Throws on
// failure, on a missing output and on a non-float output.
FloatTensor run_one(Ort::Session& session, const char* input_name, const std::vector<std::int64_t>& shape,
                    const float* data, std::size_t count, const std::string& output_name);

// Name of the session's first output, or "output" when it lists none.
std::string first_output_name(Ort::Session& session);

}  // namespace diarize::detail
