#pragma once
// FFmpeg reading from a file descriptor we opened ourselves (so that links
// and special files are refused before FFmpeg sees the file), and owners of
// the objects every reader of media files makes.
extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <string>

namespace corvane::audio::persistence {

// FFmpeg's text for one of its error codes.
std::string av_error_text(int err);

// The descriptor an AVIOContext reads; closed with the object.
struct FdIo {
  int fd = -1;
  FdIo() = default;
  FdIo(const FdIo&) = delete;
  FdIo& operator=(const FdIo&) = delete;
  ~FdIo();
};

// The AVIOContext callbacks over an FdIo (`opaque`).
int fd_io_read(void* opaque, std::uint8_t* buf, int size);
std::int64_t fd_io_seek(void* opaque, std::int64_t offset, int whence);

struct AvioDeleter {
  void operator()(AVIOContext* c) const;
};
struct FormatDeleter {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};

}  // namespace corvane::audio::persistence
