#include "quillvane/screens/task_editor/task_editor_controls.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <utility>

#include "quillvane/screens/tracker/workspace_dot.h"
#include "quillvane/services/workspaces/workspace_metadata.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/utils/time_utils.h"

namespace qv {

std::string billableHintText(bool hasProjectDefault, bool projectDefault, BillableSelection selection) {
  if (selection != BillableSelection::auto_) return "Explicit override";
  if (hasProjectDefault) {
    return std::string("Auto (project default: ") + (projectDefault ? "Billable" : "Non-billable") + ")";
  }
  return "Auto (defaults to Non-billable)";
}

namespace {

// The theme's small title text in the muted colour, indented.
void styleSectionLabel(Gtk::Label& label, const std::string& text) {
  label.set_text(text);
  label.set_xalign(0);
  label.set_margin_start(10);
  label.get_style_context()->add_class("qv-body-secondary");
  Pango::AttrList attributes;
  auto weight = Pango::Attribute::create_attr_weight(Pango::WEIGHT_MEDIUM);
  attributes.insert(weight);
  label.set_attributes(attributes);
}

}  // namespace

// ---------------------------------------------------------------------------

TaskEditorPrivacyControls::TaskEditorPrivacyControls() : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6) {
  set_name("task-editor-privacy-controls");
  lock_icon_.set_from_icon_name("changes-prevent-symbolic", Gtk::ICON_SIZE_BUTTON);
  lock_icon_.get_style_context()->add_class("qv-icon");
  locked_label_.set_text("Protected entry \u2014 unlock access to edit.");
  locked_label_.set_xalign(0);
  locked_label_.set_line_wrap(true);
  locked_label_.get_style_context()->add_class("qv-body-secondary");
  locked_row_.set_margin_start(10);
  locked_row_.pack_start(lock_icon_, false, false);
  locked_row_.pack_start(locked_label_, true, true);
  locked_row_.show_all();
  locked_row_.set_no_show_all(true);
  pack_start(locked_row_, false, false);

  styleSectionLabel(team_label_, "Team");
  team_.pack_start(team_label_, false, false);
  team_.pack_start(picker_, false, false);
  team_.show_all();
  team_.set_no_show_all(true);
  team_.hide();

  styleSectionLabel(billable_label_, "Billable");
  hint_.set_xalign(0);
  hint_.set_margin_start(10);
  hint_.set_line_wrap(true);
  hint_.get_style_context()->add_class("qv-muted");
  unlocked_.pack_start(divider_, false, false);
  unlocked_.pack_start(team_, false, false);
  unlocked_.pack_start(billable_label_, false, false);
  unlocked_.pack_start(toggle_, false, false);
  unlocked_.pack_start(hint_, false, false);
  unlocked_.show_all();
  unlocked_.set_no_show_all(true);
  pack_start(unlocked_, false, false);
  locked_row_.hide();
}

TaskEditorPrivacyControls::~TaskEditorPrivacyControls() = default;

void TaskEditorPrivacyControls::update(bool locked, std::optional<std::string> selectedWorkspaceId,
                                       const std::vector<WorkspaceMetadata>& workspaces,
                                       const std::vector<std::string>& workspaceIdsWithKeys,
                                       WorkspacePicker::OnSelected onWorkspaceSelected,
                                       BillableSelection billableSelection,
                                       BillableToggle::OnSelected onBillableSelected, const std::string& billableHint) {
  locked_row_.set_visible(locked);
  unlocked_.set_visible(!locked);
  team_.set_visible(!workspaces.empty());
  picker_.update(std::move(selectedWorkspaceId), std::move(onWorkspaceSelected), workspaces, workspaceIdsWithKeys,
                 true);
  toggle_.update(billableSelection, std::move(onBillableSelected));
  hint_.set_text(billableHint);
}

// ---------------------------------------------------------------------------

