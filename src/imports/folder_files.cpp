/*
 * Puts the audio, transcript and metadata files of a meeting folder in place for an import or a
 * retranscription, and can undo a retranscription's file changes. Audio is copied in first and may
 * then be stripped, remuxed or re-encoded by FFmpeg; such output goes to a separate file, and the
 * source gives way only once that file is complete. Both kinds of run build their metadata.json
 * through one read-change-write step under the folder's lock, with the transcript files written
 * inside it. For a retranscription, a backup is taken and kept on disk before the folder changes,
 * then forgotten or restored. A later pass settles kept copies left behind by asking the library
 * whether the change's row was committed.
 */
#include "imports/folder_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "audio/persistence/ffmpeg.hpp"
#include "audio/persistence/folder_audio.hpp"
#include "audio/persistence/metadata.hpp"
#include "audio/persistence/metadata_file.hpp"
#include "audio/persistence/transcript_files.hpp"
#include "core/atomic_file.hpp"
#include "core/input_file.hpp"
#include "core/log.hpp"
#include "core/records.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"
#include "database/folder_path.hpp"
#include "database/repositories/meeting.hpp"
#include "imports/retranscription_run.hpp"
#include "imports/validation.hpp"

namespace corvane::imports {

using json = nlohmann::ordered_json;

namespace {

constexpr const char* kImportLog = "app_lib::audio::import";
constexpr const char* kRetranscriptionLog = "app_lib::audio::retranscription";
// The label the import's FFmpeg children are registered under.
constexpr std::string_view kImportLabel = "import";
// Owner read and write only. restore() uses it for the transcript files; metadata.json goes
// through its own writer.
constexpr unsigned kMetadataMode = 0600;
// 1 MiB (1048576 bytes) per read, held on the heap by copy_source_file.
constexpr std::size_t kCopyChunk = 1 << 20;
// The strip copies streams, it does not encode: long files take seconds, not minutes.
constexpr auto kStripTimeout = std::chrono::minutes(30);
// The playable copy encodes: far faster than real time, but a long file on a busy machine takes minutes.
constexpr auto kPlayableCopyTimeout = std::chrono::minutes(90);


// Two-space indent. The replace handler turns invalid UTF-8 into U+FFFD; with the default handler
// dump() would throw on such a string.
std::string pretty(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace); }

// Two failures "a" and "b" give "a; b"; a single one comes back unchanged.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

// The files a retranscription rewrites, in the order they are backed up.
constexpr const char* kBackedUpFiles[] = {"transcripts.json", "transcripts.txt", "metadata.json"};
// Marks a kept copy as complete: keep() writes it after the copied files, and
// settle_interrupted_changes() puts nothing back from a copy without it.
constexpr const char* kChangeFile = "change.json";

// lstat looks at the name itself, so a dangling symlink counts as existing and its name is not
// taken for free.
bool exists_nofollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// ---------------------------------------------------------------- audio lookup

// ---------------------------------------------------------------- the copy

bool is_video_container_extension(std::string_view ext) {
  // The extension is expected without its dot: "MP4" matches after lowering, ".mp4" does not.
  const std::string e = text::ascii_lower(ext);
  return e == "mp4" || e == "mkv" || e == "webm";
}

// Copies by hand in chunks so that each step can report its error. Success means that the data was
// written, synced and closed; on failure the partial destination is removed, so the caller never
// finds half a file under that name. A symlink as source is refused, since the open does not
// follow links.
Status copy_source_file(const fs::path& source, const fs::path& destination) {
  auto source_file = RegularFile::open(source, /*follow_links=*/false);
  if (!source_file) {
    if (source_file.error().kind == ErrorKind::InvalidInput) return Error::invalid("the source is not a regular file");
    return Error::io(source_file.error().message);
  }
  const int in = source_file->fd();
  // O_EXCL makes an existing destination an error, a symlink included. It also means that the
  // unlink on failure below can only hit a file created by this call.
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return Error::io(std::strerror(errno));
  bool ok = true;
  std::string failure;
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    // A signal interrupted the read before any data arrived; the same read is simply tried again.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ok = false;
      failure = std::strerror(errno);
      break;
    }
    if (r == 0) break;
    // write() may take less than it was given. With r = 1000 and a first write of 600, the next
    // one starts at offset 600 and asks for the remaining 400.
    for (ssize_t done = 0; done < r;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(r - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        ok = false;
        failure = std::strerror(errno);
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  // Some disk errors surface only when the data is flushed, so the copy does not count as done
  // before this succeeds.
  if (ok && ::fsync(out) != 0) {
    ok = false;
    failure = std::strerror(errno);
  }
  // The descriptor is closed on every path, but a close error is recorded only if nothing failed
  // earlier, so the first cause is the one reported.
  if (::close(out) != 0 && ok) {
    ok = false;
    failure = std::strerror(errno);
  }
  if (!ok) {
    ::unlink(destination.c_str());
    return Error::io(failure);
  }
  return ok_status();
}

namespace {

// Runs FFmpeg's stream copy of `input` into `output` (audio only); true when
// it produced a non-empty file. `strip`: the copy drops a video container's
// picture (a file without one may make FFmpeg refuse, which is no fault).
bool ffmpeg_audio_copy(const fs::path& ffmpeg, const fs::path& input, const fs::path& output,
                       const char* log_target, const ImportResources& resources, bool strip) {
  // "-vn" leaves out the picture and "-acodec copy" passes the audio packets through without
  // re-encoding. "-y" overwrites an existing output without asking, so callers must choose an
  // output name that may be lost.
  ChildCommand cmd{ffmpeg.string(),
                   {"-nostdin", "-i", audio::persistence::ffmpeg_file_arg(input), "-vn", "-acodec", "copy", "-y",
                    audio::persistence::ffmpeg_file_arg(output)}};
  auto run = audio::persistence::run_ffmpeg(cmd, std::nullopt, kStripTimeout, nullptr, {resources, kImportLabel});
  // Two failures are told apart: no result means that FFmpeg did not run to an exit and is a
  // warning, while a non-zero exit is logged at debug level only.
  if (!run) {
    CV_WARN(log_target, "ffmpeg execution failed: {}", run.error().message);
    return false;
  }
  if (!run->exited_ok()) {
    if (strip)
      CV_DEBUG(log_target, "ffmpeg video strip exited non-zero (file may be audio-only already): {}",
               text::utf8_lossy(run->err));
    else
      CV_DEBUG(log_target, "ffmpeg audio copy exited non-zero ({}): {}", run->status_text(), text::utf8_lossy(run->err));
    return false;
  }
  std::error_code ec;
  const auto size = fs::file_size(output, ec);
  // A zero exit alone is not taken as success: an output that is missing or has 0 bytes must not
  // replace the source.
  if (ec || size == 0) {
    CV_WARN(log_target, "ffmpeg produced empty output \u2014 source file may have no audio stream");
    return false;
  }
  return true;
}

}  // namespace

// Best effort, hence no status: if FFmpeg is missing, fails or writes nothing, or the rename
// fails, the original file stays at audio_path and the import can go on with it.
void strip_video_stream(const fs::path& audio_path, const std::string& ext, const ImportResources& resources) {
  auto ffmpeg = audio::persistence::ffmpeg_path();
  if (!ffmpeg) {
    CV_DEBUG(kImportLog, "ffmpeg not available, keeping original file");
    return;
  }
  // "audio.mp4" gives "audio.tmp.mp4". The same directory keeps the rename within one filesystem,
  // and the real extension stays last because FFmpeg picks the output container by it.
  const fs::path tmp = audio_path.parent_path() / (audio_path.stem().string() + ".tmp." + ext);
  TempFileGuard guard(tmp);
  if (!ffmpeg_audio_copy(*ffmpeg, audio_path, tmp, kImportLog, resources, true)) return;
  std::error_code ec;
  // Read before the rename, after which nothing is left under the temporary name. The value serves
  // only the log line.
  const auto size = fs::file_size(tmp, ec);
  fs::rename(tmp, audio_path, ec);
  if (ec) {
    CV_WARN(kImportLog, "Failed to replace with audio-only file: {}", ec.message());
    return;
  }
  guard.disarm();
  CV_INFO(kImportLog, "Stripped video stream for WebKit compatibility ({} KB)", size / 1024);
}

// Moves a bare AAC stream into an M4A container without re-encoding. The caller must go on with
// the returned path: it is the new .m4a on success, after which the old file is removed, and
// aac_path itself in every other case.
fs::path remux_raw_aac(const fs::path& aac_path, const ImportResources& resources) {
  auto ffmpeg = audio::persistence::ffmpeg_path();
  if (!ffmpeg) {
    CV_WARN(kImportLog, "ffmpeg not available, keeping the raw AAC file as it is");
    return aac_path;
  }
  const fs::path m4a = aac_path.parent_path() / (aac_path.stem().string() + ".m4a");
  // Must come before the guard and the FFmpeg run: "-y" would overwrite an existing file of that
  // name, and the guard would delete it on failure.
  if (exists_nofollow(m4a)) return aac_path;
  TempFileGuard guard(m4a);
  if (!ffmpeg_audio_copy(*ffmpeg, aac_path, m4a, kImportLog, resources, false)) return aac_path;
  guard.disarm();
  std::error_code ec;
  // A failed removal is ignored. The AAC file then stays beside the .m4a, which is still the path
  // returned.
  fs::remove(aac_path, ec);
  CV_INFO(kImportLog, "Moved the imported AAC stream into {}", m4a.filename().string());
  return m4a;
}

// Takes the extension without its dot, in any letter case. "mkv" is not in this list although
// is_video_container_extension() knows it, and neither is raw "aac".
bool player_plays_extension(std::string_view ext) {
  const std::string e = text::ascii_lower(ext);
  return e == "mp4" || e == "m4a" || e == "wav" || e == "mp3" || e == "ogg" || e == "webm" || e == "flac";
}

// Encodes the audio into audio.m4a in the same folder and returns that path. Unlike the strip and
// the remux, it reports each failure as an error, and until the rename has succeeded the source
// file is untouched.
Result<fs::path> make_playable_copy(const fs::path& audio_path, const ImportResources& resources) {
  auto ffmpeg = audio::persistence::ffmpeg_path();
  if (!ffmpeg) return Error::unavailable("FFmpeg is not available");
  const fs::path m4a = audio_path.parent_path() / "audio.m4a";
  // Also covers a source that is itself named audio.m4a: without this check the rename would
  // replace it and the removal further down would then delete the result.
  if (exists_nofollow(m4a)) return Error::conflict("audio.m4a already exists");
  const fs::path tmp = audio_path.parent_path() / "audio.tmp.m4a";
  TempFileGuard guard(tmp);
  // The first audio stream only, mono or stereo (a 5.1 mix is folded down),
  // at the recorder's own encoding, its index at the front for quick starts.
  ChildCommand cmd{ffmpeg->string(),
                   {"-nostdin", "-i", audio::persistence::ffmpeg_file_arg(audio_path), "-map", "0:a:0", "-vn", "-sn",
                    "-dn", "-af", "aformat=channel_layouts=mono|stereo", "-c:a", "aac", "-b:a", "192k", "-profile:a",
                    "aac_low", "-movflags", "+faststart", "-f", "mp4", "-y", audio::persistence::ffmpeg_file_arg(tmp)}};
  auto run =
      audio::persistence::run_ffmpeg(cmd, std::nullopt, kPlayableCopyTimeout, nullptr, {resources, kImportLabel});
  if (!run) return Error::failed("FFmpeg could not run: " + run.error().message);
  if (!run->exited_ok())
    return Error::failed(fmt::format("FFmpeg failed ({}): {}", run->status_text(), text::utf8_lossy(run->err)));
  std::error_code ec;
  const auto size = fs::file_size(tmp, ec);
  // The guard is still armed here, so a failed or empty encode leaves no temporary file behind.
  if (ec || size == 0) return Error::failed("FFmpeg wrote no audio");
  // Rename first, remove the source second: in this order the folder holds a complete audio file
  // at every moment. If the removal fails, both files remain and the call still succeeds with the
  // new path.
  fs::rename(tmp, m4a, ec);
  if (ec) return Error::io("Failed to keep the playable copy: " + ec.message());
  guard.disarm();
  fs::remove(audio_path, ec);
  if (ec) CV_WARN(kImportLog, "Could not remove {} after making its playable copy: {}", audio_path.filename().string(), ec.message());
  CV_INFO(kImportLog, "Made a playable copy of {} ({} KB)", audio_path.filename().string(), size / 1024);
  return m4a;
}

// Removes the whole folder unless the guard was disarmed, so a run must disarm it once the folder
// is to stay. Links are not followed: if the path is a symlink, only the link goes. Errors are
// logged, as a destructor must not throw.
OrphanImportFolderGuard::~OrphanImportFolderGuard() {
  if (!armed_) return;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder_, ec))) return;
  fs::remove_all(folder_, ec);
  if (ec)
    CV_WARN(kImportLog, "Failed to clean up orphaned import folder {}: {}", redact_path_for_log(folder_), ec.message());
}

