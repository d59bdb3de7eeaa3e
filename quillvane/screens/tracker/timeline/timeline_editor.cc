#include "quillvane/screens/tracker/timeline/timeline_editor.h"

#include "quillvane/screens/tracker/timeline/timeline_block.h"
#include "quillvane/screens/tracker/timeline/timeline_axis_geometry.h"

namespace qv {

void ProductionTimelineEntryEditorController::open(Instant start, Instant end) {
  request_ = ProductionTimelineEntryEditorRequest{start, end, ++last_id_};
  notifyListeners();
}

void ProductionTimelineEntryEditorController::clear(std::int64_t id) {
  if (request_ && request_->id == id) request_.reset();
  notifyListeners();
}

namespace {

void field(Gtk::Entry& entry, const std::string& name, const std::string& placeholder) {
  entry.set_name(name);
  entry.set_placeholder_text(placeholder);
  if (auto accessible = entry.get_accessible()) accessible->set_name(placeholder);
}

}  // namespace

TimelineEntryEditor::TimelineEntryEditor(const ProductionTimelineEntryEditorRequest& request, Callbacks callbacks,
                                         std::optional<autotracking::AutotrackingPendingMapping> seed)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), request_(request), callbacks_(std::move(callbacks)) {
  set_name("production-entry-editor:" + std::to_string(request.id));
  set_margin_start(12);
  set_margin_end(12);
  set_margin_top(8);
  set_margin_bottom(8);
  heading_.set_text("New time entry");
  heading_.set_xalign(0);
  heading_.get_style_context()->add_class("title");
  range_.set_name("production-entry-editor-range");
  range_.set_xalign(0);
  range_.set_text(timeline::timelineBlockTimes(request.start, request.end) + " · " +
                  timeline::timelineDuration(request.end - request.start));
  field(title_, "production-entry-title", "Title");
  field(note_, "production-entry-note", "Note");
  field(project_, "production-entry-project", "Project");
  if (seed) {
    seed_title_ = seed->title;
    title_.set_text(seed->title);
    note_.set_text(seed->body);
    project_.set_text(seed->project.value_or(""));
  }
  cancel_.set_name("production-entry-cancel");
  create_.set_name("production-entry-create");
  create_.get_style_context()->add_class("suggested-action");
  buttons_.set_halign(Gtk::ALIGN_END);
  buttons_.pack_start(cancel_, false, false);
  buttons_.pack_start(create_, false, false);
  pack_start(heading_, false, false);
  pack_start(range_, false, false);
  pack_start(title_, false, false);
  pack_start(note_, false, false);
  pack_start(project_, false, false);
  pack_start(buttons_, false, false);
  for (Gtk::Entry* entry : {&title_, &note_, &project_}) entry->signal_changed().connect([this] { onChanged(); });
  title_.signal_activate().connect([this] { onSubmit(); });
  create_.signal_clicked().connect([this] { onSubmit(); });
  cancel_.signal_clicked().connect([this] {
    if (callbacks_.cancel) callbacks_.cancel();
  });
  onChanged();
  dirty_ = false;
  show_all();
}

void TimelineEntryEditor::onChanged() {
  const bool dirty = title_.get_text() != seed_title_ || !note_.get_text().empty() || !project_.get_text().empty();
  create_.set_sensitive(!submitting_ && !title_.get_text().empty());
  if (dirty == dirty_) return;
  dirty_ = dirty;
  if (callbacks_.dirtyChanged) callbacks_.dirtyChanged(dirty);
}

void TimelineEntryEditor::onSubmit() {
  if (submitting_ || title_.get_text().empty()) return;
  autotracking::AutotrackingPendingMapping fields;
  fields.title = title_.get_text();
  fields.body = note_.get_text();
  if (!project_.get_text().empty()) fields.project = std::string(project_.get_text());
  if (callbacks_.submit) callbacks_.submit({request_.start, request_.end, fields});
}

void TimelineEntryEditor::setSubmitting(bool submitting) {
  submitting_ = submitting;
  create_.set_label(submitting ? "Creating…" : "Create");
  create_.set_sensitive(!submitting && !title_.get_text().empty());
  cancel_.set_sensitive(!submitting);
}

}  // namespace qv
