/*
 * Finds who speaks in overlapping audio windows and turns each speaker's share into embeddings or
 * features. On the chunk path, segment_window classifies frames, assemble_chunk turns the classes
 * into activity and overlap masks, and embed_30s_chunk runs the backbone once per chunk and pools
 * its output under those masks. On the window path, prepare_window_signals cuts out a speaker's
 * samples and extract_signal_features computes their filterbank rows. The worker functions run
 * both paths over channels, stopping when a channel refuses a message and checking for
 * cancellation between steps.
 */
#include "segmentation.hpp"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "internal.hpp"

namespace diarize::detail {
namespace {

// Speakers of each powerset class.
constexpr std::array<std::array<int, 2>, kPowersetClasses> kClassSpeakers = {{
    {-1, -1}, {0, -1}, {1, -1}, {2, -1}, {0, 1}, {0, 2}, {1, 2}}};

}  // namespace

// Softmax over the classes, then each speaker sums the classes containing them. Class
// probabilities 0.1, 0.5, 0.1, 0, 0.3, 0, 0 give speaker 0 a value of 0.5 + 0.3 = 0.8 and speaker
// 1 one of 0.1 + 0.3 = 0.4. The three results need not add up to 1.
std::array<float, 3> powerset_to_speakers(const float* v) {
  float mx = -std::numeric_limits<float>::infinity();
  for (std::size_t k = 0; k < kPowersetClasses; ++k) {
    if (!std::isnan(v[k]) && v[k] > mx) mx = v[k];
  }
  float p[kPowersetClasses];
  float sum = 0.0f;
  for (std::size_t k = 0; k < kPowersetClasses; ++k) {
    // Subtracting the maximum keeps exp from overflowing on large scores and leaves the ratios
    // unchanged. A NaN score is skipped in the maximum but reaches the sum, and so makes the three
    // results NaN.
    p[k] = std::exp(v[k] - mx);
    sum += p[k];
  }
  for (std::size_t k = 0; k < kPowersetClasses; ++k) p[k] /= sum;
  std::array<float, 3> s;
  s[0] = 0.0f + p[1] + p[4] + p[5];
  s[1] = 0.0f + p[2] + p[4] + p[6];
  s[2] = 0.0f + p[3] + p[5] + p[6];
  return s;
}

std::uint8_t powerset_argmax(const float* v) {
  std::uint8_t best = 0;
  for (std::uint8_t k = 1; k < kPowersetClasses; ++k) {
    // The later class wins ties and any comparison with a non-number.
    if (!(v[k] < v[best])) best = k;
  }
  return best;
}

WindowSegmentation segment_window(Ort::Session& session, std::span<const float> samples, std::uint64_t start,
                                  std::uint64_t valid_end) {
  std::vector<float> window(kWindowSamples, 0.0f);
  // The window ends at the earliest of its own length, the valid audio and the buffer; what lies
  // beyond stays silent.
  const std::uint64_t end = std::min<std::uint64_t>({start + kWindowSamples, valid_end, samples.size()});
  if (start < end) std::copy(samples.begin() + start, samples.begin() + end, window.begin());
  FloatTensor out = run_one(session, "waveform", {1, 1, static_cast<std::int64_t>(kWindowSamples)}, window.data(),
                            window.size(), "segmentation");
  WindowSegmentation ws;
  ws.speaker_probs.resize(kFramesPerWindow);
  ws.powerset_class.resize(kFramesPerWindow);
  float row[kPowersetClasses];
  for (std::size_t f = 0; f < kFramesPerWindow; ++f) {
    for (std::size_t k = 0; k < kPowersetClasses; ++k) {
      const std::size_t pos = f * kPowersetClasses + k;
      // The output is read as frames times classes, row by row. A position past its end reads as 0
      // instead of running out of bounds.
      row[k] = pos < out.values.size() ? out.values[pos] : 0.0f;
    }
    ws.powerset_class[f] = powerset_argmax(row);
    ws.speaker_probs[f] = powerset_to_speakers(row);
  }
  return ws;
}

namespace {

// The chunk's record from its windows' segmentations, in window order.
ChunkSegmentation assemble_chunk(std::vector<WindowSegmentation> windows) {
  ChunkSegmentation cs;
  for (auto& w : windows) {
    std::vector<std::array<float, 3>> act(kFramesPerWindow, {0.0f, 0.0f, 0.0f});
    std::array<float, 3> active{0.0f, 0.0f, 0.0f};
    std::vector<float> ov(kFramesPerWindow, 0.0f);
    for (std::size_t f = 0; f < kFramesPerWindow; ++f) {
      const auto& spk = kClassSpeakers[w.powerset_class[f]];
      for (int s : spk) {
        if (s < 0) continue;
        act[f][s] = 1.0f;
        active[s] += 1.0f;
      }
      if (spk[1] >= 0) ov[f] = 1.0f;
    }
    cs.activity.push_back(std::move(act));
    cs.windows.push_back(std::move(w));
    cs.active_frames.push_back(active);
    cs.overlap.push_back(std::move(ov));
  }
  return cs;
}

// The chunk's windows that start before `valid_end`.
std::size_t window_count(std::uint64_t chunk_start, std::uint64_t valid_end) {
  std::size_t m = 0;
  while (m < kWindowsPerChunk && chunk_start + m * kSampleRate < valid_end) ++m;
  return m;
}

}  // namespace

ChunkSegmentation segment_chunk(Ort::Session& session, std::span<const float> samples, std::uint64_t chunk_start,
                                std::uint64_t valid_end) {
  std::vector<WindowSegmentation> windows;
  const std::size_t m = window_count(chunk_start, valid_end);
  for (std::size_t i = 0; i < m; ++i)
    windows.push_back(segment_window(session, samples, chunk_start + i * kSampleRate, valid_end));
  return assemble_chunk(std::move(windows));
}

// Spreads the windows over one thread per session. Threads draw the next index from a shared
// counter and write to that index's own slot, so the result keeps window order without a lock. The
// output does not depend on which session took which window, provided the sessions hold the same
// model.
ChunkSegmentation segment_chunk_on(const std::vector<std::unique_ptr<Ort::Session>>& sessions,
                                   std::span<const float> samples, std::uint64_t chunk_start, std::uint64_t valid_end,
                                   const std::function<bool()>& share_now) {
  if (sessions.size() < 2) return segment_chunk(*sessions.at(0), samples, chunk_start, valid_end);
  const std::size_t m = window_count(chunk_start, valid_end);
  std::vector<WindowSegmentation> windows(m);
  std::atomic<std::size_t> next{0};
  std::vector<Status> status(sessions.size(), Status(Ok{}));
  std::vector<std::thread> helpers;
  auto work = [&](std::size_t k) {
    // An exception leaving a thread function would end the process, so it is stored as this
    // worker's status. The other workers go on drawing windows.
    status[k] = guarded<Ok>([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < m;)
        windows[i] = segment_window(*sessions[k], samples, chunk_start + i * kSampleRate, valid_end);
      return Ok{};
    });
  };
  auto share = [&] {
    // Session 0 belongs to the calling thread. No more helpers are started than there are windows
    // to occupy them.
    for (std::size_t k = 1; k < sessions.size() && k < m; ++k) helpers.emplace_back(work, k);
  };
  if (!share_now) {
    share();
    work(0);
  } else {
    // The calling thread goes on alone until `share_now` answers true.
    status[0] = guarded<Ok>([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < m;) {
        windows[i] = segment_window(*sessions[0], samples, chunk_start + i * kSampleRate, valid_end);
        // Asked after each window until helpers are running; they then join in on the windows not
        // yet drawn.
        if (helpers.empty() && share_now()) share();
      }
      return Ok{};
    });
  }
  // The helpers use locals of this function by reference, so they must be joined before a failure
  // is raised or the result is assembled.
  for (auto& t : helpers) t.join();
  for (const auto& st : status)
    if (!st.ok()) fail(st.error().message);
  return assemble_chunk(std::move(windows));
}

