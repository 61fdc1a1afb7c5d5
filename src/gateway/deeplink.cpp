/*
 * Parses deep links and acts on them by sending an event and bringing up the main window. handle
 * passes each recognized link to route, which refuses it when deep links are off in the settings.
 * Until drain is called, links are also held, so that drain can route early ones again. mu_ guards
 * the held links, gate_mu_ the timing of window raises.
 */
#include "gateway/deeplink.hpp"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/log.hpp"
#include "gateway/config.hpp"

namespace corvane::gateway {

namespace {
constexpr const char* kLog = "app_lib::gateway::deeplink";

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}
// Used for logging, so that an unrecognized link is named by its scheme and the rest stays out of
// the log. Text that does not parse is cut at its first colon; without one the result is empty.
std::string scheme_of(std::string_view url) {
  auto r = boost::urls::parse_uri(url);
  if (r) return lower(std::string(r->scheme()));
  auto colon = url.find(':');
  return colon == std::string_view::npos ? std::string() : lower(std::string(url.substr(0, colon)));
}
}  // namespace

std::optional<DeepLinkAction> deeplink_parse(std::string_view url) {
  if (url.size() > kMaxDeepLinkBytes) return std::nullopt;
  auto r = boost::urls::parse_uri(url);
  if (!r) return std::nullopt;
  // The scheme matches in any case, but the host and the words below must be lower case as
  // written.
  if (lower(std::string(r->scheme())) != "corvanepro") return std::nullopt;
  if (!r->has_authority()) return std::nullopt;
  std::string host(r->encoded_host());
  std::string first;
  // Takes the first non-empty path segment and ignores later ones: host meeting with path //abc/x
  // gives the id "abc". Percent escapes are kept undecoded.
  for (auto seg : r->encoded_segments()) {
    if (!seg.empty()) {
      first = std::string(seg);
      break;
    }
  }
  if (first.empty()) return std::nullopt;
  if (host == "record") {
    if (first == "start") return DeepLinkAction{DeepLinkAction::Kind::RecordStart, {}};
    if (first == "stop") return DeepLinkAction{DeepLinkAction::Kind::RecordStop, {}};
    return std::nullopt;
  }
  if (host == "meeting") return DeepLinkAction{DeepLinkAction::Kind::OpenMeeting, first};
  return std::nullopt;
}

DeepLinks::DeepLinks(std::filesystem::path app_data_dir, std::shared_ptr<EventSink> events, WindowOps window,
                     std::function<void(std::function<void()>)> spawn)
    : dir_(std::move(app_data_dir)), events_(std::move(events)), window_(std::move(window)), spawn_(std::move(spawn)) {}

void DeepLinks::set_window_ops(WindowOps window) {
  std::lock_guard lk(gate_mu_);
  window_ = std::move(window);
}

void DeepLinks::handle(const std::vector<std::string>& urls) {
  {
    std::lock_guard lk(mu_);
    // Holding does not replace routing: a link that arrives before drain is routed below as well
    // and once more by drain.
    if (!drained_) {
      for (const auto& u : urls) {
        if (!deeplink_parse(u)) continue;
        if (std::find(held_.begin(), held_.end(), u) != held_.end()) continue;
        // A ninth link is not held but still routed below.
        if (held_.size() >= 8) {
          CV_WARN(kLog, "deep-link: {} hold is full, not holding another url", "App");
          continue;
        }
        held_.push_back(u);
      }
    }
  }
  for (const auto& u : urls) {
    auto action = deeplink_parse(u);
    if (!action) {
      if (u.size() > kMaxDeepLinkBytes)
        CV_WARN(kLog, "deep-link: ignoring an oversized url ({} bytes, limit {})", u.size(), kMaxDeepLinkBytes);
      else
        CV_WARN(kLog, "deep-link: ignoring unrecognized url (scheme={})", scheme_of(u));
      continue;
    }
    // The task keeps a copy of the action but only a pointer to this object, which must outlive
    // tasks given to spawn_.
    auto task = [this, a = *action] { route(a); };
    if (spawn_) spawn_(task);
    else task();
  }
}

