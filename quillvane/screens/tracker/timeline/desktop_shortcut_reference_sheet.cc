#include "quillvane/screens/tracker/timeline/desktop_shortcut_reference_sheet.h"

#include <utility>

namespace qv {

namespace {

constexpr const char* kIntro =
    "Commands apply only in their listed context. Focused text fields and controls keep their ordinary keys.";

std::string countText(std::size_t count) {
  if (count == 0) return "No shortcuts found";
  if (count == 1) return "1 shortcut found";
  return std::to_string(count) + " shortcuts found";
}

void setAccessible(Gtk::Widget& widget, const std::string& name, std::optional<Atk::Role> role = std::nullopt) {
  if (auto accessible = widget.get_accessible()) {
    accessible->set_name(name);
    if (role) accessible->set_role(*role);
  }
}

}  // namespace

// One catalog entry: label and availability, and the chord as key caps.
class DesktopShortcutReferenceRow : public Gtk::Grid {
 public:
  explicit DesktopShortcutReferenceRow(const DesktopShortcutDefinition& entry) : id_(entry.id) {
    set_name("shortcut-reference-focus-" + entry.id);
    set_can_focus(true);
    get_style_context()->add_class("qv-shortcut-row");
    set_column_spacing(12);
    set_row_spacing(4);
    label_.set_text(entry.label);
    label_.set_xalign(0);
    label_.set_line_wrap(true);
    label_.get_style_context()->add_class("qv-body");
    availability_.set_text(entry.availability);
    availability_.set_xalign(0);
    availability_.set_line_wrap(true);
    availability_.get_style_context()->add_class("qv-body-secondary");
    texts_.pack_start(label_, false, false);
    texts_.pack_start(availability_, false, false);
    texts_.set_hexpand(true);
    caps_.set_name("shortcut-reference-keycaps");
    caps_.set_halign(Gtk::ALIGN_END);
    caps_.set_valign(Gtk::ALIGN_CENTER);
    caps_.set_can_focus(false);
    const std::vector<std::string> parts = entry.chord.displayParts();
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) addCap("+", false);
      addCap(parts[i], true);
    }
    attach(texts_, 0, 0);
    attach(caps_, 1, 0);
    setAccessible(*this, entry.label + ". " + entry.chord.display() + ". " + entry.availability,
                  Atk::ROLE_LIST_ITEM);
    show_all();
  }

  const std::string& id() const { return id_; }
  Gtk::Widget& texts() { return texts_; }
  Gtk::Widget& caps() { return caps_; }

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override {
    Gtk::Grid::on_size_allocate(allocation);
    const bool wide = allocation.get_width() >= DesktopShortcutReferenceSheet::kWideRowWidth;
    if (wide == wide_) return;
    wide_ = wide;
    // Re-packing inside an allocation pass would be lost; do it right after.
    Glib::signal_idle().connect_once(sigc::track_obj([this] { relayout(); }, *this));
  }

 private:
  void addCap(const std::string& text, bool cap) {
    auto* label = Gtk::manage(new Gtk::Label(text));
    if (cap) label->get_style_context()->add_class("qv-keycap");
    label->set_valign(Gtk::ALIGN_CENTER);
    caps_.pack_start(*label, false, false);
  }
  void relayout() {
    remove(caps_);
    if (wide_) {
      attach(caps_, 1, 0);
    } else {
      attach(caps_, 0, 1);
    }
  }

  std::string id_;
  bool wide_ = true;
  Gtk::Box texts_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label label_;
  Gtk::Label availability_;
  // At most five caps (Control + Shift + key): one line fits the narrowest
  // sheet.
  Gtk::Box caps_{Gtk::ORIENTATION_HORIZONTAL, 4};
};

