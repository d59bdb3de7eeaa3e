// The inspector panel's split, merge and selection contents, with the
// split point choices and the merge wording they show.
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

std::vector<TimelineDisplayedBoundaryChoice> timelineDisplayedBoundaryChoices(std::vector<Instant> instants,
                                                                              std::optional<Instant> armed) {
  std::sort(instants.begin(), instants.end());
  std::vector<TimelineDisplayedBoundaryChoice> choices;
  for (Instant at : instants) {
    const std::string label = formatLocalClock(at);
    auto found = std::find_if(choices.begin(), choices.end(),
                              [&label](const TimelineDisplayedBoundaryChoice& c) { return c.label == label; });
    if (found == choices.end()) {
      choices.push_back({label, at});
    } else if (armed && at == *armed) {
      found->time = at;
    }
  }
  return choices;
}

std::vector<TimelineDisplayedBoundaryChoice> timelineSplitBoundaryChoices(const ProductionTimelineSpan& span,
                                                                          std::optional<Instant> armed) {
  if (span.isSuggestion()) return timelineDisplayedBoundaryChoices(span.boundaries, armed);
  constexpr std::int64_t kMinute = 60'000'000;
  const std::int64_t s = span.start.micros();
  std::int64_t c = s - (((s % kMinute) + kMinute) % kMinute);
  if (c <= s) c += kMinute;
  const std::int64_t lo = s + 300'000'000;
  const std::int64_t hi = span.end.micros() - 300'000'000;
  while (c < lo) c += kMinute;
  std::vector<Instant> list;
  for (; c <= hi; c += kMinute) list.push_back(Instant::fromMicros(c));
  if (armed && std::find(list.begin(), list.end(), *armed) == list.end()) list.push_back(*armed);
  return timelineDisplayedBoundaryChoices(std::move(list), armed);
}

std::string timelineMergeGapText(std::size_t index, const ProductionTimelineMergeGap& gap) {
  return "Gap " + std::to_string(index + 1) + ": " + clockRange(gap.start, gap.end);
}

std::string timelineMergePreviewAccessibleLabel(const ProductionTimelineMergePlan& plan) {
  const std::size_t n = plan.gaps.size();
  return "Merge preview. " + std::to_string(n) + " included " + (n == 1 ? "gap" : "gaps") + ", " +
         timeline::timelineDuration(plan.totalUncovered()) + " uncovered, resulting entry " +
         timeline::timelineDuration(plan.end - plan.start) + ".";
}

std::string timelineMergeConfirmLabel(const ProductionTimelineMergePlan& plan) {
  return "Merge and include " + timeline::timelineDuration(plan.totalUncovered()) + " gap";
}

// --- Split

void TimelineInspectorPanel::buildSplit(const ProductionTimelineSpan& span) {
  body_box_.set_name("production-split-mode");
  section_icon_.set_from_icon_name("edit-cut-symbolic", Gtk::ICON_SIZE_MENU);
  textLabel(section_title_, span.isEpoch() ? "Split Epoch" : "Split suggestion", "qv-title");
  textLabel(section_subtitle_, clockRange(span.start, span.end), "qv-body-secondary");
  section_texts_.pack_start(section_title_, false, false);
  section_texts_.pack_start(section_subtitle_, false, false);
  section_.pack_start(section_icon_, false, false);
  section_.pack_start(section_texts_, true, true);
  body_box_.pack_start(section_, false, false);
  textLabel(mode_text_, span.isEpoch() ? "Choose the exact minute where this Epoch becomes two records."
                                       : "Choose where this suggestion becomes two entries.");
  body_box_.pack_start(mode_text_, false, false);
  split_slot_.set_name("production-split-boundary");
  body_box_.pack_start(split_slot_, false, false);
  textLabel(split_caption_,
            span.isEpoch() ? "Precise timestamp; local evidence is optional" : "Captured activity boundary",
            "qv-muted");
  textLabel(split_guidance_, "Select a split point to preview the two entries.", "qv-body-secondary");
  body_box_.pack_start(split_guidance_, false, false);
  result_heading_ = std::make_unique<TimelineFormSectionHeading>(
      "Result preview", std::string("Nothing changes until you confirm the split."));
  split_first_.set_name("production-split-first-result");
  split_second_.set_name("production-split-second-result");
  textLabel(split_first_, "");
  textLabel(split_second_, "");
  liveRegion(split_first_);
  liveRegion(split_second_);
  split_results_.pack_start(*result_heading_, false, false);
  split_results_.pack_start(split_first_, false, false);
  split_results_.pack_start(split_second_, false, false);
  split_results_.set_no_show_all(true);
  body_box_.pack_start(split_results_, false, false);
  selection_error_.set_name("production-split-guidance");
  textLabel(selection_error_, "", "qv-error-text");
  selection_error_.set_no_show_all(true);
  body_box_.pack_start(selection_error_, false, false);
  rebuildSplitField(span);
}

