// TrackerEpochListSection: the list view's body. It shows the store's
// recent Epochs grouped by day (a progress indicator until the first answer,
// "No entries exist!" for none), one card per day with only the newest open
// by default, and widens the store's window by 60 when the user scrolls
// within 600 px of the end. It stops widening once the store has shown that
// it holds no more Epochs.
#pragma once

#include <gtkmm.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/subscription.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/workspace_filter_bloc.h"
#include "quillvane/screens/tracker/epoch_list_model.h"
#include "quillvane/screens/tracker/epochs_for_day.h"
#include "quillvane/widgets/feedback/cairo_spinner.h"

namespace qv {

// The list window, owned by the page.
struct EpochWindowState {
  std::int64_t recentLimit = EpochWindowGrowth::kStep;
  bool expanding = false;
};

class TrackerEpochListSection : public Gtk::Stack {
 public:
  TrackerEpochListSection(std::shared_ptr<EpochsBloc> store, std::shared_ptr<WorkspaceFilterBloc> filter,
                          EpochWindowState& window, EpochEntryActions actions,
                          const Clock& clock = SystemClock::instance());
  ~TrackerEpochListSection() override;

  // What a scroll of the panel runs.
  void handleEpochScroll();
  // Clears the expanding flag once a widened window has been drawn.
  void settleEpochExpansion();

  Gtk::ScrolledWindow& scroller() { return scroller_; }
  Gtk::Label& emptyLabel() { return empty_; }
  Gtk::Spinner& progress() { return progress_; }
  const std::vector<std::unique_ptr<EpochsForDay>>& days() const { return days_; }
  const std::map<std::string, bool>& expansion() const { return expansion_; }
  bool showsProgress() const { return get_visible_child_name() == "progress"; }

 private:
  void onDays(const EpochDays& days);
  void rebuild(const EpochDays& days);

  std::shared_ptr<EpochsBloc> store_;
  EpochWindowState& window_;
  EpochEntryActions actions_;
  const Clock& clock_;
  std::map<std::string, bool> expansion_;
  std::size_t shown_epochs_ = 0;
  // Epochs shown when the window last grew; a grown window that shows no
  // more means the store has no more.
  std::optional<std::size_t> shown_before_growth_;
  bool exhausted_ = false;

  CairoSpinner progress_;
  Gtk::Label empty_{"No entries exist!"};
  Gtk::ScrolledWindow scroller_;
  Gtk::Box panel_{Gtk::ORIENTATION_VERTICAL, 0};
  std::vector<std::unique_ptr<EpochsForDay>> days_;
  sigc::connection settle_;
  Subscription days_subscription_;
  Subscription filter_subscription_;
};

}  // namespace qv
