#include "quillvane/widgets/title_autocomplete/epoch_auto_complete.h"

#include "quillvane/services/title_autocomplete/title_text.h"

namespace qv {
namespace {

QVTextField::Options fieldOptions(std::function<void(const std::string&)> onChanged,
                                  std::function<void(const std::string&)> onSubmitted, bool autoFocus) {
  QVTextField::Options options;
  options.autoFocus = autoFocus;
  options.minLines = 1;
  options.onChanged = std::move(onChanged);
  options.onSubmitted = std::move(onSubmitted);
  return options;
}

TitleKey titleKeyOf(guint keyval) {
  switch (keyval) {
    case GDK_KEY_Delete:
    case GDK_KEY_KP_Delete:
      return TitleKey::deleteKey;
    case GDK_KEY_BackSpace:
      return TitleKey::backspace;
    case GDK_KEY_Tab:
    case GDK_KEY_KP_Tab:
    case GDK_KEY_ISO_Left_Tab:
      return TitleKey::tab;
    case GDK_KEY_Shift_L:
      return TitleKey::shiftLeft;
    case GDK_KEY_Shift_R:
      return TitleKey::shiftRight;
    default:
      return TitleKey::other;
  }
}

// GTK counts characters (code points); the controller UTF-16 code units.
int utf16OffsetOf(const std::u16string& text, int characters) {
  int units = 0;
  for (int seen = 0; seen < characters && units < static_cast<int>(text.size()); ++seen) {
    const bool pair = (text[units] & 0xFC00) == 0xD800 && units + 1 < static_cast<int>(text.size());
    units += pair ? 2 : 1;
  }
  return units;
}

int characterOffsetOf(const std::u16string& text, int units) {
  int characters = 0;
  for (int at = 0; at < units && at < static_cast<int>(text.size()); ++characters) {
    const bool pair = (text[at] & 0xFC00) == 0xD800 && at + 1 < static_cast<int>(text.size());
    at += pair ? 2 : 1;
  }
  return characters;
}

}  // namespace

void EpochAutoComplete::ListTraversalScope::setSkipTraversal(bool skip) {
  skip_ = skip;
  list_.set_can_focus(!skip);
  for (auto* row : list_.get_children()) row->set_can_focus(!skip);
}

EpochAutoComplete::EpochAutoComplete(std::shared_ptr<TitleQuerySource> epochsBloc,
                                     std::shared_ptr<TextController> controller, Options options,
                                     bool autoFocus)
    : OnEscapeRun([this] { return state_.handleEscape(); }),
      state_(std::move(epochsBloc), std::move(controller),
             EpochAutocompleteController::Options{std::move(options.onSubmitted), std::move(options.onFocusChanged),
                                                  {}}),
      field_(field_text_, 1,
             fieldOptions([this](const std::string&) { onFieldChanged(); },
                          [this](const std::string&) { state_.submit(); }, autoFocus)) {
  // The field takes the focus; a focusable wrapper would take it back from
  // the field's neighbours on Tab, since GTK focuses such a container itself
  // instead of its children.
  set_can_focus(false);
  add(field_);
  field_.show();
  get_accessible()->set_name("EpochAutoComplete");

  auto& input = entry();
  input.signal_key_press_event().connect([this](GdkEventKey* event) { return onKey(event, true); }, false);
  input.signal_key_release_event().connect([this](GdkEventKey* event) { return onKey(event, false); }, false);
  input.signal_focus_in_event().connect([this](GdkEventFocus*) {
    state_.handleFocusChange(true);
    return false;
  });
  input.signal_focus_out_event().connect([this](GdkEventFocus*) {
    // Releases now go elsewhere; a key kept as held would make its next
    // press look like a repeat.
    keys_down_.clear();
    state_.handleFocusChange(false);
    return false;
  });

  box_.set_type_hint(Gdk::WINDOW_TYPE_HINT_COMBO);
  box_.get_style_context()->add_class("qv-suggestions-box");
  box_card_.set_shadow_type(Gtk::SHADOW_OUT);
  box_card_.add(list_);
  box_.add(box_card_);
  list_.set_selection_mode(Gtk::SELECTION_SINGLE);
  list_.set_activate_on_single_click(true);
  list_.signal_row_activated().connect([this](Gtk::ListBoxRow* row) {
    const auto index = static_cast<std::size_t>(row->get_index());
    if (index < shown_rows_.size()) {
      const std::string title = shown_rows_[index];
      state_.selectSuggestion(title);
    }
  });

  state_subscription_ = state_.addListener([this] {
    showValue();
    showBox();
  });
  showValue();
}

EpochAutoComplete::~EpochAutoComplete() {
  pending_change_.disconnect();
  state_subscription_ = Subscription();
  skip_traversal_.release();
}

Gtk::Entry& EpochAutoComplete::entry() { return static_cast<Gtk::Entry&>(field_.inputWidget()); }

TitleSelection EpochAutoComplete::fieldSelection() {
  auto& input = entry();
  const auto text = toUtf16(input.get_text().raw());
  int start = 0;
  int end = 0;
  if (input.get_selection_bounds(start, end)) {
    return TitleSelection::range(utf16OffsetOf(text, start), utf16OffsetOf(text, end));
  }
  return TitleSelection::caret(utf16OffsetOf(text, input.get_position()));
}

// The entry reports a change before it moves its cursor past inserted text,
// so the edit is taken once the event is over (before the next one arrives).
void EpochAutoComplete::onFieldChanged() {
  if (applying_ || pending_change_.connected()) return;
  pending_change_ = Glib::signal_idle().connect(
      [this] {
        takePendingChange();
        return false;
      },
      Glib::PRIORITY_HIGH);
}

void EpochAutoComplete::takePendingChange() {
  if (!pending_change_.connected()) return;
  pending_change_.disconnect();
  state_.handleInputChanged(toUtf16(entry().get_text().raw()), fieldSelection());
}

bool EpochAutoComplete::onKey(GdkEventKey* event, bool press) {
  const guint keyval = event->keyval;
  TitleKeyPhase phase = TitleKeyPhase::up;
  if (press) {
    phase = keys_down_.insert(keyval).second ? TitleKeyPhase::down : TitleKeyPhase::repeat;
  } else {
    keys_down_.erase(keyval);
  }
  takePendingChange();
  state_.updateSelection(fieldSelection());
  if (press && state_.hasOpenSuggestions()) {
    if (keyval == GDK_KEY_Down) return state_.moveHighlight(1);
    if (keyval == GDK_KEY_Up) return state_.moveHighlight(-1);
    if ((keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter) && state_.chooseHighlighted()) return true;
  }
  return state_.handleKey(titleKeyOf(keyval), phase);
}

void EpochAutoComplete::showValue() {
  const auto& value = state_.value();
  applying_ = true;
  field_text_->setText(toUtf8(value.text));
  auto& input = entry();
  const auto& selection = value.selection;
  if (!selection.isValid()) {
    input.set_position(-1);
  } else if (selection.isCollapsed()) {
    input.set_position(characterOffsetOf(value.text, selection.base));
  } else {
    // The cursor goes to the selection's start, so the entry scrolls to keep
    // where a completed tail begins in view.
    input.select_region(characterOffsetOf(value.text, selection.end()),
                        characterOffsetOf(value.text, selection.start()));
  }
  applying_ = false;
}

void EpochAutoComplete::showBox() {
  if (!state_.hasOpenSuggestions()) {
    skip_traversal_.release();
    box_.hide();
    return;
  }
  if (shown_rows_ != state_.boxSuggestions()) {
    for (auto& row : rows_) list_.remove(*row);
    labels_.clear();
    rows_.clear();
    shown_rows_ = state_.boxSuggestions();
    for (const auto& title : shown_rows_) {
      auto label = std::make_unique<Gtk::Label>(title);
      label->set_xalign(0);
      label->set_ellipsize(Pango::ELLIPSIZE_END);
      label->set_margin_start(12);
      label->set_margin_end(12);
      label->set_margin_top(6);
      label->set_margin_bottom(6);
      auto row = std::make_unique<Gtk::ListBoxRow>();
      row->add(*label);
      row->set_can_focus(!list_scope_.skipTraversal());
      list_.append(*row);
      labels_.push_back(std::move(label));
      rows_.push_back(std::move(row));
    }
    list_.show_all();
  }
  if (const auto highlighted = state_.highlightedSuggestion()) {
    list_.select_row(*list_.get_row_at_index(static_cast<int>(*highlighted)));
  } else {
    list_.unselect_all();
  }
  skip_traversal_.attach(&list_scope_);
  placeBox();
  box_.show_all();
}

void EpochAutoComplete::placeBox() {
  auto* toplevel = dynamic_cast<Gtk::Window*>(get_toplevel());
  auto window = entry().get_window();
  if (toplevel == nullptr || !window) return;
  box_.set_transient_for(*toplevel);
  box_.set_screen(toplevel->get_screen());
  int x = 0;
  int y = 0;
  window->get_origin(x, y);
  const auto allocation = entry().get_allocation();
  if (!entry().get_has_window()) x += allocation.get_x(), y += allocation.get_y();
  box_.move(x, y + allocation.get_height());
  box_.set_size_request(allocation.get_width(), -1);
}

}  // namespace qv
