// The inspector panel's action shelf and the operations behind it: save,
// accept, delete, dismiss, split and merge.
#include "quillvane/screens/tracker/timeline/timeline_inspector.h"

#include <unicode/locid.h>
#include <algorithm>
#include "base/async/completer.h"
#include "base/async/detach.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/screens/task_editor/epoch_store_range_query.h"
#include "quillvane/screens/tracker/timeline/desktop_shortcut_catalog.h"
#include "quillvane/screens/tracker/timeline/timeline_axis_geometry.h"
#include "quillvane/screens/tracker/timeline/timeline_confirm_dialog.h"
#include "quillvane/screens/tracker/timeline/timeline_privacy.h"
#include "quillvane/utils/time_utils.h"
#include "quillvane/widgets/inputs/qv_text_field.h"
#include "quillvane/widgets/inputs/text_controller.h"
#include "quillvane/widgets/time_range/date_time_range_manager.h"
#include "quillvane/widgets/time_range/time_range_editor.h"
#include "quillvane/widgets/title_autocomplete/epoch_auto_complete.h"

#include "quillvane/screens/tracker/timeline/timeline_inspector_parts.h"

namespace qv {

using namespace inspector_parts;

// --- Shelf

Gtk::Button& TimelineInspectorPanel::shelfButton(const std::string& name, const std::string& label,
                                                 const std::string& icon, const std::string& tooltip,
                                                 const char* cssClass) {
  auto button = std::make_unique<Gtk::Button>(label);
  button->set_name(name);
  if (!icon.empty()) {
    button->set_image_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
    button->set_always_show_image(true);
  }
  if (!tooltip.empty()) button->set_tooltip_text(tooltip);
  accessibleName(*button, label);
  button->get_style_context()->add_class(cssClass);
  Gtk::Button& ref = *button;
  buttons_.push_back(std::move(button));
  return ref;
}

Gtk::Button* TimelineInspectorPanel::button(const std::string& name) {
  for (const auto& candidate : buttons_) {
    if (candidate->get_name() == name) return candidate.get();
  }
  return nullptr;
}

void TimelineInspectorPanel::buildShelf() {
  const std::optional<ProductionTimelineSpan> span = selected();
  Gtk::Widget* secondary = &secondary_;
  bool expand = true;
  secondary_.set_homogeneous(true);
  auto splitAction = [this](const ProductionTimelineSpan& s) -> Gtk::Button& {
    Gtk::Button& split = shelfButton("production-visible-split", "Split", "edit-cut-symbolic",
                                     s.isSuggestion() ? "Split suggestion" : "Split Epoch", "qv-text");
    split.signal_clicked().connect([this] {
      if (inputs_.onRequestSplit) inputs_.onRequestSplit();
    });
    return split;
  };
  switch (mode_) {
    case ProductionTimelineInspectorMode::edit: {
      if (!span) return;
      secondary_.pack_start(splitAction(*span), true, true);
      if (span->isEpoch()) {
        expand = false;
        Gtk::Button& close = shelfButton("production-close-details", "Close details", "window-close-symbolic",
                                         "Close details", "qv-text");
        close.signal_clicked().connect([this] {
          if (inputs_.onCloseDetails) inputs_.onCloseDetails();
        });
        Gtk::Button& remove = shelfButton("production-epoch-delete", "Delete", "user-trash-symbolic",
                                          "Delete entry", "qv-text");
        const std::string id = span->id;
        remove.signal_clicked().connect([this, id] { detach(runDeleteEpoch(this, alive_, id)); });
        secondary_.pack_start(close, true, true);
        secondary_.pack_start(remove, true, true);
        Gtk::Button& save = shelfButton("production-epoch-save", "Save", "document-save-symbolic", "Save changes",
                                        "qv-filled");
        save.signal_clicked().connect([this] { detach(dropResult(saveSelected())); });
        primary_ = &save;
      } else {
        Gtk::Button& dismiss = shelfButton("production-suggestion-dismiss", "Dismiss", "view-conceal-symbolic",
                                           "Dismiss suggestion", "qv-text");
        const ProductionTimelineSpan s = *span;
        dismiss.add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK);
        dismiss.signal_enter_notify_event().connect([this, s](GdkEventCrossing*) {
          if (inputs_.onActionScopeChanged) inputs_.onActionScopeChanged(TimelineInspectorActionScope{s.id, s.start, s.end});
          return false;
        });
        dismiss.signal_leave_notify_event().connect([this](GdkEventCrossing*) {
          if (inputs_.onActionScopeChanged) inputs_.onActionScopeChanged(std::nullopt);
          return false;
        });
        dismiss.signal_clicked().connect([this, id = s.id] {
          if (inputs_.onActionScopeChanged) inputs_.onActionScopeChanged(std::nullopt);
          if (inputs_.onDismissSuggestion) inputs_.onDismissSuggestion(id);
        });
        secondary_.pack_start(dismiss, true, true);
        // The pending suggestion's pair: both accept with the form's values.
        Gtk::Button& saveAccept = shelfButton("production-suggestion-save", "Save and accept", "",
                                              "Save these details and accept this suggestion as an Epoch",
                                              "qv-outlined");
        // Half a narrow shelf: the words wrap instead of being cut.
        auto* words = Gtk::make_managed<Gtk::Label>("Save and accept");
        words->set_line_wrap(true);
        words->set_justify(Gtk::JUSTIFY_CENTER);
        saveAccept.remove();
        saveAccept.add(*words);
        Gtk::Button& accept =
            shelfButton("production-suggestion-accept", "Accept", "object-select-symbolic", "Accept suggestion",
                        "qv-filled");
        auto run = [this] {
          if (const auto current = selected()) detach(dropResult(acceptSelected(*current)));
        };
        saveAccept.signal_clicked().connect(run);
        accept.signal_clicked().connect(run);
        primary_pair_.set_homogeneous(true);
        primary_pair_.pack_start(saveAccept, true, true);
        primary_pair_.pack_start(accept, true, true);
        primary_ = &accept;
      }
      break;
    }
    case ProductionTimelineInspectorMode::split: {
      Gtk::Button& cancel = shelfButton("production-split-cancel", "Cancel", "", "", "qv-outlined");
      cancel.signal_clicked().connect([this] { controller_->cancelArmedSplit(); });
      secondary = &cancel;
      Gtk::Button& confirm = shelfButton("production-split-confirm", "Split", "edit-cut-symbolic", "Confirm split",
                                         "qv-filled");
      confirm.signal_clicked().connect([this] { enter(); });
      primary_ = &confirm;
      break;
    }
    case ProductionTimelineInspectorMode::merge: {
      Gtk::Button& cancel = shelfButton("production-merge-cancel", "Cancel", "", "", "qv-outlined");
      cancel.signal_clicked().connect([this] { controller_->clearSelection(); });
      secondary = &cancel;
      Gtk::Button& merge = shelfButton("production-merge-confirm", "Merge", "object-merge-symbolic", "Confirm merge",
                                       "qv-filled");
      merge.signal_clicked().connect([this] { detach(requestMerge()); });
      primary_ = &merge;
      break;
    }
    case ProductionTimelineInspectorMode::selectionGuidance: {
      Gtk::Button& clear = shelfButton("production-clear-selection", "Clear", "", "Clear selection", "qv-text");
      clear.signal_clicked().connect([this] { controller_->clearSelection(); });
      secondary = &clear;
      const std::vector<ProductionTimelineSpan> spans = controller_->selectedSpans();
      const bool allSuggestions = !spans.empty() && std::all_of(spans.begin(), spans.end(), [](const auto& s) {
        return s.isSuggestion();
      });
      Gtk::Button& remove =
          allSuggestions ? shelfButton("production-delete-selection", "Dismiss", "view-conceal-symbolic",
                                       "Dismiss selected suggestions", "qv-outlined")
                         : shelfButton("production-delete-selection", "Delete", "user-trash-symbolic",
                                       "Delete selected entries", "qv-outlined");
      remove.signal_clicked().connect([this] { detach(runDeleteSelection(this, alive_)); });
      primary_ = &remove;
      break;
    }
  }
  if (primary_ == nullptr) return;
  if (mode_ == ProductionTimelineInspectorMode::edit && span && span->isSuggestion()) {
    // The pair is the primary; the guard keeps its filled half readable.
    primary_pair_.set_name("production-suggestion-primary-actions");
    actions_ = std::make_unique<TimelineFormActions>(*secondary, primary_pair_, expand, primary_);
  } else {
    actions_ = std::make_unique<TimelineFormActions>(*secondary, *primary_, expand);
  }
}

