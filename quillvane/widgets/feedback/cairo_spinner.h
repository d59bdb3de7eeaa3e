// A Gtk::Spinner that draws its ring with Cairo instead of the theme's
// process-working icon: that icon only comes as SVG, and drawing it maps
// the SVG loader and its libraries into the process for a 16 px ring.
// Start, stop, the CSS node, size and accessible role stay the spinner's.
// It turns only while it is on screen: GTK animates a started spinner's
// style every frame even when it is not mapped (a stack page behind the
// shown one, a view not shown), waking the loop sixty times a second.
#pragma once

#include <gtkmm.h>

namespace qv {

class CairoSpinner : public Gtk::Spinner {
 public:
  static constexpr double kTurnSeconds = 1.0;

  CairoSpinner();

  // Asks the ring to turn (or to stop); it turns while it is also mapped.
  // These hide Gtk::Spinner's own, which would turn it unseen.
  void start();
  void stop();
  // Whether it was asked to turn, shown or not.
  bool spinning() const { return wanted_; }

  // One frame of the ring, `size` wide, turned by `turn` (0 to 1) of a
  // full circle: a ring that fades from `colour` to nothing along its
  // length, as the theme's spinner.
  static void paint(const Cairo::RefPtr<Cairo::Context>& cr, double size, double turn, const Gdk::RGBA& colour);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_map() override;
  void on_unmap() override;

 private:
  void follow();

  bool wanted_ = false;
};

}  // namespace qv
