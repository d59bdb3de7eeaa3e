#include "quillvane/screens/account/registration_page_controller.h"

#include <algorithm>
#include <string_view>

#include "base/text/utf16_order.h"
#include "quillvane/bloc/api_bloc.h"
#include "quillvane/screens/account/account_text.h"

namespace qv {

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiAlnum(char c) { return isAsciiLetter(c) || isAsciiDigit(c); }

// The length of the run of `text` from `at` whose characters pass `accept`.
template <class Accept>
std::size_t runOf(std::string_view text, std::size_t at, Accept accept) {
  std::size_t end = at;
  while (end < text.size() && accept(text[end])) ++end;
  return end - at;
}

// A start of the form "local@label.letters", the local part of ASCII letters,
// digits and dots, the label of letters and digits; anything may follow.
bool startsWithPlainAddress(std::string_view text) {
  std::size_t at = runOf(text, 0, [](char c) { return isAsciiAlnum(c) || c == '.'; });
  if (at == 0 || at >= text.size() || text[at] != '@') return false;
  ++at;
  const std::size_t label = runOf(text, at, isAsciiAlnum);
  if (label == 0) return false;
  at += label;
  if (at >= text.size() || text[at] != '.') return false;
  return runOf(text, at + 1, isAsciiLetter) > 0;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

RegistrationPageController::RegistrationPageController(std::shared_ptr<ApiBloc> apiBloc, AccountScreenHooks hooks)
    : api_bloc_(std::move(apiBloc)), hooks_(std::move(hooks)) {
  for (const char* key : kFieldKeys) {
    auto controller = std::make_shared<TextController>();
    fields_[key] = controller;
    checked_[key] = false;
    field_subscriptions_.push_back(controller->addListener([this, name = std::string(key)] { onEdited(name); }));
  }
  loading_ = std::holds_alternative<AuthLoading>(api_bloc_->state());
  state_subscription_ = api_bloc_->states().listen([this](const AuthState& state) {
    // The stream replays the current state first; only changes count.
    if (!replayed_) {
      replayed_ = true;
      return;
    }
    onAuthState(state);
  });
}

RegistrationPageController::~RegistrationPageController() { *shown_ = false; }

TextController& RegistrationPageController::field(const std::string& key) { return *fields_.at(key); }

const std::shared_ptr<TextController>& RegistrationPageController::fieldController(const std::string& key) const {
  return fields_.at(key);
}

std::optional<std::string> RegistrationPageController::validateEmail(const std::string& text) {
  if (text.empty()) return "Email is required";
  if (!startsWithPlainAddress(text)) return "Enter a valid email address";
  return std::nullopt;
}

std::optional<std::string> RegistrationPageController::validateUsername(const std::string& text) {
  if (text.empty()) return "Username is required";
  if (utf16Length(text) < 4) return "Username must be at least 4 characters";
  return std::nullopt;
}

std::optional<std::string> RegistrationPageController::validatePassword(const std::string& text) {
  if (text.empty()) return "Password is required";
  const std::size_t length = utf16Length(text);
  if (length < 8) return "Password must be at least 8 characters";
  if (length > 128) return "Password must be at most 128 characters";
  if (std::all_of(text.begin(), text.end(), isAsciiDigit)) return "Password cannot contain only numbers";
  return std::nullopt;
}

std::optional<std::string> RegistrationPageController::validateConfirmPassword(const std::string& text,
                                                                              const std::string& password) {
  if (text.empty()) return "Please confirm your password";
  if (text != password) return "Passwords do not match";
  return std::nullopt;
}

std::optional<std::string> RegistrationPageController::ownMessage(const std::string& key) const {
  const std::string& text = fields_.at(key)->text();
  if (key == "email") return validateEmail(text);
  if (key == "username") return validateUsername(text);
  if (key == "first_name") return text.empty() ? std::optional<std::string>("First name is required") : std::nullopt;
  if (key == "last_name") return text.empty() ? std::optional<std::string>("Last name is required") : std::nullopt;
  if (key == "password") return validatePassword(text);
  return validateConfirmPassword(text, fields_.at("password")->text());
}

std::optional<std::string> RegistrationPageController::fieldMessage(const std::string& key) const {
  if (const auto held = field_errors_.find(key); held != field_errors_.end()) return held->second;
  if (!checked_.at(key)) return std::nullopt;
  return ownMessage(key);
}

std::optional<std::string> RegistrationPageController::firstInvalidField() const {
  for (const char* key : kFieldKeys) {
    if (fieldMessage(key)) return std::string(key);
  }
  return std::nullopt;
}

std::vector<RegistrationErrorSpan> RegistrationPageController::registrationErrorSpans(const std::string& message) {
  constexpr std::array<std::string_view, 2> kBold = {"Sign in", "Forgot password"};
  std::vector<RegistrationErrorSpan> spans;
  std::string plain;
  for (std::size_t at = 0; at < message.size();) {
    const auto bold = std::find_if(kBold.begin(), kBold.end(), [&](std::string_view phrase) {
      return equalsIgnoringAsciiCase(std::string_view(message).substr(at, phrase.size()), phrase);
    });
    if (bold == kBold.end()) {
      plain += message[at++];
      continue;
    }
    if (!plain.empty()) spans.push_back({std::move(plain), false});
    plain.clear();
    spans.push_back({message.substr(at, bold->size()), true});
    at += bold->size();
  }
  if (!plain.empty()) spans.push_back({std::move(plain), false});
  return spans;
}

std::vector<RegistrationErrorSpan> RegistrationPageController::generalErrorSpans() const {
  if (!general_error_) return {};
  return registrationErrorSpans(*general_error_);
}

void RegistrationPageController::togglePasswordVisibility() {
  password_visible_ = !password_visible_;
  notifyListeners();
}

void RegistrationPageController::toggleConfirmationVisibility() {
  confirmation_visible_ = !confirmation_visible_;
  notifyListeners();
}

void RegistrationPageController::onEdited(const std::string& key) {
  checked_[key] = true;
  if (key == "password") {
    passwordChanged();
  } else {
    clearFieldError(key);
  }
  notifyListeners();
}

void RegistrationPageController::clearFieldError(const std::string& key) {
  if (!field_errors_.contains(key) && !general_error_) return;
  // A new map, never the old one changed in place.
  std::map<std::string, std::string> remaining = field_errors_;
  remaining.erase(key);
  field_errors_ = std::move(remaining);
  general_error_.reset();
}

void RegistrationPageController::passwordChanged() {
  clearFieldError("password");
  if (!fields_.at("confirm_password")->text().empty()) checked_["confirm_password"] = true;
}

void RegistrationPageController::submitForm() {
  if (loading_) return;
  for (auto& [key, checked] : checked_) checked = true;
  notifyListeners();
  if (firstInvalidField()) {
    showFirstInvalidFieldAfterFrame();
    return;
  }
  startAccountAction(api_bloc_->registerAccount(trimmedText(field("email").text()),
                                                trimmedText(field("first_name").text()),
                                                trimmedText(field("last_name").text()), field("password").text(),
                                                trimmedText(field("username").text())),
                     "The registration");
}

void RegistrationPageController::goToSignIn() {
  if (!loading_ && hooks_.replace) hooks_.replace("/login", "");
}

void RegistrationPageController::showFirstInvalidFieldAfterFrame() {
  startAccountAction(afterFrame(hooks_, shown_,
                                [this] {
                                  const std::optional<std::string> first = firstInvalidField();
                                  if (first && show_field_) show_field_(*first);
                                }),
                     "Showing the first invalid field");
}

Task<void> RegistrationPageController::afterFrame(AccountScreenHooks hooks, std::shared_ptr<bool> shown,
                                                  std::function<void()> step) {
  if (hooks.waitForEndOfFrame) co_await hooks.waitForEndOfFrame();
  if (*shown) step();
}

void RegistrationPageController::onAuthState(const AuthState& state) {
  loading_ = std::holds_alternative<AuthLoading>(state);
  if (const auto* error = std::get_if<AuthError>(&state)) {
    field_errors_ = error->fieldErrors;
    if (error->fieldErrors.empty()) {
      general_error_ = error->message;
    } else {
      general_error_.reset();
    }
    notifyListeners();
    showFirstInvalidFieldAfterFrame();
    if (hooks_.showSnackBar) hooks_.showSnackBar(error->message, AppSnackBarSeverity::error);
    return;
  }
  notifyListeners();
  if (const auto* pending = std::get_if<AuthEmailVerificationPending>(&state)) {
    // Navigation comes last: it ends this screen.
    const AccountScreenHooks hooks = hooks_;
    const AuthEmailVerificationPending shown = *pending;
    if (hooks.showSnackBar) hooks.showSnackBar(shown.message, AppSnackBarSeverity::success);
    if (hooks.closeThenReplace) hooks.closeThenReplace("/verify-email", shown.email);
  }
}

}  // namespace qv