// A file that was never created is no error for remove(), so the guard can be set up before the
// file exists.
TempFileGuard::~TempFileGuard() {
  if (!armed_) return;
  std::error_code ec;
  fs::remove(file_, ec);
}

// ---------------------------------------------------------------- metadata.json

std::string metadata_time_now() { return audio::persistence::metadata_now(); }

// Three outcomes, by what the folder holds. With no metadata.json, `fresh` is written as it is and
// `change` is not called. An object is passed to `change` and written back. Text that does not
// parse is an error and is left alone, while valid JSON of another type, such as [1], is an error
// under NonObject::Refuse only. Keys are sorted before writing, so the order in which a caller
// sets them does not show in the file.
Status write_meeting_metadata(const fs::path& folder, const std::function<void(json&)>& change, const json& fresh,
                              NonObject non_object, const std::function<void()>& under_lock) {
  // One read-change-commit under the folder's metadata lock, so a missing
  // file is created by the same writer that edits an existing one.
  const std::string file = (folder / audio::persistence::kMetadataFile).string();
  auto edited = audio::persistence::edit_metadata_file(
      folder, [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        // Runs before the current text is looked at, so the caller's files are written even when
        // metadata.json then turns out to be unusable. If the edit fails before reaching this
        // function it does not run at all, which is why callers invoke their step once more
        // afterwards.
        if (under_lock) under_lock();
        if (!current) return std::optional<std::string>(pretty(with_sorted_keys(fresh)));
        // With exceptions switched off, bad input yields a discarded value, which the next line
        // turns into an error.
        json value = json::parse(*current, nullptr, false);
        if (value.is_discarded()) return Error::failed(fmt::format("parse {}: invalid JSON", file));
        if (!value.is_object() && non_object == NonObject::Refuse)
          return Error::failed(fmt::format("{} is not a JSON object", file));
        // Under NonObject::Keep a non-object skips the change, because setting keys on it would
        // throw; its value is written back and the call succeeds.
        if (value.is_object()) change(value);
        return std::optional<std::string>(pretty(with_sorted_keys(value)));
      });
  if (!edited) return edited.error();
  return ok_status();
}

