// Client catalogue, configuration files and client programs, in a private
// home folder: the entry written into a JSON file (merged, never clobbering
// the user's other entries), removed again, found by detection, and the
// clients' own programs run with their argument lists.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/atomic_file.hpp"
#include "gateway/analytics.hpp"
#include "integrations/mcp_clients/clients.hpp"
#include "integrations/mcp_clients/detection.hpp"
#include "integrations/mcp_clients/entry.hpp"
#include "support/test_support.hpp"

namespace {

using namespace corvane;
using namespace corvane::integrations::mcp_clients;
using nlohmann::json;
namespace fs = std::filesystem;

// Binary mode and no added newline keep the bytes exactly as given, which the byte-order-mark and
// not-written checks rely on. The stream is a temporary, so the file is flushed and closed when
// the statement ends.
void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// The marker keeps an unreadable file apart from an empty one, and it is not valid JSON, so
// json::parse on it throws instead of passing quietly.
std::string text(const fs::path& p) { return read_file(p).value_or("<missing>"); }

// A script standing in for a client's program: it appends its arguments to
// `log` and exits with `code`, writing `err` to standard error.
void fake_program(const fs::path& path, const fs::path& log, int code, const std::string& err = "") {
  // "$*" joins the arguments with spaces and >> appends, so the log holds one line per call in
  // call order. An empty err leaves the echo out altogether, because echo '' would still send a
  // newline to standard error. The paths and texts are put inside single quotes, so they must not
  // contain one.
  write(path, "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\n" + (err.empty() ? "" : "echo '" + err + "' >&2\n") +
                  "exit " + std::to_string(code) + "\n");
  fs::permissions(path, fs::perms::owner_all);
}

TEST(McpCatalogue, IdsLocationsAndProgramLookup) {
  for (const char* good : {"claude-desktop", "claude-code", "codex", "cursor", "windsurf", "vs-code"})
    EXPECT_EQ(client_id_text(*parse_mcp_client(good)), good);
  // The match is exact: a shortened name, a capital, a leading space and the empty string are all
  // refused.
  for (const char* bad : {"claude", "Cursor", " cursor", ""}) EXPECT_FALSE(parse_mcp_client(bad)) << bad;
  EXPECT_EQ(mcp_client_name(McpClientId::Cursor), "mcp:cursor");

  test::IsolatedHome home;
  // XDG_CONFIG_HOME is read after the private home is set up, since building a path from a null
  // getenv result is undefined.
  const fs::path config = fs::path(std::getenv("XDG_CONFIG_HOME"));
  EXPECT_EQ(*mcp_client_config_path(McpClientId::ClaudeDesktop), config / "Claude" / "claude_desktop_config.json");
  EXPECT_EQ(*mcp_client_config_path(McpClientId::Cursor), home.home() / ".cursor" / "mcp.json");
  EXPECT_EQ(*mcp_client_config_path(McpClientId::Windsurf), home.home() / ".codeium" / "windsurf" / "mcp_config.json");
  EXPECT_EQ(*mcp_client_config_path(McpClientId::VsCode), config / "Code" / "User" / "mcp.json");
  // Clients whose entry is handled by their own program have no JSON path to offer, so the call is
  // an error with a fixed text and not an empty path.
  EXPECT_EQ(mcp_client_config_path(McpClientId::Codex).error().message, "this client is managed via its own CLI, not a JSON file");
  // VS Code keeps its servers under "servers", unlike the "mcpServers" key the other JSON files in
  // these tests use; an entry under the wrong key would be valid JSON in the wrong place.
  EXPECT_EQ(std::get<JsonFileTarget>(*resolve_mcp_client_target(McpClientId::VsCode)).key, "servers");
  EXPECT_EQ(std::get<CliTarget>(*resolve_mcp_client_target(McpClientId::ClaudeCode)).extra_args,
            (std::vector<std::string>{"-s", "user"}));

  // PATH folders first, then ~/.local/bin; a file that cannot run does not count.
  const auto a = home.home() / "a", b = home.home() / "b";
  // This file comes first on PATH but has no execute bit, so the lookup has to pass over it and
  // take the one in b.
  write(a / "claude", "not executable");
  fake_program(b / "claude", home.home() / "log", 0);
  fake_program(home.home() / ".local" / "bin" / "codex", home.home() / "log", 0);
  // "::relative" adds an empty and a relative folder to PATH, two forms that a shell would resolve
  // against the working directory; the lookups below still give just the absolute hits.
  test::ScopedEnv path("PATH", a.string() + ":" + b.string() + "::relative");
  EXPECT_EQ(find_cli_executable("claude"), b / "claude");
  // codex is in none of the PATH folders, so this hit comes from the fallback to ~/.local/bin.
  EXPECT_EQ(find_cli_executable("codex"), home.home() / ".local" / "bin" / "codex");
  EXPECT_FALSE(find_cli_executable("cursor"));
}

TEST(McpEntry, WrittenIntoAJsonFileMergedAndRemoved) {
  test::IsolatedHome home;
  const auto cursor = home.home() / ".cursor" / "mcp.json";
  JsonFileTarget target{cursor, "mcpServers"};
  auto nothing = [](std::string_view) { return std::optional<fs::path>{}; };
  auto never = [](const fs::path&, const std::vector<std::string>&) { return Status(Error::failed("ran")); };
  // A missing file: the folder and a file holding only the entry.
  ASSERT_TRUE(install_mcp_entry(target, "/opt/c/corvane-pro", "/t/cursor", 8420, nothing, never));
  // The exact bytes are compared: two-space indent, members sorted by key (args before command),
  // the port inside the server address, and no newline at the end.
  EXPECT_EQ(text(cursor),
            "{\n  \"mcpServers\": {\n    \"corvane\": {\n      \"args\": [\n        \"mcp\",\n        \"--server\",\n"
            "        \"http://127.0.0.1:8420\",\n        \"--token-file\",\n        \"/t/cursor\"\n      ],\n"
            "      \"command\": \"/opt/c/corvane-pro\"\n    }\n  }\n}");
  // The user's other servers and settings stay (re-ordered by key); an old entry is replaced whole.
  write(cursor, "\xEF\xBB\xBF{\"zeta\":1,\"mcpServers\":{\"other\":{\"command\":\"x\"},\"corvane\":{\"command\":\"old\",\"env\":{}}},\"alpha\":[true]}");
  ASSERT_TRUE(install_mcp_entry(target, "/c", "/t", 8425, nothing, never));
  auto merged = json::parse(text(cursor));
  EXPECT_EQ(merged["zeta"], 1);
  EXPECT_EQ(merged["alpha"], json::array({true}));
  EXPECT_EQ(merged["mcpServers"]["other"], json::parse(R"({"command":"x"})"));
  // Comparing with a fresh mcp_entry shows that the old entry was replaced and not merged: a
  // leftover env member would make the two unequal.
  EXPECT_EQ(merged["mcpServers"]["corvane"], mcp_entry("/c", "/t", 8425));
  // rfind with position 0 tests for a prefix. alpha was last in the input and now comes first, so
  // the members were sorted.
  EXPECT_EQ(text(cursor).rfind("{\n  \"alpha\"", 0), 0u);
  EXPECT_NE(text(cursor).back(), '\n');
  EXPECT_TRUE(mcp_entry_status_in_json(merged, "mcpServers").present);
  EXPECT_EQ(mcp_entry_status_in_json(merged, "mcpServers").token_file, "/t");

  struct Bad {
    std::string content;
    std::string error;
  };
  // Three refusals: valid JSON whose root is not an object, a servers member of the wrong type,
  // and text that does not parse. A comment counts as a syntax error, since rewriting the file
  // would lose it.
  for (const auto& c : std::vector<Bad>{{"null", "config root is not a JSON object"},
                                        {"{\"mcpServers\":[]}", "mcpServers is not a JSON object"},
                                        {"{ // comment\n}", cursor.string() + " is not valid JSON: "}}) {
    write(cursor, c.content);
    auto r = install_mcp_entry(target, "/c", "/t", 8420, nothing, never);
    ASSERT_FALSE(r) << c.content;
    // Just the start is compared, because the third message goes on with the parser's own detail.
    EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error);
    EXPECT_EQ(text(cursor), c.content);  // not written
  }
  // Blank space or a lone byte-order mark counts as an empty configuration, not as broken JSON, so
  // the install goes through.
  for (const char* empty : {"  \n", "\xEF\xBB\xBF"}) {
    write(cursor, empty);
    ASSERT_TRUE(install_mcp_entry(target, "/c", "/t", 8420, nothing, never));
  }
  // A folder in the file's place is a file that cannot be read, not an empty one.
  fs::remove(cursor);
  fs::create_directories(cursor);
  // The braced list is evaluated left to right, so the removal runs against the same folder after
  // the refused install. Both must report the read error; taking the folder for an absent file
  // would let the removal succeed.
  for (auto r : {install_mcp_entry(target, "/c", "/t", 8420, nothing, never),
                 remove_mcp_entry(target, std::nullopt, McpClientId::Cursor, nothing, never)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "cannot read " + cursor.string() + ": Is a directory");
  }
  EXPECT_TRUE(fs::is_directory(cursor));
  // fs::remove takes away an empty folder but throws on one with content, so this also fails if
  // either call left something inside.
  fs::remove(cursor);

