/*
 * Installs the speaker model files, checks them against a manifest and hands their paths to the
 * engine. At start-up, install_models_at_startup leads through install_bundled_diarization_models
 * to refresh_diarization_resources, which builds a full set in a scratch folder and swaps it in.
 * Separately, verified_model_paths runs check_installed_models and gives out paths only when the
 * state is Ready. Both routes parse the manifest the same way and share one locked, process-wide
 * memory of file digests, so a file hashed by one is not hashed again by the other while its stamp
 * stays the same.
 */
#include "speakers/models.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/atomic_file.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/record_reader.hpp"
#include "core/redact.hpp"

namespace corvane::speakers {

namespace {

constexpr const char* kLog = "app_lib::audio::diarization::resources";
constexpr float kAhcThreshold = 0.65f;

// These names serve both as paths under the model folder and as the names manifest.json must list.
// A renamed model therefore has to change here and in the shipped manifest together.
constexpr const char* kSegmentationFile = "segmentation-3.0-fp16.onnx";
constexpr const char* kEmbeddingFile = "wespeaker-resnet34-LM.onnx";
constexpr const char* kPldaFile = "plda.npz";
constexpr const char* kXvecFile = "xvec_transform.npz";
constexpr const char* kBackboneFile = "wespeaker-backbone.onnx";
constexpr const char* kFcFile = "wespeaker-fc.npz";

using json = nlohmann::ordered_json;

// Problems with a field leave as exceptions; parse_diarization_manifest catches them and turns
// them into an Invalid error. The name is taken as it stands here, so code that builds a path from
// it has to call is_bare_name first.
BundledDiarizationFile read_file_entry(const json& v) {
  rec::ObjectReader r(v, "BundledDiarizationFile", {"name", "size_bytes", "sha256"});
  BundledDiarizationFile f;
  f.name = r.req("name", rec::read_string);
  f.size_bytes = r.req("size_bytes", [](const json& x) { return rec::read_uint(x, UINT64_MAX, "u64"); });
  f.sha256 = r.req("sha256", rec::read_string);
  return f;
}

// The result is a plain failure whatever kind the cause had; only the cause's text survives.
// Callers that need to tell kinds apart must look before wrapping.
Error with_cause(std::string what, const std::string& cause) { return Error::failed(what + ": " + cause); }

// A listed name must stay inside the folder it is listed for.
bool is_bare_name(const std::string& name) {
  // A slash anywhere is refused, so "../x.onnx" and "sub/x.onnx" both fail while "x.onnx" passes.
  // The NUL test matters because a JSON string may hold one, and c_str() would then cut the name
  // short for the system calls.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// ---- file digests, remembered while a file stays the same ----

struct Stamp {
  // All four fields must match for a remembered digest to count. Inode and device catch a file
  // replaced by another of the same size and time.
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t inode = 0, device = 0;
  bool operator==(const Stamp&) const = default;
};

// stat follows links, so a link to a regular file gets its target's stamp. A folder, a device or a
// path that cannot be examined gives none.
std::optional<Stamp> stamp_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Seconds are widened to 64 bits before the multiplication, then the nanoseconds are added: 5 s
  // and 20 ns become 5,000,000,020.
  return Stamp{static_cast<std::uint64_t>(st.st_size),
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
               static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_dev)};
}

// The SHA-256 of a file read in pieces (models are tens of megabytes).
Result<std::string> hash_file(const fs::path& p) {
  // The deleter closes the file on every return path, and a null pointer from a failed open is not
  // passed to fclose. The "e" in the mode keeps the descriptor from leaking into programs started
  // by exec.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(p.c_str(), "rbe"), &std::fclose);
  if (!in) return Error::io("cannot open " + p.string() + ": " + std::strerror(errno));
  Digest digest;
  std::vector<char> buf(1 << 20);
  for (;;) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), in.get());
    if (n > 0) digest.update(buf.data(), n);
    // A short read means the end or an error, and ferror below tells which. With the 1 MiB buffer,
    // a file of 2,500,000 bytes gives two full reads of 1,048,576 and one of 402,848, which ends
    // the loop. A file of exactly 1 MiB needs a second read that returns 0.
    if (n < buf.size()) break;
  }
  if (std::ferror(in.get())) return Error::io("cannot read " + p.string());
  return digest.finish_hex();
}

