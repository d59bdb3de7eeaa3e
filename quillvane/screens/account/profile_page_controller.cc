#include "quillvane/screens/account/profile_page_controller.h"

#include <glib.h>

#include "quillvane/bloc/user_bloc.h"
#include "quillvane/screens/account/account_text.h"
#include "quillvane/screens/account/login_page_controller.h"

namespace qv {

namespace {

// The first code point of valid UTF-8 text in upper case; invalid text
// (which the stores never hold) gives its first byte's replacement.
std::string initialOf(const std::string& text) {
  if (text.empty()) return "";
  const char* end = nullptr;
  if (!g_utf8_validate(text.c_str(), static_cast<gssize>(text.size()), &end) && end == text.c_str()) {
    return "\xEF\xBF\xBD";
  }
  const char* next = g_utf8_next_char(text.c_str());
  gchar* upper = g_utf8_strup(text.c_str(), next - text.c_str());
  std::string result = upper != nullptr ? upper : std::string(text.c_str(), next);
  g_free(upper);
  return result;
}

}  // namespace

std::string profileDisplayName(const std::string& firstName, const std::string& lastName, const std::string& email,
                               const std::string& username) {
  const std::string full = trimmedText(firstName + " " + lastName);
  if (!full.empty()) return full;
  if (!email.empty()) return email.substr(0, email.find('@'));
  if (!username.empty()) return username;
  return "Your Profile";
}

std::string nameInitials(const std::string& firstName, const std::string& lastName) {
  return initialOf(firstName) + initialOf(lastName);
}

std::string profileInitials(const std::string& firstName, const std::string& lastName, const std::string& email,
                            const std::string& username) {
  const std::string names = nameInitials(firstName, lastName);
  if (!names.empty()) return names;
  if (!email.empty()) return initialOf(email);
  if (!username.empty()) return initialOf(username);
  return "U";
}

std::string shownProfileEmail(const UserPersonalInfoWithStatus& profile) {
  return profile.personalInformation.email.empty() ? profile.user.email : profile.personalInformation.email;
}

ProfilePageController::ProfilePageController(std::shared_ptr<UserBloc> userBloc, Hooks hooks)
    : user_bloc_(std::move(userBloc)), hooks_(std::move(hooks)), shown_state_(user_bloc_->state()) {
  state_subscription_ = user_bloc_->states().listen([this](const UserState& state) {
    if (!replayed_) {
      replayed_ = true;
      return;
    }
    onUserState(state);
  });
  if (!std::holds_alternative<UserPersonalInfoWithStatus>(shown_state_)) {
    startAccountAction([](std::shared_ptr<UserBloc> bloc) -> Task<void> { co_await bloc->getUser(); }(user_bloc_),
                       "Loading the profile");
  }
}

ProfilePageController::~ProfilePageController() { *shown_ = false; }

void ProfilePageController::onUserState(const UserState& state) {
  if (std::holds_alternative<UserLoading>(state) || std::holds_alternative<UserInitial>(state)) return;
  shown_state_ = state;
  // A redrawn profile card brings a new action row.
  if (std::holds_alternative<UserPersonalInfoWithStatus>(state)) signing_out_ = false;
  notifyListeners();
}

ProfilePageController::Content ProfilePageController::content() const {
  if (std::holds_alternative<UserError>(shown_state_)) return Content::error;
  if (std::holds_alternative<UserPersonalInfoWithStatus>(shown_state_)) return Content::profile;
  return Content::progress;
}

const UserPersonalInfoWithStatus* ProfilePageController::profile() const {
  return std::get_if<UserPersonalInfoWithStatus>(&shown_state_);
}

const std::string& ProfilePageController::errorMessage() const {
  static const std::string kNone;
  const auto* error = std::get_if<UserError>(&shown_state_);
  return error != nullptr ? error->message : kNone;
}

bool ProfilePageController::showsWelcomeCard() const {
  const auto* shown = profile();
  return shown != nullptr && shown->status == UserStatus::unregistered &&
         shown->personalInformation.firstName.empty() && shown->personalInformation.lastName.empty();
}

ProfilePageController::Actions ProfilePageController::actions() const {
  const auto* shown = profile();
  if (shown == nullptr || shown->status == UserStatus::loggedOut) return Actions::signIn;
  if (shown->status == UserStatus::unregistered) return Actions::registerOrSignIn;
  return Actions::signedIn;
}

std::string ProfilePageController::email() const {
  const auto* shown = profile();
  return shown != nullptr ? shownProfileEmail(*shown) : "";
}

std::string ProfilePageController::displayName() const {
  const auto* shown = profile();
  if (shown == nullptr) return "";
  const auto& information = shown->personalInformation;
  return profileDisplayName(information.firstName, information.lastName, email(), information.username);
}

std::string ProfilePageController::initials() const {
  const auto* shown = profile();
  if (shown == nullptr) return "";
  const auto& information = shown->personalInformation;
  return profileInitials(information.firstName, information.lastName, email(), information.username);
}

void ProfilePageController::retry() {
  startAccountAction([](std::shared_ptr<UserBloc> bloc) -> Task<void> { co_await bloc->getUser(); }(user_bloc_),
                     "Reloading the profile");
}

void ProfilePageController::signIn() {
  if (hooks_.push) hooks_.push("/login", std::any());
}

void ProfilePageController::registerAccount() {
  if (hooks_.push) hooks_.push("/register", std::any());
}

void ProfilePageController::editProfile() {
  const auto* shown = profile();
  if (signing_out_ || shown == nullptr || !hooks_.push) return;
  hooks_.push("/user/edit", std::any(shown->personalInformation));
}

void ProfilePageController::openDataAccess() {
  if (signing_out_ || !hooks_.push) return;
  hooks_.push("/encryption-settings", std::any());
}

void ProfilePageController::logout() {
  if (signing_out_) return;
  startAccountAction(runLogout(this, shown_), "The sign-out");
}

Task<void> ProfilePageController::runLogout(ProfilePageController* self, std::shared_ptr<bool> shown) {
  std::optional<bool> answer;
  if (self->hooks_.confirmSignOut) {
    Task<std::optional<bool>> asked = self->hooks_.confirmSignOut();
    answer = co_await std::move(asked);
  }
  if (answer != true || !*shown || self->signing_out_) co_return;
  self->signing_out_ = true;
  self->notifyListeners();
  std::shared_ptr<UserBloc> bloc = self->user_bloc_;
  std::exception_ptr thrown;
  try {
    co_await bloc->logout();
  } catch (...) {
    thrown = std::current_exception();
  }
  if (!*shown) co_return;
  self->signing_out_ = false;
  self->notifyListeners();
  if (thrown) std::rethrow_exception(thrown);
  if (!std::holds_alternative<UserError>(bloc->state()) && self->hooks_.replace) {
    const auto replace = self->hooks_.replace;
    replace("/login");
  }
}

}  // namespace qv
