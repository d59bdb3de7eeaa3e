// The billing choice of an entry and the segmented control that picks it,
// shared by every form that edits an Epoch's classification.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "quillvane/widgets/theme_css/scheme_css.h"

namespace qv {

// `auto_` leaves the Epoch's billable value absent (the project default
// applies); the other two set it to true or false. (`auto` is taken.)
enum class BillableSelection { auto_, billable, nonBillable };

BillableSelection billableSelectionOf(std::optional<bool> isBillable);
std::optional<bool> billableValueOf(BillableSelection selection);

// A full-width segmented control: "Auto", "Billable", "Non-billable", exactly
// one selected. Compact below 360 px of width.
class BillableToggle : public Gtk::Box {
 public:
  using OnSelected = std::function<void(BillableSelection)>;

  static constexpr int kCompactBelowWidth = 360;

  BillableToggle();
  ~BillableToggle() override;

  void update(BillableSelection selection, OnSelected onSelected);

  // In enumeration order.
  Gtk::ToggleButton& segment(BillableSelection selection);
  Gtk::Label& segmentLabel(BillableSelection selection);
  bool compact() const { return compact_; }

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;
  void on_hierarchy_changed(Gtk::Widget* previousToplevel) override;

 private:
  struct Segment;
  void segmentToggled(BillableSelection value);
  void showSelection();
  void applyCompact(bool compact);

  BillableSelection selected_ = BillableSelection::auto_;
  OnSelected on_selected_;
  bool applying_ = false;
  bool compact_ = false;
  sigc::connection compact_idle_;
  std::vector<std::unique_ptr<Segment>> segments_;
  std::unique_ptr<SchemeCss> css_;
};

}  // namespace qv
