/*
 * Connects the UI's analytics commands to one shared Analytics object. Each command body reads its
 * arguments into locals, then either calls an Analytics method directly or builds a property map
 * and hands it to report under a fixed event name. The table pairs command names with bodies, and
 * add_analytics_commands registers every entry with a handler that holds the shared object. The
 * bodies keep no state of their own.
 */
#include "analytics/commands.hpp"

#include "analytics/properties.hpp"
#include "analytics/service.hpp"
#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"

namespace corvane::analytics {

namespace {

using app::Mode;
using app::Outcome;
using app::Request;

using Body = Outcome (*)(Analytics&, Request&);

// A successful answer without a value, used by the commands that have nothing to tell the UI.
Outcome null() { return Outcome::success(nullptr); }

// Captures one event on the slot's client (nothing without one); the
// command answers null whatever became of it.
Outcome report(Analytics& a, std::string_view event_name, Properties properties) {
  // The result is dropped on purpose: a usage event that was held back or failed must not look
  // like a failed command to the UI.
  a.capture_reported(event_name, std::move(properties));
  return null();
}

// Sets the time when the command runs, not when the event is delivered, and replaces a "timestamp"
// already in the map. Called without an argument, it gives a map with that single entry.
Properties with_timestamp(Properties p = {}) {
  p["timestamp"] = now_timestamp_text();
  return p;
}

// ---- consent, identity and sessions ----

Outcome init_analytics(Analytics& a, Request&) {
  a.init();
  return null();
}

Outcome disable_analytics(Analytics& a, Request&) {
  a.disable();
  return null();
}

// Off is a normal answer here: the command succeeds with false.
Outcome is_analytics_enabled(Analytics& a, Request&) { return Outcome::success(a.is_enabled()); }

// The open-ended command: name and properties both come from the caller, while the usage commands
// further down fix the name here. Properties may be left out, and then an empty optional is passed
// on.
Outcome track_event(Analytics& a, Request& r) {
  auto name = r.arg<std::string>("eventName");
  auto properties = r.opt_arg<Properties>("properties");
  a.track_event(name, std::move(properties));
  return null();
}

// Events captured before a user is known are skipped by the client, so the UI has to identify the
// user before it tracks anything.
Outcome identify_user(Analytics& a, Request& r) {
  auto user = r.arg<std::string>("userId");
  auto properties = r.opt_arg<Properties>("properties");
  a.identify_user(std::move(user), std::move(properties));
  return null();
}

Outcome start_analytics_session(Analytics& a, Request& r) {
  auto user = r.arg<std::string>("userId");
  auto id = a.start_session(std::move(user));
  // The error must be handled before the id is read, because id holds a value only on success. The
  // UI gets the message as the command's failure text.
  if (!id) return Outcome::failure(id.error().message);
  return Outcome::success(*id);
}

// Answers null whether or not a session was open.
Outcome end_analytics_session(Analytics& a, Request&) {
  a.end_session();
  return null();
}

Outcome is_analytics_session_active(Analytics& a, Request&) { return Outcome::success(a.is_session_active()); }

// ---- lifecycle events ----

Outcome track_daily_active_user(Analytics& a, Request&) { return Outcome::success(a.track_daily_active_user()); }

Outcome track_user_first_launch(Analytics& a, Request&) { return Outcome::success(a.track_user_first_launch()); }

// Both versions are required and read before the call, so an update event never goes out with just
// one of them.
Outcome track_app_updated(Analytics& a, Request& r) {
  auto from = r.arg<std::string>("fromVersion");
  auto to = r.arg<std::string>("toVersion");
  return Outcome::success(a.track_app_updated(from, to));
}

// ---- front-end usage events ----

Outcome track_analytics_transparency_viewed(Analytics& a, Request&) {
  return report(a, "analytics_transparency_viewed", with_timestamp());
}

// The name differs from init_analytics for a reason: this only reports the event and does not turn
// analytics on.
Outcome track_analytics_enabled(Analytics& a, Request&) { return report(a, "analytics_enabled", with_timestamp()); }

// Only reports the event; disable_analytics does the switching off. As report sends nothing
// without a client, this needs one to be present when it is called.
Outcome track_analytics_disabled(Analytics& a, Request&) { return report(a, "analytics_disabled", with_timestamp()); }

Outcome track_custom_prompt_used(Analytics& a, Request& r) {
  // Only the length is read, never the prompt itself. Properties hold text, so a length of 120 is
  // sent as "120".
  auto length = r.arg<std::uint64_t>("promptLength");
  return report(a, "custom_prompt_used", with_timestamp({{"prompt_length", std::to_string(length)}}));
}

// All four names are required. Reading them one by one into locals fixes the order in which a
// missing one is noticed, and each is then moved into the map, so the locals must not be used
// after that.
Outcome track_model_changed(Analytics& a, Request& r) {
  auto old_provider = r.arg<std::string>("oldProvider");
  auto old_model = r.arg<std::string>("oldModel");
  auto new_provider = r.arg<std::string>("newProvider");
  auto new_model = r.arg<std::string>("newModel");
  return report(a, "model_changed",
                with_timestamp({{"old_provider", std::move(old_provider)},
                                {"old_model", std::move(old_model)},
                                {"new_provider", std::move(new_provider)},
                                {"new_model", std::move(new_model)}}));
}

// Takes no length, unlike the started event, as only the provider and model are reported.
Outcome track_summary_regenerated(Analytics& a, Request& r) {
  auto provider = r.arg<std::string>("modelProvider");
  auto model = r.arg<std::string>("modelName");
  return report(a, "summary_regenerated",
                with_timestamp({{"model_provider", std::move(provider)}, {"model_name", std::move(model)}}));
}

Outcome track_summary_generation_started(Analytics& a, Request& r) {
  auto provider = r.arg<std::string>("modelProvider");
  auto model = r.arg<std::string>("modelName");
  // The size of the transcript as a number; its text is not an argument of this command.
  auto length = r.arg<std::uint64_t>("transcriptLength");
  return report(a, "summary_generation_started",
                with_timestamp({{"model_provider", std::move(provider)},
                                {"model_name", std::move(model)},
                                {"transcript_length", std::to_string(length)}}));
}

Outcome track_summary_generation_completed(Analytics& a, Request& r) {
  auto provider = r.arg<std::string>("modelProvider");
  auto model = r.arg<std::string>("modelName");
  auto success = r.arg<bool>("success");
  // These three stay empty when the UI leaves them out, and the property builder receives them as
  // optionals, so absent can be told from zero or an empty text.
  auto duration = r.opt_arg<std::uint64_t>("durationSeconds");
  auto error_code = r.opt_arg<std::string>("errorCode");
  auto language = r.opt_arg<std::string>("summaryLanguage");
  // The map goes to report as the builder returns it; with_timestamp is not applied here.
  return report(a, "summary_generation_completed",
                summary_completion_properties(std::move(provider), std::move(model), success, duration,
                                              std::move(error_code), std::move(language)));
}

Outcome track_feature_used(Analytics& a, Request& r) {
  auto feature = r.arg<std::string>("featureName");
  return report(a, "feature_used", with_timestamp({{"feature_name", std::move(feature)}}));
}

Outcome track_settings_changed(Analytics& a, Request& r) {
  auto type = r.arg<std::string>("settingType");
  auto value = r.arg<std::string>("newValue");
  // The raw new value goes to the property builder and not straight into the map, so what is sent
  // about a setting is decided there. Anyone adding a setting should look at that function first.
  return report(a, "settings_changed", settings_changed_properties(std::move(type), value));
}

// ---- meetings and recordings ----

Outcome meeting_event(Analytics& a, Request& r, std::string_view event_name) {
  // Shared by the events that carry nothing but the meeting id and the time; the caller supplies
  // the event name.
  auto meeting = r.arg<std::string>("meetingId");
  return report(a, event_name, with_timestamp({{"meeting_id", std::move(meeting)}}));
}

Outcome track_meeting_started(Analytics& a, Request& r) { return meeting_event(a, r, "meeting_started"); }
Outcome track_recording_started(Analytics& a, Request& r) { return meeting_event(a, r, "recording_started"); }
Outcome track_meeting_deleted(Analytics& a, Request& r) { return meeting_event(a, r, "meeting_deleted"); }

// Not built on meeting_event because of the extra duration.
Outcome track_recording_stopped(Analytics& a, Request& r) {
  auto meeting = r.arg<std::string>("meetingId");
  auto duration = r.opt_arg<std::uint64_t>("durationSeconds");
  Properties p = with_timestamp({{"meeting_id", std::move(meeting)}});
  // A missing duration leaves the key out instead of sending a zero: 90 gives "duration_seconds" =
  // "90", nothing gives no key at all.
  if (duration) p["duration_seconds"] = std::to_string(*duration);
  return report(a, "recording_stopped", std::move(p));
}

Outcome track_meeting_ended(Analytics& a, Request& r) {
  // Collected in a struct with named fields, since several neighbouring values share a type and
  // would be easy to swap as plain parameters.
  MeetingEndReport m;
  m.transcription_provider = r.arg<std::string>("transcriptionProvider");
  m.transcription_model = r.arg<std::string>("transcriptionModel");
  m.summary_provider = r.arg<std::string>("summaryProvider");
  m.summary_model = r.arg<std::string>("summaryModel");
  // The only optional one of the three durations; the active and pause times are required.
  m.total_duration_seconds = r.opt_arg<double>("totalDurationSeconds");
  m.active_duration_seconds = r.arg<double>("activeDurationSeconds");
  m.pause_duration_seconds = r.arg<double>("pauseDurationSeconds");
  m.microphone_device_type = r.arg<std::string>("microphoneDeviceType");
  m.system_audio_device_type = r.arg<std::string>("systemAudioDeviceType");
  m.chunks_processed = r.arg<std::uint64_t>("chunksProcessed");
  m.transcript_segments_count = r.arg<std::uint64_t>("transcriptSegmentsCount");
  m.had_fatal_error = r.arg<bool>("hadFatalError");
  return report(a, "meeting_ended", meeting_ended_properties(m));
}

// Ties the name the UI calls to its body. The bodies are plain functions without captures, which
// lets the table be constexpr.
struct Command {
  const char* name;
  Body body;
};

// A new body can be called from the UI only after it is listed here. The names are what the UI
// calls, so changing one breaks its callers.
constexpr Command kCommands[] = {
    {"init_analytics", init_analytics},
    {"disable_analytics", disable_analytics},
    {"is_analytics_enabled", is_analytics_enabled},
    {"track_event", track_event},
    {"identify_user", identify_user},
    {"start_analytics_session", start_analytics_session},
    {"end_analytics_session", end_analytics_session},
    {"is_analytics_session_active", is_analytics_session_active},
    {"track_daily_active_user", track_daily_active_user},
    {"track_user_first_launch", track_user_first_launch},
    {"track_app_updated", track_app_updated},
    {"track_analytics_transparency_viewed", track_analytics_transparency_viewed},
    {"track_analytics_enabled", track_analytics_enabled},
    {"track_analytics_disabled", track_analytics_disabled},
    {"track_custom_prompt_used", track_custom_prompt_used},
    {"track_model_changed", track_model_changed},
    {"track_summary_regenerated", track_summary_regenerated},
    {"track_summary_generation_started", track_summary_generation_started},
    {"track_summary_generation_completed", track_summary_generation_completed},
    {"track_feature_used", track_feature_used},
    {"track_settings_changed", track_settings_changed},
    {"track_meeting_started", track_meeting_started},
    {"track_recording_started", track_recording_started},
    {"track_recording_stopped", track_recording_stopped},
    {"track_meeting_deleted", track_meeting_deleted},
    {"track_meeting_ended", track_meeting_ended},
};

}  // namespace

void add_analytics_commands(app::AppContext& ctx, std::shared_ptr<Analytics> analytics) {
  // Each handler copies the shared pointer, which keeps the Analytics object alive as long as the
  // command is registered. The body pointer is copied as well, so the handler does not refer to
  // the loop variable.
  for (const Command& c : kCommands)
    ctx.add_command({c.name, Mode::Async, [analytics, body = c.body](Request& r) { return body(*analytics, r); }});
}

}  // namespace corvane::analytics
