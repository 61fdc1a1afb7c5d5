#pragma once
// The diarization models: the six installed files under
// <app data>/models/diarization, the engine settings a run loads them with,
// and the start-up install that keeps the installed copy in step with the
// models shipped beside the program (resources/models/diarization with its
// manifest.json of names, sizes and SHA-256 digests).
//
// The install runs once at start-up under a process-wide lock; everything
// else is pure or reads files. Log target
// "app_lib::audio::diarization::resources".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "diarize/segmentor.hpp"

namespace corvane::speakers {

namespace fs = std::filesystem;

inline constexpr const char* kModelsSubdir = "models/diarization";
inline constexpr const char* kManifestFile = "manifest.json";
inline constexpr const char* kManifestTemp = ".diarization-manifest.tmp";

struct ModelPaths {
  fs::path segmentation;  // segmentation-3.0-fp16.onnx
  fs::path embedding;     // wespeaker-resnet34-LM.onnx (per-signal; handed to the loader, not opened)
  fs::path plda;          // plda.npz
  fs::path xvec;          // xvec_transform.npz
  fs::path backbone;      // wespeaker-backbone.onnx
  fs::path fc;            // wespeaker-fc.npz
};

// The six installed files, each a regular file, or NotFound "missing
// diarization model file '{name}' in {folder}" naming the first one missing.
[[nodiscard]] Result<ModelPaths> diarization_model_paths(const fs::path& app_data_dir);
// Shared-backbone settings with an AHC threshold of 0.65; a speaker count of
// 0 counts as none.
diarize::SegmentorConfig build_segmentor_config(const ModelPaths& paths, std::optional<std::uint64_t> speaker_count);

struct BundledDiarizationFile {
  std::string name;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  bool operator==(const BundledDiarizationFile&) const = default;
};
struct BundledDiarizationManifest {
  std::uint32_t version = 0;
  std::vector<BundledDiarizationFile> files;
  bool operator==(const BundledDiarizationManifest&) const = default;
};

[[nodiscard]] Result<BundledDiarizationManifest> parse_diarization_manifest(std::string_view text);
std::string serialize_diarization_manifest(const BundledDiarizationManifest& m);

// Makes `install_dir` match `manifest` from the files in `source_dir`. The
// copy is up to date when the installed manifest equals the shipped one and
// every listed file has the listed size and digest; otherwise every file is
// verified and copied again, and the manifest is written last.
[[nodiscard]] Status refresh_diarization_resources(const fs::path& source_dir, const fs::path& install_dir,
                                                   const BundledDiarizationManifest& manifest);
// Finds the shipped manifest in the first of `shipped_dirs` that has one and
// refreshes <app data>/models/diarization from it.
[[nodiscard]] Status install_bundled_diarization_models(const fs::path& app_data_dir,
                                                        const std::vector<fs::path>& shipped_dirs);
// Where the program looks for the shipped models: the installed resources
// beside the prefix (share/corvane-pro/resources/models/diarization), then
// the build tree's resources/models/diarization.
std::vector<fs::path> default_shipped_model_dirs();

}  // namespace corvane::speakers
