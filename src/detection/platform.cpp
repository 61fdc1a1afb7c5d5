/*
 * Turns an executable's file name into a name for people and decides whether an application is
 * left out of detection. Both jobs compare text through `lower_text`, so case never matters to the
 * name table or the patterns. `is_excluded_process` runs its checks in a fixed order and stops at
 * the first hit, with `matches_ignore_pattern` testing one pattern at a time. The state shared
 * between calls is the bounded set of suppression lines already logged, which affects logging and
 * never the verdict.
 */
#include "detection/platform.hpp"

#include <glib.h>

#include <map>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "notifications/bounded_set.hpp"

namespace corvane::detection {

namespace {

constexpr const char* kTarget = "app_lib::detection::platform";

// Programs that keep a microphone open without being a meeting: the sound
// server and its helpers, mixers and level meters, noise filters, screen and
// audio recorders.
const std::vector<std::string> kDefaultIgnored = {
    "pulseaudio", "pipewire",   "wireplumber",   "pavucontrol", "pactl",          "pacmd",
    "pasuspender", "gnome-control-center", "gnome-volume-control", "kmix",  "easyeffects",
    "pulseeffects", "noisetorch", "obs",         "simplescreenrecorder", "kazam", "vokoscreen",
    "audacity",     "krisp",      "voicemod",    "sonobus"};

// Known programs: executable stem (lower case) to name.
const std::map<std::string, std::string, std::less<>> kDisplayNames = {
    {"obs", "OBS Studio"},          {"obs64", "OBS Studio"},       {"zoom", "Zoom"},
    {"loom", "Loom"},               {"teams", "Microsoft Teams"}, {"ms-teams", "Microsoft Teams"},
    {"teams-for-linux", "Microsoft Teams"}, {"slack", "Slack"},   {"webex", "Cisco Webex"},
    {"atmgr", "Cisco Webex"},       {"webexmeetings", "Cisco Webex"}, {"skype", "Skype"},
    {"skypeforlinux", "Skype"},     {"brave", "Brave"},           {"brave-browser", "Brave"},
    {"opera", "Opera"},             {"chrome", "Google Chrome"},  {"google-chrome", "Google Chrome"},
    {"google-chrome-stable", "Google Chrome"}, {"chromium", "Chromium"}, {"chromium-browser", "Chromium"},
    {"msedge", "Microsoft Edge"},   {"microsoft-edge", "Microsoft Edge"}, {"sharex", "ShareX"},
    {"discord", "Discord"},         {"firefox", "Firefox"},       {"firefox-esr", "Firefox"},
    {"vivaldi", "Vivaldi"},         {"vivaldi-bin", "Vivaldi"},   {"camtasia", "Camtasia"},
    {"bandicam", "Bandicam"},       {"audacity", "Audacity"},     {"bluejeans", "BlueJeans"},
    {"clipchamp", "Clipchamp"},     {"streamlabs", "Streamlabs"}, {"gotomeeting", "GoToMeeting"},
    {"ringcentral", "RingCentral"}, {"voicemeeter", "VoiceMeeter"}};

// The set is built on the first call, which C++ makes safe against several threads arriving at
// once.
notifications::BoundedSet& suppression_lines() {
  static notifications::BoundedSet set(kSuppressionLinesKept);
  return set;
}

// `g_strstrip` moves the text to the front of the same buffer, so `copy` is still the pointer to
// read and to free.
std::string trim(std::string_view s) {
  gchar* copy = g_strndup(s.data(), s.size());
  g_strstrip(copy);
  std::string out = copy;
  g_free(copy);
  return out;
}

// Upper-cases the first character, not the first byte, so a name starting with a multi-byte letter
// stays valid UTF-8. The upper-case form may have another length, hence a new string instead of an
// edit in place.
std::string upper_first(std::string_view piece) {
  if (piece.empty()) return {};
  const gchar* start = piece.data();
  // GLib returns null when no further character starts before the end, as for the one-letter piece
  // "x"; the whole piece is then the first character.
  const gchar* next = g_utf8_find_next_char(start, start + piece.size());
  const std::size_t first_len = next ? static_cast<std::size_t>(next - start) : piece.size();
  gchar* up = g_utf8_strup(start, static_cast<gssize>(first_len));
  std::string out = up ? up : std::string(piece.substr(0, first_len));
  g_free(up);
  out.append(piece.substr(first_len));
  return out;
}

}  // namespace

nlohmann::ordered_json to_json_value(const DetectedAppInfo& app) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["bundle_id"] = app.bundle_id;
  j["name"] = app.name;
  // Both branches are wrapped so that the conditional has one type; an absent icon becomes an
  // explicit null and the key stays present.
  j["icon_path"] = app.icon_path ? nlohmann::ordered_json(*app.icon_path) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json_value(const std::vector<DetectedAppInfo>& apps) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& a : apps) out.push_back(to_json_value(a));
  return out;
}