// Maps a path to the stamp and digest last seen there. Entries are replaced but not removed, so
// the map grows with the number of distinct paths asked for, which here are the files a manifest
// lists.
class DigestMemory {
 public:
  // The digest of `p` as it is now, read again only when its stamp changed.
  Result<std::string> of(const fs::path& p) {
    // The stamp is taken before the read so that it can be compared with one taken afterwards.
    // Taking it only afterwards could tie the digest of old bytes to the stamp of a new file.
    auto before = stamp_of(p);
    if (!before) return Error::not_found("no file " + p.string());
    {
      std::lock_guard lk(mu_);
      auto it = known_.find(p.string());
      if (it != known_.end() && it->second.first == *before) return it->second.second;
    }
    // The lock is not held while hashing, so a long read does not block lookups of other files.
    // Two threads may therefore hash the same file at once, and the later one overwrites the
    // entry.
    CORVANE_TRY(hex, hash_file(p));
    // A file replaced while it was read is not remembered.
    if (auto after = stamp_of(p); after && *after == *before) {
      std::lock_guard lk(mu_);
      known_[p.string()] = {*before, hex};
    }
    return hex;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<Stamp, std::string>> known_;  // guarded by mu_
};

// One instance for the process, built on first use; the language makes that first construction
// thread-safe.
DigestMemory& digests() {
  static DigestMemory memory;
  return memory;
}

// Whether the installed copy already matches `shipped` (sizes and digests).
Result<bool> up_to_date(const fs::path& install_dir, const BundledDiarizationManifest& shipped) {
  const fs::path installed_manifest = install_dir / kManifestFile;
  std::error_code ec;
  // There are three outcomes: false asks for a reinstall, true ends the refresh early, and an
  // error ends it as failed. A missing manifest is false, but one that is present and cannot be
  // read or parsed is an error.
  if (!fs::exists(installed_manifest, ec)) return false;
  auto text = read_file(installed_manifest);
  if (!text)
    return with_cause("Failed to read installed diarization manifest " + installed_manifest.string(),
                      text.error().message);
  auto installed = parse_diarization_manifest(*text);
  if (!installed) return with_cause("Installed diarization manifest is invalid JSON", installed.error().message);
  // Compares the version and the file list in order, so the same files listed in another order
  // also count as a difference. Formatting of the JSON does not matter, since both sides are
  // parsed.
  if (!(*installed == shipped)) return false;
  // Sizes of all files are compared before any digest, so a truncated file is found without
  // hashing the large ones.
  for (const auto& f : shipped.files) {
    const fs::path p = install_dir / f.name;
    if (!fs::exists(p, ec)) return false;
    const auto size = fs::file_size(p, ec);
    if (ec) return with_cause("Failed to read installed diarization file metadata " + p.string(), ec.message());
    if (size != f.size_bytes) return false;
  }
  // Sizes alone do not show a damaged or altered model: the digests are
  // checked too (read once per process while the files stay the same).
  for (const auto& f : shipped.files) {
    auto hex = digests().of(install_dir / f.name);
    // A file that cannot be hashed is treated like a wrong one: false is returned and the refresh
    // goes on to replace it.
    if (!hex || *hex != f.sha256) {
      CV_WARN(kLog, "installed diarization file {} does not match its manifest digest; reinstalling", f.name);
      return false;
    }
  }
  return true;
}

// A folder removed when dropped, unless kept.
struct ScratchFolder {
  // Holds the new set while it is built and, after a successful swap, the replaced set at the same
  // path. Either way the destructor deletes what is there, which is how both a failed refresh and
  // a finished one clean up.
  fs::path path;
  ~ScratchFolder() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Used both to make scratch folders and to find leftover ones, so the two must keep sharing this
// constant. Anything beside the installed folder whose name starts this way is deleted by the next
// refresh that has work to do.
constexpr const char* kRefreshPrefix = ".diarization-refresh-";

// Folders a refresh cut short (a crash between making and swapping).
void remove_stale_refreshes(const fs::path& parent) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    // rfind with position 0 can only match at the start, so this is a "starts with" test.
    if (it->path().filename().string().rfind(kRefreshPrefix, 0) != 0) continue;
    // A separate error code keeps a folder that cannot be removed from ending the loop, whose
    // condition watches ec.
    std::error_code rm;
    fs::remove_all(it->path(), rm);
  }
}

