#include "quillvane/screens/startup/startup_failure_page.h"

#include "quillvane/theme/material_theme.h"

namespace qv {
namespace {

AppTheme seedTheme(Brightness brightness) {
  return MaterialTheme(TextStyles::platformDefault()).themeFor(ColorScheme::fromSeed(StartupFailurePage::kSeedColor, brightness),
                                  brightness == Brightness::light ? "startup-seed-light" : "startup-seed-dark");
}

BaseScaffold::Options withControls(std::shared_ptr<WindowControls> controls) {
  BaseScaffold::Options options;
  options.windowControls = std::move(controls);
  return options;
}

void styleText(Gtk::Label& label, const char* style) {
  label.set_line_wrap(true);
  label.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  label.set_xalign(0);
  label.set_halign(Gtk::ALIGN_FILL);
  label.get_style_context()->add_class(style);
}

}  // namespace

StartupFailurePage::StartupFailurePage(std::unique_ptr<StartupFailurePageController> controller,
                                       std::shared_ptr<WindowControls> windowControls)
    : AppFrame(StartupFailurePageController::kFrameTitle, seedTheme(Brightness::light), seedTheme(Brightness::dark),
               ThemeMode::system),
      controller_(std::move(controller)),
      scaffold_(StartupFailurePageController::kPageTitle, {&scroller_}, withControls(std::move(windowControls))) {
  content_.set_margin_start(14);
  content_.set_margin_end(14);
  content_.set_margin_top(20);
  content_.set_margin_bottom(24);
  content_.set_valign(Gtk::ALIGN_START);

  if (const auto& linux = controller_->linuxContent()) {
    buildBadge("dialog-password-symbolic", false);
    buildLinuxContent(*linux);
  } else if (const auto& other = controller_->otherContent()) {
    buildBadge("dialog-warning-symbolic", true);
    buildOtherContent(*other);
  }

  if (const auto& detail = controller_->detail()) {
    cause_.set_text(*detail);
    styleText(cause_, "qv-body");
    // A path in it can be copied into a terminal or a file manager.
    cause_.set_selectable(true);
    content_.pack_start(cause_, Gtk::PACK_SHRINK);
  }

  spinner_.set_size_request(16, 16);
  checking_label_.set_text(StartupFailurePageController::kCheckingText);
  checking_label_.get_style_context()->add_class("qv-body-secondary");
  checking_row_.pack_start(spinner_, Gtk::PACK_SHRINK);
  checking_row_.pack_start(checking_label_, Gtk::PACK_SHRINK);
  checking_row_.set_margin_top(4);
  checking_row_.set_no_show_all(true);
  spinner_.show();
  checking_label_.show();
  content_.pack_start(checking_row_, Gtk::PACK_SHRINK);

  buildButtons();

  column_.add(content_);
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_shadow_type(Gtk::SHADOW_NONE);
  scroller_.set_vexpand(true);
  scroller_.add(column_);
  scaffold_.trackScrolling(scroller_);
  add(scaffold_);
  show_all_children();

  retrying_subscription_ = controller_->retrying().addListener([this] { refresh(); });
  refresh();
}

void StartupFailurePage::buildBadge(const char* iconName, bool error) {
  badge_icon_.set_from_icon_name(iconName, Gtk::ICON_SIZE_DIALOG);
  badge_icon_.set_pixel_size(28);
  badge_icon_.set_vexpand(true);
  badge_icon_.set_valign(Gtk::ALIGN_CENTER);
  badge_.pack_start(badge_icon_, Gtk::PACK_EXPAND_WIDGET);
  badge_.set_halign(Gtk::ALIGN_START);
  badge_.get_style_context()->add_class("qv-badge");
  if (error) badge_.get_style_context()->add_class("qv-badge-error");
  badge_.set_margin_bottom(4);
  content_.pack_start(badge_, Gtk::PACK_SHRINK);
}

void StartupFailurePage::buildLinuxContent(const LinuxCredentialContent& content) {
  title_.set_text(content.title);
  styleText(title_, "qv-title-large");
  title_.get_accessible()->set_role(Atk::ROLE_HEADING);
  content_.pack_start(title_, Gtk::PACK_SHRINK);
  body_.set_text(content.body);
  styleText(body_, "qv-body");
  content_.pack_start(body_, Gtk::PACK_SHRINK);
  if (content.command) addCommand(*content.command);
  addText(controller_->linuxClosingNote(), "qv-body-secondary");
}

void StartupFailurePage::buildOtherContent(const OtherFailureContent& content) {
  title_.set_text(content.title);
  styleText(title_, "qv-title-large");
  title_.get_accessible()->set_role(Atk::ROLE_HEADING);
  content_.pack_start(title_, Gtk::PACK_SHRINK);
  body_.set_text(content.body);
  styleText(body_, "qv-body");
  content_.pack_start(body_, Gtk::PACK_SHRINK);
  for (const FailureDetail& detail : content.details) {
    if (detail.kind == FailureDetail::Kind::command) {
      addCommand(detail.text);
    } else {
      addText(detail.text, "qv-body-secondary");
    }
  }
}

Gtk::Label& StartupFailurePage::addText(const std::string& text, const char* style) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  styleText(*label, style);
  content_.pack_start(*label, Gtk::PACK_SHRINK);
  details_.push_back(label);
  return *label;
}

