#include "notifications/commands.hpp"

#include <nlohmann/json.hpp>

#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "notifications/center.hpp"
#include "notifications/desktop_notices.hpp"
#include "notifications/system.hpp"
#include "notifications/tasks.hpp"

namespace corvane::notifications {

// The command channel reads the records through these (a RecordError
// becomes the framework's refusal of the argument).
void from_json(const nlohmann::ordered_json& j, NotificationSettings& out) {
  auto r = settings_from_json(j);
  if (!r) throw RecordError(r.error().message);
  out = std::move(*r);
}
void from_json(const nlohmann::ordered_json& j, Notification& out) {
  auto r = notification_from_json(j);
  if (!r) throw RecordError(r.error().message);
  out = std::move(*r);
}

namespace {

using app::Mode;
using app::Outcome;
using app::Request;
using json = nlohmann::ordered_json;
using nlohmann::ordered_json;

constexpr const char* kTarget = "app_lib::notifications::commands";
constexpr const char* kTelegram = "app_lib::notifications::telegram";
constexpr const char* kNotInitialized = "Notification manager not initialized";
constexpr std::chrono::seconds kRelayTimeout{10};

using Body = Outcome (*)(NotificationCenter&, Request&);
// A command over the stored manager; `m` is null while none is stored. Each
// writes its log line first, then answers kNotInitialized without one.
using ManagerBody = Outcome (*)(NotificationManager* m, Request&);

Outcome fail(const std::string& prefix, const Error& e) { return Outcome::failure(prefix + e.message); }
Outcome not_initialized() { return Outcome::failure(kNotInitialized); }

// ---- the commands over a stored manager ----

Outcome request_permission(NotificationManager* m, Request&) {
  CV_INFO(kTarget, "Requesting notification permission");
  if (!m) return not_initialized();
  auto granted = m->request_system_notification_permission();
  if (!granted) return fail("Failed to request permission: ", granted.error());
  return Outcome::success(*granted);
}

Outcome set_settings(NotificationManager* m, Request& r) {
  auto settings = r.arg<NotificationSettings>("settings");
  CV_DEBUG(kTarget, "Setting notification settings");
  if (!m) return not_initialized();
  if (auto st = m->update_settings(std::move(settings)); !st) return fail("Failed to update settings: ", st.error());
  return Outcome::success();
}

Outcome get_settings(NotificationManager* m, Request&) {
  CV_DEBUG(kTarget, "Getting notification settings");
  if (!m) return not_initialized();
  return Outcome::success(json(settings_to_json(m->get_settings())));
}

Outcome get_stats(NotificationManager* m, Request&) {
  if (!m) return not_initialized();
  const auto st = m->get_notification_status();
  ordered_json out = ordered_json::object();
  out["consent_given"] = st.consent_given;
  out["system_permission_granted"] = st.system_permission_granted;
  out["manual_dnd_active"] = st.manual_dnd_active;
  out["system_dnd_active"] = st.system_dnd_active;
  out["recording_notifications_enabled"] = st.recording_notifications_enabled;
  out["meeting_reminders_enabled"] = st.meeting_reminders_enabled;
  return Outcome::success(json(out));
}

Outcome clear(NotificationManager* m, Request&) {
  CV_DEBUG(kTarget, "Clearing all notifications");
  if (!m) return not_initialized();
  m->clear_notifications();
  return Outcome::success();
}

Outcome set_consent(NotificationManager* m, Request& r) {
  const bool consent = r.arg<bool>("consent");
  CV_DEBUG(kTarget, "Setting notification consent: {}", consent);
  if (!m) return not_initialized();
  if (auto st = m->set_consent(consent); !st) return fail("Failed to set consent: ", st.error());
  return Outcome::success();
}

Outcome set_manual_dnd(NotificationManager* m, Request& r) {
  const bool enabled = r.arg<bool>("enabled");
  CV_DEBUG(kTarget, "Setting manual DND mode: {}", enabled);
  if (!m) return not_initialized();
  if (auto st = m->set_manual_dnd(enabled); !st) return fail("Failed to set manual DND: ", st.error());
  return Outcome::success();
}

Outcome system_dnd(NotificationManager* m, Request&) {
  return m ? Outcome::success(m->get_system_dnd_status()) : not_initialized();
}
Outcome dnd_active(NotificationManager* m, Request&) {
  return m ? Outcome::success(m->is_do_not_disturb_active()) : not_initialized();
}

Outcome show_test(NotificationManager* m, Request&) {
  CV_DEBUG(kTarget, "Showing test notification");
  if (!m) return not_initialized();
  if (auto st = m->show_test_notification(); !st) return fail("Failed to show test notification: ", st.error());
  return Outcome::success();
}

Outcome show_notification(NotificationManager* m, Request& r) {
  auto notice = r.arg<Notification>("notification");
  CV_INFO(kTarget, "Showing custom notification: {}", redacted_title(notice.title));
  if (!m) return not_initialized();
  if (auto st = m->show_notification(std::move(notice)); !st) return fail("Failed to show notification: ", st.error());
  return Outcome::success();
}

// ---- the commands that need no stored manager ----

Outcome test_with_auto_consent(NotificationCenter& c, Request&) {
  CV_DEBUG(kTarget, "Testing notification with automatic consent");
  if (!c.managers().get()) {
    if (auto st = c.initialize_notification_manager_manual(); !st) return fail("Failed to initialize manager: ", st.error());
  }
  auto m = c.managers().get();
  if (!m) return Outcome::failure("Manager still not initialized");
  if (auto st = m->set_consent(true); !st) CV_ERROR(kTarget, "Failed to set consent: {}", st.error().message);
  if (auto st = m->request_system_notification_permission(); !st)
    CV_ERROR(kTarget, "Failed to request permission: {}", st.error().message);
  if (auto st = m->show_test_notification(); !st) return fail("Failed to show test notification: ", st.error());
  return Outcome::success();
}

Outcome initialize_manual(NotificationCenter& c, Request&) {
  if (auto st = c.initialize_notification_manager_manual(); !st) return Outcome::failure(st.error().message);
  return Outcome::success();
}

Outcome system_ready(NotificationCenter& c, Request&) {
  auto m = c.managers().get();
  return Outcome::success(m && m->is_initialized());
}

// ---- the Telegram relay ----

void send_relay_request(const HostedBackend& backend, const json& body) {
  const std::string url = backend.functions_base + "/get-summary-credits";
  CV_INFO(kTelegram, "[TelegramNotify] Sending {} notification", body.value("event_type", json()).dump());
  auto http = HttpClient::create(kRelayTimeout);
  if (!http) {
    CV_ERROR(kTelegram, "[TelegramNotify] Failed to send notification: {}", http.error().message);
    return;
  }
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"},
                 {"apikey", backend.anon_key},
                 {"Authorization", "Bearer " + backend.anon_key},
                 {"X-Summary-API-Key", backend.api_key}};
  req.body = body.dump();
  req.timeout = kRelayTimeout;
  auto resp = (*http)->send(req);
  if (!resp) {
    CV_ERROR(kTelegram, "[TelegramNotify] Failed to send notification: {}", redact_urls(resp.error().message));
  } else if (resp->status < 200 || resp->status > 299) {
    CV_ERROR(kTelegram, "[TelegramNotify] Edge function returned status: {}", resp->status);
  } else {
    CV_INFO(kTelegram, "[TelegramNotify] Notification sent successfully");
  }
}

Outcome send_telegram(NotificationCenter& c, Request& r) {
  const auto event_type = r.arg<std::string>("eventType");
  const auto selected = r.opt_arg<std::string>("selectedModel");
  const auto do_not_remember = r.opt_arg<bool>("doNotRemember");
  const auto previous = r.opt_arg<std::string>("previousModel");
  auto& s = c.services();

  Result<HostedBackend> backend =
      s.hosted_backend ? s.hosted_backend() : Result<HostedBackend>(Error::unavailable(kTelegramNotConfigured));
  if (!backend) return Outcome::failure(backend.error().message);

  std::optional<std::pair<std::string, std::string>> row;
  if (s.summary_model_row) {
    if (auto got = s.summary_model_row()) row = *got;
  }
  json local_model_name = nullptr;
  if (selected && *selected == "local" && row) local_model_name = row->second;
  json previous_model = nullptr;
  if (previous && *previous != "local") {
    previous_model = *previous;
  } else if (row) {
    previous_model = row->first + "/" + row->second;
  }
  json meetings_count = nullptr;
  if (s.meetings_count) {
    if (auto n = s.meetings_count()) meetings_count = *n;
  }
  const UserIdentity who = s.user_identity ? s.user_identity() : UserIdentity{};
  if (who.email.empty()) {
    CV_WARN(kTelegram, "[TelegramNotify] No email available, skipping notification");
    return Outcome::failure(kTelegramNoAccount);
  }
  // Members in byte order of their keys (a plain json object keeps them so).
  json body = json::object();
  body["dev"] = false;
  body["device_id"] = who.device_id;
  body["do_not_remember"] = do_not_remember ? json(*do_not_remember) : json(nullptr);
  body["email"] = who.email;
  body["event_type"] = event_type;
  body["local_model_name"] = local_model_name;
  body["meetings_count"] = meetings_count;
  body["os"] = "linux";
  body["previous_model"] = previous_model;
  body["selected_model"] = selected ? json(*selected) : json(nullptr);
  body["skip_credits"] = true;
  c.tasks().spawn([backend = *backend, body = std::move(body)] { send_relay_request(backend, body); });
  return Outcome::success();
}

}  // namespace