// Puts `fresh` where `installed` is, in one step where the file system
// allows it; what was installed is left at `fresh`'s path for removal.
Status swap_folders(const fs::path& fresh, const fs::path& installed) {
  std::error_code ec;
  // With nothing installed there is nothing to exchange, and RENAME_EXCHANGE needs both paths to
  // exist, so a plain rename does the job.
  if (!fs::exists(installed, ec)) {
    if (::rename(fresh.c_str(), installed.c_str()) != 0)
      return Error::io("cannot move " + fresh.string() + " to " + installed.string() + ": " + std::strerror(errno));
    return ok_status();
  }
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) return ok_status();
  // Only these two codes are taken to mean that the exchange is not supported. Any other failure
  // is returned with both folders still where they were.
  if (errno != EINVAL && errno != ENOSYS)
    return Error::io("cannot swap " + fresh.string() + " with " + installed.string() + ": " + std::strerror(errno));
  // No exchange on this file system: two renames, the old folder first
  // moved aside and put back should the second fail.
  const fs::path aside = fresh.string() + ".old";
  if (::rename(installed.c_str(), aside.c_str()) != 0)
    return Error::io("cannot move " + installed.string() + " aside: " + std::strerror(errno));
  if (::rename(fresh.c_str(), installed.c_str()) != 0) {
    // Saved at once, because the rename that puts the old folder back may overwrite errno before
    // the message is built.
    const int err = errno;
    (void)::rename(aside.c_str(), installed.c_str());
    return Error::io("cannot move " + fresh.string() + " to " + installed.string() + ": " + std::strerror(err));
  }
  (void)::rename(aside.c_str(), fresh.c_str());
  return ok_status();
}

// Flushes the directory entry itself, so that the swap survives a power loss. This is best effort:
// a folder that cannot be opened or synced is passed over, since the new set is already in place.
void sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// The last separator is " and ", the earlier ones are commas. For three names, i = 1 adds ", " and
// i = 2 adds " and ", giving "a, b and c". One name comes back alone and an empty list gives an
// empty string.
std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// is_models_status_message recognises the check's sentences by these two openings, so messages
// must be built from the constants and not retyped.
constexpr const char* kNeedsPrefix = "Speaker identification needs its model files in ";
constexpr const char* kCannotUsePrefix = "Speaker identification cannot use the model files in ";

// Takes the status by value, so callers move theirs in and return the result directly. The folder
// must already be set, because the sentence names it.
ModelsStatus invalid(ModelsStatus s, const std::string& why) {
  s.state = ModelsStatus::State::Invalid;
  s.message = kCannotUsePrefix + s.folder.string() + ": " + why + ".";
  return s;
}

}  // namespace

Result<ModelPaths> diarization_model_paths(const fs::path& app_data_dir) {
  const fs::path dir = app_data_dir / kModelsSubdir;
  ModelPaths p{dir / kSegmentationFile, dir / kEmbeddingFile, dir / kPldaFile,
               dir / kXvecFile,         dir / kBackboneFile,  dir / kFcFile};
  // The order of this list decides which file the error names when several are missing. Only
  // presence is tested here; contents are the business of check_installed_models.
  for (const fs::path* f : {&p.segmentation, &p.embedding, &p.plda, &p.xvec, &p.backbone, &p.fc}) {
    std::error_code ec;
    if (!fs::is_regular_file(*f, ec))
      return Error::not_found("missing diarization model file '" + f->filename().string() + "' in " + dir.string());
  }
  return p;
}

diarize::SegmentorConfig build_segmentor_config(const ModelPaths& paths, std::optional<std::uint64_t> speaker_count) {
  auto config = diarize::SegmentorConfig::make_default();
  // A count of 0 leaves the default in place, while 3, for example, is passed on as 3.
  if (speaker_count && *speaker_count > 0) config.num_speakers = speaker_count;
  // Only the backbone and fc paths go into the configuration; the other four stay in ModelPaths
  // for whoever holds it.
  config.backbone_model = paths.backbone;
  config.fc_weights = paths.fc;
  config.ahc_threshold = kAhcThreshold;
  return config;
}