std::string lower_text(std::string_view text) {
  // File names on Linux can hold arbitrary bytes. For invalid UTF-8 only A to Z are lowered and
  // other bytes are kept, so the result is still usable as an identity.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(g_ascii_tolower(c));
    return out;
  }
  gchar* low = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out = low ? low : "";
  g_free(low);
  return out;
}

std::string exe_display_name(std::string_view file_name) {
  // The length test keeps a file called just ".exe" from becoming empty. Repeated suffixes all go:
  // "a.exe.exe" ends as "a".
  std::string_view stem = file_name;
  while (stem.size() > 4 && stem.ends_with(".exe")) stem.remove_suffix(4);
  while (stem.size() > 4 && stem.ends_with(".EXE")) stem.remove_suffix(4);
  if (auto it = kDisplayNames.find(lower_text(stem)); it != kDisplayNames.end()) return it->second;
  std::string out;
  std::size_t start = 0;
  // Running one step past the last character flushes the final piece without a copy of the code
  // after the loop. For "foo-bar", i = 3 adds "Foo" and i = 7, the end, adds " Bar".
  for (std::size_t i = 0; i <= stem.size(); ++i) {
    if (i == stem.size() || stem[i] == ' ' || stem[i] == '-' || stem[i] == '_') {
      if (start != 0) out += ' ';
      out += upper_first(stem.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool matches_ignore_pattern(std::string_view pattern, std::string_view bundle_id, std::string_view name) {
  const std::string trimmed = trim(pattern);
  // An empty pattern is found at position 0 of any text, so a blank line in the user's list would
  // exclude every application.
  if (trimmed.empty()) return false;
  const std::string p = lower_text(trimmed);
  const bool hit = lower_text(bundle_id).find(p) != std::string::npos || lower_text(name).find(p) != std::string::npos;
  if (!hit) return false;
  // The key joins pattern and identity, so a pattern that hits two applications is logged for each
  // of them, while polls that repeat the same hit stay quiet.
  if (suppression_lines().insert(trimmed + "|" + std::string(bundle_id)))
    CV_INFO(kTarget, "ignore pattern '{}' suppressed {} ({}) from detection", trimmed, name, bundle_id);
  return true;
}

bool is_excluded_process(std::string_view bundle_id, std::string_view name,
                         const std::vector<std::string>& user_patterns) {
  if (lower_text(bundle_id).find("corvane") != std::string::npos ||
      lower_text(name).find("corvane") != std::string::npos) {
    CV_TRACE(kTarget, "Ignoring Corvane process: {}", bundle_id);
    return true;
  }
  // These match as substrings like the user's own: "obs" also covers "obs64". They come before the
  // user's patterns, so the user's list can add exclusions but cannot lift a built-in one.
  for (const auto& p : kDefaultIgnored) {
    if (matches_ignore_pattern(p, bundle_id, name)) {
      CV_TRACE(kTarget, "Ignoring default ignored app: {} (matched {})", bundle_id, p);
      return true;
    }
  }
  for (const auto& p : user_patterns) {
    if (matches_ignore_pattern(p, bundle_id, name)) {
      CV_TRACE(kTarget, "Ignoring user-configured app: {} (matched {})", bundle_id, p);
      return true;
    }
  }
  return false;
}

std::size_t suppression_keys_remembered() { return suppression_lines().size(); }

}  // namespace corvane::detection
