/*
 * Builds the tiny model once, creates sparse files, steers a scripted helper and inspects
 * processes through /proc. FakeHelper's constructor points environment variables at the script,
 * its log and its mode file; tests then change behaviour by rewriting the mode file and see the
 * effect by rereading the log. The timed waits poll every 20 ms and check once more after the
 * deadline, so a wait of 0 ms still checks once.
 */
#include "fixture.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace corvane::test::llm {

const fs::path& tiny_model() {
  static const fs::path path = [] {
    static TempDir dir;  // lives until the test process ends
    fs::path out = dir / "tiny.gguf";
    // The gguf package comes with llama.cpp's sources, outside Python's path.
    auto r = run_process({"/usr/bin/env", "PYTHONPATH=" CORVANE_GGUF_PYTHONPATH, "/usr/bin/python3",
                          (source_dir() / "tests/summary_llm/make_tiny_gguf.py").string(), out.string()});
    // The empty path is stored in the static like a good one, so a failed generation is not tried
    // again in this process.
    if (r.exit_code != 0 || !fs::exists(out)) return fs::path();
    return out;
  }();
  return path;
}

fs::path helper_program() { return bin_dir() / "quillet-helper"; }

void make_sparse(const fs::path& path, std::uint64_t bytes) {
  fs::create_directories(path.parent_path());
  { std::ofstream(path, std::ios::binary | std::ios::trunc); }
  // resize_file needs an existing file, and the truncation above drops old content, so every byte
  // reads as zero.
  fs::resize_file(path, bytes);
}

FakeHelper::FakeHelper() {
  env_.push_back(std::make_unique<ScopedEnv>("CORVANE_QUILLET_HELPER",
                                             (source_dir() / "tests/summary_llm/fake_helper.py").string()));
  env_.push_back(std::make_unique<ScopedEnv>("FAKE_HELPER_LOG", (dir_ / "log").string()));
  env_.push_back(std::make_unique<ScopedEnv>("FAKE_HELPER_MODE", (dir_ / "mode.json").string()));
  mode(nlohmann::json::object());
}

void FakeHelper::mode(const nlohmann::json& m) {
  const auto tmp = dir_ / "mode.json.tmp";
  // The unnamed stream closes at the end of this statement, so the text is complete before the
  // rename puts it in place; a reader sees the old file or the new one, not half of one.
  std::ofstream(tmp) << m.dump();
  fs::rename(tmp, dir_ / "mode.json");
}

std::vector<std::string> FakeHelper::log() const {
  std::vector<std::string> lines;
  // A log that does not exist yet gives an empty list, not an error.
  std::ifstream in(dir_ / "log");
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::vector<std::string> FakeHelper::received(std::string_view type) const {
  std::vector<std::string> out;
  // This is a plain prefix match: "type" must be the line's first key, written without spaces.
  const std::string needle = "{\"type\":\"" + std::string(type) + "\"";
  for (auto& l : log())
    if (l.rfind(needle, 0) == 0) out.push_back(l);
  return out;
}

std::vector<pid_t> FakeHelper::starts() const {
  std::vector<pid_t> pids;
  for (auto& l : log())
    if (l.rfind("start ", 0) == 0) pids.push_back(std::stoi(l.substr(6)));
  return pids;
}

bool FakeHelper::wait_log(const std::function<bool(const std::vector<std::string>&)>& pred, int ms) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (pred(log())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred(log());
}

namespace {

// State letter of /proc/<pid>/stat ('Z' zombie), or 0 when there is no such process.
char proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(in, s)) return 0;
  // The program name stands in parentheses and may contain ')' itself, so the last one ends it;
  // the state letter comes two characters later.
  auto close = s.rfind(')');
  return close == std::string::npos || close + 2 >= s.size() ? 0 : s[close + 2];
}

}  // namespace

bool process_alive(pid_t pid) {
  const char st = proc_state(pid);
  return st != 0 && st != 'Z' && st != 'X';
}

bool wait_gone(pid_t pid, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !process_alive(pid);
}

std::vector<pid_t> children_named(const std::string& comm, pid_t parent) {
  std::vector<pid_t> out;
  const std::string self = std::to_string(parent ? parent : ::getpid());
  for (auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string s;
    // A process may end between the listing and this read.
    if (!std::getline(in, s)) continue;
    auto open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    // Linux keeps only 15 characters of the name, so a longer `comm` is cut to match.
    if (ppid == self && s.substr(open + 1, close - open - 1) == comm.substr(0, 15) && state != "Z")
      out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace corvane::test::llm
