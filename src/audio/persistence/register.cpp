// The recording persistence's UI commands, exit step and launch rebuild.
#include <nlohmann/json.hpp>

#include "app_api/app_context.hpp"
#include "app_api/app_state.hpp"
#include "app_api/dispatcher.hpp"
#include "audio/persistence/audio_server.hpp"
#include "audio/persistence/commands.hpp"
#include "audio/persistence/heartbeat.hpp"
#include "audio/persistence/rebuild.hpp"
#include "core/process_flags.hpp"
#include "config/neighbours.hpp"
#include "database/database_manager.hpp"

namespace corvane::app {

namespace {

namespace cmd = audio::persistence::commands;

cmd::PoolPtr pool_of(Request& req) { return req.state<AppState>("state")->db()->pool(); }

std::filesystem::path recordings_root_of(Request& req) {
  auto source = req.ctx().states().get<config::RecordingsRootSource>();
  return source ? source->recordings_root() : std::filesystem::path();
}

Outcome dismiss_transcript_gap(Request& req) {
  auto st = cmd::dismiss_transcript_gap(pool_of(req), req.arg<std::string>("meetingId"));
  return st ? Outcome::success() : Outcome::failure(st.error().message);
}

Outcome get_transcript_gaps(Request& req) {
  auto pool = pool_of(req);
  auto r = cmd::get_transcript_gaps(pool, recordings_root_of(req), req.arg<std::string>("meetingId"));
  return r ? Outcome::success(std::move(*r)) : Outcome::failure(r.error().message);
}

Outcome start_audio_streaming_server(Request& req) {
  const auto port = req.arg<std::uint16_t>("port");
  auto url = cmd::start_audio_streaming_server(recordings_root_of(req), port);
  // The front end builds its audio URLs on this base (it carries the run's key
  // and the port the server got); a server that could not start says so.
  if (!url)
    return Outcome::failure(
        "The audio player could not start its local server (" + url.error().message +
        "). Reopen the meeting to try again; if this keeps happening, restart Corvane Pro and check that this "
        "computer's loopback network (127.0.0.1) is up.");
  return Outcome::success(nlohmann::ordered_json({{"baseUrl", *url}}));
}

Outcome trigger_microphone_permission(Request&) {
  auto st = cmd::trigger_microphone_permission();
  return st ? Outcome::success() : Outcome::failure(st.error().message);
}

// The URL of one audio file of the recordings folder, null when the server
// does not run or the file lies elsewhere.
Outcome get_audio_file_url(Request& req) {
  auto url = audio::persistence::audio_file_url(req.arg<std::string>("path"));
  return Outcome::success(url ? nlohmann::ordered_json(*url) : nlohmann::ordered_json(nullptr));
}

}  // namespace

void register_audio_persistence(AppContext& ctx) {
  ctx.add_command({"dismiss_transcript_gap", Mode::Async, dismiss_transcript_gap});
  ctx.add_command({"get_transcript_gaps", Mode::Async, get_transcript_gaps});
  ctx.add_command({"start_audio_streaming_server", Mode::Async, start_audio_streaming_server});
  ctx.add_command({"trigger_microphone_permission", Mode::Async, trigger_microphone_permission});
  ctx.add_command({"get_audio_file_url", Mode::Async, get_audio_file_url});

  // A recording's heartbeat summary still due at exit is written now.
  ctx.add_exit_step({exit_order::kHeartbeat, "heartbeat summary", [](AppContext&) {
                       audio::persistence::heartbeat()->flush_summary(audio::persistence::kNoTime);
                       return true;
                     }});
}

}  // namespace corvane::app
