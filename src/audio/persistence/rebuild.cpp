/*
 * Rebuilds the audio of interrupted meetings from their checkpoints or from the raw truth tracks,
 * preferring the truth tracks when they last longer. The launch pass and the single-meeting call
 * both go through one row function, which settles the folder, brings in staged raw tracks,
 * finalizes the database row, rebuilds the audio, records untranscribed speech and checks the
 * result. Sources are deleted late: checkpoints once a measured file covers them to within a
 * second, truth tracks once the check is written to metadata.json, so a killed run can be taken up
 * again. Rendering and joining each take the audio recovery lock themselves and are called one
 * after the other, not nested.
 */
#include "audio/persistence/rebuild.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio/persistence/checkpoints.hpp"
#include "audio/persistence/folder_audio.hpp"
#include "audio/persistence/metadata_file.hpp"
#include "audio/persistence/mp4.hpp"
#include "audio/persistence/mp4_timeline.hpp"
#include "audio/persistence/transcript_files.hpp"
#include "audio/persistence/transcript_gap.hpp"
#include "audio/persistence/truth_echo.hpp"
#include "audio/persistence/truth_release.hpp"
#include "audio/persistence/truth_writer.hpp"
#include "core/atomic_file.hpp"
#include "core/event_sink.hpp"
#include "core/log.hpp"
#include "core/process_flags.hpp"
#include "core/redact.hpp"
#include "core/time_format.hpp"
#include "core/unicode_text.hpp"
#include "database/finalize.hpp"
#include "database/folder_path.hpp"
#include "database/repositories/meeting.hpp"

