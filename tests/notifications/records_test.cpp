// Notices and settings as values: the JSON form of a notice, the standard
// notices, the settings file's form and reading rules, and the settings
// store (which never replaces a file it cannot read and serialises its
// updates).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/redact.hpp"
#include "notifications/notification.hpp"
#include "notifications/settings.hpp"
#include "support/test_support.hpp"

namespace {

using namespace corvane;
using namespace corvane::notifications;
using nlohmann::json;
namespace fs = std::filesystem;

json base_notice() {
  // Leaves out optional keys such as id and auto_fire_after_seconds, so a case that changes one
  // key of this object tests that key alone.
  return json{{"title", "T"}, {"body", "B"}, {"notification_type", "Test"}, {"priority", "Low"},
              {"timeout", "Default"}, {"sound", false}};
}

TEST(NotificationJson, ReadingRules) {
  struct Case {
    std::string name;
    json value;
    bool ok;
  };
  // Works on a fresh copy and sets one key. Assigning through operator[] adds a missing key or
  // overwrites a present one, so the same helper builds both the extra-key and the changed-value
  // cases.
  auto with = [](const char* key, json v) {
    json j = base_notice();
    j[key] = std::move(v);
    return j;
  };
  json without_sound = base_notice();
  without_sound.erase("sound");
  // The same record by position instead of by name. Optional members still hold their place as
  // null, which is why the case with nine elements, one null short, is refused.
  json array = json::array({nullptr, "T", "B", "Test", "Low", "Default", nullptr, false, nullptr, nullptr});
  const std::vector<Case> cases = {
      {"six required keys", base_notice(), true},
      {"without sound", without_sound, false},
      {"an unknown key", with("extra", 1), true},
      {"timeout in seconds", with("timeout", {{"Seconds", 10}}), true},
      {"bare Seconds", with("timeout", "Seconds"), false},
      {"bare number timeout", with("timeout", 10), false},
      {"kind with its text", with("notification_type", {{"SystemError", "disk full"}}), true},
      {"valued kind without value", with("notification_type", "SystemError"), false},
      {"lower-case kind", with("notification_type", "test"), false},
      {"unit kind as one-key object", with("notification_type", {{"Test", nullptr}}), true},
      {"two-key kind object", with("notification_type", {{"Test", nullptr}, {"RecordingStarted", nullptr}}), false},
      {"reminder minutes", with("notification_type", {{"MeetingReminder", 5}}), true},
      {"countdown 30", with("auto_fire_after_seconds", 30), true},
      {"countdown -1", with("auto_fire_after_seconds", -1), false},
      {"countdown 30.0", with("auto_fire_after_seconds", 30.0), false},
      {"countdown null", with("auto_fire_after_seconds", nullptr), true},
      {"ten-element array", array, true},
      {"nine-element array", json::array({nullptr, "T", "B", "Test", "Low", "Default", nullptr, false, nullptr}), false},
      {"null title", with("title", nullptr), false},
  };
  // The error message is added to the output so that a case refused for the wrong reason can be
  // told from the text.
  for (const auto& c : cases) {
    auto r = notification_from_json(c.value);
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << (r ? std::string("accepted") : r.error().message);
  }
  // The kind's text is kept as one string: "Zoom|Slack" is not split at the bar when the notice is
  // read.
  auto r = notification_from_json(with("notification_type", {{"MeetingDetected", "Zoom|Slack"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->notification_type.kind, NotificationKind::MeetingDetected);
  EXPECT_EQ(r->notification_type.text, "Zoom|Slack");
  // Absent optional keys read as empty values and not as errors.
  EXPECT_FALSE(r->id);
  EXPECT_FALSE(r->auto_fire_after_seconds);
  auto unknown = notification_from_json(with("notification_type", "Nope"));
  ASSERT_FALSE(unknown);
  // The error for an unknown kind has to name the kinds that would be accepted; one of them stands
  // for the list here.
  EXPECT_NE(unknown.error().message.find("`RecordingStarted`"), std::string::npos) << unknown.error().message;
}

TEST(NotificationJson, StandardNotices) {
  // make() takes a body and a kind; the checks below pin what it fills in for the rest, which the
  // standard notices then override where they differ.
  auto any = Notification::make("x", NotificationType::of(NotificationKind::RecordingPaused));
  EXPECT_EQ(any.title, "Corvane");
  EXPECT_EQ(any.priority, NotificationPriority::Normal);
  EXPECT_EQ(any.timeout, NotificationTimeout::system_default());
  EXPECT_TRUE(any.sound);

  auto started = recording_started_notice(std::string("Weekly"));
  EXPECT_EQ(started.body, "Recording started for meeting: Weekly");
  EXPECT_EQ(started.priority, NotificationPriority::High);
  EXPECT_EQ(started.timeout, NotificationTimeout::after(5));
  // Without a meeting name the body is a different sentence, not the "for meeting:" form with an
  // empty end.
  EXPECT_EQ(recording_started_notice(std::nullopt).body,
            "Recording has started. Please inform others in the meeting that you are recording.");
  auto stopped = recording_stopped_notice();
  EXPECT_EQ(stopped.body, "Recording has been stopped and saved");
  EXPECT_EQ(stopped.timeout, NotificationTimeout::after(3));
  auto error = system_error_notice("disk full");
  EXPECT_EQ(error.title, "Corvane Error");
  EXPECT_EQ(error.priority, NotificationPriority::Critical);
  // A critical error stays until it is dismissed, while the start and stop notices above end after
  // 5 and 3 seconds.
  EXPECT_EQ(error.timeout, NotificationTimeout::never());
  EXPECT_EQ(error.notification_type, NotificationType::with_text(NotificationKind::SystemError, "disk full"));
  EXPECT_EQ(test_notice().body, "This is a test notification to verify the system is working correctly");

  // Log forms carry counts, never the texts.
  EXPECT_EQ(redacted_title(""), "<title:0 chars>");
  // The count is in characters, not bytes: "é" takes two bytes in UTF-8, so this title has 8 bytes
  // but is logged as 7.
  EXPECT_EQ(redacted_title("Réunion"), "<title:7 chars>");
  auto line = describe_fallback_notification("Corvane", "secret body");
  // "secret body" is 11 characters with its space. The body is logged in the same counted form as
  // the title.
  EXPECT_NE(line.find("<title:7 chars> - <title:11 chars>"), std::string::npos) << line;
  EXPECT_EQ(line.find("secret"), std::string::npos);
}

TEST(NotificationSettingsFile, FormAndReadingRules) {
  NotificationSettings defaults;
  const std::string text = settings_file_text(defaults);
  // Comparing the whole text pins the key order, the two-space indent and the absence of a final
  // line break, as well as the default values.
  EXPECT_EQ(text,
            "{\n"
            "  \"recording_notifications\": true,\n"
            "  \"time_based_reminders\": true,\n"
            "  \"meeting_reminders\": true,\n"
            "  \"respect_do_not_disturb\": true,\n"
            "  \"notification_sound\": true,\n"
            "  \"system_permission_granted\": false,\n"
            "  \"consent_given\": false,\n"
            "  \"manual_dnd_mode\": false,\n"
            "  \"notification_preferences\": {\n"
            "    \"show_recording_started\": false,\n"
            "    \"show_recording_stopped\": false,\n"
            "    \"show_recording_paused\": true,\n"
            "    \"show_recording_resumed\": true,\n"
            "    \"show_transcription_complete\": true,\n"
            "    \"show_meeting_reminders\": true,\n"
            "    \"show_system_errors\": true,\n"
            "    \"meeting_reminder_minutes\": [\n"
            "      15,\n"
            "      5\n"
            "    ]\n"
            "  }\n"
            "}");
  NotificationSettings empty_list;
  empty_list.notification_preferences.meeting_reminder_minutes.clear();
  // An empty list stays on one line, unlike the filled list above, which takes a line for its
  // brackets and for each number.
  EXPECT_NE(settings_file_text(empty_list).find("\"meeting_reminder_minutes\": []"), std::string::npos);

  // The json type keeps object keys sorted, so texts made from this object have another key order
  // than the file. The accepted "an extra key" case therefore also shows that the order does not
  // matter.
  auto object = json::parse(text);
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // Changes a copy, so one case cannot leak into the next, and dumps it as compact text.
  auto edited = [&](auto change) {
    json j = object;
    change(j);
    return j.dump();
  };
  // The reader accepts 2000 minutes although the manager refuses more than 1440 in an update: the
  // limit belongs to changing the settings, not to reading them. The "a key twice" case is built
  // as text because a json value holds a key once; substr(1) drops the opening brace so that
  // another consent_given can go in front.
  const std::vector<Case> cases = {
      {"the defaults", text, true},
      {"an extra key", edited([](json& j) { j["later"] = 1; }), true},
      {"without manual_dnd_mode", edited([](json& j) { j.erase("manual_dnd_mode"); }), false},
      {"a null switch", edited([](json& j) { j["consent_given"] = nullptr; }), false},
      {"2000 minutes", edited([](json& j) { j["notification_preferences"]["meeting_reminder_minutes"] = {2000}; }), true},
      {"negative minutes", edited([](json& j) { j["notification_preferences"]["meeting_reminder_minutes"] = {-1}; }), false},
      {"15.0 minutes", edited([](json& j) { j["notification_preferences"]["meeting_reminder_minutes"] = {15.0}; }), false},
      {"array form",
       "[true,true,true,true,true,false,false,false,[false,false,true,true,true,true,true,[15,5]]]", true},
      {"short array", "[true,true,true,true,true,false,false,false]", false},
      {"a key twice", "{\"consent_given\":true," + text.substr(1), false},
      {"trailing text", text + " x", false},
  };
  for (const auto& c : cases) {
    auto r = settings_from_text(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << (r ? std::string("accepted") : r.error().message);
  }
}

class StoreTest : public ::testing::Test {
 protected:
  // The order of these three members matters: the path is built from the folder and the store from
  // the path. The test framework makes a new fixture object for each test, so no settings file
  // carries over.
  test::TempDir dir;
  fs::path file = dir / "notifications.json";
  NotificationSettingsStore store{file};
};

TEST_F(StoreTest, MissingFileReadsAsDefaultsAndIsCreatedOnlyByLoadOrCreate) {
  auto loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, NotificationSettings{});
  // Reading a missing file must leave it missing; the file appears with load_or_create below,
  // holding exactly the text of the defaults.
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(store.load_or_create());
  EXPECT_EQ(read_file(file).value_or(""), settings_file_text(NotificationSettings{}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries. What is left must be read and
  // write for the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A file the program cannot read keeps the user's choices: neither the
// start-up nor a single-member update rewrites it from the defaults; a whole
// new record from the user still replaces it.
TEST_F(StoreTest, UnreadableFileIsNeverReplacedByTheDefaults) {
  // Cut off in the middle of "true", so the text is not valid JSON although its consent_given
  // member looks complete.
  const std::string broken = "{\"consent_given\": true, \"manual_dnd_mode\": tru";
  ASSERT_TRUE(write_file_atomically(file, broken));
  EXPECT_FALSE(store.load_or_create());
  // A file that cannot be read counts as no consent, even though the broken text starts with
  // consent_given set to true.
  EXPECT_FALSE(store.has_consent());
  // A single-member update has to keep the other members, so it needs a readable record to start
  // from; with none, it fails and says that the file was left as it was.
  auto updated = store.update_consent(true);
  ASSERT_FALSE(updated);
  EXPECT_NE(updated.error().message.find("left unchanged"), std::string::npos) << updated.error().message;
  EXPECT_FALSE(store.set_manual_dnd(true));
  // Compared byte for byte after a load_or_create and two updates, so a rewrite by one of them
  // would show here.
  EXPECT_EQ(read_file(file).value_or(""), broken);

  NotificationSettings mine;
  mine.consent_given = true;
  ASSERT_TRUE(store.save(mine));
  EXPECT_EQ(store.load().value(), mine);
}

// A file the user made read-only is read but never written.
TEST_F(StoreTest, ReadOnlyFileIsReadAndLeftAlone) {
  NotificationSettings mine;
  mine.consent_given = true;
  mine.notification_preferences.show_recording_started = true;
  ASSERT_TRUE(store.save(mine));
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  // The call that would create a missing file must still succeed here, because it has nothing to
  // write.
  auto loaded = store.load_or_create();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, mine);
  auto written = store.set_manual_dnd(true);
  ASSERT_FALSE(written);
  // The message has to give the reason, so that a refused change is not taken for a damaged file.
  EXPECT_NE(written.error().message.find("read-only"), std::string::npos);
  EXPECT_EQ(store.load().value(), mine);
}

TEST_F(StoreTest, SingleMemberUpdatesKeepEveryOtherMember) {
  NotificationSettings mine;
  // These three values differ from the defaults (true, true and 15 with 5), so an update that
  // began from the defaults instead of the stored record would be noticed.
  mine.respect_do_not_disturb = false;
  mine.notification_preferences.show_system_errors = false;
  mine.notification_preferences.meeting_reminder_minutes = {30};
  ASSERT_TRUE(store.save(mine));
  // Overlapping updates of different members: none undoes another.
  std::vector<std::thread> threads;
  // Four threads set consent and four set do-not-disturb, 20 times each. Without one lock around
  // read, change and write, a thread could write back a record it read before another thread's
  // change and undo it.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        if (i % 2 == 0) {
          ASSERT_TRUE(store.update_consent(true));
        } else {
          ASSERT_TRUE(store.set_manual_dnd(true));
        }
      }
    });
  // The joins come before the load, so the record read below is the result of all 160 updates.
  for (auto& t : threads) t.join();
  auto after = store.load();
  ASSERT_TRUE(after);
  NotificationSettings expected = mine;
  expected.consent_given = true;
  expected.manual_dnd_mode = true;
  EXPECT_EQ(*after, expected);
}

TEST_F(StoreTest, FolderAtTheFilesPathFailsTheRead) {
  // A folder here means that the path exists but does not read as a file. That must be an error,
  // unlike a missing file, which reads as the defaults.
  fs::create_directories(file);
  EXPECT_FALSE(store.load());
  EXPECT_FALSE(store.has_consent());
}

TEST(StorePath, FollowsTheDataFolderAndNeedsOne) {
  test::IsolatedHome home;
  auto store = NotificationSettingsStore::create();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->path().parent_path().filename(), "corvane");
  // create() makes the data folder itself, so a later save does not depend on someone else having
  // made it.
  EXPECT_TRUE(fs::is_directory(store->path().parent_path()));
  test::ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
  test::ScopedEnv no_home("HOME", std::nullopt);
  auto none = default_settings_path();
  // Without HOME the password database may still name a home folder.
  if (!none) {
    EXPECT_EQ(none.error().message, "Could not find config directory");
  }
}

}  // namespace
