#pragma once
// The files of a meeting folder as imports and retranscriptions see them:
// finding the meeting's whole audio, the copy of an imported file (its video
// stream stripped, raw AAC put into an .m4a container), the guards that
// remove what a failed import left, the transcript and metadata files they
// write, and the provider names they accept.
//
// Every write here reports its failure to the caller: a run whose folder
// files cannot be written fails rather than reporting success over stale
// files. metadata.json is written through `write_meeting_metadata` only,
// which shares the persistence area's lock with every other writer of that
// file.
//
// Blocking file and child-process work (FFmpeg): call from a worker thread.
// Log targets "app_lib::audio::import" and "app_lib::audio::retranscription".
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture/resource_registry.hpp"
#include "audio/persistence/folder_audio.hpp"
#include "core/result.hpp"
#include "database/records.hpp"
#include "jobs/types.hpp"

namespace corvane::database {
class Pool;
}

namespace corvane::imports {

namespace fs = std::filesystem;
using database::TranscriptSegment;

// ---- the meeting's audio ----

// The one lookup of a meeting's whole audio, owned by recording persistence.
using audio::persistence::find_meeting_audio_file;
using audio::persistence::find_whole_meeting_audio_in_folder;

// ---- the import's copy ----

// mp4, mkv and webm (ASCII case folded).
bool is_video_container_extension(std::string_view ext);
// Copies the source (never through a symbolic link) to `destination`, which
// must not exist yet; 0600.
[[nodiscard]] Status copy_source_file(const fs::path& source, const fs::path& destination);
// The FFmpeg runs below register their child in `resources` (label
// "import") while it runs, when one is given.
using ImportResources = std::shared_ptr<audio::capture::ResourceRegistry>;
// Replaces the copy by its audio-only form (FFmpeg, "-vn -acodec copy")
// through audio.tmp.<ext>; any failure leaves the copy as it was (logged).
void strip_video_stream(const fs::path& audio_path, const std::string& ext, const ImportResources& resources = {});
// A raw AAC stream (audio.aac) moved into an MP4 container without
// re-encoding, so that every lookup of a meeting's audio (playback, speaker
// identification, rebuilds) finds it as audio.m4a. Answers the file now
// holding the audio (the original when FFmpeg is missing or fails).
fs::path remux_raw_aac(const fs::path& aac_path, const ImportResources& resources = {});

// Whether the meeting's player plays a file of this extension as it is
// (ASCII case folded). Matroska and Windows Media audio are not played by
// every web view (WMA needs a demuxer the window's media stack may lack;
// Matroska may hold any codec, AC-3 among them), so those get a copy.
bool player_plays_extension(std::string_view ext);
// A copy of the audio that the player plays: AAC in an MP4 container
// (audio.m4a beside it, stereo at most), replacing `audio_path` as the
// meeting's audio. Answers the new file; fails (leaving the original as the
// meeting's audio) when FFmpeg is missing or fails, or audio.m4a exists.
[[nodiscard]] Result<fs::path> make_playable_copy(const fs::path& audio_path, const ImportResources& resources = {});

// Removes the folder (and what is in it) when dropped while armed.
class OrphanImportFolderGuard {
 public:
  explicit OrphanImportFolderGuard(fs::path folder) : folder_(std::move(folder)) {}
  ~OrphanImportFolderGuard();
  OrphanImportFolderGuard(const OrphanImportFolderGuard&) = delete;
  OrphanImportFolderGuard& operator=(const OrphanImportFolderGuard&) = delete;
  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }

 private:
  fs::path folder_;
  bool armed_ = true;
};

// Removes the file when dropped while armed.
class TempFileGuard {
 public:
  explicit TempFileGuard(fs::path file) : file_(std::move(file)) {}
  ~TempFileGuard();
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void disarm() { armed_ = false; }

 private:
  fs::path file_;
  bool armed_ = true;
};

// ---- metadata.json ----

// The one place this area writes metadata.json. With an existing file,
// `change` edits its parsed object (in place, under the persistence area's
// writer lock); without one, `fresh` is written (pretty, keys sorted). An
// existing file that is not JSON is an error and stays untouched; one that
// is JSON but no object is an error too (NonObject::Refuse), or is written
// back as it is, pretty and with its objects' keys sorted (NonObject::Keep).
// `under_lock`, when set, runs first while the folder's lock is held (the
// folder's other files are written there, so that no writer of
// metadata.json works on the folder meanwhile).
enum class NonObject { Refuse, Keep };
[[nodiscard]] Status write_meeting_metadata(const fs::path& folder,
                                            const std::function<void(nlohmann::ordered_json&)>& change,
                                            const nlohmann::ordered_json& fresh, NonObject non_object,
                                            const std::function<void()>& under_lock = {});
