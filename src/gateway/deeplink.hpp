#pragma once
// corvanepro:// links: parsing, holding links until the front end drains
// them, routing each to a UI event and bringing the main window forward.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/event_sink.hpp"

namespace corvane::gateway {

inline constexpr std::size_t kMaxDeepLinkBytes = 4096;

struct DeepLinkAction {
  enum class Kind { RecordStart, RecordStop, OpenMeeting } kind = Kind::RecordStart;
  std::string meeting_id;
  bool operator==(const DeepLinkAction&) const = default;
};

// Nothing for oversized (over 4096 bytes) or unrecognised URLs.
std::optional<DeepLinkAction> deeplink_parse(std::string_view url);

// Window operations the desktop host provides.
struct WindowOps {
  std::function<void()> show_main;                       // show, unminimise, focus
  std::function<std::optional<bool>()> main_visible;     // nothing: no window or unknown
  std::function<void()> request_attention;               // informational urgency hint
};

// Holds links until the front end drains them, routes every recognised link.
class DeepLinks {
 public:
  using Clock = std::chrono::steady_clock;
  DeepLinks(std::filesystem::path app_data_dir, std::shared_ptr<EventSink> events, WindowOps window = {},
            std::function<void(std::function<void()>)> spawn = {});

  // The desktop host supplies its window operations once its window exists.
  void set_window_ops(WindowOps window);

  // Links that arrived while running (held until the first drain, always dispatched).
  void handle(const std::vector<std::string>& urls);
  // Launch links: parked unfiltered until the front end drains.
  void park_launch_links(std::vector<std::string> urls);
  // The `deeplink_drain_launch_links` command for channel "app".
  void drain();
  std::vector<std::string> held() const;

  // Routing of one action (the background task body).
  void route(const DeepLinkAction& action);
  // The raise gate: a burst of links raises the window once.
  void raise_main_window(Clock::time_point now = Clock::now());

 private:
  std::filesystem::path dir_;
  std::shared_ptr<EventSink> events_;
  WindowOps window_;
  std::function<void(std::function<void()>)> spawn_;
  mutable std::mutex mu_;
  std::vector<std::string> held_;
  bool drained_ = false;
  std::mutex gate_mu_;
  std::optional<Clock::time_point> last_;
  bool quiet_ = false;
};

}  // namespace corvane::gateway
