#include "quillvane/widgets/feedback/accessible_help_button.h"

#include "quillvane/theme/app_frame.h"

namespace qv {

AccessibleHelpButton::AccessibleHelpButton(std::string title, std::string explanation)
    : title_(std::move(title)), explanation_(std::move(explanation)) {
  get_style_context()->add_class("qv-text");
  get_style_context()->add_class("qv-help-button");
  icon_.set_from_icon_name("dialog-information-symbolic", Gtk::ICON_SIZE_BUTTON);
  content_.pack_start(icon_, Gtk::PACK_SHRINK);
  content_.pack_start(label_, Gtk::PACK_SHRINK);
  add(content_);
  show_all_children();

  auto accessible = get_accessible();
  accessible->set_name("Learn more about " + title_);
  accessible->set_description("Opens a detailed explanation.");
  // The button speaks for itself; its label and icon add nothing.
  label_.get_accessible()->set_role(Atk::ROLE_REDUNDANT_OBJECT);
  icon_.get_accessible()->set_role(Atk::ROLE_REDUNDANT_OBJECT);
}

AccessibleHelpButton::~AccessibleHelpButton() = default;

void AccessibleHelpButton::on_clicked() {
  Gtk::Button::on_clicked();
  openDialog();
}

void AccessibleHelpButton::openDialog() {
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  dialog_ = std::make_unique<Gtk::Dialog>(title_, true);
  if (window != nullptr && window->get_is_toplevel()) dialog_->set_transient_for(*window);
  dialog_->set_default_size(360, -1);
  dialog_->get_style_context()->add_class("qv-dialog");
  if (AppFrame* frame = AppFrame::of(*this)) frame->shareThemeWith(*dialog_);

  auto* heading = Gtk::make_managed<Gtk::Label>(title_);
  heading->get_style_context()->add_class("qv-dialog-title");
  heading->set_xalign(0);
  heading->set_line_wrap(true);

  auto* text = Gtk::make_managed<Gtk::Label>(explanation_);
  text->set_line_wrap(true);
  text->set_xalign(0);
  text->set_yalign(0);
  text->set_max_width_chars(48);
  text->get_style_context()->add_class("qv-body");

  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller->set_propagate_natural_height(true);
  scroller->set_max_content_height(360);
  scroller->add(*text);

  Gtk::Box* area = dialog_->get_content_area();
  area->set_spacing(12);
  area->set_border_width(20);
  area->pack_start(*heading, Gtk::PACK_SHRINK);
  area->pack_start(*scroller, Gtk::PACK_EXPAND_WIDGET);

  Gtk::Button* close = dialog_->add_button("Close", Gtk::RESPONSE_CLOSE);
  close->get_style_context()->add_class("qv-text");
  dialog_->signal_response().connect([this](int) {
    // Freed on the next turn: the response may still be on the dialog's stack.
    auto closing = std::shared_ptr<Gtk::Dialog>(dialog_.release());
    closing->hide();
    Glib::signal_idle().connect_once([closing] {});
  });
  dialog_->show_all();
}

}  // namespace qv
