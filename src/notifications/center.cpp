#include "notifications/center.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/process_flags.hpp"
#include "core/redact.hpp"
#include "notifications/custom_window.hpp"
#include "notifications/desktop_notices.hpp"
#include "notifications/handlers.hpp"
#include "notifications/system.hpp"
#include "notifications/tasks.hpp"

namespace corvane::notifications {

namespace {
constexpr const char* kTarget = "app_lib::notifications::commands";
}  // namespace

NotificationCenter::NotificationCenter(std::shared_ptr<NotificationServices> services)
    : services_(std::move(services)),
      tasks_(std::make_shared<TaskGroup>("corvane-notice")),
      desktop_(std::make_shared<DesktopNotices>()),
      window_(std::make_shared<NotificationWindow>(services_)),
      system_(std::make_shared<SystemNotifier>(window_, desktop_)),
      handlers_(std::make_unique<ActionHandlers>(*this)) {
  // A desktop notice's button and the window's answers reach the handlers.
  desktop_->set_confirm_callback([this](const std::string& id, const std::string& deep_link) {
    handlers_->handle_notification_action(id, deep_link);
  });
  window_->set_action_handler([this](const std::string& id, const std::string& deep_link) {
    handlers_->handle_notification_action(id, deep_link);
  });
  CV_INFO("app_lib::notifications::custom_window", "Windows notification window event handler registered");
}

NotificationCenter::~NotificationCenter() {
  // Tasks refer to this object: they end before its members go.
  tasks_->stop();
  desktop_->set_confirm_callback(nullptr);
  window_->set_action_handler(nullptr);
}

std::uint64_t NotificationCenter::phase_word() const {
  return services_->phase_word ? services_->phase_word() : SESSION_PHASE.load();
}

Status NotificationCenter::emit(const std::string& name, const nlohmann::ordered_json& payload) {
  if (!services_->events) return {};
  return services_->events->deliver(name, payload);
}

void NotificationCenter::track(const std::string& name, const std::map<std::string, std::string>& props) {
  if (services_->track_event) services_->track_event(name, props);
}

bool NotificationCenter::on_page_event(const std::string& label, const std::string& name,
                                       const nlohmann::ordered_json& payload) {
  return window_->on_page_event(label, name, payload);
}

Result<std::shared_ptr<NotificationManager>> NotificationCenter::initialize_notification_manager() {
  CV_INFO(kTarget, "Initializing notification manager...");
  CORVANE_TRY(store, NotificationSettingsStore::create());
  auto manager = std::make_shared<NotificationManager>(
      system_, std::make_shared<const NotificationSettingsStore>(std::move(store)), [services = services_] {
        if (services->notices_allowed) services->notices_allowed();
      });
  CORVANE_CHECK(manager->initialize());
  CV_INFO(kTarget, "Notification manager initialized successfully");
  return manager;
}

Status NotificationCenter::initialize_notification_manager_manual() {
  CV_DEBUG(kTarget, "Manual initialization of notification manager requested");
  if (managers_.get()) return {};
  auto made = initialize_notification_manager();
  if (!made) {
    CV_ERROR(kTarget, "Failed to initialize notification manager manually: {}", made.error().message);
    return Error::failed("Failed to initialize notification manager: " + made.error().message);
  }
  managers_.store(*made);
  CV_DEBUG(kTarget, "Notification manager initialized successfully via manual command");
  return {};
}

void NotificationCenter::start() {
  CV_INFO("app_lib", "Initializing notification system...");
  CV_INFO(kTarget, "Desktop notice and notification window handlers registered");
  tasks_->spawn([this] {
    auto made = initialize_notification_manager();
    if (!made) {
      CV_ERROR("app_lib", "Failed to initialize notification manager: {}", made.error().message);
      return;
    }
    // The system's permission is recorded; the user's consent stays as the
    // user gave it (the front end asks for it).
    if (auto granted = (*made)->request_system_notification_permission(); !granted)
      CV_ERROR("app_lib", "Failed to request initial permission: {}", granted.error().message);
    managers_.store(*made);
    CV_DEBUG("app_lib", "Notification system initialized with default permissions");
  });
}

void NotificationCenter::stop() {
  tasks_->stop();
  window_->dismiss();
}

Status NotificationCenter::show_without_manager(bool NotificationPreferences::*field, std::string_view what,
                                                const std::string& title, const std::string& body) {
  CORVANE_TRY(store, NotificationSettingsStore::create());
  auto settings = store.load();
  const NotificationSettings s = settings ? *settings : NotificationSettings{};
  if (!(s.notification_preferences.*field)) {
    CV_DEBUG(kTarget, "{} notification is disabled in settings, skipping fallback", what);
    return {};
  }
  return show_directly(title, body);
}

Status NotificationCenter::show_directly(const std::string& title, const std::string& body) {
  CV_INFO(kTarget, "{}", describe_fallback_notification(title, body));
  if (auto shown = desktop_->show_plain(title, body); !shown) {
    CV_ERROR(kTarget, "Failed to show fallback notification: {}", shown.error().message);
    return Error::unavailable("Failed to show notification: " + shown.error().message);
  }
  CV_DEBUG(kTarget, "Successfully showed fallback notification: {}", redacted_title(title));
  return {};
}

Status NotificationCenter::show_recording_started_notification(const std::optional<std::string>& meeting_name) {
  CV_INFO(kTarget, "Attempting to show recording started notification for meeting: {}",
          format_optional_display(meeting_name ? std::optional<std::string_view>(*meeting_name) : std::nullopt));
  if (auto manager = managers_.get()) {
    CV_DEBUG(kTarget, "Notification manager found, showing recording started notification");
    return manager->show_recording_started_notification(meeting_name);
  }
  CV_DEBUG(kTarget, "Notification manager not initialized, initializing now...");
  auto made = initialize_notification_manager();
  if (made) {
    managers_.store(*made);
    CV_DEBUG(kTarget, "Notification manager initialized, showing notification...");
    return (*made)->show_recording_started_notification(meeting_name);
  }
  CV_ERROR(kTarget, "Failed to initialize notification manager: {}", made.error().message);
  return show_without_manager(&NotificationPreferences::show_recording_started, "Recording started", kNoticeTitle,
                              recording_started_body(meeting_name));
}

Status NotificationCenter::announce_recording_started(const std::optional<std::string>& label) {
  CV_INFO(kTarget, "Attempting to show recording started notification for meeting: {}",
          format_optional_display(label ? std::optional<std::string_view>(*label) : std::nullopt));
  return show_directly(kNoticeTitle, recording_started_body(label));
}

Status NotificationCenter::show_recording_stopped_notification() {
  if (auto manager = managers_.get()) return manager->show_recording_stopped_notification();
  // Not ready yet (the start-up initialisation still runs, or failed): the
  // stop never starts a second initialisation beside it.
  CV_DEBUG(kTarget, "Notification manager not initialized for stop notification, using fallback...");
  return show_without_manager(&NotificationPreferences::show_recording_stopped, "Recording stopped", kNoticeTitle,
                              kStoppedFallbackBody);
}

std::optional<Status> NotificationCenter::show_system_error_through_manager(const std::string& message) {
  auto manager = managers_.get();
  if (!manager) return std::nullopt;
  return manager->show_system_error_notification(message);
}

Status NotificationCenter::show_system_error_notification(const std::string& message) {
  if (auto shown = show_system_error_through_manager(message)) return *shown;
  auto made = initialize_notification_manager();
  if (made) {
    managers_.store(*made);
    return (*made)->show_system_error_notification(message);
  }
  CV_ERROR(kTarget, "Failed to initialize notification manager: {}", made.error().message);
  const auto notice = system_error_notice(message);
  return show_without_manager(&NotificationPreferences::show_system_errors, "System error", notice.title, notice.body);
}

}  // namespace corvane::notifications
