#include "base/async/glib_scheduler.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/async/callback_guard.h"

namespace qv {
namespace {

// GLib counts a timeout's milliseconds in 32 bits; a longer wait is armed in
// steps of at most this long.
constexpr std::int64_t kLongestStepMicros = std::int64_t{24} * 3600 * 1000000;

// One timer on GLib timeout sources: one source per step towards the due
// time (monotonic clock), a new one after each periodic firing. A source's
// callback data holds the entry alive until GLib destroys the source; the
// entry holds a reference on its current source for cancel(). No limit arms
// no source at all: the entry then holds itself until it is cancelled.
class GlibTimer final : public detail::TimerEntry {
 public:
  GlibTimer(Duration period, std::function<void()> fn) : period_(period), fn_(std::move(fn)) {}
  ~GlibTimer() override { dropSource(); }

  void start(const std::shared_ptr<GlibTimer>& self, Duration delay) {
    due_ = detail::dueAfter(g_get_monotonic_time(), std::max(delay, Duration::zero()));
    arm(self);
  }

  void cancel() override {
    if (finished_) return;
    finished_ = true;
    if (source_ != nullptr) g_source_destroy(source_);
    parked_.reset();
  }
  bool isActive() const override { return !finished_; }

 private:
  void arm(const std::shared_ptr<GlibTimer>& self) {
    dropSource();
    if (!due_) {
      parked_ = self;
      return;
    }
    const std::int64_t left = std::max<std::int64_t>(0, *due_ - g_get_monotonic_time());
    step_only_ = left > kLongestStepMicros;
    const std::int64_t step = std::min(left, kLongestStepMicros);
    source_ = g_timeout_source_new(static_cast<guint>((step + 999) / 1000));
    g_source_set_callback(source_, &GlibTimer::dispatch, new std::shared_ptr<GlibTimer>(self), &GlibTimer::release);
    g_source_attach(source_, g_main_context_default());
  }

  void dropSource() {
    if (source_ != nullptr) g_source_unref(std::exchange(source_, nullptr));
  }

  static gboolean dispatch(gpointer data) {
    std::shared_ptr<GlibTimer> self = *static_cast<std::shared_ptr<GlibTimer>*>(data);
    if (self->finished_) return G_SOURCE_REMOVE;
    if (self->step_only_) {
      self->arm(self);
      return G_SOURCE_REMOVE;
    }
    if (self->period_ > Duration::zero()) {
      self->due_ = detail::dueAfter(g_get_monotonic_time(), self->period_);
    } else {
      self->finished_ = true;
    }
    detail::runGuarded(self->fn_, "Timer callback");
    if (!self->finished_) self->arm(self);
    return G_SOURCE_REMOVE;
  }
  static void release(gpointer data) { delete static_cast<std::shared_ptr<GlibTimer>*>(data); }

  const Duration period_;  // zero for a one-shot
  bool finished_ = false;
  bool step_only_ = false;  // the armed source ends a step, not the wait
  std::optional<std::int64_t> due_;
  std::function<void()> fn_;
  GSource* source_ = nullptr;
  std::shared_ptr<GlibTimer> parked_;  // while no source is armed
};

}  // namespace

GlibScheduler& GlibScheduler::instance() {
  // Never destroyed: background threads may still post while the process exits.
  static GlibScheduler* const scheduler = new GlibScheduler();
  return *scheduler;
}

Instant GlibScheduler::now() const { return Instant::fromMicros(g_get_real_time()); }

TimerHandle GlibScheduler::schedule(Duration delay, std::function<void()> fn) {
  return addTimer(delay, Duration::zero(), std::move(fn));
}

TimerHandle GlibScheduler::schedulePeriodic(Duration period, std::function<void()> fn) {
  if (period <= Duration::zero()) throw std::invalid_argument("A periodic timer needs a positive period.");
  return addTimer(period, period, std::move(fn));
}

TimerHandle GlibScheduler::addTimer(Duration delay, Duration period, std::function<void()> fn) {
  auto timer = std::make_shared<GlibTimer>(period, std::move(fn));
  timer->start(timer, delay);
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
