#include "database/launch_services.hpp"

#include <atomic>

#include "core/paths.hpp"

namespace corvane::database {

LaunchServices& launch_services() {
  static LaunchServices services;
  return services;
}

std::filesystem::path resolve_recordings_root(app::AppContext& ctx) {
  auto& s = launch_services();
  if (s.resolve_recordings_root) return s.resolve_recordings_root(ctx);
  auto home = home_dir();
  return (home ? *home / "Music" : std::filesystem::path(".")) / "corvane-recordings";
}

bool core_finalize_enabled() {
  auto& s = launch_services();
  return s.core_finalize_enabled ? s.core_finalize_enabled() : true;
}

bool is_active_recording_meeting(std::string_view meeting_id) {
  auto& s = launch_services();
  return s.is_active_recording_meeting ? s.is_active_recording_meeting(meeting_id) : false;
}

bool is_recently_deleted(std::string_view meeting_id) {
  auto& s = launch_services();
  return s.is_recently_deleted ? s.is_recently_deleted(meeting_id) : false;
}

void track_event(const std::string& name, const std::map<std::string, std::string>& props) {
  auto& s = launch_services();
  if (s.track_event) s.track_event(name, props);
}

namespace {
std::atomic<bool> g_slot_busy{false};
}

bool try_claim_storage_slot(int kind) {
  auto& s = launch_services();
  if (s.try_claim_storage_slot) return s.try_claim_storage_slot(kind);
  bool expected = false;
  return g_slot_busy.compare_exchange_strong(expected, true);
}

void release_storage_slot() {
  auto& s = launch_services();
  if (s.release_storage_slot) return s.release_storage_slot();
  g_slot_busy.store(false);
}

bool is_recording_in_progress() {
  auto& s = launch_services();
  return s.is_recording_in_progress ? s.is_recording_in_progress() : false;
}

}  // namespace corvane::database