// Tries all three files even if one fails. Each failure is logged and collected, and the caller
// gets a single I/O error with the texts joined by "; ", so an error here does not mean that
// nothing was written.
Status write_import_outputs(const fs::path& folder, const std::string& meeting_id, const std::string& title,
                            double duration_seconds, const std::string& audio_file_name,
                            const std::vector<TranscriptSegment>& segments) {
  std::vector<std::string> failures;
  // The transcript files are written under the folder's metadata lock, with metadata.json.
  auto side_files = [&] {
    if (auto w = audio::persistence::write_folder_transcripts_json(folder, segments); !w) {
      CV_WARN(kImportLog, "Failed to write transcripts.json: {}", w.error().message);
      failures.push_back("Failed to write transcripts.json: " + w.error().message);
    }
    if (auto w = audio::persistence::write_transcripts_txt(folder, title, metadata_time_now(), segments); !w) {
      CV_WARN(kImportLog, "Failed to write transcripts.txt: {}", w.error().message);
      failures.push_back("Failed to write transcripts.txt: " + w.error().message);
    }
  };
  const std::string now = metadata_time_now();
  // JSON has no NaN or infinity, so a duration that is not finite is stored as null. One timestamp
  // serves both completed_at and created_at.
  json meta = {{"audio_file", audio_file_name},
               {"completed_at", now},
               {"created_at", now},
               {"duration_seconds", std::isfinite(duration_seconds) ? json(duration_seconds) : json(nullptr)},
               {"meeting_id", meeting_id},
               {"meeting_name", title},
               {"source", "import"},
               {"status", "completed"},
               {"transcript_file", "transcripts.json"},
               {"version", "1.0"}};
  // A fresh import folder has no metadata.json; should one be there, the
  // import's description replaces its keys.
  auto replace = [&](json& existing) {
    // Keys that are not in `meta` stay as they were.
    for (auto it = meta.begin(); it != meta.end(); ++it) existing[it.key()] = it.value();
  };
  // sides_once is called under the lock and again after it; the flag keeps the second call from
  // writing the files and recording their failures twice.
  bool sides_written = false;
  auto sides_once = [&] {
    if (!sides_written) side_files();
    sides_written = true;
  };
  auto w = write_meeting_metadata(folder, replace, meta, NonObject::Refuse, sides_once);
  sides_once();  // a folder the writer refused still gets its transcript files tried
  if (!w) {
    CV_WARN(kImportLog, "Failed to write metadata.json: {}", w.error().message);
    failures.push_back("Failed to write metadata.json: " + w.error().message);
  } else {
    CV_INFO(kImportLog, "Wrote metadata.json to {}", redact_path_for_log(folder / "metadata.json"));
  }
  if (!failures.empty()) return Error::io(joined(failures));
  return ok_status();
}