// Gives the position of a window's first frame on the chunk-wide grid, at 58.9 frames per window
// step: window 1 starts at 58 and window 2 at floor(117.8) = 117.
std::size_t chunk_grid_offset(std::size_t window) {
  return static_cast<std::size_t>(std::floor(static_cast<float>(window) * 58.9f));
}

// Runs the backbone once on the whole chunk; a window and speaker then cost only a weighted mean
// and deviation over its output and one linear layer. Returns no records for fewer than 10
// filterbank rows or no windows. Raises an error if the backbone output and the layer's weights do
// not fit together.
std::vector<SpeakerWindowEmbedding> embed_30s_chunk(Ort::Session& backbone, const std::vector<float>& fc_weight,
                                                    const std::vector<float>& fc_bias,
                                                    std::span<const float> chunk_samples,
                                                    const ChunkSegmentation& seg, std::uint64_t chunk_index,
                                                    std::uint64_t hop, std::uint64_t valid_samples) {
  std::vector<SpeakerWindowEmbedding> records;
  const std::vector<FbankRow> fb = compute_fbank(chunk_samples);
  if (fb.size() < 10) return records;
  const std::string out_name = first_output_name(backbone);
  FloatTensor x = run_one(backbone, "fbank", {1, static_cast<std::int64_t>(fb.size()), kFbankBins},
                          fb.front().data(), fb.size() * kFbankBins, out_name);
  if (x.shape.size() != 4 || x.shape[0] != 1 || x.shape[1] <= 0 || x.shape[2] <= 0 || x.shape[3] <= 0) {
    std::string dims;
    for (auto d : x.shape) dims += (dims.empty() ? "" : ", ") + std::to_string(d);
    fail(fmt::format("backbone output must be a tensor [1, C, F, T'], got [{}]", dims));
  }
  const std::size_t C = static_cast<std::size_t>(x.shape[1]);
  const std::size_t F = static_cast<std::size_t>(x.shape[2]);
  const std::size_t Tp = static_cast<std::size_t>(x.shape[3]);
  const std::size_t rows = C * F;
  const std::size_t stats_len = 2 * rows;
  const std::size_t out_dim = fc_bias.size();
  if (x.values.size() != rows * Tp) fail("backbone output holds fewer values than its shape");
  if (out_dim == 0 || fc_weight.size() != out_dim * stats_len) {
    fail(fmt::format("FC weight holds {} values, expected {} ({} outputs x {} statistics of the backbone output)",
                     fc_weight.size(), out_dim * stats_len, out_dim, stats_len));
  }
  if (seg.windows.empty()) return records;

  using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  Eigen::Map<const RowMajor> W(fc_weight.data(), static_cast<Eigen::Index>(out_dim),
                               static_cast<Eigen::Index>(stats_len));
  Eigen::Map<const Eigen::VectorXf> bias(fc_bias.data(), static_cast<Eigen::Index>(out_dim));

  const std::uint64_t real_seconds = valid_samples / kSampleRate;
  std::vector<float> grid(kChunkGridFrames);
  std::vector<float> w(Tp);
  Eigen::VectorXf stats(static_cast<Eigen::Index>(stats_len));
  for (std::size_t i = 0; i < seg.windows.size(); ++i) {
    // Skips windows reaching more than one step past the whole seconds of real audio. With
    // real_seconds = 12, window 3 is the last one kept; below 9 none is.
    if (i + 10 > real_seconds + 1) continue;
    const auto& act = seg.activity[i];
    const auto& ov = seg.overlap[i];
    const std::size_t o = chunk_grid_offset(i);
    for (std::size_t spk = 0; spk < 3; ++spk) {
      // Speakers active in two frames or fewer are left out. This count still includes overlapped
      // frames.
      if (!(seg.active_frames[i][spk] > 2.0f)) continue;
      std::fill(grid.begin(), grid.end(), 0.0f);
      for (std::size_t j = 0; j < kFramesPerWindow; ++j) {
        if (o + j >= kChunkGridFrames) break;
        // Frames where two speakers overlap get weight 0, so an embedding draws on solo speech
        // only.
        const float v = (1.0f - ov[j]) * (act[j][spk] > 0.5f ? 1.0f : 0.0f);
        grid[o + j] = std::max(grid[o + j], v);
      }
      std::fill(w.begin(), w.end(), 0.0f);
      for (std::size_t g = 0; g < kChunkGridFrames; ++g) {
        if (!(grid[g] > 0.0f)) continue;
        // Maps a grid frame to the backbone time step at the same relative position. Several
        // frames may share a step; taking the maximum keeps its weight at 0 or 1.
        const std::size_t t = std::min(Tp - 1, g * Tp / kChunkGridFrames);
        w[t] = std::max(w[t], grid[g]);
      }
      float wsum = 0.0f;
      for (float v : w) wsum += v;
      if (wsum < 1.0f) continue;
      // Together with the division by wsum this divides the squared deviations by wsum - 1, the
      // unbiased variance. Two steps with values 1 and 3 have mean 2 and squared deviations
      // summing to 2; 2 / 2 * 2 gives variance 2. A single step keeps deviation 0.
      const float var_scale = wsum > 1.0f ? wsum / (wsum - 1.0f) : 1.0f;
      for (std::size_t r = 0; r < rows; ++r) {
        const float* xr = &x.values[r * Tp];
        float m = 0.0f;
        for (std::size_t t = 0; t < Tp; ++t) m += xr[t] * w[t];
        m /= wsum;
        float v = 0.0f;
        for (std::size_t t = 0; t < Tp; ++t) {
          const float d = xr[t] - m;
          v += d * d * w[t];
        }
        v /= wsum;
        if (wsum > 1.0f) v *= var_scale;
        // The means fill the first half of stats and the deviations the second, the order the
        // columns of W must follow.
        stats[static_cast<Eigen::Index>(r)] = m;
        stats[static_cast<Eigen::Index>(rows + r)] = std::sqrt(v);
      }
      SpeakerWindowEmbedding rec;
      Eigen::VectorXf e = W * stats + bias;
      rec.embedding.assign(e.data(), e.data() + e.size());
      std::size_t clean = 0;
      rec.activity.resize(kFramesPerWindow);
      for (std::size_t j = 0; j < kFramesPerWindow; ++j) {
        rec.activity[j] = act[j][spk];
        // clean_fraction counts solo frames only, whereas the stored activity keeps overlapped
        // frames as well.
        if (act[j][spk] > 0.5f && ov[j] == 0.0f) ++clean;
      }
      rec.clean_fraction = static_cast<float>(clean) / 589.0f;
      // Numbers windows across chunks: with hop 20, window 3 of chunk 2 gets 43.
      rec.window_index = chunk_index * hop + i;
      rec.local_speaker = spk;
      records.push_back(std::move(rec));
    }
  }
  return records;
}

