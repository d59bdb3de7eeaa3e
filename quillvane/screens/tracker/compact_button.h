// The tracker's buttons that sit beside others in the 396-px window: the
// theme's 22-px sides would make the page ask for a wider window.
#pragma once

#include <gtkmm.h>

namespace qv {

// Gives `button` 14-px sides instead of the theme's.
void useCompactSides(Gtk::Button& button);

}  // namespace qv
