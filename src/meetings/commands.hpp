#pragma once
// The meeting library's UI commands: list, details and usage statistics,
// saving and recovering transcripts, transcript and speaker edits, titles,
// search, folder and audio paths, exports, and deletion of one meeting or of
// all recordings. Bodies run on the runtime's worker threads; the database
// is reached through the pool of AppState, the recordings root through the
// recordings storage. Titles, queries and transcript text never reach a log.
#include <filesystem>
#include <string>

namespace corvane::app {
class AppContext;
class Request;
struct Outcome;
}  // namespace corvane::app

namespace corvane::meetings {

// Audio file names of a meeting folder, in the order they are looked for.
inline constexpr const char* kAudioExtensions[] = {"mp4", "m4a", "wav", "mp3", "flac",
                                                   "ogg", "aac", "mkv", "webm", "wma"};

// The first "audio.<ext>" that exists in `folder`, or an empty path.
std::filesystem::path find_audio_file(const std::filesystem::path& folder);

namespace commands {
app::Outcome get_meetings(app::Request& req);
app::Outcome get_meeting(app::Request& req);
app::Outcome get_usage_stats(app::Request& req);
app::Outcome save_transcript(app::Request& req);
app::Outcome recover_missing_transcripts(app::Request& req);
app::Outcome update_transcript_speaker_segments(app::Request& req);
app::Outcome update_transcript_segments(app::Request& req);
app::Outcome save_meeting_title(app::Request& req);
app::Outcome dismiss_interrupted_notice(app::Request& req);
app::Outcome search_transcripts(app::Request& req);
app::Outcome get_meeting_folder_path(app::Request& req);
app::Outcome get_meeting_audio_path(app::Request& req);
app::Outcome get_meeting_degradation_rate(app::Request& req);
app::Outcome open_meeting_folder(app::Request& req);
app::Outcome save_text_file(app::Request& req);
app::Outcome save_binary_file(app::Request& req);
app::Outcome open_export_folder(app::Request& req);
app::Outcome delete_meeting(app::Request& req);
app::Outcome delete_all_recordings(app::Request& req);
// The start's step that finishes the deletes cut short in an earlier run
// (folders still marked for removal below the recordings root); true always:
// what it cannot finish waits for the next start.
bool finish_cut_short_deletes(app::AppContext& ctx);
}  // namespace commands

}  // namespace corvane::meetings