// Precomputes the frame of each sample, as prepare_window_signals needs it per speaker and window.
// Samples 0 to 271 belong to frame 0, and 272 * 589 / 160000 is the first to reach 1. The cap of
// 588 is the last of 589 frames.
std::vector<std::uint32_t> build_sample_to_frame() {
  std::vector<std::uint32_t> t(kWindowSamples);
  for (std::uint64_t i = 0; i < kWindowSamples; ++i) {
    t[i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(i * 589 / 160000, 588));
  }
  return t;
}

// Cuts out, for each of three speakers, the samples of the frames where they are active and closes
// the gaps between them. signals and keys grow together, so entry k of one belongs to entry k of
// the other; speakers with too little speech have no entry.
MaskedSignals prepare_window_signals(std::span<const float> signal, const std::vector<std::array<float, 3>>& probs,
                                     std::uint64_t chunk_index, std::uint64_t step, std::uint64_t signal_end,
                                     std::size_t min_samples, std::size_t min_frames,
                                     const std::vector<std::uint32_t>& sample_to_frame) {
  MaskedSignals out;
  std::vector<float> window(kWindowSamples, 0.0f);
  const std::uint64_t start = chunk_index * step;
  const std::uint64_t end = std::min<std::uint64_t>({start + kWindowSamples, signal_end, signal.size()});
  if (start < end) std::copy(signal.begin() + start, signal.begin() + end, window.begin());

  std::vector<float> overlap(kFramesPerWindow, 0.0f);
  for (std::size_t f = 0; f < kFramesPerWindow && f < probs.size(); ++f) {
    int active = 0;
    for (int s = 0; s < 3; ++s) active += probs[f][s] > 0.5f ? 1 : 0;
    overlap[f] = active > 1 ? 1.0f : 0.0f;
  }
  for (std::uint64_t spk = 0; spk < 3; ++spk) {
    std::vector<float> full(kFramesPerWindow, 0.0f), clean(kFramesPerWindow, 0.0f);
    std::size_t clean_count = 0;
    for (std::size_t f = 0; f < kFramesPerWindow && f < probs.size(); ++f) {
      full[f] = probs[f][spk];
      clean[f] = full[f] * (1.0f - overlap[f]);
      if (clean[f] > 0.5f) ++clean_count;
    }
    // Prefers solo speech and falls back to the speaker's full activity when fewer than min_frames
    // solo frames exist.
    const std::vector<float>& mask = clean_count >= min_frames ? clean : full;
    std::size_t count = 0;
    for (float v : mask) count += v > 0.5f ? 1 : 0;
    // The share of 0.2 means at least 118 frames, since 117 / 589 is about 0.199.
    if (count < min_frames || static_cast<float>(count) / 589.0f < 0.2f) continue;
    std::vector<float> masked;
    masked.reserve(kWindowSamples);
    for (std::size_t i = 0; i < kWindowSamples; ++i) {
      if (mask[sample_to_frame[i]] > 0.5f) masked.push_back(window[i]);
    }
    if (masked.size() < min_samples) continue;
    out.signals.push_back(std::move(masked));
    out.keys.emplace_back(chunk_index, spk);
  }
  return out;
}

