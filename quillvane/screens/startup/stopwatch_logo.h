// The stopwatch logo of the start-up screens, drawn in the theme's primary
// colour (the CSS colour of .qv-logo) at any size.
#pragma once

#include <gtkmm.h>

namespace qv {

class StopwatchLogo : public Gtk::DrawingArea {
 public:
  explicit StopwatchLogo(int size = 88);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
};

}  // namespace qv
