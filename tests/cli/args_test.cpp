// The command line: what parses, what is a usage error (status 1), what is
// a help or version display (status 0).
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

#include "cli/args.hpp"

namespace {

using namespace corvane::cli;

// Splits on the space character only and knows no quoting, so a test line cannot hold an argument
// that is empty or contains a space. An empty line gives no words at all, which is how the case
// without a command is made.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::string w;
  for (char c : line) {
    if (c == ' ') {
      // An empty word here means a leading or doubled space; pushing it would hand the parser an
      // argument nobody typed.
      if (!w.empty()) out.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  // The last word has no space after it to push it, so it is added here.
  if (!w.empty()) out.push_back(w);
  return out;
}

// Each line must end in a ParseStop rather than a command. The first table checks the status and
// which stream gets the text, the second the exact first line of the error, and the rest the
// version and the choices offered for a bad value.
TEST(Args, UsageErrorsHelpAndVersionEndWithTheirStatus) {
  struct Case {
    std::string line;
    int status;
    bool to_stdout;
  };
  // Near misses are refused rather than guessed at: "List" differs from "list" in case, "--lim" is
  // not taken as short for "--limit", and "-V" works at the top but not under "meetings".
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number can hold.
  for (const auto& c : std::vector<Case>{
           {"", 1, false},                     // no command: help on standard error
           {"--json", 1, false},               // a command is required
           {"--help", 0, true},
           {"--version", 0, true},
           {"-V", 0, true},
           {"meetings -V", 1, false},
           {"meetings", 1, false},
           {"meetings --json", 1, false},
           {"meetings ls", 1, false},
           {"meetings List", 1, false},
           {"meetings list --lim 5", 1, false},
           {"meetings list --limit abc", 1, false},
           {"meetings list --limit 18446744073709551616", 1, false},
           {"--timeout -5 health", 1, false},
           {"--token x --token-file f health", 1, false},
           {"summary set M --text a --file b", 1, false},
           {"summary set M", 1, false},
           {"config set S --json-body {} --file f", 1, false},
           {"recording wait --until STARTED", 1, false},
           {"recording wait", 1, false},
           {"jobs import", 1, false},
           {"summary wait M", 1, false},
           {"webhooks", 1, false},
           {"webhooks add --url U", 1, false},
           {"pair", 1, false},
           {"mcp install --read-only", 1, false},
           {"mcp doctor --write", 1, false},
           {"mcp serve", 1, false},
           {"mcp help", 0, true},
           {"meetings help", 0, true},
           {"meetings list --json --json", 1, false},
       }) {
    auto r = parse_command_line(words(c.line));
    // This has to be an ASSERT: std::get below throws when the variant holds a ParsedCommand, and
    // the message naming the line would be lost.
    ASSERT_TRUE(std::holds_alternative<ParseStop>(r)) << c.line;
    const auto& stop = std::get<ParseStop>(r);
    EXPECT_EQ(stop.status, c.status) << c.line;
    // Together with the next check this demands text on exactly one stream, so help asked for
    // never mixes with error output and an error leaves standard output empty.
    EXPECT_EQ(!stop.out.empty(), c.to_stdout) << c.line << "\nout: " << stop.out << "\nerr: " << stop.err;
    EXPECT_EQ(!stop.err.empty(), !c.to_stdout) << c.line;
  }
  // Words with no place: in the order typed; a first word where a command belongs lists the commands.
  struct Unexpected {
    std::string line;
    std::string first_line;
  };
  // An unknown first word is answered with the list of commands or subcommands. Other words
  // without a place are collected over the whole line, so "--nope health --bad" names both, in the
  // plural form, though a valid command stands between them.
  for (const auto& c : std::vector<Unexpected>{
           {"status",
            "error: 'status' is not a corvane-pro command; expected one of: health, doctor, version, whoami, search, "
            "meetings, transcript, summary, jobs, config, devices, models, recording, webhooks, install-cli, pair, mcp"},
           {"meetings show x",
            "error: 'show' is not a subcommand of 'corvane-pro meetings'; expected one of: list, get, export, rename, "
            "delete, speaker-labels"},
           {"meetings list first second", "error: unexpected arguments: first second"},
           {"recording status now", "error: unexpected argument: now"},
           // A word before the command, or between a group and its subcommand.
           {"--nope health", "error: unexpected argument: --nope"},
           {"meetings --nope list", "error: unexpected argument: --nope"},
           {"--read-only mcp", "error: unexpected argument: --read-only"},
           {"--nope health --bad", "error: unexpected arguments: --nope --bad"},
       }) {
    auto stop = std::get<ParseStop>(parse_command_line(words(c.line)));
    EXPECT_EQ(stop.status, 1) << c.line;
    // Only the first line is compared, leaving the text after it free to change. Without a line
    // break find gives npos, and substr then takes the whole message.
    EXPECT_EQ(stop.err.substr(0, stop.err.find('\n')), c.first_line) << c.line;
  }
  // The number is written out here, so a new program version needs this line changed too.
  auto version = std::get<ParseStop>(parse_command_line({"-V"}));
  EXPECT_EQ(version.out, "corvane-pro 1.11.2\n");
  auto until = std::get<ParseStop>(parse_command_line(words("recording wait --until STARTED")));
  // The search is case-sensitive: a message that merely repeats the typed STARTED does not pass,
  // it has to name the accepted lower-case value.
  EXPECT_NE(until.err.find("started"), std::string::npos) << until.err;
  EXPECT_NE(until.err.find("stopped"), std::string::npos) << until.err;
}

// The `help` word shows the help of the command it stands under, or at the
// top that of the command named after it: the same text as --help there.
TEST(Args, HelpSubcommandsShowTheHelpOfTheirCommand) {
  // Checks the status on the way, so both sides of a comparison must be real help displays and not
  // two equal error texts with an empty output.
  auto out_of = [](const std::string& line) {
    auto stop = std::get<ParseStop>(parse_command_line(words(line)));
    EXPECT_EQ(stop.status, 0) << line << "\n" << stop.err;
    return stop.out;
  };
  for (const auto& [line, same_as] : std::vector<std::pair<std::string, std::string>>{
           {"help", "--help"},
           {"help meetings", "meetings --help"},
           {"help meetings list", "meetings list --help"},
           {"meetings help", "meetings --help"},
           {"jobs help", "jobs --help"},
           {"mcp help", "mcp --help"},
           {"help mcp install", "mcp install --help"},
       }) {
    EXPECT_EQ(out_of(line), out_of(same_as)) << line;
  }
}

// For lines that must parse. ADD_FAILURE is used because an ASSERT needs a function returning
// void; after a failure the caller gets a default ParsedCommand and its own checks go on against
// that.
ParsedCommand parsed(const std::string& line) {
  auto r = parse_command_line(words(line));
  if (auto* stop = std::get_if<ParseStop>(&r)) ADD_FAILURE() << line << ": " << stop->err << stop->out;
  return std::holds_alternative<ParsedCommand>(r) ? std::get<ParsedCommand>(r) : ParsedCommand{};
}

// Every command and every option of help carries its text, values from a
// set list their choices, and the texts are the command line's own.
TEST(Args, HelpCarriesEveryCommandAndOptionText) {
  // The empty entry stands for the program itself: it becomes " --help", and words() drops the
  // leading space. A new command is covered only once it is added to this list.
  const std::vector<std::string> commands = {
      "", "health", "doctor", "version", "whoami", "search", "meetings", "meetings list", "meetings get",
      "meetings export", "meetings rename", "meetings delete", "meetings speaker-labels", "transcript",
      "transcript get", "summary", "summary get", "summary set", "summary wait", "summary regenerate", "jobs",
      "jobs list", "jobs get", "jobs wait", "jobs diarization", "jobs cancel", "jobs pause", "jobs resume",
      "jobs retry", "jobs import", "config", "config get", "config set", "devices", "devices list", "models",
      "models list", "recording", "recording start", "recording stop", "recording pause", "recording resume",
      "recording status", "recording wait", "webhooks", "webhooks add", "webhooks list", "webhooks get",
      "webhooks remove", "webhooks deliveries", "webhooks test", "install-cli", "pair", "mcp", "mcp install",
      "mcp doctor"};
  for (const auto& command : commands) {
    auto stop = parse_command_line(words(command + " --help"));
    ASSERT_TRUE(std::holds_alternative<ParseStop>(stop)) << command;
    const std::string help = std::get<ParseStop>(stop).out;
    // An option line either carries its text or is followed by it.
    std::istringstream lines(help);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    for (std::size_t i = 0; i < all.size(); ++i) {
      const std::string& line = all[i];
      // Lines of interest start with two spaces and then either a dash (an option) or a capital
      // letter (a positional argument such as an id). The size check comes before line[2] is read.
      if (line.rfind("  -", 0) != 0 && !(line.size() > 2 && line.rfind("  ", 0) == 0 && std::isupper(line[2]))) continue;
      // Help texts begin at column 30. A name too long for the space before it has its text on the
      // next line, which must then open with 30 blanks.
      const bool text_here = line.size() > 30 && line.find_first_not_of(' ', 30) != std::string::npos;
      const bool text_below = i + 1 < all.size() && all[i + 1].rfind(std::string(30, ' '), 0) == 0;
      EXPECT_TRUE(text_here || text_below) << command << ": " << line;
    }
  }
  // The help of a command, its blanks and line breaks run together.
  auto help_of = [](const std::string& command) {
    const std::string help = std::get<ParseStop>(parse_command_line(words(command + " --help"))).out;
    std::string flat;
    for (char c : help) {
      const bool blank = c == ' ' || c == '\n';
      // A blank is added only after a non-blank, so a text wrapped as "Request timeout", a line
      // break, an indent and "in seconds" is found as one sentence. Blanks at the very start are
      // dropped.
      if (!(blank && (flat.empty() || flat.back() == ' '))) flat += blank ? ' ' : c;
    }
    return flat;
  };
  // Texts are looked up in the flattened help, so they must be written with single spaces and no
  // line breaks. An empty command means the top-level help.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"", "Thin CLI client for the Corvane Pro local Gateway"},
      {"", "Gateway server URL (overrides CORVANE_PRO_SERVER and the default)"},
      {"", "RETIRED (T37): no longer accepted."},
      {"", "Read the Bearer token from a file (recommended over --token: never touches argv). Overrides "
           "CORVANE_PRO_TOKEN and the loopback token file"},
      {"", "Print raw JSON instead of human-readable output"},
      {"", "Request timeout in seconds"},
      {"", "Suppress non-essential output"},
      {"", "Full-text search across transcripts (GET /v1/search)"},
      {"", "Offline self-diagnostic of the CLI's own environment"},
      {"meetings list", "Request timeout in seconds"},  // the global options under every command
      {"meetings", "Meeting metadata and export (GET /v1/meetings...)"},
      {"meetings", "GET /v1/meetings/{id}/export?format="},
      {"meetings speaker-labels", "JSON object string, e.g. '{\"Speaker 1\":\"Alice\"}'"},
      {"summary", "GET /v1/meetings/{id}/summary/operations/{operation_id}/wait (SSE): block until the named "
                  "regeneration reaches a terminal state"},
      {"jobs", "POST /v1/jobs/import: upload a local audio file for transcription."},
      {"recording", "GET /v1/recording - the current recording state (Read, not Record)"},
      {"webhooks", "GET /v1/webhooks/{id} - one subscription including its approval state (pending/allowed/denied). "
                   "Only `allowed` delivers"},
      {"webhooks add", "Comma-separated event names, e.g. meeting.created,summary.completed"},
      {"webhooks list", "Every owner's subscriptions, not just yours."},
      {"pair", "Pair with a remote Gateway over LAN/TLS (T-11 + T-17)"},
      {"pair", "Gateway base URL to pair with, e.g. https://192.168.1.5:8421"},
      {"pair", "Name shown to the user approving this request in-app"},
      {"pair", "Comma-separated scopes to request (read, record, write)"},
      {"pair", "Pre-pin the server's cert SHA-256 fingerprint (from an out-of-band channel)"},
      {"mcp", "(serve) Allow the create_webhook tool."},
  };
  for (const auto& [command, text] : texts)
    EXPECT_NE(help_of(command).find(text), std::string::npos) << command << ": " << text << "\n" << help_of(command);
  // Choices are listed where a value is one of a set.
  EXPECT_NE(help_of("recording wait").find("started or stopped"), std::string::npos);
  // The choices are matched as the help words them, so a changed order or joining word fails here
  // as well.
  EXPECT_NE(help_of("meetings export").find("json, md (Markdown) or txt"), std::string::npos);
  EXPECT_NE(help_of("config get").find("vad, diarization, speaker-identification"), std::string::npos);
  EXPECT_NE(help_of("jobs import").find("localWhisper, parakeet, groq, openai or openai-compatible"), std::string::npos);
  // What mcp install and install-cli really do: they say so rather than what they do not do.
  EXPECT_NE(help_of("mcp install").find("writes nothing"), std::string::npos);
  EXPECT_NE(help_of("install-cli").find("always copied"), std::string::npos);
  // Where commands are listed, the help says which the built-in key cannot run and how to make a key.
  for (const char* words : {"built-in key, used when no other is given, only reads", "recording start, stop, pause and resume (record)",
                            "Settings > Integrations > New app key", "--token-file FILE"})
    EXPECT_NE(help_of("").find(words), std::string::npos) << words << "\n" << help_of("");
  EXPECT_NE(help_of("recording").find("start, stop, pause and resume need a key with the record permission: the "
                                      "program's built-in key only reads"),
            std::string::npos)
      << help_of("recording");
  EXPECT_NE(help_of("meetings").find("delete one with the delete permission"), std::string::npos);
}

// Global options are tried after the subcommand, between group and subcommand, and before the
// command. The remaining checks fix the defaults that a user gets by leaving an option out.
TEST(Args, GlobalOptionsAnywhereDefaultsAndValues) {
  auto health = parsed("health");
  EXPECT_EQ(health.command, "health");
  EXPECT_EQ(health.cli.timeout, 10u);
  // Joined with ||, so a single one of these being set fails the check.
  EXPECT_FALSE(health.cli.json || health.cli.quiet || health.cli.server || health.cli.token || health.cli.token_file);

  auto list = parsed("meetings list --json --timeout 30");
  EXPECT_EQ(list.sub, "list");
  EXPECT_TRUE(list.cli.json);
  EXPECT_EQ(list.cli.timeout, 30u);
  EXPECT_FALSE(list.args.limit);

  // A leading plus sign is accepted as part of the number.
  EXPECT_EQ(parsed("meetings --quiet list --limit +5").args.limit, 5u);
  // Zero is a value like others here, not a usage error.
  EXPECT_EQ(parsed("meetings list --limit 0").args.limit, 0u);
  // Alone the option parses; combined with --token-file it is a usage error in the table of the
  // first test.
  EXPECT_TRUE(parsed("--token x health").cli.token);

  auto del = parsed("meetings delete M");
  EXPECT_EQ(del.args.id, "M");
  // Neither flag may be on by default: both have to be typed.
  EXPECT_FALSE(del.args.yes || del.args.delete_files);

  auto wait = parsed("recording wait --until stopped");
  EXPECT_EQ(wait.args.until, "stopped");
  // The wait has its own limit of 300, separate from the request timeout, which defaults to 10.
  EXPECT_EQ(wait.args.wait_timeout, 300u);
  // An explicit 0 must survive and not be replaced by the default.
  EXPECT_EQ(parsed("summary wait M OP --wait-timeout 0").args.wait_timeout, 0u);
  EXPECT_EQ(parsed("meetings export M").args.format, "json");

  auto imp = parsed("jobs import --file a.wav");
  EXPECT_EQ(imp.args.file, "a.wav");
  EXPECT_FALSE(imp.args.import_title || imp.args.language || imp.args.model || imp.args.provider);

  EXPECT_FALSE(parsed("webhooks list").args.all);
  EXPECT_FALSE(parsed("webhooks remove W").args.yes);
  auto install = parsed("install-cli");
  EXPECT_FALSE(install.args.dir || install.args.force || install.args.copy);
  auto pair = parsed("pair https://h:8421");
  // The address is a positional word and is kept as typed, scheme and port included.
  EXPECT_EQ(pair.args.host, "https://h:8421");
  EXPECT_EQ(pair.args.client_name, "corvane-pro-cli");
  EXPECT_EQ(pair.args.scopes, "read,record,write");
  EXPECT_FALSE(pair.args.fingerprint);

  // Unlike "meetings", a bare "mcp" is complete and leaves the subcommand empty; "mcp serve" is
  // refused in the first test.
  auto serve = parsed("mcp");
  EXPECT_EQ(serve.command, "mcp");
  EXPECT_EQ(serve.sub, "");
  EXPECT_FALSE(serve.args.read_only || serve.args.allow_webhooks);
  auto both = parsed("mcp --allow-webhooks --read-only");
  EXPECT_TRUE(both.args.read_only && both.args.allow_webhooks);
  // The place of --read-only matters: before "install" it belongs to "mcp" and is kept, while "mcp
  // install --read-only" is a usage error.
  auto mcp_install = parsed("mcp --read-only install --write --record");
  EXPECT_EQ(mcp_install.sub, "install");
  EXPECT_TRUE(mcp_install.args.read_only && mcp_install.args.write && mcp_install.args.record);
  EXPECT_EQ(parsed("mcp install").args.name, "corvane");
  EXPECT_TRUE(parsed("mcp --json").cli.json);
}

}  // namespace
