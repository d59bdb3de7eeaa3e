// ProductionTimelineInspectorLayout shares the day view's width between the
// strip (left) and the inspector or new-entry editor (right, full height),
// with a 1 px divider between them. The user resizes the inspector with an
// 8 px handle on the divider ("production-inspector-resize"), hides it with
// a control that appears only while the pointer is near the divider
// ("production-inspector-hide") and shows it again with
// "production-inspector-show" or by any new reveal key. A hidden inspector
// keeps its place and its state but is neither painted nor focusable. The
// chosen width lives as long as the layout.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>

namespace qv {

// The strip's default width for a body `bodyWidth` wide.
double timelineStripWidthForBody(double bodyWidth);

struct TimelineInspectorColumns {
  double minimumInspector = 0;  // lo
  double maximumInspector = 0;  // hi
  double inspector = 0;         // w
  double strip = 0;             // g, also the divider's x
};

// The widths for a layout `width` wide and the user's chosen width, if any.
TimelineInspectorColumns timelineInspectorColumns(double width, std::optional<double> userWidth);

// Whether (x, y) lies in the hide control's zone for a divider at `divider`.
bool timelineInspectorHideZoneContains(double x, double y, double divider);

class ProductionTimelineInspectorLayout : public Gtk::Container {
 public:
  static constexpr int kRevealMs = 150;
  static constexpr int kConcealMs = 250;
  static constexpr int kControlSize = 28;
  static constexpr int kHandleWidth = 8;

  ProductionTimelineInspectorLayout(Gtk::Widget& strip, Gtk::Widget& inspector);
  ~ProductionTimelineInspectorLayout() override;

  // A key unequal to the last one shows a hidden inspector again.
  void setRevealKey(const std::string& key);
  void setInspectorVisible(bool visible);

  bool inspectorVisible() const { return visible_; }
  bool hideControlShown() const { return hide_shown_; }
  bool hideControlFocused() const { return hide_focused_; }
  bool resizing() const { return resizing_; }
  std::optional<double> userInspectorWidth() const { return user_width_; }
  // The columns of the last allocation.
  const TimelineInspectorColumns& columns() const { return columns_; }

  Gtk::Widget& resizeHandle() { return handle_; }
  Gtk::Button& hideControl() { return hide_; }
  Gtk::Button& showControl() { return show_; }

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
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_map() override;

 private:
  void observeZone(bool inZone);
  void pointerAt(double rootX, double rootY);
  void pointerLeft(double rootX, double rootY);
  bool rootToLocal(double rootX, double rootY, double& x, double& y) const;
  void beginResize(double rootX);
  void updateResize(double rootX);
  void endResize();
  void applyControls();
  void placeInputWindows();

  Gtk::Widget* strip_;
  Gtk::Widget* inspector_;
  Gtk::EventBox handle_;
  Gtk::Button hide_;
  Gtk::Button show_;
  Gtk::Image hide_icon_;
  Gtk::Image show_icon_;

  bool visible_ = true;
  bool hide_shown_ = false;
  bool pointer_in_zone_ = false;
  bool hide_focused_ = false;
  bool resizing_ = false;
  std::optional<double> user_width_;
  double drag_root_x_ = 0;
  std::optional<std::string> reveal_key_;
  TimelineInspectorColumns columns_;
  int width_ = 0;
  sigc::connection reveal_timer_;
  sigc::connection conceal_timer_;
  GtkEventController* motion_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv
