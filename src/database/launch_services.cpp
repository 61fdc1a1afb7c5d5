/*
 * Answers for the optional std::function members, falling back to a fixed default where one is
 * unset, because calling an empty std::function throws std::bad_function_call.
 */
#include "database/launch_services.hpp"

#include "core/paths.hpp"

namespace corvane::database {

// Nothing is cached: the resolver runs on each call, so a changed root shows at the next one.
std::filesystem::path LaunchServices::recordings_root() const {
  if (resolve_recordings_root) return resolve_recordings_root();
  return default_recordings_root();
}

bool LaunchServices::finalize_enabled() const { return core_finalize_enabled ? core_finalize_enabled() : true; }

bool LaunchServices::active_recording_meeting(std::string_view meeting_id) const {
  return is_active_recording_meeting ? is_active_recording_meeting(meeting_id) : false;
}

bool LaunchServices::recently_deleted(std::string_view meeting_id) const {
  return is_recently_deleted ? is_recently_deleted(meeting_id) : false;
}

bool LaunchServices::recording_in_progress() const {
  return is_recording_in_progress ? is_recording_in_progress() : false;
}

// Without a hook the event is dropped, not queued.
void LaunchServices::track(const std::string& name, const std::map<std::string, std::string>& props) const {
  if (track_event) track_event(name, props);
}

}  // namespace corvane::database
