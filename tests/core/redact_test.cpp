// Redaction of paths, titles, hosts, secrets, URLs and device names.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/redact.hpp"
#include "support/test_support.hpp"

namespace corvane {
namespace {

// One input and the complete text expected for it, so anything changed beyond the redacted part
// fails too.
struct Case {
  std::string in;
  std::string out;
};

TEST(RedactForLog, PathsHostsAndTitles) {
  // None of the inputs contains this home folder, so the separate rule for the real home stays out
  // of play and the results do not depend on who runs the tests.
  corvane::test::ScopedEnv home("HOME", "/nonexistent-home/tester");
  // A title is hidden when its time stamp ends a path component, and its length is counted in
  // characters: "Weekly sync" gives 11, three Cyrillic letters give 3 although they take six
  // bytes. A stamp followed by an extension such as ".txt" is left alone, but a bare dot is no
  // extension. A network host needs a boundary such as a quote or colon before its two
  // backslashes.
  const std::vector<Case> cases = {
      {R"(C:\Users\someone\Documents)", R"(C:\Users\<user>\Documents)"},
      {"/home/someone/x", "/home/<user>/x"},
      {"/Volumes/Backup/x", "/Volumes/<volume>/x"},
      {"/VOLUMES/Backup/x", "/VOLUMES/<volume>/x"},
      {R"(c:\users\Someone\x)", R"(c:\users\<user>\x)"},
      {"saved to /home/bob:done", "saved to /home/<user>:done"},
      {R"(\\fileserver\share\a)", R"(\\<host>\share\a)"},
      {R"(open '\\nas\x' now)", R"(open '\\<host>\x' now)"},
      {R"(path:\\nas\x)", R"(path:\\<host>\x)"},
      {R"(a\\nas\x)", R"(a\\nas\x)"},  // not after a boundary
      {R"(\\.\pipe\x)", R"(\\.\pipe\x)"},  // device path
      {R"(\\?\UNC\srv\share)", R"(\\?\UNC\<host>\share)"},
      {R"(\\?\unc\srv\share)", R"(\\?\unc\<host>\share)"},
      {R"(\\?\C:\x)", R"(\\?\C:\x)"},
      {R"(\Weekly sync_2025-01-02_10-30\audio.mp4)", R"(\<title:11 chars>_2025-01-02_10-30\audio.mp4)"},
      {R"(\Weekly sync_2025-01-02_10-30.mp4)", R"(\Weekly sync_2025-01-02_10-30.mp4)"},
      {"/Standup_2025-01-02_10-30.txt", "/Standup_2025-01-02_10-30.txt"},
      {"/Standup_2025-01-02_10-30.", "/<title:7 chars>_2025-01-02_10-30."},
      {"/Standup_2025-01-02_10-30. next", "/<title:7 chars>_2025-01-02_10-30. next"},
      {"/Standup_2025-01-02_10-30", "/<title:7 chars>_2025-01-02_10-30"},
      {"'/Standup_2025-01-02_10-30', more", "'/<title:7 chars>_2025-01-02_10-30', more"},
      {"/Standup_2025-01-02_10-30x", "/Standup_2025-01-02_10-30x"},
      {"/\xD0\x90\xD0\xB1\xD0\xB2_2025-01-02_10-30/a", "/<title:3 chars>_2025-01-02_10-30/a"},  // Cyrillic
      {"/home/ann/rec/Weekly_2025-01-02_10-30/audio.mp4", "/home/<user>/rec/<title:6 chars>_2025-01-02_10-30/audio.mp4"},
      {"no separators here", "no separators here"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string once = redact_for_log(c.in);
    EXPECT_EQ(once, c.out) << c.in;
    // The placeholders must not be matched again: "/home/<user>/x" has to come out of a second
    // pass unchanged.
    EXPECT_EQ(redact_for_log(once), once) << "applied twice: " << c.in;
  }
}

// The real home folder is hidden wherever it lies, not only under /home.
TEST(RedactForLog, TheRealHomeFolderWhereverItIs) {
  // An empty optional stands for HOME not being set at all, which differs from any value it could
  // hold.
  struct HomeCase {
    std::optional<std::string> home;
    std::string in, out;
  };
  // Only the last component of the home path is replaced, so /srv/alice becomes /srv/<user>, and a
  // trailing slash in HOME makes no difference. The match must cover whole components from the
  // start of a path: /srv/alice2 and /data/srv/alice stay. A home of "/", a relative one or none
  // switches the rule off, since "/" would fit every absolute path.
  const std::vector<HomeCase> cases = {
      {"/srv/alice", "saved to /srv/alice/Recordings/a.mp4", "saved to /srv/<user>/Recordings/a.mp4"},
      {"/srv/alice/", "at /srv/alice", "at /srv/<user>"},
      {"/srv/alice", "in '/srv/alice': done", "in '/srv/<user>': done"},
      {"/srv/alice", "cd /srv/alice.", "cd /srv/<user>."},
      {"/srv/alice", "/srv/alice2/x and /data/srv/alice/x", "/srv/alice2/x and /data/srv/alice/x"},
      {"/root", "/root/.local/share/x", "/<user>/.local/share/x"},
      {"/root", "a=/root b=/root/c", "a=/<user> b=/<user>/c"},
      {"/home/alice", "/home/alice/x", "/home/<user>/x"},
      {"/", "/srv/alice/x", "/srv/alice/x"},
      {std::nullopt, "/srv/alice/x", "/srv/alice/x"},
      {"relative/dir", "relative/dir/x", "relative/dir/x"},
  };
  for (const auto& c : cases) {
    // Set anew for each case, so redaction has to follow the current HOME and not a value
    // remembered from the first call.
    corvane::test::ScopedEnv home("HOME", c.home);
    const std::string once = redact_for_log(c.in);
    EXPECT_EQ(once, c.out) << c.home.value_or("(unset)") << ": " << c.in;
    EXPECT_EQ(redact_for_log(once), once) << "applied twice: " << c.in;
    EXPECT_EQ(redact_log_message(c.in), c.out) << "the formatter's pass: " << c.in;
  }
}

TEST(RedactForLog, PathObjectsConvertLossily) {
  corvane::test::ScopedEnv home("HOME", "/nonexistent-home/tester");
  EXPECT_EQ(redact_path_for_log("/home/someone/a.txt"), "/home/<user>/a.txt");
  // The byte 0xFF can never occur in UTF-8. It is replaced by U+FFFD, the three bytes EF BF BD,
  // and the rest of the path is kept.
  EXPECT_EQ(redact_path_for_log(std::string("/tmp/\xff.txt")), "/tmp/\xEF\xBF\xBD.txt");
}

TEST(RedactSecrets, KeysBearerAndLongTokens) {
  // 31 and 32 characters stand on either side of the limit for a long token: the shorter one stays
  // in the text, the longer one is hidden without any prefix or keyword.
  const std::string t31(31, 'a');
  const std::string t32 = std::string(16, 'A') + std::string(16, '7');
  // An "sk-" key needs enough characters after the prefix: the five of "sk-short" are too few.
  // Hyphens and underscores belong to the key. For a bearer token the word "Bearer" goes as well,
  // leaving one placeholder for both.
  const std::vector<Case> cases = {
      {"key sk-abcdefgh12345678 end", "key [redacted] end"},
      {"key sk-proj_AB-cd_ef", "key [redacted]"},
      {"sk-short", "sk-short"},
      {"Authorization: Bearer abc.def-ghi_jkl", "Authorization: [redacted]"},
      {"Bearer\xC2\xA0token123", "[redacted]"},  // Unicode white space after the word
      {"id " + t31 + " end", "id " + t31 + " end"},
      {"id " + t32 + " end", "id [redacted] end"},
      {"nothing secret", "nothing secret"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

TEST(RedactUrl, CredentialsQueryAndFragment) {
  // A URL with nothing to strip is returned exactly as written. Once something is stripped it is
  // written out in normal form: the host in lower case, the default port 443 dropped, "/a/../b"
  // resolved to "/b" and an empty path given as "/". The fragment of a full URL disappears, while
  // text without a scheme keeps a "#<redacted>" mark.
  const std::vector<Case> cases = {
      {"https://api.example.com/v1/models", "https://api.example.com/v1/models"},
      {"https://API.Example.com:443/a/../b", "https://API.Example.com:443/a/../b"},  // untouched: nothing to strip
      {"https://user:pw@API.Example.com:443/a/../b?x=1#frag", "https://api.example.com/b?<redacted>"},
      {"https://example.com/path#frag", "https://example.com/path"},
      {"https://example.com?", "https://example.com/?<redacted>"},
      {"http://u@127.0.0.1:8080/v1?k=v", "http://127.0.0.1:8080/v1?<redacted>"},
      {"api.example.com/v1?key=abc", "api.example.com/v1?<redacted>"},
      {"pw@host/path", "host/path"},
      {"host/path#section", "host/path#<redacted>"},
      {"just-a-host", "just-a-host"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;
}

TEST(RedactUrls, EveryUrlInAText) {
  // The closing parenthesis ends the URL, so it survives behind the query's placeholder. The
  // second URL has nothing to hide and stays as it was.
  EXPECT_EQ(redact_urls("calling https://u:p@h.example/x?k=v) and http://a.b/c done"),
            "calling https://h.example/x?<redacted>) and http://a.b/c done");
  EXPECT_EQ(redact_urls("HTTPS://h/x?k=v stays (upper-case scheme)"), "HTTPS://h/x?k=v stays (upper-case scheme)");
  EXPECT_EQ(redact_urls("no urls"), "no urls");
}

TEST(SanitizeLogValue, OneTokenWithFallback) {
  EXPECT_EQ(sanitize_log_value(std::nullopt, "none"), "none");
  EXPECT_EQ(sanitize_log_value(" \t\n ", "none"), "none");
  // Secret, URL and home path are each redacted within the same value, and the white space left
  // between words becomes underscores so that the result is a single token.
  EXPECT_EQ(sanitize_log_value("Bad key sk-abcdefghijk at https://h/x?k=1 for /home/bob/x", "none"),
            "Bad_key_[redacted]_at_https://h/x?<redacted>_for_/home/<user>/x");
  std::string long_value;
  for (int i = 0; i < 100; ++i) long_value += "ab ";  // 300 characters
  const std::string out = sanitize_log_value(long_value, "none");
  // The 300 characters are cut to 120, without an ellipsis or other mark added to the length.
  EXPECT_EQ(out.size(), 120u);
  EXPECT_EQ(out.substr(0, 9), "ab_ab_ab_");
  // Characters, not bytes: 130 three-byte characters are cut to 120 characters.
  std::string wide;
  for (int i = 0; i < 130; ++i) wide += "\xE6\x97\xA5";
  EXPECT_EQ(sanitize_log_value(wide, "none").size(), 360u);
}

TEST(DeviceNames, PlaceholderIsFnv1a) {
  // FNV-1a starts from a fixed 32-bit offset basis, and hashing no bytes returns it unchanged:
  // 811c9dc5. The placeholder is that hash as eight hex digits.
  EXPECT_EQ(pseudonymize_device_name(""), "dev#811c9dc5");
  EXPECT_EQ(pseudonymize_device_name("a"), "dev#e40c292c");
  EXPECT_EQ(pseudonymize_device_name("foobar"), "dev#bf9cf968");
}

TEST(DeviceNames, RememberedNamesAreReplacedLongestFirst) {
  const std::string shorter = "Studio Headset";
  const std::string longer = "Studio Headset Pro";
  // These calls do more than return a placeholder: they also remember the name, and only
  // remembered names are replaced in log messages. They must therefore come before the
  // redact_log_message calls.
  const std::string p_short = pseudonymize_device_name(shorter);
  const std::string p_long = pseudonymize_device_name(longer);
  // The shorter name is a prefix of the longer one. Replacing it first would leave its placeholder
  // followed by " Pro" and the longer name would never match.
  EXPECT_EQ(redact_log_message("mic=" + longer + " out=" + shorter),
            "mic=" + p_long + " out=" + p_short);
  // Paths in the same message are redacted too.
  EXPECT_EQ(redact_log_message(shorter + " at /home/bob/x"), p_short + " at /home/<user>/x");
  // Four bytes or fewer: placeholder returned, name not remembered.
  const std::string tiny_placeholder = pseudonymize_device_name("Mic1");
  // "dev#" and eight hex digits make 12 characters, whatever the length of the name.
  EXPECT_EQ(tiny_placeholder.size(), 12u);
  EXPECT_EQ(redact_log_message("using Mic1"), "using Mic1");
}

TEST(DeviceNames, AtMost256NamesAreRemembered) {
  // 300 different names fill the 256 places however many earlier tests have taken. Nothing here
  // empties the set again, so a test that needs a new name remembered in the same process has to
  // run before this one.
  for (int i = 0; i < 300; ++i) pseudonymize_device_name("Bulk device number " + std::to_string(i));
  const std::string late = "A device after the set is full";
  pseudonymize_device_name(late);
  EXPECT_EQ(redact_log_message("using " + late), "using " + late);
}

TEST(FormatOptionalDisplay, TitlesAndDevices) {
  // An absent value and an empty one are told apart: "None" here, but "Some(<title:0 chars>)" for
  // an empty string.
  EXPECT_EQ(format_optional_display(std::nullopt), "None");
  EXPECT_EQ(format_optional_display(std::string("Weekly sync")), "Some(<title:11 chars>)");
  EXPECT_EQ(format_optional_display("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE5\xAD\x97"), "Some(<title:4 chars>)");
  EXPECT_EQ(format_optional_display(""), "Some(<title:0 chars>)");
  // The function passed as second argument takes the place of the title rule, so the device
  // placeholder appears inside "Some(...)".
  EXPECT_EQ(format_optional_display("foobar", &pseudonymize_device_name), "Some(dev#bf9cf968)");
}

TEST(AnalyticsRenaming, TargetFileAndAnalyticsMessages) {
  // Three spellings are renamed, each keeping its case; the mixed form "aNalytics" is not one of
  // them and stays.
  EXPECT_EQ(rename_analytics_to_metrics("analytics Analytics ANALYTICS aNalytics"),
            "metrics Metrics METRICS aNalytics");
  // The result holds target, file and message in that order.
  auto r = redact_log_record("app_lib::analytics::client", "src/analytics/client.cpp", "analytics event sent");
  EXPECT_EQ(r[0], "app_lib::metrics::client");
  EXPECT_EQ(r[1], "src/metrics/client.cpp");
  EXPECT_EQ(r[2], "metrics event sent");
  // The message is renamed only for an analytics target. This target is audio, so the same word in
  // its text is left alone.
  r = redact_log_record("app_lib::audio", "a.cpp", "analytics stays here");
  EXPECT_EQ(r[2], "analytics stays here");
}

}  // namespace
}  // namespace corvane

TEST(SecretKeyNames, WithheldByWhatTheNameSays) {
  struct Case {
    std::string_view key;
    bool secret;
  };
  // A bare "key" is not secret, but "signing_key" and "privateKey" are, in snake or camel case.
  // "tokens_per_minute" is withheld as well, because the word for a token decides and not the kind
  // of value behind it.
  for (const auto& c : std::vector<Case>{{"openaiApiKey", true},
                                         {"API_KEY", true},
                                         {"auth_token", true},
                                         {"password2", true},
                                         {"tokens_per_minute", true},
                                         {"signing_key", true},
                                         {"privateKey", true},
                                         {"hmac", true},
                                         {"key", false},
                                         {"language", false},
                                         {"port", false}})
    EXPECT_EQ(corvane::is_secret_key_name(c.key), c.secret) << c.key;
}