TaskEditorFooterActions::TaskEditorFooterActions()
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8),
      css_({&delete_, &save_, &cancel_}, [](const ColorScheme& scheme, const std::string& cssClass) {
        // Delete in the error colour; Save and Cancel as pills at least
        // 42 px high with 16 by 12 px inside (the border counts in).
        return "button.qv-footer-delete." + cssClass + " { color: " + scheme.error.css() + "; }\n" +
               "button.qv-footer-delete." + cssClass + ":hover { background-color: " +
               scheme.error.withOpacity(0.08).css() + "; }\n" + "button.qv-footer-pill." + cssClass +
               " { border-radius: 999px; min-height: 16px; padding: 12px 16px; }\n";
      }) {
  set_name("task-editor-footer");
  // The button runs a copy: the callback may replace the footer's callbacks.
  auto setUp = [](Gtk::Button& button, const char* label, const char* name, std::initializer_list<const char*> classes,
                  const std::function<void()>& callback) {
    button.set_label(label);
    button.set_name(name);
    for (const char* cssClass : classes) button.get_style_context()->add_class(cssClass);
    button.signal_clicked().connect([&callback] {
      if (!callback) return;
      std::function<void()> run = callback;
      run();
    });
  };
  setUp(delete_, "Delete", "task-editor-delete", {"qv-text", "qv-footer-delete"}, on_delete_);
  setUp(save_, "Save", "task-editor-save", {"qv-filled", "qv-footer-pill"}, on_save_);
  setUp(cancel_, "Cancel", "task-editor-cancel", {"qv-outlined", "qv-footer-pill"}, on_cancel_);
  delete_.set_valign(Gtk::ALIGN_CENTER);
  right_.pack_start(save_, false, false);
  right_.pack_start(cancel_, false, false);
  right_.set_valign(Gtk::ALIGN_CENTER);
  pack_start(delete_, false, false);
  pack_end(right_, false, false);
  show_all_children();
  delete_.set_no_show_all(true);
  delete_.hide();
}

TaskEditorFooterActions::~TaskEditorFooterActions() = default;

void TaskEditorFooterActions::update(const schema::EpochEntity& epoch, bool locked, std::function<void()> onDelete,
                                     std::function<void()> onSave, std::function<void()> onCancel) {
  on_delete_ = std::move(onDelete);
  on_save_ = std::move(onSave);
  on_cancel_ = std::move(onCancel);
  delete_.set_visible(epoch.id.has_value());
  save_.set_sensitive(!locked);
}

void TaskEditorFooterActions::on_hierarchy_changed(Gtk::Widget* previousToplevel) {
  Gtk::Box::on_hierarchy_changed(previousToplevel);
  css_.follow(*this);
}

// ---------------------------------------------------------------------------

namespace {

Gtk::Label* tableLabel(const std::string& text, const char* cssClass) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  label->set_single_line_mode(true);
  label->get_style_context()->add_class(cssClass);
  return label;
}

}  // namespace

RelatedActivities::RelatedActivities() : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0) {
  set_name("task-editor-related-activities");
  header_.set_homogeneous(true);
  header_.set_margin_start(12);
  header_.set_margin_end(12);
  header_.set_margin_top(8);
  header_.set_margin_bottom(8);
  for (auto [label, text] : {std::pair{&activity_header_, "Activity"}, std::pair{&notes_header_, "Notes"}}) {
    label->set_text(text);
    label->set_xalign(0);
    label->get_style_context()->add_class("qv-body-secondary");
    Pango::AttrList attributes;
    auto weight = Pango::Attribute::create_attr_weight(Pango::WEIGHT_SEMIBOLD);
    attributes.insert(weight);
    label->set_attributes(attributes);
    header_.pack_start(*label, true, true);
  }
  pack_start(header_, false, false);
  pack_start(*Gtk::make_managed<Gtk::Separator>(), false, false);

  rows_.set_selection_mode(Gtk::SELECTION_NONE);
  rows_.set_activate_on_single_click(true);
  rows_.signal_row_activated().connect([this](Gtk::ListBoxRow* row) { rowActivated(row); });
  pack_start(rows_, false, false);

  range_label_.get_style_context()->add_class("qv-muted");
  previous_.set_image_from_icon_name("go-previous-symbolic", Gtk::ICON_SIZE_BUTTON);
  previous_.set_tooltip_text("Previous page");
  previous_.get_style_context()->add_class("qv-text");
  previous_.signal_clicked().connect([this] {
    if (page_ > 0) showPage(page_ - 1);
  });
  next_.set_image_from_icon_name("go-next-symbolic", Gtk::ICON_SIZE_BUTTON);
  next_.set_tooltip_text("Next page");
  next_.get_style_context()->add_class("qv-text");
  next_.signal_clicked().connect([this] { showPage(page_ + 1); });
  pager_.set_halign(Gtk::ALIGN_END);
  pager_.set_margin_top(4);
  pager_.pack_start(range_label_, false, false);
  pager_.pack_start(previous_, false, false);
  pager_.pack_start(next_, false, false);
  pack_start(*Gtk::make_managed<Gtk::Separator>(), false, false);
  pack_start(pager_, false, false);
  show_all_children();
  fillPage();
}

