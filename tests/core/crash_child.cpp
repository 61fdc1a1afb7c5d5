// Helper program for the crash-evidence tests: starts like the desktop
// program (process entry, log file, session marker), then ends as asked.
//
//   crash_child clean [--recording]   mark a clean end and exit 0
//   crash_child hang [--recording]    print "ready" and wait to be killed
//   crash_child abort|segv|throw      die of abort(), a null write or an uncaught exception
//   crash_child thread-segv           a null write on a thread named "corvane-worker"
//   crash_child throw-reinstalled     as "throw", after a second process entry
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/crash_evidence.hpp"
#include "core/logging_setup.hpp"
#include "core/paths.hpp"

namespace {

volatile std::uintptr_t g_null_address = 0;  // volatile: the compiler cannot see the null

// Not instrumented: the write must reach the hardware fault even in a sanitizer build.
[[gnu::noinline, gnu::no_sanitize("undefined")]] void null_write() { *reinterpret_cast<volatile int*>(g_null_address) = 42; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);  // no core files from the deliberate crashes
  const std::string action = argv[1];
  const bool recording = argc > 2 && std::strcmp(argv[2], "--recording") == 0;

  const auto dir = corvane::app_data_dir();
  corvane::crash::process_entry(dir);
  if (!dir) return 3;
  if (auto logging = corvane::log::init_file_logging(*dir); !logging) {
    std::fprintf(stderr, "no logging: %s\n", logging.error().message.c_str());
    return 3;
  }
  corvane::crash::start_session_marker(dir);
  if (recording) corvane::crash::set_session_recording(true);

  if (action == "clean") {
    corvane::crash::mark_session_clean_end();
    corvane::log::shutdown_logging();
    return 0;
  }
  if (action == "hang") {
    std::printf("ready\n");
    std::fflush(stdout);
    while (true) pause();
  }
  if (action == "abort") std::abort();
  if (action == "segv") null_write();
  if (action == "throw-reinstalled") {
    corvane::crash::process_entry(dir);
    throw std::runtime_error("after a second installation");
  }
  if (action == "throw") throw std::runtime_error("cannot open \"meeting.sqlite\": locked");
  if (action == "thread-segv") {
    std::thread t([] {
      pthread_setname_np(pthread_self(), "corvane-worker");
      null_write();
    });
    t.join();
  }
  return 4;
}