void add_notification_commands(app::AppContext& ctx, std::shared_ptr<NotificationCenter> center) {
  auto with_manager = [center](ManagerBody body) {
    return [center, body](Request& r) -> Outcome {
      auto m = center->managers().get();  // kept for the whole command
      return body(m.get(), r);
    };
  };
  auto with_center = [center](Body body) { return [center, body](Request& r) { return body(*center, r); }; };
  const std::pair<const char*, ManagerBody> manager_commands[] = {
      {"request_notification_permission", request_permission},
      {"set_notification_settings", set_settings},
      {"get_notification_settings", get_settings},
      {"get_notification_stats", get_stats},
      {"clear_notifications", clear},
      {"set_notification_consent", set_consent},
      {"set_manual_dnd", set_manual_dnd},
      {"get_system_dnd_status", system_dnd},
      {"is_dnd_active", dnd_active},
      {"show_test_notification", show_test},
      {"show_notification", show_notification},
  };
  for (const auto& [name, body] : manager_commands) ctx.add_command({name, Mode::Async, with_manager(body)});
  const std::pair<const char*, Body> center_commands[] = {
      {"test_notification_with_auto_consent", test_with_auto_consent},
      {"initialize_notification_manager_manual", initialize_manual},
      {"is_notification_system_ready", system_ready},
      {"send_telegram_notification", send_telegram},
  };
  for (const auto& [name, body] : center_commands) ctx.add_command({name, Mode::Async, with_center(body)});
}

}  // namespace corvane::notifications
