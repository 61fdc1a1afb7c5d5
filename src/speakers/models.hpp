#pragma once
// The diarization models: the six installed files under
// <app data>/models/diarization, the engine settings a run loads them with,
// the check a run passes before it uses them, and the start-up install that
// keeps the installed copy in step with the models shipped beside the
// program (resources/models/diarization with its manifest.json of names,
// sizes and SHA-256 digests).
//
// A build may ship no models: then the user (or a package) puts the six
// files with their manifest.json into the installed folder, and the next run
// picks them up after the same check (no restart).
//
// The install runs once at start-up under a process-wide lock; the check may
// run on any thread (its digest memory is locked). Log target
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

// The files a usable model folder holds: the six models, then manifest.json.
const std::vector<std::string>& required_model_files();

// What the installed folder offers speaker identification.
struct ModelsStatus {
  enum class State { Ready, Missing, Invalid };
  State state = State::Missing;
  fs::path folder;                   // <app data>/models/diarization
  std::vector<std::string> missing;  // required files absent, in required_model_files() order
  std::string message;               // one sentence for people; empty when ready
  bool ready() const { return state == State::Ready; }
};
// Every required file present, the manifest valid and listing the six
// models, and every file it lists of its listed size and SHA-256 digest.
// A file's digest is remembered with its size, modification time and inode,
// so a set that did not change is not read again.
ModelsStatus check_installed_models(const fs::path& app_data_dir);
// The model paths once that check passes; else an error (NotFound for
// missing files, Invalid for a bad set) whose message is the sentence.
[[nodiscard]] Result<ModelPaths> verified_model_paths(const fs::path& app_data_dir);
// Whether an error text is one of the check's sentences (callers pass it on
// unchanged rather than wrap it).
bool is_models_status_message(std::string_view text);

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
// every listed file has the listed size and digest. Otherwise every shipped
// file is verified and copied into a new folder beside the installed one
// (with the files the manifest does not list and, last, the manifest), and
// the new folder then takes the installed one's place in one step: a refresh
// that fails leaves the installed set as it was.
[[nodiscard]] Status refresh_diarization_resources(const fs::path& source_dir, const fs::path& install_dir,
                                                   const BundledDiarizationManifest& manifest);
// Finds the shipped manifest in the first of `shipped_dirs` that has one and
// refreshes <app data>/models/diarization from it. A build that ships none
// is NoShippedModels (kind NotFound), not a failure of the install.
[[nodiscard]] Status install_bundled_diarization_models(const fs::path& app_data_dir,
                                                        const std::vector<fs::path>& shipped_dirs);
inline constexpr const char* kNoShippedModels =
    "Bundled diarization resource 'manifest.json' was not found. Packaging may be missing resources.";
// The start-up step: the install, then one log line on what it left. A
// build without shipped models logs at Info, once, where the files go; a
// failed install logs at Error.
void install_models_at_startup(const fs::path& app_data_dir, const std::vector<fs::path>& shipped_dirs);
// Where the program looks for the shipped models: the installed resources
// beside the prefix (share/corvane-pro/resources/models/diarization), then
// the build tree's resources/models/diarization.
std::vector<fs::path> default_shipped_model_dirs();

}  // namespace corvane::speakers
