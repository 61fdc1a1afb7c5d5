#pragma once
// A file input stream whose descriptor is close-on-exec. std::ifstream opens
// its file without O_CLOEXEC, so a child process started meanwhile on another
// thread (FFmpeg, the web view's helpers) would inherit it; read files with
// this class instead. It reads like std::ifstream: a file that cannot be
// opened leaves the stream failed.
#include <filesystem>
#include <istream>
#include <memory>
#include <streambuf>

namespace corvane {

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
