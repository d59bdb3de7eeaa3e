#include "quillvane/screens/session_recovery/session_recovery_page.h"

namespace qv {
namespace {

BaseScaffold::Options withControls(std::shared_ptr<WindowControls> controls) {
  BaseScaffold::Options options;
  options.windowControls = std::move(controls);
  return options;
}

void centredText(Gtk::Label& label, const std::string& text, const char* style) {
  label.set_text(text);
  label.set_line_wrap(true);
  label.set_justify(Gtk::JUSTIFY_CENTER);
  label.set_halign(Gtk::ALIGN_CENTER);
  label.get_style_context()->add_class(style);
}

}  // namespace

SessionRecoveryPage::SessionRecoveryPage(std::unique_ptr<SessionRecoveryPageController> controller,
                                         std::shared_ptr<WindowControls> windowControls)
    : BaseScaffold(SessionRecoveryPageController::kPageTitle, {}, withControls(std::move(windowControls))),
      controller_(std::move(controller)) {
  content_.set_valign(Gtk::ALIGN_CENTER);
  content_.set_margin_start(20);
  content_.set_margin_end(20);
  content_.set_margin_top(24);
  content_.set_margin_bottom(24);

  centredText(headline_, SessionRecoveryPageController::kHeadline, "qv-title-large");
  headline_.get_accessible()->set_role(Atk::ROLE_HEADING);
  centredText(explanation_, SessionRecoveryPageController::kExplanation, "qv-body-secondary");
  centredText(failed_, SessionRecoveryPageController::kFailedMessage, "qv-error-text");
  failed_.set_no_show_all(true);
  content_.pack_start(headline_, Gtk::PACK_SHRINK);
  content_.pack_start(explanation_, Gtk::PACK_SHRINK);
  content_.pack_start(failed_, Gtk::PACK_SHRINK);

  button_.get_style_context()->add_class("qv-filled");
  button_.set_halign(Gtk::ALIGN_CENTER);
  button_.set_margin_top(8);
  button_.signal_clicked().connect([this] { controller_->recover(); });
  content_.pack_start(button_, Gtk::PACK_SHRINK);

  details_.set_label(SessionRecoveryPageController::kDetailsTitle);
  details_.set_expanded(false);
  details_.set_margin_top(12);
  details_text_.set_text(controller_->failureText());
  details_text_.set_xalign(0);
  details_text_.set_halign(Gtk::ALIGN_FILL);
  details_text_.set_line_wrap(true);
  details_text_.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  details_text_.set_selectable(true);
  details_text_.set_margin_top(8);
  details_text_.get_style_context()->add_class("qv-code");
  details_.add(details_text_);
  content_.pack_start(details_, Gtk::PACK_SHRINK);

  column_.add(content_);
  column_.set_vexpand(true);
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_shadow_type(Gtk::SHADOW_NONE);
  scroller_.set_vexpand(true);
  scroller_.add(column_);
  body().pack_start(scroller_, Gtk::PACK_EXPAND_WIDGET);
  trackScrolling(scroller_);
  show_all_children();

  subscription_ = controller_->addListener([this] { refresh(); });
  refresh();
}

void SessionRecoveryPage::refresh() {
  button_.set_label(controller_->buttonLabel());
  button_.set_sensitive(controller_->buttonEnabled());
  failed_.set_visible(controller_->failedMessage().has_value());
}

}  // namespace qv
