// EpochsForDay: one day card of the Epoch list. Its header shows the day
// label, the entry count and the day's total, and carries them as its
// accessible name ("Today, 2 entries, 1h 5m"); open, it lists the day's
// Epochs earliest first. Running durations and the total move on the
// store's impulse and stop events.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async/subscription.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/screens/tracker/epoch_list_entry.h"

namespace qv {

class EpochsForDay : public Gtk::Box {
 public:
  // `epochs` in the store's order (newest first).
  EpochsForDay(std::vector<EpochEntity> epochs, std::string dayKey, bool expanded, EpochEntryActions actions,
               std::function<void(const std::string& dayKey, bool expanded)> onExpansionChanged, EpochsBloc& store,
               const Clock& clock);
  ~EpochsForDay() override;

  const std::string& dayKey() const { return day_key_; }
  bool expanded() const { return expander_.get_expanded(); }
  void setExpanded(bool expanded) { expander_.set_expanded(expanded); }
  Gtk::Label& dayLabel() { return day_label_; }
  Gtk::Label& countLabel() { return count_label_; }
  Gtk::Label& totalLabel() { return total_label_; }
  // Earliest first.
  const std::vector<std::unique_ptr<EpochListEntry>>& entries() const { return entries_; }

 private:
  void refresh();
  void showExpansion();

  std::vector<EpochEntity> epochs_;
  std::string day_key_;
  std::function<void(const std::string&, bool)> on_expansion_changed_;
  const Clock& clock_;

  // Positions the total over the expander's title row, at its right edge.
  bool placeTotal(Gtk::Widget* widget, Gdk::Rectangle& allocation);

  Gtk::Overlay header_overlay_;
  Gtk::Expander expander_;
  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Box header_texts_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label day_label_;
  Gtk::Box count_row_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Image day_icon_;
  Gtk::Label count_label_;
  Gtk::Label total_label_;
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL, 0};
  std::vector<std::unique_ptr<Gtk::Separator>> separators_;
  std::vector<std::unique_ptr<EpochListEntry>> entries_;
  Subscription timer_subscription_;
};

}  // namespace qv