void TimelineInspectorPanel::refreshShelf() {
  if (!actions_) return;
  const bool isBusy = busy();
  // Each button's state is set once: a flip and back on every keystroke
  // restyles and redraws the shelf.
  const auto preview = controller_->pendingPreview();
  for (const auto& candidate : buttons_) {
    const std::string name = candidate->get_name();
    bool sensitive = !isBusy;
    if (name == "production-visible-split") sensitive = sensitive && controller_->canEnterSplit();
    if (name == "production-suggestion-save") sensitive = sensitive && dirty() && !saving_;
    if (name == "production-split-confirm") {
      sensitive = sensitive && controller_->armedSplitAt() && preview && preview->valid;
    }
    if (name == "production-merge-confirm") sensitive = sensitive && controller_->canMerge();
    candidate->set_sensitive(sensitive);
  }
  auto spin = [](Gtk::Button& button, bool spinning, const std::string& idle, const std::string& busyLabel,
                 const std::string& icon) {
    button.set_label(spinning ? busyLabel : idle);
    if (spinning) {
      auto* spinner = Gtk::make_managed<Gtk::Spinner>();
      spinner->start();
      button.set_image(*spinner);
    } else {
      button.set_image_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
    }
    button.set_always_show_image(true);
  };
  if (Gtk::Button* save = button("production-epoch-save")) {
    if ((save->get_label() == "Saving…") != isBusy) spin(*save, isBusy, "Save", "Saving…", "document-save-symbolic");
  }
  if (Gtk::Button* saveAccept = button("production-suggestion-save")) {
    const std::string label = saving_ ? "Saving…" : "Save and accept";
    auto* words = dynamic_cast<Gtk::Label*>(saveAccept->get_child());
    if (words != nullptr && words->get_text() != label) words->set_text(label);
  }
  if (Gtk::Button* accept = button("production-suggestion-accept")) {
    const bool spinning = isBusy;
    const std::string label = isBusy && !saving_ ? "Accepting…" : "Accept";
    if (accept->get_label() != label || spinning != (accept->get_label() == "Accepting…")) {
      spin(*accept, spinning, "Accept", label, "object-select-symbolic");
    }
  }
  if (Gtk::Button* confirm = button("production-split-confirm")) {
    if ((confirm->get_label() == "Splitting…") != isBusy) spin(*confirm, isBusy, "Split", "Splitting…", "edit-cut-symbolic");
  }
  if (Gtk::Button* merge = button("production-merge-confirm")) {
    if ((merge->get_label() == "Merging…") != isBusy) spin(*merge, isBusy, "Merge", "Merging…", "object-merge-symbolic");
  }
}

