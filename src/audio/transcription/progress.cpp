#include "audio/transcription/progress.hpp"

#include <mutex>

namespace corvane::audio::transcription {

std::atomic<bool> TRANSCRIPTION_ACTIVE{false};
std::atomic<std::uint64_t> CHUNKS_QUEUED{0};

namespace {
std::mutex g_completed_mu;
std::shared_ptr<std::atomic<std::uint64_t>> g_completed;  // guarded by g_completed_mu
}  // namespace

void publish_completed_chunk_counter(std::shared_ptr<std::atomic<std::uint64_t>> counter) {
  std::lock_guard lk(g_completed_mu);
  g_completed = std::move(counter);
}

bool withdraw_completed_chunk_counter(const std::shared_ptr<std::atomic<std::uint64_t>>& counter) {
  std::lock_guard lk(g_completed_mu);
  if (!counter || g_completed != counter) return false;
  g_completed.reset();
  return true;
}

std::uint64_t transcription_chunks_completed() noexcept {
  std::lock_guard lk(g_completed_mu);
  return g_completed ? g_completed->load() : 0;
}

}  // namespace corvane::audio::transcription
