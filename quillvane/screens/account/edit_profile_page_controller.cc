#include "quillvane/screens/account/edit_profile_page_controller.h"

#include "quillvane/bloc/user_bloc.h"
#include "quillvane/screens/account/login_page_controller.h"
#include "quillvane/screens/account/profile_page_controller.h"

namespace qv {

namespace {

std::optional<std::string> required(const std::string& text, const char* message) {
  if (text.empty()) return message;
  return std::nullopt;
}

}  // namespace

EditProfilePageController::EditProfilePageController(std::shared_ptr<UserBloc> userBloc,
                                                     schema::UserPersonalInformationEntity subject,
                                                     std::function<void()> closeScreen)
    : user_bloc_(std::move(userBloc)),
      close_screen_(std::move(closeScreen)),
      initials_(nameInitials(subject.firstName, subject.lastName)),
      first_name_(std::make_shared<TextController>(subject.firstName)),
      last_name_(std::make_shared<TextController>(subject.lastName)),
      username_(std::make_shared<TextController>(subject.username)) {}

void EditProfilePageController::cancel() {
  if (close_screen_) close_screen_();
}

void EditProfilePageController::saveChanges() {
  first_name_error_ = required(first_name_->text(), "Please enter your first name");
  last_name_error_ = required(last_name_->text(), "Please enter your last name");
  username_error_ = required(username_->text(), "Please enter your username");
  notifyListeners();
  if (first_name_error_ || last_name_error_ || username_error_) return;
  // The update outlives the screen: it runs on the session's holder.
  startAccountAction(user_bloc_->updateUserProfile(first_name_->text(), last_name_->text(), username_->text()),
                     "The profile update");
  if (close_screen_) close_screen_();
}

}  // namespace qv
