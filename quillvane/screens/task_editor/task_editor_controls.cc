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

BillableSelection billableSelectionOf(std::optional<bool> isBillable) {
  if (!isBillable) return BillableSelection::auto_;
  return *isBillable ? BillableSelection::billable : BillableSelection::nonBillable;
}

std::optional<bool> billableValueOf(BillableSelection selection) {
  switch (selection) {
    case BillableSelection::billable:
      return true;
    case BillableSelection::nonBillable:
      return false;
    case BillableSelection::auto_:
      break;
  }
  return std::nullopt;
}

std::string billableHintText(bool hasProjectDefault, bool projectDefault, BillableSelection selection) {
  if (selection != BillableSelection::auto_) return "Explicit override";
  if (hasProjectDefault) {
    return std::string("Auto (project default: ") + (projectDefault ? "Billable" : "Non-billable") + ")";
  }
  return "Auto (defaults to Non-billable)";
}

namespace {

Rgba secondaryContainerOf(const ColorScheme& scheme) {
  return scheme.secondaryContainer ? *scheme.secondaryContainer : scheme.secondary;
}

Rgba onSecondaryContainerOf(const ColorScheme& scheme) {
  return scheme.onSecondaryContainer ? *scheme.onSecondaryContainer : scheme.onSecondary;
}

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

void setAbsoluteFontSize(Gtk::Label& label, int pixels) {
  Pango::AttrList attributes;
  auto size = Pango::Attribute::create_attr_size_absolute(pixels * PANGO_SCALE);
  attributes.insert(size);
  label.set_attributes(attributes);
}

// A one-line label that asks for no minimum width and, given less than its
// natural width, draws its text scaled down to fit.
class FitLabel : public Gtk::Label {
 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    Gtk::Label::get_preferred_width_vfunc(minimum, natural);
    minimum = 0;
  }

  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    Glib::RefPtr<Pango::Layout> layout = get_layout();
    int width = 0;
    int height = 0;
    layout->get_pixel_size(width, height);
    const double available = get_allocated_width();
    const double scale = width > available && width > 0 ? available / width : 1.0;
    cr->save();
    cr->translate((available - width * scale) / 2, (get_allocated_height() - height * scale) / 2);
    cr->scale(scale, scale);
    get_style_context()->render_layout(cr, 0, 0, layout);
    cr->restore();
    return true;
  }
};

// The segments' icons, drawn in the text colour: sliders for "Auto", a
// banknote for "Billable", the banknote struck through for "Non-billable".
class BillableIcon : public Gtk::DrawingArea {
 public:
  explicit BillableIcon(BillableSelection kind) : kind_(kind) {
    set_valign(Gtk::ALIGN_CENTER);
    setSize(14);
  }

  void setSize(int size) { set_size_request(size, size); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const Gdk::RGBA colour = get_style_context()->get_color(get_state_flags());
    const double s = std::min(get_allocated_width(), get_allocated_height());
    cr->translate((get_allocated_width() - s) / 2, (get_allocated_height() - s) / 2);
    cr->set_source_rgba(colour.get_red(), colour.get_green(), colour.get_blue(), colour.get_alpha());
    cr->set_line_width(std::max(1.0, s / 10));
    cr->set_line_cap(Cairo::LINE_CAP_ROUND);
    if (kind_ == BillableSelection::auto_) {
      const double rows[] = {0.25, 0.5, 0.75};
      const double knobs[] = {0.65, 0.3, 0.55};
      for (int i = 0; i < 3; ++i) {
        cr->move_to(s * 0.1, s * rows[i]);
        cr->line_to(s * 0.9, s * rows[i]);
        cr->stroke();
        cr->arc(s * knobs[i], s * rows[i], s * 0.11, 0, 2 * M_PI);
        cr->fill();
      }
      return true;
    }
    cr->rectangle(s * 0.08, s * 0.25, s * 0.84, s * 0.5);
    cr->stroke();
    cr->arc(s * 0.5, s * 0.5, s * 0.12, 0, 2 * M_PI);
    cr->fill();
    if (kind_ == BillableSelection::nonBillable) {
      cr->move_to(s * 0.1, s * 0.1);
      cr->line_to(s * 0.9, s * 0.9);
      cr->stroke();
    }
    return true;
  }

