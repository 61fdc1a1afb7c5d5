#include "ort.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "diarize/onnx_env.hpp"
#include "internal.hpp"

namespace diarize::detail {

namespace {

// A one-node model (Identity). Loading it once makes the runtime register its
// operator schemas while standard error is silenced.
constexpr unsigned char kWarmupModel[] = {
    0x08, 0x08, 0x12, 0x0d, 0x63, 0x6f, 0x72, 0x76, 0x61, 0x6e, 0x65, 0x2d, 0x74, 0x65, 0x73, 0x74, 0x73,
    0x3a, 0x3b, 0x0a, 0x10, 0x0a, 0x01, 0x78, 0x12, 0x01, 0x79, 0x22, 0x08, 0x49, 0x64, 0x65, 0x6e, 0x74,
    0x69, 0x74, 0x79, 0x12, 0x05, 0x67, 0x72, 0x61, 0x70, 0x68, 0x5a, 0x0f, 0x0a, 0x01, 0x78, 0x12, 0x0a,
    0x0a, 0x08, 0x08, 0x01, 0x12, 0x04, 0x0a, 0x02, 0x08, 0x01, 0x62, 0x0f, 0x0a, 0x01, 0x79, 0x12, 0x0a,
    0x0a, 0x08, 0x08, 0x01, 0x12, 0x04, 0x0a, 0x02, 0x08, 0x01, 0x42, 0x04, 0x0a, 0x00, 0x10, 0x0d};

}  // namespace

Ort::Env& ort_env() {
  static std::once_flag once;
  // Never destroyed: sessions held in statics anywhere in the process may
  // outlive any destruction order we could choose.
  static Ort::Env* env = nullptr;
  std::call_once(once, [] {
    // Keep the runtime's start-up noise off standard error.
    std::fflush(stderr);
    const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);  // a child never inherits the copy
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && devnull >= 0) ::dup2(devnull, STDERR_FILENO);
    try {
      env = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "diarize");
      try {
        Ort::SessionOptions opts;
        opts.SetIntraOpNumThreads(1);
        Ort::Session warmup(*env, kWarmupModel, sizeof kWarmupModel, opts);
      } catch (...) {
        // Only a warm-up: real sessions report their own errors.
      }
    } catch (...) {
      if (saved >= 0) {
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
      }
      if (devnull >= 0) ::close(devnull);
      throw;
    }
    if (saved >= 0) {
      ::dup2(saved, STDERR_FILENO);
      ::close(saved);
    }
    if (devnull >= 0) ::close(devnull);
  });
  if (!env) fail("ONNX Runtime environment could not be created");
  return *env;
}

}  // namespace diarize::detail

namespace diarize {
Ort::Env& shared_onnx_env() { return detail::ort_env(); }
}  // namespace diarize

namespace diarize::detail {

std::unique_ptr<Ort::Session> build_onnx_session(const std::filesystem::path& model, int intra_threads,
                                                 bool embedding) {
  Ort::Env& env = ort_env();
  Ort::SessionOptions opts;
  // Embedding sessions register an explicitly empty provider list: the CPU
  // provider that every session has. No GPU provider is requested.
  (void)embedding;
  opts.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  opts.SetIntraOpNumThreads(intra_threads);
  opts.SetInterOpNumThreads(1);
  return std::make_unique<Ort::Session>(env, model.c_str(), opts);
}

std::string first_output_name(Ort::Session& session) {
  if (session.GetOutputCount() == 0) return "output";
  Ort::AllocatorWithDefaultOptions alloc;
  auto name = session.GetOutputNameAllocated(0, alloc);
  return std::string(name.get());
}

FloatTensor run_one(Ort::Session& session, const char* input_name, const std::vector<std::int64_t>& shape,
                    const float* data, std::size_t count, const std::string& output_name) {
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value input = Ort::Value::CreateTensor<float>(mem, const_cast<float*>(data), count, shape.data(), shape.size());
  const char* in_names[] = {input_name};
  const char* out_names[] = {output_name.c_str()};
  Ort::RunOptions run_opts{nullptr};
  auto outputs = session.Run(run_opts, in_names, &input, 1, out_names, 1);
  if (outputs.empty() || !outputs[0].IsTensor()) fail(fmt::format("model output '{}' is not a tensor", output_name));
  Ort::TensorTypeAndShapeInfo info = outputs[0].GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    fail(fmt::format("model output '{}' is not a float tensor", output_name));
  }
  FloatTensor t;
  t.shape = info.GetShape();
  const std::size_t n = info.GetElementCount();
  const float* p = outputs[0].GetTensorData<float>();
  t.values.assign(p, p + n);
  return t;
}

}  // namespace diarize::detail
