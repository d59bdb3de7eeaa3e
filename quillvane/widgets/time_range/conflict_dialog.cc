#include "quillvane/widgets/time_range/conflict_dialog.h"

#include <utility>

#include "quillvane/widgets/date_time/picker_dialog_parts.h"

namespace qv {
namespace {

// Small italic body text in the theme's secondary colour.
Gtk::Label* conflictText(const std::string& text) {
  auto* label = Gtk::make_managed<Gtk::Label>();
  label->set_markup("<i>" + Glib::Markup::escape_text(text) + "</i>");
  label->set_xalign(0);
  addStyleClass(*label, "qv-body-secondary");
  addStyleClass(*label, "qv-dense");
  return label;
}

}  // namespace

ConflictDialog::ConflictDialog(std::vector<schema::EpochEntity> conflicts, DateTimeRangeManager& manager,
                               OnAccept onAccept, std::function<void()> onManageManually,
                               std::function<void()> onCancel)
    : Gtk::Dialog("Timing Overlap", true),
      conflicts_(std::move(conflicts)),
      manager_(manager),
      on_accept_(std::move(onAccept)),
      on_manage_manually_(std::move(onManageManually)),
      on_cancel_(std::move(onCancel)) {
  addStyleClass(*this, "qv-dialog");
  set_default_size(360, -1);

  auto* title = Gtk::make_managed<Gtk::Label>("Timing Overlap");
  title->set_xalign(0);
  addStyleClass(*title, "qv-dialog-title");
  auto* intro = Gtk::make_managed<Gtk::Label>("Following activities are overlapping:");
  intro->set_xalign(0);
  addStyleClass(*intro, "qv-body");

  auto* grid = Gtk::make_managed<Gtk::Grid>();
  grid->set_column_spacing(12);
  grid->set_row_spacing(4);
  for (std::size_t i = 0; i < conflicts_.size(); ++i) addRow(*grid, static_cast<int>(i), conflicts_[i]);

  auto* suggested = Gtk::make_managed<Gtk::Label>("Suggested value:");
  suggested->set_xalign(0);
  addStyleClass(*suggested, "qv-body");
  addStyleClass(suggestion_button_, "qv-filled");
  addStyleClass(suggestion_label_, "qv-dense");
  suggestion_button_.add(suggestion_label_);
  suggestion_button_.set_halign(Gtk::ALIGN_START);
  suggestion_button_.signal_clicked().connect([this] {
    if (on_accept_) on_accept_(suggestion_.start, suggestion_.end);
  });

  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  column->pack_start(*intro, Gtk::PACK_SHRINK);
  column->pack_start(*grid, Gtk::PACK_SHRINK);
  column->pack_start(*suggested, Gtk::PACK_SHRINK);
  column->pack_start(suggestion_button_, Gtk::PACK_SHRINK);
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller->set_propagate_natural_height(true);
  scroller->set_max_content_height(420);
  scroller->add(*column);

  Gtk::Box* area = get_content_area();
  area->set_spacing(12);
  area->set_border_width(20);
  area->pack_start(*title, Gtk::PACK_SHRINK);
  area->pack_start(*scroller, Gtk::PACK_EXPAND_WIDGET);

  manage_manually_ = Gtk::make_managed<Gtk::Button>("Manage manually");
  addStyleClass(*manage_manually_, "qv-filled");
  addStyleClass(*manage_manually_, "qv-tonal");
  manage_manually_->signal_clicked().connect([this] {
    if (on_manage_manually_) on_manage_manually_();
  });
  cancel_ = Gtk::make_managed<Gtk::Button>("Cancel");
  addStyleClass(*cancel_, "qv-text");
  cancel_->signal_clicked().connect([this] {
    if (on_cancel_) on_cancel_();
  });
  // Buttons of our own rather than responses: the dialog never closes itself.
  Gtk::ButtonBox* actions = get_action_area();
  actions->pack_start(*manage_manually_, Gtk::PACK_SHRINK);
  actions->pack_start(*cancel_, Gtk::PACK_SHRINK);

  refresh();
  show_all_children();
}

void ConflictDialog::addRow(Gtk::Grid& grid, int row, const schema::EpochEntity& conflict) {
  Gtk::Label* title = conflictText(conflict.title);
  title->set_ellipsize(Pango::ELLIPSIZE_END);
  title->set_hexpand(true);
  std::optional<DateTime> end;
  if (conflict.end) end = DateTime::local(*conflict.end);
  Gtk::Label* label = conflictText(TimeUtils::epochEntityLabel(DateTime::local(conflict.start), end));
  grid.attach(*title, 0, row);
  grid.attach(*label, 1, row);
  rows_.emplace_back(title, label);
}

void ConflictDialog::refresh() {
  std::vector<schema::EpochEntity> sorted = conflicts_;
  suggestion_ = manager_.proposeTimeSlot(sorted);
  std::string text = suggestion_.available() ? TimeUtils::epochEntityLabel(suggestion_.start, suggestion_.end)
                                             : "No time slot available";
  suggestion_label_.set_markup("<i>" + Glib::Markup::escape_text(text) + "</i>");
}

}  // namespace qv
