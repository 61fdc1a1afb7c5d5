#include "imports/validation.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "audio/persistence/ffmpeg.hpp"
#include "audio/persistence/ffmpeg_io.hpp"
#include "audio/persistence/metrics.hpp"
#include "core/child_process.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"

namespace corvane::imports {

namespace {

constexpr const char* kLog = "app_lib::audio::import";
constexpr int kProbeBufferBytes = 64 * 1024;
constexpr auto kProbeTimeout = std::chrono::seconds(60);

std::string supported_list() {
  std::string out;
  for (auto ext : kSupportedExtensions) {
    if (!out.empty()) out += ", ";
    out += ext;
  }
  return out;
}

// The last extension as text ("" when there is none or it is not UTF-8).
std::string raw_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (!text::is_valid_utf8(ext)) return {};
  return ext;
}

bool is_supported(std::string_view lower_ext) {
  for (auto ext : kSupportedExtensions)
    if (ext == lower_ext) return true;
  return false;
}



// ffprobe beside the FFmpeg executable, else on the search path.
std::optional<fs::path> find_ffprobe() {
  auto usable = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (auto ffmpeg = audio::persistence::ffmpeg_path()) {
    auto beside = ffmpeg->parent_path() / "ffprobe";
    if (usable(beside)) return beside;
  }
  const char* env = std::getenv("PATH");
  std::stringstream dirs(env ? env : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty() || dir[0] != '/') continue;  // never the working folder
    fs::path candidate = fs::path(dir) / "ffprobe";
    if (usable(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<double> parse_seconds(std::string_view text) {
  std::string s(text::trim(text));
  if (s.empty() || s == "N/A") return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || !std::isfinite(v) || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

nlohmann::ordered_json to_json(const AudioFileInfo& info) {
  nlohmann::ordered_json j;
  j["path"] = info.path;
  j["filename"] = info.filename;
  j["duration_seconds"] = info.duration_seconds;
  j["size_bytes"] = info.size_bytes;
  j["format"] = info.format;
  return j;
}

std::string import_file_display_name(const fs::path& path) {
  if (path.has_filename()) return text::utf8_lossy(path.filename().string());
  return text::utf8_lossy(path.string());
}



namespace {

// Opens the container header only (no stream-info pass, which would decode)
// and hands `use` its first audio stream with a known codec, or null.
template <class T>
Result<T> with_header(const fs::path& path, const std::function<Result<T>(const AVStream*)>& use) {
  audio::persistence::FdIo io;
  io.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (io.fd < 0) return Error::io(fmt::format("Failed to open audio file: {}", std::strerror(errno)));
  auto* buffer = static_cast<unsigned char*>(av_malloc(kProbeBufferBytes));
  std::unique_ptr<AVIOContext, audio::persistence::AvioDeleter> avio(avio_alloc_context(
      buffer, kProbeBufferBytes, 0, &io, &audio::persistence::fd_io_read, nullptr, &audio::persistence::fd_io_seek));
  if (!avio) {
    av_free(buffer);
    return Error::failed("Failed to probe audio format: out of memory");
  }
  AVFormatContext* raw = avformat_alloc_context();
  raw->pb = avio.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  int rc = avformat_open_input(&raw, nullptr, nullptr, nullptr);
  if (rc < 0) return Error::failed("Failed to probe audio format: " + audio::persistence::av_error_text(rc));
  std::unique_ptr<AVFormatContext, audio::persistence::FormatDeleter> fmtx(raw);
  for (unsigned i = 0; i < fmtx->nb_streams; ++i) {
    const AVStream* s = fmtx->streams[i];
    if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && s->codecpar->codec_id != AV_CODEC_ID_NONE) return use(s);
  }
  return use(nullptr);
}

// The length the stream's header declares, in seconds; none when it declares none.
std::optional<double> stream_length(const AVStream* st) {
  if (st->duration == AV_NOPTS_VALUE || st->duration <= 0 || st->time_base.num <= 0 || st->time_base.den <= 0)
    return std::nullopt;
  return static_cast<double>(st->duration) * st->time_base.num / st->time_base.den;
}

// What the user is told about a file the FFmpeg libraries cannot read as
// audio; the reason goes to the log only.
Error unreadable_audio(const fs::path& path, const std::string& reason) {
  CV_WARN(kLog, "Import source {} is not readable audio: {}", redact_path_for_log(path), redact_for_log(reason));
  return Error::invalid(fmt::format("The file '{}' could not be read as audio: it is damaged or not an audio file.",
                                    import_file_display_name(path)));
}

constexpr std::uint32_t kWavStreamedSize = 0xFFFFFFFFu;  // a writer that never went back to fill the size in
constexpr int kWavMaxChunks = 64;                        // chunks looked at before the "data" chunk

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The length a RIFF WAVE file declares: its "data" chunk's size over the
// byte rate of its "fmt " chunk. The library derives no length from a data
// chunk that runs past the end of the file (it estimates one from the
// file's size instead), so a file cut short is measured here. None for
// another container, or a size left unfilled.
std::optional<double> wav_declared_length(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char riff[12];
  if (!in.read(reinterpret_cast<char*>(riff), sizeof riff)) return std::nullopt;
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) return std::nullopt;
  std::optional<std::uint32_t> byte_rate;
  for (int i = 0; i < kWavMaxChunks; ++i) {
    unsigned char head[8];
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return std::nullopt;
    const std::uint32_t size = le32(head + 4);
    if (std::memcmp(head, "fmt ", 4) == 0) {
      unsigned char fmt_chunk[16];
      if (size < sizeof fmt_chunk || !in.read(reinterpret_cast<char*>(fmt_chunk), sizeof fmt_chunk)) return std::nullopt;
      byte_rate = le32(fmt_chunk + 8);
      in.seekg(static_cast<std::streamoff>(size - sizeof fmt_chunk + (size & 1u)), std::ios::cur);
      continue;
    }
    if (std::memcmp(head, "data", 4) == 0) {
      if (!byte_rate || *byte_rate == 0 || size == 0 || size == kWavStreamedSize) return std::nullopt;
      return static_cast<double>(size) / static_cast<double>(*byte_rate);
    }
    in.seekg(static_cast<std::streamoff>(size) + (size & 1u), std::ios::cur);
  }
  return std::nullopt;
}

// What the stream's header declares, as it comes to an import.
struct Declared {
  std::uint32_t rate = 0;  // 0: the header does not say
  std::uint32_t channels = 1;
  std::optional<double> seconds;
};

// The file's container opens and holds an audio stream; what it declares of it.
Result<Declared> read_declared_audio(const fs::path& path) {
  auto found = with_header<Declared>(path, [](const AVStream* st) -> Result<Declared> {
    if (!st) return Error::not_found("No audio track found in file");
    Declared d;
    d.rate = static_cast<std::uint32_t>(std::max(st->codecpar->sample_rate, 0));
    d.channels = static_cast<std::uint32_t>(std::max(st->codecpar->ch_layout.nb_channels, 1));
    d.seconds = stream_length(st);
    return d;
  });
  if (!found) return unreadable_audio(path, found.error().message);
  if (auto wav = wav_declared_length(path)) found->seconds = *wav;
  return found;
}

// A header is judged before any of its audio is copied, decoded or
// resampled: what it declares must be sound a recorder makes, and fit what
// the import may take. A length the file's size cannot hold is not believed
// here (a damaged index may declare days of a few seconds): the decode then
// measures what the file holds.
Status judge_declared_audio(const fs::path& path, const Declared& d, std::uint64_t size) {
  if (d.rate != 0 && d.rate < kLowestSampleRate) {
    CV_WARN(kLog, "Import source {} declares {} Hz; refused before decoding", redact_path_for_log(path), d.rate);
    return Error::invalid(fmt::format(
        "The file '{}' cannot be imported: it declares a sample rate of {} Hz, too low for recorded sound (at least "
        "{} Hz); its header is damaged or not an audio file's.",
        import_file_display_name(path), d.rate, kLowestSampleRate));
  }
  if (!d.seconds || d.rate == 0 || !(*d.seconds > 0) || *d.seconds > static_cast<double>(size) / kFewestBytesPerSecond)
    return ok_status();
  using audio::persistence::sat_add;
  using audio::persistence::sat_mul;
  const auto frames = static_cast<std::uint64_t>(std::min(*d.seconds * d.rate, 1.8e19));
  if (sat_mul(sat_mul(frames, d.channels), 4) > kDecodedCeiling) {
    CV_WARN(kLog, "Import source {} declares {:.0f}s at {} Hz x {}: over the decode limit; refused before decoding",
            redact_path_for_log(path), *d.seconds, d.rate, d.channels);
    return Error::invalid(too_large_to_decode_text());
  }
  const std::uint64_t need = d.rate == 16000 ? frames : sat_add(frames, sat_mul(frames, 16000) / d.rate);
  if (need > kResampleNeedLimit) {
    CV_WARN(kLog, "Import source {} declares {:.0f}s: its 16 kHz copy would pass the limit; refused before decoding",
            redact_path_for_log(path), *d.seconds);
    return Error::invalid(too_large_to_prepare_text());
  }
  return ok_status();
}

}  // namespace

std::string too_large_to_decode_text(std::uint64_t limit) {
  return fmt::format("Audio file is too large to import: it decodes to more than {}GB in memory.", limit >> 30);
}

std::string too_large_to_prepare_text() {
  return "This recording is too large to import: preparing it for transcription would need more than 4GB of "
         "memory. Try importing a shorter recording.";
}

Result<SourceCheck> check_import_source(const fs::path& path) {
  const std::string name = import_file_display_name(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return Error::io(fmt::format("Cannot read file '{}': {}", name, std::strerror(errno)));
  // A symbolic link is refused like a folder: the import reads what the user named, not where a link points.
  if (!S_ISREG(st.st_mode)) return Error::invalid("Source path must be a file: " + name);
  const std::string ext = text::to_lower(raw_extension(path));
  if (!is_supported(ext)) return Error::invalid(fmt::format("Unsupported format: .{}. Supported: {}", ext, supported_list()));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return Error::invalid("Audio file is empty: " + name);
  if (size > kMaxImportBytes)
    return Error::invalid(fmt::format("File too large: {:.2f}GB. Maximum supported size is {}GB",
                                      static_cast<double>(size) / static_cast<double>(1ULL << 30),
                                      kMaxImportBytes >> 30));
  CORVANE_TRY(declared, read_declared_audio(path));
  CORVANE_CHECK(judge_declared_audio(path, declared, size));
  return SourceCheck{ext, size};
}

Result<double> header_duration(const fs::path& path) {
  return with_header<double>(path, [](const AVStream* st) -> Result<double> {
    if (!st) return Error::not_found("No audio track found in file");
    const int rate = st->codecpar->sample_rate;
    if (rate <= 0) return Error::failed("Unknown sample rate");
    const auto length = stream_length(st);
    if (!length) return Error::failed("Frame count not available in metadata");
    const double duration = *length;
    const double frames = std::round(duration * rate);
    CV_DEBUG(kLog, "Extracted metadata: {}Hz, {} frames, {:.2f}s", rate, static_cast<std::uint64_t>(frames), duration);
    return duration;
  });
}


Result<double> declared_duration(const fs::path& path) {
  if (auto wav = wav_declared_length(path)) return *wav;
  return with_header<double>(path, [](const AVStream* st) -> Result<double> {
    if (!st) return Error::not_found("No audio track found in file");
    const auto length = stream_length(st);
    if (!length) return Error::failed("The header declares no length");
    return *length;
  });
}

Result<double> ffprobe_duration(const fs::path& path) {
  auto ffprobe = find_ffprobe();
  if (!ffprobe) return Error::unavailable("Failed to read the audio duration: ffprobe is not installed");
  auto run_probe = [&](const char* entries, bool audio_stream) -> Result<ChildResult> {
    ChildCommand cmd{ffprobe->string(), {"-v", "error"}};
    if (audio_stream) cmd.args.insert(cmd.args.end(), {"-select_streams", "a:0"});
    cmd.args.insert(cmd.args.end(), {"-show_entries", entries, "-of", "default=noprint_wrappers=1:nokey=1",
                                     audio::persistence::ffmpeg_file_arg(path)});
    RunLimits limits;
    limits.timeout = kProbeTimeout;
    limits.nice = audio::persistence::kFfmpegNice;
    return run_child(cmd, std::nullopt, limits);
  };
  CORVANE_TRY(format, run_probe("format=duration", false));
  if (!format.exited_ok()) {
    // ffprobe's own words name the file and the reader's internals: they go to the log.
    std::string why(text::trim(format.err));
    if (why.empty()) why = "ffprobe " + format.status_text();
    return unreadable_audio(path, why);
  }
  if (auto seconds = parse_seconds(format.out)) return *seconds;
  CORVANE_TRY(stream, run_probe("stream=duration", true));
  if (stream.exited_ok())
    if (auto seconds = parse_seconds(stream.out)) return *seconds;
  return Error::failed("Failed to read the audio duration: the file does not declare it");
}

Result<AudioFileInfo> validate_audio_file(const std::string& path_text) {
  const fs::path path(path_text);
  CORVANE_TRY(checked, check_import_source(path));
  AudioFileInfo info;
  info.path = text::utf8_lossy(path_text);
  const std::string stem = path.stem().string();
  info.filename = (path.has_stem() && text::is_valid_utf8(stem)) ? stem : "Imported Audio";
  info.size_bytes = checked.size_bytes;
  info.format = checked.format;
  auto fast = header_duration(path);
  if (fast) {
    CV_DEBUG(kLog, "Got duration from metadata: {:.2f}s (fast path)", *fast);
    info.duration_seconds = *fast;
    return info;
  }
  CV_WARN(kLog, "Metadata extraction failed: {}, falling back to ffprobe", fast.error().message);
  CORVANE_TRY(seconds, ffprobe_duration(path));
  info.duration_seconds = seconds;
  return info;
}

}  // namespace corvane::imports
