// The one writer of metadata.json: per-folder locks, link-free I/O through
// the opened folder, atomic commits.
#include "audio/persistence/metadata_file.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/records.hpp"
#include "core/redact.hpp"
#include "core/time_format.hpp"

namespace corvane::audio::persistence {

namespace {

using json = nlohmann::ordered_json;

constexpr const char* kLog = "app_lib::audio::metadata_writer";
constexpr int kTombstoneAttempts = 3;
constexpr std::chrono::milliseconds kTombstoneRetryWait{100};
constexpr mode_t kFileMode = 0600;
constexpr std::size_t kReadChunk = 64 * 1024;

// Owns one descriptor. The declared moves rule out copies and leave -1 behind, so a descriptor has
// one owner that closes it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor and then keep its closed number.
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// ---- the per-folder locks ----

using FolderKey = std::pair<dev_t, ino_t>;

// One lock per folder in use; an entry lives while someone holds or waits
// for it.
class FolderLocks {
 public:
  // The count goes up before the wait, so an unlock meanwhile cannot erase the entry that `e`
  // refers to: with one holder and one waiter `users` is 2, and the holder's unlock leaves 1.
  // Entries of other folders may come and go, as a std::map keeps its references valid. A thread
  // that locks a folder it already holds waits forever.
  void lock(const FolderKey& key) {
    std::unique_lock lk(mu_);
    Entry& e = entries_[key];
    ++e.users;
    cv_.wait(lk, [&] { return !e.held; });
    e.held = true;
  }
  // Must pair with an earlier lock() of the same key, as the entry is used without a test that it
  // exists.
  void unlock(const FolderKey& key) {
    {
      std::lock_guard lk(mu_);
      auto it = entries_.find(key);
      it->second.held = false;
      if (--it->second.users == 0) entries_.erase(it);
    }
    // One condition variable serves all folders. Waking a single waiter could pick one of another
    // folder, which would sleep again while the right one stays asleep.
    cv_.notify_all();
  }

