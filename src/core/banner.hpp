#pragma once
// The start banner: one line describing the running build, written at the top
// of the log at start-up and of every crash file.
#include <string>
#include <string_view>

namespace corvane {

// "[APP_START] version=… git_sha=… profile=… os=linux os_version=… arch=…
// pid=… emulated=unknown", computed once per process (thread-safe).
const std::string& app_start_banner();

// One space-free, non-empty token: the pieces of `text` between runs of white
// space joined with "_"; "unknown" when nothing is left.
std::string banner_token(std::string_view text);

// The operating-system version as reported by the system (os-release
// PRETTY_NAME, else the kernel name and release); may be empty.
std::string os_version_text();

}  // namespace corvane