namespace corvane::audio::persistence {

namespace {

constexpr std::string_view kFinalizeTarget = "app_lib::database::finalize";
constexpr std::string_view kRenderTarget = "app_lib::audio::incremental_saver::truth_render";
constexpr std::string_view kSaverTarget = "app_lib::audio::incremental_saver";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test must come first, since the unsigned subtraction would wrap for a string shorter
// than the suffix.
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Component-wise equality of two paths ("." and repeated separators ignored).
bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

// Compares whole components, so "/data/ab" is not inside "/data/a", while a path counts as inside
// itself. Nothing is resolved here, so both paths must already be canonical; a ".." or a link
// would defeat the comparison.
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// symlink_status does not follow links, so a link to a folder is refused just like a missing path
// or a file.
bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() == fs::file_type::directory;
}

std::optional<std::string> read_all(const fs::path& p) {
  auto text = read_file(p);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

// ---- names in a meeting folder ----

Result<FolderSources> list_checkpoint_dirs_and_sources(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened is an error, not an empty list; clean_mixed_checkpoints would
  // otherwise find nothing longer than the audio and go on to delete.
  if (ec) return Error::io(ec.message());
  FolderSources out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    const auto st = it->symlink_status(sec);
    // Links are left out, so nothing behind them is measured as a source.
    if (sec || st.type() == fs::file_type::symlink) continue;
    const std::string name = it->path().filename().string();
    // The prefix takes in every folder whose name begins with ".checkpoints", so
    // clean_mixed_checkpoints can compare all of them with the mix, though it clears only the one
    // with exactly that name.
    if (st.type() == fs::file_type::directory && starts_with(name, ".checkpoints"))
      out.checkpoint_dirs.push_back(it->path());
    else if (st.type() == fs::file_type::regular && is_auxiliary_audio_name(name))
      out.sources.push_back(it->path());
  }
  return out;
}

// ---- truth tracks ----

std::optional<TruthTrackInfo> load_truth_track(const fs::path& folder, TrackKind track) {
  // The length comes from the file's size, (size - header) / bytes per second, and not from the
  // length fields in the WAV header. A file with nothing beyond its header counts as no track.
  const fs::path wav = folder / truth_wav_name(track);
  struct stat st {};
  if (::stat(wav.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= kTruthWavHeaderBytes)
    return std::nullopt;
  TruthTrackInfo t;
  t.track = track;
  t.wav_path = wav;
  t.duration_s = static_cast<double>(static_cast<std::uint64_t>(st.st_size) - kTruthWavHeaderBytes) / kTruthBytesPerSecond;
  auto bytes = read_all(folder / truth_anchors_name(track));
  // Without a readable anchor journal the track is still returned, with its audio and length but
  // not anchored.
  if (!bytes) return t;
  std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  std::vector<AnchorRecord> records;
  if (auto parsed = anchors_journal_parse(span)) {
    records = std::move(parsed->records);
  } else if (bytes->size() >= kAnchorsHeaderBytes) {
    // One damaged record should not cost the track its timing: the records
    // before the damage are as good as they were when they were written.
    std::size_t whole = (bytes->size() - kAnchorsHeaderBytes) / kAnchorRecordBytes;
    // With 5 whole records, prefixes of 4, 3, 2, 1 and 0 records are tried in turn until one
    // parses and holds records.
    for (std::size_t n = whole; n > 0 && records.empty(); --n) {
      auto prefix = anchors_journal_parse(span.first(kAnchorsHeaderBytes + (n - 1) * kAnchorRecordBytes));
      if (prefix) records = std::move(prefix->records);
      // Only an error whose text begins with "record " blames a single record and makes a shorter
      // prefix worth trying. The loop therefore depends on the wording of the parser's messages.
      if (!prefix && prefix.error().message.rfind("record ", 0) != 0) break;  // the header itself is bad
    }
  }
  if (auto start = first_sample_time_ns(records)) {
    t.anchored = true;
    t.start_ns = *start;
  }
  return t;
}

// Gives one delay per track, in the order of `tracks`; callers index both lists together. Delays
// come from the anchors only when every track has one, since one missing start leaves nothing to
// measure the others against.
MixOffsets truth_mix_offsets(const std::vector<TruthTrackInfo>& tracks) {
  MixOffsets m;
  if (tracks.empty()) return m;
  const bool all = std::all_of(tracks.begin(), tracks.end(), [](const auto& t) { return t.anchored; });
  if (!all) {
    m.delays_ms.assign(tracks.size(), 0);
    // A single track has nothing to be in step with, so a missing anchor does not mark it as
    // unaligned.
    if (tracks.size() > 1) {
      m.aligned = false;
      CV_WARN(kRenderTarget, "[RECOVER_AUDIO] a truth track has no anchor; the tracks are mixed from their first samples");
    }
    return m;
  }
  // The earliest start becomes zero: tracks starting at 5.000 s and 5.250 s get delays of 0 and
  // 250 ms. A NaN start is left out of the minimum and ends up with delay 0, because round_to_u64
  // turns NaN into 0.
  double earliest = INFINITY;
  for (const auto& t : tracks)
    if (!std::isnan(t.start_ns)) earliest = std::min(earliest, t.start_ns);
  for (const auto& t : tracks) {
    const double ms = (t.start_ns - earliest) / 1'000'000.0;
    m.delays_ms.push_back(round_to_u64(ms));
  }
  return m;
}

// ---- the truth render ----

namespace {

std::string track_names(const std::vector<TruthTrackInfo>& tracks) {
  std::string s;
  for (const auto& t : tracks) {
    if (!s.empty()) s += ", ";
    s += capture::track_label(t.track);
  }
  return s;
}

// Tracks without audio are left out, so a position in the list does not tell which track it is:
// with no microphone file, the system track is at index 0. Callers look at the `track` field
// instead.
std::vector<TruthTrackInfo> load_tracks(const fs::path& folder) {
  std::vector<TruthTrackInfo> tracks;
  for (auto t : {TrackKind::Microphone, TrackKind::System})
    if (auto info = load_truth_track(folder, t)) tracks.push_back(std::move(*info));
  return tracks;
}

// The mix ends when its last track ends: a 60.0 s track without delay and a 59.9 s track delayed
// by 250 ms give 60.15 s. Needs as many delays as tracks, as truth_mix_offsets returns them.
double rendered_length(const std::vector<TruthTrackInfo>& tracks, const std::vector<std::uint64_t>& delays) {
  double len = 0;
  for (std::size_t i = 0; i < tracks.size(); ++i)
    len = std::max(len, static_cast<double>(delays[i]) / 1000.0 + tracks[i].duration_s);
  return len > 0 ? len : 0;
}

// Runs one render into `partial` and publishes it as `final`; the failure's text.
std::optional<std::string> run_render(const ChildCommand& cmd, const fs::path& partial, const fs::path& final,
                                      const RebuildServices& services) {
  // A partial file a killed run left may still be written by its FFmpeg,
  // which outlives it: this run writes a file of its own.
  std::error_code ec;
  // Removing drops only the name: a process that still has the old file open goes on writing to
  // that nameless file, and the new run creates another under the same name.
  fs::remove(partial, ec);
  auto run = run_ffmpeg(cmd, std::nullopt, services.ffmpeg_timeout);
  if (!run) return "Failed to run FFmpeg: " + run.error().message;
  // FFmpeg's own error output is reported for a nonzero exit code. A run that failed without one
  // is described by its status text instead. The final name is not touched until the run has ended
  // well.
  if (!run->exited_ok())
    return "FFmpeg truth render failed: " + (run->exit_code != 0 ? text::utf8_lossy(run->err) : run->status_text());
  if (auto published = publish_merged_file(partial, final); !published) return published.error().message;
  return std::nullopt;
}

// A track's own file from a WAV on the mix's timeline: delayed and padded
// like the mix. A failure costs only that file (logged); the mix stands.
void render_track_file(const fs::path& folder, const StreamFiles& stream, const fs::path& wav, std::uint64_t delay_ms,
                       double length, const fs::path& ffmpeg, const RebuildServices& services) {
  const fs::path final = folder / stream.final_file;
  // rebuild_leftover_names builds the same ".partial" name to clear up after a killed run, so the
  // two must change together.
  const fs::path partial = folder / (std::string(stream.final_file) + ".partial");
  auto cmd = build_truth_track_command(ffmpeg, wav, delay_ms, length, partial);
  if (auto failed = run_render(cmd, partial, final, services))
    CV_WARN(kRenderTarget, "[RECOVER_AUDIO] {} not rebuilt from the truth tracks: {}", stream.final_file,
            redact_for_log(*failed));
  else
    CV_INFO(kRenderTarget, "[RECOVER_AUDIO] {} rebuilt from the truth tracks, {:.1f} s", stream.final_file, length);
}

// Whether the folder's file of `stream` already covers the rendered length.
bool covers(const fs::path& folder, const StreamFiles& stream, double length) {
  // One second of slack, for lengths that differ slightly after encoding: a file of 59.2 s covers
  // 60 s, one of 58.9 s does not. A missing or unreadable file covers nothing. Rendering and the
  // later shortfall check both use this test, so a file skipped here also passes there.
  auto have = mp4_duration_seconds(folder / stream.final_file);
  return have && *have + 1.0 >= length;
}

// The echo canceller's output rendered for the launch rebuild, removed once encoded.
constexpr const char* kEchoRenderFile = ".echo-cancelled-render.wav";

// Whether the recording kept an echo-cancelled track: its saver's checkpoint
// folder or its file is there.
bool keeps_echo_cancelled_track(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / kMicPostAecStream.checkpoint_dir, ec) ||
         fs::exists(folder / kMicPostAecStream.final_file, ec);
}

// Each track's own file from its truth track, and the echo-cancelled
// microphone track from both, on the mix's timeline. A file already there
// stays unless the truth tracks are clearly longer.
void render_track_files(const fs::path& folder, const std::vector<TruthTrackInfo>& tracks, const MixOffsets& offsets,
                        double length, const fs::path& ffmpeg, const RebuildServices& services) {
  // Positions in `tracks`, which are also positions in the delays; the echo-cancelled track below
  // needs both.
  std::optional<std::size_t> mic, system;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const bool is_mic = tracks[i].track == TrackKind::Microphone;
    (is_mic ? mic : system) = i;
    const StreamFiles& stream = is_mic ? kMicStream : kSystemStream;
    if (!covers(folder, stream, length))
      render_track_file(folder, stream, tracks[i].wav_path, offsets.delays_ms[i], length, ffmpeg, services);
  }
  // The echo-cancelled track, when the recording kept one.
  if (!mic || !keeps_echo_cancelled_track(folder) || covers(folder, kMicPostAecStream, length)) return;
  const fs::path wav = folder / kEchoRenderFile;
  std::optional<fs::path> system_wav;
  // How far the system track lies after the microphone's, in samples. The delays are made signed
  // before subtracting, because the system track may be the earlier one: delays of 250 ms for the
  // microphone and 0 for the system give -250 times the samples per millisecond.
  std::int64_t system_offset = 0;
  if (system) {
    system_wav = tracks[*system].wav_path;
    system_offset = (static_cast<std::int64_t>(offsets.delays_ms[*system]) -
                     static_cast<std::int64_t>(offsets.delays_ms[*mic])) *
                    static_cast<std::int64_t>(kTruthSampleRate / 1000);
  }
  // Without a system track the canceller is run on the microphone alone. Its output is encoded
  // with the microphone's delay, which puts it on the same timeline as the other files.
  if (auto written = write_echo_cancelled_mic(tracks[*mic].wav_path, system_wav, system_offset, wav); !written)
    CV_WARN(kRenderTarget, "[RECOVER_AUDIO] {} not rebuilt: the echo canceller's output was not written ({})",
            kMicPostAecStream.final_file, redact_for_log(written.error().message));
  else
    render_track_file(folder, kMicPostAecStream, wav, offsets.delays_ms[*mic], length, ffmpeg, services);
  std::error_code ec;
  // Removed whether or not the encoding worked, since it can be made again from the truth tracks.
  fs::remove(wav, ec);
}

// When the mix came from the checkpoints, the per-track files still come
// from the truth tracks (rendered before the track checkpoints are joined):
// a track's saver may have checkpointed less than the mixed one before the
// kill, or not at all.
void complete_track_files(const fs::path& folder, const RebuildServices& services) {
  // Takes the recovery lock itself, so it must have returned before finalize_track_checkpoints,
  // which takes the same lock, is called.
  std::lock_guard lock(audio_recovery_lock());
  auto tracks = load_tracks(folder);
  if (tracks.empty()) return;
  const MixOffsets offsets = truth_mix_offsets(tracks);
  if (!offsets.aligned) return;  // the checkpoints keep the tracks in step; unanchored truth tracks would not
  const double length = rendered_length(tracks, offsets.delays_ms);
  // An unset callback counts as FFmpeg not found; calling an empty std::function would throw.
  auto ffmpeg = services.ffmpeg ? services.ffmpeg() : std::nullopt;
  if (!ffmpeg) {
    CV_WARN(kRenderTarget, "[RECOVER_AUDIO] the track files were not rendered from the truth tracks: FFmpeg not found");
    return;
  }
  render_track_files(folder, tracks, offsets, length, *ffmpeg, services);
}

}  // namespace

