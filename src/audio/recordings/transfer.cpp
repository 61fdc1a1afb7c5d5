// Moving, copying or backing up the whole recordings folder: manifest,
// staging with content hashes, prune and verification, rename-only commit,
// read-back, preference switch, source removal and the launch clean-up.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "audio/recordings/recordings.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/process_flags.hpp"
#include "core/redact.hpp"
#include "database/text.hpp"

namespace corvane::recordings {

namespace {
constexpr const char* kLog = "app_lib::audio::recordings_transfer";
constexpr const char* kCleanupLog = "app_lib::audio::recordings_transfer::cleanup";
using json = nlohmann::json;
constexpr std::size_t kBlock = 65536;

std::mutex& fault_mu() {
  static std::mutex m;
  return m;
}
std::function<bool(TransferFault)>& fault_hook() {
  static std::function<bool(TransferFault)> h;
  return h;
}
bool fault(TransferFault f) {
  std::lock_guard<std::mutex> g(fault_mu());
  return fault_hook() && fault_hook()(f);
}

std::atomic<std::uint64_t> g_aside_counter{0};

bool is_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void fsync_path(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Reads a file to its end, hashing it; returns bytes read or an error.
std::optional<std::uint64_t> hash_file(const fs::path& p, std::string& hex, std::error_code& ec) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    ec = std::error_code(errno ? errno : EIO, std::generic_category());
    return std::nullopt;
  }
  Digest h;
  std::array<char, kBlock> buf{};
  std::uint64_t total = 0;
  while (in) {
    in.read(buf.data(), buf.size());
    auto n = in.gcount();
    if (n > 0) {
      h.update(buf.data(), static_cast<std::size_t>(n));
      total += static_cast<std::uint64_t>(n);
    }
  }
  if (in.bad()) {
    ec = std::make_error_code(std::errc::io_error);
    return std::nullopt;
  }
  hex = h.finish_hex();
  return total;
}

TransferError terr(TransferErrorKind k, std::string text, fs::path p = {}) { return {k, std::move(text), std::move(p)}; }
TransferError io_err(const std::string& what) { return terr(TransferErrorKind::Io, "transfer I/O error: " + what); }
TransferError verify_err(const std::string& what) {
  return terr(TransferErrorKind::VerificationFailed, "staged tree failed verification: " + what);
}
TransferError injected() { return io_err("transfer interrupted (injected fault)"); }

bool destination_occupied(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return it != fs::directory_iterator();
}

std::optional<std::string> write_intent_marker(const fs::path& staging, const fs::path& final_dir) {
  auto marker = staging / kIntentMarker;
  std::error_code ec;
  fs::remove(marker, ec);
  if (ec) return ec.message();
  std::string content = json{{"target_root", final_dir.string()},
                             {"written_by", "recordings_transfer::stage_and_commit"}}
                            .dump();
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::error_code(errno, std::generic_category()).message();
  auto n = ::write(fd, content.data(), content.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(content.size())) return "short write of the intent marker";
  return std::nullopt;
}

// Removes the marker; absence is fine.
std::optional<std::string> remove_intent_marker(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir / kIntentMarker, ec);
  if (ec) return "transfer I/O error: " + ec.message();
  return std::nullopt;
}

// Copies `src` to `tmp`, hashing the bytes as they pass.
std::optional<std::string> copy_hashed(const fs::path& src, const fs::path& tmp, std::string& hex) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::error_code(errno, std::generic_category()).message();
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    auto m = std::error_code(errno, std::generic_category()).message();
    ::close(in);
    return m;
  }
  Digest h;
  std::array<char, kBlock> buf{};
  std::optional<std::string> err;
  while (true) {
    auto n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = std::error_code(errno, std::generic_category()).message();
      break;
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(n));
    ssize_t off = 0;
    while (off < n) {
      auto w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = std::error_code(errno, std::generic_category()).message();
        break;
      }
      off += w;
    }
    if (err) break;
  }
  (void)::fsync(out);  // a failed flush never fails the copy
  ::close(out);
  ::close(in);
  if (!err) hex = h.finish_hex();
  return err;
}

