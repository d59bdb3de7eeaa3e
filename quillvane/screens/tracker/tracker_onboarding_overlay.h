// TrackerOnboardingOverlay: what the walkthrough lays over the tracker page
// while a run shows a step: a dim layer over the whole page with a rounded
// window cut around the element the step talks about, and a card at the
// bottom with the step's title, its lines and Skip, Back and Next or Finish.
// The `menu` step shows nothing (the settings sheet takes over there).
//
// The dim layer takes every pointer event, so the page below cannot be
// used, except at the `delimiter` step, where the user types into the real
// title input. The highlight is looked up at the end of the frame after each
// change, so it follows the layout one frame late; until then the page is
// dimmed without a cut-out.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>

#include "base/async/subscription.h"
#include "quillvane/screens/tracker/tracker_onboarding.h"
#include "quillvane/screens/tracker/tracker_onboarding_keys.h"
#include "quillvane/widgets/layout/wrapping_button_row.h"

namespace qv {

// Paints the dimmed page: black at 0.55 outside the cut-out (everywhere
// without one), and the cut-out's white outline.
class DimmerPainter {
 public:
  static constexpr double kDimOpacity = 0.55;
  static constexpr int kCutOutMargin = 8;

  DimmerPainter(std::optional<HighlightRect> rect, bool dim) : rect_(rect), dim_(dim) {}
  void paint(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height) const;
  bool shouldRepaint(const DimmerPainter& old) const { return old.rect_ != rect_ || old.dim_ != dim_; }

 private:
  std::optional<HighlightRect> rect_;
  bool dim_;
};

class TrackerOnboardingOverlay {
 public:
  struct Inputs {
    std::shared_ptr<TrackerOnboardingController> controller;
    // In the coordinates of the page's top-level window.
    std::function<std::optional<HighlightRect>()> highlight;
    std::function<void()> onNext;
    std::function<void()> onBack;
    std::function<void()> onSkip;
  };

  static constexpr int kCardMaxWidth = 520;
  static constexpr int kCardMargin = 16;

  explicit TrackerOnboardingOverlay(Inputs inputs);
  ~TrackerOnboardingOverlay();

  // Adds the two layers over `host`, above what it holds already.
  void attachTo(Gtk::Overlay& host);

  // --- For tests
  bool shown() const { return dim_.get_visible(); }
  std::optional<HighlightRect> resolvedHighlight() const { return resolved_; }
  bool dims() const;
  Gtk::Widget& dimLayer() { return dim_; }
  Gtk::Widget& card() { return card_frame_; }
  Gtk::ScrolledWindow& cardScroller() { return scroller_; }
  Gtk::Label& titleLabel() { return title_; }
  const std::vector<std::unique_ptr<Gtk::Label>>& lineLabels() const { return lines_; }
  Gtk::Label& hintLabel() { return hint_; }
  Gtk::Button& skipButton() { return skip_; }
  Gtk::Button& backButton() { return back_; }
  Gtk::Button& nextButton() { return next_; }

 private:
  void rebuild();
  void applyPointerPassThrough();
  void scheduleHighlight();
  void resolveHighlight();
  void fitCard();
  bool onDraw(const Cairo::RefPtr<Cairo::Context>& cr);

  Inputs inputs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Gtk::Overlay* host_ = nullptr;
  std::optional<HighlightRect> resolved_;
  // The painter of the last drawn frame.
  std::optional<DimmerPainter> painted_;
  void repaintIfChanged();
  gulong after_paint_ = 0;
  GdkFrameClock* frame_clock_ = nullptr;
  Subscription controller_subscription_;
  sigc::connection host_size_;

  Gtk::DrawingArea dim_;
  Gtk::Box card_frame_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::ScrolledWindow scroller_;
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Label title_;
  Gtk::Box lines_box_{Gtk::ORIENTATION_VERTICAL, 6};
  std::vector<std::unique_ptr<Gtk::Label>> lines_;
  Gtk::Label hint_{"Try format: category@what you did"};
  WrappingButtonRow buttons_{8, 4};
  Gtk::Button skip_{"Skip"};
  Gtk::Button back_{"Back"};
  Gtk::Button next_{"Next"};
};

}  // namespace qv
