// corvane-pro: talks to a running Corvane Pro through its local HTTP API.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "core/paths.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Corvane Pro command-line client"};
  app.set_version_flag("--version", std::string("corvane-pro ") + corvane::kVersion);
  app.require_subcommand(0);
  CLI11_PARSE(app, argc, argv);
  std::printf("%s", app.help().c_str());
  return 0;
}
