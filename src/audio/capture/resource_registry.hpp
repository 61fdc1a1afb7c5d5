#pragma once
// Bookkeeping of the operating-system resources a recording (or an import or
// decode job) opened, so that its owner can see what is still held when it
// believes it has finished.
//
// A resource registers when it opens and holds the returned token; dropping
// the token ends the registration ("[RESOURCE] end ..." at Info). At the end
// of a stop, and again when the owner goes away, the owner releases the
// registry: everything still registered is logged once as a leak
// ("[RESOURCE_LEAK] ..." at Warn). The registry never closes anything. Device
// names in the details of stream kinds are logged as pseudonyms. Thread-safe;
// the lock is held only while the map is touched, never while logging.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::audio::capture {

enum class ResourceKind : std::uint8_t {
  InputStream = 0,
  OutputStream = 1,
  Tap = 2,
  Aggregate = 3,
  IoProc = 4,
  ChildProcess = 5,
  File = 6,
  Thread = 7,
};
// "input_stream", "output_stream", "tap", "aggregate", "io_proc", "child_process", "file", "thread"
std::string_view to_string(ResourceKind k);

class ResourceRegistry : public std::enable_shared_from_this<ResourceRegistry> {
 public:
  // Ends its registration when dropped.
  class Token {
   public:
    Token() = default;
    Token(Token&& o) noexcept : registry_(std::move(o.registry_)), id_(o.id_) {}
    Token& operator=(Token&& o) noexcept;
    ~Token() { end(); }
    void end();
    std::uint64_t id() const { return id_; }

   private:
    friend class ResourceRegistry;
    Token(std::shared_ptr<ResourceRegistry> r, std::uint64_t id) : registry_(std::move(r)), id_(id) {}
    std::shared_ptr<ResourceRegistry> registry_;
    std::uint64_t id_ = 0;
  };

  static std::shared_ptr<ResourceRegistry> create();

  // `label` is a fixed text ("audio_stream", "import", "decoder").
  Token register_resource(ResourceKind kind, std::string_view label, std::string detail);
  // Logs every registration not reported before as a leak of `scope`
  // ("stop", "session_end") and returns the lines.
  std::vector<std::string> release(std::string_view scope);
  std::size_t size() const;

 private:
  ResourceRegistry() = default;
  void end(std::uint64_t id);
  struct Entry {
    std::string detail;
    std::chrono::steady_clock::time_point created;
    std::string label;
    bool reported = false;
    ResourceKind kind = ResourceKind::File;
  };
  mutable std::mutex mu_;
  std::map<std::uint64_t, Entry> entries_;  // guarded by mu_
  std::uint64_t next_id_ = 1;               // guarded by mu_
};

// A share of a registry that releases it with the scope "session_end" when dropped.
class SessionResourceGuard {
 public:
  explicit SessionResourceGuard(std::shared_ptr<ResourceRegistry> registry) : registry_(std::move(registry)) {}
  ~SessionResourceGuard() {
    if (registry_) registry_->release("session_end");
  }
  SessionResourceGuard(const SessionResourceGuard&) = delete;
  SessionResourceGuard& operator=(const SessionResourceGuard&) = delete;

 private:
  std::shared_ptr<ResourceRegistry> registry_;
};

}  // namespace corvane::audio::capture
