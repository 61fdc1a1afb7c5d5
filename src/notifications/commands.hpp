#pragma once
// The notification area's UI commands: the fourteen commands over the
// notification manager and `send_telegram_notification`, the relay of an
// event notice to the user's Telegram through the hosted backend (whose
// address and keys are settings; without them the command says it is not
// configured).
#include <memory>

namespace corvane::app {
class AppContext;
}

namespace corvane::notifications {

class NotificationCenter;

void add_notification_commands(app::AppContext& ctx, std::shared_ptr<NotificationCenter> center);

// The relay's text when the hosted backend's settings are missing.
inline constexpr const char* kTelegramNotConfigured =
    "Telegram notifications are not configured: the hosted backend's address and keys are not set";
// ... and when no account is signed in (the relay names the user by e-mail).
inline constexpr const char* kTelegramNoAccount =
    "Telegram notifications are not configured: no account is signed in (the relay needs its e-mail)";

}  // namespace corvane::notifications
