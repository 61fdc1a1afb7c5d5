/*
 * Builds the one-line description of the running process from build-time macros, the system's
 * release information and the process id. Free-form values pass through banner_token, so none of
 * them can add a space or leave a field empty, and the line can be split at its spaces.
 */
#include "core/banner.hpp"

#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>


#include "core/input_file.hpp"
#include "core/paths.hpp"
#include "core/unicode_text.hpp"

#ifndef CORVANE_GIT_SHA
#define CORVANE_GIT_SHA "000000000000"
#endif

namespace corvane {
namespace {

std::string os_release_pretty_name(const char* path) {
  InputFile in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string v = line.substr(12);
    // The length test keeps a lone quote from matching itself as both ends: `"Linux 1"` becomes
    // `Linux 1`, a single `"` stays.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    return v;
  }
  return {};
}

const char* build_profile() {
#ifdef NDEBUG
  return "release";
#else
  return "debug";
#endif
}

const char* arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  // Shown as "unknown" once banner_token has seen it.
  return "";
#endif
}

}  // namespace

std::string banner_token(std::string_view text) {
  std::string t = text::join_words(text, "_");
  return t.empty() ? std::string("unknown") : t;
}

std::string os_version_text() {
  std::string v = os_release_pretty_name("/etc/os-release");
  if (v.empty()) v = os_release_pretty_name("/usr/lib/os-release");
  if (!v.empty()) return v;
  utsname u{};
  if (::uname(&u) == 0) return std::string(u.sysname) + " " + u.release;
  return {};
}

const std::string& app_start_banner() {
  // Built on the first call, so the pid stays that of the process which made it, even in a later
  // forked child.
  static const std::string banner =
      fmt::format("[APP_START] version={} git_sha={} profile={} os={} os_version={} arch={} pid={} emulated={}",
                  banner_token(kVersion), banner_token(CORVANE_GIT_SHA), build_profile(), banner_token("linux"),
                  banner_token(os_version_text()), banner_token(arch_name()), static_cast<long>(::getpid()),
                  "unknown");
  return banner;
}

}  // namespace corvane
