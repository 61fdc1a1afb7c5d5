#pragma once
// The label of the notice announcing a recording that another program
// started through the gateway (the gateway's recording control shows it).
#include <optional>
#include <string>

namespace corvane::audio::session {

// "{meeting} (started by {client})", "started by {client}", "{meeting}" or none.
std::optional<std::string> notification_label(const std::optional<std::string>& meeting_name,
                                              const std::optional<std::string>& client_name);

}  // namespace corvane::audio::session
