#include "quillvane/screens/tracker/timeline/timeline_inspector.h"

#include "quillvane/screens/tracker/timeline/timeline_axis_geometry.h"
#include "quillvane/screens/tracker/timeline/timeline_block.h"

namespace qv {

TimelineInspector::TimelineInspector(Callbacks callbacks)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6), callbacks_(std::move(callbacks)) {
  set_name("production-timeline-inspector-body");
  set_margin_start(12);
  set_margin_end(12);
  set_margin_top(8);
  set_margin_bottom(8);
  headline_.set_name("production-inspector-headline");
  headline_.set_xalign(0);
  headline_.set_ellipsize(Pango::ELLIPSIZE_END);
  headline_.get_style_context()->add_class("title");
  detail_.set_name("production-inspector-detail");
  detail_.set_xalign(0);
  detail_.set_line_wrap(true);
  dismiss_.set_name("production-inspector-dismiss");
  delete_.set_name("production-inspector-delete");
  buttons_.set_halign(Gtk::ALIGN_END);
  buttons_.pack_start(dismiss_, false, false);
  buttons_.pack_start(delete_, false, false);
  pack_start(headline_, false, false);
  pack_start(detail_, false, false);
  pack_start(buttons_, false, false);
  dismiss_.signal_clicked().connect([this] {
    if (!single_suggestion_id_.empty() && callbacks_.dismiss) callbacks_.dismiss(single_suggestion_id_);
  });
  delete_.signal_clicked().connect([this] {
    if (callbacks_.deleteSelection) callbacks_.deleteSelection();
  });
  show_all();
  show({}, false);
}

void TimelineInspector::show(const std::vector<ProductionTimelineSpan>& selected, bool busy) {
  single_suggestion_id_ = selected.size() == 1 && selected[0].isSuggestion() ? selected[0].id : "";
  if (selected.empty()) {
    headline_.set_text("Nothing selected");
    detail_.set_text("Select a block to review it, or drag over free time to add an entry.");
  } else if (selected.size() == 1) {
    const ProductionTimelineSpan& span = selected[0];
    headline_.set_text(span.titleHidden ? "Private" : span.title);
    detail_.set_text(std::string(span.isSuggestion() ? "Suggestion" : "Epoch") + " · " +
                     timeline::timelineBlockTimes(span.start, span.end) + " · " +
                     timeline::timelineDuration(span.end - span.start));
  } else {
    Duration total{0};
    for (const ProductionTimelineSpan& span : selected) total += span.end - span.start;
    headline_.set_text(std::to_string(selected.size()) + " selected");
    detail_.set_text(timeline::timelineDuration(total) + " in total");
  }
  dismiss_.set_visible(!single_suggestion_id_.empty());
  delete_.set_visible(!selected.empty());
  dismiss_.set_sensitive(!busy);
  delete_.set_sensitive(!busy);
}

}  // namespace qv
