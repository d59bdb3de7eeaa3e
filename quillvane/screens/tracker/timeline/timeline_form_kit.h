// The frame every form of the timeline's side panel is put together from.
// TimelineFormShell scrolls the form's body and keeps its action shelf at
// the bottom, raised while content lies below; TimelineFormDisclosure is a
// collapsible section whose toggle shows a summary; TimelineFormSectionHeading
// is a heading with an optional subtitle and icon; TimelineFormActions lays
// out the shelf's secondary and primary buttons for the panel's width and
// keeps the primary's text readable. None of them keeps data of the forms.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillvane/theme/rgba.h"
#include "quillvane/widgets/theme_css/scheme_css.h"

namespace qv {

// --- Shell

class TimelineFormShell : public Gtk::Box {
 public:
  // `body` scrolls vertically inside the shell; without `actionShelf` no
  // shelf is drawn.
  TimelineFormShell(Gtk::Widget& body, Gtk::Widget* actionShelf);
  ~TimelineFormShell() override;

  // Whether the shelf is drawn raised (content lies below the visible part).
  bool contentBelowShown() const { return content_below_shown_; }
  Gtk::ScrolledWindow& scroller() { return scroller_; }
  // The band over the shelf ("production-inspector-scroll-boundary") and the
  // shelf's surface ("production-inspector-action-shelf").
  Gtk::Widget& boundary() { return boundary_; }
  Gtk::Widget& shelfSurface() { return surface_; }
  bool hasShelf() const { return has_shelf_; }

 protected:
  void on_hierarchy_changed(Gtk::Widget* previousToplevel) override;

 private:
  void measure();
  void showMeasured();

  bool has_shelf_ = false;
  bool content_below_shown_ = false;
  bool content_below_measured_ = false;
  bool update_pending_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Gtk::ScrolledWindow scroller_;
  Gtk::Box boundary_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Box surface_{Gtk::ORIENTATION_VERTICAL, 0};
  sigc::connection value_watch_;
  sigc::connection extent_watch_;
  std::unique_ptr<SchemeCss> css_;
};

// Content lies below when more than 1 px of the vertical extent is left.
bool timelineFormContentBelow(double upper, double pageSize, double value);

// --- Disclosure

class TimelineFormDisclosure : public Gtk::Box {
 public:
  struct Ids {
    std::string disclosureId;
    std::string semanticsId;
    std::string summaryId;
  };

  // The form owns `child` and the expanded flag; every press asks the form
  // through `onExpandedChanged`, which answers with update().
  TimelineFormDisclosure(Ids ids, Gtk::Widget& child, std::function<void(bool)> onExpandedChanged);
  ~TimelineFormDisclosure() override;

  void update(const std::string& label, const std::string& summary, bool expanded);

  Gtk::Button& toggle() { return toggle_; }
  Gtk::Label& labelText() { return label_; }
  Gtk::Label& summaryText() { return summary_; }
  bool expanded() const { return expanded_; }
  // The chevron's turn, 0 (closed, pointing right) to 1 (a quarter turn).
  double chevronTurn() const { return turn_; }

 private:
  void pressed();
  void animateTo(double target);

  std::function<void(bool)> on_expanded_changed_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Gtk::Widget& child_;
  bool expanded_ = false;
  bool updated_ = false;
  double turn_ = 0;
  double turn_from_ = 0;
  double turn_target_ = 0;
  gint64 turn_started_ = 0;
  guint tick_ = 0;
  Gtk::Button toggle_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Box texts_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Label label_;
  Gtk::Label summary_;
  Gtk::DrawingArea chevron_;
  Gtk::Box child_slot_{Gtk::ORIENTATION_VERTICAL, 0};
  std::unique_ptr<SchemeCss> css_;

 protected:
  void on_hierarchy_changed(Gtk::Widget* previousToplevel) override;
};

// --- Section heading

class TimelineFormSectionHeading : public Gtk::Box {
 public:
  TimelineFormSectionHeading(const std::string& title, const std::optional<std::string>& subtitle = std::nullopt,
                             const std::optional<std::string>& iconName = std::nullopt);

  Gtk::Label& titleText() { return title_; }
  Gtk::Label& subtitleText() { return subtitle_; }

 private:
  Gtk::Image icon_;
  Gtk::Box texts_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label title_;
  Gtk::Label subtitle_;
};

// --- Actions

// The filled-button theme's own colours for no state; absent: the colour
// scheme's primary and on-primary.
struct TimelineFilledButtonTheme {
  std::optional<Rgba> background;
  std::optional<Rgba> foreground;
};

// The foreground the primary is drawn with instead of `foreground`, or none
// when `foreground` already reaches a contrast of 4.5 on `background`: the
// scheme's surface when it reaches 4.5, else black when that does, else white.
std::optional<Rgba> timelinePrimaryForegroundFor(Rgba background, Rgba foreground, Rgba surface);

class TimelineFormActions : public Gtk::Container {
 public:
  static constexpr int kRowFromInnerWidth = 440;
  static constexpr int kSidePadding = 16;
  static constexpr int kEndPadding = 8;
  static constexpr int kGap = 8;

  // `primary` is any widget (a button, or a row of them); the contrast guard
  // recolours `guarded`, the filled button inside it, or `primary` itself.
  TimelineFormActions(Gtk::Widget& secondary, Gtk::Widget& primary, bool expandPrimary,
                      Gtk::Widget* guarded = nullptr);
  ~TimelineFormActions() override;

  // For forms whose theme sets the filled button's colours.
  void setFilledButtonTheme(TimelineFilledButtonTheme theme);
  // True while the buttons sit in one row (after the last allocation).
  bool inRow() const { return in_row_; }
  // The foreground the guard put on the primary, none when it kept the theme's.
  const std::optional<Rgba>& primaryForegroundOverride() const { return override_; }

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;
  void forall_vfunc(gboolean includeInternals, GtkCallback callback, gpointer data) override;
  void on_add(Gtk::Widget* child) override;
  void on_remove(Gtk::Widget* child) override;
  GType child_type_vfunc() const override;
  void on_hierarchy_changed(Gtk::Widget* previousToplevel) override;

 private:
  static bool rowFits(int width) { return width - 2 * kSidePadding >= kRowFromInnerWidth; }
  std::string guardCss(const struct ColorScheme& scheme, const std::string& cssClass);

  Gtk::Widget* secondary_;
  Gtk::Widget* primary_;
  bool expand_primary_;
  bool in_row_ = false;
  TimelineFilledButtonTheme theme_;
  std::optional<Rgba> override_;
  std::unique_ptr<SchemeCss> css_;
};

}  // namespace qv
