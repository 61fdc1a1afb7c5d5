// Certificate pins and LAN pairing: the pin store's file, trust by pin over
// real TLS on 127.0.0.1, and `pair` as a user runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "cli/commands/commands.hpp"
#include "cli/gateway_client.hpp"
#include "cli/tls_pin/fingerprint_store.hpp"
#include "cli_run.hpp"
#include "core/atomic_file.hpp"
#include "tls_server.hpp"

namespace {

using namespace corvane;
using namespace corvane::cli;
using nlohmann::json;
namespace fs = std::filesystem;
using test::corvane_pro;

// Both have the form of a SHA-256 fingerprint, 64 lower-case hex digits, so they pass wherever a
// well-formed pin is needed without matching the test server's certificate.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// Gives the permission bits alone, without the file type. The struct starts zeroed and the result
// of stat is ignored, so a missing file reads as mode 0 and fails a comparison with 0600 or 0700.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(PinStore, WrittenFormOwnerOnlyAndNeverOverwrittenWhenCorrupt) {
  test::IsolatedHome home;
  auto path = tls_pin::fingerprint_store_path();
  ASSERT_TRUE(path);
  // Saved as 64 upper-case letters but expected below as kA, which shows that a pin is put in
  // lower case before it is written.
  ASSERT_TRUE(tls_pin::save_pinned_fingerprint("https://10.0.0.2:8421", std::string(64, 'A')));
  // Compares every byte: two-space indent and no newline after the last brace.
  EXPECT_EQ(read_file(*path).value_or(""),
            "{\n  \"servers\": {\n    \"https://10.0.0.2:8421\": \"" + kA + "\"\n  }\n}");
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(mode_of(path->parent_path()), 0700u);
  // Saving under a key that is already there replaces its pin, so the count stays at one.
  ASSERT_TRUE(tls_pin::save_pinned_fingerprint("https://10.0.0.2:8421", kB));
  EXPECT_EQ(tls_pin::load_fingerprint_store(*path)->servers.size(), 1u);

  struct Case {
    std::string text;
    bool corrupt;
  };
  // The line between corrupt and merely odd is fine. An empty file is corrupt but an empty object
  // is not, and an unknown member beside "servers" is accepted. A repeated "servers" is corrupt,
  // while a repeated host inside it loads.
  for (const auto& c : std::vector<Case>{{"", true},
                                         {"{\"servers\":{},\"servers\":{}}", true},
                                         {"{\"servers\":{\"h\":1}}", true},
                                         {"[]", true},
                                         {"{\"servers\":{},\"other\":1}", false},
                                         {"{}", false},
                                         {"{\"servers\":{\"h\":\"x\",\"h\":\"y\"}} \n", false}}) {
    std::ofstream(*path, std::ios::binary | std::ios::trunc) << c.text;
    auto loaded = tls_pin::load_fingerprint_store(*path);
    EXPECT_EQ(!loaded, c.corrupt) << c.text;
    if (c.corrupt) {
      EXPECT_EQ(loaded.error().message.rfind("paired-fingerprints store is corrupt; refusing to overwrite it: ", 0), 0u);
      // A save into a corrupt store has to fail and leave the bytes as they were. Otherwise one
      // new pairing would wipe out every pin that could still be recovered by hand.
      EXPECT_FALSE(tls_pin::save_pinned_fingerprint("https://h", kA));
      EXPECT_EQ(read_file(*path).value_or("?"), c.text);
    }
  }
  // Of two entries for the same host the later one wins, here "y" over "x".
  std::ofstream(*path, std::ios::binary | std::ios::trunc) << "{\"servers\":{\"h\":\"x\",\"h\":\"y\"}}";
  EXPECT_EQ(tls_pin::load_fingerprint_store(*path)->servers.at("h"), "y");
}

TEST(PinStore, LookupByKeyOrKeyFollowedBySlash) {
  test::IsolatedHome home;
  ASSERT_TRUE(tls_pin::save_pinned_fingerprint("https://10.0.0.2:8421", kA));
  ASSERT_TRUE(tls_pin::save_pinned_fingerprint("https://10.0.0.2:8421/x", kB));
  ASSERT_TRUE(tls_pin::save_pinned_fingerprint("https://10.0.0.3:8421/", kB));
  struct Case {
    const char* url;
    std::optional<std::string> pin;
  };
  // A key fits a URL that equals it or goes on with a slash right after it. Port 84210 begins with
  // 8421, but the next character is 0, so no pin applies. For /x/y both keys of the first host
  // fit, and the expected pin is that of the shorter one. A key stored with its own final slash
  // needs a second slash, so /v1 finds nothing and //v1 finds kB.
  for (const auto& c : std::vector<Case>{{"https://10.0.0.2:8421", kA},
                                         {"https://10.0.0.2:8421/v1/meetings", kA},
                                         {"https://10.0.0.2:8421/x/y", kA},
                                         {"https://10.0.0.2:84210/v1/meetings", std::nullopt},
                                         {"https://10.0.0.3:8421/v1", std::nullopt},
                                         {"https://10.0.0.3:8421//v1", kB}})
    EXPECT_EQ(tls_pin::pinned_fingerprint_for(c.url), c.pin) << c.url;
}

