#pragma once
// A file input stream whose descriptor is close-on-exec. std::ifstream opens
// its file without O_CLOEXEC, so a child process started meanwhile on another
// thread (FFmpeg, the web view's helpers) would inherit it; read files with
// this class instead. It reads like std::ifstream: a file that cannot be
// opened leaves the stream failed.
#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <streambuf>

#include "core/result.hpp"

namespace corvane {

// A regular file open for reading; its descriptor is closed with it.
class RegularFile {
 public:
  // Opens `path` close-on-exec and without waiting (a FIFO with no writer
  // opens at once, and is then refused), and keeps it only when it is a
  // regular file. Errors: NotFound when it or a folder on the way is
  // missing; InvalidInput "Is a directory (os error 21)" for a folder and
  // "not a regular file" for anything else (a FIFO, a device, a socket); Io
  // with the system's words otherwise (a link, when `follow_links` is
  // false).
  [[nodiscard]] static Result<RegularFile> open(const std::filesystem::path& path, bool follow_links = true);
  RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
  RegularFile& operator=(RegularFile&&) = delete;
  RegularFile(const RegularFile&) = delete;
  ~RegularFile();
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }  // when it was opened

 private:
  RegularFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

class InputFile : public std::istream {
 public:
  explicit InputFile(const std::filesystem::path& path);
  ~InputFile() override;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  bool is_open() const { return buf_ != nullptr; }

 private:
  std::unique_ptr<std::streambuf> buf_;
};

}  // namespace corvane
