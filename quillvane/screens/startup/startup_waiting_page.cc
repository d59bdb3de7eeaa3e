#include "quillvane/screens/startup/startup_waiting_page.h"

#include "quillvane/theme/material_theme.h"

namespace qv {
namespace {

BaseScaffold::Options noPadding(std::shared_ptr<WindowControls> controls) {
  BaseScaffold::Options options;
  options.bodyPadding = EdgeInsets::all(0);
  options.windowControls = std::move(controls);
  return options;
}

void centredText(Gtk::Label& label, const std::string& text, const char* style) {
  label.set_text(text);
  label.set_justify(Gtk::JUSTIFY_CENTER);
  label.set_line_wrap(true);
  label.set_halign(Gtk::ALIGN_CENTER);
  label.get_style_context()->add_class(style);
}

}  // namespace

StartupWaitingPage::StartupWaitingPage(StartupWaitingPageController controller,
                                       std::shared_ptr<WindowControls> windowControls)
    : AppFrame(StartupWaitingPageController::kFrameTitle, MaterialTheme(TextStyles::platformDefault()).light(),
               MaterialTheme(TextStyles::platformDefault()).dark(), controller.themeMode()),
      controller_(std::move(controller)),
      scaffold_(StartupWaitingPageController::kPageTitle, {&scroller_}, noPadding(std::move(windowControls))) {
  content_.set_valign(Gtk::ALIGN_CENTER);
  content_.set_margin_start(24);
  content_.set_margin_end(24);
  content_.set_margin_top(24);
  content_.set_margin_bottom(48);

  logo_.set_margin_bottom(24);
  content_.pack_start(logo_, Gtk::PACK_SHRINK);

  centredText(headline_, controller_.message(), "qv-headline");
  headline_.get_accessible()->set_role(Atk::ROLE_HEADING);
  content_.pack_start(headline_, Gtk::PACK_SHRINK);

  if (auto hint = controller_.profileHint()) {
    centredText(hint_, *hint, "qv-body-secondary");
    hint_.set_margin_top(8);
    content_.pack_start(hint_, Gtk::PACK_SHRINK);
  }
  if (auto label = controller_.progressLabel()) {
    progress_.setAccessibleLabel(*label);
    progress_.set_margin_top(24);
    progress_.set_margin_start(40);
    progress_.set_margin_end(40);
    content_.pack_start(progress_, Gtk::PACK_SHRINK);
  }
  if (auto note = controller_.keyringNote()) {
    centredText(note_, *note, "qv-muted");
    note_.set_margin_top(24);
    note_.set_max_width_chars(40);
    content_.pack_start(note_, Gtk::PACK_SHRINK);
  }

  column_.add(content_);
  column_.set_vexpand(true);
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_shadow_type(Gtk::SHADOW_NONE);
  scroller_.set_vexpand(true);
  scroller_.add(column_);
  scaffold_.trackScrolling(scroller_);
  add(scaffold_);
  show_all_children();
}

}  // namespace qv