std::optional<std::string> copy_into_staging(const fs::path& src_root, const fs::path& staging,
                                             const TransferManifest& m, std::vector<std::string>& hashes,
                                             const ProgressSink& sink, bool& stopped) {
  std::uint64_t done = 0;
  auto add = [&](std::uint64_t n) { done = done > UINT64_MAX - n ? UINT64_MAX : done + n; };
  std::error_code ec;
  auto canon_staging = fs::canonical(staging, ec);
  if (ec) return ec.message();
  bool first = true;
  for (std::size_t i = 0; i < m.entries.size(); ++i) {
    const auto& e = m.entries[i];
    auto src = src_root / e.relative_path;
    auto dst = staging / e.relative_path;
    std::error_code e1;
    auto st = fs::symlink_status(dst, e1);
    if (!e1 && fs::is_regular_file(st) && fs::file_size(dst, e1) == e.size && !e1) {
      // Reuse a staged file only when its content equals the source's.
      std::string hs, hd;
      std::error_code es, ed;
      if (hash_file(src, hs, es) && hash_file(dst, hd, ed) && hs == hd) {
        hashes[i] = hs;
        add(e.size);
        if (sink) sink(done, m.total_bytes);
        continue;
      }
    }
    auto parent = dst.parent_path();
    fs::create_directories(parent, ec);
    if (ec) return ec.message();
    auto canon_parent = fs::canonical(parent, ec);
    if (ec) return ec.message();
    if (!path_inside(canon_parent, canon_staging))
      return "staging path escapes the staging root (symlinked directory?): " + parent.string();
    auto tmp = dst;
    tmp += kTmpSuffix;
    fs::remove(tmp, ec);
    if (ec) return ec.message();
    if (fs::is_directory(fs::symlink_status(dst, e1))) {
      fs::remove_all(dst, ec);
      if (ec) return ec.message();
    }
    std::string hex;
    if (auto err = copy_hashed(src, tmp, hex)) return *err;
    fs::rename(tmp, dst, ec);
    if (ec) return ec.message();
    hashes[i] = hex;
    add(e.size);
    if (sink) sink(done, m.total_bytes);
    if (first && fault(TransferFault::AfterFirstFile)) {
      stopped = true;
      return "interrupted";
    }
    first = false;
  }
  return std::nullopt;
}

std::optional<std::string> prune_staging(const fs::path& staging, const TransferManifest& m) {
  if (is_link(staging)) return "staging root is a symlink; refusing to prune: " + staging.string();
  std::set<std::string> keep;
  for (const auto& e : m.entries) keep.insert(e.relative_path.lexically_normal().string());
  std::vector<fs::path> stack{staging}, dirs;
  while (!stack.empty()) {
    auto dir = stack.back();
    stack.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      auto st = it->symlink_status(ec);
      if (ec) return ec.message();
      if (fs::is_symlink(st)) continue;
      if (fs::is_directory(st)) {
        stack.push_back(it->path());
        dirs.push_back(it->path());
        continue;
      }
      if (is_transfer_bookkeeping_name(it->path().filename().string())) continue;
      auto rel = it->path().lexically_relative(staging).lexically_normal().string();
      if (!keep.count(rel)) {
        fs::remove(it->path(), ec);
        if (ec) return ec.message();
      }
    }
    if (ec) return ec.message();
  }
  std::stable_sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const auto& d : dirs) {
    std::error_code ec;
    fs::remove(d, ec);  // only empty folders go; failures are ignored
  }
  return std::nullopt;
}

std::variant<std::pair<std::uint64_t, std::uint64_t>, std::string> verify_staged_tree(
    const fs::path& staging, const TransferManifest& m, const std::vector<std::string>& hashes) {
  for (const auto& e : m.entries) {
    auto p = staging / e.relative_path;
    auto rel = e.relative_path.string();
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st))
      return "staged file missing: " + rel + " (" + (ec ? ec.message() : std::string("No such file or directory")) +
             ")";
    if (!fs::is_regular_file(st)) return "staged path is not a file: " + rel;
    auto size = fs::file_size(p, ec);
    if (size != e.size)
      return "staged size mismatch for " + rel + ": expected " + std::to_string(e.size) + ", got " +
             std::to_string(size);
    fsync_path(p);
  }
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < m.entries.size(); ++i) {
    const auto& e = m.entries[i];
    auto p = staging / e.relative_path;
    auto rel = e.relative_path.string();
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    if (ec) return "staged file missing: " + rel + " (" + ec.message() + ")";
    if (size != e.size)
      return "staged size mismatch for " + rel + ": expected " + std::to_string(e.size) + ", got " +
             std::to_string(size);
    std::string hex;
    if (!hash_file(p, hex, ec)) return "read-back failed for " + rel + ": " + ec.message();
    if (hashes[i].empty() || hex != hashes[i]) return "staged content mismatch for " + rel + ": the copy differs from the source";
    bytes += size;
  }
  std::uint64_t count = 0;
  std::vector<fs::path> stack{staging};
  while (!stack.empty()) {
    auto dir = stack.back();
    stack.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      auto st = it->symlink_status(ec);
      if (ec) break;
      if (fs::is_symlink(st)) continue;
      if (fs::is_directory(st)) {
        stack.push_back(it->path());
        continue;
      }
      if (!is_transfer_bookkeeping_name(it->path().filename().string())) ++count;
    }
    if (ec) return "failed to walk staging for count: " + ec.message();
  }
  if (count != m.file_count)
    return "staged file count mismatch: expected " + std::to_string(m.file_count) + ", got " + std::to_string(count);
  return std::make_pair(count, bytes);
}

