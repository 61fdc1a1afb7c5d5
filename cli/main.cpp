// corvane-pro: the command-line client of a running Corvane Pro's local
// gateway, and its stdio MCP server (see cli/entry.hpp).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = corvane::cli::run_cli(args);
  std::fflush(stdout);
  std::exit(status);
}
