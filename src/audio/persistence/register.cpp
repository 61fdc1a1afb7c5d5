// The recording persistence's UI commands.
#include <nlohmann/json.hpp>

#include "app/app_context.hpp"
#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "audio/persistence/commands.hpp"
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

}  // namespace

void register_audio_persistence(AppContext& ctx) {
  ctx.add_command({"dismiss_transcript_gap", Mode::Async, dismiss_transcript_gap});
  ctx.add_command({"get_transcript_gaps", Mode::Async, get_transcript_gaps});
}

}  // namespace corvane::app
