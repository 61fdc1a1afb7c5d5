// What a kill costs a recording: the crash test's recording process (the
// truth writer and the mixed stream's incremental saver, fed in real time)
// is killed with SIGKILL at a random moment 2 to 8 s in, then its meeting
// folder is rebuilt as the next launch does (staged truth files sealed,
// checkpoints recovered, the truth tracks rendered). The loss of one kill is
// what was fed to the recording before it died less what the rebuilt
// "audio.mp4" holds. Figures over CORVANE_BENCH_KILLS kills (default 5):
// mean and worst loss in seconds, against the 1 s a kill may cost (the
// ratio is printed).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/persistence/mp4.hpp"
#include "audio/persistence/rebuild.hpp"
#include "audio/persistence/recovery.hpp"
#include "audio/persistence/truth_writer.hpp"

extern char** environ;

namespace ap = corvane::audio::persistence;
namespace fs = std::filesystem;

namespace {

constexpr double kTargetLossS = 1.0;

int kills() {
  if (const char* k = std::getenv("CORVANE_BENCH_KILLS")) return std::max(1, std::atoi(k));
  return 5;
}

// The last "fed N" line the child completed.
std::uint64_t fed_samples(const fs::path& out) {
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  text.erase(text.rfind('\n') + 1);
  std::istringstream lines(text);
  std::string line;
  std::uint64_t fed = 0;
  while (std::getline(lines, line))
    if (line.rfind("fed ", 0) == 0) fed = std::strtoull(line.c_str() + 4, nullptr, 10);
  return fed;
}

// One kill; the seconds it lost, or a negative value when it could not be measured.
double one_kill(const fs::path& work, std::mt19937& gen) {
  const fs::path data = work / "data", folder = work / "recordings" / "Standup", out = work / "child.out";
  fs::create_directories(data);
  fs::create_directories(folder);
  const std::string child = (fs::read_symlink("/proc/self/exe").parent_path() / "crash_record_child").string();
  std::vector<std::string> args = {child, data.string(), folder.string(), "meeting-1", "1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, child.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(2000, 8000)(gen)));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  const double fed = static_cast<double>(fed_samples(out)) / 16000.0;

  if (auto sealed = ap::seal_staged_truth(data, "meeting-1", folder); !sealed) return -1;
  ap::RebuildServices services;
  services.recover_from_checkpoints = [](const fs::path& f) { return ap::recover_from_checkpoints(f); };
  services.local_data_dir = data;
  auto step = ap::rebuild_meeting_audio(folder, services);
  if (!step) return -1;
  const auto rebuilt = ap::mp4_duration_seconds(folder / "audio.mp4");
  if (!rebuilt) return -1;
  std::printf("  kill: fed %.3f s, rebuilt %.3f s, lost %.3f s\n", fed, *rebuilt, fed - *rebuilt);
  return fed - *rebuilt;
}

void BM_KillLoss(benchmark::State& state) {
  std::mt19937 gen(std::random_device{}());
  std::vector<double> losses;
  for (auto _ : state) {
    for (int k = 0; k < kills(); ++k) {
      const fs::path work = fs::temp_directory_path() / ("corvane-bench-crash-" + std::to_string(::getpid()) + "-" +
                                                         std::to_string(k));
      fs::remove_all(work);
      const double loss = one_kill(work, gen);
      fs::remove_all(work);
      if (loss < -0.5) {
        state.SkipWithError("a kill could not be measured (child, seal, rebuild or decode failed)");
        return;
      }
      losses.push_back(loss);
    }
  }
  double sum = 0, worst = 0;
  for (double l : losses) {
    sum += l;
    worst = std::max(worst, l);
  }
  const double mean = sum / static_cast<double>(losses.size());
  std::printf("kill loss over %zu kills: mean %.3f s, worst %.3f s (target %.1f s: worst/target %.2f)\n",
              losses.size(), mean, worst, kTargetLossS, worst / kTargetLossS);
  state.counters["mean_loss_s"] = mean;
  state.counters["worst_loss_s"] = worst;
  state.counters["worst_vs_target"] = worst / kTargetLossS;
}
BENCHMARK(BM_KillLoss)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