  // Removal keeps the rest; a missing file stays missing.
  write(cursor, R"({"mcpServers":{"corvane":{},"other":{}},"x":1})");
  ASSERT_TRUE(remove_mcp_entry(target, std::nullopt, McpClientId::Cursor, nothing, never));
  EXPECT_EQ(json::parse(text(cursor)), json::parse(R"({"mcpServers":{"other":{}},"x":1})"));
  // Nothing exists at this path, not even its folders. Removal counts as done and must not create
  // a file just to hold an empty object.
  const auto absent = home.home() / ".codeium" / "windsurf" / "mcp_config.json";
  ASSERT_TRUE(remove_mcp_entry(JsonFileTarget{absent, "mcpServers"}, std::nullopt, McpClientId::Windsurf, nothing, never));
  EXPECT_FALSE(fs::exists(absent));
}

TEST(McpEntry, FoldersItCreatesAreOwnerOnlyWhateverTheUmask) {
  test::IsolatedHome home;
  const auto claude = home.home() / ".config" / "Claude" / "claude_desktop_config.json";
  auto nothing = [](std::string_view) { return std::optional<fs::path>{}; };
  auto never = [](const fs::path&, const std::vector<std::string>&) { return Status(Error::failed("ran")); };
  // A umask that takes nothing away: the folders are still never opened to others.
  const mode_t before = ::umask(0);
  const auto installed = install_mcp_entry(JsonFileTarget{claude, "mcpServers"}, "/c", "/t", 8420, nothing, never);
  ::umask(before);
  ASSERT_TRUE(installed) << installed.error().message;
  // Both levels are checked, since creating a path can give the last folder the wanted mode and
  // leave the ones above it with the default.
  for (const auto& folder : {home.home() / ".config", claude.parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  struct stat file {};
  ASSERT_EQ(::stat(claude.c_str(), &file), 0);
  // With umask 0 a plainly created file would get 0666, so 0600 shows that the mode is set on
  // purpose.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
}

TEST(McpEntry, ALinkedConfigStaysALinkResolvedAgainstItsOwnFolder) {
  test::IsolatedHome home;
  const auto real = home.home() / "dotfiles" / "cursor.json";
  write(real, R"({"mine":true})");
  fs::create_directories(home.home() / ".cursor");
  const auto link = home.home() / ".cursor" / "mcp.json";
  // The target is relative to the folder holding the link: .cursor/../dotfiles/cursor.json is the
  // real file made above.
  fs::create_symlink("../dotfiles/cursor.json", link);
  // The working directory is elsewhere: the relative target is the link folder's.
  test::TempDir elsewhere;
  const auto old = fs::current_path();
  // The working directory is shared by the whole process too, so it is put back before the
  // assertions, and before the temporary folder it points to is removed.
  fs::current_path(elsewhere.path());
  auto r = install_mcp_entry(JsonFileTarget{link, "mcpServers"}, "/c", "/t", 8420,
                             [](std::string_view) { return std::optional<fs::path>{}; },
                             [](const fs::path&, const std::vector<std::string>&) { return ok_status(); });
  fs::current_path(old);
  ASSERT_TRUE(r) << r.error().message;
  // Renaming a new file over the link itself would turn it into a plain file and cut it off from
  // the user's dotfiles; the write has to land on the link's target.
  EXPECT_TRUE(fs::is_symlink(link));
  // This is where "../dotfiles" would lead if it were resolved against the working directory.
  EXPECT_FALSE(fs::exists(elsewhere.path() / ".." / "dotfiles"));
  auto content = json::parse(text(real));
  EXPECT_EQ(content["mine"], true);
  EXPECT_TRUE(content["mcpServers"].contains("corvane"));
}

TEST(McpEntry, AClientsOwnChangeDuringTheUpdateIsKept) {
  test::IsolatedHome home;
  const auto file = home.home() / ".cursor" / "mcp.json";
  write(file, R"({"mcpServers":{}})");
  int calls = 0;
  // update_client_config reads the file, lets the callback edit the parsed content, and starts
  // over when the file has changed in the meantime. The callback can therefore run more than once
  // and must work from the config it is handed.
  auto r = update_client_config(file, [&](nlohmann::ordered_json& config) -> Status {
    // The client rewrites its file after our read, once.
    if (++calls == 1) write(file, R"({"mcpServers":{"theirs":{"command":"t"}},"theme":"dark"})");
    // On the first call the edit is based on the content from before the client's write, so saving
    // it would lose "theirs" and "theme". The second call gets the new content and adds the entry
    // to that.
    return upsert_mcp_server_entry(config, "mcpServers", "/c", "/t", 8420);
  });
  ASSERT_TRUE(r) << r.error().message;
  // One changed read and one quiet one make two calls; a third would mean the loop repeats without
  // need.
  EXPECT_EQ(calls, 2);
  auto content = json::parse(text(file));
  EXPECT_EQ(content["theme"], "dark");
  EXPECT_TRUE(content["mcpServers"].contains("theirs"));
  EXPECT_TRUE(content["mcpServers"].contains("corvane"));
}

TEST(McpEntry, ClientProgramsAreRunWithTheirArgumentLists) {
  test::IsolatedHome home;
  const auto log = home.home() / "calls.log";
  const auto claude = home.home() / "bin" / "claude";
  // Just the name "claude" is known here, so the codex case below fails in the lookup, whatever is
  // installed on the machine.
  auto lookup = [&](std::string_view name) { return name == "claude" ? std::optional<fs::path>(claude) : std::nullopt; };
  const CliTarget target{"claude", {"-s", "user"}};
  fake_program(claude, log, 0);
  ASSERT_TRUE(install_mcp_entry(target, "/opt/corvane-pro", "/t/claude-code", 8420, lookup, run_cli_command));
  // The target's extra arguments go before the "--"; what follows it is the command to register,
  // so its --server and --token-file are not taken for options of the client's program.
  EXPECT_EQ(text(log), "mcp add corvane -s user -- /opt/corvane-pro mcp --server http://127.0.0.1:8420 --token-file /t/claude-code\n");
  // A failing add: remove, then add again.
  fs::remove(log);
  fake_program(claude, log, 1, "already exists");
  // The script fails every time, so the log shows the full sequence of add, remove and second add.
  // The error is the script's standard error without its trailing newline.
  auto failed = install_mcp_entry(target, "/c", "/t", 8420, lookup, run_cli_command);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "already exists");
  EXPECT_EQ(text(log), "mcp add corvane -s user -- /c mcp --server http://127.0.0.1:8420 --token-file /t\n"
                       "mcp remove corvane -s user\n"
                       "mcp add corvane -s user -- /c mcp --server http://127.0.0.1:8420 --token-file /t\n");
  fake_program(claude, log, 3);
  // Exit code 3 with nothing on standard error is still a failure, so callers must test the result
  // and not the message, which is empty.
  EXPECT_EQ(run_cli_command(claude, {}).error().message, "");
  // The lookup fails before the runner is reached, and the error names the program that is
  // missing.
  EXPECT_EQ(install_mcp_entry(CliTarget{"codex", {}}, "/c", "/t", 8420, lookup, run_cli_command).error().message,
            "cannot find the codex CLI");
  // Removal: the own file says the entry is absent, so nothing runs.
  fs::remove(log);
  write(home.home() / ".claude.json", R"({"mcpServers":{}})");
  ASSERT_TRUE(remove_mcp_entry(target, home.home() / ".claude.json", McpClientId::ClaudeCode, lookup, run_cli_command));
  EXPECT_FALSE(fs::exists(log));
  write(home.home() / ".claude.json", R"({"mcpServers":{"corvane":{}}})");
  // The script from the exit-code check above still ends with 3; it is replaced so that the
  // removal can succeed.
  fake_program(claude, log, 0);
  ASSERT_TRUE(remove_mcp_entry(target, home.home() / ".claude.json", McpClientId::ClaudeCode, lookup, run_cli_command));
  EXPECT_EQ(text(log), "mcp remove corvane -s user\n");
  // An own file that cannot be read says nothing: the remove runs.
  fs::remove(home.home() / ".claude.json");
  fs::create_directories(home.home() / ".claude.json");
  ASSERT_TRUE(remove_mcp_entry(target, home.home() / ".claude.json", McpClientId::ClaudeCode, lookup, run_cli_command));
  // The log was not cleared after the previous removal, so two equal lines mean that this call ran
  // the program once.
  EXPECT_EQ(text(log), "mcp remove corvane -s user\nmcp remove corvane -s user\n");
  // Codex presence is a trimmed header line.
  EXPECT_TRUE(mcp_entry_present_in_text("x\n  [mcp_servers.corvane]\r\n", McpClientId::Codex));
  // The whole trimmed line must equal the header. Spaces and the carriage return above are cut
  // off, while a trailing comment makes the line differ.
  EXPECT_FALSE(mcp_entry_present_in_text("[mcp_servers.corvane] # c\n", McpClientId::Codex));
}

TEST(McpDetection, RecordsPerClient) {
  test::IsolatedHome home;
  // PATH names a folder in the private home that does not exist, so client programs on the machine
  // running the test cannot turn up in the records.
  test::ScopedEnv path("PATH", (home.home() / "bin").string());
  fs::create_directories(home.home() / ".cursor");  // installed, no file yet
  write(home.home() / ".codeium" / "windsurf" / "mcp_config.json",
        R"({"mcpServers":{"corvane":{"args":["mcp","--token-file","/tok/windsurf"],"command":"c"}}})");
  // Broken JSON still shows that the client is there. Its record says installed, but without an
  // entry and not supported.
  write(fs::path(std::getenv("XDG_CONFIG_HOME")) / "Code" / "User" / "mcp.json", "{not json");
  write(home.home() / ".codex" / "config.toml", "[mcp_servers.corvane]\ncommand = \"c\"\n");
  auto records = detect_mcp_clients({kAllClients.begin(), kAllClients.end()}, home.app_data());
  ASSERT_EQ(records.size(), 6u);
  struct Expect {
    const char* id;
    bool installed, entry, supported;
    std::optional<std::string> token;
  };
  // The rows follow the order of kAllClients and are compared by index. A JSON client without a
  // file counts as supported, as claude-desktop and cursor show, while codex reports its entry but
  // no token file, since its configuration is not JSON.
  const std::vector<Expect> expected{{"claude-desktop", false, false, true, std::nullopt},
                                     {"claude-code", false, false, false, std::nullopt},
                                     {"codex", true, true, false, std::nullopt},
                                     {"cursor", true, false, true, std::nullopt},
                                     {"windsurf", true, true, true, "/tok/windsurf"},
                                     {"vs-code", true, false, false, std::nullopt}};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(records[i].id, expected[i].id);
    EXPECT_EQ(records[i].installed, expected[i].installed) << expected[i].id;
    EXPECT_EQ(records[i].entry_present, expected[i].entry) << expected[i].id;
    EXPECT_EQ(records[i].supported, expected[i].supported) << expected[i].id;
    EXPECT_EQ(records[i].token_file, expected[i].token) << expected[i].id;
  }
  EXPECT_EQ(records[4].name, "Windsurf");
}