DesktopShortcutReferenceSheet::DesktopShortcutReferenceSheet(std::function<void()> close)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), onClose_(std::move(close)) {
  set_name("shortcut-reference-sheet");
  get_style_context()->add_class("qv-scaffold");
  set_border_width(12);

  title_.get_style_context()->add_class("qv-title-large");
  title_.set_xalign(0);
  setAccessible(title_, "Keyboard shortcuts", Atk::ROLE_HEADING);
  header_.pack_start(title_, true, true);
  close_icon_.set_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_BUTTON);
  close_.set_image(close_icon_);
  close_.set_relief(Gtk::RELIEF_NONE);
  close_.set_tooltip_text("Close keyboard shortcuts");
  close_.set_name("shortcut-reference-close");
  setAccessible(close_, "Close keyboard shortcuts");
  close_.signal_clicked().connect([this] {
    if (onClose_) onClose_();
  });
  header_.pack_end(close_, false, false);
  pack_start(header_, false, false);

  intro_.set_text(kIntro);
  intro_.set_xalign(0);
  intro_.set_line_wrap(true);
  intro_.get_style_context()->add_class("qv-body-secondary");
  pack_start(intro_, false, false);

  search_label_.set_xalign(0);
  search_label_.get_style_context()->add_class("qv-body-secondary");
  pack_start(search_label_, false, false);
  search_.set_name("shortcut-reference-search");
  search_.set_placeholder_text("Try split, selection, or Control");
  search_.set_icon_from_icon_name("edit-find-symbolic", Gtk::ENTRY_ICON_PRIMARY);
  search_.set_icon_activatable(false, Gtk::ENTRY_ICON_PRIMARY);
  setAccessible(search_, "Search shortcuts");
  search_label_.set_mnemonic_widget(search_);
  search_.signal_changed().connect([this] { setQuery(search_.get_text()); });
  search_.signal_icon_release().connect([this](Gtk::EntryIconPosition position, const GdkEventButton*) {
    if (position == Gtk::ENTRY_ICON_SECONDARY) search_.set_text("");
  });
  pack_start(search_, false, false);

  count_.set_name("shortcut-reference-count");
  count_.set_xalign(0);
  count_.get_style_context()->add_class("qv-body-secondary");
  // A status line: screen readers announce its changes.
  if (auto accessible = count_.get_accessible()) accessible->set_role(Atk::ROLE_STATUSBAR);
  pack_start(count_, false, false);

  empty_.set_name("shortcut-reference-empty");
  // Shown by rebuild() alone, whatever shows the sheet.
  empty_.set_no_show_all(true);
  empty_.set_halign(Gtk::ALIGN_CENTER);
  empty_.set_valign(Gtk::ALIGN_CENTER);
  empty_.set_vexpand(true);
  pack_start(empty_, true, true);

  list_.set_name("shortcut-reference-list");
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.add(list_);
  scroller_.set_vexpand(true);
  pack_start(scroller_, true, true);
  // Tab walks the sheet in reading order: the scrolled list's rows follow
  // the search field.
  list_.set_focus_vadjustment(scroller_.get_vadjustment());

  show_all();
  rebuild();
}

DesktopShortcutReferenceSheet::~DesktopShortcutReferenceSheet() = default;

void DesktopShortcutReferenceSheet::on_map() {
  Gtk::Box::on_map();
  search_.grab_focus();
}

void DesktopShortcutReferenceSheet::setQuery(std::string query) {
  if (query == query_) return;
  query_ = std::move(query);
  if (query_.empty()) {
    search_.unset_icon(Gtk::ENTRY_ICON_SECONDARY);
  } else if (!search_.get_icon_name(Gtk::ENTRY_ICON_SECONDARY).size()) {
    search_.set_icon_from_icon_name("edit-clear-symbolic", Gtk::ENTRY_ICON_SECONDARY);
    search_.set_icon_tooltip_text("Clear shortcut search", Gtk::ENTRY_ICON_SECONDARY);
  }
  rebuild();
}

void DesktopShortcutReferenceSheet::rebuild() {
  for (auto& heading : groupHeadings_) list_.remove(*heading);
  for (auto& row : rows_) list_.remove(*row);
  groupHeadings_.clear();
  rows_.clear();
  const std::vector<DesktopShortcutDefinition> found = desktopShortcutCatalogFor(query_);
  const std::string count = countText(found.size());
  if (count_.get_text() != count) {
    count_.set_text(count);
    if (auto accessible = count_.get_accessible()) accessible->set_name(count);
  }
  for (auto context : {DesktopShortcutContext::timeline, DesktopShortcutContext::timelineNavigation,
                       DesktopShortcutContext::timelineSelection}) {
    bool headed = false;
    for (const auto& entry : found) {
      if (entry.context != context) continue;
      if (!headed) {
        auto heading = std::make_unique<Gtk::Label>(displayNameOf(context));
        heading->set_xalign(0);
        heading->set_margin_top(8);
        heading->get_style_context()->add_class("qv-title");
        setAccessible(*heading, displayNameOf(context), Atk::ROLE_HEADING);
        list_.pack_start(*heading, false, false);
        heading->show();
        groupHeadings_.push_back(std::move(heading));
        headed = true;
      }
      auto row = std::make_unique<DesktopShortcutReferenceRow>(entry);
      auto* wrapper = row.get();
      list_.pack_start(*wrapper, false, false);
      rows_.push_back(std::move(row));
    }
  }
  empty_.set_visible(found.empty());
  scroller_.set_visible(!found.empty());
}

std::vector<Gtk::Widget*> DesktopShortcutReferenceSheet::rows() const {
  std::vector<Gtk::Widget*> shown;
  for (const auto& row : rows_) shown.push_back(row.get());
  return shown;
}

Gtk::Widget* DesktopShortcutReferenceSheet::rowTexts(const std::string& id) const {
  for (const auto& row : rows_) {
    if (row->id() == id) return &row->texts();
  }
  return nullptr;
}

Gtk::Widget* DesktopShortcutReferenceSheet::rowKeycaps(const std::string& id) const {
  for (const auto& row : rows_) {
    if (row->id() == id) return &row->caps();
  }
  return nullptr;
}

}  // namespace qv