std::optional<SignalFeatures> extract_signal_features(const std::vector<float>& masked, EmbeddingKey key) {
  std::vector<FbankRow> rows = compute_fbank(masked);
  if (rows.size() < 10) return std::nullopt;
  return SignalFeatures{std::move(rows), key};
}

void run_chunk_segmentation_worker(Chunk30Shared& sh, Ort::Session& session, Channel<ChunkWork>& work) {
  // The shared counter lets several workers run side by side without taking a chunk twice. Chunks
  // may reach the channel out of order, so chunk_index travels with them.
  const std::uint64_t n = sh.chunk_starts->size();
  while (true) {
    check_keep_going(*sh.keep_going);
    const std::uint64_t idx = sh.next_chunk.fetch_add(1);
    if (idx >= n) return;
    const std::uint64_t start = (*sh.chunk_starts)[idx];
    // The chunk is read first and segmented on its own buffer (windows
    // past the signal's end read as silence, as they would in place).
    ChunkWork cw;
    cw.chunk_index = idx;
    cw.samples.assign(kChunkSamples, 0.0f);
    // Guards the unsigned subtraction when a chunk starts past the end of the source.
    const std::uint64_t avail = start < sh.source->size ? sh.source->size - start : 0;
    const std::uint64_t count = std::min<std::uint64_t>(kChunkSamples, avail);
    if (Status read = sh.source->read(start, std::span<float>(cw.samples.data(), count)); !read.ok())
      fail("cannot read the audio: " + read.error().message);
    cw.segmentation = segment_chunk(session, cw.samples, 0, count);
    check_keep_going(*sh.keep_going);
    cw.valid_samples = count;
    if (!work.send(std::move(cw))) return;
  }
}