Result<BundledDiarizationManifest> parse_diarization_manifest(std::string_view text) {
  try {
    return rec::read_text(text, [](const json& v) {
      rec::ObjectReader r(v, "BundledDiarizationManifest", {"version", "files"});
      BundledDiarizationManifest m;
      // The reader is given UINT32_MAX as its limit, so the narrowing cast does not change the
      // value.
      m.version =
          static_cast<std::uint32_t>(r.req("version", [](const json& x) { return rec::read_uint(x, UINT32_MAX, "u32"); }));
      const json& files = r.need("files");
      if (!files.is_array()) rec::fail_type(files, "a sequence");
      for (const auto& f : files) m.files.push_back(read_file_entry(f));
      return m;
    });
  } catch (const RecordError& e) {
    return Error::invalid(e.what());
  } catch (const json::exception& e) {
    return Error::invalid(e.what());
  }
}

// The keys must match those parse_diarization_manifest reads, because the written text is parsed
// again by the next up_to_date or check. The ordered JSON type keeps them in the order they are
// set here.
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
  // Made before the comparison so that the later steps can count on it: its entries are listed,
  // its permissions copied, and it is one side of the swap. On a first install it is simply empty.
  fs::create_directories(install_dir, ec);
  if (ec) return with_cause("Failed to create diarization install directory " + install_dir.string(), ec.message());
  for (const auto& f : manifest.files)
    if (!is_bare_name(f.name)) return Error::invalid("Bundled diarization manifest names an invalid file '" + f.name + "'");
  // Runs after the names were checked, since it joins each of them to install_dir.
  CORVANE_TRY(current, up_to_date(install_dir, manifest));
  if (current) return ok_status();

  CV_INFO(kLog, "Refreshing bundled diarization resources in {}", redact_path_for_log(install_dir));
  // The new set is made whole beside the installed one; only a complete,
  // verified set replaces it.
  const fs::path parent = install_dir.parent_path();
  // This would also delete a scratch folder another refresh is still filling.
  // install_bundled_diarization_models prevents that within the process with its lock; a direct
  // caller has to see to it itself.
  remove_stale_refreshes(parent);
  // The scratch folder sits beside the installed one so that both are normally on one file system,
  // which rename and hard links require. mkdtemp replaces the six X characters in place, so tmpl
  // holds the real name afterwards.
  std::string tmpl = (parent / kRefreshPrefix).string() + "XXXXXX";
  if (!::mkdtemp(tmpl.data()))
    return with_cause("Failed to create diarization install directory " + tmpl, std::strerror(errno));
  ScratchFolder fresh{tmpl};
  for (const auto& f : manifest.files) {
    const fs::path src = source_dir / f.name;
    // The whole file is held in memory, so the bytes whose size and digest are checked are exactly
    // the bytes written. Reading it a second time for the copy would lose that.
    auto bytes = read_file(src);
    if (!bytes) return with_cause("Failed to read bundled diarization resource " + src.string(), bytes.error().message);
    if (bytes->size() != f.size_bytes)
      return Error::failed("Bundled diarization resource '" + f.name + "' has size " + std::to_string(bytes->size()) +
                           ", expected " + std::to_string(f.size_bytes));
    if (sha256_hex(*bytes) != f.sha256)
      return Error::failed("Bundled diarization resource '" + f.name + "' failed SHA-256 validation");
    AtomicWriteOptions opts;
    opts.temp_name = "." + f.name + ".tmp";
    if (auto w = write_file_atomically(fresh.path / f.name, *bytes, opts); !w)
      return with_cause("Failed to write diarization file " + (install_dir / f.name).string(), w.error().message);
  }
  // Files the manifest does not list stay with the folder (a link, else a copy).
  std::set<std::string> listed{kManifestFile};
  for (const auto& f : manifest.files) listed.insert(f.name);
  for (fs::directory_iterator it(install_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (listed.count(name) || !it->is_regular_file()) continue;
    // A hard link costs no copy, and the data outlives the removal of the old folder because the
    // new name still refers to it. The copy below covers file systems that refuse the link.
    if (::link(it->path().c_str(), (fresh.path / name).c_str()) == 0) continue;
    std::error_code copy;
    fs::copy_file(it->path(), fresh.path / name, copy);
    if (copy) return with_cause("Failed to write diarization file " + (install_dir / name).string(), copy.message());
  }
  if (ec) return with_cause("Failed to read diarization install directory " + install_dir.string(), ec.message());
  AtomicWriteOptions opts;
  opts.temp_name = kManifestTemp;
  if (auto w = write_file_atomically(fresh.path / kManifestFile, serialize_diarization_manifest(manifest), opts); !w)
    return with_cause("Failed to write diarization file " + (install_dir / kManifestFile).string(), w.error().message);
  // The folder's own permissions follow the installed one's (mkdtemp makes 0700).
  if (auto perms = fs::status(install_dir, ec).permissions(); !ec) fs::permissions(fresh.path, perms, ec);
  // Up to here the installed files have only been read or linked. After a successful swap
  // fresh.path names the old set, which goes away when fresh leaves scope.
  CORVANE_CHECK(swap_folders(fresh.path, install_dir));
  sync_folder(parent);
  return ok_status();
}