void TimelineInspectorPanel::rebuildSplitField(const ProductionTimelineSpan& span) {
  const std::optional<Instant> armed = controller_->armedSplitAt();
  if (split_field_built_ && armed == split_field_armed_) return;
  split_field_built_ = true;
  split_field_armed_ = armed;
  for (Gtk::Widget* child : split_slot_.get_children()) split_slot_.remove(*child);
  split_field_ = std::make_unique<Gtk::ComboBoxText>();
  split_field_->set_name("production-split-boundary-field-" + (armed ? std::to_string(armed->micros()) : "none"));
  accessibleName(*split_field_, "Split point");
  split_choices_ = timelineSplitBoundaryChoices(span, armed);
  filling_split_ = true;
  for (std::size_t i = 0; i < split_choices_.size(); ++i) {
    split_field_->append("production-split-boundary-option-" + split_choices_[i].label, split_choices_[i].label);
    if (armed && split_choices_[i].time == *armed) split_field_->set_active(static_cast<int>(i));
  }
  filling_split_ = false;
  split_field_->signal_changed().connect([this] {
    if (filling_split_) return;
    const int row = split_field_->get_active_row_number();
    if (row < 0 || static_cast<std::size_t>(row) >= split_choices_.size()) return;
    const Instant at = split_choices_[static_cast<std::size_t>(row)].time;
    // The field is made anew for the armed point; not from inside its own signal.
    Glib::signal_idle().connect_once([controller = controller_, at, alive = alive_] {
      if (*alive) controller->armSplitAt(at);
    });
  });
  auto* label = Gtk::make_managed<Gtk::Label>();
  textLabel(*label, "Split point", "qv-body-secondary");
  split_slot_.pack_start(*label, false, false);
  split_slot_.pack_start(*split_field_, false, false);
  split_slot_.pack_start(split_caption_, false, false);
  split_slot_.show_all();
  if (!armed) {
    Glib::signal_idle().connect_once([field = split_field_.get(), alive = alive_, this] {
      if (*alive && split_field_.get() == field && field->get_mapped()) field->grab_focus();
    });
  }
}

void TimelineInspectorPanel::refreshSplit(const ProductionTimelineSpan& span) {
  rebuildSplitField(span);
  split_field_->set_sensitive(!busy());
  const std::optional<Instant> armed = controller_->armedSplitAt();
  const auto preview = controller_->pendingPreview();
  split_guidance_.set_visible(!armed);
  const bool results = armed && preview && !preview->spans.empty();
  split_results_.set_visible(results);
  if (results) {
    const auto& first = preview->spans.front();
    const auto& last = preview->spans.back();
    split_first_.set_text("First entry\n" + clockRange(first.start, first.end));
    split_second_.set_text("Second entry\n" + clockRange(last.start, last.end));
    accessibleName(split_first_, "First entry. " + clockRange(first.start, first.end));
    accessibleName(split_second_, "Second entry. " + clockRange(last.start, last.end));
    showWhole(split_results_);
  }
  const auto& notice = controller_->selectionNotice();
  selection_error_.set_visible(notice.has_value());
  if (notice) selection_error_.set_text(*notice);
}

// --- Selection and merge

namespace {

std::string mergeNoun(const std::vector<ProductionTimelineSpan>& spans) {
  return spans.empty() || spans.front().isSuggestion() ? "suggestions" : "Epochs";
}

}  // namespace

