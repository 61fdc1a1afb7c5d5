#pragma once
// The local audio file server: the front end plays stored meeting audio over
// HTTP on the loopback interface.
//
// One route, GET and HEAD of "/audio/<secret>/<path>": the path (relative
// to the recordings root, or absolute inside it) names an audio file
// (.mp4 .m4a .wav .mp3 .ogg .webm .flac .aac .mkv .wma) which is streamed, honouring one
// byte range. Hardened against other local programs and web pages:
//  - the URL carries a random secret made for this run; the front end gets
//    its URLs from the commands (`audio_server_base_url`, `audio_file_url`);
//  - the Host header must be 127.0.0.1:<port> (no DNS rebinding);
//  - the file is opened component by component below the recordings root
//    without following any link (openat, O_NOFOLLOW), so what is served is
//    confined to the root by the opened file itself, not by a path check
//    followed by a separate open;
//  - a range reaching past the end is clamped to the file.
// A missing file inside the root is 404; anything refused is 403.
//
// The server owns two threads of its own (file reads never block the shared
// runtime) and lives until the process ends or `stop`.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace corvane::audio::persistence {

// The one folder the server may serve from (process-wide). Empty or relative
// text denies everything; a folder is stored in canonical form when it can
// be resolved.
void set_audio_server_allowed_dir(std::string_view folder);
std::optional<std::filesystem::path> audio_server_allowed_dir();

std::string_view audio_content_type(std::string_view path);
bool has_audio_extension(std::string_view path);

// A Range value against a file of `size` bytes: the inclusive byte range,
// with a last position past the end clamped to the file; none when the value
// is not one valid range or the range starts past the end.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_byte_range(std::string_view value, std::uint64_t size);
// Whether the value is one well-formed range that starts at or past the end
// of a non-empty file (or asks for the last 0 bytes): answered 416, with
// "Content-Range: bytes */{size}", rather than with the whole file.
bool byte_range_unsatisfiable(std::string_view value, std::uint64_t size);

// The path below `root` (canonical): relative components with "." dropped
// and ".." resolved lexically (safe: no link is ever followed below the
// root); none when the path leaves the root. An absolute `requested` must
// start with `root`.
std::optional<std::vector<std::string>> confined_components(const std::filesystem::path& requested,
                                                            const std::filesystem::path& root);

enum class OpenOutcome { Opened, Missing, Refused, Failed };
struct Opened {
  OpenOutcome outcome = OpenOutcome::Failed;
  int fd = -1;  // Opened: the caller's to close
  std::string error;
};
// Opens root/parts... for reading without following any link (Refused: a
// link on the way). The opened file itself is inside the root, whatever
// happens to the path later.
Opened open_below(const std::filesystem::path& root, const std::vector<std::string>& parts);

// One request as the route sees it, and what to answer.
struct AudioRequest {
  std::string method;
  std::string target;  // as received ("/audio/<secret>/...")
  std::optional<std::string> host;
  std::optional<std::string> range;
};
struct AudioResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body: an open descriptor (owned by the response) and the bytes to send.
  int fd = -1;
  std::uint64_t offset = 0, length = 0;
  bool head_only = false;
  AudioResponse() = default;
  AudioResponse(AudioResponse&& o) noexcept;
  AudioResponse& operator=(AudioResponse&& o) noexcept;
  ~AudioResponse();
};
// `port` and `secret` are the running server's.
AudioResponse serve_audio_file(const AudioRequest& req, std::uint16_t port, std::string_view secret);

class AudioServer {
 public:
  // Binds 127.0.0.1:`port` (0: any free port) and serves; an empty secret
  // gets a fresh random one.
  static Result<std::unique_ptr<AudioServer>> start(std::uint16_t port, std::string secret = {});
  ~AudioServer();
  AudioServer(const AudioServer&) = delete;
  AudioServer& operator=(const AudioServer&) = delete;

  std::uint16_t port() const;
  const std::string& secret() const;
  // "http://127.0.0.1:<port>/audio/<secret>/"
  std::string base_url() const;
  void stop();

  struct Impl;

 private:
  explicit AudioServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The port the server asks for first.
inline constexpr std::uint16_t kPreferredAudioServerPort = 9876;

// The process's server: started once (a second start logs "Audio server
// already running" and keeps the first); the allowed folder is set first.
// When `port` is taken the server listens on a free loopback port instead,
// so callers learn the port from the answer (or `audio_server_port`), never
// assume it. Returns the base URL, or the bind error text.
Result<std::string> start_audio_server(const std::filesystem::path& folder, std::uint16_t port);
// The base URL of the running server, none when none runs.
std::optional<std::string> audio_server_base_url();
// The port the running server listens on, none when none runs.
std::optional<std::uint16_t> audio_server_port();
// The URL of a file inside the allowed folder, none when no server runs or
// the file lies elsewhere.
std::optional<std::string> audio_file_url(const std::filesystem::path& file);

}  // namespace corvane::audio::persistence