TEST(McpVersion, ClientVersionCore) {
  using T = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;
  struct Case {
    const char* text;
    std::optional<T> v;
  };
  // Missing parts count as zero, so "2" gives 2.0.0, and a suffix from - or + on is cut off. Each
  // part must fit 32 bits: 4294967295 passes and 4294967296 is refused. An empty part among those
  // read refuses the text, as in "1..2" or "1.2.", but "1.2.3." passes because reading stops after
  // the third part. A leading sign or v and a trailing space are refused.
  for (const auto& c : std::vector<Case>{{"1.11.2", T{1, 11, 2}},  {"2", T{2, 0, 0}},          {"1.2", T{1, 2, 0}},
                                         {"1.2.3.4", T{1, 2, 3}},  {"1.2.3.x", T{1, 2, 3}},    {"1.2.3-beta", T{1, 2, 3}},
                                         {"1.2.3+b", T{1, 2, 3}},  {"01.02.03", T{1, 2, 3}},   {"4294967295", T{4294967295u, 0, 0}},
                                         {"4294967296", {}},       {"1..2", {}},               {"1.2.", {}},
                                         {"1.", {}},               {".1", {}},                 {"1.x.3", {}},
                                         {"v1.2", {}},             {"+1.2.3", {}},             {"-1", {}},
                                         {"1.2.3 ", {}},           {"", {}},                   {"1.2.3-ü", T{1, 2, 3}},
                                         {"10000000.20000000.3", T{10000000, 20000000, 3}},
                                         {"12345678.12345678.12345678.9", T{12345678, 12345678, 12345678}},
                                         // only three parts are read; leading zeros do not count against the bound
                                         {"1.2.3.", T{1, 2, 3}},   {"000000000004294967295.0.0", T{4294967295u, 0, 0}},
                                         {"0000000000001", T{1, 0, 0}}})
    EXPECT_EQ(gateway::client_version_core(c.text), c.v) << c.text;
}

}  // namespace
