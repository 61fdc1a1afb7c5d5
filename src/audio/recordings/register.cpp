// The recordings storage registers its UI commands and the services it asks
// of other areas (filled by the app's wiring).
#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "audio/recordings/commands.hpp"
#include "audio/recordings/preferences.hpp"
#include "audio/recordings/services.hpp"
#include "app_api/app_state.hpp"
#include "config/neighbours.hpp"
#include "database/database_manager.hpp"
#include "database/repositories/meeting.hpp"

namespace corvane::recordings {
namespace {
// The configuration files' view of the recordings root.
class RootSource final : public config::RecordingsRootSource {
 public:
  explicit RootSource(app::AppContext& ctx) : ctx_(ctx) {}
  fs::path recordings_root() override { return preferences_store(ctx_).resolve_recordings_root(); }
  fs::path default_recordings_root() override { return recordings::default_recordings_root(); }

 private:
  app::AppContext& ctx_;
};

// The configuration files' view of a meeting's folder (the speaker-label
// commands): its row in the library, once the library is open, and the
// recordings root its relative folder lies under.
class FolderQuery final : public config::MeetingFolderQuery {
 public:
  explicit FolderQuery(app::AppContext& ctx) : ctx_(ctx) {}
  config::Result<Row> query_folder_path(const std::string& meeting_id) override {
    auto state = ctx_.states().get<app::AppState>();
    auto db = state ? state->db() : nullptr;
    auto pool = db ? db->pool() : nullptr;
    if (!pool) return config::Error::unavailable("the meeting library is not open yet");
    auto folder = database::meetings::fetch_meeting_folder_path(pool, meeting_id);
    if (!folder) return config::Error::failed(folder.error().text());
    // The title's read tells a missing row from a row without a folder.
    auto title = database::meetings::get_meeting_title(pool, meeting_id);
    if (!title) return config::Error::failed(title.error().text());
    return Row{title->has_value(), *folder};
  }
  fs::path recordings_root() override { return preferences_store(ctx_).resolve_recordings_root(); }

 private:
  app::AppContext& ctx_;
};
}  // namespace
}  // namespace corvane::recordings

namespace corvane::app {

void register_audio_recordings(AppContext& ctx) {
  namespace rec = corvane::recordings;
  namespace cmd = corvane::recordings::commands;
  ctx.states().manage(std::make_shared<rec::StorageServices>());
  ctx.states().manage<config::RecordingsRootSource>(std::make_shared<rec::RootSource>(ctx));
  ctx.states().manage<config::MeetingFolderQuery>(std::make_shared<rec::FolderQuery>(ctx));

  ctx.add_command({"select_recording_folder", Mode::Async, cmd::select_recording_folder});
  ctx.add_command({"open_recordings_folder", Mode::Async, cmd::open_recordings_folder});
  ctx.add_command({"get_default_recordings_folder_path", Mode::Async, cmd::get_default_recordings_folder_path});
  ctx.add_command({"get_recording_preferences", Mode::Async, cmd::get_recording_preferences});
  ctx.add_command({"set_recording_preferences", Mode::Async, cmd::set_recording_preferences});
  ctx.add_command({"get_retention_config", Mode::Async, cmd::get_retention_config});
  ctx.add_command({"set_retention_config", Mode::Async, cmd::set_retention_config});
  ctx.add_command({"compute_retention_preview_command", Mode::Async, cmd::compute_retention_preview});
  ctx.add_command({"confirm_retention_sweep", Mode::Async, cmd::confirm_retention_sweep});
  ctx.add_command({"get_recordings_location_info", Mode::Async, cmd::get_recordings_location_info});
  ctx.add_command({"transfer_recordings", Mode::Async, cmd::transfer_recordings});
}

}  // namespace corvane::app
