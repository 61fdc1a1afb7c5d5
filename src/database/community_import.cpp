// Importing the community edition's meetings: rows from its database, folders
// copied into our recordings folder.
#include "database/community_import.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "core/input_file.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/process_flags.hpp"
#include "core/redact.hpp"
#include "database/finalize.hpp"
#include "database/folder_path.hpp"
#include "database/launch_services.hpp"
#include "database/manager.hpp"
#include "database/text.hpp"

namespace fs = std::filesystem;

namespace corvane::database {

namespace {
// Copies another edition's meetings into this library, and separately its model files.
// import_community_meetings reads the source rows into memory, then takes them one by one: an id
// already present is skipped, otherwise the folder is copied first and the row inserted after, so
// a stored path names a folder that is already there. Folder trouble costs a meeting its path but
// not its row; a database error ends the import. Running it again continues where it stopped,
// since known ids are skipped and identical files are left alone.
constexpr const char* kLog = "app_lib::database::community_meetings_import";
// The model migration logs under the database commands' target.
constexpr const char* kModelsLog = "app_lib::database::commands";
// The meeting folder itself is depth 0, so a folder at depth 32 is still read and one at 33 ends
// the walk with an error.
constexpr int kMaxDepth = 32;

using Err = std::optional<std::string>;

// A file that cannot be opened counts as different. The four-iterator form of std::equal also
// returns false when one file ends before the other.
bool same_content(const fs::path& a, const fs::path& b) {
  InputFile fa(a), fb(b);
  if (!fa || !fb) return false;
  return std::equal(std::istreambuf_iterator<char>(fa), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(fb), std::istreambuf_iterator<char>());
}

// Whether copying `src` into the existing `dst` would mix two different
// meetings: any entry of the same name that differs in kind or content.
std::variant<bool, std::string> destination_conflicts(const fs::path& src, const fs::path& dst, int depth) {
  // The answer has three forms: a text is an error, true means the two folders must not be merged,
  // false means they may be.
  if (depth > kMaxDepth) return fmt::format("directory tree too deep under {}", src.string());
  std::error_code ec;
  if (!fs::is_directory(dst, ec)) return true;
  fs::directory_iterator it(src, ec), end;
  if (ec) return fmt::format("failed to read {}: {}", src.string(), ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return fmt::format("failed to read entry under {}: {}", src.string(), ec.message());
    auto st = it->symlink_status(ec);
    // Links are passed over because copy_meeting_tree does not copy them either, so they cannot
    // clash.
    if (fs::is_symlink(st) || it->path().filename().empty()) continue;
    fs::path t = dst / it->path().filename();
    // A file missing from the destination is no conflict. That lets a folder left half copied by
    // an earlier import be completed instead of being duplicated under a new name.
    if (!fs::exists(fs::symlink_status(t, ec))) continue;
    if (fs::is_directory(st)) {
      if (!fs::is_directory(t, ec)) return true;
      auto sub = destination_conflicts(it->path(), t, depth + 1);
      // Both an error and a found conflict go straight up; only a clean subfolder lets the walk
      // continue.
      if (std::holds_alternative<std::string>(sub) || std::get<bool>(sub)) return sub;
    } else {
      if (!fs::is_regular_file(t, ec)) return true;
      auto a = fs::file_size(it->path(), ec);
      if (ec) return fmt::format("failed to stat {}: {}", it->path().string(), ec.message());
      auto b = fs::file_size(t, ec);
      if (ec) return fmt::format("failed to stat {}: {}", t.string(), ec.message());
      // Sizes are compared first, so contents are read only for files of equal length.
      if (a != b || !same_content(it->path(), t)) return true;
    }
  }
  return false;
}

// Copies `src` over `dst` into a file that is the user's alone from its
// first byte (0600), as every file in the recordings folder is: the copy
// does not take the other edition's permissions.
Err copy_file_owner_only(const fs::path& src, const fs::path& dst) {
  auto failed = [&](int err) {
    return fmt::format("failed to copy {} -> {}: {}", src.string(), dst.string(), std::strerror(err));
  };
  // Closes its descriptor on each return below, including the error paths; a failed open leaves
  // -1, which is not closed.
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
    int get() const { return fd; }
  };
  const Fd in{::open(src.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return failed(errno);
  // O_TRUNC empties a file left from an earlier attempt, and O_NOFOLLOW makes the open fail if the
  // last path component is a link, so nothing is written to a file elsewhere.
  const Fd out{::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (out.fd < 0) return failed(errno);
  // The mode given to open() is filtered by the umask, and a file that was
  // there keeps its own: set it exactly.
  if (::fchmod(out.get(), 0600) != 0) return failed(errno);
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    // A read interrupted by a signal has transferred nothing and is simply repeated; a result of 0
    // is the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    // write() may take less than it was given. If 65536 bytes are offered and 40960 taken, the
    // next call starts at offset 40960 with the remaining 24576.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return failed(errno);
      done += w;
    }
  }
  // Some write errors surface only when data is forced to disk, so success is reported after this.
  // The meeting's row is inserted later still.
  if (::fsync(out.get()) != 0) return failed(errno);
  return std::nullopt;
}

// Returns nothing on success, or the reason for the first failure, which stops the whole tree.
// Files copied up to then remain in place.
Err copy_meeting_tree(const fs::path& src, const fs::path& dst, int depth) {
  if (depth > kMaxDepth) return fmt::format("directory tree too deep under {}", src.string());
  std::error_code ec;
  fs::directory_iterator it(src, ec), end;
  if (ec) return fmt::format("failed to read {}: {}", src.string(), ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return fmt::format("failed to read entry under {}: {}", src.string(), ec.message());
    auto st = it->symlink_status(ec);
    if (fs::is_symlink(st)) {
      CV_WARN(kLog, "community import: skipping symlink (not copied) {}", redact_path_for_log(it->path()));
      continue;
    }
    if (it->path().filename().empty()) continue;
    fs::path t = dst / it->path().filename();
    if (fs::is_directory(st)) {
      if (auto made = create_private_dirs(t); !made)
        return fmt::format("failed to create {}: {}", t.string(), made.error().message);
      if (auto e = copy_meeting_tree(it->path(), t, depth + 1)) return e;
      continue;
    }
    auto tst = fs::symlink_status(t, ec);
    // A regular file of the same size and content is left untouched, which makes a repeated import
    // cheap. Anything else is written again from the start.
    if (fs::exists(tst) && !fs::is_symlink(tst) && !fs::is_directory(tst) &&
        fs::file_size(t, ec) == fs::file_size(it->path(), ec) && same_content(it->path(), t))
      continue;
    // A link in the file's place is replaced, never written through.
    if (fs::is_symlink(tst)) fs::remove(t, ec);
    if (auto e = copy_file_owner_only(it->path(), t)) return e;
  }
  return std::nullopt;
}

// Tries " (2)" to " (999)" and returns the first name not taken, or nothing when all 998 are. A
// dangling link counts as taken.
std::optional<fs::path> free_destination(const fs::path& root, const std::string& name) {
  std::string head = name, tail;
  // If the 17th character from the end is "_", the number goes before that ending:
  // "Weekly_0123456789abcdef" becomes "Weekly (2)_0123456789abcdef". Without it, the number goes
  // at the end. What follows the underscore is not examined.
  if (name.size() > 17 && name[name.size() - 17] == '_') {
    head = name.substr(0, name.size() - 17);
    tail = name.substr(name.size() - 17);
  }
  std::error_code ec;
  for (int n = 2; n <= 999; ++n) {
    fs::path cand = root / fmt::format("{} ({}){}", head, n, tail);
    if (!fs::exists(fs::symlink_status(cand, ec))) return cand;
  }
  return std::nullopt;
}

// Returns the folder-path text to store (relative to `root`), or none.
std::optional<std::string> copy_meeting_folder(const std::optional<std::string>& folder, const fs::path& root,
                                               std::uint64_t& copied) {
  // A result of nothing still lets the caller import the meeting, just without a folder. `copied`
  // is raised only when a folder was really brought over.
  if (!folder || is_blank(*folder)) return std::nullopt;
  // A folder already under the recordings root is kept where it is and stored as a relative path,
  // with nothing copied.
  if (auto rel = relative_to_root(*folder, root)) return rel;
  fs::path src = fs::path(*folder).is_absolute() ? fs::path(*folder) : root / *folder;
  std::error_code ec;
  if (!src.is_absolute() || !fs::is_directory(src, ec)) {
    // The original is gone: store no path rather than one that points into
    // the other edition's files (a later delete would act on them).
    return std::nullopt;
  }
  fs::path dest;
  // What was copied before a failure stays: a later import goes on from it.
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    CV_WARN(kLog,
            "community import: failed to copy meeting folder {} ({}); importing metadata only (no folder_path, to "
            "avoid pointing at the external OSS original)",
            redact_path_for_log(src), redact_for_log(why));
    return std::nullopt;
  };
  std::string name = src.filename().string();
  // Appended to the root, an empty name or "." would give the root itself and ".." its parent, and
  // the meeting's files would be spread there. Note that a path ending in a slash has an empty
  // file name.
  if (name.empty() || name == "." || name == "..") return fail(fmt::format("OSS meeting folder has no name: {}", src.string()));
  dest = root / name;
  // The comparison is needed only when something already has the name. An equal or partly copied
  // folder is reused; a different one sends the copy to a numbered name.
  if (fs::exists(fs::symlink_status(dest, ec))) {
    auto conflict = destination_conflicts(src, dest, 0);
    if (auto* e = std::get_if<std::string>(&conflict)) return fail(*e);
    if (std::get<bool>(conflict)) {
      CV_WARN(kLog,
              "community import: leaf name collision at {} (existing content differs from {}); choosing a "
              "non-colliding destination",
              redact_path_for_log(dest), redact_path_for_log(src));
      auto free = free_destination(root, name);
      if (!free)
        return fail(fmt::format("could not find a non-colliding destination for {} under {}", name, root.string()));
      dest = *free;
    }
  }
  if (auto made = create_private_dirs(dest); !made)
    return fail(fmt::format("failed to create {}: {}", dest.string(), made.error().message));
  if (auto e = copy_meeting_tree(src, dest, 0)) return fail(*e);
  // Reached after the whole tree went through, so a partial copy is not counted. A folder whose
  // files were all present already does count.
  ++copied;
  return dest.filename().string();
}

// One source row held in memory. NULL texts are stored as empty strings, while `folder_path` stays
// unset when the value is NULL or the column does not exist.
struct OssMeeting {
  std::string id, title, created_at, updated_at;
  std::optional<std::string> folder_path;
};

// A time the other edition stored: a date-time text this store reads, or
// epoch seconds or milliseconds (some versions wrote those).
std::optional<TimePoint> parse_imported_time(std::string_view text) {
  // Date-time text is tried first; digits alone are read as an epoch number only if that fails.
  if (auto t = parse_datetime(text)) return t;
  constexpr std::size_t kMaxEpochDigits = 16;
  // Seconds past this mark would lie beyond the year 5000: it is milliseconds.
  constexpr std::uint64_t kEpochMillisFrom = 100'000'000'000;
  if (text.empty() || text.size() > kMaxEpochDigits) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : text) {
    // A sign, a space or a decimal point makes the whole text unreadable; no part of it is used.
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  using namespace std::chrono;
  // 1700000000 is below the mark and read as seconds; 1700000000000 is above it and read as
  // milliseconds. Both give the same instant.
  auto since_epoch = v >= kEpochMillisFrom ? duration_cast<nanoseconds>(milliseconds(v))
                                           : duration_cast<nanoseconds>(seconds(v));
  return TimePoint(since_epoch);
}

// created_at and updated_at in this store's form (RFC 3339, UTC), so that no
// imported row holds a time the meeting readers cannot decode. An unreadable
// created_at takes updated_at, else the time of the import (a meeting never
// looks older than it is).
std::pair<std::string, std::string> normalised_times(const std::string& id, const std::string& created,
                                                     const std::string& updated) {
  auto c = parse_imported_time(created);
  auto u = parse_imported_time(updated);
  if (!c) {
    CV_WARN(kLog, "community import: meeting {} has no readable created_at; using {}", id,
            u ? "its updated_at" : "the import time");
    c = u ? *u : now_utc();
  }
  // A missing update time takes the creation time, after that one has been settled. If neither is
  // readable, both become the same import time.
  if (!u) u = c;
  return {rfc3339(*c), rfc3339(*u)};
}

// Loads all rows before anything is written to our side. `has_table` tells a database without a
// meetings table from one whose table is empty, as both return an empty list.
Result<std::vector<OssMeeting>> read_oss_meetings(const std::shared_ptr<Pool>& oss, bool* has_table) {
  CORVANE_TRY(c, oss->acquire());
  {
    auto st = c->prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'meetings'");
    if (!st) return DbError::protocol("failed to probe OSS database schema: " + st.error().text());
    auto row = st->step();
    if (!row) return DbError::protocol("failed to probe OSS database schema: " + row.error().text());
    *has_table = *row;
    if (!*row) return std::vector<OssMeeting>{};
  }
  bool has_folder = false;
  {
    // Asking for a column that does not exist would make the SELECT fail, so the schema is looked
    // at first and the query chosen to fit.
    auto st = c->prepare("PRAGMA table_info(meetings)");
    if (!st) return DbError::protocol("failed to read OSS meetings schema: " + st.error().text());
    for (;;) {
      auto row = st->step();
      if (!row) return DbError::protocol("failed to read OSS meetings schema: " + row.error().text());
      if (!*row) break;
      int i = st->column_index("name");
      if (i >= 0 && st->text_at(i) == "folder_path") has_folder = true;
    }
  }
  auto st = c->prepare(has_folder ? "SELECT id, title, created_at, updated_at, folder_path FROM meetings"
                                  : "SELECT id, title, created_at, updated_at FROM meetings");
  if (!st) return DbError::protocol("failed to read OSS meetings: " + st.error().text());
  std::vector<OssMeeting> out;
  for (;;) {
    auto row = st->step();
    if (!row) return DbError::protocol("failed to read OSS meetings: " + row.error().text());
    if (!*row) break;
    OssMeeting m;
    std::string* fields[] = {&m.id, &m.title, &m.created_at, &m.updated_at};
    for (int i = 0; i < 4; ++i) {
      auto v = st->opt_text(i);
      if (!v) return DbError::protocol("failed to read OSS meetings: " + v.error().text());
      *fields[i] = v->value_or("");
    }
    if (has_folder) {
      auto v = st->opt_text(4);
      if (!v) return DbError::protocol("failed to read OSS meetings: " + v.error().text());
      m.folder_path = *v;
    }
    out.push_back(std::move(m));
  }
  return out;
}
}  // namespace