// ---------------------------------------------------------------- retranscription files

TranscriptHeaderText read_meeting_title_and_created_at(const fs::path& folder) {
  // Stays null when the file cannot be read and becomes a discarded value when it does not parse.
  // Neither is an object, so both lead to the fallbacks below.
  json meta;
  if (auto text = read_file(folder / "metadata.json")) meta = json::parse(*text, nullptr, false);
  TranscriptHeaderText h;
  auto non_blank_string = [&](const char* key) -> std::optional<std::string> {
    if (!meta.is_object()) return std::nullopt;
    auto it = meta.find(key);
    if (it == meta.end() || !it->is_string()) return std::nullopt;
    auto s = it->get<std::string>();
    // Trimming only decides whether the text is blank; the string is returned with its own spaces.
    if (text::trim(s).empty()) return std::nullopt;
    return s;
  };
  if (auto name = non_blank_string("meeting_name")) {
    h.title = *name;
  } else {
    const std::string dir = folder.filename().string();
    // A folder named "Standup" gives the title "Standup". A name that is blank or not valid UTF-8
    // cannot serve as a title and gives "Untitled Meeting".
    h.title = (text::is_valid_utf8(dir) && !text::trim(dir).empty()) ? dir : "Untitled Meeting";
  }
  h.created_at = non_blank_string("created_at").value_or(metadata_time_now());
  return h;
}