// --- Operations

Task<bool> TimelineInspectorPanel::saveSelected() { return runSave(this, alive_); }

Task<bool> TimelineInspectorPanel::runSave(TimelineInspectorPanel* self, std::shared_ptr<bool> alive) {
  const std::optional<ProductionTimelineSpan> span = self->selected();
  if (self->saving_ || self->busy() || !span) co_return false;
  const std::optional<Instant> start = self->effectiveStart(span);
  const std::optional<Instant> end = self->effectiveEnd(span);
  if (!start || !end) co_return false;
  self->saving_ = true;
  ++self->revision_;
  self->refresh();
  ProductionTimelineEntryEdit edit;
  edit.id = span->id;
  edit.title = self->title_->text();
  edit.body = self->body_->text();
  edit.expectedBody = self->loaded_body_;
  edit.project = self->project_;
  edit.workspaceId = self->workspace_id_;
  edit.isBillable = self->billable_;
  if (span->isRunning) {
    edit.start = span->start;
    edit.end = span->end;
    edit.timeChanged = false;
  } else {
    edit.start = *start;
    edit.end = *end;
    edit.timeChanged = self->timeDirty();
  }
  edit.baseline = span->baseline;
  auto controller = self->controller_;
  bool saved = false;
  std::exception_ptr failure;
  try {
    saved = co_await controller->editSelected(std::move(edit));
  } catch (...) {
    failure = std::current_exception();
  }
  if (*alive) {
    if (saved && !failure) self->markClean();
    self->saving_ = false;
    self->refresh();
  }
  if (failure) std::rethrow_exception(failure);
  co_return saved;
}

Task<bool> TimelineInspectorPanel::acceptSelected(ProductionTimelineSpan span) {
  return runAccept(this, alive_, std::move(span));
}