 private:
  struct Entry {
    bool held = false;
    int users = 0;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<FolderKey, Entry> entries_;  // guarded by mu_
};

// Shared by the whole process; it does not hold off other processes.
FolderLocks& folder_locks() {
  static FolderLocks locks;
  return locks;
}

class FolderLock {
 public:
  explicit FolderLock(FolderKey key) : key_(key) { folder_locks().lock(key_); }
  ~FolderLock() { folder_locks().unlock(key_); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  FolderKey key_;
};

// ---- opening the meeting folder ----

struct OpenedFolder {
  Fd fd;              // invalid: the folder does not exist
  std::string error;  // set: refused or failed (InvalidInput when `refused`)
  bool refused = false;
};

// The lexical components of `p` (normalised), without a trailing empty one.
std::vector<std::string> parts(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p.lexically_normal()) {
    std::string s = c.string();
    // "/r/m/" and "/r/./m" both come out as "/", "r", "m", so the comparison with the root does
    // not depend on the spelling.
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

// Opens `name` below `dir` as a folder, never following a link.
OpenedFolder open_child(int dir, const std::string& name, const fs::path& shown) {
  OpenedFolder out;
  // O_NOFOLLOW guards only the last component of a path, which is enough here because callers pass
  // a single component at a time.
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    out.fd = Fd(fd);
    return out;
  }
  const int e = errno;
  // A missing folder is no error: `fd` stays invalid and `error` empty, and edit_metadata_file
  // tells the two cases apart by that.
  if (e == ENOENT) return out;
  struct stat st {};
  // A link can show up as either error, and ENOTDIR also stands for a plain file, so the entry
  // itself is looked at. Only a real link is a refusal; a plain file gets the ordinary open error
  // below.
  if (e == ELOOP || e == ENOTDIR) {
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      out.refused = true;
      out.error = shown.string() + ": refusing to write through a symbolic link";
      return out;
    }
  }
  out.error = "open " + shown.string() + ": " + os_error_text(e);
  return out;
}

OpenedFolder open_meeting_folder(const fs::path& folder, const MetadataWriteOptions& options) {
  const fs::path file = folder / kMetadataFile;
  if (options.confine_to) {
    // The names are compared by component first, then the folders are opened one by one. With root
    // /r and folder /r/a/m the lists hold 2 and 4 parts, so "a" is opened below /r and "m" below
    // "a". /r itself fails the size test, and /r2/m fails the comparison.
    auto root = parts(*options.confine_to);
    auto mine = parts(folder);
    bool below = !options.confine_to->empty() && folder.is_absolute() && options.confine_to->is_absolute() &&
                 mine.size() > root.size() && std::equal(root.begin(), root.end(), mine.begin());
    for (std::size_t i = root.size(); below && i < mine.size(); ++i)
      if (mine[i] == "..") below = false;
    if (!below) {
      OpenedFolder out;
      out.refused = true;
      out.error = file.string() + ": not inside " + options.confine_to->string();
      return out;
    }
    OpenedFolder at;
    // The root may itself be reached through a link; the ban on links starts with the components
    // below it.
    int fd = ::open(options.confine_to->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return at;
      at.error = "open " + options.confine_to->string() + ": " + os_error_text(errno);
      return at;
    }
    at.fd = Fd(fd);
    fs::path shown = *options.confine_to;
    for (std::size_t i = root.size(); i < mine.size(); ++i) {
      shown /= mine[i];
      OpenedFolder next = open_child(at.fd.get(), mine[i], shown);
      // An invalid `fd` means missing, refused or failed; each ends the walk and is passed on as
      // it is.
      if (!next.fd) return next;
      // The move closes the parent, which is no longer needed once its child is open.
      at = std::move(next);
    }
    return at;
  }
  auto mine = parts(folder);
  // The last component has to be a name that can be opened within its parent, which an empty path,
  // "/" and ".." do not offer.
  if (mine.empty() || mine.back() == "/" || mine.back() == "..") {
    OpenedFolder out;
    out.error = "open " + folder.string() + ": not a meeting folder";
    return out;
  }
  fs::path parent = folder.lexically_normal();
  // "rec/m/" keeps its trailing slash when normalised, so the first parent_path() only strips that
  // slash and the next one gives "rec". Without this step the parent would come out as "rec/m".
  if (!parent.has_filename()) parent = parent.parent_path();
  parent = parent.parent_path();
  // A bare name such as "m" has no parent part and lies in the working directory.
  if (parent.empty()) parent = ".";
  OpenedFolder out;
  // Links above the meeting folder are followed in this unconfined case; open_child then refuses
  // one at the folder itself.
  int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) {
    if (errno == ENOENT) return out;
    out.error = "open " + parent.string() + ": " + os_error_text(errno);
    return out;
  }
  Fd parent_fd(pfd);
  return open_child(parent_fd.get(), mine.back(), folder);
}

// ---- reading and committing through the folder ----

// The file's text; none when it does not exist.
Result<std::optional<std::string>> read_at(int dir, const fs::path& shown) {
  int fd = ::openat(dir, kMetadataFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return std::optional<std::string>();
    if (e == ELOOP) return Error::invalid(shown.string() + ": refusing to write through a symbolic link");
    return Error::io("read " + shown.string() + ": " + os_error_text(e));
  }
  Fd in(fd);
  struct stat st {};
  if (::fstat(in.get(), &st) == 0 && !S_ISREG(st.st_mode))
    return Error::io("read " + shown.string() + ": not a regular file");
  std::string text;
  char buf[kReadChunk];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::io("read " + shown.string() + ": " + os_error_text(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

// Why the folder open as `dir`, or its metadata.json, takes no change that
// a retry could make: an immutable or append-only attribute, a read-only
// file system. None when nothing says so.
std::optional<std::string> unchangeable(int dir) {
  const auto flags_say = [](int fd, const char* what) -> std::optional<std::string> {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return std::nullopt;  // no such attributes here
    if (flags & FS_IMMUTABLE_FL) return std::string(what) + " is immutable";
    if (flags & FS_APPEND_FL) return std::string(what) + " is append-only";
    return std::nullopt;
  };
  struct statvfs vfs {};
  if (::fstatvfs(dir, &vfs) == 0 && (vfs.f_flag & ST_RDONLY)) return "it is on a read-only file system";
  if (auto why = flags_say(dir, "the folder")) return why;
  // O_NONBLOCK keeps the open from waiting for a writer should the name belong to a FIFO.
  const int file = ::openat(dir, kMetadataFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // Often there is simply no file yet, on a first write. No attribute is known then, and the
  // commit reports what it meets itself.
  if (file < 0) return std::nullopt;
  Fd held(file);
  return flags_say(held.get(), kMetadataFile);
}

// Errors of the system that say the folder refuses the change itself.
bool refuses_change(int e) { return e == EPERM || e == EROFS || e == EACCES; }

// Call with the folder's lock held: the temporary has one fixed name, and the lock keeps two
// writers of this process from using it at once.
Status commit_at(int dir, const fs::path& shown, std::string_view bytes) {
  // As every atomic write: the system's text, after the file it was for.
  // A folder that takes no change says so, as a refusal no retry changes.
  const auto cannot_change = [&](const std::string& why) {
    return Error::invalid("write " + shown.string() + ": " + shown.parent_path().string() + " cannot be changed (" +
                          why + ")");
  };
  auto fail = [&](int e) {
    // The error kind matters to with_tombstone_retry: InvalidInput ends its attempts, while an Io
    // error such as a full disk is tried again.
    if (refuses_change(e)) return cannot_change(os_error_text(e));
    return Error::io("write " + shown.string() + ": " + os_error_text(e));
  };
  // An append-only folder would let the temporary in and never out again.
  if (auto why = unchangeable(dir)) return cannot_change(*why);
  // A commit cut short may have left its temporary behind, and O_EXCL below would fail on it.
  // Finding none is the usual case.
  if (::unlinkat(dir, kMetadataTemp, 0) != 0 && errno != ENOENT) return fail(errno);
  int fd = ::openat(dir, kMetadataTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return fail(errno);
  Fd out(fd);
  auto abandon = [&](int e) {
    // The error number came in by value, so closing and unlinking here cannot change what is
    // reported.
    out = Fd();
    ::unlinkat(dir, kMetadataTemp, 0);
    return fail(e);
  };
  // The mode given to openat() is filtered by the umask; set it exactly.
  if (::fchmod(out.get(), kFileMode) != 0) return abandon(errno);
  std::size_t done = 0;
  // write() may take fewer bytes than offered: if 60 of 100 go out, the next round offers the
  // other 40. An empty text skips the loop and commits an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(out.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno);
    if (n == 0) {
      out = Fd();
      ::unlinkat(dir, kMetadataTemp, 0);
      return Error::io("write " + shown.string() + ": failed to write whole buffer");
    }
    done += static_cast<std::size_t>(n);
  }
  // The bytes must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (::fsync(out.get()) != 0) return abandon(errno);
  // Closed by hand because the destructor would drop the error. release() comes first so that the
  // number, which may be reused at once, is not closed twice.
  if (::close(out.release()) != 0) {
    const int e = errno;
    ::unlinkat(dir, kMetadataTemp, 0);
    return fail(e);
  }
  if (::renameat(dir, kMetadataTemp, dir, kMetadataFile) != 0) {
    const int e = errno;
    ::unlinkat(dir, kMetadataTemp, 0);
    return fail(e);
  }
  ::fsync(dir);
  return ok_status();
}

// Invalid UTF-8 is written as the replacement character instead of throwing, so one bad string
// does not block the write. Other non-ASCII text stays unescaped.
std::string pretty(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace); }

}  // namespace

// `edit` runs while the folder's lock is held, so it must not edit the same folder again, which
// would wait forever. For a missing folder it runs without a lock.
Result<bool> edit_metadata_file(const fs::path& folder, const MetadataEdit& edit, const MetadataWriteOptions& options) {
  const fs::path shown = folder / kMetadataFile;
  OpenedFolder opened = open_meeting_folder(folder, options);
  if (!opened.error.empty()) return opened.refused ? Error::invalid(opened.error) : Error::io(opened.error);
  if (!opened.fd) {
    // No folder: the edit sees no file, and nothing can be created.
    CORVANE_TRY(text, edit(std::nullopt));
    // An edit that wants no file is content with a missing folder; one that returns text gets
    // ENOENT as an Io error.
    if (!text) return false;
    return Error::io("write " + shown.string() + ": " + os_error_text(ENOENT));
  }
  struct stat st {};
  if (::fstat(opened.fd.get(), &st) != 0) return Error::io("open " + folder.string() + ": " + os_error_text(errno));
  // The key is taken from the opened folder, and the same descriptor serves the read and the
  // commit, so a rename of the folder meanwhile cannot split them. `opened` is declared earlier
  // and thus outlives the lock, which keeps the inode from being reused while the key is in use.
  FolderLock lock({st.st_dev, st.st_ino});
  CORVANE_TRY(current, read_at(opened.fd.get(), shown));
  CORVANE_TRY(next, edit(current));
  if (!next) return false;
  CORVANE_CHECK(commit_at(opened.fd.get(), shown, *next));
  return true;
}

Result<bool> update_metadata_checked(const fs::path& folder, const std::function<Status(json&)>& change,
                                     const MetadataWriteOptions& options) {
  const std::string file = (folder / kMetadataFile).string();
  return edit_metadata_file(
      folder,
      [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        if (!current) return std::optional<std::string>();
        json value;
        try {
          value = json::parse(*current);
        } catch (const std::exception& e) {
          return Error::invalid(fmt::format("parse {}: {}", file, e.what()));
        }
        if (!value.is_object()) return Error::invalid(fmt::format("{} is not a JSON object", file));
        CORVANE_CHECK(change(value));
        // Set after `change`, so that a change cannot leave another version in the file.
        value["version"] = kMetadataVersion;
        try {
          return std::optional<std::string>(pretty(with_sorted_keys(value)));  // keys sorted at every level
        } catch (const std::exception& e) {
          return Error::failed(fmt::format("serialize {}: {}", file, e.what()));
        }
      },
      options);
}

Result<bool> update_metadata_in_place(const fs::path& folder, const std::function<void(json&)>& change,
                                      const MetadataWriteOptions& options) {
  return update_metadata_checked(
      folder,
      [&](json& j) -> Status {
        change(j);
        return ok_status();
      },
      options);
}

Result<bool> set_metadata_deleted_at(const fs::path& folder, const std::string& timestamp,
                                     const MetadataWriteOptions& options) {
  return update_metadata_in_place(folder, [&](json& j) { j["deleted_at"] = timestamp; }, options);
}

Result<bool> clear_metadata_deleted_at(const fs::path& folder, const MetadataWriteOptions& options) {
  return update_metadata_in_place(
      folder,
      [](json& j) {
        // Erasing an absent key does nothing, so clearing a folder without a tombstone still
        // rewrites the file and returns true.
        j.erase("deleted_at");
        j.erase(kRemoveFolderKey);
      },
      options);
}

namespace {
Result<bool> with_tombstone_retry(const fs::path& folder, const std::function<Result<bool>()>& write) {
  Error last;
  for (int attempt = 1; attempt <= kTombstoneAttempts; ++attempt) {
    auto r = write();
    // Success includes false, the answer for a folder without metadata.json: that is not a failure
    // and is not retried.
    if (r) return r;
    last = r.error();
    CV_WARN(kLog, "[TOMBSTONE] attempt {}/{} failed for {}: {}", attempt, kTombstoneAttempts,
            redact_path_for_log(folder), redact_for_log(last.message));
    // Refused data (a link, a folder outside the root, no JSON object, a folder
    // that takes no change) stays refused.
    if (last.is(ErrorKind::InvalidInput)) break;
    // No wait follows the last attempt, so three failures sleep 200 ms in all, on the calling
    // thread.
    if (attempt < kTombstoneAttempts) std::this_thread::sleep_for(kTombstoneRetryWait);
  }
  return last;
}
}  // namespace

Result<bool> set_metadata_deleted_at_with_retry(const fs::path& folder, const std::string& timestamp,
                                                const MetadataWriteOptions& options) {
  return with_tombstone_retry(folder, [&] { return set_metadata_deleted_at(folder, timestamp, options); });
}

Result<bool> set_metadata_removal_mark_with_retry(const fs::path& folder, const std::string& timestamp,
                                                  const MetadataWriteOptions& options) {
  return with_tombstone_retry(folder, [&] {
    return update_metadata_in_place(
        folder,
        [&](json& j) {
          // Both keys go out in one commit, so a crash cannot leave one of them without the other.
          j["deleted_at"] = timestamp;
          j[kRemoveFolderKey] = true;
        },
        options);
  });
}

std::string metadata_now() {
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return format_rfc3339_utc(now, "+00:00");
}

}  // namespace corvane::audio::persistence