namespace {

// The two inputs write_meeting_metadata() chooses between: `change` edits an existing object,
// `fresh` is the whole content for a folder without the file.
struct MetadataChange {
  std::function<void(json&)> change;
  json fresh;
};

// Builds both variants from one timestamp. An existing file gets only its retranscription keys,
// status and transcript_file set, so its created_at and source survive; only a file made anew has
// source "retranscription".
MetadataChange retranscription_metadata(const std::string& meeting_id, double duration_seconds,
                                        const std::string& audio_file_name, const std::string& provider_label) {
  const std::string now = metadata_time_now();
  MetadataChange c;
  // Captures by copy because the function object outlives this call; references to `now` or the
  // parameters would dangle.
  c.change = [=](json& m) {
    m["retranscribed_at"] = now;
    m["retranscribed_with_provider"] = provider_label;
    m["status"] = "completed";
    m["transcript_file"] = "transcripts.json";
    m.erase("transcript_gaps");  // the file's other keys, its version among them, stay as they are
  };
  c.fresh = {{"audio_file", audio_file_name},
             {"completed_at", now},
             {"created_at", now},
             {"duration_seconds", std::isfinite(duration_seconds) ? json(duration_seconds) : json(nullptr)},
             {"meeting_id", meeting_id},
             {"retranscribed_at", now},
             {"retranscribed_with_provider", provider_label},
             {"source", "retranscription"},
             {"status", "completed"},
             {"transcript_file", "transcripts.json"},
             {"version", "1.0"}};
  return c;
}

}  // namespace