// Tells its outcomes apart by status, which callers branch on: "none" without truth tracks,
// "failed" when the mix could not be made, "success" or "partial" once "audio.mp4" is published.
// An Error is returned only when FFmpeg is not found. The lock is held to the end, so no other
// holder works on the same partial files meanwhile.
Result<RecoveryResult> render_truth_tracks(const fs::path& folder, const RebuildServices& services, RenderReason why) {
  std::lock_guard lock(audio_recovery_lock());
  auto tracks = load_tracks(folder);
  RecoveryResult r;
  if (tracks.empty()) {
    r.status = "none";
    r.message = "No checkpoint files and no truth audio found";
    return r;
  }
  MixOffsets offsets = truth_mix_offsets(tracks);
  const double length = rendered_length(tracks, offsets.delays_ms);
  r.estimated_duration_seconds = length;
  auto ffmpeg = services.ffmpeg ? services.ffmpeg() : std::nullopt;
  if (!ffmpeg) return Error::unavailable("FFmpeg not found. Please install FFmpeg to recover audio.");
  const fs::path partial = folder / "audio.mp4.partial";
  const fs::path final = folder / "audio.mp4";
  // Inputs and delays are matched by position, so the inputs must keep the order of `tracks`.
  std::vector<fs::path> inputs;
  for (const auto& t : tracks) inputs.push_back(t.wav_path);
  ChildCommand cmd = build_truth_mix_command(*ffmpeg, inputs, offsets.delays_ms, partial);
  std::optional<std::string> failure = run_render(cmd, partial, final, services);
  // Leaves before the track files are rendered: without a mix the rebuild has not worked, and the
  // caller decides what stands in for it.
  if (failure) {
    CV_WARN(kRenderTarget, "[RECOVER_AUDIO] truth render not published: {}", redact_for_log(*failure));
    r.status = "failed";
    r.message = *failure;
    return r;
  }
  // Tracks without timing were mixed from their first samples: the audio is
  // kept, and the outcome says it may be out of step.
  render_track_files(folder, tracks, offsets, length, *ffmpeg, services);
  r.status = offsets.aligned ? "success" : "partial";
  // The reason for the render appears only in the aligned message; an unaligned result names the
  // missing timing instead.
  const char* because = why == RenderReason::OutlastCheckpoints ? "they outlast the checkpoints"
                        : why == RenderReason::OutlastAudio     ? "they outlast the audio a rebuild cut short left"
                                                                : "no readable checkpoint";
  r.message = offsets.aligned
                  ? fmt::format("Rebuilt from the truth track(s) {} ({})", track_names(tracks), because)
                  : fmt::format("Rebuilt from the truth track(s) {} without alignment (a track has no timing anchor)",
                                track_names(tracks));
  r.audio_file_path = display_path(final);
  CV_INFO(kRenderTarget, "[RECOVER_AUDIO] {}, {:.1f} s", r.message, length);
  return r;
}

// ---- checkpoint finalisation ----

std::uint64_t count_checkpoint_files(const fs::path& folder) {
  // A folder that cannot be opened counts as 0, the same as one without checkpoints, so callers
  // must not take 0 as leave to delete its content.
  std::error_code ec;
  std::uint64_t n = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (parse_checkpoint_number(it->path().filename().string())) ++n;
  return n;
}

// Deletes the plain files of one checkpoint folder and returns (removed, left over). The first
// argument must be canonical, as each file's resolved path is compared with it.
Result<std::pair<std::uint64_t, std::uint64_t>> clear_checkpoint_folder(const fs::path& canonical_meeting_folder,
                                                                        const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Error::io(ec.message());
  // The names are gathered before anything is deleted, because what a directory iterator shows of
  // entries removed during the walk is unspecified.
  std::vector<fs::path> entries;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  std::uint64_t removed = 0, leftover = 0;
  for (const auto& e : entries) {
    std::error_code sec;
    const auto st = fs::symlink_status(e, sec);
    // Subfolders and links are not deleted; they count as left over.
    bool deletable = !sec && st.type() != fs::file_type::directory && st.type() != fs::file_type::symlink;
    fs::path canon;
    if (deletable) {
      // Resolves links in the folders above the file as well: if the checkpoint folder itself is a
      // link to some place outside the meeting folder, its files fail the test and stay.
      canon = fs::canonical(e, sec);
      deletable = !sec && inside(canon, canonical_meeting_folder);
    }
    if (!deletable) {
      ++leftover;
      continue;
    }
    if (fs::remove(canon, sec) && !sec)
      ++removed;
    else
      ++leftover;
  }
  // Not recursive, so it fails while anything is left inside, and the folder then counts as well:
  // 3 files and a subfolder give 3 removed and 2 left over.
  fs::remove(folder, ec);  // only when now empty
  if (ec) ++leftover;
  return std::make_pair(removed, leftover);
}

// Removes the mixed checkpoints once "audio.mp4" is shown to hold as much as every other source in
// the folder. Failed means that something could not be measured or resolved, Kept that a source is
// longer, Cleaned that the removal ran, perhaps with leftovers. Measurements all come before the
// first deletion, and one unreadable source stops it, since its length might be the greatest.
CheckpointCleanup clean_mixed_checkpoints(const fs::path& folder) {
  auto failed = [](std::string m) { return CheckpointCleanup{CheckpointCleanup::Kind::Failed, 0, 0, std::move(m)}; };
  const fs::path audio = folder / "audio.mp4";
  auto A = mp4_duration_seconds(audio);
  if (!A) return failed("audio.mp4 has no readable duration");
  auto listed = list_checkpoint_dirs_and_sources(folder);
  if (!listed) return failed("listing the folder failed: " + listed.error().message);
  double longest = 0;
  for (const auto& dir : listed->checkpoint_dirs) {
    auto d = checkpoints_duration_seconds(dir);
    if (!d) return failed("an unreadable checkpoint in " + display_path(dir));
    // NaN is skipped so that it does not take part in the maximum.
    if (!std::isnan(*d)) longest = std::max(longest, *d);
  }
  for (const auto& src : listed->sources) {
    const std::string name = text::ascii_lower(src.filename().string());
    double len = 0;
    // Anchor journals hold timing and no audio, so they cannot outlast the mix.
    if (ends_with(name, ".anchors")) {
      len = 0;
    } else if (is_truth_audio_name(name) && ends_with(name, ".wav")) {
      std::error_code ec;
      auto size = fs::file_size(src, ec);
      if (ec) return failed("an unmeasurable source " + display_path(src));
      // A file shorter than its header counts as 0; the unsigned subtraction would otherwise wrap
      // to a huge length.
      len = size < kTruthWavHeaderBytes ? 0 : static_cast<double>(size - kTruthWavHeaderBytes) / kTruthBytesPerSecond;
    } else if (ends_with(name, ".mp4") || ends_with(name, ".m4a")) {
      auto d = mp4_duration_seconds(src);
      if (!d) return failed("an unmeasurable source " + display_path(src));
      len = *d;
    } else {
      return failed("an unmeasurable source " + display_path(src));
    }
    longest = std::max(longest, len);
  }
  // With 60.0 s of audio, a source of 60.8 s is taken as covered, and one of 61.5 s keeps the
  // checkpoints.
  if (longest > *A + 1.0)
    return {CheckpointCleanup::Kind::Kept, 0, 0,
            fmt::format("audio.mp4 covers {:.1f} s but a source covers {:.1f} s", *A, longest)};
  // The folder's audio lookup must arrive at this very file. If it chose another one, the
  // checkpoints would be deleted on the strength of a file that is not the one used.
  auto found = find_meeting_audio_file(folder);
  if (!found || !same_path(*found, audio)) return failed("Retranscribe would not resolve audio.mp4");
  std::error_code ec;
  const fs::path canon = fs::canonical(folder, ec);
  if (ec) return failed("resolving the folder failed: " + ec.message());
  for (const auto& dir : listed->checkpoint_dirs) {
    // The other checkpoint folders were only measured; finalize_track_checkpoints clears those of
    // the tracks.
    if (dir.filename() != ".checkpoints") continue;
    auto cleared = clear_checkpoint_folder(canon, dir);
    if (!cleared) return failed(fmt::format("listing {} failed: {}", display_path(dir), cleared.error().message));
    return {CheckpointCleanup::Kind::Cleaned, cleared->first, cleared->second, {}};
  }
  // No mixed checkpoint folder is a success with nothing to remove.
  return {CheckpointCleanup::Kind::Cleaned, 0, 0, {}};
}

