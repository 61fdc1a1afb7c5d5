#pragma once
// The recordings the back end asks the main window to start: the tray's
// Start, a meeting offer's Start and its countdown all send
// "tray-start-recording" (true, or the detection generation the offer
// armed). The event only tells the page to look: each request is kept here,
// in order, until the main window's page takes it (`take`), which it does
// as soon as it listens (also after a reload) and after each start it ran.
// So a request made before the page listens is served once it listens, and
// one made while another start is under way waits for it instead of being
// dropped. A request nobody takes within the wait (20 s) is refused:
// whoever asked stops waiting (the tray's "Starting...", an offer's
// tracking) and the user is told.
//
// `follow_event` runs on the emitting thread and never waits; `take` on any
// thread. Timers run the expiry on the runtime. Log target "app_lib::tray".
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::shell {

// As long as the tray waits for the start it asked for.
inline constexpr std::chrono::seconds kStartRequestWait{20};
// Requests waiting at once; more are refused at once (a page that never
// comes must not gather them without end).
inline constexpr std::size_t kMaxWaitingStartRequests = 8;

inline constexpr const char* kStartRequestExpired =
    "Corvane Pro's window was not ready to start the recording. Press Start again.";
inline constexpr const char* kStartRequestsFull =
    "Too many recording starts are waiting for Corvane Pro's window. Press Start again.";

class StartRequests : public std::enable_shared_from_this<StartRequests> {
 public:
  struct Deps {
    // A task after a delay (on the runtime). Unset: requests never expire.
    std::function<void(std::chrono::milliseconds, std::function<void()>)> schedule;
    std::chrono::milliseconds wait = kStartRequestWait;  // how long a request waits to be taken
    // A request that will not be served: whoever asked stops waiting (the
    // detection generation it carried, if any, and why). Called without a lock.
    std::function<void(std::optional<std::uint64_t> generation, const std::string& why)> refuse;
    // Tells the user why a request was refused (the page is not there to).
    std::function<void(const std::string& why)> notify;
  };
  explicit StartRequests(Deps deps);
  ~StartRequests();

  // An app event; "tray-start-recording" is kept, the others change nothing.
  void follow_event(std::string_view name, const nlohmann::ordered_json& payload);
  // The oldest request still waiting, removed: its payload (true or the
  // detection generation); none when nothing waits.
  std::optional<nlohmann::ordered_json> take();
  std::size_t waiting() const;

 private:
  void expire(std::uint64_t id);
  void refuse(const nlohmann::ordered_json& payload, const std::string& why) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The detection generation a request carries (none for the tray's).
std::optional<std::uint64_t> start_request_generation(const nlohmann::ordered_json& payload);

}  // namespace corvane::shell