 private:
  BillableSelection kind_;
};

}  // namespace

namespace task_editor_detail {

SchemeCss::SchemeCss(std::vector<Gtk::Widget*> targets, Make make)
    : targets_(std::move(targets)), make_(std::move(make)) {}

SchemeCss::~SchemeCss() { theme_watch_.disconnect(); }

void SchemeCss::follow(Gtk::Widget& anchor) {
  anchor_ = &anchor;
  theme_watch_.disconnect();
  if (AppFrame* frame = AppFrame::of(anchor)) {
    theme_watch_ = frame->signalThemeChanged().connect([this] { refresh(); });
  }
  refresh();
}

void SchemeCss::refresh() {
  AppFrame* frame = anchor_ != nullptr ? AppFrame::of(*anchor_) : nullptr;
  const ColorScheme scheme = frame != nullptr ? frame->activeTheme().scheme : MaterialTheme::lightScheme();
  // The class names the CSS it carries: GTK reuses a computed style for an
  // unchanged set of classes even when a widget's provider changed.
  const std::string probe = make_(scheme, "qv-editor-css");
  char name[40];
  std::snprintf(name, sizeof name, "qv-editor-css-%08zx", std::hash<std::string>{}(probe) & 0xffffffffu);
  const std::string css = make_(scheme, name);
  if (css == css_) return;
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(css);
  for (Gtk::Widget* target : targets_) {
    auto style = target->get_style_context();
    if (provider_) style->remove_provider(provider_);
    if (!class_.empty()) style->remove_class(class_);
    style->add_provider(provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    style->add_class(name);
  }
  provider_ = provider;
  css_ = css;
  class_ = name;
}

}  // namespace task_editor_detail

// ---------------------------------------------------------------------------

struct WorkspacePicker::Chip {
  std::optional<std::string> workspaceId;
  Gtk::ToggleButton button;
  Gtk::Box content{Gtk::ORIENTATION_HORIZONTAL, 6};
  std::unique_ptr<WorkspaceDot> dot;
  Gtk::Label label;
};

WorkspacePicker::WorkspacePicker() : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6) {
  set_name("task-editor-workspace-picker");
  scroller_.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_NEVER);
  scroller_.add(row_);
  row_.set_margin_bottom(4);
  pack_start(scroller_, false, false);

  hint_icon_.set_from_icon_name("dialog-information-symbolic", Gtk::ICON_SIZE_MENU);
  hint_icon_.get_style_context()->add_class("qv-icon");
  hint_label_.set_text("Finish team setup to share work with disabled teams");
  hint_label_.set_xalign(0);
  hint_label_.set_line_wrap(true);
  hint_label_.get_style_context()->add_class("qv-muted");
  hint_.pack_start(hint_icon_, false, false);
  hint_.pack_start(hint_label_, true, true);
  hint_.show_all();
  hint_.set_no_show_all(true);
  hint_.hide();
  pack_start(hint_, false, false);

  // The private chip is always there.
  auto chip = std::make_unique<Chip>();
  chip->label.set_text("Private");
  chip->content.pack_start(chip->label, false, false);
  chips_.push_back(std::move(chip));
  std::vector<WorkspaceMetadata> none;
  rebuild(none);
}

WorkspacePicker::~WorkspacePicker() = default;

