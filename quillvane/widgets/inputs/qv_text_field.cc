#include "quillvane/widgets/inputs/qv_text_field.h"

#include <algorithm>

namespace qv {
namespace {

Gtk::InputPurpose purposeOf(KeyboardType type) {
  switch (type) {
    case KeyboardType::number:
      return Gtk::INPUT_PURPOSE_NUMBER;
    case KeyboardType::phone:
      return Gtk::INPUT_PURPOSE_PHONE;
    case KeyboardType::emailAddress:
      return Gtk::INPUT_PURPOSE_EMAIL;
    case KeyboardType::url:
      return Gtk::INPUT_PURPOSE_URL;
    case KeyboardType::name:
      return Gtk::INPUT_PURPOSE_NAME;
    case KeyboardType::text:
    case KeyboardType::multiline:
      break;
  }
  return Gtk::INPUT_PURPOSE_FREE_FORM;
}

// Suggestions on, and nothing that capitalises on its own.
constexpr Gtk::InputHints kHints = Gtk::INPUT_HINT_WORD_COMPLETION;

}  // namespace

QVTextField::QVTextField(std::shared_ptr<TextController> controller, int maxLines, Options options)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      controller_(controller ? std::move(controller) : std::make_shared<TextController>()),
      max_lines_(std::max(maxLines, 1)),
      options_(std::move(options)),
      keyboard_type_(options_.keyboardType.value_or(max_lines_ == 1 ? KeyboardType::text : KeyboardType::multiline)),
      dense_(options_.minLines == 1 && max_lines_ == 1) {
  if (isMultiline()) {
    buildMultiLine();
  } else {
    buildSingleLine();
  }
  controller_subscription_ = controller_->addListener([this] { fromController(); });
  fromController();
  show_all_children();
}

Gtk::Widget& QVTextField::inputWidget() {
  if (entry_) return *entry_;
  return *text_view_;
}

void QVTextField::buildSingleLine() {
  entry_ = std::make_unique<Gtk::Entry>();
  entry_->get_style_context()->add_class("qv-text-field");
  if (dense_) entry_->get_style_context()->add_class("qv-dense");
  entry_->set_visibility(true);
  entry_->set_alignment(Gtk::ALIGN_START);
  entry_->set_editable(!options_.readOnly);
  entry_->set_input_purpose(purposeOf(keyboard_type_));
  entry_->set_input_hints(kHints);
  entry_->signal_changed().connect([this] { fromWidget(entry_->get_text()); });
  entry_->signal_activate().connect([this] {
    if (options_.onSubmitted) options_.onSubmitted(controller_->text());
  });
  pack_start(*entry_, Gtk::PACK_SHRINK);
}

void QVTextField::buildMultiLine() {
  get_style_context()->add_class("qv-text-field-frame");
  text_view_ = std::make_unique<Gtk::TextView>();
  text_view_->set_wrap_mode(Gtk::WRAP_WORD_CHAR);
  text_view_->set_justification(Gtk::JUSTIFY_LEFT);
  text_view_->set_editable(!options_.readOnly);
  text_view_->set_cursor_visible(!options_.readOnly);
  text_view_->set_accepts_tab(false);
  text_view_->set_input_purpose(purposeOf(keyboard_type_));
  text_view_->set_input_hints(kHints);
  text_view_->get_buffer()->signal_changed().connect([this] { fromWidget(text_view_->get_buffer()->get_text()); });
  text_view_->signal_focus_in_event().connect([this](GdkEventFocus*) {
    get_style_context()->add_class("qv-focused");
    return false;
  });
  text_view_->signal_focus_out_event().connect([this](GdkEventFocus*) {
    get_style_context()->remove_class("qv-focused");
    return false;
  });

  scroller_ = std::make_unique<Gtk::ScrolledWindow>();
  if (options_.scrollAdjustment) scroller_->set_vadjustment(options_.scrollAdjustment);
  scroller_->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_->set_propagate_natural_height(true);
  scroller_->add(*text_view_);
  pack_start(*scroller_, Gtk::PACK_EXPAND_WIDGET);
  sizeToLines();
}

void QVTextField::on_map() {
  Gtk::Box::on_map();
  if (!options_.autoFocus) return;
  inputWidget().grab_focus();
  // Whatever shows the page may move the focus on once it is mapped (a stack
  // hands it to the new page's first focusable widget, which may be an
  // invisible key handler): take it back once that is done.
  auto_focus_.disconnect();
  auto_focus_ = Glib::signal_idle().connect(
      [this] {
        if (get_mapped() && !inputWidget().has_focus()) inputWidget().grab_focus();
        return false;
      },
      Glib::PRIORITY_DEFAULT);
}

void QVTextField::on_unmap() {
  auto_focus_.disconnect();
  Gtk::Box::on_unmap();
}

void QVTextField::on_style_updated() {
  Gtk::Box::on_style_updated();
  if (text_view_) sizeToLines();
}

void QVTextField::setMaxLines(int maxLines) {
  if (maxLines == max_lines_ || !text_view_ || maxLines <= 1) return;
  max_lines_ = maxLines;
  sizeToLines();
}

void QVTextField::sizeToLines() {
  auto metrics = text_view_->get_pango_context()->get_metrics(text_view_->get_style_context()->get_font());
  int line = (metrics.get_ascent() + metrics.get_descent()) / Pango::SCALE + 2;
  int minLines = std::clamp(options_.minLines.value_or(1), 1, max_lines_);
  scroller_->set_min_content_height(minLines * line);
  scroller_->set_max_content_height(max_lines_ * line);
}

void QVTextField::fromWidget(std::string text) {
  if (syncing_) return;
  syncing_ = true;
  controller_->setText(text);
  syncing_ = false;
  if (options_.onChanged) options_.onChanged(controller_->text());
}

void QVTextField::fromController() {
  if (syncing_) return;
  syncing_ = true;
  const std::string& text = controller_->text();
  if (entry_ && entry_->get_text() != text) entry_->set_text(text);
  if (text_view_ && text_view_->get_buffer()->get_text() != text) text_view_->get_buffer()->set_text(text);
  syncing_ = false;
}

}  // namespace qv
