/*
 * Opens files for reading by descriptor, retrying when a signal interrupts, and gives each
 * descriptor one owner that closes it: the stream's buffer or the RegularFile object.
 */
#include "core/input_file.hpp"

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane {

namespace {
constexpr std::size_t kBufferBytes = 64 * 1024;
}

InputFile::InputFile(const std::filesystem::path& path) : std::istream(nullptr) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    setstate(std::ios::failbit);
    return;
  }
  // The buffer owns the descriptor from here on and closes it.
  buf_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::in, kBufferBytes);
  // The base began with no buffer and so in a bad state.
  rdbuf(buf_.get());
  clear();
}

// Members die before the base, so the stream lets go of buf_ first.
InputFile::~InputFile() { rdbuf(nullptr); }

Result<RegularFile> RegularFile::open(const std::filesystem::path& path, bool follow_links) {
  int fd;
  do {
    // O_NOFOLLOW covers the last path component only; links among the parent folders are still
    // followed.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Error::not_found(std::strerror(errno));
    return Error::io(std::strerror(errno));
  }
  // Owned before the checks, so each refusal below closes it.
  RegularFile file(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::io(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return Error::invalid("Is a directory (os error 21)");
  if (!S_ISREG(st.st_mode)) return Error::invalid("not a regular file");
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  return file;
}

RegularFile::~RegularFile() {
  // A moved-from object holds -1.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace corvane