Status install_bundled_diarization_models(const fs::path& app_data_dir, const std::vector<fs::path>& shipped_dirs) {
  static std::mutex install_lock;
  // Held through the whole refresh, hashing and copying included, so a second caller waits and
  // then usually finds the set up to date.
  std::lock_guard lk(install_lock);
  // An empty path would make the model folder relative to the working directory, so it is refused.
  if (app_data_dir.empty()) return Error::unavailable("Failed to resolve app data directory");
  std::optional<fs::path> manifest_path;
  // The first folder with a manifest settles the choice: if that manifest or its files turn out
  // bad, the later folders are not tried.
  for (const auto& d : shipped_dirs) {
    std::error_code ec;
    if (fs::exists(d / kManifestFile, ec)) {
      manifest_path = d / kManifestFile;
      break;
    }
  }
  if (!manifest_path) return Error::not_found(kNoShippedModels);
  auto text = read_file(*manifest_path);
  if (!text)
    return with_cause("Failed to read bundled diarization manifest " + manifest_path->string(), text.error().message);
  auto manifest = parse_diarization_manifest(*text);
  if (!manifest) return with_cause("Bundled diarization manifest is invalid JSON", manifest.error().message);
  return refresh_diarization_resources(manifest_path->parent_path(), app_data_dir / kModelsSubdir, *manifest);
}

// Returns nothing, so a failed install is logged and does not stop the start of the program.
void install_models_at_startup(const fs::path& app_data_dir, const std::vector<fs::path>& shipped_dirs) {
  auto r = install_bundled_diarization_models(app_data_dir, shipped_dirs);
  if (r) return;
  // The case is told apart by its exact text, so install_bundled_diarization_models must return
  // this message without a wrapper around it.
  if (r.error().message != kNoShippedModels) {
    CV_ERROR(kLog, "diarization model install failed (diarization unavailable until fixed): {}", r.error().message);
    return;
  }
  // No models ship with this build: a normal state. Say where they go,
  // unless someone already put a usable set there.
  const auto status = check_installed_models(app_data_dir);
  if (status.ready()) {
    CV_INFO(kLog, "no speaker models ship with this build; using the set installed in {}",
            redact_path_for_log(status.folder));
    return;
  }
  // The list drops its last entry because the sentence names manifest.json itself.
  CV_INFO(kLog,
          "no speaker models ship with this build; speaker identification stays off until {} and manifest.json are "
          "put in {}",
          join_names({required_model_files().begin(), required_model_files().end() - 1}),
          redact_path_for_log(status.folder));
}

const std::vector<std::string>& required_model_files() {
  // manifest.json has to stay last: callers use end() - 1 to get the six models alone. The list is
  // built once, so the returned reference stays valid while the program runs.
  static const std::vector<std::string> names = {kSegmentationFile, kEmbeddingFile, kPldaFile, kXvecFile,
                                                 kBackboneFile,     kFcFile,        kManifestFile};
  return names;
}

