#pragma once
// A GLib main loop on a thread of its own: the D-Bus clients subscribe their
// signals in its context and receive them there, whatever the rest of the
// program is doing.
#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"

typedef struct _GError GError;
typedef struct _GMainContext GMainContext;

namespace corvane::platform {

class GLibLoopThread {
 public:
  GLibLoopThread();
  ~GLibLoopThread();  // stops the thread first
  GLibLoopThread(const GLibLoopThread&) = delete;
  GLibLoopThread& operator=(const GLibLoopThread&) = delete;

  // Starts the loop's thread under `name` (the kernel keeps 15 bytes of it).
  // Starting a running loop does nothing.
  Status start(const std::string& name);
  // Ends the loop and joins its thread. A stop right after start cannot be
  // lost: the quit runs inside the loop.
  void stop();
  bool running() const;

  GMainContext* context() const;
  // Runs `fn` here with the loop's context as the thread default, so that
  // signals subscribed inside it are delivered on the loop's thread.
  void in_context(const std::function<void()>& fn) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The text of a GLib error, which it frees ("unknown error" for none).
std::string take_gerror(GError* err);

}  // namespace corvane::platform
