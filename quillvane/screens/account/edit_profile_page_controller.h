// The edit-profile screen's state without a display: the three names it
// opened with (the header's initials keep to those), the three texts, and
// the messages of the last "Save Changes" (none before it; nothing is
// checked while typing). A valid save starts UserBloc's update without
// waiting and closes the screen; the outcome reaches the profile screen as
// a new user state. Nothing is trimmed: a text of spaces is a name.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/notifier.h"
#include "quillvane/widgets/inputs/text_controller.h"
#include "quillvane_schema/tables/user_personal_informations.h"

namespace qv {

class UserBloc;

class EditProfilePageController : public ChangeNotifier {
 public:
  static constexpr char kTitle[] = "Edit Profile";

  // `closeScreen` closes this screen if it is still the one shown.
  EditProfilePageController(std::shared_ptr<UserBloc> userBloc, schema::UserPersonalInformationEntity subject,
                            std::function<void()> closeScreen);

  const std::string& initials() const { return initials_; }
  const std::shared_ptr<TextController>& firstName() const { return first_name_; }
  const std::shared_ptr<TextController>& lastName() const { return last_name_; }
  const std::shared_ptr<TextController>& username() const { return username_; }
  const std::optional<std::string>& firstNameError() const { return first_name_error_; }
  const std::optional<std::string>& lastNameError() const { return last_name_error_; }
  const std::optional<std::string>& usernameError() const { return username_error_; }

  void cancel();
  void saveChanges();

 private:
  std::shared_ptr<UserBloc> user_bloc_;
  std::function<void()> close_screen_;
  std::string initials_;
  std::shared_ptr<TextController> first_name_;
  std::shared_ptr<TextController> last_name_;
  std::shared_ptr<TextController> username_;
  std::optional<std::string> first_name_error_;
  std::optional<std::string> last_name_error_;
  std::optional<std::string> username_error_;
};

}  // namespace qv
