#include "engine/main_loop_queue.h"

#include <exception>
#include <utility>

namespace qv::engine {

std::shared_ptr<MainLoopQueue> MainLoopQueue::create() { return std::shared_ptr<MainLoopQueue>(new MainLoopQueue()); }

MainLoopQueue::MainLoopQueue() : context_(g_main_context_ref_thread_default()) {}

MainLoopQueue::~MainLoopQueue() {
  if (source_ != nullptr) {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  g_main_context_unref(context_);
}

void MainLoopQueue::post(Job job) {
  jobs_.push_back(std::move(job));
  if (source_ == nullptr) {
    source_ = g_idle_source_new();
    g_source_set_priority(source_, G_PRIORITY_DEFAULT);
    g_source_set_callback(source_, &MainLoopQueue::dispatch, this, nullptr);
    g_source_attach(source_, context_);
  }
}

gboolean MainLoopQueue::dispatch(gpointer self) {
  return static_cast<MainLoopQueue*>(self)->runNext() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

bool MainLoopQueue::runNext() {
  std::weak_ptr<MainLoopQueue> alive = weak_from_this();
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  try {
    job();
  } catch (const std::exception& e) {
    // Nothing above this frame but GLib's C code: report and carry on.
    g_warning("A channel callback failed: %s", e.what());
  } catch (...) {
    g_warning("A channel callback failed with an unknown exception");
  }
  if (alive.expired()) {
    return false;
  }
  if (!jobs_.empty()) {
    return true;
  }
  g_source_unref(std::exchange(source_, nullptr));
  return false;
}

}  // namespace qv::engine
