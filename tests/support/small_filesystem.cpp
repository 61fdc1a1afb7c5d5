#include "support/small_filesystem.hpp"

#include "support/test_support.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace corvane::test {

namespace {
constexpr const char* kFiller = ".filler";
// Large writes first, then ever smaller ones, so that the last partial page
// is taken too.
constexpr std::size_t kFillSteps[] = {64 * 1024, 4096, 512, 1};
}  // namespace

SmallFilesystem::SmallFilesystem(std::uint64_t bytes) {
  std::string dir = (std::filesystem::temp_directory_path() / "corvane-smallfs-XXXXXX").string();
  if (!::mkdtemp(dir.data())) {
    error_ = std::string("cannot make a folder to mount on: ") + std::strerror(errno);
    return;
  }
  path_ = dir;
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
    mounted_ = true;
    return;
  }
  const int mount_errno = errno;
  // A user who may not mount but has password-less sudo (as scripts/setup
  // needs on a machine where it is not run as root): the file system is
  // then mounted for, and owned by, this user.
  if (mount_errno == EPERM && ::geteuid() != 0) {
    const std::string owned = options + ",uid=" + std::to_string(::getuid()) + ",gid=" + std::to_string(::getgid());
    auto r = run_process({"sudo", "-n", "mount", "-t", "tmpfs", "-o", "nosuid,nodev," + owned, "tmpfs", path_.string()});
    if (r.exit_code == 0) {
      mounted_ = true;
      by_sudo_ = true;
      return;
    }
    error_ = "a small tmpfs could not be mounted: mount(2) was refused (" + std::string(std::strerror(mount_errno)) +
             ") and sudo -n mount failed: " + r.err;
    return;
  }
  error_ = std::string("a small tmpfs could not be mounted (the test needs the right to mount, as root): ") +
           std::strerror(mount_errno);
}

SmallFilesystem::~SmallFilesystem() {
  if (mounted_ && by_sudo_)
    run_process({"sudo", "-n", "umount", "-l", path_.string()});
  else if (mounted_)
    ::umount2(path_.c_str(), MNT_DETACH);
  if (!path_.empty()) ::rmdir(path_.c_str());
}

std::uint64_t SmallFilesystem::fill() {
  const int fd = ::open((path_ / kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::uint64_t taken = 0;
  std::vector<char> block(kFillSteps[0], 'x');
  for (std::size_t step : kFillSteps) {
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), step);
      if (n <= 0) break;
      taken += static_cast<std::uint64_t>(n);
    }
  }
  ::fsync(fd);
  ::close(fd);
  return taken;
}

void SmallFilesystem::release() { ::unlink((path_ / kFiller).c_str()); }

}  // namespace corvane::test
