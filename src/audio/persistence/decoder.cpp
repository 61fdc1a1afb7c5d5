#include "audio/persistence/decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/capture/resample.hpp"
#include "audio/persistence/ffmpeg_io.hpp"
#include "audio/persistence/metrics.hpp"
#include "audio/persistence/mp4_timeline.hpp"
#include "audio/persistence/truth_format.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"

namespace corvane::audio::persistence {

namespace fs = std::filesystem;

namespace {

// A frame's duration in its stream's time base (0 when unknown): libavutil
// 57.30 (FFmpeg 6) named it `duration` and FFmpeg 7 removed the old
// `pkt_duration`, the only name in Debian 12's FFmpeg 5.1.
std::int64_t frame_duration(const AVFrame& frame) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
  return frame.duration;
#else
  return frame.pkt_duration;
#endif
}

constexpr std::string_view kTarget = "app_lib::audio::decoder";
// The abort line of the passes over decoded audio has the shared audio target.
constexpr std::string_view kCommonTarget = "app_lib::audio::common";
constexpr int kIoBufferBytes = 65536;
// How much silence the packets' timestamps may put between the audio they
// decode to, in all, on the canonical timeline: well above what an encoder's
// priming, an edit list or a dropped damaged packet leave, far below what a
// damaged timescale or sample table spreads a few seconds of audio over
// (minutes, or more than the memory holds). Past it a packet is appended
// where the audio so far ends, so the stream is never longer than what the
// file's packets hold by more than this.
constexpr std::uint64_t kTimestampSilenceSeconds = 1;

std::string lower_extension(const fs::path& p) {
  std::string ext = p.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return text::ascii_lower(ext);
}

// ---- owners of the FFmpeg objects ----

struct CodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrDeleter {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

// A private temporary folder and the WAV inside it, removed with the object.
class TempWav {
 public:
  static Result<TempWav> create(const std::optional<fs::path>& root) {
    fs::path base = root ? *root : fs::path(getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    std::string dir_tmpl = (base / "corvane-decode-XXXXXX").string();
    if (!::mkdtemp(dir_tmpl.data())) return Error::io(std::strerror(errno));
    TempWav t;
    t.dir_ = dir_tmpl;
    std::string file_tmpl = (t.dir_ / ".corvane_decode_XXXXXX.wav").string();
    int fd = ::mkostemps(file_tmpl.data(), 4, O_CLOEXEC);
    if (fd < 0) return Error::io(std::strerror(errno));
    ::close(fd);
    t.file_ = file_tmpl;
    return t;
  }
  TempWav() = default;
  TempWav(TempWav&& o) noexcept : dir_(std::move(o.dir_)), file_(std::move(o.file_)) { o.dir_.clear(); }
  TempWav& operator=(TempWav&&) = delete;
  ~TempWav() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& file() const { return file_; }

 private:
  fs::path dir_, file_;
};

// Sets `stop` while either abort flag is set, until the owner ends.
class AbortRelay {
 public:
  AbortRelay(const AbortSignal* abort, std::atomic<bool>& stop) : abort_(abort), stop_(stop) {
    if (!abort_) return;
    thread_ = std::thread([this] {
      while (!done_.load()) {
        if (abort_->requested()) {
          stop_.store(true);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~AbortRelay() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  const AbortSignal* abort_;
  std::atomic<bool>& stop_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Where the decoded frames go: handed to the sink once they lie more than
// `hold` frames behind the newest one, so that a late packet of the MP4
// timeline can still rewrite them and the end can still be fitted to its
// length.
class FrameStore {
 public:
  FrameStore(const DecodedBlockFn& sink, std::uint64_t hold_seconds) : sink_(sink), hold_seconds_(hold_seconds) {}
  void set_format(std::uint16_t channels, std::uint32_t rate) {
    ch_ = std::max<std::uint16_t>(channels, 1);
    rate_ = rate;
    hold_ = sat_mul(hold_seconds_, rate);
  }
  // The first frames the canonical timeline cuts off.
  void set_skip(std::uint64_t frames) { skip_ = frames; }
  // Frames so far (handed on and held), as a decode held whole would hold them.
  std::uint64_t frames() const { return base_ + buf_.size() / ch_; }
  std::uint64_t samples() const { return sat_mul(frames(), ch_); }

  void append(std::span<const float> s) { buf_.insert(buf_.end(), s.begin(), s.end()); }
  // place_frames at an absolute frame. A packet that would rewrite frames
  // already handed on keeps to what is still held.
  void place(std::span<const float> s, std::uint64_t start, std::uint64_t count) {
    std::uint64_t clip = base_ > start ? base_ - start : 0;
    if (clip > 0) {
      if (!warned_) CV_WARN(kTarget, "A packet reaches {} frames back into audio already passed on; keeping that audio", clip);
      warned_ = true;
      if (clip >= count) return;
    }
    const std::size_t offset = static_cast<std::size_t>(std::min<std::uint64_t>(sat_mul(clip, ch_), s.size()));
    place_frames(buf_, s.subspan(offset), ch_, start + clip - base_, count - clip);
  }
  // Hands on what no packet can rewrite any more, in batches. Frames the
  // cut would take are held, not dropped, until audio past the cut has come
  // (see finish).
  Status release() {
    if (buf_.size() / ch_ < 2 * hold_ + 1) return ok_status();
    const std::uint64_t n = buf_.size() / ch_ - hold_;
    if (base_ + n <= skip_) return ok_status();
    return emit(n);
  }
  // The end: the first `skip` frames cut off, the rest fitted to
  // `length` (counted after the cut), then everything handed on. A start
  // delay as long as the whole audio or longer is no encoder's delay but a
  // damaged header (a mutated timescale turns a thousand samples into a
  // thousand seconds): nothing is cut then, and nothing fitted.
  Result<FitOutcome> finish(std::optional<std::uint64_t> length) {
    if (skip_ != 0 && frames() <= skip_ && frames() > 0) {
      CV_WARN(kTarget, "A start delay of {} frames would cut all {} decoded frames; the header is damaged, nothing is cut",
              skip_, frames());
      skip_ = 0;
      length.reset();
    }
    if (sat_mul(skip_, ch_) == kNoTime) skip_ = kNoTime;  // everything cut
    FitOutcome fit;
    if (length) {
      fit = canonical_length_fit(frames() - std::min(skip_, frames()), *length, rate_);
      if (fit.kind == FitKind::Truncated)
        buf_.resize(buf_.size() - static_cast<std::size_t>(std::min<std::uint64_t>(fit.frames * ch_, buf_.size())));
      else if (fit.kind == FitKind::Padded)
        buf_.resize(buf_.size() + static_cast<std::size_t>(fit.frames * ch_), 0.0f);
    }
    CORVANE_CHECK(emit(buf_.size() / ch_));
    return fit;
  }
  // The frames handed on.
  std::uint64_t kept_frames() const { return emitted_; }
  // The frames cut off at the start (after finish: what was really cut).
  std::uint64_t skip() const { return skip_; }

 private:
  // Hands on the first `n` held frames (those before the cut are dropped).
  Status emit(std::uint64_t n) {
    std::uint64_t from = 0;
    if (skip_ > base_) from = std::min(n, skip_ - base_);
    if (from < n) {
      const auto first = static_cast<std::ptrdiff_t>(from * ch_), last = static_cast<std::ptrdiff_t>(n * ch_);
      CORVANE_CHECK(sink_(DecodedBlock{std::span<const float>(buf_.data() + first, buf_.data() + last), rate_, ch_}));
      emitted_ += n - from;
    }
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n * ch_));
    base_ += n;
    return ok_status();
  }

  const DecodedBlockFn& sink_;
  std::uint64_t hold_seconds_ = 0, hold_ = 0;
  std::uint16_t ch_ = 1;
  std::uint32_t rate_ = 0;
  std::vector<float> buf_;       // frames from base_ on, interleaved
  std::uint64_t base_ = 0;       // absolute frame of buf_[0]
  std::uint64_t skip_ = 0;       // frames before this are cut off
  std::uint64_t emitted_ = 0;
  bool warned_ = false;
};

// Frames a streaming decode holds back: late MP4 packets reach a few
// milliseconds back, the final fit at most a quarter second.
constexpr std::uint64_t kHoldSeconds = 2;

// The libraries' own messages go to our log (debug), not to standard error.
void forward_av_log(void* avcl, int level, const char* format, va_list args) {
  if (level > AV_LOG_WARNING) return;
  char line[1024];
  int print_prefix = 1;
  av_log_format_line2(avcl, level, format, args, line, sizeof line, &print_prefix);
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  CV_DEBUG(kTarget, "ffmpeg: {}", redact_for_log(text));
}

void route_library_logs() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(&forward_av_log); });
}

// FFmpeg pre-conversion of formats decoded through a WAV.
Result<TempWav, AudioDecodeError> convert_with_ffmpeg(const fs::path& input, const std::string& ext_as_written,
                                                      const DecodeProgressFn& progress, const AbortSignal* abort,
                                                      const DecodeOptions& options) {
  CV_INFO(kTarget, "Format requires ffmpeg pre-conversion: .{}", ext_as_written);
  auto ffmpeg = options.ffmpeg ? options.ffmpeg() : std::nullopt;
  if (!ffmpeg)
    return AudioDecodeError::failed(fmt::format(
        "FFmpeg is not currently available. FFmpeg is required to decode .{} files. Please install FFmpeg and try "
        "again.",
        ext_as_written));
  auto tmp = TempWav::create(options.temp_root);
  if (!tmp) return AudioDecodeError::failed("Failed to create temporary WAV file: " + tmp.error().message);
  CV_INFO(kTarget, "Converting .{} to temporary WAV via ffmpeg: {} -> {}", ext_as_written, redact_path_for_log(input),
          redact_path_for_log(tmp->file()));
  if (progress) progress(0, "Converting audio format with FFmpeg...");
  if (!text::is_valid_utf8(input.native())) return AudioDecodeError::failed("Invalid input path (non-UTF8)");
  ChildCommand cmd{ffmpeg->string(),
                   {"-nostdin", "-i", ffmpeg_file_arg(input), "-vn", "-acodec", "pcm_s16le", "-y",
                    ffmpeg_file_arg(tmp->file())}};
  CV_DEBUG(kTarget, "FFmpeg conversion command: {}", redact_for_log(describe_command(cmd)));
  std::atomic<bool> stop{false};
  Result<ChildResult> run = Error::failed("not run");
  {
    // The conversion keeps its own account of its child: a child still
    // registered when the conversion is over is reported as a leak.
    auto resources = capture::ResourceRegistry::create();
    capture::SessionResourceGuard resources_end(resources);
    AbortRelay relay(abort, stop);
    run = run_ffmpeg(cmd, std::nullopt, options.conversion_timeout, &stop, {resources, "decoder"});
  }
  if (!run) return AudioDecodeError::failed("Failed to spawn ffmpeg process: " + run.error().message);
  if (run->cancelled) {
    auto reason = abort ? abort->requested().value_or(AbortReason::Cancelled) : AbortReason::Cancelled;
    CV_INFO(kTarget, "FFmpeg conversion stopped on request: {}", abort_reason_name(reason));
    return AudioDecodeError::aborted(reason);
  }
  const std::string err = text::utf8_lossy(run->err);
  CV_DEBUG(kTarget, "FFmpeg stderr: {}", redact_for_log(err));
  if (run->timed_out) return AudioDecodeError::failed("Failed to wait for ffmpeg process: time limit exceeded");
  if (run->exit_code != 0) {
    CV_ERROR(kTarget, "FFmpeg conversion failed (exit code: {}): {}", run->exit_code, redact_for_log(err));
    return AudioDecodeError::failed(fmt::format(
        "FFmpeg conversion failed with exit code: {}. The file may be corrupted or in an unsupported format.",
        run->exit_code));
  }
  std::error_code ec;
  auto size = fs::file_size(tmp->file(), ec);
  if (ec) return AudioDecodeError::failed("FFmpeg output file not found: " + ec.message());
  if (size == 0)
    return AudioDecodeError::failed("FFmpeg produced an empty output file. The input may contain no audio.");
  if (progress) progress(100, "FFmpeg conversion complete");
  CV_INFO(kTarget, "FFmpeg conversion complete: {} bytes output", size);
  return std::move(*tmp);
}

struct StreamFormat {
  std::uint16_t channels = 1;
  std::uint32_t rate = 0;
  // Why the read stopped before the file's end; none when it reached it.
  std::optional<std::string> unread;
  // The audio the decoder produced from the file's packets, per channel, the
  // start delay off. Unlike the stream's length it holds no silence that the
  // placement filled in, so damaged timestamps never inflate it.
  std::uint64_t read_frames = 0;
};

// Decodes `path` into `store` (MP4-family files, `candidate`, on their
// canonical timeline).
Result<StreamFormat, AudioDecodeError> decode_file(const fs::path& path, bool candidate, const DecodeProgressFn& progress,
                                                   const AbortSignal* abort, std::optional<std::uint64_t> ceiling,
                                                   FrameStore& store) {
  route_library_logs();
  // ---- open and probe ----
  FdIo io;
  io.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (io.fd < 0)
    return AudioDecodeError::failed(
        fmt::format("Failed to open audio file '{}': {}", display_path(path), std::strerror(errno)));
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
  std::unique_ptr<AVIOContext, AvioDeleter> avio(
      avio_alloc_context(buffer, kIoBufferBytes, 0, &io, &fd_io_read, nullptr, &fd_io_seek));
  if (!avio) {
    av_free(buffer);
    return AudioDecodeError::failed("Failed to probe audio format: out of memory");
  }
  AVFormatContext* raw = avformat_alloc_context();
  raw->pb = avio.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVDictionary* opts = nullptr;
  // The start delay of MP4-family files is handled on the canonical timeline,
  // not by the library's edit-list handling.
  if (candidate) av_dict_set(&opts, "ignore_editlist", "1", 0);
  int rc = avformat_open_input(&raw, path.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  if (rc < 0) return AudioDecodeError::failed("Failed to probe audio format: " + av_error_text(rc));
  std::unique_ptr<AVFormatContext, FormatDeleter> fmtx(raw);
  rc = avformat_find_stream_info(fmtx.get(), nullptr);
  if (rc < 0) return AudioDecodeError::failed("Failed to probe audio format: " + av_error_text(rc));

  // ---- the track ----
  AVStream* st = nullptr;
  for (unsigned i = 0; i < fmtx->nb_streams; ++i) {
    AVStream* s = fmtx->streams[i];
    if (!st && s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && s->codecpar->codec_id != AV_CODEC_ID_NONE)
      st = s;
    else
      s->discard = AVDISCARD_ALL;
  }
  if (!st) return AudioDecodeError::failed("No audio track found in file");
  const AVCodecParameters* par = st->codecpar;
  const auto rate = static_cast<std::uint32_t>(std::max(par->sample_rate, 0));
  if (rate == 0) return AudioDecodeError::failed("Unknown sample rate");
  std::uint16_t channels = 1;
  if (par->ch_layout.nb_channels > 0) {
    channels = static_cast<std::uint16_t>(par->ch_layout.nb_channels);
  } else {
    CV_WARN(kTarget,
            "Audio track metadata reported 0 channels; falling back to mono until decoded audio confirms the channel "
            "layout");
  }
  CV_DEBUG(kTarget, "Audio track: {}Hz, {} channels (from metadata)", rate, channels);
  std::optional<TimeBase> tb;
  if (st->time_base.num > 0 && st->time_base.den > 0)
    tb = TimeBase{static_cast<std::uint64_t>(st->time_base.num), static_cast<std::uint64_t>(st->time_base.den)};
  std::optional<std::uint32_t> codec_delay;
  if (par->initial_padding > 0) codec_delay = static_cast<std::uint32_t>(par->initial_padding);

  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec)
    return AudioDecodeError::failed(fmt::format("Failed to create decoder: unsupported codec {}",
                                                avcodec_get_name(par->codec_id)));
  std::unique_ptr<AVCodecContext, CodecDeleter> dec(avcodec_alloc_context3(codec));
  if (!dec || avcodec_parameters_to_context(dec.get(), par) < 0)
    return AudioDecodeError::failed("Failed to create decoder: cannot configure it");
  dec->pkt_timebase = st->time_base;
  // MP4-family files are trimmed on the canonical timeline; other formats
  // keep the library's own gapless trimming (MP3 encoder delay and padding).
  if (candidate) dec->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  rc = avcodec_open2(dec.get(), codec, nullptr);
  if (rc < 0) return AudioDecodeError::failed("Failed to create decoder: " + av_error_text(rc));

  // ---- target and expected counts ----
  std::optional<std::uint64_t> target, expected, cap;
  if (tb && st->duration != AV_NOPTS_VALUE && st->duration > 0) {
    const double secs = tb->seconds(static_cast<std::uint64_t>(st->duration));
    if (std::isfinite(secs) && secs >= 0) {
      target = round_to_u64(secs * rate);
      expected = sat_mul(*target, channels);
    }
  }
  const std::uint64_t frames_per_ms = std::max<std::uint64_t>(1, rate / 1000);
  if (target) cap = sat_add(*target, rate / 4);
  // The start delay cut off the canonical timeline (read from the header).
  const std::uint64_t skip = candidate ? start_skip_frames(path, codec_delay, tb, rate) : 0;
  store.set_format(channels, rate);
  store.set_skip(skip);

  std::vector<float> conv;
  std::unique_ptr<SwrContext, SwrDeleter> swr;
  bool first_buffer = true;
  std::optional<std::uint64_t> origin, last_ts, last_dur;
  std::uint32_t last_percent = 0;
  // Set when what follows in the file cannot be read or decoded: the decode
  // keeps what came before and says so.
  std::optional<std::string> unread;
  bool undecodable = false;  // the decoded audio itself broke off: nothing more is taken
  // Frames the decoder produced: what was read of the file, whatever the
  // timestamps say about where it goes.
  std::uint64_t decoded_frames = 0;
  auto read_so_far = [&] { return static_cast<double>(decoded_frames) / rate; };
  std::unique_ptr<AVPacket, PacketDeleter> pkt(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());

  auto handle_frame = [&]() -> std::optional<AudioDecodeError> {
    const int n_ch = frame->ch_layout.nb_channels;
    if (n_ch <= 0) return AudioDecodeError::failed("Decoded audio reported 0 channels");
    if (first_buffer) {
      if (n_ch != channels) {
        CV_INFO(kTarget, "Channel count corrected: metadata={} actual={} (using actual)", channels, n_ch);
        channels = static_cast<std::uint16_t>(n_ch);
        if (target) expected = sat_mul(*target, channels);
        store.set_format(channels, rate);
      }
      AVChannelLayout layout;
      if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&layout, n_ch);
      else
        av_channel_layout_copy(&layout, &frame->ch_layout);
      SwrContext* s = nullptr;
      int e = swr_alloc_set_opts2(&s, &layout, AV_SAMPLE_FMT_FLT, frame->sample_rate, &layout,
                                  static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
      av_channel_layout_uninit(&layout);
      if (e < 0 || swr_init(s) < 0) {
        swr_free(&s);
        return AudioDecodeError::failed("Failed to create decoder: cannot convert its sample format");
      }
      swr.reset(s);
      first_buffer = false;
    } else if (n_ch != channels) {
      unread = fmt::format("Failed to decode audio after {:.2f}s of audio: the channel count changed mid-stream: {} -> {}",
                           read_so_far(), channels, n_ch);
      undecodable = true;
      return std::nullopt;
    }
    // Timeline bookkeeping.
    const bool has_ts = frame->pts != AV_NOPTS_VALUE && frame->pts >= 0;
    const std::uint64_t ts = has_ts ? static_cast<std::uint64_t>(frame->pts) : 0;
    const std::int64_t frame_dur = frame_duration(*frame);
    std::uint64_t dur = frame_dur > 0 ? static_cast<std::uint64_t>(frame_dur) : 0;
    if (dur == 0 && tb && frame->sample_rate > 0)
      dur = static_cast<std::uint64_t>(av_rescale_q(frame->nb_samples, AVRational{1, frame->sample_rate}, st->time_base));
    if (has_ts) {
      if (!origin) origin = ts;
      last_ts = ts;
      last_dur = dur;
    }
    // Convert.
    conv.resize(static_cast<std::size_t>(frame->nb_samples) * channels);
    auto* dst = reinterpret_cast<std::uint8_t*>(conv.data());
    int got = swr_convert(swr.get(), &dst, frame->nb_samples, const_cast<const std::uint8_t**>(frame->extended_data),
                          frame->nb_samples);
    if (got < 0) {
      unread = fmt::format("Failed to convert decoded samples after {:.2f}s of audio: {}", read_so_far(),
                           av_error_text(got));
      undecodable = true;
      return std::nullopt;
    }
    conv.resize(static_cast<std::size_t>(got) * channels);
    decoded_frames = sat_add(decoded_frames, static_cast<std::uint64_t>(got));
    // Place or append.
    if (candidate && tb && has_ts && origin) {
      // The decoded audio so far (this packet's too), and the silence the
      // timestamps may add to it.
      std::uint64_t limit = sat_add(decoded_frames, sat_mul(rate, kTimestampSilenceSeconds));
      if (cap) limit = std::min(limit, *cap);
      Placement p = choose_placement(packet_frame_span(*tb, *origin, ts, dur, rate), conv.size(), channels,
                                     frames_per_ms, limit);
      if (p.append) {
        store.append(conv);
      } else {
        if (ceiling) {
          const std::uint64_t bytes = sat_mul(sat_mul(sat_add(p.start, p.count), channels), 4);
          if (bytes > *ceiling) {
            CV_INFO(kTarget, "Decode aborted: canonical placement {} bytes exceeds ceiling {} bytes", bytes, *ceiling);
            return AudioDecodeError::too_large(bytes, *ceiling);
          }
        }
        store.place(conv, p.start, p.count);
      }
    } else {
      store.append(conv);
    }
    if (ceiling && sat_mul(store.samples(), 4) > *ceiling) {
      CV_INFO(kTarget, "Decode aborted: decoded buffer {} bytes exceeds ceiling {} bytes", store.samples() * 4, *ceiling);
      return AudioDecodeError::too_large(store.samples() * 4, *ceiling);
    }
    if (auto released = store.release(); !released) return AudioDecodeError::failed(released.error().message);
    if (progress && expected && *expected != 0) {
      double pct = static_cast<double>(store.samples()) / static_cast<double>(*expected) * 100.0;
      auto percent = static_cast<std::uint32_t>(std::clamp(pct, 0.0, 4294967295.0));
      if (percent >= last_percent + 10 && percent <= 100) {
        progress(percent, fmt::format("Decoding audio: {}%", percent));
        last_percent = percent;
      }
    }
    return std::nullopt;
  };

  auto drain_frames = [&]() -> std::optional<AudioDecodeError> {
    for (;;) {
      int r = avcodec_receive_frame(dec.get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return std::nullopt;
      if (r < 0) {
        CV_WARN(kTarget, "Error decoding packet: {}", redact_for_log(av_error_text(r)));
        return std::nullopt;
      }
      auto e = handle_frame();
      av_frame_unref(frame.get());
      if (e || undecodable) return e;
    }
  };

  // ---- packet loop ----
  for (;;) {
    if (abort) {
      if (auto reason = abort->requested()) {
        CV_INFO(kTarget, "Decode aborted at packet boundary ({} samples accumulated): {}", store.samples(),
                abort_reason_name(*reason));
        return AudioDecodeError::aborted(*reason);
      }
    }
    rc = av_read_frame(fmtx.get(), pkt.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) {
      // Not the end of the file: what follows cannot be read. What came
      // before is kept, and the result says that the read stopped here.
      CV_WARN(kTarget, "Error reading packet: {}", redact_for_log(av_error_text(rc)));
      unread = fmt::format("Failed to read audio file after {:.2f}s of audio: {}", read_so_far(), av_error_text(rc));
      break;
    }
    if (pkt->stream_index != st->index) {
      av_packet_unref(pkt.get());
      continue;
    }
    if (pkt->flags & AV_PKT_FLAG_CORRUPT) {
      // The container could not read this packet whole: the file ends (or
      // breaks) before its audio does. Whole PCM samples at its start are
      // still good; a compressed packet cut short is not decoded.
      CV_WARN(kTarget, "Error reading packet: {}", "the packet is incomplete");
      const bool pcm = par->codec_id >= AV_CODEC_ID_PCM_S16LE && par->codec_id < AV_CODEC_ID_ADPCM_IMA_QT;
      if (pcm && avcodec_send_packet(dec.get(), pkt.get()) >= 0) {
        if (auto e = drain_frames()) {
          av_packet_unref(pkt.get());
          return *e;
        }
      }
      av_packet_unref(pkt.get());
      if (!unread)
        unread = fmt::format("Failed to read audio file after {:.2f}s of audio: the file is truncated or damaged",
                             read_so_far());
      break;
    }
    rc = avcodec_send_packet(dec.get(), pkt.get());
    av_packet_unref(pkt.get());
    if (rc < 0 && rc != AVERROR(EAGAIN)) {
      CV_WARN(kTarget, "Error decoding packet: {}", redact_for_log(av_error_text(rc)));
      continue;
    }
    if (auto e = drain_frames()) return *e;
    if (undecodable) break;
  }
  if (!undecodable) {
    // What the decoder still holds of the packets read whole.
    avcodec_send_packet(dec.get(), nullptr);
    if (auto e = drain_frames()) return *e;
  }

  // ---- after the last packet ----
  if (progress) progress(100, "Decoding complete");
  // A file that yielded nothing is never a success, whatever stopped it.
  if (store.frames() == 0) return AudioDecodeError::failed(unread.value_or("No audio samples decoded from file"));
  if (unread) CV_WARN(kTarget, "Decode kept the {:.2f}s read before the rest of the file failed", read_so_far());
  std::optional<std::uint64_t> timeline;
  if (origin && tb && last_ts) {
    const double span = std::max(tb->seconds(sat_add(*last_ts, last_dur.value_or(0))) - tb->seconds(*origin), 0.0);
    if (std::isfinite(span)) timeline = round_to_u64(span * rate);
  }
  if (abort && abort->cancel_requested && abort->cancel_requested->load()) {
    CV_INFO(kTarget, "Decode cancelled before canonical trim");
    return AudioDecodeError::aborted(AbortReason::Cancelled);
  }
  std::optional<std::uint64_t> length;
  // A file read only in part is not stretched to the length its header
  // declares: it ends where its readable audio does.
  if (candidate && unread) {
    if (timeline) length = sat_sub(*timeline, skip);
  } else if (candidate && (target || timeline)) {
    length = sat_sub(target ? *target : *timeline, skip);
  }
  auto fit = store.finish(length);
  if (!fit) return AudioDecodeError::failed(fit.error().message);
  const double ms = rate == 0 ? 0.0 : static_cast<double>(fit->frames) * 1000.0 / rate;
  if (fit->kind == FitKind::ExcessTooLarge)
    CV_WARN(kTarget, "Canonical resize skipped for {}: decoded audio exceeds target by {} frames ({:.0f}ms); drift retained",
            redact_path_for_log(path), fit->frames, ms);
  else if (fit->kind == FitKind::ShortfallTooLarge)
    CV_WARN(kTarget,
            "Canonical extend skipped for {}: decoded audio is shorter than target by {} frames ({:.0f}ms); padding "
            "capped to avoid oversized allocation; drift retained",
            redact_path_for_log(path), fit->frames, ms);
  CV_INFO(kTarget, "Decoded {} samples ({:.2f}s) at {}Hz, {} channels", store.kept_frames() * channels,
          static_cast<double>(store.kept_frames()) / rate, rate, channels);
  const std::uint64_t read_frames = std::min(sat_sub(decoded_frames, store.skip()), store.kept_frames());
  return StreamFormat{channels, rate, std::move(unread), read_frames};
}

// Decodes through the FFmpeg executable first where the format needs it.
Result<StreamFormat, AudioDecodeError> decode_into(const fs::path& path, const DecodeProgressFn& progress,
                                                   const AbortSignal* abort, std::optional<std::uint64_t> ceiling,
                                                   const DecodeOptions& options, FrameStore& store) {
  CV_INFO(kTarget, "Decoding audio file: {}", redact_path_for_log(path));
  const std::string ext = lower_extension(path);
  if (ext == "webm" || ext == "mkv" || ext == "wma") {
    std::string written = path.extension().string().substr(1);
    auto wav = convert_with_ffmpeg(path, written, progress, abort, options);
    if (!wav) return wav.error();
    // A converted file is never on the MP4 canonical timeline.
    return decode_file(wav->file(), false, progress, abort, ceiling, store);
  }
  return decode_file(path, is_canonical_timeline_candidate(path), progress, abort, ceiling, store);
}

}  // namespace

std::string_view abort_reason_name(AbortReason r) { return r == AbortReason::Paused ? "Paused" : "Cancelled"; }

std::optional<AbortReason> AbortSignal::requested() const {
  if (cancel_requested && cancel_requested->load()) return AbortReason::Cancelled;
  if (pause_requested && pause_requested->load()) return AbortReason::Paused;
  return std::nullopt;
}

std::string AudioDecodeError::text() const {
  switch (kind) {
    case Kind::Failed: return message;
    case Kind::Aborted: return fmt::format("decoder returned unexpected abort reason without signal: {}", abort_reason_name(reason));
    case Kind::TooLarge: return fmt::format("decoded audio ({} bytes) exceeds the {}-byte in-memory limit", bytes, limit);
  }
  return message;
}

Result<StreamedAudio, AudioDecodeError> stream_audio_file(const fs::path& path, const DecodedBlockFn& sink,
                                                          DecodeProgressFn progress, const AbortSignal* abort,
                                                          std::optional<std::uint64_t> ceiling,
                                                          const DecodeOptions& options) {
  FrameStore store(sink, kHoldSeconds);
  auto format = decode_into(path, progress, abort, ceiling, options, store);
  if (!format) return format.error();
  StreamedAudio out;
  out.channels = format->channels;
  out.sample_rate = format->rate;
  out.frames = store.kept_frames();
  out.duration_secs = static_cast<double>(out.frames) / format->rate;
  out.read_secs = static_cast<double>(format->read_frames) / format->rate;
  out.unread = std::move(format->unread);
  return out;
}

Result<PipelineAudio, AudioDecodeError> stream_audio_file_at_pipeline_rate(const fs::path& path,
                                                                           const PipelineBlockFn& sink,
                                                                           const std::function<void()>& restart,
                                                                           DecodeProgressFn progress,
                                                                           const AbortSignal* abort,
                                                                           std::optional<std::uint64_t> ceiling,
                                                                           const DecodeOptions& options) {
  std::optional<float> peak;  // known after a pass that found it above 1
  for (;;) {
    std::unique_ptr<capture::PipelineRateStream> rate;
    auto block = [&](const DecodedBlock& b) -> Status {
      if (!rate) {
        CORVANE_TRY(made, capture::PipelineRateStream::create(b.sample_rate, b.channels, peak, sink));
        rate = std::move(made);
      }
      return rate->push(b.samples);
    };
    auto streamed = stream_audio_file(path, block, progress, abort, ceiling, options);
    if (!streamed) {
      // The conversion to the pipeline's format runs block by block inside
      // the decode, so the decode's stop is where its loop stops too.
      if (streamed.error().kind == AudioDecodeError::Kind::Aborted)
        CV_INFO(kCommonTarget, "Aborting {} loop: {}", "mono conversion", abort_reason_name(streamed.error().reason));
      return streamed.error();
    }
    if (!rate) return AudioDecodeError::failed("No audio samples decoded from file");
    if (auto done = rate->finish(); !done) return AudioDecodeError::failed(done.error().message);
    if (rate->exact()) return PipelineAudio{*streamed, rate->output_samples()};
    peak = rate->peak();
    CV_INFO(kTarget, "Audio samples exceed valid range (max: {:.3f}); converting again with that scale", *peak);
    if (restart) restart();
  }
}

}  // namespace corvane::audio::persistence