void WorkspacePicker::update(std::optional<std::string> selectedWorkspaceId, OnSelected onSelected,
                             const std::vector<WorkspaceMetadata>& workspaces,
                             const std::vector<std::string>& workspaceIdsWithKeys, bool enabled) {
  selected_ = std::move(selectedWorkspaceId);
  on_selected_ = std::move(onSelected);
  enabled_ = enabled;
  std::vector<std::string> ids;
  std::vector<std::string> names;
  for (const WorkspaceMetadata& workspace : workspaces) {
    ids.push_back(workspace.id());
    names.push_back(workspace.name());
  }
  if (ids != shown_ids_ || names != shown_names_) {
    shown_ids_ = std::move(ids);
    shown_names_ = std::move(names);
    rebuild(workspaces);
  }
  bool anyWithoutKey = false;
  for (const auto& chip : chips_) {
    bool tappable = enabled_;
    if (chip->workspaceId) {
      const bool hasKey = std::find(workspaceIdsWithKeys.begin(), workspaceIdsWithKeys.end(), *chip->workspaceId) !=
                          workspaceIdsWithKeys.end();
      anyWithoutKey = anyWithoutKey || !hasKey;
      tappable = tappable && hasKey;
    }
    chip->button.set_sensitive(tappable);
    if (chip->dot) chip->dot->set_opacity(tappable ? 1.0 : 0.38);
  }
  hint_.set_visible(anyWithoutKey);
  showSelection();
}

std::vector<Gtk::ToggleButton*> WorkspacePicker::chips() const {
  std::vector<Gtk::ToggleButton*> shown;
  for (const auto& chip : chips_) shown.push_back(&chip->button);
  return shown;
}

Gtk::ToggleButton* WorkspacePicker::chipFor(const std::string& workspaceId) const {
  for (const auto& chip : chips_) {
    if (chip->workspaceId == workspaceId) return &chip->button;
  }
  return nullptr;
}

void WorkspacePicker::rebuild(const std::vector<WorkspaceMetadata>& workspaces) {
  // Keep the private chip, replace the others.
  for (std::size_t i = 1; i < chips_.size(); ++i) row_.remove(chips_[i]->button);
  chips_.resize(1);
  for (const WorkspaceMetadata& workspace : workspaces) {
    auto chip = std::make_unique<Chip>();
    chip->workspaceId = workspace.id();
    chip->dot = std::make_unique<WorkspaceDot>(workspace.id());
    chip->label.set_text(workspace.name());
    chip->content.pack_start(*chip->dot, false, false);
    chip->content.pack_start(chip->label, false, false);
    chips_.push_back(std::move(chip));
  }
  for (std::size_t index = 0; index < chips_.size(); ++index) {
    Chip& chip = *chips_[index];
    if (chip.button.get_parent() != nullptr) continue;
    chip.button.set_name(chip.workspaceId ? "workspace-chip-" + *chip.workspaceId : "workspace-chip-private");
    chip.button.add(chip.content);
    chip.button.get_style_context()->add_class("qv-outlined");
    chip.button.signal_toggled().connect([this, index] { chipToggled(index); });
    chip.button.show_all();
    row_.pack_start(chip.button, false, false);
  }
  row_.show_all();
}

void WorkspacePicker::chipToggled(std::size_t index) {
  if (applying_ || index >= chips_.size()) return;
  Chip& chip = *chips_[index];
  const std::optional<std::string> chosen = chip.workspaceId;
  const bool tappable = chip.button.get_sensitive();
  // The chips show what the page passes, not the tap.
  showSelection();
  if (!tappable || !on_selected_) return;
  OnSelected callback = on_selected_;
  callback(chosen);
}

void WorkspacePicker::showSelection() {
  applying_ = true;
  for (const auto& chip : chips_) {
    const bool selected = chip->workspaceId == selected_;
    chip->button.set_active(selected);
    auto style = chip->button.get_style_context();
    if (selected) {
      style->add_class("qv-filled");
    } else {
      style->remove_class("qv-filled");
    }
  }
  applying_ = false;
}

// ---------------------------------------------------------------------------

struct BillableToggle::Segment {
  explicit Segment(BillableSelection value) : value(value), icon(value) {}

  BillableSelection value;
  Gtk::ToggleButton button;
  Gtk::Box content{Gtk::ORIENTATION_HORIZONTAL, 6};
  BillableIcon icon;
  FitLabel label;
};