// Goes from cheap to costly: presence, then the manifest, then sizes and digests. All missing
// files are collected for one message, whereas the later stages stop at the first problem.
ModelsStatus check_installed_models(const fs::path& app_data_dir) {
  ModelsStatus s;
  s.folder = app_data_dir / kModelsSubdir;
  for (const auto& name : required_model_files()) {
    std::error_code ec;
    if (!fs::is_regular_file(s.folder / name, ec)) s.missing.push_back(name);
  }
  if (!s.missing.empty()) {
    s.state = ModelsStatus::State::Missing;
    const auto& all = required_model_files();
    s.message = kNeedsPrefix + s.folder.string() + ": " + join_names({all.begin(), all.end() - 1}) +
                ", with a manifest.json that lists their sizes and SHA-256 digests (missing: " +
                join_names(s.missing) + ").";
    return s;
  }
  auto text = read_file(s.folder / kManifestFile);
  if (!text) return invalid(std::move(s), "manifest.json cannot be read (" + text.error().message + ")");
  auto manifest = parse_diarization_manifest(*text);
  if (!manifest) return invalid(std::move(s), "manifest.json is not valid (" + manifest.error().message + ")");
  // The loop after this one checks only what the manifest lists, so a model left out of it would
  // otherwise pass without its size or digest being looked at.
  for (const auto& name : required_model_files()) {
    if (name == kManifestFile) continue;
    const bool listed = std::any_of(manifest->files.begin(), manifest->files.end(),
                                    [&](const BundledDiarizationFile& f) { return f.name == name; });
    if (!listed) return invalid(std::move(s), "manifest.json does not list " + name);
  }
  // Covers extra files as well: a listed file that is not one of the six models must still be
  // present and match, or the set is Invalid.
  for (const auto& f : manifest->files) {
    if (!is_bare_name(f.name)) return invalid(std::move(s), "manifest.json lists an invalid file name '" + f.name + "'");
    const fs::path p = s.folder / f.name;
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    if (ec) return invalid(std::move(s), f.name + " cannot be read (" + ec.message() + ")");
    if (size != f.size_bytes)
      return invalid(std::move(s), f.name + " has " + std::to_string(size) + " bytes where manifest.json lists " +
                                       std::to_string(f.size_bytes));
    auto hex = digests().of(p);
    if (!hex) return invalid(std::move(s), f.name + " cannot be read (" + hex.error().message + ")");
    if (*hex != f.sha256) return invalid(std::move(s), f.name + " does not match its SHA-256 digest in manifest.json");
  }
  s.state = ModelsStatus::State::Ready;
  return s;
}

// Presence is tested again when the paths are built, so a file removed just after the check still
// gives an error and not a path to nothing.
Result<ModelPaths> verified_model_paths(const fs::path& app_data_dir) {
  const auto status = check_installed_models(app_data_dir);
  if (status.state == ModelsStatus::State::Missing) return Error::not_found(status.message);
  if (status.state == ModelsStatus::State::Invalid) return Error::invalid(status.message);
  return diarization_model_paths(app_data_dir);
}

bool is_models_status_message(std::string_view text) {
  // Matches only at the start of the text, so a sentence already wrapped in another message is not
  // recognised.
  return text.rfind(kNeedsPrefix, 0) == 0 || text.rfind(kCannotUsePrefix, 0) == 0;
}

std::vector<fs::path> default_shipped_model_dirs() {
  std::vector<fs::path> out;
  std::error_code ec;
  // The link gives the program's real location whatever the working directory is. If it cannot be
  // read the list is empty, which the install reports as no shipped models.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return out;
  // Drops the file name and its folder: /opt/app/bin/prog gives /opt/app, and the first candidate
  // becomes /opt/app/share/corvane-pro/resources/models/diarization. The folders are not tested
  // for existence here.
  const fs::path prefix = exe.parent_path().parent_path();
  out.push_back(prefix / "share/corvane-pro/resources" / kModelsSubdir);
  out.push_back(prefix / "resources" / kModelsSubdir);
  return out;
}

}  // namespace corvane::speakers
