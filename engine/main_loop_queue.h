// A first-in, first-out queue of jobs run on one GLib main context, one job per
// dispatch, never inside the call that posted them. Jobs still queued when the
// queue is destroyed are dropped unrun; a job may destroy the queue itself.
#pragma once

#include <deque>
#include <functional>
#include <memory>

#include <glib.h>

namespace qv::engine {

class MainLoopQueue : public std::enable_shared_from_this<MainLoopQueue> {
 public:
  using Job = std::function<void()>;

  // Runs jobs on the calling thread's default main context.
  static std::shared_ptr<MainLoopQueue> create();
  ~MainLoopQueue();
  MainLoopQueue(const MainLoopQueue&) = delete;
  MainLoopQueue& operator=(const MainLoopQueue&) = delete;

  void post(Job job);

 private:
  MainLoopQueue();
  static gboolean dispatch(gpointer self);
  bool runNext();

  GMainContext* context_;
  std::deque<Job> jobs_;
  GSource* source_ = nullptr;
};

}  // namespace qv::engine