// Replaces whatever is held instead of adding to it, and applies neither the parse test nor the
// limit of 8. Unrecognized links are dropped when drain hands them to handle.
void DeepLinks::park_launch_links(std::vector<std::string> urls) {
  if (urls.empty()) return;
  CV_INFO(kLog, "deep-link: parking {} launch url(s) for the frontend", urls.size());
  std::lock_guard lk(mu_);
  held_ = std::move(urls);
}

std::vector<std::string> DeepLinks::held() const {
  std::lock_guard lk(mu_);
  return held_;
}

void DeepLinks::drain() {
  std::vector<std::string> taken;
  {
    std::lock_guard lk(mu_);
    // Set under the same lock that empties the list, so a link cannot be held after the last
    // pickup, and the handle call below does not hold these again.
    drained_ = true;
    taken.swap(held_);
  }
  if (taken.empty()) return;
  CV_INFO(kLog, "deep-link: routing {} parked {} launch url(s)", taken.size(), "App");
  {
    std::lock_guard lk(gate_mu_);
    // Ends a running quiet period, so the links routed again can raise the window.
    last_.reset();
    quiet_ = false;
  }
  handle(taken);
}

void DeepLinks::route(const DeepLinkAction& action) {
  // Read for each link, so a changed setting applies to the next one.
  GatewayConfig config = load_gateway_config(dir_);
  auto emit = [&](const char* name, const nlohmann::ordered_json& payload) {
    if (!events_) return;
    // A failed delivery is logged and the window is raised all the same.
    if (auto delivered = events_->deliver(name, payload); !delivered)
      CV_WARN(kLog, "deep-link: failed to emit {}: {}", name, delivered.error().message);
  };
  if (action.kind == DeepLinkAction::Kind::OpenMeeting) {
    if (!config.deeplink_enabled) {
      CV_WARN(kLog, "deep-link: open-meeting refused - deep links are off (Settings > Integrations)");
      return;
    }
    CV_INFO(kLog, "deep-link: open-meeting request");
    emit("deeplink-open-meeting", action.meeting_id);
    raise_main_window();
    return;
  }
  std::string word = action.kind == DeepLinkAction::Kind::RecordStart ? "start" : "stop";
  if (!config.deeplink_enabled) {
    CV_WARN(kLog, "deep-link: record '{}' request refused - deep links are off (Settings > Integrations)", word);
    return;
  }
  CV_INFO(kLog, "deep-link: record '{}' request (awaiting user confirmation)", word);
  // Nothing is recorded or stopped here; the event only passes on the request.
  emit("deeplink-record-request", word);
  raise_main_window();
}

void DeepLinks::raise_main_window(Clock::time_point now) {
  enum { Raise, QuietFirst, QuietRepeat } verdict;
  {
    std::lock_guard lk(gate_mu_);
    // Whole seconds are compared: after 9.9 s the count is 9 and the period still runs, after 10 s
    // the window is raised again.
    if (!last_ || std::chrono::duration_cast<std::chrono::seconds>(now - *last_).count() > 9) {
      quiet_ = false;
      verdict = Raise;
    } else if (!quiet_) {
      quiet_ = true;
      verdict = QuietFirst;
    } else {
      verdict = QuietRepeat;
    }
    // Skipped links renew the period too. With links at 0, 8 and 16 s only the first raises, since
    // the third comes 8 s after the second.
    last_ = now;
  }
  const char* quiet_line = "deep-link: window raise skipped (another link within the quiet period); confirm still delivered";
  if (verdict == Raise) {
    if (window_.show_main) window_.show_main();
    return;
  }
  if (verdict == QuietRepeat) {
    CV_INFO(kLog, "{}", quiet_line);
    return;
  }
  auto visible = window_.main_visible ? window_.main_visible() : std::nullopt;
  // The first quiet link still shows a window known to be hidden. An unknown state neither shows
  // it nor asks for attention.
  if (visible == std::optional<bool>(false)) {
    if (window_.show_main) window_.show_main();
    return;
  }
  CV_INFO(kLog, "{}", quiet_line);
  // A value present here is true, because false returned above.
  if (visible && window_.request_attention) window_.request_attention();
}

}  // namespace corvane::gateway
