/*
 * Lets FFmpeg read and seek through a descriptor the program opened, turning system results into
 * the codes FFmpeg expects.
 */
#include "audio/persistence/ffmpeg_io.hpp"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::audio::persistence {

std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

FdIo::~FdIo() {
  if (fd >= 0) ::close(fd);
}

int fd_io_read(void* opaque, std::uint8_t* buf, int size) {
  auto* io = static_cast<FdIo*>(opaque);
  for (;;) {
    ssize_t r = ::read(io->fd, buf, static_cast<std::size_t>(size));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return AVERROR(errno);
    // FFmpeg wants the end of the file as its own code, not as a count of 0.
    if (r == 0) return AVERROR_EOF;
    return static_cast<int>(r);
  }
}

std::int64_t fd_io_seek(void* opaque, std::int64_t offset, int whence) {
  auto* io = static_cast<FdIo*>(opaque);
  // A question about the size, not a move: the file position stays put.
  if (whence == AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(io->fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  off_t r = ::lseek(io->fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return r < 0 ? AVERROR(errno) : static_cast<std::int64_t>(r);
}

void AvioDeleter::operator()(AVIOContext* c) const {
  if (!c) return;
  // Freeing the context leaves its buffer behind, and FFmpeg may have swapped the buffer first
  // given, so the current one is freed here.
  av_freep(&c->buffer);
  avio_context_free(&c);
}

}  // namespace corvane::audio::persistence