void TimelineInspectorPanel::buildSelection(bool merge) {
  body_box_.set_name(merge ? "production-merge-mode" : "production-selection-guidance");
  section_icon_.set_from_icon_name(merge ? "object-merge-symbolic" : "edit-select-all-symbolic", Gtk::ICON_SIZE_MENU);
  textLabel(section_title_, "", "qv-title");
  textLabel(section_subtitle_, "", "qv-body-secondary");
  section_texts_.pack_start(section_title_, false, false);
  section_texts_.pack_start(section_subtitle_, false, false);
  section_.pack_start(section_icon_, false, false);
  section_.pack_start(section_texts_, true, true);
  body_box_.pack_start(section_, false, false);
  textLabel(selection_message_, "", "qv-body-secondary");
  selection_message_.set_no_show_all(true);
  body_box_.pack_start(selection_message_, false, false);
  selection_error_.set_name("production-selection-save-error");
  textLabel(selection_error_, "", "qv-error-text");
  selection_error_.set_no_show_all(true);
  body_box_.pack_start(selection_error_, false, false);
  details_heading_ = std::make_unique<TimelineFormSectionHeading>(
      merge ? "Merge preview" : "Selection details",
      std::string(merge ? "Confirm only after reviewing the complete contiguous selection."
                        : "Use the actions below to change or clear this selection."));
  body_box_.pack_start(*details_heading_, false, false);
  merge_summary_.set_name("production-merge-preview");
  body_box_.pack_start(merge_summary_, false, false);
}

void TimelineInspectorPanel::fillMergeSummary(Gtk::Box& box, const ProductionTimelineMergePlan& plan) {
  for (Gtk::Widget* child : box.get_children()) box.remove(*child);
  auto add = [&box](const std::string& text, const std::string& name, const char* css) {
    auto* label = Gtk::make_managed<Gtk::Label>();
    textLabel(*label, text, css);
    if (!name.empty()) label->set_name(name);
    box.pack_start(*label, false, false);
    return label;
  };
  for (std::size_t i = 0; i < plan.gaps.size(); ++i) {
    Gtk::Label* row = add(timelineMergeGapText(i, plan.gaps[i]), "production-merge-gap-" + std::to_string(i), "qv-body");
    row->set_lines(2);
    row->set_ellipsize(Pango::ELLIPSIZE_END);
  }
  if (plan.gaps.empty()) {
    add("No uncovered time will be included.", "", "qv-body-secondary");
  } else {
    add("Total uncovered: " + timeline::timelineDuration(plan.totalUncovered()), "", "qv-body");
  }
  Gtk::Label* result = add("", "production-merge-result", "qv-body");
  result->set_markup("<b>" +
                     Glib::Markup::escape_text("Resulting entry: " + formatLocalClock(plan.start) + "–" +
                                               formatLocalClock(plan.end) + " · " +
                                               timeline::timelineDuration(plan.mergedDuration())) +
                     "</b>");
  accessibleName(box, timelineMergePreviewAccessibleLabel(plan));
  box.show_all();
}

void TimelineInspectorPanel::refreshSelection() {
  std::vector<ProductionTimelineSpan> spans = controller_->selectedSpans();
  std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  Duration total{0};
  for (const auto& span : spans) total += span.end - span.start;
  if (mode_ == ProductionTimelineInspectorMode::merge) {
    const std::string noun = mergeNoun(spans);
    section_title_.set_text("Merge " + noun);
    section_subtitle_.set_text(std::to_string(spans.size()) + " " + noun + " · " + timeline::timelineDuration(total));
    const auto& plan = controller_->mergePlan();
    if (plan) {
      fillMergeSummary(merge_summary_, *plan);
    } else {
      for (Gtk::Widget* child : merge_summary_.get_children()) merge_summary_.remove(*child);
    }
  } else {
    section_title_.set_text("Selection");
    section_subtitle_.set_text(std::to_string(spans.size()) + " entries selected");
  }
  const std::optional<std::string> message = controller_->selectionActionMessage();
  selection_message_.set_visible(message.has_value());
  if (message) selection_message_.set_text(*message);
  const auto& error = controller_->mutationError();
  selection_error_.set_visible(error.has_value());
  if (error) selection_error_.set_text(*error);
}

}  // namespace qv
