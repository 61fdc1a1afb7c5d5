#include "core/input_file.hpp"

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <unistd.h>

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
  rdbuf(buf_.get());
  clear();
}

InputFile::~InputFile() { rdbuf(nullptr); }

}  // namespace corvane
