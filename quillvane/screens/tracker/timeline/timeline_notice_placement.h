// Where the day view's floating notice goes and how it is coloured. The
// notice floats above every control fixed in the view (the inspector's
// action shelf, the strip's header and zoom band, the editor's buttons):
// scrolling content may pass under it, a button that stays put never does.
// Its action reads at a contrast of at least 4.5 on its background.
#pragma once

#include <gtkmm.h>

#include <vector>

#include "quillvane/theme/color_scheme.h"
#include "quillvane/theme/rgba.h"

namespace qv {

// The visible, sensitive buttons under `root`, in `root`'s coordinates,
// leaving out `skip` and everything inside a scrolling view.
std::vector<Gdk::Rectangle> timelineFixedButtons(Gtk::Widget& root, const std::vector<const Gtk::Widget*>& skip);

// The top of a notice `noticeHeight` tall across [0, width) whose bottom
// would be at `bottom`: raised above each control its row would cover, but
// never above the view's top.
int timelineNoticeTop(int width, int noticeHeight, int bottom, const std::vector<Gdk::Rectangle>& controls);

struct TimelineNoticeColours {
  Rgba background;
  Rgba text;
  Rgba action;
};

// The scheme's inverse surface with its text; the action in the inverse
// primary when that reads at 4.5, else in the text colour.
TimelineNoticeColours timelineNoticeColours(const ColorScheme& scheme);

}  // namespace qv
