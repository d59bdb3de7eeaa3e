// The page frame of the frameless window. Top to bottom: a 50-px title bar
// that moves the window when dragged, toggles maximize on a double click and
// carries the page title and the caption buttons; then the body, inset 4 px
// from the window's left, right and bottom edges, with the page's padding
// (10 px unless given) around its children in one column. Transparent 4-px
// strips along the left, right and bottom edges and 10 x 10 bottom corners
// resize the window; there is none at the top. The page's snack bars float
// over its bottom edge; an optional floating action button sits bottom right
// and optional footer buttons line up at the end of a bottom row. A page
// shown above another in the application's navigator gets a back button
// before its title on its own, unless the page brings its own leading widget.
#pragma once

#include <gtkmm.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/widgets/snack_bar/app_snack_bar.h"
#include "quillvane/widgets/window_buttons/window_buttons.h"
#include "quillvane/widgets/window_controls.h"

namespace qv {

// Space on each side of a box, in pixels.
struct EdgeInsets {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  static constexpr EdgeInsets all(int value) { return {value, value, value, value}; }
  bool operator==(const EdgeInsets&) const = default;
};

class BaseScaffold : public Gtk::Overlay {
 public:
  static constexpr int kTitleBarHeight = 50;
  static constexpr int kEdgeInset = 4;
  static constexpr int kResizeEdge = 4;
  static constexpr int kResizeCorner = 10;
  static constexpr int kDefaultBodyPadding = 10;

  struct Options {
    // Padding around the children; kDefaultBodyPadding on every side when absent.
    std::optional<EdgeInsets> bodyPadding;
    // Shown before the title instead of the back button.
    Gtk::Widget* leading = nullptr;
    Gtk::Widget* floatingActionButton = nullptr;
    std::vector<Gtk::Widget*> persistentFooterButtons;
    // Where window requests go; the window this page is shown in by default.
    std::shared_ptr<WindowControls> windowControls;
  };

  // The title and children stay owned by the caller (or are managed).
  BaseScaffold(Gtk::Widget& title, std::vector<Gtk::Widget*> children, Options options);
  // A text title in the theme's title style.
  BaseScaffold(const std::string& title, std::vector<Gtk::Widget*> children, Options options);
  ~BaseScaffold() override { scroll_watch_.disconnect(); }

  Gtk::EventBox& titleBar() { return title_bar_; }
  WindowButtons& windowButtons() { return *window_buttons_; }
  Gtk::Box& body() { return padded_; }
  Gtk::EventBox& resizeStrip(WindowEdge edge);
  SnackBarHost& snackBarHost() { return snack_bar_host_; }
  Gtk::Widget& title() { return *title_; }
  // Shown while the page can go back; it pops the page.
  Gtk::Button& backButton() { return back_; }
  WindowControls& windowControls() { return *controls_; }

  // Tints the title bar while `scroller` shows content scrolled under it.
  void trackScrolling(Gtk::ScrolledWindow& scroller);

 protected:
  void on_map() override;

 private:
  void buildTitleBar(Gtk::Widget* leading);
  void buildBackButton();
  void showBackButton(bool shown);
  void goBack();
  void popPage();
  void buildBody(const std::vector<Gtk::Widget*>& children, const EdgeInsets& padding);
  void buildResizeStrips();
  void buildFooter(const std::vector<Gtk::Widget*>& buttons);

  bool onTitleBarPress(GdkEventButton* event);
  bool onTitleBarMotion(GdkEventMotion* event);
  bool onTitleBarRelease(GdkEventButton* event);

  std::unique_ptr<Gtk::Label> owned_title_;
  Gtk::Widget* title_;
  std::shared_ptr<WindowControls> controls_;

  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::EventBox title_bar_;
  Gtk::Overlay title_overlay_;
  Gtk::Box app_bar_{Gtk::ORIENTATION_HORIZONTAL, 0};
  std::unique_ptr<WindowButtons> window_buttons_;
  Gtk::Button back_;
  Gtk::Image back_icon_;
  bool has_own_leading_ = false;
  Gtk::Overlay body_overlay_;
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Box padded_{Gtk::ORIENTATION_VERTICAL, 0};
  std::array<Gtk::EventBox, 5> strips_;
  Gtk::Box footer_{Gtk::ORIENTATION_HORIZONTAL, 8};
  SnackBarHost snack_bar_host_;

  // The press that may become a window move once it is dragged.
  std::optional<PointerPress> title_press_;
  sigc::connection scroll_watch_;
};

}  // namespace qv
