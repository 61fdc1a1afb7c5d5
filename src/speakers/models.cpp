#include "speakers/models.hpp"

#include <unistd.h>

#include <mutex>

#include "core/atomic_file.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/record_reader.hpp"
#include "core/redact.hpp"

namespace corvane::speakers {

namespace {

constexpr const char* kLog = "app_lib::audio::diarization::resources";
constexpr float kAhcThreshold = 0.65f;

constexpr const char* kSegmentationFile = "segmentation-3.0-fp16.onnx";
constexpr const char* kEmbeddingFile = "wespeaker-resnet34-LM.onnx";
constexpr const char* kPldaFile = "plda.npz";
constexpr const char* kXvecFile = "xvec_transform.npz";
constexpr const char* kBackboneFile = "wespeaker-backbone.onnx";
constexpr const char* kFcFile = "wespeaker-fc.npz";

using json = nlohmann::ordered_json;

BundledDiarizationFile read_file_entry(const json& v) {
  rec::ObjectReader r(v, "BundledDiarizationFile", {"name", "size_bytes", "sha256"});
  BundledDiarizationFile f;
  f.name = r.req("name", rec::read_string);
  f.size_bytes = r.req("size_bytes", [](const json& x) { return rec::read_uint(x, UINT64_MAX, "u64"); });
  f.sha256 = r.req("sha256", rec::read_string);
  return f;
}

Error with_cause(std::string what, const std::string& cause) { return Error::failed(what + ": " + cause); }

// A listed name must stay inside the folder it is listed for.
bool is_bare_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Whether the installed copy already matches `shipped` (sizes and digests).
Result<bool> up_to_date(const fs::path& install_dir, const BundledDiarizationManifest& shipped) {
  const fs::path installed_manifest = install_dir / kManifestFile;
  std::error_code ec;
  if (!fs::exists(installed_manifest, ec)) return false;
  auto text = read_file(installed_manifest);
  if (!text)
    return with_cause("Failed to read installed diarization manifest " + installed_manifest.string(),
                      text.error().message);
  auto installed = parse_diarization_manifest(*text);
  if (!installed) return with_cause("Installed diarization manifest is invalid JSON", installed.error().message);
  if (!(*installed == shipped)) return false;
  for (const auto& f : shipped.files) {
    const fs::path p = install_dir / f.name;
    if (!fs::exists(p, ec)) return false;
    const auto size = fs::file_size(p, ec);
    if (ec) return with_cause("Failed to read installed diarization file metadata " + p.string(), ec.message());
    if (size != f.size_bytes) return false;
  }
  // Sizes alone do not show a damaged or altered model: the digests are
  // checked too (a few hundred milliseconds for the real models).
  for (const auto& f : shipped.files) {
    auto bytes = read_file(install_dir / f.name);
    if (!bytes || sha256_hex(*bytes) != f.sha256) {
      CV_WARN(kLog, "installed diarization file {} does not match its manifest digest; reinstalling", f.name);
      return false;
    }
  }
  return true;
}

}  // namespace

Result<ModelPaths> diarization_model_paths(const fs::path& app_data_dir) {
  const fs::path dir = app_data_dir / kModelsSubdir;
  ModelPaths p{dir / kSegmentationFile, dir / kEmbeddingFile, dir / kPldaFile,
               dir / kXvecFile,         dir / kBackboneFile,  dir / kFcFile};
  for (const fs::path* f : {&p.segmentation, &p.embedding, &p.plda, &p.xvec, &p.backbone, &p.fc}) {
    std::error_code ec;
    if (!fs::is_regular_file(*f, ec))
      return Error::not_found("missing diarization model file '" + f->filename().string() + "' in " + dir.string());
  }
  return p;
}

diarize::SegmentorConfig build_segmentor_config(const ModelPaths& paths, std::optional<std::uint64_t> speaker_count) {
  auto config = diarize::SegmentorConfig::make_default();
  if (speaker_count && *speaker_count > 0) config.num_speakers = speaker_count;
  config.backbone_model = paths.backbone;
  config.fc_weights = paths.fc;
  config.ahc_threshold = kAhcThreshold;
  return config;
}

Result<BundledDiarizationManifest> parse_diarization_manifest(std::string_view text) {
  try {
    json v = rec::parse_text(text);
    rec::ObjectReader r(v, "BundledDiarizationManifest", {"version", "files"});
    BundledDiarizationManifest m;
    m.version = static_cast<std::uint32_t>(r.req("version", [](const json& x) { return rec::read_uint(x, UINT32_MAX, "u32"); }));
    const json& files = r.need("files");
    if (!files.is_array()) rec::fail_type(files, "a sequence");
    for (const auto& f : files) m.files.push_back(read_file_entry(f));
    return m;
  } catch (const RecordError& e) {
    return Error::invalid(e.what());
  } catch (const json::exception& e) {
    return Error::invalid(e.what());
  }
}

std::string serialize_diarization_manifest(const BundledDiarizationManifest& m) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& f : m.files) {
    nlohmann::ordered_json o;
    o["name"] = f.name;
    o["size_bytes"] = f.size_bytes;
    o["sha256"] = f.sha256;
    files.push_back(std::move(o));
  }
  nlohmann::ordered_json out;
  out["version"] = m.version;
  out["files"] = std::move(files);
  return out.dump(2);
}

