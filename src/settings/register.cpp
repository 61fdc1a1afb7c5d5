// The settings area's command table.
#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "settings/commands.hpp"

namespace corvane::app {

void register_settings(AppContext& ctx) {
  namespace cmd = corvane::settings::commands;
  ctx.states().manage(std::make_shared<settings::SettingsServices>());

  ctx.add_command({"api_get_model_config", Mode::Async, cmd::get_model_config});
  ctx.add_command({"api_save_model_config", Mode::Async, cmd::save_model_config});
  ctx.add_command({"api_get_api_key", Mode::Async, cmd::get_api_key});
  ctx.add_command({"api_delete_api_key", Mode::Async, cmd::delete_api_key});
  ctx.add_command({"api_get_transcript_api_key", Mode::Async, cmd::get_transcript_api_key});
  ctx.add_command({"api_save_transcript_config", Mode::Async, cmd::save_transcript_config});
  ctx.add_command({"api_get_transcript_config", Mode::Async, cmd::get_transcript_config});
  ctx.add_command({"api_test_custom_openai_connection", Mode::Async, cmd::test_custom_openai_connection});
  ctx.add_command({"api_get_custom_openai_config", Mode::Async, cmd::get_custom_openai_config});
  ctx.add_command({"api_save_custom_openai_config", Mode::Async, cmd::save_custom_openai_config});
  ctx.add_command({"debug_backend_connection", Mode::Async, cmd::debug_backend_connection});
  ctx.add_command({"test_backend_connection", Mode::Async, cmd::test_backend_connection});
  ctx.add_command({"api_get_profile", Mode::Async, cmd::get_profile});
  ctx.add_command({"api_save_profile", Mode::Async, cmd::save_profile});
  ctx.add_command({"api_update_profile", Mode::Async, cmd::update_profile});
  ctx.add_command({"open_external_url", Mode::Async, cmd::open_external_url});
}

}  // namespace corvane::app