// Goes through each track in turn: joins its checkpoints if its file is missing, compares the
// lengths, then clears the folder. A track that fails keeps its checkpoints and the loop goes on
// with the next. The mixed checkpoints come last, when the track files they are measured against
// are in place.
CheckpointCleanup finalize_track_checkpoints(const fs::path& folder, const RebuildServices& services) {
  std::lock_guard lock(audio_recovery_lock());
  std::uint64_t removed = 0, leftover = 0;
  for (const StreamFiles& s : {kMicStream, kSystemStream, kMicPostAecStream}) {
    const fs::path dir = folder / s.checkpoint_dir;
    const fs::path output = folder / s.final_file;
    const std::string name(s.final_file);
    if (!is_real_dir(dir)) continue;
    const std::uint64_t count = count_checkpoint_files(dir);
    std::error_code ec;
    if (count == 0) {
      // Removes only an empty folder. One that holds files not named like checkpoints stays and is
      // counted as left over.
      if (!fs::remove(dir, ec) || ec) ++leftover;
      continue;
    }
    // A file already there, such as one just rendered from the truth tracks, is not joined again;
    // it only has to pass the length test below.
    if (!fs::exists(output, ec)) {
      CV_INFO(kSaverTarget, "Merging {} checkpoints into final audio file...", count);
      // Run as a lambda so that an early return ends this track's join and not the whole function.
      auto joined = [&]() -> Status {
        std::string list;
        fs::path first;
        // Expects the numbers 0 to count - 1 without a gap. With checkpoints 0, 1 and 3 the count
        // is 3, number 2 is missing, and the join is refused rather than made with a hole in it.
        for (std::uint32_t n = 0; n < count; ++n) {
          const fs::path p = dir / checkpoint_file_name(n);
          std::error_code e;
          if (!fs::exists(p, e)) return Error::not_found("Checkpoint file missing: " + display_path(p));
          fs::path c = fs::canonical(p, e);
          if (e) return Error::io(e.message());
          // The first checkpoint is remembered because the start skip of the joined file is worked
          // out from it.
          if (n == 0) first = c;
          list += concat_list_line(c);
        }
        // The list lies in the checkpoint folder, so it is cleared together with the checkpoints.
        const fs::path list_file = dir / kConcatList;
        if (auto w = write_file_atomically(list_file, list); !w)
          return Error::io(std::string("Failed to write ") + kConcatList + ": " + w.error().message);
        auto ffmpeg = services.ffmpeg ? services.ffmpeg() : std::nullopt;
        if (!ffmpeg) return Error::unavailable("FFmpeg not found. Please install FFmpeg to finalize recordings.");
        CV_INFO(kSaverTarget, "Using FFmpeg at: {}", redact_path_for_log(*ffmpeg));
        CORVANE_CHECK(merge_checkpoints(*ffmpeg, list_file, output, join_start_skip(first), join_timeout(count)));
        CV_INFO(kSaverTarget, "Successfully merged {} checkpoints → {}", count, redact_path_for_log(output));
        return ok_status();
      }();
      if (!joined) {
        CV_WARN(kSaverTarget, "[RECOVER_AUDIO] {} was not merged ({}); its checkpoints are kept", name,
                redact_for_log(joined.error().message));
        continue;
      }
    }
    // Both fallbacks lean towards keeping: unreadable checkpoints count as endless and an
    // unreadable output as empty, so neither can pass the comparison by mistake.
    const double ckpt = checkpoints_duration_seconds(dir).value_or(INFINITY);
    const double merged = mp4_duration_seconds(output).value_or(0.0);
    if (ckpt <= merged + 1.0) {
      const fs::path canon = fs::canonical(folder, ec);
      auto cleared = ec ? Result<std::pair<std::uint64_t, std::uint64_t>>(Error::io(ec.message()))
                        : clear_checkpoint_folder(canon, dir);
      if (!cleared) {
        CV_WARN(kSaverTarget, "[RECOVER_AUDIO] removing the {} checkpoints failed ({})", name, cleared.error().message);
        ++leftover;
      } else {
        removed += cleared->first;
        leftover += cleared->second;
      }
    } else {
      CV_WARN(kSaverTarget, "[RECOVER_AUDIO] {} covers {:.1f} s of {:.1f} s of checkpoints ({:.1f} s short); its checkpoints are kept",
              name, merged, ckpt, ckpt - merged);
    }
  }
  CheckpointCleanup mixed = clean_mixed_checkpoints(folder);
  // The tracks' counts are added only here; a Kept or Failed result carries its message and no
  // counts of what the tracks had removed.
  if (mixed.kind == CheckpointCleanup::Kind::Cleaned) {
    mixed.removed += removed;
    mixed.leftover += leftover;
  }
  return mixed;
}

// ---- the audio step ----

namespace {

// The length the folder's truth tracks cover on the mix's timeline; none
// without a truth track.
std::optional<double> truth_length(const std::vector<TruthTrackInfo>& tracks) {
  if (tracks.empty()) return std::nullopt;
  return rendered_length(tracks, truth_mix_offsets(tracks).delays_ms);
}

// The end of the audio step once "audio.mp4" stands: the track files made
// whole from the truth tracks where the mix did not come from them, then the
// checkpoints joined, verified and removed.
AudioStep finish_audio_step(const fs::path& folder, const RebuildServices& services, RecoveryResult recovered,
                            bool rendered) {
  // The track files are rendered before the checkpoints are joined, because the join passes over a
  // track whose file exists. In the other order a shorter joined file would be made first. When
  // the mix itself was rendered from the truth tracks, render_truth_tracks has already made the
  // track files.
  AudioStep step;
  if (!rendered) complete_track_files(folder, services);
  CheckpointCleanup c = finalize_track_checkpoints(folder, services);
  // The mix stands, but some source is longer than it, so a success is lowered to "partial" and
  // the reason is added to the message.
  if (c.kind == CheckpointCleanup::Kind::Kept) {
    recovered.status = "partial";
    recovered.message = fmt::format("{}; {}, so the mixed checkpoints are kept", recovered.message, c.message);
  }
  step.result = std::move(recovered);
  step.cleanup = c;
  return step;
}

}  // namespace

// Decides where the audio comes from. Audio that exists and covers the truth tracks is left as
// "present"; if it falls short, the truth tracks are rendered over it. Without audio the
// checkpoints are tried first, and the truth tracks take over when those give nothing or end too
// early. Sources are cleaned up only on the paths that end with usable audio.
Result<AudioStep> rebuild_meeting_audio(const fs::path& folder, const RebuildServices& services) {
  AudioStep step;
  const fs::path audio = folder / "audio.mp4";
  // Truth tracks that no rebuild was checked against: a rebuild cut short
  // (a crash, a kill) may have left "audio.mp4" recovered from the
  // checkpoints only, or a track file not yet rendered. Such audio is not
  // the whole meeting's while the truth tracks outlast it.
  const std::optional<double> truth = rebuild_checked(folder) ? std::nullopt : truth_length(load_tracks(folder));
  // An "audio.mp4" without a readable duration does not count as found and is rebuilt. A file
  // under another name is accepted without being measured.
  if (auto found = find_meeting_audio_file(folder);
      found && (!same_path(*found, audio) || mp4_duration_seconds(audio))) {
    // `truth` is empty both when there are no truth tracks and when an earlier rebuild was already
    // checked against them; in either case the file is accepted as it is.
    if (!truth || !same_path(*found, audio) || covers(folder, kMixedStream, *truth)) {
      step.result = {"present", 0, 0.0, display_path(*found), "The folder already has its whole-meeting audio"};
      if (truth) complete_track_files(folder, services);
      auto listed = list_checkpoint_dirs_and_sources(folder);
      // Checkpoints beside finished audio are what a run killed before its cleanup leaves, so the
      // cleanup is done now.
      if (listed && !listed->checkpoint_dirs.empty()) step.cleanup = finalize_track_checkpoints(folder, services);
      return step;
    }
    CV_INFO(kRenderTarget,
            "[RECOVER_AUDIO] audio.mp4 covers {:.1f} s of {:.1f} s of truth audio; rendering the truth tracks",
            mp4_duration_seconds(audio).value_or(0.0), *truth);
    auto rendered = render_truth_tracks(folder, services, RenderReason::OutlastAudio);
    if (!rendered) return rendered.error();
    // Returned without any cleanup, so the checkpoints remain for another try.
    if (rendered->status != "success" && rendered->status != "partial") return AudioStep{*rendered, std::nullopt};
    return finish_audio_step(folder, services, std::move(*rendered), true);
  }
  // Stands as the answer when no recovery callback is set, and its "none" leads on to the truth
  // tracks.
  RecoveryResult recovered{"none", 0, 0.0, std::nullopt, "No checkpoint directory found"};
  if (services.recover_from_checkpoints) {
    auto r = services.recover_from_checkpoints(folder);
    if (!r) return r.error();
    recovered = std::move(*r);
  }
  std::optional<RecoveryResult> kept_aside;  // every checkpoint unreadable
  bool render = recovered.status == "none";
  // "failed" with no chunk means that not one checkpoint could be read. A failure that did count
  // chunks does not start a render and is returned as it is further down.
  if (recovered.status == "failed" && recovered.chunk_count == 0) {
    kept_aside = recovered;
    render = true;
  }
  if (!render && (recovered.status == "success" || recovered.status == "partial")) {
    // Checkpoints are written every 30 s; a run that was killed lost the
    // audio after the last one, which its truth tracks still hold.
    if (truth) {
      const double ckpt = mp4_duration_seconds(audio).value_or(0.0);
      // With 90.0 s from the checkpoints, truth tracks of 104 s are rendered and ones of 90.8 s
      // are not. An unreadable result counts as 0 s, so that nearly any truth track replaces it.
      if (*truth > ckpt + 1.0) {
        CV_INFO(kRenderTarget,
                "[RECOVER_AUDIO] the checkpoints cover {:.1f} s of {:.1f} s of truth audio; rendering the truth tracks",
                ckpt, *truth);
        render = true;
      }
    }
  }
  if (render) {
    const bool from_checkpoints = recovered.status == "success" || recovered.status == "partial";
    auto rendered = render_truth_tracks(
        folder, services, from_checkpoints ? RenderReason::OutlastCheckpoints : RenderReason::NoReadableCheckpoint);
    if (from_checkpoints) {
      // The checkpoints' audio stays unless the truth tracks did better.
      if (!rendered)
        CV_WARN(kRenderTarget, "[RECOVER_AUDIO] truth render failed ({}); the checkpoints' audio is kept",
                redact_for_log(rendered.error().message));
      else if (rendered->status == "success" || rendered->status == "partial")
        recovered = std::move(*rendered);
    } else {
      if (!rendered) return rendered.error();
      // If there are no truth tracks either, the checkpoints' failure is the more telling answer
      // and is kept.
      if (!(rendered->status == "none" && kept_aside)) recovered = std::move(*rendered);
    }
  }
  if (recovered.status != "success" && recovered.status != "partial") return AudioStep{recovered, std::nullopt};
  // The audio came from the truth tracks while the checkpoints could not be read. They are left in
  // place, and the cleanup is reported as Failed with the reason, because nothing could be
  // compared with them.
  if (kept_aside) {
    step.result = recovered;
    step.cleanup = CheckpointCleanup{CheckpointCleanup::Kind::Failed, 0, 0, kept_aside->message + " (kept)"};
    return step;
  }
  return finish_audio_step(folder, services, std::move(recovered), render);
}