RelatedActivities::~RelatedActivities() = default;

void RelatedActivities::update(std::vector<schema::EpochEntity> related, OnOpen onOpen) {
  on_open_ = std::move(onOpen);
  if (related == related_) return;
  related_ = std::move(related);
  if (page_ >= pageCount()) page_ = 0;
  fillPage();
}

std::size_t RelatedActivities::pageCount() const { return (related_.size() + kRowsPerPage - 1) / kRowsPerPage; }

void RelatedActivities::showPage(std::size_t page) {
  if (page >= pageCount()) return;
  page_ = page;
  fillPage();
}

void RelatedActivities::fillPage() {
  for (const ShownRow& shown : shown_) rows_.remove(*shown.row);
  shown_.clear();
  const std::size_t first = page_ * kRowsPerPage;
  const std::size_t last = std::min(related_.size(), first + kRowsPerPage);
  for (std::size_t index = first; index < last; ++index) {
    const schema::EpochEntity& epoch = related_[index];
    std::optional<DateTime> end;
    if (epoch.end) end = DateTime::local(*epoch.end);
    ShownRow shown{};
    shown.title = tableLabel(epoch.title, "qv-body");
    shown.time = tableLabel(TimeUtils::epochEntityLabel(DateTime::local(epoch.start), end), "qv-muted");
    shown.notes = tableLabel(epoch.body, "qv-body-secondary");
    auto* activity = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    activity->pack_start(*shown.title, false, false);
    activity->pack_start(*shown.time, false, false);
    auto* cells = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
    cells->set_homogeneous(true);
    cells->set_margin_start(12);
    cells->set_margin_end(12);
    cells->set_margin_top(6);
    cells->set_margin_bottom(6);
    cells->pack_start(*activity, true, true);
    cells->pack_start(*shown.notes, true, true);
    shown.row = Gtk::make_managed<Gtk::ListBoxRow>();
    shown.row->add(*cells);
    shown.row->show_all();
    rows_.append(*shown.row);
    shown_.push_back(shown);
  }
  if (related_.empty()) {
    range_label_.set_text("0 of 0");
  } else {
    range_label_.set_text(std::to_string(first + 1) + "\u2013" + std::to_string(last) + " of " +
                          std::to_string(related_.size()));
  }
  previous_.set_sensitive(page_ > 0);
  next_.set_sensitive(page_ + 1 < pageCount());
}

void RelatedActivities::rowActivated(Gtk::ListBoxRow* row) {
  for (const ShownRow& shown : shown_) {
    if (shown.row != row) continue;
    const std::size_t index = page_ * kRowsPerPage + static_cast<std::size_t>(row->get_index());
    if (index >= related_.size() || !on_open_) return;
    const schema::EpochEntity epoch = related_[index];
    OnOpen callback = on_open_;
    callback(epoch);
    return;
  }
}

}  // namespace qv