// A store every user may write is not trusted: the lookup says so and gives
// no pin, and a save leaves it alone.
TEST(PinStore, AStoreEveryUserMayWriteIsRefusedAndSaysSo) {
  test::IsolatedHome home;
  ASSERT_TRUE(tls_pin::save_pinned_fingerprint("https://10.0.0.2:8421", kA));
  auto path = tls_pin::fingerprint_store_path();
  ASSERT_TRUE(path);
  const std::string before = read_file(*path).value_or("");
  // All permissions without the three execute bits is 0666, the mode that the warning has to
  // quote.
  fs::permissions(*path, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
  ::testing::internal::CaptureStderr();
  // The lookup runs inside the test process, so its warning can be captured here, unlike in the
  // tests that start the client.
  EXPECT_EQ(tls_pin::pinned_fingerprint_for("https://10.0.0.2:8421/v1/meetings"), std::nullopt);
  const std::string warned = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(warned.rfind("warning: paired-fingerprints store " + path->string() + " is writable by every user (mode 0666)", 0),
            0u)
      << warned;
  EXPECT_NE(warned.find("chmod 600"), std::string::npos) << warned;
  // Uses a host that is not in the store yet, so the refusal comes from the file's mode and not
  // from an existing entry. The checks after it show that neither the content nor the mode was
  // touched.
  EXPECT_FALSE(tls_pin::save_pinned_fingerprint("https://10.0.0.9:8421", kB));
  EXPECT_EQ(read_file(*path).value_or("?"), before);
  EXPECT_EQ(mode_of(*path), 0666u);
  // With the mode back at 0600 the same pin is found again: only the permissions stood in the way,
  // and nothing was dropped from the store.
  fs::permissions(*path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(tls_pin::pinned_fingerprint_for("https://10.0.0.2:8421/v1/meetings"), kA);
}

// A store that is no file (a folder, a FIFO) cannot be read: every HTTPS
// request says so and goes on unpinned, at once; a pairing cannot save to it.
TEST(PinStore, AStoreThatIsNoFileCannotBeReadAndSaysSo) {
  test::IsolatedHome home;
  auto path = tls_pin::fingerprint_store_path();
  ASSERT_TRUE(path);
  // Neither create_directory nor mkfifo makes missing parent folders, and no pin has been saved
  // here that would have created them.
  fs::create_directories(path->parent_path());
  const std::string closed = "https://127.0.0.1:" + std::to_string(test::free_loopback_port());
  struct Case {
    std::function<void()> make;
    std::string reason;
  };
  // Each maker puts its object at the same store path, so the loop has to clear that path before
  // the next one runs. An ASSERT inside a lambda leaves only the lambda, not the test.
  for (const auto& c : std::vector<Case>{{[&] { fs::create_directory(*path); }, "Is a directory (os error 21)"},
                                         {[&] { ASSERT_EQ(::mkfifo(path->c_str(), 0600), 0); }, "not a regular file"}}) {
    SCOPED_TRACE(c.reason);
    c.make();
    constexpr int kPatienceMs = 10000;  // far longer than a refusal takes, far shorter than a hang
    test::ScopedEnv key("CORVANE_PRO_TOKEN", "tok");
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // The time limit turns such a hang into a failed check on the signal instead of a stuck test
    // run.
    auto r = corvane_pro({"--server", closed, "health"}, {}, kPatienceMs);
    EXPECT_EQ(r.signal, 0) << "the client hung: " << r.err;
    // Only the first line is compared, because the failed connection to the closed port may add
    // its own message after the warning.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "warning: failed to read fingerprint store: " + c.reason) << r.err;
    EXPECT_EQ(r.exit_code, 3) << r.err;
    // Unlike health, pair stops at the store: its whole error is about the store and says nothing
    // of the closed port, and the status is 1 instead of 3.
    auto paired = corvane_pro({"pair", closed, "--fingerprint", kA}, {}, kPatienceMs);
    EXPECT_EQ(paired.err, "error: failed to pre-pin fingerprint: failed to read fingerprint store: " + c.reason + "\n");
    EXPECT_EQ(paired.exit_code, 1);
    // Removes the FIFO as well as the folder, which works for the folder because it is empty.
    fs::remove(*path);
  }
}

TEST(Pinning, TrustsExactlyThePinnedCertificate) {
  test::IsolatedHome home;
  // The same answer goes to every request, so the results below differ only by the certificate and
  // the pin.
  test::TlsServer server([](const test::TlsRequest&) { return std::pair{200, std::string(R"({"status":"ok"})")}; });
  // Self-signed and not pinned: refused by the standard verification.
  auto unpinned = get_json(server.base() + "/health", std::nullopt, 5);
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error().kind, ClientErrorKind::Other) << unpinned.error().message;
  // Pinned (in upper case, as pasted): trusted although the name and chain are not.
  ASSERT_TRUE(tls_pin::save_pinned_fingerprint(server.base(), server.fingerprint()));
  auto pinned = get_json(server.base() + "/health", std::nullopt, 5);
  ASSERT_TRUE(pinned) << pinned.error().text();
  EXPECT_EQ((*pinned)["status"], "ok");
  // The server's certificate changes: every request fails, naming both fingerprints.
  const std::string old_pin = server.fingerprint();
  server.swap_certificate();
  auto changed = get_json(server.base() + "/health", std::nullopt, 5);
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().message.find("pinned cert fingerprint mismatch: expected " + old_pin + ", got " +
                                         server.fingerprint()),
            std::string::npos)
      << changed.error().message;
  EXPECT_EQ(exit_status_for(changed.error()), 1);
}

