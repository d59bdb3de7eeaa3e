#include "quillvane/app/gtk_frame_events.h"

#include <memory>
#include <utility>

namespace qv {

namespace {

struct FrameWatch {
  std::function<void()> callback;
  gulong handler = 0;
};

// The handler owns its watch: disconnecting it, or the clock going away with
// its window before the frame was painted, frees the watch. The watch holds no
// reference on the clock, so a window closed early takes both with it.
void freeWatch(gpointer data, GClosure*) { delete static_cast<FrameWatch*>(data); }

void onAfterPaint(GdkFrameClock* clock, gpointer data) {
  auto* watch = static_cast<FrameWatch*>(data);
  std::function<void()> callback = std::move(watch->callback);
  g_signal_handler_disconnect(clock, watch->handler);
  if (callback) callback();
}

GdkFrameClock* frameClockOf(GtkWindow* window) {
  if (window == nullptr) return nullptr;
  return gtk_widget_get_frame_clock(GTK_WIDGET(window));
}

}  // namespace

void GtkFrameEvents::addPostFrameCallback(std::function<void()> callback) {
  GdkFrameClock* clock = frameClockOf(window_);
  if (clock == nullptr) {
    // Not realized yet: the next turn of the loop stands in for the next frame.
    Glib::signal_idle().connect_once(std::move(callback));
    return;
  }
  auto* watch = new FrameWatch{std::move(callback), 0};
  watch->handler = g_signal_connect_data(clock, "after-paint", G_CALLBACK(onAfterPaint), watch, freeWatch,
                                         GConnectFlags{});
  gtk_widget_queue_draw(GTK_WIDGET(window_));
}

void GtkFrameEvents::whenFirstFrameRasterized(std::function<void()> done, std::function<void(std::exception_ptr)>) {
  if (first_frame_drawn_) {
    done();
    return;
  }
  bool* drawn = &first_frame_drawn_;
  addPostFrameCallback([drawn, done = std::move(done)] {
    *drawn = true;
    done();
  });
}

}  // namespace qv