Status refresh_diarization_resources(const fs::path& source_dir, const fs::path& install_dir,
                                     const BundledDiarizationManifest& manifest) {
  std::error_code ec;
  fs::create_directories(install_dir, ec);
  if (ec) return with_cause("Failed to create diarization install directory " + install_dir.string(), ec.message());
  for (const auto& f : manifest.files)
    if (!is_bare_name(f.name)) return Error::invalid("Bundled diarization manifest names an invalid file '" + f.name + "'");
  CORVANE_TRY(current, up_to_date(install_dir, manifest));
  if (current) return ok_status();

  CV_INFO(kLog, "Refreshing bundled diarization resources in {}", redact_path_for_log(install_dir));
  for (const auto& f : manifest.files) {
    const fs::path src = source_dir / f.name;
    auto bytes = read_file(src);
    if (!bytes) return with_cause("Failed to read bundled diarization resource " + src.string(), bytes.error().message);
    if (bytes->size() != f.size_bytes)
      return Error::failed("Bundled diarization resource '" + f.name + "' has size " + std::to_string(bytes->size()) +
                           ", expected " + std::to_string(f.size_bytes));
    if (sha256_hex(*bytes) != f.sha256)
      return Error::failed("Bundled diarization resource '" + f.name + "' failed SHA-256 validation");
    const fs::path dst = install_dir / f.name;
    AtomicWriteOptions opts;
    opts.temp_name = "." + f.name + ".tmp";
    if (auto w = write_file_atomically(dst, *bytes, opts); !w)
      return with_cause("Failed to write diarization file " + dst.string(), w.error().message);
  }
  const fs::path dst = install_dir / kManifestFile;
  AtomicWriteOptions opts;
  opts.temp_name = kManifestTemp;
  if (auto w = write_file_atomically(dst, serialize_diarization_manifest(manifest), opts); !w)
    return with_cause("Failed to write diarization file " + dst.string(), w.error().message);
  return ok_status();
}

Status install_bundled_diarization_models(const fs::path& app_data_dir, const std::vector<fs::path>& shipped_dirs) {
  static std::mutex install_lock;
  std::lock_guard lk(install_lock);
  if (app_data_dir.empty()) return Error::unavailable("Failed to resolve app data directory");
  std::optional<fs::path> manifest_path;
  for (const auto& d : shipped_dirs) {
    std::error_code ec;
    if (fs::exists(d / kManifestFile, ec)) {
      manifest_path = d / kManifestFile;
      break;
    }
  }
  if (!manifest_path)
    return Error::not_found(std::string("Bundled diarization resource '") + kManifestFile +
                            "' was not found. Packaging may be missing resources.");
  auto text = read_file(*manifest_path);
  if (!text)
    return with_cause("Failed to read bundled diarization manifest " + manifest_path->string(), text.error().message);
  auto manifest = parse_diarization_manifest(*text);
  if (!manifest) return with_cause("Bundled diarization manifest is invalid JSON", manifest.error().message);
  return refresh_diarization_resources(manifest_path->parent_path(), app_data_dir / kModelsSubdir, *manifest);
}

std::vector<fs::path> default_shipped_model_dirs() {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return out;
  const fs::path prefix = exe.parent_path().parent_path();
  out.push_back(prefix / "share/corvane-pro/resources" / kModelsSubdir);
  out.push_back(prefix / "resources" / kModelsSubdir);
  return out;
}

}  // namespace corvane::speakers
