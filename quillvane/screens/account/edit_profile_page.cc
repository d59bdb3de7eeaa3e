#include "quillvane/screens/account/edit_profile_page.h"

namespace qv {

ProfileEditHeader::ProfileEditHeader(const std::string& initials)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12), avatar_(initials, 100, "edit-profile-avatar") {
  set_name("edit-profile-header");
  avatar_.set_halign(Gtk::ALIGN_CENTER);
  styleText(title_, "Edit Your Profile", "qv-title-large");
  title_.get_accessible()->set_role(Atk::ROLE_HEADING);
  styleText(subtitle_, "Update your personal information", "qv-body-secondary");
  pack_start(avatar_, Gtk::PACK_SHRINK);
  pack_start(title_, Gtk::PACK_SHRINK);
  pack_start(subtitle_, Gtk::PACK_SHRINK);
}

ProfileEditForm::ProfileEditForm(EditProfilePageController& controller)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      first_name_("edit-profile-first-name", "First Name", "Enter your first name", "avatar-default-symbolic",
                  controller.firstName()),
      last_name_("edit-profile-last-name", "Last Name", "Enter your last name", "avatar-default-symbolic",
                 controller.lastName()),
      username_("edit-profile-username", "Username", "Enter your username", "mail-unread-symbolic",
                controller.username()) {
  set_name("edit-profile-form");
  get_style_context()->add_class("qv-card");
  styleText(heading_, "Personal Information", "qv-title", false);
  heading_.get_accessible()->set_role(Atk::ROLE_HEADING);
  heading_.set_margin_bottom(20);
  fields_.pack_start(first_name_, Gtk::PACK_SHRINK);
  fields_.pack_start(last_name_, Gtk::PACK_SHRINK);
  fields_.pack_start(username_, Gtk::PACK_SHRINK);
  // Equal halves of whatever width the card gets.
  auto compact = Gtk::CssProvider::create();
  compact->load_from_data("button { padding-left: 6px; padding-right: 6px; }");
  for (AccountButton* button : {&cancel_, &save_}) {
    button->text().set_ellipsize(Pango::ELLIPSIZE_END);
    button->get_style_context()->add_provider(compact, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 2);
  }
  for (AccountTextField* field : {&first_name_, &last_name_, &username_}) field->entry().set_width_chars(8);
  buttons_.set_homogeneous(true);
  buttons_.set_margin_top(40);
  buttons_.pack_start(cancel_, Gtk::PACK_EXPAND_WIDGET);
  buttons_.pack_start(save_, Gtk::PACK_EXPAND_WIDGET);
  cancel_.signal_clicked().connect([&controller] { controller.cancel(); });
  save_.signal_clicked().connect([&controller] { controller.saveChanges(); });
  username_.entry().signal_activate().connect([&controller] { controller.saveChanges(); });
  first_name_.entry().signal_activate().connect([this] { last_name_.entry().grab_focus(); });
  last_name_.entry().signal_activate().connect([this] { username_.entry().grab_focus(); });
  pack_start(heading_, Gtk::PACK_SHRINK);
  pack_start(fields_, Gtk::PACK_SHRINK);
  pack_start(buttons_, Gtk::PACK_SHRINK);
}

void ProfileEditForm::refresh(const EditProfilePageController& controller) {
  first_name_.setError(controller.firstNameError());
  last_name_.setError(controller.lastNameError());
  username_.setError(controller.usernameError());
}

EditProfilePage::EditProfilePage(std::unique_ptr<EditProfilePageController> controller,
                                 std::shared_ptr<WindowControls> windowControls)
    : BaseScaffold(EditProfilePageController::kTitle, {}, accountPageOptions(std::move(windowControls), EdgeInsets::all(0))),
      controller_(std::move(controller)),
      header_(controller_->initials()),
      form_(*controller_) {
  set_name("edit-profile-page");
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_shadow_type(Gtk::SHADOW_NONE);
  scroller_.set_vexpand(true);
  content_.set_border_width(20);
  content_.pack_start(header_, Gtk::PACK_SHRINK);
  content_.pack_start(form_, Gtk::PACK_SHRINK);
  scroller_.add(content_);
  body().pack_start(scroller_, Gtk::PACK_EXPAND_WIDGET);
  trackScrolling(scroller_);
  show_all_children();
  subscription_ = controller_->addListener([this] { form_.refresh(*controller_); });
  form_.refresh(*controller_);
}

}  // namespace qv
