#include "base/async/glib_scheduler.h"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

#include "base/async/callback_guard.h"

namespace qv {
namespace {

// One GLib timeout source. The source's callback data holds the entry alive
// until GLib destroys the source (fired one-shot, cancel, or periodic stop);
// the entry holds a reference on the source for cancel().
class GlibTimer final : public detail::TimerEntry {
 public:
  GlibTimer(bool periodic, std::function<void()> fn) : periodic_(periodic), fn_(std::move(fn)) {}
  ~GlibTimer() override {
    if (source_ != nullptr) g_source_unref(source_);
  }

  void attach(std::shared_ptr<GlibTimer> self, Duration delay) {
    const auto millis = std::max<std::int64_t>(0, (delay.count() + 999) / 1000);
    source_ = g_timeout_source_new(static_cast<guint>(millis));
    g_source_set_callback(source_, &GlibTimer::dispatch, new std::shared_ptr<GlibTimer>(std::move(self)),
                          &GlibTimer::release);
    g_source_attach(source_, g_main_context_default());
  }

  void cancel() override {
    if (finished_) return;
    finished_ = true;
    g_source_destroy(source_);
  }
  bool isActive() const override { return !finished_; }

 private:
  static gboolean dispatch(gpointer data) {
    std::shared_ptr<GlibTimer> self = *static_cast<std::shared_ptr<GlibTimer>*>(data);
    if (self->finished_) return G_SOURCE_REMOVE;
    if (!self->periodic_) self->finished_ = true;
    detail::runGuarded(self->fn_, "Timer callback");
    return self->finished_ ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  }
  static void release(gpointer data) { delete static_cast<std::shared_ptr<GlibTimer>*>(data); }

  const bool periodic_;
  bool finished_ = false;
  std::function<void()> fn_;
  GSource* source_ = nullptr;
};

}  // namespace

GlibScheduler& GlibScheduler::instance() {
  // Never destroyed: background threads may still post while the process exits.
  static GlibScheduler* const scheduler = new GlibScheduler();
  return *scheduler;
}

Instant GlibScheduler::now() const { return Instant::fromMicros(g_get_real_time()); }

TimerHandle GlibScheduler::schedule(Duration delay, std::function<void()> fn) {
  return addTimer(delay, false, std::move(fn));
}

TimerHandle GlibScheduler::schedulePeriodic(Duration period, std::function<void()> fn) {
  if (period <= Duration::zero()) throw std::invalid_argument("A periodic timer needs a positive period.");
  return addTimer(period, true, std::move(fn));
}

TimerHandle GlibScheduler::addTimer(Duration delay, bool periodic, std::function<void()> fn) {
  auto timer = std::make_shared<GlibTimer>(periodic, std::move(fn));
  timer->attach(timer, delay);
  return TimerHandle(timer);
}

void GlibScheduler::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  posts_.push_back(std::move(fn));
  if (drainScheduled_) return;
  drainScheduled_ = true;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &GlibScheduler::drainPosts, this, nullptr);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

int GlibScheduler::drainPosts(void* self) {
  static_cast<GlibScheduler*>(self)->runPosts();
  return G_SOURCE_REMOVE;
}

void GlibScheduler::runPosts() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(posts_);
    drainScheduled_ = false;
  }
  for (auto& fn : batch) detail::runGuarded(fn, "Posted callback");
}

}  // namespace qv
