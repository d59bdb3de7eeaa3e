#include "quillvane/app/account_routes.h"

#include <any>

#include "quillvane/app/placeholder_page.h"
#include "quillvane/app/unhandled_error.h"
#include "quillvane/bloc/api_bloc.h"
#include "quillvane/bloc/di_account_session.h"
#include "quillvane/bloc/user_bloc.h"
#include "quillvane/di/di.h"
#include "quillvane/screens/account/email_verification_page.h"
#include "quillvane/screens/account/forgot_password_page.h"
#include "quillvane/screens/account/login_page.h"
#include "quillvane/screens/account/profile_page.h"
#include "quillvane/services/navigation/navigation_service.h"
#include "quillvane/widgets/snack_bar/app_snack_bar.h"

namespace qv {

namespace {

using Shown = std::shared_ptr<Gtk::Widget*>;

std::string textArgument(const std::any& arguments) {
  if (const auto* text = std::any_cast<std::string>(&arguments)) return *text;
  if (const auto* text = std::any_cast<const char*>(&arguments)) return *text;
  return "";
}

// The screen is the navigator's top page.
bool isTop(const Shown& shown) {
  auto navigation = Di::find<NavigationService>();
  if (!navigation || *shown == nullptr) return false;
  auto* navigator = dynamic_cast<AppNavigator*>(navigation->navigator());
  return navigator != nullptr && navigator->currentPage() == *shown;
}

// Runs after the handler that asked, so a screen never ends inside its own
// listener; nothing runs once the screen is gone.
void later(const Shown& shown, std::function<void(NavigationService&)> step) {
  Glib::signal_idle().connect_once([shown, step = std::move(step)] {
    auto navigation = Di::find<NavigationService>();
    if (*shown == nullptr || !navigation || !isTop(shown)) return;
    try {
      step(*navigation);
    } catch (...) {
      reportUnhandledError("Navigating from an account screen", std::current_exception());
    }
  });
}

AccountScreenHooks hooksFor(const Shown& shown) {
  AccountScreenHooks hooks;
  hooks.closeScreen = [shown] { later(shown, [](NavigationService& navigation) { navigation.navigateBack(); }); };
  hooks.push = [shown](const std::string& route) {
    later(shown, [route](NavigationService& navigation) {
      Task<std::any> pushed = navigation.navigateTo(route);
      static_cast<void>(pushed);
    });
  };
  hooks.replace = [shown](const std::string& route, const std::string& argument) {
    later(shown, [route, argument](NavigationService& navigation) { navigation.replaceWith(route, std::any(argument)); });
  };
  hooks.showSnackBar = [shown](const std::string& message, AppSnackBarSeverity severity) {
    if (*shown != nullptr) showAppSnackBar(**shown, message, severity);
  };
  hooks.waitForEndOfFrame = [] {
    static DiAccountSession session;
    return session.waitForEndOfFrame();
  };
  return hooks;
}

template <class Build>
RoutePageBuilder guarded(const char* screen, const EscapeWrapper& wrap, Build build) {
  return [screen, wrap, build](const std::any& arguments) -> std::unique_ptr<Gtk::Widget> {
    auto shown = std::make_shared<Gtk::Widget*>(nullptr);
    std::function<bool()> refuseBack;
    std::unique_ptr<Gtk::Widget> page;
    try {
      page = build(arguments, shown, refuseBack);
      // A session without the screen's holders.
      if (!page) page = std::make_unique<PlaceholderPage>(screen);
    } catch (...) {
      reportUnhandledError(std::string("Opening ") + screen, std::current_exception());
      page = std::make_unique<PlaceholderPage>(screen);
    }
    return wrap(std::move(page), std::move(refuseBack), shown);
  };
}

std::unique_ptr<Gtk::Widget> buildLogin(const std::any&, const Shown& shown, std::function<bool()>& refuseBack) {
  auto bloc = Di::find<ApiBloc>();
  if (!bloc) return nullptr;
  auto controller = std::make_unique<LoginPageController>(std::move(bloc), hooksFor(shown));
  auto page = std::make_unique<LoginPage>(std::move(controller));
  LoginPage* login = page.get();
  refuseBack = [login] { return login->refuseBackRequest(); };
  return page;
}

std::unique_ptr<Gtk::Widget> buildForgotPassword(const std::any&, const Shown& shown, std::function<bool()>&) {
  auto bloc = Di::find<ApiBloc>();
  if (!bloc) return nullptr;
  auto controller = std::make_unique<ForgotPasswordPageController>(std::move(bloc), hooksFor(shown));
  return std::make_unique<ForgotPasswordPage>(std::move(controller));
}

std::unique_ptr<Gtk::Widget> buildVerification(const std::any& arguments, const Shown& shown,
                                               std::function<bool()>&) {
  auto bloc = Di::find<ApiBloc>();
  if (!bloc) return nullptr;
  EmailVerificationPageController::Options options;
  options.isPageCurrent = [shown] { return isTop(shown); };
  auto controller = std::make_unique<EmailVerificationPageController>(
      std::move(bloc), textArgument(arguments), hooksFor(shown), std::move(options));
  return std::make_unique<EmailVerificationPage>(std::move(controller));
}

std::unique_ptr<Gtk::Widget> buildProfile(const std::any&, const Shown& shown, std::function<bool()>&) {
  ProfilePageController::Hooks hooks;
  hooks.push = [shown](const std::string& route, std::any argument) {
    later(shown, [route, argument](NavigationService& navigation) {
      Task<std::any> pushed = navigation.navigateTo(route, argument);
      static_cast<void>(pushed);
    });
  };
  hooks.replace = [shown](const std::string& route) {
    later(shown, [route](NavigationService& navigation) { navigation.replaceWith(route); });
  };
  auto userBloc = Di::find<UserBloc>();
  if (!userBloc) return nullptr;
  auto handle = std::make_shared<ProfilePage*>(nullptr);
  auto controller = std::make_unique<ProfilePageController>(std::move(userBloc),
                                                            withSignOutDialog(std::move(hooks), handle));
  auto page = std::make_unique<ProfilePage>(std::move(controller));
  page->bindHandle(handle);
  return page;
}

}  // namespace

void addAccountRoutes(RouteTable& table, const EscapeWrapper& wrap) {
  table.named["/login"] = guarded("Sign in", wrap, buildLogin);
  table.named["/forgot-password"] = guarded("Forgot password", wrap, buildForgotPassword);
  table.named["/user"] = guarded("Profile", wrap, buildProfile);
}

std::optional<RoutePageBuilder> accountGeneratedRoute(const std::string& name, const EscapeWrapper& wrap) {
  if (name == "/verify-email") return guarded("E-mail verification", wrap, buildVerification);
  return std::nullopt;
}

}  // namespace qv
