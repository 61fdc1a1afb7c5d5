#pragma once
// The command line of `corvane-pro` (CLI11 underneath): the global options,
// which may stand anywhere after the program name, the commands and their
// subcommands, and what a successful parse yields. Usage errors end with
// status 1 (not the parser's usual 2), help and version displays with 0.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane::cli {

// The global options.
struct Cli {
  std::optional<std::string> server;
  std::optional<std::string> token;  // retired: parsed only to refuse it
  std::optional<std::string> token_file;
  bool json = false;
  std::uint64_t timeout = 10;
  bool quiet = false;
};

// Every argument of every command, by its id; each command reads its own.
struct Args {
  // positionals
  std::string id;
  std::string operation_id;
  std::string query;
  std::string section;
  std::string host;
  // options with a default
  std::string format = "json";
  std::string client_name = "corvane-pro-cli";
  std::string scopes = "read,record,write";
  std::string name = "corvane";
  std::uint64_t wait_timeout = 300;
  // required options
  std::string title;
  std::string labels;
  std::string until;
  std::string url;
  std::string events;
  std::string meeting_id;
  // optional values
  std::optional<std::string> text;
  std::optional<std::string> file;
  std::optional<std::string> json_body;
  std::optional<std::string> model;
  std::optional<std::string> model_name;
  std::optional<std::string> template_id;
  std::optional<std::string> language;
  std::optional<std::string> provider;
  std::optional<std::string> meeting_name;
  std::optional<std::string> mic;
  std::optional<std::string> system;
  std::optional<std::string> dir;
  std::optional<std::string> fingerprint;
  std::optional<std::string> config;
  std::optional<std::string> import_title;  // `jobs import --title` (optional there)
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> speaker_count;
  // flags
  bool yes = false;
  bool delete_files = false;
  bool all = false;
  bool force = false;
  bool copy = false;
  bool read_only = false;
  bool allow_webhooks = false;
  bool record = false;
  bool write = false;
};

// A successful parse: the command path ("meetings" "list"; "mcp" alone
// means serving) with its arguments.
struct ParsedCommand {
  Cli cli;
  std::string command;
  std::string sub;  // empty for commands without subcommands
  Args args;
};

// The parse ended without a command: help, version or a usage error, with
// what to print and the exit status.
struct ParseStop {
  int status = 1;
  std::string out;  // standard output
  std::string err;  // standard error
};

std::variant<ParsedCommand, ParseStop> parse_command_line(const std::vector<std::string>& argv);

}  // namespace corvane::cli