// Plays a gateway that asks for approval. The handler runs on the server's thread and uses the
// members through this, so they are declared before the server: they exist when its thread starts
// and are destroyed only after it has been joined.
class Pairing : public ::testing::Test {
 protected:
  test::IsolatedHome home;
  int polls = 0;
  // Goes into the pairing reply as the gateway's own claim about its certificate, so a test sets
  // it before it runs pair.
  std::string fingerprint_sent;
  test::TlsServer server{[this](const test::TlsRequest& r) -> std::pair<int, std::string> {
    if (r.method == "POST" && r.target == "/v1/pair/request") {
      // The body is compared as text, so the order of members and scopes counts. A scope list
      // given as "read, ,write," must arrive as just read and write, trimmed and without the empty
      // parts.
      EXPECT_EQ(r.body, R"({"client_name":"laptop","scopes":["read","write"]})");
      return {200, json{{"pairing_id", "p1"}, {"status", "pending"}, {"fingerprint", fingerprint_sent}}.dump()};
    }
    // The first poll makes the counter 1 and answers pending, the second makes it 2 and hands out
    // the token. The client therefore has to ask again to succeed.
    if (r.target == "/v1/pair/p1") return {200, ++polls < 2 ? R"({"status":"pending"})" : R"({"status":"approved","token":"tok-123"})"};
    if (r.target == "/v1/whoami") return {200, R"({"token_id":"t","scopes":["read"]})"};
    return {404, "{}"};
  }};
  // Empty both when the store cannot be loaded and when it has no entry for this server, so a
  // check for no pin does not tell the two apart.
  std::optional<std::string> stored_pin() {
    auto path = tls_pin::fingerprint_store_path();
    auto store = tls_pin::load_fingerprint_store(*path);
    if (!store || !store->servers.count(server.base())) return std::nullopt;
    return store->servers.at(server.base());
  }
};