// Every committed file read to its end and compared by content with its
// source file before the source may go.
std::optional<std::string> read_back_verify(const fs::path& final_dir, const fs::path& source,
                                            const TransferManifest& m) {
  for (const auto& e : m.entries) {
    auto rel = e.relative_path.string();
    std::string hf, hs;
    std::error_code ec;
    auto n = hash_file(final_dir / e.relative_path, hf, ec);
    if (!n) return "read-back failed for " + rel + ": " + ec.message();
    if (*n != e.size)
      return "read-back short read for " + rel + ": expected " + std::to_string(e.size) + " bytes, read " +
             std::to_string(*n);
    if (!hash_file(source / e.relative_path, hs, ec)) return "read-back failed for " + rel + ": " + ec.message();
    if (hs != hf) return "read-back content mismatch for " + rel + ": the committed copy differs from the source";
  }
  return std::nullopt;
}

std::optional<std::string> commit_staging(const fs::path& staging, const fs::path& final_dir) {
  std::error_code ec;
  if (is_link(staging) || !fs::is_directory(fs::status(staging, ec)))
    return "staging directory does not exist: " + staging.string();
  auto parent = final_dir.parent_path();
  if (parent.empty()) parent = final_dir;
  auto same = same_volume(staging, parent);
  if (auto* e = std::get_if<std::error_code>(&same)) return "volume/metadata probe failed: " + e->message();
  if (!std::get<bool>(same))
    return "refusing cross-device commit (never copy at commit): staging " + staging.string() + " and final " +
           final_dir.string() + " are on different volumes";
  struct stat st {};
  if (::lstat(final_dir.c_str(), &st) != 0) {
    fs::rename(staging, final_dir, ec);
    if (ec) return "failed to promote staging into final: " + ec.message() + " (old tree restored: false)";
    return std::nullopt;
  }
  std::string name = final_dir.filename().string();
  if (name.empty()) name = kDefaultFolderName;
  auto aside = parent / (name + ".old-" + std::to_string(::getpid()) + "-" + std::to_string(g_aside_counter++));
  fs::rename(final_dir, aside, ec);
  if (ec) return "failed to park existing final aside: " + ec.message();
  if (fault(TransferFault::AfterPark)) return std::string("interrupted (injected fault)");
  fs::rename(staging, final_dir, ec);
  if (ec) {
    std::error_code e2;
    fs::rename(aside, final_dir, e2);
    return "failed to promote staging into final: " + ec.message() +
           " (old tree restored: " + (e2 ? "false" : "true") + ")";
  }
  std::error_code e3;
  fs::remove_all(aside, e3);
  if (e3)
    CV_DEBUG(kLog, "commit_staging: best-effort aside cleanup failed for {}: {}", redact_path_for_log(aside),
             e3.message());
  return std::nullopt;
}