// Updates metadata.json alone, without the transcript files. NonObject::Keep means that a file
// holding some other JSON value does not fail the call.
Status update_retranscription_metadata(const fs::path& folder, const std::string& meeting_id, double duration_seconds,
                                       const std::string& audio_file_name, const std::string& provider_label) {
  auto m = retranscription_metadata(meeting_id, duration_seconds, audio_file_name, provider_label);
  CORVANE_CHECK(write_meeting_metadata(folder, m.change, m.fresh, NonObject::Keep));
  CV_INFO(kRetranscriptionLog, "Wrote metadata.json to {}", redact_path_for_log(folder / "metadata.json"));
  return ok_status();
}

// Works like write_import_outputs(), with two differences: a metadata.json that is no object is
// tolerated, and transcripts.txt gets the title and creation time from `header`, not the current
// time. The header should be read before this call, as that is where the meeting's earlier
// creation time comes from.
Status write_retranscription_outputs(const fs::path& folder, const std::string& meeting_id,
                                     const TranscriptHeaderText& header, double duration_seconds,
                                     const std::string& audio_file_name, const std::string& provider_label,
                                     const std::vector<TranscriptSegment>& segments) {
  std::vector<std::string> failures;
  bool sides_written = false;
  // The transcript files are written under the folder's metadata lock, with metadata.json.
  auto side_files = [&] {
    if (sides_written) return;
    // Set before the writes, so the second call below returns at once even if a write failed; each
    // file is tried once.
    sides_written = true;
    if (auto w = audio::persistence::write_folder_transcripts_json(folder, segments); !w) {
      CV_WARN(kRetranscriptionLog, "Failed to write transcripts.json: {}", w.error().message);
      failures.push_back("Failed to write transcripts.json: " + w.error().message);
    }
    if (auto w = audio::persistence::write_transcripts_txt(folder, header.title, header.created_at, segments); !w) {
      CV_WARN(kRetranscriptionLog, "Failed to write transcripts.txt: {}", w.error().message);
      failures.push_back("Failed to write transcripts.txt: " + w.error().message);
    }
  };
  auto m = retranscription_metadata(meeting_id, duration_seconds, audio_file_name, provider_label);
  auto w = write_meeting_metadata(folder, m.change, m.fresh, NonObject::Keep, side_files);
  side_files();  // a folder the writer refused still gets its transcript files tried
  if (!w) {
    CV_WARN(kRetranscriptionLog, "Failed to update metadata.json: {}", w.error().message);
    failures.push_back("Failed to update metadata.json: " + w.error().message);
  } else {
    CV_INFO(kRetranscriptionLog, "Wrote metadata.json to {}", redact_path_for_log(folder / "metadata.json"));
  }
  if (!failures.empty()) return Error::io(joined(failures));
  return ok_status();
}

// Reads the files into memory and changes nothing on disk. An absent file is held as nullopt,
// which tells restore() to remove whatever the change has created under that name.
FolderFilesBackup FolderFilesBackup::take(const fs::path& folder) {
  FolderFilesBackup b;
  b.folder_ = folder;
  for (const char* name : kBackedUpFiles) {
    std::optional<std::string> bytes;
    if (auto text = read_file(folder / name)) bytes = std::move(*text);
    b.files_.emplace_back(name, std::move(bytes));
  }
  return b;
}

// Puts the backup on disk, under kept_dir/meeting_id, so that it outlives the process. Call it
// before the folder is changed. If it fails partway, what was written lacks change.json, and
// settle_interrupted_changes() later drops it without touching the meeting's folder.
Status FolderFilesBackup::keep(const fs::path& kept_dir, const std::string& meeting_id, const std::string& commit_row) {
  // Must precede everything else: the id becomes a path component, and that path is removed
  // recursively below.
  if (!database::meeting_id_names_a_file(meeting_id)) return Error::invalid("the meeting id cannot name a folder");
  const fs::path dir = kept_dir / meeting_id;
  std::error_code ec;
  // This also clears an old change.json, which would otherwise vouch for a new copy that is only
  // half written.
  fs::remove_all(dir, ec);  // an older copy of this meeting, left by a run that ended meanwhile
  json absent = json::array();
  AtomicWriteOptions opts;
  opts.create_parent = true;
  for (const auto& [name, bytes] : files_) {
    // Absent names are listed explicitly, so that a file missing from the copy can later be told
    // from one that did not exist.
    if (!bytes) {
      absent.push_back(name);
      continue;
    }
    if (auto w = write_file_atomically(dir / name, *bytes, opts); !w)
      return Error::io("Failed to keep a copy of the meeting's files before changing them: " + w.error().message);
  }
  // Written last: a copy without it is incomplete, and the folder is not changed yet.
  const json change = {{"meeting_id", meeting_id}, {"commit_row", commit_row}, {"absent", absent}};
  if (auto w = write_file_atomically(dir / kChangeFile, change.dump(), opts); !w)
    return Error::io("Failed to keep a copy of the meeting's files before changing them: " + w.error().message);
  // Set only once the copy is complete; before that forget() does nothing.
  kept_ = dir;
  return ok_status();
}