// ---- after the audio step ----

namespace {

// What a rebuild killed part-way leaves beside the files it was making: the
// partial renders and joins, the echo canceller's output, a truth file half
// copied in from the data folder on another volume. Ours by their names,
// and done with once the audio is checked against the truth tracks.
std::vector<std::string> rebuild_leftover_names() {
  // Exact names and no patterns, so other files in the folder are not touched. The names must
  // follow those used where the files are made.
  std::vector<std::string> names{kEchoRenderFile};
  for (const StreamFiles& s : kSavedStreams) names.push_back(std::string(s.final_file) + ".partial");
  std::vector<std::string> truth{kTruthSessionFile};
  for (auto t : {TrackKind::Microphone, TrackKind::System}) {
    truth.push_back(truth_wav_name(t));
    truth.push_back(truth_anchors_name(t));
  }
  for (const auto& n : truth) names.push_back("." + n + ".sealing");
  return names;
}

// The pointer leads into `meta`, so the caller must keep that object alive while using it. Null
// when the metadata is no object or holds no "truth" object.
const nlohmann::ordered_json* truth_note(const database::MetadataRead& meta) {
  const nlohmann::ordered_json* m = database::metadata_object(meta);
  if (!m) return nullptr;
  auto t = m->find("truth");
  return t != m->end() && t->is_object() ? &*t : nullptr;
}

// Notes in metadata.json whether the truth tracks are to be kept and why. Only `checked` writes
// "checked_at", the mark that rebuild_checked looks for; an unfinished rebuild is noted without it
// and so is checked again at the next start.
Status mark_truth(const fs::path& folder, bool kept, const std::string& reason, bool checked) {
  auto marked = update_metadata_in_place(folder, [&](nlohmann::ordered_json& j) {
    if (!j.contains("truth") || !j["truth"].is_object()) j["truth"] = nlohmann::ordered_json::object();
    j["truth"]["kept"] = kept;
    j["truth"]["reason"] = reason;
    if (checked) j["truth"]["checked_at"] = metadata_now();
  });
  if (!marked) return marked.error();
  // The update can succeed without a file to change. That must be an error here, or the caller
  // would go on to delete tracks with no record of the check.
  if (!*marked) return Error::not_found("the folder has no metadata.json");
  return ok_status();
}

}  // namespace

bool rebuild_checked(const fs::path& folder) {
  const auto meta = database::read_meeting_metadata(folder);
  const auto* truth = truth_note(meta);
  return truth && truth->contains("checked_at") && (*truth)["checked_at"].is_string();
}

// None means that every expected file covers the truth tracks, or that there are none to compare
// with. The expected files are those render_track_files makes, judged by the same test.
std::optional<std::string> rebuild_shortfall(const fs::path& folder) {
  const auto tracks = load_tracks(folder);
  if (tracks.empty()) return std::nullopt;
  const MixOffsets offsets = truth_mix_offsets(tracks);
  const double length = rendered_length(tracks, offsets.delays_ms);
  std::vector<const StreamFiles*> files{&kMixedStream};
  // Tracks without a common timing keep the track files the savers made
  // (they stay in step); only the mix is rendered from them.
  if (offsets.aligned) {
    for (const auto& t : tracks) files.push_back(t.track == TrackKind::Microphone ? &kMicStream : &kSystemStream);
    const bool mic =
        std::any_of(tracks.begin(), tracks.end(), [](const auto& t) { return t.track == TrackKind::Microphone; });
    // The echo-cancelled file is asked for only when the microphone track exists and the recording
    // kept such a track; otherwise a rebuild that had no reason to make it could never pass.
    if (mic && keeps_echo_cancelled_track(folder)) files.push_back(&kMicPostAecStream);
  }
  for (const StreamFiles* f : files) {
    if (covers(folder, *f, length)) continue;
    auto have = mp4_duration_seconds(folder / f->final_file);
    return have ? fmt::format("{} covers {:.1f} s of the {:.1f} s of the truth tracks", f->final_file, *have, length)
                : fmt::format("{} is missing or cannot be read", f->final_file);
  }
  return std::nullopt;
}

// Checks a rebuilt folder once and then removes what is no longer needed. False means that the
// audio is still too short and the truth tracks wait for the next start; true means there is
// nothing more to do. A folder already checked goes straight to the removal, which is how one that
// was cut short gets finished.
Result<bool> settle_rebuilt_folder(const fs::path& folder) {
  if (!rebuild_checked(folder)) {
    const auto tracks = load_tracks(folder);
    if (tracks.empty()) return true;  // nothing to check the audio against
    if (auto shortfall = rebuild_shortfall(folder)) {
      CORVANE_CHECK(mark_truth(folder, true,
                               "the audio of the interrupted recording is not rebuilt whole yet (" + *shortfall +
                                   "); the next start goes on with it",
                               false));
      CV_WARN(kRenderTarget, "[RECOVER_AUDIO] the truth tracks stay: {}", *shortfall);
      return false;
    }
    // The check is recorded before anything goes: a run killed in between
    // finds it and only finishes the removal.
    const bool aligned = truth_mix_offsets(tracks).aligned;
    // Unaligned tracks count as checked but are kept: the mix lacks their true offset, so it
    // cannot replace them.
    CORVANE_CHECK(mark_truth(folder, !aligned,
                             aligned
                                 ? "the audio rebuilt from the interrupted recording holds all of its truth tracks"
                                 : "the truth tracks have no common timing: the rebuilt audio mixes them from their "
                                   "first samples",
                             true));
  }
  // Read again, because the mark written just above is what decides on the removal.
  const auto meta = database::read_meeting_metadata(folder);
  const auto* truth = truth_note(meta);
  // Looks for the anchors and the session file too: a removal killed after the WAV files had gone
  // would otherwise seem complete.
  const bool truth_left = !load_tracks(folder).empty() || [&] {
    std::error_code ec;
    for (auto t : {TrackKind::Microphone, TrackKind::System})
      if (fs::exists(fs::symlink_status(folder / truth_anchors_name(t), ec))) return true;
    return fs::exists(fs::symlink_status(folder / kTruthSessionFile, ec));
  }();
  // A missing "kept" is read as true, so the tracks go only when the note plainly says that they
  // may.
  if (truth_left && truth && truth->value("kept", true) == false) {
    auto removed = settle_truth_files(folder, FinalAudioCheck{true, {}});
    if (!removed) return removed.error();
  }
  std::size_t leftovers = 0;
  for (const auto& name : rebuild_leftover_names()) {
    std::error_code ec;
    const fs::path p = folder / name;
    // Only regular files are removed; a folder or a link that happens to have one of these names
    // stays.
    if (fs::symlink_status(p, ec).type() != fs::file_type::regular) continue;
    if (fs::remove(p, ec) && !ec) ++leftovers;
  }
  if (leftovers > 0)
    CV_INFO(kRenderTarget, "[RECOVER_AUDIO] removed {} file(s) a rebuild cut short had left", leftovers);
  return true;
}