// The current UTC time as metadata.json writes it (RFC 3339, "+00:00").
std::string metadata_time_now();

// ---- what an import writes ----

// transcripts.json, transcripts.txt and metadata.json (source "import").
// Each file is tried; the error names every one that failed.
[[nodiscard]] Status write_import_outputs(const fs::path& folder, const std::string& meeting_id,
                                          const std::string& title, double duration_seconds,
                                          const std::string& audio_file_name,
                                          const std::vector<TranscriptSegment>& segments);

// ---- what a retranscription reads and writes ----

struct TranscriptHeaderText {
  std::string title;
  std::string created_at;
};
// metadata.json's meeting_name and created_at, with the folder's name, then
// "Untitled Meeting", and now as fallbacks. Never fails.
TranscriptHeaderText read_meeting_title_and_created_at(const fs::path& folder);
// Sets retranscribed_at, retranscribed_with_provider, status "completed" and
// transcript_file, removes transcript_gaps; or writes a fresh file. A file
// that holds JSON but no object is written back unchanged (pretty, keys of
// its objects sorted).
[[nodiscard]] Status update_retranscription_metadata(const fs::path& folder, const std::string& meeting_id,
                                                     double duration_seconds, const std::string& audio_file_name,
                                                     const std::string& provider_label);
// transcripts.json, transcripts.txt and the metadata update; the error names
// every file that failed.
[[nodiscard]] Status write_retranscription_outputs(const fs::path& folder, const std::string& meeting_id,
                                                   const TranscriptHeaderText& header, double duration_seconds,
                                                   const std::string& audio_file_name, const std::string& provider_label,
                                                   const std::vector<TranscriptSegment>& segments);

// The three files' current bytes, to put back when a change that wrote them
// is rolled back (absent files are removed again).
//
// A change that rewrites them before its database transaction commits
// keeps the copy on disk too (`keep`): "<meeting id>/" under
// "<app data>/retranscription-backups" (kKeptBackupsDir), the three files
// and "change.json" naming the meeting and a transcript row that only the
// committed change has. A kill between the first write and the commit
// leaves the folder new and the library old; the next start
// (`settle_interrupted_changes`) puts the old files back unless the library
// holds that row.
inline constexpr const char* kKeptBackupsDir = "retranscription-backups";

// The start-up pass over the kept copies a killed run left: each meeting
// whose library lacks the change's row gets its old files back in its folder
// (the folder its row names, never one the copy names); then the copy goes.
// Answers how many meetings got their files back.
std::size_t settle_interrupted_changes(const fs::path& kept_dir, const std::shared_ptr<database::Pool>& pool,
                                       const fs::path& recordings_root);

class FolderFilesBackup {
 public:
  static FolderFilesBackup take(const fs::path& folder);
  // Writes the copy under `kept_dir`, durably, before the files change.
  [[nodiscard]] Status keep(const fs::path& kept_dir, const std::string& meeting_id, const std::string& commit_row);
  // Removes the kept copy: the change committed, or was put back.
  void forget() const;
  // Best effort; logs what it cannot put back.
  void restore() const;

 private:
  friend std::size_t settle_interrupted_changes(const fs::path&, const std::shared_ptr<database::Pool>&,
                                                const fs::path&);
  fs::path folder_;
  std::vector<std::pair<std::string, std::optional<std::string>>> files_;
  std::optional<fs::path> kept_;
};


// ---- providers ----

enum class Provider { LocalWhisper, Parakeet, Groq, OpenAI, OpenAICompatible };
// "localWhisper", "parakeet", "groq", "openai", "openai-compatible".
std::string_view provider_label(Provider p);
bool is_local(Provider p);
// No name: local Whisper. Otherwise the lower-cased name must be one of
// whisper, localwhisper, parakeet, groq, openai, openai-compatible,
// openaicompatible or custom; else "Unsupported {what} provider '{name}'.
// Supported providers: localWhisper, parakeet, groq, openai, openai-compatible"
// with the name lower-cased ({what}: "retranscription" or "import").
[[nodiscard]] Result<Provider> parse_batch_provider(const std::optional<std::string>& name, jobs::BatchJobKind kind);

}  // namespace corvane::imports