corvane::Result<CommunityImportResult> import_community_meetings(const std::shared_ptr<Pool>& pro,
                                                                 const fs::path& community_dir,
                                                                 const fs::path& recordings_root,
                                                                 const LaunchServices& services) {
  CommunityImportResult result;
  fs::path db = community_dir / kDatabaseFile;
  std::error_code ec;
  // A missing file, or one whose status cannot be read, means there is nothing to import: the
  // caller gets zero counts, not an error.
  if (!fs::exists(fs::status(db, ec)) || ec) {
    CV_INFO(kLog, "community import: no OSS database found at {}", redact_path_for_log(db));
    return result;
  }
  PoolOptions options;  // the layer's defaults
  auto oss = Pool::open(db.string(), options);
  if (!oss) return Error::failed("failed to open OSS database: " + oss.error().text());
  // Closes the source pool on each of the many returns below.
  struct PoolCloser {
    std::shared_ptr<Pool> p;
    ~PoolCloser() { p->close(); }
  } closer{*oss};
  if (services.recording_in_progress())
    return Error::conflict("refusing OSS import while a recording is in progress or finishing");
  // Held in a local until the function returns, so the operation stays claimed for the whole copy.
  // It is taken before the rows are read, and a refusal leaves both libraries untouched.
  auto slot = ExclusiveStorageOp::try_acquire(StorageOpKind::Import);
  if (!slot) return Error::conflict("A recordings transfer is in progress. Try again in a moment.");

  bool has_table = false;
  auto meetings = read_oss_meetings(*oss, &has_table);
  if (!meetings) return Error::failed(meetings.error().message);
  if (!has_table) {
    CV_INFO(kLog, "community import: OSS database has no meetings table, nothing to import");
    return result;
  }
  // No transaction spans the loop: when a later meeting fails, those inserted before it stay, and
  // the next run counts them as existing.
  for (const auto& m : *meetings) {
    {
      // The block ends the use of this connection before the folder copy, which can take long, and
      // before another is acquired for the insert.
      auto c = pro->acquire();
      if (!c) return Error::failed(fmt::format("failed to check existing Pro meeting {}: {}", m.id, c.error().text()));
      auto st = (*c)->prepare("SELECT 1 FROM meetings WHERE id = ?");
      if (!st)
        return Error::failed(fmt::format("failed to check existing Pro meeting {}: {}", m.id, st.error().text()));
      st->bind_all(m.id);
      auto row = st->step();
      if (!row)
        return Error::failed(fmt::format("failed to check existing Pro meeting {}: {}", m.id, row.error().text()));
      // Checked before the copy, so that no folder is brought over for a meeting the library
      // already has.
      if (*row) {
        ++result.skipped_existing;
        continue;
      }
    }
    auto folder = copy_meeting_folder(m.folder_path, recordings_root, result.files_copied);
    auto c = pro->acquire();
    if (!c) return Error::failed(fmt::format("failed to insert imported meeting {}: {}", m.id, c.error().text()));
    auto st = (*c)->prepare(
        "INSERT OR IGNORE INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, ?, ?, ?, ?)");
    if (!st) return Error::failed(fmt::format("failed to insert imported meeting {}: {}", m.id, st.error().text()));
    auto [created_at, updated_at] = normalised_times(m.id, m.created_at, m.updated_at);
    st->bind_all(m.id, m.title, created_at, updated_at, folder);
    auto n = st->execute();
    if (!n) return Error::failed(fmt::format("failed to insert imported meeting {}: {}", m.id, n.error().text()));
    // OR IGNORE changes no row if the same id appeared after the check above; that case is counted
    // as skipped, not as an error.
    if (*n == 1) {
      ++result.imported;
    } else {
      ++result.skipped_existing;
    }
  }
  CV_INFO(kLog, "community import: imported={} skipped_existing={} files_copied={}", result.imported,
          result.skipped_existing, result.files_copied);
  return result;
}

