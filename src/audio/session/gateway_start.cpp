/*
 * Picks the wording by which of the two names is present; an empty string counts as present, so an
 * empty client gives "started by ".
 */
#include "audio/session/gateway_start.hpp"

namespace corvane::audio::session {

std::optional<std::string> notification_label(const std::optional<std::string>& meeting_name,
                                              const std::optional<std::string>& client_name) {
  if (meeting_name && client_name) return *meeting_name + " (started by " + *client_name + ")";
  if (client_name) return "started by " + *client_name;
  return meeting_name;
}

}  // namespace corvane::audio::session
