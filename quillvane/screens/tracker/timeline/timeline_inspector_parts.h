// Small shared pieces of the inspector panel's files: the label, live-region
// and accessible-name helpers every part uses, and the few constants they
// share. Internal to the panel's own .cc files.
#pragma once

#include <gtkmm.h>

#include <algorithm>
#include <string>

#include "base/async/task.h"
#include "quillvane/screens/task_editor/epoch_store_range_query.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"
#include "quillvane/screens/tracker/timeline/timeline_axis_geometry.h"
#include "quillvane/utils/time_utils.h"

namespace qv::inspector_parts {

inline constexpr int kTimeEditorMinimumWidth = 280;
inline constexpr int kUndoAboveShelf = 112;

using Field = ProductionTimelineInspectorField;

// An empty query: without the Epoch store no neighbours are known.
class NoNeighbourEpochs : public EpochRangeQuery {
 public:
  Task<std::vector<schema::EpochEntity>> epochsBetween(DateTimeRange) override { co_return {}; }
};

inline Task<void> dropResult(Task<bool> task) { co_await std::move(task); }

inline std::string trimmed(const std::string& text) { return timelineTrim(text); }

inline Instant wholeSeconds(Instant at) {
  std::int64_t micros = at.micros();
  std::int64_t rest = micros % 1000000;
  if (rest < 0) rest += 1000000;
  return Instant::fromMicros(micros - rest);
}

inline void textLabel(Gtk::Label& label, const std::string& text, const char* cssClass = "qv-body") {
  label.set_text(text);
  label.set_xalign(0);
  label.set_line_wrap(true);
  label.get_style_context()->add_class(cssClass);
}

// Shows a part kept out of the panel's show_all, children included.
inline void showWhole(Gtk::Widget& widget) {
  widget.set_no_show_all(false);
  widget.show_all();
  widget.set_no_show_all(true);
}

inline void liveRegion(Gtk::Widget& widget) {
  if (auto accessible = widget.get_accessible()) accessible->set_role(Atk::ROLE_STATUSBAR);
}

// Each set announces a change to assistive tools, so an unchanged name is left alone.
inline void accessibleName(Gtk::Widget& widget, const std::string& name) {
  if (auto accessible = widget.get_accessible(); accessible && accessible->get_name() != name) {
    accessible->set_name(name);
  }
}

// A tooltip set asks the display where the pointer is, a round trip per call.
inline void tooltip(Gtk::Widget& widget, const std::string& text) {
  if (widget.get_tooltip_text() != text) widget.set_tooltip_text(text);
}

// An entry's text set re-lays out its whole line; only a differing one is set.
inline void syncEntry(Gtk::Entry& entry, const std::string& text) {
  if (entry.get_text() != text) entry.set_text(text);
}

inline std::string modeName(ProductionTimelineInspectorMode mode) {
  switch (mode) {
    case ProductionTimelineInspectorMode::split:
      return "split";
    case ProductionTimelineInspectorMode::merge:
      return "merge";
    case ProductionTimelineInspectorMode::selectionGuidance:
      return "selectionGuidance";
    case ProductionTimelineInspectorMode::edit:
      break;
  }
  return "edit";
}

inline std::string clockRange(Instant start, Instant end) {
  return formatLocalClock(start) + "–" + formatLocalClock(end) + " · " + timeline::timelineDuration(end - start);
}

inline std::string protectionLabel(const std::string& label) {
  std::string lower = label;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

}  // namespace qv::inspector_parts