void run_chunk_embedding_worker(Chunk30Shared& sh, Ort::Session& session, std::size_t worker_number,
                                Channel<ChunkWork>& work, Channel<std::vector<SpeakerWindowEmbedding>>& results) {
  const std::size_t n = sh.chunk_starts->size();
  while (auto cw = work.recv()) {
    check_keep_going(*sh.keep_going);
    std::vector<SpeakerWindowEmbedding> recs;
    try {
      recs = embed_30s_chunk(session, *sh.fc_weight, *sh.fc_bias, cw->samples, cw->segmentation, cw->chunk_index,
                             kWindowsPerChunk, cw->valid_samples);
    } catch (const EngineCancelled&) {
      throw;
    } catch (...) {
      log(LogLevel::Warn, "[segmentor] embed_30s_chunk error (chunk {}): {}", cw->chunk_index,
          current_error().message);
      // A failed chunk still sends an empty result and counts as done, so one bad chunk does not
      // stop the run.
      recs.clear();
    }
    const std::uint32_t done = sh.chunks_done.fetch_add(1) + 1;
    eprint("[segmentor] Chunk {}/{}: {} embeddings (embed worker {})", done, n, recs.size(), worker_number);
    check_keep_going(*sh.keep_going);
    if (!results.send(std::move(recs))) return;
  }
}

void run_window_segmentation_worker(Ort::Session& session, std::span<const float> samples,
                                    const std::vector<std::uint64_t>& grid, std::uint64_t step,
                                    const std::vector<std::uint32_t>& sample_to_frame, const KeepGoingFn& keep_going,
                                    Channel<ChunkSignals>& out) {
  const std::size_t n = grid.size();
  std::size_t cursor = 0;
  while (cursor < n) {
    check_keep_going(keep_going);
    const std::size_t batch_end = std::min(n, cursor + 8);
    // cursor moves in steps of 8, so the progress line appears at multiples of 40.
    if (cursor % 20 == 0) {
      eprint("[segmentor] Seg batch {}-{}/{} ({:.0f}%)", cursor, batch_end, n,
             static_cast<double>(cursor) / static_cast<double>(n) * 100.0);
    }
    std::vector<WindowSegmentation> segs;
    for (std::size_t c = cursor; c < batch_end; ++c) {
      segs.push_back(segment_window(session, samples, grid[c], samples.size()));
    }
    for (std::size_t c = cursor; c < batch_end; ++c) {
      check_keep_going(keep_going);
      ChunkSignals msg;
      msg.chunk_index = c;
      msg.activity = segs[c - cursor].speaker_probs;
      // The samples are cut at c * step while segment_window used grid[c], so grid[c] must equal c
      // * step for the masks to line up.
      MaskedSignals ms = prepare_window_signals(samples, msg.activity, c, step, samples.size(), 8000, 29,
                                                sample_to_frame);
      for (std::size_t k = 0; k < ms.signals.size(); ++k) {
        if (auto f = extract_signal_features(ms.signals[k], ms.keys[k])) msg.signals.push_back(std::move(*f));
      }
      // Sent even when no speaker qualified, because the activity is part of the message.
      if (!out.send(std::move(msg))) return;
    }
    cursor = batch_end;
  }
}

}  // namespace diarize::detail