// Ends the backup's life on disk. If the removal fails, the copy is met again by
// settle_interrupted_changes(), which drops it when the library holds the change's row.
void FolderFilesBackup::forget() const {
  if (!kept_) return;
  std::error_code ec;
  fs::remove_all(*kept_, ec);
  if (ec)
    CV_WARN(kRetranscriptionLog, "The kept copy {} was not removed: {}", redact_path_for_log(*kept_), ec.message());
}

// Works from the bytes in memory, not from the kept copy. Each file is handled on its own: a
// failure is logged and the next one is still tried, so the caller gets no status.
void FolderFilesBackup::restore() const {
  for (const auto& [name, bytes] : files_) {
    const fs::path file = folder_ / name;
    if (!bytes) {
      std::error_code ec;
      fs::remove(file, ec);
      continue;
    }
    // metadata.json goes back through its one writer, like every other change of it.
    if (name == std::string(audio::persistence::kMetadataFile)) {
      auto put_back = audio::persistence::edit_metadata_file(
          folder_, [&](const std::optional<std::string>&) -> Result<std::optional<std::string>> {
            // Ignores the current content and returns the saved bytes as they were, without
            // parsing or sorting them.
            return std::optional<std::string>(*bytes);
          });
      if (!put_back)
        CV_WARN(kRetranscriptionLog, "Could not put back {} after a failed save: {}", redact_path_for_log(file),
                put_back.error().message);
      continue;
    }
    AtomicWriteOptions opts;
    opts.mode = kMetadataMode;
    if (auto w = write_file_atomically(file, *bytes, opts); !w)
      CV_WARN(kRetranscriptionLog, "Could not put back {} after a failed save: {}", redact_path_for_log(file),
              w.error().message);
  }
}

