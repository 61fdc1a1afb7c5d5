/*
 * Decides from the files on disk whether a model can be used. `model_status_row` starts from a
 * fixed catalogue entry, looks for the files its quantization requires, and hands a folder that
 * has them all to `validate_model_files` for the size check. The outcome is Missing, Available or
 * Corrupted. The tables are function-local statics, built on first use and constant afterwards, so
 * references to them stay valid while the program runs.
 */
#include "parakeet_engine/catalogue.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/log.hpp"

namespace corvane::parakeet_engine {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "app_lib::parakeet_engine::parakeet_engine";
constexpr std::uint64_t kMiB = 1'048'576;

}  // namespace

bool path_exists(const fs::path& p) {
  // The `error_code` overload keeps an unreadable path from throwing. `status` follows symbolic
  // links, so a link whose target is gone counts as absent.
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

std::string_view quantization_name(ModelQuantization q) { return q == ModelQuantization::Int8 ? "Int8" : "FP32"; }

const std::vector<CatalogueEntry>& model_catalogue() {
  static const std::vector<CatalogueEntry> rows = {
      {"parakeet-tdt-0.6b-v3-int8", "Ultra Fast (v3)", 670, ModelQuantization::Int8,
       "Int8 quantized: the latest version, fast on a CPU"},
      {"parakeet-tdt-0.6b-v2-int8", "Fast (v2)", 661, ModelQuantization::Int8,
       "Previous version with int8 quantization, good balance of speed and accuracy"},
      {"parakeet-tdt-0.6b-v3-fp32", "Accurate (v3)", 2550, ModelQuantization::FP32,
       "Full precision FP32, higher accuracy"},
  };
  return rows;
}

nlohmann::ordered_json to_ordered_json(const ParakeetModelInfo& info) {
  nlohmann::ordered_json j;
  j["name"] = info.name;
  j["path"] = info.path.string();
  j["size_mb"] = info.size_mb;
  j["quantization"] = std::string(quantization_name(info.quantization));
  j["speed"] = info.speed;
  j["status"] = corvane::to_ordered_json(info.status);
  j["description"] = info.description;
  return j;
}

// The order decides which missing file `validate_model_files` names first.
const std::vector<std::string_view>& required_files(ModelQuantization q) {
  static const std::vector<std::string_view> fp32 = {"encoder-model.onnx", "encoder-model.onnx.data",
                                                     "decoder_joint-model.onnx", "nemo128.onnx", "vocab.txt"};
  static const std::vector<std::string_view> int8 = {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx",
                                                     "nemo128.onnx", "vocab.txt"};
  return q == ModelQuantization::Int8 ? int8 : fp32;
}

const MinFileSizes& default_min_file_sizes() {
  static const MinFileSizes sizes = {
      {"encoder-model.int8.onnx", 580'000'000},   {"decoder_joint-model.int8.onnx", 8'000'000},
      {"encoder-model.onnx", 37'000'000},         {"encoder-model.onnx.data", 2'200'000'000},
      {"decoder_joint-model.onnx", 65'000'000},   {"nemo128.onnx", 100'000},
      {"vocab.txt", 5'000},
  };
  return sizes;
}

Status validate_model_files(const fs::path& folder, const MinFileSizes& min_sizes) {
  if (!path_exists(folder / "vocab.txt")) return Error::not_found("vocab.txt not found");
  // These early checks give the more general messages. An FP32 encoder counts only with its
  // `.data` file beside it, which holds the weights apart from the graph.
  const bool int8 = path_exists(folder / "encoder-model.int8.onnx");
  const bool fp32 = path_exists(folder / "encoder-model.onnx") && path_exists(folder / "encoder-model.onnx.data");
  if (!int8 && !fp32) return Error::not_found("No ONNX model files found");
  if (!path_exists(folder / "nemo128.onnx")) return Error::not_found("Preprocessor (nemo128.onnx) not found");
  // The list follows what is on disk: an int8 encoder means an int8 folder.
  for (std::string_view name : required_files(int8 ? ModelQuantization::Int8 : ModelQuantization::FP32)) {
    const fs::path p = folder / name;
    if (!path_exists(p)) return Error::not_found(fmt::format("{} not found", name));
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    if (ec) return Error::io(fmt::format("Failed to read {} metadata: {}", name, ec.message()));
    const auto it = min_sizes.find(name);
    // A file without an entry in the table gets a minimum of 0, so it only has to exist. The bound
    // is inclusive: with the default table an int8 encoder of 580,000,000 bytes passes and one of
    // 579,999,999 is incomplete.
    const std::uint64_t min = it == min_sizes.end() ? 0 : it->second;
    if (size < min)
      return Error::invalid(fmt::format("{} is incomplete: {} bytes (expected at least {} bytes)", name, size, min));
  }
  return ok_status();
}

ParakeetModelInfo model_status_row(const CatalogueEntry& entry, const fs::path& models_dir,
                                   const MinFileSizes& min_sizes) {
  ParakeetModelInfo row;
  row.name = std::string(entry.name);
  row.path = models_dir / entry.name;
  row.size_mb = entry.size_mb;
  row.quantization = entry.quantization;
  row.speed = std::string(entry.speed);
  row.description = std::string(entry.description);
  // Missing is the starting value, so both early returns below answer it: a folder lacking even
  // one required file is Missing, not Corrupted.
  row.status.kind = ModelStatus::Kind::Missing;
  if (!path_exists(row.path)) return row;
  const auto& files = required_files(entry.quantization);
  for (std::string_view f : files)
    if (!path_exists(row.path / f)) return row;
  if (validate_model_files(row.path, min_sizes)) {
    row.status.kind = ModelStatus::Kind::Available;
    return row;
  }
  // Reached when the required files are all there but the check failed, for example because one is
  // too small.
  CV_WARN(kLog, "Model directory {} appears corrupted", row.name);
  std::uint64_t total = 0;
  for (std::string_view f : files) {
    std::error_code ec;
    const auto size = fs::file_size(row.path / f, ec);
    // A file whose size cannot be read adds nothing, so the total may be lower than what is on
    // disk.
    if (!ec) total += size;
  }
  // The last two values are the bytes found and the bytes expected. For an entry of 670 the
  // expected count is 670 * 1,048,576 = 702,545,920, an estimate from the catalogue and not the
  // sum of the minimum sizes.
  row.status = ModelStatus{ModelStatus::Kind::Corrupted, 0, {}, total,
                           static_cast<std::uint64_t>(entry.size_mb) * kMiB};
  return row;
}

}  // namespace corvane::parakeet_engine
