// The inspector column of the day timeline in its least form: what is
// selected (title, times, length, kind) and the two changes the view offers
// for it, Dismiss for one suggestion and Delete for the whole selection.
// With nothing selected it says how to start.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <string>
#include <vector>

#include "quillvane/screens/tracker/timeline/production_timeline_span.h"

namespace qv {

class TimelineInspector : public Gtk::Box {
 public:
  struct Callbacks {
    std::function<void(const std::string& suggestionId)> dismiss;
    std::function<void()> deleteSelection;
  };

  explicit TimelineInspector(Callbacks callbacks);

  // The selected spans in start order; `busy` while a change runs.
  void show(const std::vector<ProductionTimelineSpan>& selected, bool busy);

  Gtk::Label& headline() { return headline_; }
  Gtk::Label& detail() { return detail_; }
  Gtk::Button& dismissButton() { return dismiss_; }
  Gtk::Button& deleteButton() { return delete_; }

 private:
  Callbacks callbacks_;
  std::string single_suggestion_id_;
  Gtk::Label headline_;
  Gtk::Label detail_;
  Gtk::Box buttons_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Button dismiss_{"Dismiss"};
  Gtk::Button delete_{"Delete"};
};

}  // namespace qv
