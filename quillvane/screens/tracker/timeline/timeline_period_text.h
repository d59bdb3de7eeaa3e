// Dates and times of the period chooser and the overviews in the current
// locale: LDML patterns as given, skeletons through the locale's own
// pattern for them; plus the drawn button the pickers, rows and cells share.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>

#include "base/time/instant.h"
#include "quillvane/theme/color_scheme.h"
#include "quillvane/utils/date_time_text.h"

namespace qv {

// The date by an LDML pattern ("MMMM y").
std::string formatTimelineDatePattern(CalendarDate date, const char* pattern);
// The date by an LDML skeleton ("MMMEd": Mon, Jan 12 in English).
std::string formatTimelineDateSkeleton(CalendarDate date, const char* skeleton);
// The local time of `at` by a skeleton ("Hm": 08:00).
std::string formatTimelineLocalTime(Instant at, const char* skeleton);
// "2026-01-12".
std::string timelineIsoDate(CalendarDate date);

// The colours of the theme the widget is shown in (light when none).
ColorScheme timelineSchemeOf(const Gtk::Widget& widget);
void timelineSetSource(const Cairo::RefPtr<Cairo::Context>& cr, Rgba colour);
void timelineRoundedRectangle(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double width, double height,
                              double radius);

// A button that paints its own background or frame (from the theme's
// scheme) under its children; the relief is off so the theme adds only its
// hover and focus marks.
template <class Base>
class TimelinePaintedButton : public Base {
 public:
  using Painter = std::function<void(const Cairo::RefPtr<Cairo::Context>&, int width, int height, const ColorScheme&)>;

  TimelinePaintedButton() { this->set_relief(Gtk::RELIEF_NONE); }
  void setPainter(Painter painter) {
    painter_ = std::move(painter);
    this->queue_draw();
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    if (painter_) {
      cr->save();
      painter_(cr, this->get_allocated_width(), this->get_allocated_height(), timelineSchemeOf(*this));
      cr->restore();
    }
    return Base::on_draw(cr);
  }

 private:
  Painter painter_;
};

// A drawn toggle whose pressed state tells a screen reader "selected" and
// that a click never changes: the click acts, the owner decides what shows.
class TimelineSelectionToggle : public TimelinePaintedButton<Gtk::ToggleButton> {
 public:
  explicit TimelineSelectionToggle(bool selected) {
    settingUp_ = true;
    set_active(selected);
    settingUp_ = false;
  }

 protected:
  // GTK toggles inside the click's default handler; only set_active may.
  void on_clicked() override {
    if (settingUp_) TimelinePaintedButton<Gtk::ToggleButton>::on_clicked();
  }

 private:
  bool settingUp_ = false;
};

inline TimelineSelectionToggle& timelineSelectionToggle(bool selected) {
  return *Gtk::make_managed<TimelineSelectionToggle>(selected);
}

inline void timelineAccessibleName(Gtk::Widget& widget, const std::string& name) {
  if (auto object = widget.get_accessible()) object->set_name(name);
}

// Runs `action` once the current event is over, unless `alive` went false:
// a click may rebuild or drop the widget that was clicked.
inline void timelineLater(const std::shared_ptr<bool>& alive, std::function<void()> action) {
  Glib::signal_idle().connect_once([alive, action = std::move(action)] {
    if (*alive) action();
  });
}

}  // namespace qv