std::variant<TransferOutcome, TransferError> stage_and_commit(const fs::path& src, const fs::path& dst,
                                                              const std::string& final_name, const ProgressSink& sink) {
  if (is_recording_in_progress())
    return terr(TransferErrorKind::RecordingInProgress, "refusing transfer: a recording is in progress");
  auto man = build_transfer_manifest(src);
  if (auto* e = std::get_if<std::error_code>(&man))
    return terr(TransferErrorKind::SourceUnreadable, "failed to read source tree: " + e->message());
  auto& m = std::get<TransferManifest>(man);
  if (auto c = find_case_collision(m))
    return terr(TransferErrorKind::CaseCollision,
                "source has a case-folding collision that cannot be copied safely: " + c->first.string() + " vs " +
                    c->second.string());
  std::error_code ec;
  auto cs = fs::canonical(src, ec);
  if (ec) return terr(TransferErrorKind::ResolveFailed, "could not resolve src/dst paths: " + ec.message());
  auto cd = fs::canonical(dst, ec);
  if (ec) return terr(TransferErrorKind::ResolveFailed, "could not resolve src/dst paths: " + ec.message());
  auto target = cd / final_name;
  if (path_inside(target, cs))
    return terr(TransferErrorKind::DestinationInsideSource,
                "refusing transfer: destination " + target.string() + " is inside source " + cs.string());
  if (path_inside(cs, target))
    return terr(TransferErrorKind::SourceInsideDestination,
                "refusing transfer: source " + cs.string() + " is inside destination " + target.string());
  std::uint64_t need =
      m.total_bytes > UINT64_MAX - kFreeSpaceMargin ? UINT64_MAX : m.total_bytes + kFreeSpaceMargin;
  if (auto have = available_space_at(dst)) {
    if (*have < need)
      return terr(TransferErrorKind::InsufficientSpace, "insufficient free space at destination: need " +
                                                            std::to_string(need) + " bytes, have " +
                                                            std::to_string(*have));
  } else {
    CV_WARN(kLog, "transfer: could not determine free space at {}; proceeding (need {} bytes)",
            redact_path_for_log(dst), need);
  }
  auto staging = dst / kStagingName;
  auto final_dir = dst / final_name;
  if (is_link(staging)) return io_err("staging root is a symlink; refusing to transfer: " + staging.string());
  fs::create_directories(staging, ec);
  if (ec) return io_err(ec.message());
  if (is_link(staging)) return io_err("staging root is a symlink; refusing to transfer: " + staging.string());
  if (auto e = write_intent_marker(staging, final_dir)) return io_err(*e);
  if (fault(TransferFault::AfterMarker)) return injected();
  std::vector<std::string> hashes(m.entries.size());
  bool stopped = false;
  if (auto e = copy_into_staging(src, staging, m, hashes, sink, stopped)) return stopped ? injected() : io_err(*e);
  if (auto e = prune_staging(staging, m)) return io_err(*e);
  auto v = verify_staged_tree(staging, m, hashes);
  if (auto* e = std::get_if<std::string>(&v)) return verify_err(*e);
  if (fault(TransferFault::BeforeCommit)) return injected();
  if (auto e = commit_staging(staging, final_dir))
    return terr(TransferErrorKind::CommitFailed, "commit failed (source intact): " + *e);
  TransferOutcome out;
  out.final_dir = final_dir;
  out.manifest = std::move(m);
  out.verified_files = std::get<0>(v).first;
  out.verified_bytes = std::get<0>(v).second;
  return out;
}

// The source tree still holds exactly what was transferred.
bool source_unchanged(const fs::path& src, const TransferManifest& m) {
  auto now = build_transfer_manifest(src);
  if (std::holds_alternative<std::error_code>(now)) return false;
  const auto& n = std::get<TransferManifest>(now);
  if (n.file_count != m.file_count) return false;
  for (std::size_t i = 0; i < n.entries.size(); ++i)
    if (n.entries[i].relative_path != m.entries[i].relative_path || n.entries[i].size != m.entries[i].size)
      return false;
  return true;
}

std::optional<fs::path> remove_source_tree(const fs::path& src, const TransferManifest& m) {
  std::string reason;
  if (!source_unchanged(src, m))
    reason = "the source changed after it was copied";
  else if (auto e = delete_recording_folder(src, src, true))
    reason = *e;
  if (reason.empty()) return std::nullopt;
  CV_WARN(kLog,
          "move: source tree {} was not removed ({}); data is safe at the destination, leftover will be reconciled at "
          "launch",
          redact_path_for_log(src), reason);
  return src;
}
}  // namespace

void set_transfer_fault_hook(std::function<bool(TransferFault)> hook) {
  std::lock_guard<std::mutex> g(fault_mu());
  fault_hook() = std::move(hook);
}

std::string sha256_file(const fs::path& path, std::error_code* ec) {
  std::string hex;
  std::error_code e;
  if (!hash_file(path, hex, e)) {
    if (ec) *ec = e;
    return {};
  }
  return hex;
}

bool is_transfer_bookkeeping_name(std::string_view name) {
  if (name == kIntentMarker) return true;
  std::string_view suf = kTmpSuffix;
  return name.size() >= suf.size() && name.substr(name.size() - suf.size()) == suf;
}

