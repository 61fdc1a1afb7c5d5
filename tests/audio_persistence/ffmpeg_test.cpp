// FFmpeg discovery and the truth mix command line.
#include <unistd.h>

#include "audio/persistence/ffmpeg.hpp"
#include "fixture.hpp"

namespace corvane::audio::persistence::test {
namespace {

// Parent folders are made too, so a case can name a nested path directly. The content is a bare
// shebang because the tests only look at names, file types and modes. With `executable` false the
// mode is read and write for the owner, a regular file without any execute bit.
fs::path make_exe(const fs::path& p, bool executable = true) {
  fs::create_directories(p.parent_path());
  write_text(p, "#!/bin/sh\n");
  fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  return p;
}

TEST(FfmpegSearch, OrderAndWhatCountsAsAnExecutable) {
  struct Case {
    const char* name;
    // A "noexec:" prefix makes a file without the execute bit; a name with no prefix becomes an
    // executable.
    std::vector<std::string> files;      // relative to the case folder; "dir:" makes a folder
    std::string path_env;                // "@" stands for the case folder
    std::optional<std::string> target;
    std::optional<std::string> expected;  // relative path, none: not found
  };
  const std::vector<Case> cases{
      {"beside the program wins over PATH", {"prog/ffmpeg", "p1/ffmpeg"}, "@/p1", {}, "prog/ffmpeg"},
      {"triple name without TARGET", {"prog/ffmpeg-x86_64-unknown-linux-gnu"}, "", {}, "prog/ffmpeg-x86_64-unknown-linux-gnu"},
      {"any ffmpeg- name by the folder scan", {"prog/ffmpeg-x86_64-unknown-linux-gnu"}, "", "other-triple",
       "prog/ffmpeg-x86_64-unknown-linux-gnu"},
      {"case-insensitive plain name", {"prog/FFMPEG"}, "", {}, "prog/FFMPEG"},
      {"the prefix is case-sensitive", {"prog/FFmpeg-7.1"}, "", {}, std::nullopt},
      {"a folder named ffmpeg is not taken", {"dir:prog/ffmpeg"}, "", {}, std::nullopt},
      {"a file without the execute bit is not taken", {"noexec:prog/ffmpeg"}, "", {}, std::nullopt},
      {"PATH in order", {"p1/other", "p2/ffmpeg", "p3/ffmpeg"}, "@/p1:@/p2:@/p3", {}, "p2/ffmpeg"},
      {"empty and relative PATH entries are skipped", {"cwd/ffmpeg"}, ":.:cwd", {}, std::nullopt},
      {"PATH wins over a sub-folder of the program", {"prog/tools/ffmpeg", "p1/ffmpeg"}, "@/p1", {}, "p1/ffmpeg"},
      {"bin/ wins within a sub-folder", {"prog/tools/ffmpeg", "prog/tools/bin/ffmpeg"}, "", {}, "prog/tools/bin/ffmpeg"},
      {"two levels down is never found", {"prog/a/b/bin/ffmpeg"}, "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, so files left by one case cannot satisfy the next.
    TempDir dir;
    fs::create_directories(dir / "prog");
    for (const auto& f : c.files) {
      // rfind with position 0 matches only at the front, so this is a starts-with test; 4 and 7
      // are the lengths of "dir:" and "noexec:".
      if (f.rfind("dir:", 0) == 0) {
        fs::create_directories(dir / f.substr(4));
      } else if (f.rfind("noexec:", 0) == 0) {
        make_exe(dir / f.substr(7), false);
      } else {
        make_exe(dir / f);
      }
    }
    std::string path_env = c.path_env;
    // Each "@" is replaced in turn, so "@/p1:@/p2" becomes two absolute entries. The search
    // restarts at the front, which needs a case folder whose own path holds no "@".
    for (auto at = path_env.find('@'); at != std::string::npos; at = path_env.find('@'))
      path_env.replace(at, 1, dir.path().string());
    // The working folder holds an ffmpeg too: it must never be picked.
    make_exe(dir / "cwd/ffmpeg");
    // The working folder belongs to the whole process, so it is put back right after the search,
    // before any check and before the case folder is removed. While it is `cwd`, an entry such as
    // "." or "cwd" would lead to an ffmpeg if it were followed.
    auto old = fs::current_path();
    fs::current_path(dir / "cwd");
    auto found = find_ffmpeg_path({dir / "prog", path_env, c.target});
    fs::current_path(old);
    if (c.expected) {
      EXPECT_EQ(found, dir / *c.expected) << c.name;
    } else {
      EXPECT_FALSE(found) << c.name << ": " << found->string();
    }
  }
}

TEST(FfmpegSearch, AnAbsenceIsForgottenAfterAWhileAFindNever) {
  TempDir dir;
  int searches = 0;
  // The cache gets the search as a callable, so the counter tells a cached answer from a new
  // search.
  FfmpegPathCache cache([&] {
    ++searches;
    return find_ffmpeg_path({std::nullopt, dir.path().string(), std::nullopt});
  });
  // The time is passed to get(), which lets the test jump ahead without sleeping.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(cache.get(t0));
  make_exe(dir / "ffmpeg");  // installed while the program runs
  // The file exists by now, but the remembered absence still answers at 29 seconds, without a
  // second search.
  EXPECT_FALSE(cache.get(t0 + std::chrono::seconds(29)));
  EXPECT_EQ(searches, 1);
  // Exactly at the retry interval the search runs again, so the limit itself counts as expired.
  EXPECT_EQ(cache.get(t0 + kFfmpegAbsentRetry), dir / "ffmpeg");
  fs::remove(dir / "ffmpeg");
  // The file is gone, yet the found path comes back an hour later and the count stays at 2: a find
  // is not checked again.
  EXPECT_EQ(cache.get(t0 + std::chrono::hours(1)), dir / "ffmpeg");
  EXPECT_EQ(searches, 2);
}

TEST(FfmpegCommands, TruthMixFilterAndArguments) {
  // Input i gets its own delay and the label a{i}, and amix takes these labels in order, with
  // `inputs` equal to the number of delays.
  EXPECT_EQ(truth_mix_filter({0, 1500}),
            "[0:a]adelay=delays=0:all=1[a0];[1:a]adelay=delays=1500:all=1[a1];[a0][a1]amix=inputs=2:duration=longest:"
            "normalize=0[out]");
  EXPECT_EQ(truth_mix_filter({250}), "[0:a]adelay=delays=250:all=1[a0];[a0]amix=inputs=1:duration=longest:normalize=0[out]");
  EXPECT_EQ(mix_input_labels(2, 2), "");

  auto cmd = build_truth_mix_command("/usr/bin/ffmpeg", {"/m/a:b.wav", "/m/s.wav"}, {0, 20}, "/m/out.tmp");
  // The order of the -i arguments matters, since [0:a] and [1:a] in the filter count them. "-f
  // mp4" names the container because the .tmp ending does not. Behind "file:" the colon in a:b.wav
  // stays part of the file name.
  std::vector<std::string> expected{"-nostdin", "-v", "error", "-i", "file:/m/a:b.wav", "-i", "file:/m/s.wav",
                                    "-filter_complex", truth_mix_filter({0, 20}), "-map", "[out]", "-c:a", "aac",
                                    "-b:a", "192k", "-profile:a", "aac_low", "-movflags", "+faststart", "-f", "mp4",
                                    "-y", "file:/m/out.tmp"};
  EXPECT_EQ(cmd.program, "/usr/bin/ffmpeg");
  EXPECT_EQ(cmd.args, expected);
}

}  // namespace
}  // namespace corvane::audio::persistence::test
