// The meeting library's command table and its shared state.
#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "meetings/commands.hpp"
#include "meetings/services.hpp"

namespace corvane::app {

void register_meetings(AppContext& ctx) {
  namespace cmd = corvane::meetings::commands;
  using meetings::MeetingServices;
  ctx.states().manage(std::make_shared<MeetingServices>());

  ctx.add_command({"api_get_meetings", Mode::Async, cmd::get_meetings});
  ctx.add_command({"api_get_meeting", Mode::Async, cmd::get_meeting});
  ctx.add_command({"api_get_usage_stats", Mode::Async, cmd::get_usage_stats});
  ctx.add_command({"api_save_transcript", Mode::Async, cmd::save_transcript});
  ctx.add_command({"api_recover_missing_transcripts", Mode::Async, cmd::recover_missing_transcripts});
  ctx.add_command({"api_update_transcript_speaker_segments", Mode::Async, cmd::update_transcript_speaker_segments});
  ctx.add_command({"api_update_transcript_segments", Mode::Async, cmd::update_transcript_segments});
  ctx.add_command({"api_save_meeting_title", Mode::Async, cmd::save_meeting_title});
  ctx.add_command({"api_dismiss_interrupted_notice", Mode::Async, cmd::dismiss_interrupted_notice});
  ctx.add_command({"api_search_transcripts", Mode::Async, cmd::search_transcripts});
  ctx.add_command({"api_get_meeting_folder_path", Mode::Async, cmd::get_meeting_folder_path});
  ctx.add_command({"api_get_meeting_audio_path", Mode::Async, cmd::get_meeting_audio_path});
  ctx.add_command({"api_get_meeting_degradation_rate", Mode::Async, cmd::get_meeting_degradation_rate});
  ctx.add_command({"open_meeting_folder", Mode::Async, cmd::open_meeting_folder});
  ctx.add_command({"save_text_file", Mode::Async, cmd::save_text_file});
  ctx.add_command({"save_binary_file", Mode::Async, cmd::save_binary_file});
  ctx.add_command({"open_export_folder", Mode::Async, cmd::open_export_folder});
  ctx.add_command({"api_delete_meeting", Mode::Async, cmd::delete_meeting});
  ctx.add_command({"api_delete_all_recordings", Mode::Async, cmd::delete_all_recordings});
  // Once the library is open (its launch reconcile and audio rebuild leave
  // marked folders alone): what an earlier run was asked to delete and
  // could not finish goes now.
  ctx.add_startup_step({startup_order::kDatabase + 10, "deletes cut short", false, cmd::finish_cut_short_deletes,
                        /*owner_only=*/true});
}

}  // namespace corvane::app