BillableToggle::BillableToggle() : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0) {
  set_name("task-editor-billable-toggle");
  set_homogeneous(true);
  get_style_context()->add_class("linked");
  const std::pair<BillableSelection, const char*> kSegments[] = {
      {BillableSelection::auto_, "Auto"},
      {BillableSelection::billable, "Billable"},
      {BillableSelection::nonBillable, "Non-billable"},
  };
  std::vector<Gtk::Widget*> buttons;
  for (const auto& [value, text] : kSegments) {
    auto segment = std::make_unique<Segment>(value);
    segment->label.set_text(text);
    segment->content.set_halign(Gtk::ALIGN_CENTER);
    segment->content.pack_start(segment->icon, false, false);
    segment->content.pack_start(segment->label, true, true);
    segment->button.add(segment->content);
    segment->button.set_name(std::string("billable-segment-") + text);
    segment->button.get_style_context()->add_class("qv-billable-segment");
    const BillableSelection chosen = value;
    segment->button.signal_toggled().connect([this, chosen] { segmentToggled(chosen); });
    pack_start(segment->button, true, true);
    buttons.push_back(&segment->button);
    segments_.push_back(std::move(segment));
  }
  css_ = std::make_unique<task_editor_detail::SchemeCss>(
      buttons, [this](const ColorScheme& scheme, const std::string& cssClass) {
        const std::string side = compact_ ? "4px" : "10px";
        const std::string button = "button.qv-billable-segment." + cssClass;
        return button + " { border-color: " + scheme.outline.css() + "; border-radius: 20px; padding: 0 " + side +
               "; min-height: 36px; color: " + scheme.onSurface.css() + "; }\n" + button +
               ":not(:first-child) { border-top-left-radius: 0; border-bottom-left-radius: 0; }\n" + button +
               ":not(:last-child) { border-top-right-radius: 0; border-bottom-right-radius: 0; border-right-width: "
               "0; }\n" +
               button + ":checked { background-color: " + secondaryContainerOf(scheme).withOpacity(0.92).css() +
               "; color: " + onSecondaryContainerOf(scheme).css() + "; }\n";
      });
  applyCompact(false);
  show_all_children();
  showSelection();
}

BillableToggle::~BillableToggle() { compact_idle_.disconnect(); }

void BillableToggle::update(BillableSelection selection, OnSelected onSelected) {
  selected_ = selection;
  on_selected_ = std::move(onSelected);
  showSelection();
}

Gtk::ToggleButton& BillableToggle::segment(BillableSelection selection) {
  return segments_[static_cast<std::size_t>(selection)]->button;
}

Gtk::Label& BillableToggle::segmentLabel(BillableSelection selection) {
  return segments_[static_cast<std::size_t>(selection)]->label;
}

void BillableToggle::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Box::on_size_allocate(allocation);
  const bool compact = allocation.get_width() < kCompactBelowWidth;
  if (compact == compact_ || compact_idle_.connected()) return;
  // Restyling inside an allocation would resize during it.
  compact_idle_ = Glib::signal_idle().connect([this] {
    applyCompact(get_allocated_width() < kCompactBelowWidth);
    return false;
  });
}

void BillableToggle::on_hierarchy_changed(Gtk::Widget* previousToplevel) {
  Gtk::Box::on_hierarchy_changed(previousToplevel);
  css_->follow(*this);
}

void BillableToggle::segmentToggled(BillableSelection value) {
  if (applying_) return;
  showSelection();
  if (!on_selected_) return;
  OnSelected callback = on_selected_;
  callback(value);
}

void BillableToggle::showSelection() {
  applying_ = true;
  for (const auto& segment : segments_) segment->button.set_active(segment->value == selected_);
  applying_ = false;
}

void BillableToggle::applyCompact(bool compact) {
  compact_ = compact;
  for (const auto& segment : segments_) {
    // Compact labels are 11 px; otherwise the theme's small body text.
    setAbsoluteFontSize(segment->label, compact ? 11 : 12);
    segment->icon.setSize(compact ? 12 : 14);
    segment->content.set_spacing(compact ? 4 : 6);
  }
  css_->refresh();
}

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
