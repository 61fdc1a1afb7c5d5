#include "platform/glib/loop_thread.hpp"

#include <glib.h>
#include <pthread.h>

#include <thread>

namespace corvane::platform {

struct GLibLoopThread::Impl {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;

  ~Impl() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

GLibLoopThread::GLibLoopThread() : impl_(std::make_unique<Impl>()) {}

GLibLoopThread::~GLibLoopThread() { stop(); }

Status GLibLoopThread::start(const std::string& name) {
  if (impl_->thread.joinable()) return ok_status();
  Impl* raw = impl_.get();
  try {
    impl_->thread = std::thread([raw, name = name.substr(0, 15)] {
      pthread_setname_np(pthread_self(), name.c_str());
      g_main_context_push_thread_default(raw->context);
      g_main_loop_run(raw->loop);
      g_main_context_pop_thread_default(raw->context);
    });
  } catch (const std::exception& e) {
    return Error::failed(std::string("thread not started: ") + e.what());
  }
  return ok_status();
}

void GLibLoopThread::stop() {
  if (!impl_->thread.joinable()) return;
  // Quit from inside the loop: a quit issued before the thread reached
  // g_main_loop_run would be lost, and the join would never end.
  GSource* src = g_idle_source_new();
  g_source_set_callback(
      src,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      impl_->loop, nullptr);
  g_source_attach(src, impl_->context);
  g_source_unref(src);
  impl_->thread.join();
}

bool GLibLoopThread::running() const { return impl_->thread.joinable(); }

GMainContext* GLibLoopThread::context() const { return impl_->context; }

void GLibLoopThread::in_context(const std::function<void()>& fn) const {
  g_main_context_push_thread_default(impl_->context);
  fn();
  g_main_context_pop_thread_default(impl_->context);
}

std::string take_gerror(GError* err) {
  std::string s = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return s;
}

}  // namespace corvane::platform
