#pragma once
// The file a download writes before it becomes a model: "<name>.part" next
// to the final file, opened close-on-exec, written piece by piece, synced,
// then moved into place. Owned by one download; not thread-safe.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace corvane::whisper_engine {

class PartFile {
 public:
  // "<final>.part"
  static std::filesystem::path part_path(const std::filesystem::path& final_path);

  // Opens the part file: truncated, or kept for appending when `resume`.
  [[nodiscard]] static Result<PartFile> open(const std::filesystem::path& final_path, bool resume);
  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&&) = delete;
  PartFile(const PartFile&) = delete;
  ~PartFile();  // closes (the file stays)

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  // Writes the whole piece (short writes repeated; a write that takes no byte fails).
  [[nodiscard]] Status write(std::string_view piece);
  // Back to an empty file (a server that ignored the range).
  [[nodiscard]] Status truncate();
  // fsync, then close.
  [[nodiscard]] Status finish();
  // Closes and deletes the part file (one already gone counts as deleted);
  // the error says why it could not be deleted.
  Status discard();
  // Moves the finished part file to the final name: replacing what is there,
  // or, with `no_replace`, failing with Conflict when the final name exists.
  [[nodiscard]] Status commit(const std::filesystem::path& final_path, bool no_replace);

 private:
  PartFile(std::filesystem::path path, int fd, std::uint64_t size) : path_(std::move(path)), fd_(fd), size_(size) {}
  void close_fd();
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace corvane::whisper_engine
