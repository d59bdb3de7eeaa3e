// The edit-profile screen, titled "Edit Profile": in a scrolling column with
// 20 px around it, the header (a 100 px avatar with the initials the screen
// opened with, "Edit Your Profile", "Update your personal information"), a
// 40 px gap and the form card ("Personal Information", the three fields 20
// px apart, 40 px, then "Cancel" and "Save Changes" equally wide, 20 px
// apart). Messages show beneath their fields after a save attempt.
#pragma once

#include <gtkmm.h>

#include <memory>

#include "quillvane/screens/account/account_widgets.h"
#include "quillvane/screens/account/edit_profile_page_controller.h"
#include "quillvane/widgets/base_scaffold.h"

namespace qv {

class ProfileEditHeader : public Gtk::Box {
 public:
  ProfileEditHeader(const std::string& initials);
  InitialsAvatar& avatar() { return avatar_; }

 private:
  InitialsAvatar avatar_;
  Gtk::Label title_;
  Gtk::Label subtitle_;
};

class ProfileEditForm : public Gtk::Box {
 public:
  explicit ProfileEditForm(EditProfilePageController& controller);
  AccountTextField& firstName() { return first_name_; }
  AccountTextField& lastName() { return last_name_; }
  AccountTextField& username() { return username_; }
  AccountButton& cancelButton() { return cancel_; }
  AccountButton& saveButton() { return save_; }
  void refresh(const EditProfilePageController& controller);

 private:
  Gtk::Label heading_;
  Gtk::Box fields_{Gtk::ORIENTATION_VERTICAL, 20};
  AccountTextField first_name_;
  AccountTextField last_name_;
  AccountTextField username_;
  Gtk::Box buttons_{Gtk::ORIENTATION_HORIZONTAL, 20};
  AccountButton cancel_{"edit-profile-cancel", "Cancel", "process-stop-symbolic", "qv-outlined"};
  AccountButton save_{"edit-profile-save", "Save Changes", "document-save-symbolic", "qv-filled"};
};

class EditProfilePage : public BaseScaffold {
 public:
  explicit EditProfilePage(std::unique_ptr<EditProfilePageController> controller,
                           std::shared_ptr<WindowControls> windowControls = nullptr);

  EditProfilePageController& controller() { return *controller_; }
  ProfileEditHeader& header() { return header_; }
  ProfileEditForm& form() { return form_; }

 private:
  std::unique_ptr<EditProfilePageController> controller_;
  Gtk::ScrolledWindow scroller_;
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL, 40};
  ProfileEditHeader header_;
  ProfileEditForm form_;
  Subscription subscription_;
};

}  // namespace qv