// Goes through the copies that keep() left and decides on each by the library. If the change's row
// is there, the new files are right and the copy is dropped; if not, the old files are put back. A
// copy that cannot be judged or read whole stays for a later call. Returns how many meetings had
// their files put back.
std::size_t settle_interrupted_changes(const fs::path& kept_dir, const std::shared_ptr<database::Pool>& pool,
                                       const fs::path& recordings_root) {
  std::size_t restored = 0;
  std::error_code ec;
  // A symlink in place of kept_dir is not entered, since entries are deleted below and would be
  // deleted wherever it points.
  if (!pool || fs::is_symlink(fs::symlink_status(kept_dir, ec))) return 0;
  std::vector<fs::path> dirs;
  // The paths are collected first because the loop below removes directories, which should not
  // happen under a running iterator. If kept_dir does not exist, `ec` is set, the list stays empty
  // and the result is 0.
  for (fs::directory_iterator it(kept_dir, ec), end; !ec && it != end; it.increment(ec)) dirs.push_back(it->path());
  for (const auto& dir : dirs) {
    const std::string id = dir.filename().string();
    const auto drop = [&](const char* why) {
      CV_INFO(kRetranscriptionLog, "The kept copy of {}'s files is dropped: {}", id, why);
      std::error_code rec;
      fs::remove_all(dir, rec);
    };
    // The status is taken without following links, so a link to a directory does not pass as a
    // copy. Dropping it removes the link, not its target.
    if (!database::meeting_id_names_a_file(id) || !fs::is_directory(fs::symlink_status(dir, ec))) {
      drop("it is no copy this program keeps");
      continue;
    }
    // A missing or unparseable change.json does not yield an object and so counts as unfinished.
    // The id inside must also match the directory's name. Dropping is right here, because keep()
    // completes this file before the meeting's files are changed.
    auto change = json::parse(read_file(dir / kChangeFile).value_or(""), nullptr, false);
    if (!change.is_object() || change.value("meeting_id", "") != id || !change["commit_row"].is_string() ||
        !change["absent"].is_array()) {
      drop("it was not finished before the files changed");
      continue;
    }
    // The change committed when the library holds its row.
    auto committed = database::meetings::meeting_has_transcript_row(pool, id, change["commit_row"].get<std::string>());
    // Without an answer it is unknown which files are the right ones, so neither the folder nor
    // the copy is touched.
    if (!committed) {
      CV_WARN(kRetranscriptionLog, "The kept copy of {}'s files waits: the library cannot be read ({})", id,
              committed.error().text());
      continue;
    }
    // The folder's new files belong to the committed row; putting the old ones back would set them
    // at odds with the library.
    if (*committed) {
      drop("the change it guarded was committed");
      continue;
    }
    auto folder = resolve_meeting_folder(pool, id, std::nullopt, recordings_root);
    if (!folder) {
      CV_WARN(kRetranscriptionLog, "The kept copy of {}'s files is not put back: {}", id, folder.error().message);
      drop("its meeting has no folder to put it into");
      continue;
    }
    FolderFilesBackup b;
    b.folder_ = *folder;
    bool whole = true;
    for (const char* name : kBackedUpFiles) {
      // A name in "absent" gets nullopt, so restore() removes the file. Any other name must be
      // readable in the copy; if transcripts.txt cannot be read, for instance, nothing at all is
      // restored, not even the files already loaded.
      const bool was_absent = std::find(change["absent"].begin(), change["absent"].end(), name) != change["absent"].end();
      std::optional<std::string> bytes;
      if (!was_absent) {
        auto text = read_file(dir / name);
        if (!text) {
          whole = false;
          break;
        }
        bytes = std::move(*text);
      }
      b.files_.emplace_back(name, std::move(bytes));
    }
    if (!whole) {
      CV_WARN(kRetranscriptionLog, "The kept copy of {}'s files cannot be read whole; it is kept", id);
      continue;
    }
    b.restore();
    CV_WARN(kRetranscriptionLog,
            "A transcript change of {} ended before it reached the library: its folder's files are put back", id);
    // Dropped only after restore(). If the process ends between the two, the next call finds the
    // copy again and writes the same bytes once more.
    drop("its files are back");
    ++restored;
  }
  return restored;
}

// ---------------------------------------------------------------- providers

std::string_view provider_label(Provider p) {
  // parse_batch_provider() accepts each of these labels, since it lowers the case first:
  // "localWhisper" is matched as "localwhisper". The return after the switch answers for a value
  // outside the enum.
  switch (p) {
    case Provider::LocalWhisper: return "localWhisper";
    case Provider::Parakeet: return "parakeet";
    case Provider::Groq: return "groq";
    case Provider::OpenAI: return "openai";
    case Provider::OpenAICompatible: return "openai-compatible";
  }
  return "localWhisper";
}

bool is_local(Provider p) { return p == Provider::LocalWhisper || p == Provider::Parakeet; }

// No name means LocalWhisper, but an unknown name is an error and does not fall back to it. Case
// is ignored and some providers have aliases: "Custom" gives OpenAICompatible. `kind` only words
// the error text, which shows the name in lower case.
Result<Provider> parse_batch_provider(const std::optional<std::string>& name, jobs::BatchJobKind kind) {
  if (!name) return Provider::LocalWhisper;
  const std::string n = text::to_lower(*name);
  if (n == "whisper" || n == "localwhisper") return Provider::LocalWhisper;
  if (n == "parakeet") return Provider::Parakeet;
  if (n == "groq") return Provider::Groq;
  if (n == "openai") return Provider::OpenAI;
  if (n == "custom" || n == "openaicompatible" || n == "openai-compatible") return Provider::OpenAICompatible;
  return Error::unsupported(fmt::format(
      "Unsupported {} provider '{}'. Supported providers: localWhisper, parakeet, groq, openai, openai-compatible",
      kind == jobs::BatchJobKind::Import ? "import" : "retranscription", n));
}

}  // namespace corvane::imports
