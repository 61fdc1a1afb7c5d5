#pragma once
// The process entry of `corvane-pro`: parse the command line, refuse the
// retired `--token`, resolve the server and the credential, run the
// credential guard (all commands but version, install-cli and pair) and
// dispatch. Returns the exit status; prints everything itself.
#include <string>
#include <vector>

namespace corvane::cli {

int run_cli(const std::vector<std::string>& argv);  // argv without the program name

}  // namespace corvane::cli
