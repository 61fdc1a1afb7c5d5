#pragma once
// Which applications use a microphone: the record of one application, the
// interface of a platform detector, and the platform-neutral rules that turn
// an executable into an identity and a name for people and decide which
// applications are never taken for a meeting.
//
// Rules (any thread): `bundle_id` is the lower-cased executable file name;
// an application is excluded when its identity or name contains "corvane",
// when a built-in pattern matches (sound-server helpers, mixers, screen and
// audio recorders), or when one of the user's patterns matches; a pattern
// matches as a case-insensitive substring of the identity or the name.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace corvane::detection {

struct DetectedAppInfo {
  std::string bundle_id;
  std::string name;
  std::optional<std::string> icon_path;  // an image data URI
  bool operator==(const DetectedAppInfo&) const = default;
};
// {"bundle_id", "name", "icon_path" (null when absent)} in this order.
nlohmann::ordered_json to_json_value(const DetectedAppInfo& app);
nlohmann::ordered_json to_json_value(const std::vector<DetectedAppInfo>& apps);

class PlatformDetector {
 public:
  virtual ~PlatformDetector() = default;
  // The applications that now record from a microphone, minus the
  // exclusions, once each (first seen first). Blocking.
  [[nodiscard]] virtual Result<std::vector<DetectedAppInfo>> detect_mic_apps(
      const std::vector<std::string>& ignored_patterns) = 0;
  virtual std::string platform_name() const = 0;
  // Forgets what it cached about processes.
  virtual void reinitialize() = 0;
  // Calls `on_change` whenever the applications recording from a microphone
  // may have changed, on a thread of the platform's (it must return at
  // once); an empty function ends the calls. A platform that cannot tell
  // ignores it: polling alone finds the changes then.
  virtual void watch_changes(std::function<void()> on_change) { (void)on_change; }
};

// "My App Beta" from "my_app-beta", the table's name for known programs
// ("zoom" -> "Zoom"); a trailing ".exe" is dropped.
std::string exe_display_name(std::string_view file_name);
// Lower-cased as Unicode text.
std::string lower_text(std::string_view text);
bool matches_ignore_pattern(std::string_view pattern, std::string_view bundle_id, std::string_view name);
bool is_excluded_process(std::string_view bundle_id, std::string_view name, const std::vector<std::string>& user_patterns);

// How many "pattern suppressed app" lines are remembered (each is logged once).
inline constexpr std::size_t kSuppressionLinesKept = 1024;
// The number of suppression keys remembered now (tests).
std::size_t suppression_keys_remembered();

}  // namespace corvane::detection