// Copies a tree without overwriting and returns the number of files copied. A single file that
// fails is logged and passed over, while a folder that cannot be created or first opened ends the
// call with an error.
corvane::Result<std::uint64_t> copy_community_models(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Without this test a linked models folder would be opened like a real one and its target
  // copied.
  if (fs::is_symlink(fs::symlink_status(from, ec))) {
    CV_WARN(kModelsLog, "Skipping models folder that is a symbolic link: {}", redact_path_for_log(from));
    return std::uint64_t{0};
  }
  if (!fs::exists(to, ec)) {
    fs::create_directories(to, ec);
    if (ec) return Error::io(fmt::format("Failed to create directory {}: {}", to.string(), ec.message()));
  }
  fs::directory_iterator it(from, ec), end;
  if (ec) return Error::io(fmt::format("Failed to read directory {}: {}", from.string(), ec.message()));
  std::uint64_t n = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    fs::path target = to / it->path().filename();
    auto st = it->symlink_status(ec);
    if (ec) continue;
    if (fs::is_symlink(st)) {
      CV_WARN(kModelsLog, "Skipping symbolic link (not copied): {}", redact_path_for_log(it->path()));
    } else if (fs::is_directory(st)) {
      // The count of each subfolder is added to this one: one file here and two below give 3.
      CORVANE_TRY(sub, copy_community_models(it->path(), target));
      n += sub;
    } else if (fs::is_regular_file(st)) {
      // The link itself is examined, not its target, so even a dangling link counts as existing
      // and is left as it is.
      if (fs::exists(fs::symlink_status(target, ec))) {
        CV_INFO(kModelsLog, "Skipping existing file: {}", redact_path_for_log(target));
        continue;
      }
      fs::copy_file(it->path(), target, ec);
      if (ec) {
        CV_WARN(kModelsLog, "Failed to copy {}: {}", redact_path_for_log(it->path()), redact_for_log(ec.message()));
        continue;
      }
      ++n;
      CV_INFO(kModelsLog, "Copied: {}", redact_path_for_log(target));
    }
  }
  return n;
}

}  // namespace corvane::database