std::variant<TransferManifest, std::error_code> build_transfer_manifest(const fs::path& root) {
  TransferManifest m;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    auto dir = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return ec;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return ec;
      auto st = it->symlink_status(ec);
      if (ec) return ec;
      if (fs::is_symlink(st)) {
        CV_WARN(kLog, "manifest: skipping symlink (not copied) {}", redact_for_log(it->path().string()));
        continue;
      }
      if (fs::is_directory(st)) {
        stack.push_back(it->path());
        continue;
      }
      if (is_transfer_bookkeeping_name(it->path().filename().string())) continue;
      struct stat s {};
      if (::lstat(it->path().c_str(), &s) != 0) return std::error_code(errno, std::generic_category());
      m.entries.push_back({it->path().lexically_relative(root), static_cast<std::uint64_t>(s.st_size)});
    }
    if (ec) return ec;
  }
  std::stable_sort(m.entries.begin(), m.entries.end(),
                   [](const ManifestEntry& a, const ManifestEntry& b) { return a.relative_path < b.relative_path; });
  m.file_count = m.entries.size();
  for (const auto& e : m.entries) m.total_bytes += e.size;
  return m;
}

std::optional<std::pair<fs::path, fs::path>> find_case_collision(const TransferManifest& m) {
  std::unordered_map<std::string, fs::path> seen;
  for (const auto& e : m.entries) {
    auto key = database::unicode_lower(e.relative_path.string());
    auto [it, fresh] = seen.emplace(key, e.relative_path);
    if (!fresh) return std::make_pair(it->second, e.relative_path);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> available_space_at(const fs::path& path) {
  std::error_code ec;
  auto c = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  struct statvfs v {};
  if (::statvfs(c.c_str(), &v) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(v.f_bavail) * static_cast<std::uint64_t>(v.f_frsize);
}

std::variant<bool, std::error_code> same_volume(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0) return std::error_code(errno, std::generic_category());
  if (::stat(b.c_str(), &sb) != 0) return std::error_code(errno, std::generic_category());
  return sa.st_dev == sb.st_dev;
}

std::variant<TransferMode, std::string> parse_transfer_mode(std::string_view mode) {
  if (mode == "move") return TransferMode::Move;
  if (mode == "copy") return TransferMode::Copy;
  if (mode == "backup") return TransferMode::Backup;
  return "unknown transfer mode: " + std::string(mode);
}

std::variant<TransferOutcome, TransferError> run_recordings_transfer(TransferMode mode, const fs::path& source,
                                                                     const fs::path& destination, bool overwrite,
                                                                     const std::string& stamp,
                                                                     const PreferencesStore& store,
                                                                     const ProgressSink& sink) {
  std::string final_name = mode == TransferMode::Backup ? std::string(kDefaultFolderName) + "-backup-" + stamp
                                                        : std::string(kDefaultFolderName);
  if (mode != TransferMode::Backup && !overwrite && destination_occupied(destination / final_name))
    return terr(TransferErrorKind::DestinationExists,
                "destination already contains a recordings folder that would be overwritten: " +
                    (destination / final_name).string(),
                destination / final_name);
  auto r = stage_and_commit(source, destination, final_name, sink);
  if (auto* e = std::get_if<TransferError>(&r)) return *e;
  auto out = std::get<TransferOutcome>(std::move(r));
  if (fault(TransferFault::AfterCommit)) return injected();
  if (mode != TransferMode::Move) {
    // The copy is complete and committed: a marker that cannot be removed is
    // only a warning (every later walk skips it).
    if (auto e = remove_intent_marker(out.final_dir))
      CV_WARN(kLog, "{}: could not remove stale intent-marker: {}", debug_text(mode), *e);
    return out;
  }
  if (auto e = read_back_verify(out.final_dir, source, out.manifest)) return verify_err(*e);
  // From the switch on, the old tree is a second copy: it stays on the
  // leftover list until it is gone, so an interruption anywhere after the
  // switch still gets it offered at the next launch.
  store.record_leftover_source(source);
  if (auto e = store.set_recordings_root(out.final_dir)) {
    (void)store.remove_leftover_source(source);
    return terr(TransferErrorKind::PreferenceSwitchFailed, "pref flip failed (source intact, not deleted): " + *e,
                out.final_dir);
  }
  if (fault(TransferFault::AfterPreferenceSwitch)) return injected();
  if (auto e = remove_intent_marker(out.final_dir))
    CV_WARN(kLog, "move: could not remove stale intent-marker: {}", *e);
  if (fault(TransferFault::BeforeSourceRemoval)) return injected();
  out.leftover_source = remove_source_tree(source, out.manifest);
  if (!out.leftover_source) (void)store.remove_leftover_source(source);
  return out;
}

// ---------------------------------------------------------------- launch clean-up

namespace {
enum class Listing { Empty, NonEmpty, Unlistable };
Listing dir_listing_state(const fs::path& p) {
  std::error_code ec;
  fs::directory_iterator it(p, ec);
  if (ec) return Listing::Unlistable;
  return it == fs::directory_iterator() ? Listing::Empty : Listing::NonEmpty;
}

void remove_stray_intent_marker(const fs::path& root) {
  auto marker = root / kIntentMarker;
  std::error_code ec;
  auto st = fs::symlink_status(marker, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st) || fs::is_symlink(st)) return;
  if (fs::remove(marker, ec); ec)
    CV_WARN(kCleanupLog, "launch cleanup: could not remove stray intent-marker ({}); harmless, retries next launch",
            ec.message());
  else
    CV_INFO(kCleanupLog, "launch cleanup: removed stray intent-marker in active recordings root {}",
            redact_for_log(root.string()));
}

void remove_orphan_staging(const fs::path& active, const fs::path& def) {
  std::vector<fs::path> done;
  for (const auto& root : {active, def}) {
    auto parent = root.parent_path();
    if (parent.empty() || path_equal(parent, root)) continue;
    auto staging = parent / kStagingName;
    bool seen = false;
    for (const auto& d : done) seen = seen || path_equal(d, staging);
    if (seen) continue;
    done.push_back(staging);
    std::error_code ec;
    auto st = fs::symlink_status(staging, ec);
    if (ec || !fs::is_directory(st)) continue;  // links are never followed
    fs::remove_all(staging, ec);
    if (ec)
      CV_WARN(kCleanupLog, "launch cleanup: could not remove orphan staging {} ({}); harmless, retries next launch",
              redact_path_for_log(staging), ec.message());
    else
      CV_INFO(kCleanupLog, "launch cleanup: removed orphan staging dir {}", redact_path_for_log(staging));
  }
}

// A folder parked aside by an interrupted commit ("{name}.old-{pid}-{n}")
// beside the active root: put back when the root itself is missing, else
// offered for clean-up like any other second copy.
void recover_parked_folders(const fs::path& active, const std::function<void(const fs::path&)>& offer) {
  auto parent = active.parent_path();
  auto prefix = active.filename().string() + ".old-";
  if (parent.empty() || active.filename().empty()) return;
  std::error_code ec;
  std::vector<fs::path> asides;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0 && fs::is_directory(it->symlink_status(ec))) asides.push_back(it->path());
  }
  std::sort(asides.begin(), asides.end());
  struct stat st {};
  if (asides.size() == 1 && ::lstat(active.c_str(), &st) != 0 && errno == ENOENT) {
    fs::rename(asides[0], active, ec);
    if (!ec) {
      CV_INFO(kCleanupLog, "launch cleanup: restored parked recordings folder {}", redact_path_for_log(active));
      return;
    }
  }
  for (const auto& a : asides)
    if (dir_listing_state(a) == Listing::NonEmpty) offer(a);
}
}  // namespace

