#pragma once
// Shared helpers of the engine's tests: the reference values, the generated
// models and standard-error capture.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace diarize::testing {

inline const nlohmann::json& reference() {
  static const nlohmann::json ref = [] {
    std::ifstream in(corvane::test::fixture("diarize/reference.json"));
    return nlohmann::json::parse(in);
  }();
  return ref;
}

inline std::string python3() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// The generated models (tests/fixtures/diarize/make_models.py), written once
// per test binary into a temporary folder.
struct Models {
  std::filesystem::path dir;
  std::filesystem::path seg() const { return dir / "segmentation.onnx"; }
  std::filesystem::path embed() const { return dir / "embedding.onnx"; }
  std::filesystem::path backbone() const { return dir / "backbone.onnx"; }
  std::filesystem::path fc() const { return dir / "fc.npz"; }
  std::filesystem::path plda() const { return dir / "plda.npz"; }
  std::filesystem::path xvec() const { return dir / "xvec_transform.npz"; }
};

inline const Models& models() {
  static corvane::test::TempDir tmp;  // removed when the test binary exits
  static const Models m = [] {
    Models out{tmp.path() / "models"};
    auto r = corvane::test::run_process(
        {python3(), corvane::test::fixture("diarize/make_models.py").string(), out.dir.string()});
    if (r.exit_code != 0) ADD_FAILURE() << "make_models.py failed: " << r.err;
    return out;
  }();
  return m;
}

// Captures what is written to standard error (file descriptor 2) in a scope.
// Captures do not nest: an inner one records nothing and the outer one gets
// the text.
class StderrCapture {
 public:
  StderrCapture() : owner_(!active()) {
    if (owner_) {
      active() = true;
      ::testing::internal::CaptureStderr();
    }
  }
  std::string take() {
    if (owner_ && !taken_) {
      text_ = ::testing::internal::GetCapturedStderr();
      taken_ = true;
      active() = false;
    }
    return text_;
  }
  ~StderrCapture() { take(); }

 private:
  static bool& active() {
    static bool a = false;
    return a;
  }
  bool owner_;
  bool taken_ = false;
  std::string text_;
};

}  // namespace diarize::testing