Gtk::Label& StartupFailurePage::addCommand(const std::string& command) {
  Gtk::Label& label = addText(command, "qv-code");
  // Broken at its dashes and colons when narrow, never with a hyphen added,
  // so a copied command still runs.
  label.set_markup("<span insert_hyphens=\"false\">" + Glib::Markup::escape_text(command) + "</span>");
  label.set_selectable(true);
  commands_.push_back(&label);
  return label;
}

void StartupFailurePage::buildButtons() {
  buttons_.set_selection_mode(Gtk::SELECTION_NONE);
  buttons_.set_homogeneous(false);
  buttons_.set_column_spacing(8);
  buttons_.set_row_spacing(8);
  buttons_.set_halign(Gtk::ALIGN_FILL);
  buttons_.set_margin_top(12);
  buttons_.set_min_children_per_line(1);
  buttons_.set_max_children_per_line(3);
  buttons_.set_activate_on_single_click(false);

  auto place = [this](Gtk::Button& button) {
    button.set_halign(Gtk::ALIGN_START);
    buttons_.add(button);
    // The flow box's own child wrapper would take the keyboard focus first.
    if (auto* child = dynamic_cast<Gtk::FlowBoxChild*>(button.get_parent())) child->set_can_focus(false);
  };
  if (controller_->showsTryAgain()) {
    try_again_.get_style_context()->add_class("qv-filled");
    try_again_.signal_clicked().connect([this] { controller_->retry(); });
    place(try_again_);
  }
  if (controller_->showsOpenHelp()) {
    open_help_.get_style_context()->add_class("qv-outlined");
    open_help_.signal_clicked().connect([this] { controller_->openHelp(); });
    place(open_help_);
  }
  close_.get_style_context()->add_class(controller_->closeStyle() == CloseButtonStyle::filled ? "qv-filled"
                                                                                              : "qv-text");
  close_.signal_clicked().connect([this] { controller_->close(); });
  place(close_);
  content_.pack_start(buttons_, Gtk::PACK_SHRINK);
}

void StartupFailurePage::on_map() {
  AppFrame::on_map();
  Gtk::Button& first = controller_->showsTryAgain() ? try_again_ : controller_->showsOpenHelp() ? open_help_ : close_;
  first.grab_focus();
  for (Gtk::Label* command : commands_) command->select_region(0, 0);
  cause_.select_region(0, 0);
}

void StartupFailurePage::refresh() {
  try_again_.set_sensitive(controller_->tryAgainEnabled());
  if (controller_->showsCheckingRow()) {
    checking_row_.show();
    spinner_.start();
  } else {
    spinner_.stop();
    checking_row_.hide();
  }
}

}  // namespace qv