// ---- the launch pass ----

std::string RebuildReport::debug() const {
  return fmt::format("RebuildReport {{ listed: {}, rebuilt: {}, skipped: {}, failed: {} }}", listed, rebuilt, skipped,
                     failed);
}

namespace {

// Launches at which each interrupted meeting was already tried.
class AttemptLedger {
 public:
  // A missing, unreadable or malformed file gives an empty ledger, since the counts only decide
  // the order of the pass. Parsing runs without exceptions and yields a value that is no object
  // for bad input; entries that are not unsigned numbers are dropped.
  explicit AttemptLedger(std::optional<fs::path> file) : file_(std::move(file)) {
    if (!file_) return;
    auto text = read_all(*file_);
    if (!text) return;
    auto j = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (!j.is_object()) return;
    for (auto& [id, n] : j.items())
      if (n.is_number_unsigned()) attempts_[id] = n.get<std::uint64_t>();
  }
  std::uint64_t attempts(const std::string& id) const {
    auto it = attempts_.find(id);
    return it == attempts_.end() ? 0 : it->second;
  }
  void note(const std::string& id) { ++attempts_[id]; }
  // Keeps only the meetings still interrupted.
  void save(const std::vector<std::string>& listed) {
    // Writes only the ids passed in, so meetings that are no longer interrupted drop out and the
    // file does not grow without end. Meetings never tried are not written, as a missing id reads
    // as 0.
    if (!file_) return;
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& id : listed)
      if (auto n = attempts(id)) j[id] = n;
    if (auto w = write_file_atomically(*file_, j.dump()); !w)
      CV_WARN(kFinalizeTarget, "[RECOVER_AUDIO] keeping the rebuild attempts failed ({})",
              redact_for_log(w.error().message));
  }

 private:
  std::optional<fs::path> file_;
  std::map<std::string, std::uint64_t> attempts_;
};

// The folder says what the row now says: a recording that never reached its
// stop is "interrupted", not "recording".
void mark_metadata_interrupted(const std::string& id, const fs::path& folder) {
  const auto meta = database::read_meeting_metadata(folder);
  const nlohmann::ordered_json* m = database::metadata_object(meta);
  // A first look without writing, so a folder in any other state is not rewritten. The status is
  // tested again inside the update, which works on the content being changed.
  if (!m || m->value("status", "") != "recording") return;
  auto marked = update_metadata_in_place(folder, [](nlohmann::ordered_json& j) {
    if (j.value("status", "") == "recording") j["status"] = "interrupted";
  });
  if (!marked)
    CV_WARN(kFinalizeTarget, "[RECOVER_AUDIO] meeting={} metadata.json not marked interrupted ({})", id,
            redact_for_log(marked.error().message));
}

// The folder lists what the rebuild left in it: each track's own file.
void note_rebuilt_files(const std::string& id, const fs::path& folder) {
  auto noted = update_metadata_in_place(folder, [&](nlohmann::ordered_json& j) {
    for (const auto& [key, stream] : {std::pair{"audio_mic_file", kMicStream}, std::pair{"audio_system_file", kSystemStream},
                                      std::pair{"audio_mic_post_aec_file", kMicPostAecStream}}) {
      // A key is set only for a file that is there; keys of missing files are left as they were.
      std::error_code ec;
      if (fs::is_regular_file(folder / stream.final_file, ec)) j[key] = std::string(stream.final_file);
    }
  });
  if (!noted)
    CV_WARN(kFinalizeTarget, "[RECOVER_AUDIO] meeting={} metadata.json does not list the rebuilt files ({})", id,
            redact_for_log(noted.error().message));
}

void remove_leftover_temporary_truth(const RebuildServices& services) {
  if (!services.local_data_dir) return;
  const fs::path root = *services.local_data_dir / kTruthTemporaryDir;
  std::error_code ec;
  std::vector<fs::path> leftovers;
  // Gathered first and removed afterwards, so the iteration does not run over a folder that is
  // changing.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) leftovers.push_back(it->path());
  for (const auto& dir : leftovers) {
    // A recording that keeps no audio keeps no truth copy once it is over.
    auto session = read_truth_session(dir);
    // Only the copy of a recording still running is spared. One whose session file cannot be read,
    // or names no meeting, is removed.
    if (session && session->meeting_id && services.is_active_recording_meeting &&
        services.is_active_recording_meeting(*session->meeting_id))
      continue;
    fs::remove_all(dir, ec);
  }
}

}  // namespace

