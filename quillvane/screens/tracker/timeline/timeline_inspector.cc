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
  title_.set_name("production-inspector-title");
  title_.set_placeholder_text("Title");
  title_.get_accessible()->set_name("Title");
  note_.set_name("production-inspector-note");
  note_.set_placeholder_text("Note");
  note_.get_accessible()->set_name("Note");
  accept_.set_name("production-inspector-accept");
  split_.set_name("production-inspector-split");
  confirm_split_.set_name("production-inspector-confirm-split");
  accept_.get_style_context()->add_class("suggested-action");
  buttons_.set_halign(Gtk::ALIGN_END);
  buttons_.pack_start(split_, false, false);
  buttons_.pack_start(confirm_split_, false, false);
  buttons_.pack_start(dismiss_, false, false);
  buttons_.pack_start(delete_, false, false);
  buttons_.pack_start(accept_, false, false);
  pack_start(headline_, false, false);
  pack_start(detail_, false, false);
  pack_start(title_, false, false);
  pack_start(note_, false, false);
  pack_start(buttons_, false, false);
  title_.signal_changed().connect([this] { publish(); });
  note_.signal_changed().connect([this] { publish(); });
  accept_.signal_clicked().connect([this] {
    if (callbacks_.accept) callbacks_.accept();
  });
  split_.signal_clicked().connect([this] {
    if (callbacks_.split) callbacks_.split();
  });
  confirm_split_.signal_clicked().connect([this] {
    if (callbacks_.confirmSplit) callbacks_.confirmSplit();
  });
  dismiss_.signal_clicked().connect([this] {
    if (!single_suggestion_id_.empty() && callbacks_.dismiss) callbacks_.dismiss(single_suggestion_id_);
  });
  delete_.signal_clicked().connect([this] {
    if (callbacks_.deleteSelection) callbacks_.deleteSelection();
  });
  show_all();
  // Visibility follows the selection; a parent's show_all must not reveal them.
  for (Gtk::Widget* managed : std::initializer_list<Gtk::Widget*>{&title_, &note_, &accept_, &split_, &confirm_split_,
                                                                  &dismiss_, &delete_}) {
    managed->set_no_show_all(true);
  }
  split_.hide();
  confirm_split_.hide();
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
  const bool single = selected.size() == 1;
  // Keep what the user typed while the same span stays selected.
  if (!single || !single_ || single_->id != selected[0].id) {
    if (single_ && callbacks_.clearDraft) callbacks_.clearDraft(single_->id);
    filling_ = true;
    title_.set_text(single && !selected[0].titleHidden ? selected[0].title : "");
    note_.set_text(single ? selected[0].body.value_or("") : "");
    filling_ = false;
  }
  single_ = single ? std::optional(selected[0]) : std::nullopt;
  title_.set_visible(single);
  note_.set_visible(single);
  title_.set_sensitive(!busy);
  note_.set_sensitive(!busy);
  accept_.set_visible(!single_suggestion_id_.empty());
  accept_.set_sensitive(!busy);
  split_.set_sensitive(!busy);
  confirm_split_.set_sensitive(!busy);
  dismiss_.set_visible(!single_suggestion_id_.empty());
  delete_.set_visible(!selected.empty());
  dismiss_.set_sensitive(!busy);
  delete_.set_sensitive(!busy);
}

void TimelineInspector::showSplit(bool splitMode, bool splitReady, bool canSplit) {
  split_.set_visible(canSplit && !splitMode);
  confirm_split_.set_visible(splitMode);
  confirm_split_.set_sensitive(confirm_split_.get_sensitive() && splitReady);
}

void TimelineInspector::publish() {
  if (filling_ || !single_ || !callbacks_.publishDraft) return;
  const ProductionTimelineSpan& span = *single_;
  ProductionTimelineInspectorDraft draft{span.id,          span.start,        span.end,
                                         title_.get_text(), note_.get_text(), span.project.value_or(""),
                                         span.workspaceId, span.isBillable,   {}};
  if (draft.title != span.title) draft.dirtyFields.insert(ProductionTimelineInspectorField::title);
  if (draft.body != span.body.value_or("")) draft.dirtyFields.insert(ProductionTimelineInspectorField::body);
  if (!span.body && draft.body == std::optional<std::string>("")) draft.body = std::nullopt;
  callbacks_.publishDraft(draft);
}

}  // namespace qv
