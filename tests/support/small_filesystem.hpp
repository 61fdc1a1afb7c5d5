#pragma once
// A small file system of a test's own: a tmpfs of a few MiB mounted on a
// fresh folder, so that the program's real writes meet a real full disk
// (ENOSPC from the kernel). `fill` takes every free byte, `release` gives
// them back. Mounting needs the right to mount: root, or password-less sudo
// (as scripts/setup needs off root); without it `ok()` is false and
// `error()` says why, and the test fails on it rather than skip.
#include <cstdint>
#include <filesystem>
#include <string>

namespace corvane::test {

class SmallFilesystem {
 public:
  explicit SmallFilesystem(std::uint64_t bytes);
  ~SmallFilesystem();  // unmounts and removes the folder
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return path_; }
  // Writes a filler file until the file system is full; the bytes it took.
  std::uint64_t fill();
  // Removes the filler: the space is free again.
  void release();

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  bool by_sudo_ = false;  // mounted through sudo: unmounted the same way
  std::string error_;
};

}  // namespace corvane::test
