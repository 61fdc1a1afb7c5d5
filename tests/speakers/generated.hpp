#pragma once
// The speaker service's generated test data, shared by every test binary
// that runs the real service: the models of
// tests/fixtures/speakers/make_models.py and the two-voice meetings of
// make_meeting.py, each made once per test binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace corvane::speakers::test {

namespace fs = std::filesystem;

inline std::string python3() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// The generated models, written once per test binary.
inline const fs::path& models_dir() {
  static corvane::test::TempDir tmp;
  static const fs::path dir = [] {
    fs::path out = tmp.path() / "models";
    auto r = corvane::test::run_process(
        {python3(), corvane::test::fixture("speakers/make_models.py").string(), out.string()});
    if (r.exit_code != 0) ADD_FAILURE() << "make_models.py failed: " << r.err;
    return out;
  }();
  return dir;
}

// Copies the models into <app data>/models/diarization, as installed.
inline void install_models(const fs::path& app_data) {
  const fs::path dst = app_data / "models/diarization";
  fs::create_directories(dst);
  for (const auto& e : fs::directory_iterator(models_dir()))
    fs::copy_file(e.path(), dst / e.path().filename(), fs::copy_options::overwrite_existing);
}

struct Turn {
  std::string speaker;  // "A" or "B"
  double start = 0, end = 0;
};

// A two-voice meeting (cached per layout and script).
struct Meeting {
  fs::path dir;  // mic.wav, system.wav, mixed.wav, turns.json
  std::vector<Turn> turns;
};
inline const Meeting& meeting(const std::string& layout, const std::string& script) {
  static corvane::test::TempDir tmp;
  static std::map<std::string, Meeting> cache;
  auto& m = cache[layout + script];
  if (m.dir.empty()) {
    m.dir = tmp.path() / (layout + "_" + script);
    auto r = corvane::test::run_process({python3(), corvane::test::fixture("speakers/make_meeting.py").string(),
                                         m.dir.string(), layout, script});
    if (r.exit_code != 0) ADD_FAILURE() << "make_meeting.py failed: " << r.err;
    std::ifstream in(m.dir / "turns.json");
    for (const auto& t : nlohmann::json::parse(in))
      m.turns.push_back({t["speaker"].get<std::string>(), t["start"].get<double>(), t["end"].get<double>()});
  }
  return m;
}

}  // namespace corvane::speakers::test