namespace {

// The folder of an interrupted meeting whose own folder is gone, or was
// never made (a full disk at its start), while its raw tracks wait in the
// data folder: made again, or anew under the root, and stored in its row.
std::optional<fs::path> folder_for_staged_truth(const std::shared_ptr<database::Pool>& pool, const std::string& id,
                                                const std::optional<fs::path>& stored, const fs::path& root,
                                                const RebuildServices& services) {
  // Staged raw tracks are the only reason to make a folder. Without them the caller skips the
  // meeting and no empty folder appears.
  if (!services.local_data_dir || !has_staged_truth(*services.local_data_dir, id)) return std::nullopt;
  auto title = database::meetings::get_meeting_title(pool, id);
  // Falls back to the id when the title cannot be read, is not set or is empty.
  const std::string name = title && *title && !(*title)->empty() ? **title : id;
  auto made = make_folder_for_truth(root, stored, id, name);
  if (!made) {
    CV_WARN(kFinalizeTarget, "[RECOVER_AUDIO] meeting={} has its raw tracks but no folder, and none can be made ({})", id,
            redact_for_log(made.error().message));
    return std::nullopt;
  }
  // The row must point to the folder before any audio is rebuilt into it, or the meeting would not
  // find that audio; if the row cannot be changed, the meeting is skipped.
  if (auto named = name_meeting_folder(pool, id, *made, root); !named) {
    CV_WARN(kFinalizeTarget, "[RECOVER_AUDIO] meeting={} keeps its old folder path ({})", id, named.error().message);
    return std::nullopt;
  }
  CV_WARN(kFinalizeTarget, "[RECOVER_AUDIO] meeting={} had lost its folder; its audio is rebuilt into {}", id,
          redact_path_for_log(*made));
  return *made;
}

// A folder made again for a meeting's raw tracks lacks its transcript files
// (or has only the one the stop could write); the library holds the
// meeting's transcript, and the folder gets it too, so that both hold the
// same. Files already there stay as they are.
void complete_transcript_files(const std::shared_ptr<database::Pool>& pool, const std::string& id,
                               const fs::path& folder) {
  std::error_code ec;
  // symlink_status counts even a link with no target as present, so nothing is written in its
  // place.
  const bool json = fs::exists(fs::symlink_status(folder / kTranscriptsJson, ec));
  const bool txt = fs::exists(fs::symlink_status(folder / kTranscriptsTxt, ec));
  if (json && txt) return;
  auto meeting = database::meetings::get_meeting_with_transcripts(pool, id);
  if (!meeting) {
    CV_WARN(kFinalizeTarget, "[RECOVER_AUDIO] meeting={} the folder's missing transcript files are not written ({})",
            id, meeting.error().text());
    return;
  }
  // No file is made for a meeting without transcripts in the library.
  if (meeting->transcripts.empty()) return;
  std::vector<TranscriptSegment> segments;
  for (const auto& t : meeting->transcripts) {
    TranscriptSegment seg;
    seg.id = t.id;
    seg.text = t.text;
    seg.timestamp = t.timestamp;
    seg.audio_start_time = t.audio_start_time;
    seg.audio_end_time = t.audio_end_time;
    seg.duration = t.duration;
    seg.speaker = t.speaker;
    seg.words = t.words;
    segments.push_back(std::move(seg));
  }
  // The two files are written independently: one that fails is logged and does not hold back the
  // other.
  if (!json)
    if (auto w = write_folder_transcripts_json(folder, segments); !w)
      CV_WARN(kFinalizeTarget, "[RECOVER_AUDIO] meeting={} transcripts.json not written ({})", id,
              redact_for_log(w.error().message));
  if (!txt)
    if (auto w = write_transcripts_txt(folder, meeting->title, meeting->created_at, segments); !w)
      CV_WARN(kFinalizeTarget, "[RECOVER_AUDIO] meeting={} transcripts.txt not written ({})", id,
              redact_for_log(w.error().message));
  CV_INFO(kFinalizeTarget, "[RECOVER_AUDIO] meeting={} the folder has the library's {} transcript segment(s) again", id,
          segments.size());
}

// The speech a run killed before its stop sent to transcription and never
// got back is the meeting's transcript gap; so is what its rebuilt audio
// holds after the last moment transcribed or sent (the phrase under way at
// the kill). The queue journal goes once both are recorded; while the
// folder has no readable audio yet it stays for the next start, which
// records only what this one did not.
void record_untranscribed_speech(const std::string& id, const fs::path& folder) {
  std::error_code ec;
  // Without a queue journal there is no speech known to be outstanding, and the function does
  // nothing.
  if (!fs::exists(fs::symlink_status(folder / kTranscriptionQueueFile, ec))) return;
  auto segments = database::read_folder_transcripts(folder);
  if (!segments) {
    CV_WARN(kFinalizeTarget, "[RECOVER_AUDIO] meeting={} transcript unreadable ({}); its queue is kept", id,
            redact_for_log(segments.error().message));
    return;
  }
  // Gaps recorded by an earlier start; they are needed both for finding the tail and for dropping
  // repeats.
  const std::vector<TranscriptGap> known = read_transcript_gap_info(folder).gaps;
  auto gaps = untranscribed_in_queue(folder, *segments, kGapInterrupted);
  const auto audio_s = mp4_duration_seconds(folder / "audio.mp4");
  if (audio_s) {
    // The tail is looked for with the old and the new gaps together, so that speech already listed
    // is known to it.
    std::vector<TranscriptGap> all = known;
    all.insert(all.end(), gaps.begin(), gaps.end());
    if (auto tail = untranscribed_tail(folder, *segments, all, *audio_s, kGapInterrupted)) gaps.push_back(*tail);
  }
  // The journal may be read at several starts. A gap from 12.5 to 14.0 s already recorded with the
  // same reason is dropped; the same stretch with another reason stays. The small tolerance allows
  // for rounding in the stored times.
  std::erase_if(gaps, [&](const TranscriptGap& g) {
    return std::any_of(known.begin(), known.end(), [&](const TranscriptGap& k) {
      return k.reason == g.reason && std::fabs(k.start_s - g.start_s) < 1e-6 && std::fabs(k.end_s - g.end_s) < 1e-6;
    });
  });
  if (!gaps.empty()) {
    auto r = record_transcript_gaps(folder, gaps, metadata_now());
    if (!r || !*r) {
      CV_WARN(kFinalizeTarget, "[RECOVER_AUDIO] meeting={} untranscribed speech not recorded ({}); its queue is kept", id,
              r ? "no metadata.json" : redact_for_log(r.error().message));
      return;
    }
    double speech = 0;
    for (const auto& g : gaps) speech += g.speech_s;
    CV_INFO(kFinalizeTarget, "[RECOVER_AUDIO] meeting={} {} untranscribed stretch(es), {:.1f} s of speech, kept as gaps",
            id, gaps.size(), speech);
  }
  // Removed last, after the gaps are stored: a run killed in between reads the journal again, and
  // the comparison above drops what it had recorded. Without readable audio the tail is still
  // unknown, so the journal stays.
  if (audio_s) fs::remove(folder / kTranscriptionQueueFile, ec);
}

// One interrupted meeting of the pass: counted into `report`; true when it
// was worked on (not skipped).
bool rebuild_row(const std::shared_ptr<database::Pool>& pool, const std::string& id,
                 const std::optional<std::string>& folder_path, const fs::path& base_folder,
                 const RebuildServices& services, RebuildReport& report) {
  // A path that names no meeting folder (empty, the root itself) is never
  // read as the recordings root, where other meetings lie.
  const auto resolved = folder_path ? database::resolve_stored_folder(*folder_path, base_folder) : std::nullopt;
  if (folder_path && !resolved)
    CV_WARN(kFinalizeTarget, "[RECOVER_AUDIO] meeting={} names no meeting folder (\"{}\")", id,
            redact_for_log(*folder_path));
  // A recording under way or a storage operation may be changing these files, so the meeting is
  // skipped. Returning false also keeps the skip from counting as an attempt.
  const bool active = services.is_active_recording_meeting && services.is_active_recording_meeting(id);
  const bool busy = services.storage_operation_busy && services.storage_operation_busy();
  if (active || busy) {
    ++report.skipped;
    return false;
  }
  std::optional<fs::path> folder = resolved && is_real_dir(*resolved) ? resolved : std::nullopt;
  if (!folder) folder = folder_for_staged_truth(pool, id, resolved, base_folder, services);
  if (!folder || database::metadata_tombstoned(database::read_meeting_metadata(*folder))) {
    ++report.skipped;
    return false;
  }
  if (services.local_data_dir) {
    // Must come before the truth tracks are loaded below, since the rebuild looks for them in the
    // meeting folder only. A failure is logged, and the rebuild goes on with what the folder has.
    auto sealed = seal_staged_truth(*services.local_data_dir, id, *folder);
    if (!sealed)
      CV_WARN(kFinalizeTarget, "[RECOVER_AUDIO] meeting={} staged truth files not sealed ({})", id,
              redact_for_log(sealed.error().message));
    else if (*sealed > 0)
      CV_INFO(kFinalizeTarget, "[RECOVER_AUDIO] meeting={} sealed {} staged truth files", id, *sealed);
  }
  if (auto mended = repair_transcript_files(*folder); !mended)
    CV_WARN(kFinalizeTarget, "[RECOVER_AUDIO] meeting={} torn transcript files not mended ({})", id,
            redact_for_log(mended.error().message));
  const std::string stored = database::folder_path_for_storage(folder->string(), base_folder);
  // The row's own spelling of the path is kept when it led to this folder; a folder made anew gets
  // a freshly derived path.
  database::MeetingDir dir{*folder, folder_path && resolved == folder ? *folder_path : stored};
  if (auto f = database::finalize_meeting(pool, id, dir, database::FinalizeRequest::interrupted(),
                                          services.finalize_services);
      !f)
    CV_WARN(kFinalizeTarget, "[RECOVER_AUDIO] meeting={} finalize failed ({}); the audio rebuild still runs", id,
            f.error().text());
  else
    mark_metadata_interrupted(id, *folder);
  complete_transcript_files(pool, id, *folder);
  // Asked before the rebuild because settling the folder later writes the check and may remove the
  // tracks, after which the answer would be lost.
  const bool unchecked_truth = !rebuild_checked(*folder) && !load_tracks(*folder).empty();
  const auto started = std::chrono::steady_clock::now();
  auto step = rebuild_meeting_audio(*folder, services);
  // Runs before the step's result is looked at, so the outstanding speech is recorded even when
  // the audio rebuild failed.
  record_untranscribed_speech(id, *folder);
  if (!step) {
    ++report.failed;
    CV_WARN(kFinalizeTarget, "[RECOVER_AUDIO] meeting={} rebuild failed ({})", id, redact_for_log(step.error().message));
    return true;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  const RecoveryResult& r = step->result;
  CV_INFO(kFinalizeTarget, "[RECOVER_AUDIO] meeting={} status={} chunks={} ms={}", id, r.status, r.chunk_count, ms);
  const bool rebuilt = r.status == "success" || r.status == "partial";
  if (rebuilt) {
    ++report.rebuilt;
    if (step->cleanup && step->cleanup->kind == CheckpointCleanup::Kind::Cleaned)
      CV_INFO(kFinalizeTarget, "[RECOVER_AUDIO] meeting={} sources removed={} failed={}", id, step->cleanup->removed,
              step->cleanup->leftover);
    else if (step->cleanup)
      CV_WARN(kFinalizeTarget, "[RECOVER_AUDIO] meeting={} kept every source ({})", id,
              redact_for_log(step->cleanup->message));
  } else if (r.status == "failed") {
    ++report.failed;
    CV_WARN(kFinalizeTarget, "[RECOVER_AUDIO] meeting={} rebuild failed ({})", id, redact_for_log(r.message));
  }
  // "present" is included so that a check or removal which an earlier run did not finish is
  // completed now.
  if (rebuilt || r.status == "present") {
    // A rebuild finished now, or one an earlier run was killed in.
    if (rebuilt || unchecked_truth) note_rebuilt_files(id, *folder);
    if (auto settled = settle_rebuilt_folder(*folder); !settled)
      CV_WARN(kFinalizeTarget, "[RECOVER_AUDIO] meeting={} the rebuild was not checked against its truth tracks ({})",
              id, redact_for_log(settled.error().message));
  }
  // The meeting's length and player follow its new audio.
  if (rebuilt && services.rebuilt) services.rebuilt(id);
  return true;
}

RebuildServices program_services(const fs::path& app_data, const database::LaunchServices& launch,
                                 std::function<void(const std::string&)> rebuilt) {
  RebuildServices services;
  services.recover_from_checkpoints = [](const fs::path& folder) { return recover_from_checkpoints(folder); };
  services.storage_operation_busy = [] { return ExclusiveStorageOp::read().in_progress; };
  // The launch services are captured by value, so the callback does not depend on the caller's
  // reference.
  services.is_active_recording_meeting = [launch](std::string_view id) { return launch.active_recording_meeting(id); };
  services.finalize_services = launch;
  services.local_data_dir = app_data;
  services.rebuilt = std::move(rebuilt);
  return services;
}

}  // namespace

// One pass over the interrupted meetings, limited to kRebuildsPerLaunch of them so that a long
// list is spread over several starts. If the list cannot be read, nothing is touched and the
// report stays at zero.
RebuildReport render_truth_for_interrupted(const std::shared_ptr<database::Pool>& pool, const fs::path& base_folder,
                                           const RebuildServices& services) {
  RebuildReport report;
  // All interrupted rows, newest first; the window of this launch is chosen below.
  auto rows = database::meetings::list_interrupted_unpurged_meetings(pool, -1);
  if (!rows) {
    CV_WARN(kFinalizeTarget, "[RECOVER_AUDIO] listing interrupted rows failed ({}); rebuild skipped", rows.error().text());
    return report;
  }
  remove_leftover_temporary_truth(services);
  AttemptLedger ledger(services.local_data_dir
                           ? std::optional<fs::path>(*services.local_data_dir / kRebuildAttemptsFile)
                           : std::nullopt);
  std::vector<std::string> all_ids;
  // The ids of all interrupted meetings, not just those of this pass: the ledger drops ids it is
  // not given, and those outside the window would lose their counts.
  for (const auto& r : *rows) all_ids.push_back(r.first);
  // Meetings tried at fewer launches first, newest first among equals: one
  // that keeps failing no longer keeps an older one from its turn.
  std::vector<std::pair<std::string, std::optional<std::string>>> window(rows->begin(), rows->end());
  // The sort must be stable to keep the newest first among equals. Rows A, B and C with 2, 0 and 0
  // attempts become B, C, A.
  std::stable_sort(window.begin(), window.end(),
                   [&](const auto& a, const auto& b) { return ledger.attempts(a.first) < ledger.attempts(b.first); });
  if (window.size() > kRebuildsPerLaunch) window.resize(kRebuildsPerLaunch);
  report.listed = window.size();
  // Only meetings really worked on are counted, whether or not the rebuild succeeded; a skipped
  // one keeps its place in the order.
  for (const auto& [id, folder_path] : window)
    if (rebuild_row(pool, id, folder_path, base_folder, services, report)) ledger.note(id);
  ledger.save(all_ids);
  return report;
}

std::string rebuild_interrupted_meetings(const std::shared_ptr<database::Pool>& pool, const fs::path& root,
                                         const fs::path& app_data, const database::LaunchServices& launch,
                                         std::function<void(const std::string&)> rebuilt) {
  return render_truth_for_interrupted(pool, root, program_services(app_data, launch, std::move(rebuilt))).debug();
}

// Points the meeting's row to `folder`, unless it already does. Resolved paths are compared, so
// another spelling of the same folder does not cause a write, while an empty or unresolvable entry
// is replaced.
Status name_meeting_folder(const std::shared_ptr<database::Pool>& pool, const std::string& meeting_id,
                           const fs::path& folder, const fs::path& root) {
  auto stored = database::meetings::fetch_meeting_folder_path(pool, meeting_id);
  if (!stored) return Error::io(stored.error().text());
  const auto resolved = *stored ? database::resolve_stored_folder(**stored, root) : std::nullopt;
  if (resolved && same_path(*resolved, folder)) return ok_status();
  if (auto r = database::meetings::set_meeting_folder_path(pool, meeting_id,
                                                           database::folder_path_for_storage(folder.string(), root));
      !r)
    return Error::io(r.error().text());
  return ok_status();
}

namespace {
constexpr std::chrono::seconds kStopRebuildWait{30};
}  // namespace

// Rebuilds one meeting right after its stop, without the attempt ledger or the limit per launch.
// Unless the row can be read and says "interrupted", it returns a report of zeros.
std::string rebuild_interrupted_meeting(const std::shared_ptr<database::Pool>& pool, const fs::path& root,
                                        const fs::path& app_data, const database::LaunchServices& launch,
                                        const std::string& meeting_id, std::function<void(const std::string&)> rebuilt) {
  RebuildReport report;
  auto status = database::meetings::get_meeting_status(pool, meeting_id);
  auto stored = database::meetings::fetch_meeting_folder_path(pool, meeting_id);
  if (!status || !stored || *status != std::optional<std::string>("interrupted")) return report.debug();
  report.listed = 1;
  const RebuildServices services = program_services(app_data, launch, std::move(rebuilt));
  // The stop that asked for this rebuild may hold the meeting as the live
  // one, or the storage slot, for a moment after it asked: a bounded wait
  // for both, so that the meeting is not skipped until the next start.
  const auto held = [&] {
    return (services.is_active_recording_meeting && services.is_active_recording_meeting(meeting_id)) ||
           (services.storage_operation_busy && services.storage_operation_busy());
  };
  // Looks every 100 ms for up to 30 s. If the meeting is still held after that, rebuild_row makes
  // the same test and counts it as skipped, so running out of time needs no handling here.
  for (const auto until = std::chrono::steady_clock::now() + kStopRebuildWait;
       held() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  rebuild_row(pool, meeting_id, *stored, root, services, report);
  return report.debug();
}

void announce_rebuilt_meeting(EventSink& events, const std::string& meeting_id) {
  events.emit(kMeetingAudioRebuiltEvent, {{"meetingId", meeting_id}});
}

}  // namespace corvane::audio::persistence
