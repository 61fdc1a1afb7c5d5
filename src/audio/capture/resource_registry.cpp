#include "audio/capture/resource_registry.hpp"

#include "core/log.hpp"
#include "core/redact.hpp"

namespace corvane::audio::capture {

namespace {

constexpr const char* kLog = "app_lib::audio::resource_registry";

// Device names (the stream kinds) are pseudonymised; other details are
// process ids and paths the caller already made safe to log.
std::string loggable_detail(ResourceKind kind, const std::string& detail) {
  return static_cast<std::uint8_t>(kind) <= static_cast<std::uint8_t>(ResourceKind::IoProc)
             ? pseudonymize_device_name(detail)
             : detail;
}

long long age_ms(std::chrono::steady_clock::time_point created) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - created).count();
}

}  // namespace

std::string_view to_string(ResourceKind k) {
  switch (k) {
    case ResourceKind::InputStream: return "input_stream";
    case ResourceKind::OutputStream: return "output_stream";
    case ResourceKind::Tap: return "tap";
    case ResourceKind::Aggregate: return "aggregate";
    case ResourceKind::IoProc: return "io_proc";
    case ResourceKind::ChildProcess: return "child_process";
    case ResourceKind::File: return "file";
    case ResourceKind::Thread: return "thread";
  }
  return "file";
}

ResourceRegistry::Token& ResourceRegistry::Token::operator=(Token&& o) noexcept {
  if (this != &o) {
    end();
    registry_ = std::move(o.registry_);
    id_ = o.id_;
  }
  return *this;
}

void ResourceRegistry::Token::end() {
  if (registry_) registry_->end(id_);
  registry_.reset();
}

std::shared_ptr<ResourceRegistry> ResourceRegistry::create() {
  return std::shared_ptr<ResourceRegistry>(new ResourceRegistry());
}

ResourceRegistry::Token ResourceRegistry::register_resource(ResourceKind kind, std::string_view label,
                                                            std::string detail) {
  std::uint64_t id = 0;
  {
    std::lock_guard lk(mu_);
    id = next_id_++;
    entries_.emplace(id, Entry{std::move(detail), std::chrono::steady_clock::now(), std::string(label), false, kind});
  }
  return Token(shared_from_this(), id);
}

void ResourceRegistry::end(std::uint64_t id) {
  std::optional<Entry> e;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    e = std::move(it->second);
    entries_.erase(it);
  }
  CV_INFO(kLog, "[RESOURCE] end {} {} age_ms={} detail={}", to_string(e->kind), e->label, age_ms(e->created),
          loggable_detail(e->kind, e->detail));
}

std::vector<std::string> ResourceRegistry::release(std::string_view scope) {
  std::vector<std::string> lines;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, e] : entries_) {
      if (e.reported) continue;
      e.reported = true;
      lines.push_back(fmt::format("[RESOURCE_LEAK] {} {} age_ms={} scope={} detail={}", to_string(e.kind), e.label,
                                  age_ms(e.created), scope, loggable_detail(e.kind, e.detail)));
    }
  }
  for (const auto& l : lines) CV_WARN(kLog, "{}", l);
  return lines;
}

std::size_t ResourceRegistry::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace corvane::audio::capture