TEST_F(Pairing, PinsTheCertificateKeepsTheKeyInAnOwnerOnlyFileAndRefusesAChangedCertificate) {
  fingerprint_sent = server.fingerprint();
  // A labelled, colon-separated, upper-case fingerprint as copied from the app.
  std::string pasted = "SHA256 Fingerprint=";
  // Puts a colon before each pair of digits except the first, giving 32 pairs.
  for (std::size_t i = 0; i < 64; i += 2) pasted += (i ? ":" : "") + server.fingerprint().substr(i, 2);
  // The label turns upper case too. It holds six characters that are hex digits themselves (A, 2,
  // 5, 6, F, E), so a parser that just collected hex digits would end up with 70 instead of 64.
  for (char& c : pasted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = corvane_pro(
      {"pair", server.base(), "--client-name", "laptop", "--scopes", "read, ,write,", "--fingerprint", pasted});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // Worked out in the test process from the same address and home that the client used, so both
  // must arrive at the same path.
  auto token_file = commands::paired_token_path(server.base());
  ASSERT_TRUE(token_file);
  EXPECT_EQ(r.out, "pairing_id: p1\nfingerprint: " + server.fingerprint() + "\nwaiting for approval in the Corvane app...\n"
                       "paired. the key for " + server.base() + " is saved in " + token_file->string() +
                       " (readable only by you)\n  use it with: corvane-pro --server " + server.base() + " --token-file " +
                       token_file->string() + " <command>\nTurn this device on in Corvane (Settings > Integrations) "
                       "before using the key.\n");
  EXPECT_EQ(r.out.find("tok-123"), std::string::npos);  // the key is never printed
  EXPECT_EQ(read_file(*token_file).value_or(""), "tok-123");
  EXPECT_EQ(mode_of(*token_file), 0600u);
  EXPECT_EQ(stored_pin(), server.fingerprint());

  // Later commands against the host use the pin and the saved key.
  auto who = corvane_pro(std::vector<std::string>{"--server", server.base(), "--token-file", token_file->string(), "whoami"});
  EXPECT_EQ(who.exit_code, 0) << who.err;
  EXPECT_EQ(who.out, "token_id: t\nscopes: read\n");
  // A regenerated certificate is refused.
  const std::string old_pin = server.fingerprint();
  server.swap_certificate();
  auto refused =
      corvane_pro(std::vector<std::string>{"--server", server.base(), "--token-file", token_file->string(), "whoami"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("pinned cert fingerprint mismatch: expected " + old_pin), std::string::npos) << refused.err;
}

TEST_F(Pairing, AWrongFingerprintIsNeverSavedAndNoneFailsTheHandshake) {
  auto wrong = corvane_pro({"pair", server.base(), "--client-name", "laptop", "--scopes", "read,write", "--fingerprint", kA});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_NE(wrong.err.find("pinned cert fingerprint mismatch: expected " + kA), std::string::npos) << wrong.err;
  EXPECT_FALSE(stored_pin());
  auto none = corvane_pro({"pair", server.base(), "--client-name", "laptop", "--scopes", "read,write"});
  EXPECT_EQ(none.exit_code, 1);
  // Covers both runs above. The server counts a handshake only when it completes, so zero means
  // the client broke off before any request could be sent.
  EXPECT_EQ(server.handshakes(), 0);
  // The first value is all hex digits but too short, the second contains a letter that is no hex
  // digit.
  for (const char* bad : {"abc", "g000000000000000000000000000000000000000000000000000000000000000"}) {
    auto r = corvane_pro({"pair", server.base(), "--fingerprint", bad});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("--fingerprint must be the certificate's SHA-256"), std::string::npos);
  }
}

TEST(PairingOverHttp, RefusedToAnotherComputerAndNeverPinnedOnLoopback) {
  test::IsolatedHome home;
  auto remote = corvane_pro({"pair", "http://192.168.1.5:8420"});
  EXPECT_EQ(remote.exit_code, 1);
  EXPECT_NE(remote.err.find("over plain http"), std::string::npos) << remote.err;

  test::ScriptedGateway gw;
  // The reply claims a fingerprint although plain HTTP has no certificate. The check that no store
  // file exists shows that this claim is not turned into a pin.
  gw.on("POST /v1/pair/request", 200, json{{"pairing_id", "p2"}, {"status", "pending"}, {"fingerprint", kA}}.dump());
  gw.on("GET /v1/pair/p2", 200, R"({"status":"approved","token":"tk"})");
  auto r = corvane_pro({"pair", gw.base(), "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto token_file = commands::paired_token_path(gw.base());
  // Searched for as a part of the output, which may hold more than this object. It names the
  // token's file, not the token.
  const json expected = {{"status", "approved"}, {"token_file", token_file->string()}};
  EXPECT_NE(r.out.find(expected.dump()), std::string::npos) << r.out;
  auto path = tls_pin::fingerprint_store_path();
  EXPECT_FALSE(fs::exists(*path)) << read_file(*path).value_or("");

  gw.on("GET /v1/pair/p2", 200, R"({"status":"denied"})");
  auto denied = corvane_pro({"pair", gw.base()});
  EXPECT_EQ(denied.exit_code, 1);
  EXPECT_NE(denied.err.find("pairing request was denied"), std::string::npos);
  // Approved, but with a token of nothing but spaces: that counts as no token, and the client must
  // report it as already collected instead of saving it.
  gw.on("GET /v1/pair/p2", 200, R"({"status":"approved","token":"   "})");
  auto collected = corvane_pro({"pair", gw.base()});
  EXPECT_EQ(collected.exit_code, 1);
  EXPECT_NE(collected.err.find("already collected"), std::string::npos);
}

}  // namespace