Task<bool> TimelineInspectorPanel::runAccept(TimelineInspectorPanel* self, std::shared_ptr<bool> alive,
                                             ProductionTimelineSpan span) {
  if (!self->effectiveStart(span) || !self->effectiveEnd(span)) co_return false;
  if (self->inputs_.onActionScopeChanged) self->inputs_.onActionScopeChanged(std::nullopt);
  // The controller takes the form's values from the draft and decides the
  // times it writes (a running suggestion keeps its own).
  self->publishDraft();
  auto controller = self->controller_;
  auto showUndo = self->inputs_.showUndo;
  const bool accepted = co_await controller->acceptSelectedSuggestion();
  if (!accepted) co_return accepted;
  // The form that accepted is replaced by the Epoch's; the notice is the view's.
  if (*alive) self->markClean();
  const std::optional<ProductionTimelineSpan> now = controller->singleSelected();
  if (now && now->isEpoch() && controller->latestUndoLabel() == std::optional<std::string>("Accept suggestion")) {
    if (const auto undo = controller->latestUndoOperation(); undo && showUndo) {
      showUndo("Suggestion accepted", *undo, kUndoAboveShelf);
    }
  }
  co_return accepted;
}

Task<void> TimelineInspectorPanel::runDeleteEpoch(TimelineInspectorPanel* self, std::shared_ptr<bool> alive,
                                                  std::string id) {
  auto controller = self->controller_;
  auto showUndo = self->inputs_.showUndo;
  const auto undo = co_await controller->deleteEpoch(id);
  // The panel goes with the deleted entry; the notice is the view's.
  (void)alive;
  if (!undo || !showUndo) co_return;
  showUndo("Entry deleted", *undo, 0);
}

Task<void> TimelineInspectorPanel::runDeleteSelection(TimelineInspectorPanel* self, std::shared_ptr<bool> alive) {
  auto controller = self->controller_;
  auto showUndo = self->inputs_.showUndo;
  const std::vector<ProductionTimelineSpan> spans = controller->selectedSpans();
  const bool allSuggestions = !spans.empty() && std::all_of(spans.begin(), spans.end(), [](const auto& s) {
    return s.isSuggestion();
  });
  const auto undo = co_await controller->deleteSelected();
  // The panel goes with the selection; the notice is the view's.
  (void)alive;
  if (!undo || !showUndo) co_return;
  showUndo(std::to_string(spans.size()) + (allSuggestions ? " suggestions dismissed" : " entries deleted"), *undo, 0);
}

Task<void> TimelineInspectorPanel::requestMerge() { return runMerge(this, alive_); }

Task<bool> TimelineInspectorPanel::askLargeGap(ProductionTimelineMergePlan plan) {
  auto* toplevel = dynamic_cast<Gtk::Window*>(get_toplevel());
  dialog_ = std::make_unique<Gtk::Dialog>("Include uncovered time?", true);
  if (toplevel != nullptr) dialog_->set_transient_for(*toplevel);
  dialog_->set_name("production-large-gap-warning");
  Gtk::Box* content = dialog_->get_content_area();
  content->set_spacing(8);
  content->set_margin_start(16);
  content->set_margin_end(16);
  content->set_margin_top(12);
  auto* text = Gtk::make_managed<Gtk::Label>();
  std::vector<ProductionTimelineSpan> spans = controller_->selectedSpans();
  std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  const std::string target = spans.empty() || spans.front().isSuggestion() ? "a suggestion" : "the selected Epochs";
  textLabel(*text,
            "This merge includes more than five minutes that was not covered by " + target +
                ". Review the included intervals before continuing.");
  text->set_max_width_chars(48);
  content->pack_start(*text, false, false);
  auto* summary = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  fillMergeSummary(*summary, plan);
  content->pack_start(*summary, false, false);
  co_return co_await confirmInDialog(*dialog_, "production-merge-large-gap-cancel", timelineMergeConfirmLabel(plan),
                                     "production-merge-large-gap-confirm");
}

Task<void> TimelineInspectorPanel::runMerge(TimelineInspectorPanel* self, std::shared_ptr<bool> alive) {
  auto controller = self->controller_;
  auto showUndo = self->inputs_.showUndo;
  const std::optional<ProductionTimelineMergePlan> plan = controller->mergePlan();
  if (self->busy() || !plan) co_return;
  std::optional<TimelineUndoCallback> undo;
  if (plan->requiresAdditionalConfirmation()) {
    const bool confirmed = co_await self->askLargeGap(*plan);
    if (!*alive) co_return;
    if (self->dialog_) self->dialog_->hide();
    if (!confirmed) co_return;
    undo = co_await controller->mergeSelected(*plan, true);
  } else {
    undo = co_await controller->mergeSelected();
  }
  if (!undo || !showUndo) co_return;
  showUndo("Entries merged", *undo, kUndoAboveShelf);
}

}  // namespace qv
