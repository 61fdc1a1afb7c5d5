/*
 * Runs the two segmentation and embedding passes as threads joined by channels. In the 30 s pass,
 * segmentation workers feed embedding workers, whose results the calling thread collects and
 * sorts. In the per-signal pass one worker segments while the calling thread embeds. Progress is
 * reported from the calling thread, but keep_going is also handed to the workers, so it must
 * tolerate concurrent calls. Threads are joined before either function returns or throws, because
 * they use its locals by reference.
 */
#include <algorithm>
#include <cmath>
#include <thread>

#include "internal.hpp"
#include "segmentation.hpp"
#include "segmentor_impl.hpp"

namespace diarize::detail {

std::vector<SpeakerWindowEmbedding> run_chunk30_pass(const Segmentor::Impl& impl,
                                                     const std::vector<std::uint64_t>& chunk_starts,
                                                     const SampleSource& source, const ProgressFn& progress,
                                                     const KeepGoingFn& keep_going) {
  const std::size_t s = impl.seg_sessions.size();
  const std::size_t e = impl.backbone_sessions.size();
  const std::size_t n = chunk_starts.size();
  if (s == 0 || e == 0) fail("the 30 s pass needs segmentation and backbone sessions");
  if (!impl.fc_weight || !impl.fc_bias) fail("the 30 s pass needs the FC weights");

  // The counts must match the threads below: s senders and e receivers here, then e senders and
  // one receiver for the results. Each thread signs off exactly once on each channel it uses.
  Channel<ChunkWork> work(2 * s, s, e);
  Channel<std::vector<SpeakerWindowEmbedding>> results(0, e, 1);
  Chunk30Shared sh;
  sh.source = &source;
  sh.chunk_starts = &chunk_starts;
  sh.keep_going = &keep_going;
  sh.fc_weight = &*impl.fc_weight;
  sh.fc_bias = &*impl.fc_bias;

  // Each worker writes only its own slot, and the slots are read after the joins, so no lock is
  // needed.
  std::vector<Status> seg_status(s, Status(Ok{})), emb_status(e, Status(Ok{}));
  std::vector<std::thread> threads;
  threads.reserve(s + e);
  std::size_t seg_started = 0, emb_started = 0;
  try {
    for (; seg_started < s; ++seg_started) {
      // Copied because the loop goes on changing seg_started while the thread runs.
      const std::size_t i = seg_started;
      threads.emplace_back([&, i] {
        seg_status[i] = guarded<Ok>([&] {
          run_chunk_segmentation_worker(sh, *impl.seg_sessions[i], work);
          return Ok{};
        });
        // Placed outside guarded so that a failed worker signs off too; otherwise the embedding
        // workers could wait for it forever.
        work.sender_done();
      });
    }
    for (; emb_started < e; ++emb_started) {
      const std::size_t j = emb_started;
      threads.emplace_back([&, j] {
        emb_status[j] = guarded<Ok>([&] {
          run_chunk_embedding_worker(sh, *impl.backbone_sessions[j], j, work, results);
          return Ok{};
        });
        work.receiver_done();
        results.sender_done();
      });
    }
  } catch (...) {
    // Workers that never started count as finished, so the others can end.
    for (std::size_t i = seg_started; i < s; ++i) work.sender_done();
    for (std::size_t j = emb_started; j < e; ++j) {
      work.receiver_done();
      results.sender_done();
    }
    results.drop_receiver();
    // Destroying a thread that is still joinable ends the process, so the ones already started are
    // joined before the rethrow.
    for (auto& t : threads) t.join();
    throw;
  }

  std::vector<SpeakerWindowEmbedding> collected;
  bool cancelled = false;
  std::optional<Error> caller_error;
  std::uint64_t c = 0;
  while (auto list = results.recv()) {
    try {
      if (keep_going && !keep_going()) {
        cancelled = true;
        break;
      }
      std::move(list->begin(), list->end(), std::back_inserter(collected));
      ++c;
      if (progress) {
        // Multiplying before dividing keeps the integer steps: with n = 10 and c = 5 this is 1 +
        // 320 / 10 = 33, and c = n gives 65.
        progress(static_cast<std::uint32_t>(1 + 64 * c / std::max<std::uint64_t>(n, 1)),
                 fmt::format("Processed {}/{} chunks...", c, n));
      }
    } catch (...) {
      // Stored, not thrown, since the workers still have to be released and joined.
      caller_error = current_error();
      break;
    }
  }
  if (cancelled || caller_error) {
    // Must come before the joins: a worker still sending results has nobody left to receive them.
    results.drop_receiver();
    collected.clear();
  }
  for (auto& t : threads) t.join();
  if (cancelled) throw EngineCancelled();
  if (caller_error) fail(caller_error->message);
  // Reached only when the caller neither cancelled nor failed. Segmentation errors are reported
  // ahead of embedding errors, by worker index and not by time.
  for (const auto& st : seg_status) {
    if (!st.ok()) {
      if (st.error().is_cancelled()) throw EngineCancelled();
      fail(st.error().message);
    }
  }
  for (const auto& st : emb_status) {
    if (!st.ok()) {
      if (st.error().is_cancelled()) throw EngineCancelled();
      fail(st.error().message);
    }
  }
  // Results arrive in an order set by thread timing; sorting by window and speaker makes the
  // output order independent of it.
  std::sort(collected.begin(), collected.end(), [](const auto& a, const auto& b) {
    return std::tie(a.window_index, a.local_speaker) < std::tie(b.window_index, b.local_speaker);
  });
  return collected;
}

PerSignalPassOutput run_per_signal_pass(const Segmentor::Impl& impl, const std::vector<std::uint64_t>& grid,
                                        std::span<const float> samples, std::uint64_t step,
                                        const std::vector<std::uint32_t>& sample_to_frame,
                                        const ProgressFn& progress, const KeepGoingFn& keep_going) {
  if (impl.seg_sessions.empty() || !impl.embed_session) fail("the per-signal pass needs its sessions");
  const std::size_t n = grid.size();
  PerSignalPassOutput out;
  // Starts every chunk as inactive. Messages then fill the slot named by their chunk_index, not by
  // their order of arrival.
  out.chunk_segmentations.assign(n, WindowActivity(kFramesPerWindow, {0.0f, 0.0f, 0.0f}));
  Channel<ChunkSignals> ch(4, 1, 1);
  Status worker_status{Ok{}};
  std::thread worker([&] {
    worker_status = guarded<Ok>([&] {
      run_window_segmentation_worker(*impl.seg_sessions[0], samples, grid, step, sample_to_frame, keep_going, ch);
      return Ok{};
    });
    ch.sender_done();
  });
  std::optional<Error> own_error;
  try {
    Ort::Session& embed = *impl.embed_session;
    const std::size_t dim_in = impl.params.plda.dim_in;
    std::uint64_t c = 0;
    while (auto msg = ch.recv()) {
      check_keep_going(keep_going);
      out.chunk_segmentations[msg->chunk_index] = std::move(msg->activity);
      ++c;
      for (auto& sig : msg->signals) {
        check_keep_going(keep_going);
        // Passes the rows as one flat block, so they must lie back to back in memory, and a signal
        // needs at least one row for front().
        FloatTensor t = run_one(embed, "fbank", {1, static_cast<std::int64_t>(sig.rows.size()), kFbankBins},
                                sig.rows.front().data(), sig.rows.size() * kFbankBins, "embedding");
        // A signal whose embedding has a NaN or infinity is counted and skipped before anything is
        // stored, so embeddings and embedding_keys stay the same length and match by index.
        if (std::any_of(t.values.begin(), t.values.end(), [](float v) { return !std::isfinite(v); })) {
          ++out.rejected_count;
          continue;
        }
        if (t.values.size() != dim_in) {
          fail(fmt::format("embedding model gives {} values, the x-vector transform expects {}", t.values.size(),
                           dim_in));
        }
        out.embeddings.push_back(std::move(t.values));
        out.embedding_keys.push_back(sig.key);
      }
      // With 50 chunks this reports at 20, 40 and 50, with the values 26, 52 and 65.
      if (progress && (c % 20 == 0 || c == n)) {
        progress(static_cast<std::uint32_t>(1 + 64 * c / std::max<std::uint64_t>(n, 1)),
                 fmt::format("Seg+embed {}/{} chunks...", c, n));
      }
    }
  } catch (...) {
    own_error = current_error();
  }
  if (own_error) {
    ch.drop_receiver();
    worker.join();
    if (own_error->is_cancelled()) throw EngineCancelled();
    fail(own_error->message);
  }
  worker.join();
  // A worker that fails also ends the receive loop normally; this check keeps its partial output
  // from being returned as a result.
  if (!worker_status.ok()) {
    if (worker_status.error().is_cancelled()) throw EngineCancelled();
    fail(worker_status.error().message);
  }
  eprint("[segmentor] Pipeline done: {} chunks, {} embeddings", n, out.embeddings.size());
  return out;
}

}  // namespace diarize::detail
