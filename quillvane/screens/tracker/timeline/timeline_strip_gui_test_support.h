// The strip in a window of the application's size under Xvfb, and pointer
// events delivered to it as X would: the fixture the strip's display tests
// share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/screens/tracker/timeline/timeline_strip.h"
#include "quillvane/utils/testing/local_zone_scope.h"
#include "quillvane/utils/time_utils.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv::timeline::strip_testing {

using namespace std::chrono_literals;

inline Instant local(int hour, int minute = 0) {
  return instantFromLocal(2026, 6, 3, hour, minute, 0, 0, TimeZone::local());
}

inline TimelineStripSpan span(const std::string& id, Instant start, Instant end, bool suggestion = true) {
  TimelineStripSpan s;
  s.id = id;
  s.suggestion = suggestion;
  s.start = start;
  s.end = end;
  s.title = "Span " + id;
  return s;
}

class StripFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::testing::initGtkForTests();
    actions_.fill = [this](Instant a, Instant b) { fills_.emplace_back(a, b); };
    actions_.feedback = [this](const std::string& text) { feedback_.push_back(text); };
    actions_.clearSelection = [this] { calls_.push_back("clear"); };
    actions_.selectSingle = [this](const std::string& id) { calls_.push_back("single:" + id); };
    actions_.toggleSelection = [this](const std::string& id) { calls_.push_back("toggle:" + id); };
    actions_.rangeSelect = [this](const std::string& id) { calls_.push_back("range:" + id); };
    actions_.refresh = [this] { calls_.push_back("refresh"); };
    actions_.selectPreset = [this](const std::string& id) { calls_.push_back("preset:" + id); };
    actions_.resolveOverlap = [this](std::size_t i) { calls_.push_back("overlap:" + std::to_string(i)); };
    actions_.validateRange = [this](Instant, Instant) { return range_error_; };
    actions_.suspendFollowing = [this] { calls_.push_back("suspend"); };
    actions_.now = [this] { return now_; };
    content_.dayStart = local(0);
    content_.dayEnd = local(0) + 24h;
  }

  void show(int width = 396) {
    strip_ = std::make_unique<TimelineStrip>(actions_);
    strip_->setContent(content_);
    window_ = std::make_unique<qv::testing::TestWindow>();
    window_->set_default_size(width, 720);
    window_->add(*strip_);
    window_->showAndWait();
    settle();
  }

  void settle() {
    qv::testing::waitForFrames(*strip_, 3);
    qv::testing::pumpEvents();
  }

  // The content y of an instant, and the same in the layout widget's own
  // coordinates (what a pointer event on it carries).
  double contentY(Instant t) const { return strip_->geometry().offsetAt(t) + kStripHeaderHeight; }
  double viewY(Instant t) const { return contentY(t) - strip_->scroller().get_vadjustment()->get_value(); }

  void click(Gtk::Widget& widget, guint state = 0) {
    const double x = widget.get_allocated_width() / 2.0;
    const double y = widget.get_allocated_height() / 2.0;
    qv::testing::sendPointer(widget, GDK_ENTER_NOTIFY, x, y);
    qv::testing::sendPointer(widget, GDK_BUTTON_PRESS, x, y, 1, state);
    qv::testing::sendPointer(widget, GDK_BUTTON_RELEASE, x, y, 1, state);
    settle();
  }

  // Pointer events on the layout arrive in its bin window, in content coordinates.
  void onContent(GdkEventType type, double x, double contentYValue, guint state = 0) {
    GdkEvent* event = gdk_event_new(type);
    GdkWindow* bin = strip_->layout().get_bin_window()->gobj();
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    if (type == GDK_MOTION_NOTIFY) {
      event->motion.window = GDK_WINDOW(g_object_ref(bin));
      event->motion.x = x;
      event->motion.y = contentYValue;
      event->motion.state = state;
      event->motion.time = GDK_CURRENT_TIME;
    } else if (type == GDK_SCROLL) {
      event->scroll.window = GDK_WINDOW(g_object_ref(bin));
      event->scroll.x = x;
      event->scroll.y = contentYValue;
      event->scroll.state = state;
      event->scroll.direction = GDK_SCROLL_SMOOTH;
      event->scroll.delta_y = state & GDK_BUTTON1_MASK ? 0 : scroll_delta_;
      event->scroll.state = state & ~GDK_BUTTON1_MASK;
      event->scroll.time = GDK_CURRENT_TIME;
    } else {
      event->button.window = GDK_WINDOW(g_object_ref(bin));
      event->button.x = x;
      event->button.y = contentYValue;
      event->button.button = 1;
      event->button.state = state;
      event->button.time = GDK_CURRENT_TIME;
    }
    gtk_main_do_event(event);
    gdk_event_free(event);
    settle();
  }

  void drag(Instant from, Instant to) {
    onContent(GDK_BUTTON_PRESS, 150, contentY(from));
    onContent(GDK_MOTION_NOTIFY, 150, contentY(to), GDK_BUTTON1_MASK);
    onContent(GDK_BUTTON_RELEASE, 150, contentY(to), GDK_BUTTON1_MASK);
  }

  qv::testing::LocalZoneScope zone_{"Europe/Berlin"};
  TimelineStripActions actions_;
  TimelineStripContent content_;
  Instant now_ = local(15);
  std::optional<std::string> range_error_;
  double scroll_delta_ = -1;
  std::vector<std::pair<Instant, Instant>> fills_;
  std::vector<std::string> feedback_;
  std::vector<std::string> calls_;
  std::unique_ptr<TimelineStrip> strip_;
  std::unique_ptr<qv::testing::TestWindow> window_;
};

}  // namespace qv::timeline::strip_testing