void clear_transfer_leftovers(const PreferencesStore& store, const fs::path& active_root,
                              const std::function<void(const fs::path&)>& offer) {
  auto def = default_recordings_root();
  auto offer_logged = [&](const fs::path& p) {
    CV_INFO(kCleanupLog, "launch cleanup: benign double-store at {} offered for cleanup (not auto-deleted)",
            redact_for_log(p.string()));
    offer(p);
  };
  recover_parked_folders(active_root, offer_logged);
  remove_stray_intent_marker(active_root);
  remove_orphan_staging(active_root, def);
  if (!path_equal(active_root, def) && dir_listing_state(def) == Listing::NonEmpty) offer_logged(def);
  std::vector<fs::path> populated, empty;
  for (const auto& p : store.load_leftover_sources()) {
    if (path_equal(p, def) || path_equal(p, active_root)) continue;
    switch (dir_listing_state(p)) {
      case Listing::NonEmpty: populated.push_back(p); break;
      case Listing::Empty: empty.push_back(p); break;
      case Listing::Unlistable: break;
    }
  }
  for (const auto& p : populated) offer_logged(p);
  for (const auto& p : empty)
    if (auto e = store.remove_leftover_source(p))
      CV_WARN(kCleanupLog, "transfer leftover: could not clear leftover source {}: {}", redact_for_log(p.string()),
              *e);
}

}  // namespace corvane::recordings
