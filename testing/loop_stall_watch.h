// LoopStallWatch: the longest stretch the event loop went without a turn
// while the watch lived. A 1 ms GLib timer notes each turn.
#pragma once

#include <glib.h>

#include <algorithm>
#include <chrono>

namespace qv::testing {

class LoopStallWatch {
 public:
  LoopStallWatch() : last_(std::chrono::steady_clock::now()) {
    source_ = g_timeout_add(1, &LoopStallWatch::tick, this);
  }
  ~LoopStallWatch() { g_source_remove(source_); }
  LoopStallWatch(const LoopStallWatch&) = delete;
  LoopStallWatch& operator=(const LoopStallWatch&) = delete;

  // Up to now, the stretch since the last turn included.
  double longestMs() {
    tick(this);
    return longest_;
  }

 private:
  static gboolean tick(gpointer self) {
    auto* watch = static_cast<LoopStallWatch*>(self);
    const auto now = std::chrono::steady_clock::now();
    watch->longest_ = std::max(watch->longest_, std::chrono::duration<double, std::milli>(now - watch->last_).count());
    watch->last_ = now;
    return G_SOURCE_CONTINUE;
  }

  guint source_ = 0;
  std::chrono::steady_clock::time_point last_;
  double longest_ = 0;
};

}  // namespace qv::testing
