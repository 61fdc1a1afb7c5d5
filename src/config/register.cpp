// The configuration area's UI commands and its start-up step.
#include <nlohmann/json.hpp>

#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "config/config_files.hpp"
#include "config/feature_flags.hpp"
#include "config/meeting_speaker_labels.hpp"
#include "config/records_json.hpp"
#include "core/log.hpp"

namespace corvane::app {

namespace {

using json = nlohmann::ordered_json;
namespace cfg = corvane::config;

// A record's reply value, its members in the record's field order.
json reply(const nlohmann::ordered_json& v) { return json::parse(v.dump()); }

// Turns the outcome of a load into a command reply. T is deduced from the Result, so the same
// helper serves the getters that return different records, provided to_json_value accepts the
// type.
template <class T>
Outcome reply_result(const cfg::Result<T>& r) {
  // The error must be returned before r is dereferenced below. Only the message text reaches the
  // caller.
  if (!r) return Outcome::failure(r.error().message);
  return Outcome::success(reply(cfg::to_json_value(*r)));
}

// The counterpart of reply_result for commands that only write. Success carries a JSON null, since
// there is no record to send back.
Outcome reply_status(const cfg::Status& st) {
  return st ? Outcome::success(nullptr) : Outcome::failure(st.error().message);
}

// The strictly read `config` argument; a refused one never reaches the body.
template <class T>
T config_arg(Request& req) {
  // Taken as a plain JSON value first, so that the strict record reader does the checking and its
  // message can be quoted. A repeated key is refused only when reading from text, so that check
  // does not apply here.
  auto raw = req.arg<json>("config");
  auto r = cfg::from_json_value<T>(raw);
  // Thrown rather than returned because the function's result is the record itself. For example, a
  // negative prefill_frames sent to save_vad_config is out of range for an unsigned field and
  // gives "invalid args `config` for command `save_vad_config`: " followed by the reader's
  // message.
  if (!r) throw ArgumentError("invalid args `config` for command `" + req.name() + "`: " + r.error().message);
  return *r;
}

void add(AppContext& ctx, const char* name, Handler h) { ctx.add_command({name, Mode::Async, std::move(h)}); }

}  // namespace

// Registers the handlers and start-up steps without touching a configuration file itself; files
// are read or written when a handler or step runs. Most getters pass a load through reply_result,
// and the savers pass a write through reply_status.
void register_config(AppContext& ctx) {
  // Asks for the directory on each call instead of fixing it at registration. The handlers copy
  // this small lambda because it is local to the function, but the copies still refer to ctx,
  // which must outlive them.
  const auto data = [&ctx] { return ctx.app_data_dir(); };

  add(ctx, "get_vad_config", [data](Request&) { return reply_result(cfg::read_vad_config(data())); });
  add(ctx, "save_vad_config", [data](Request& req) {
    // config_arg is evaluated before the writer is entered, so a refused argument throws with the
    // stored file untouched. The other savers rely on the same order.
    return reply_status(cfg::write_vad_config(data(), config_arg<cfg::VadConfigData>(req)));
  });

  add(ctx, "get_audio_player_config",
      [data](Request&) { return reply_result(cfg::load_audio_player_config(data())); });
  add(ctx, "save_audio_player_config", [data](Request& req) {
    return reply_status(cfg::write_audio_player_config(data(), config_arg<cfg::AudioPlayerConfig>(req)));
  });

  add(ctx, "get_custom_words_config",
      [data](Request&) { return reply_result(cfg::load_custom_words_config(data())); });
  add(ctx, "save_custom_words_config", [data](Request& req) {
    return reply_status(cfg::write_custom_words_config(data(), config_arg<cfg::CustomWordsConfigData>(req)));
  });

  add(ctx, "get_initial_prompt_config",
      [data](Request&) { return reply_result(cfg::load_initial_prompt_config(data())); });
  add(ctx, "save_initial_prompt_config", [data](Request& req) {
    return reply_status(cfg::write_initial_prompt_config(data(), config_arg<cfg::InitialPromptConfigData>(req)));
  });

  add(ctx, "get_global_shortcut_config",
      [data](Request&) { return reply_result(cfg::load_global_shortcut_config(data())); });
  add(ctx, "save_global_shortcut_config", [data](Request& req) {
    auto config = config_arg<cfg::GlobalShortcutConfig>(req);
    // Logged before the write, so the attempted settings are on record even when saving fails. The
    // success line below appears only if the write succeeded.
    CV_INFO("app_lib::config::global_shortcut", "Saving global shortcut config: GlobalShortcutConfig {}",
            cfg::to_json_string(config));
    auto st = cfg::save_global_shortcut_config_file(data(), config);
    if (st) CV_INFO("app_lib::config::global_shortcut", "Global shortcut config saved successfully");
    return reply_status(st);
  });
  add(ctx, "set_pill_enabled", [data](Request& req) {
    return reply_status(cfg::store_pill_enabled(data(), req.arg<bool>("enabled")));
  });
  add(ctx, "get_pill_enabled", [data](Request&) {
    auto r = cfg::load_global_shortcut_config(data());
    if (!r) return Outcome::failure(r.error().message);
    // Replies with the resolved boolean, not the stored optional. With pill_enabled unset and
    // enabled true the answer is true; with pill_enabled stored as false it is false, whatever
    // enabled says.
    return Outcome::success(r->effective_pill_enabled());
  });

  add(ctx, "mark_feature_chosen", [data](Request& req) {
    return reply_status(cfg::mark_feature_chosen(data(), req.arg<std::string>("feature")));
  });
  add(ctx, "mark_whats_new_seen", [data](Request& req) {
    return reply_status(cfg::mark_whats_new_seen(data(), req.arg<std::string>("version")));
  });
  add(ctx, "mark_whats_new_dismissed", [data](Request& req) {
    return reply_status(cfg::mark_whats_new_dismissed(data(), req.arg<std::string>("version")));
  });
  add(ctx, "get_feature_discovery_state", [&ctx, data](Request&) {
    // Held in a local so that the handle lasts until the call using its raw pointer has returned.
    auto roots = ctx.states().get<cfg::RecordingsRootSource>();
    return Outcome::success(reply(cfg::to_json_value(cfg::feature_discovery_state(data(), roots.get()))));
  });

  add(ctx, "get_meeting_detection_config",
      [data](Request&) { return reply_result(cfg::load_meeting_detection_config(data())); });
  add(ctx, "save_meeting_detection_config", [&ctx, data](Request& req) {
    auto config = config_arg<cfg::MeetingDetectionConfig>(req);
    auto detector = ctx.states().get<cfg::MeetingDetectionApplier>();
    // config is not used again here, so it is moved. The detector is passed along with it, which
    // leaves both the saving and the use of the detector to this one function.
    return reply_status(cfg::save_meeting_detection_config(data(), std::move(config), detector.get()));
  });

  add(ctx, "get_speaker_diarization_config",
      [data](Request&) { return reply_result(cfg::read_speaker_diarization_config(data())); });
  add(ctx, "get_speaker_diarization_effective_config",
      [data](Request&) { return reply_result(cfg::speaker_diarization_effective_config(data())); });
  add(ctx, "save_speaker_diarization_config", [data](Request& req) {
    return reply_status(
        cfg::save_speaker_diarization_config(data(), config_arg<cfg::SpeakerDiarizationConfig>(req)));
  });

  add(ctx, "get_speaker_identification_config",
      [data](Request&) { return reply_result(cfg::load_speaker_identification_config(data())); });
  add(ctx, "save_speaker_identification_config", [data](Request& req) {
    return reply_status(
        cfg::save_speaker_identification_config(data(), config_arg<cfg::SpeakerIdentificationConfig>(req)));
  });

  // Captures nothing: the stored labels are reached through the meeting query and the id, not
  // through the application data directory.
  add(ctx, "get_meeting_speaker_labels", [](Request& req) {
    auto id = req.arg<std::string>("meetingId");
    auto db = req.state<cfg::MeetingFolderQuery>("state");
    return reply_result(cfg::get_meeting_speaker_labels(*db, id));
  });
  add(ctx, "get_resolved_speaker_labels", [data](Request& req) {
    auto id = req.arg<std::string>("meetingId");
    auto db = req.state<cfg::MeetingFolderQuery>("state");
    // Unlike the command above, this one also needs the data directory and gets a plain record,
    // not a Result, so there is no failure branch.
    return Outcome::success(reply(cfg::to_json_value(cfg::get_resolved_speaker_labels(data(), db.get(), id))));
  });
  add(ctx, "save_meeting_speaker_labels", [](Request& req) {
    auto id = req.arg<std::string>("meetingId");
    // Either label may be left out of the request, and both are handed on as read, so
    // save_meeting_speaker_labels decides what an absent one means.
    auto host = req.opt_arg<std::string>("hostLabel");
    auto guest = req.opt_arg<std::string>("guestLabel");
    auto db = req.state<cfg::MeetingFolderQuery>("state");
    return reply_status(cfg::save_meeting_speaker_labels(*db, id, host, guest));
  });

  // The feature flags of this launch: loaded once (its warnings and the
  // "[FLAGS]" summary of the flags that differ from their defaults are
  // logged) and kept for the launch-time readers (the database start-up).
  ctx.add_startup_step({startup_order::kFeatureFlags, "feature flags", false, [](AppContext& c) {
                          auto flags = cfg::feature_flags(cfg::FlagSources{c.app_data_dir()});
                          // Must come before the next line, which moves flags away.
                          cfg::log_feature_flags(flags);
                          // Stored under the type cfg::FeatureFlags, which is the key later
                          // readers must ask for.
                          c.states().manage(std::make_shared<cfg::FeatureFlags>(std::move(flags)));
                          return true;
                        }});
  ctx.add_startup_step({startup_order::kConfigDefaults, "custom words and VAD defaults", false, [](AppContext& c) {
                          CV_INFO("app_lib", "Initializing custom words and VAD config...");
                          // Two small files: written before the start-up goes on,
                          // so that window-free runs find them too.
                          cfg::init_default_config_files(c.app_data_dir());
                          return true;
                        }});
}

}  // namespace corvane::app
