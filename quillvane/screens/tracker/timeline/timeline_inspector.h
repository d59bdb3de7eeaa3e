// The inspector column of the day timeline in its least form: what is
// selected (title, times, length, kind) and the two changes the view offers
// for it, Dismiss for one suggestion and Delete for the whole selection.
// With nothing selected it says how to start.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/screens/tracker/timeline/production_timeline_span.h"
#include "quillvane/screens/tracker/timeline/timeline_selection.h"

namespace qv {

class TimelineInspector : public Gtk::Box {
 public:
  struct Callbacks {
    std::function<void(const std::string& suggestionId)> dismiss;
    std::function<void()> deleteSelection;
    // The title and note edits of the one selected span.
    std::function<void(const ProductionTimelineInspectorDraft&)> publishDraft;
    // The span whose draft was published is no longer shown.
    std::function<void(const std::string& sourceId)> clearDraft;
    std::function<void()> accept;
    std::function<void()> split;
    std::function<void()> confirmSplit;
  };

  explicit TimelineInspector(Callbacks callbacks);

  // The selected spans in start order; `busy` while a change runs.
  void show(const std::vector<ProductionTimelineSpan>& selected, bool busy);
  // With the split state: split mode is on, the armed split can be saved,
  // the span can be split at all.
  void showSplit(bool splitMode, bool splitReady, bool canSplit);

  Gtk::Label& headline() { return headline_; }
  Gtk::Label& detail() { return detail_; }
  Gtk::Button& dismissButton() { return dismiss_; }
  Gtk::Button& deleteButton() { return delete_; }
  Gtk::Entry& titleField() { return title_; }
  Gtk::Entry& noteField() { return note_; }
  Gtk::Button& acceptButton() { return accept_; }
  Gtk::Button& splitButton() { return split_; }
  Gtk::Button& confirmSplitButton() { return confirm_split_; }

 private:
  Callbacks callbacks_;
  std::string single_suggestion_id_;
  Gtk::Label headline_;
  Gtk::Label detail_;
  Gtk::Box buttons_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Button dismiss_{"Dismiss"};
  Gtk::Button delete_{"Delete"};

  void publish();
  std::optional<ProductionTimelineSpan> single_;
  bool filling_ = false;
  Gtk::Entry title_;
  Gtk::Entry note_;
  Gtk::Button accept_{"Accept"};
  Gtk::Button split_{"Split"};
  Gtk::Button confirm_split_{"Confirm split"};
};

}  // namespace qv
