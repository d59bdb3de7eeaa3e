#include "quillvane/app/account_routes.h"

#include <any>

#include "base/http/http_client.h"
#include "quillvane/app/account_reachout_prompt.h"
#include "quillvane/app/placeholder_page.h"
#include "quillvane/utils/unhandled_error.h"
#include "quillvane/bloc/api_bloc.h"
#include "quillvane/bloc/di_account_session.h"
#include "quillvane/bloc/user_bloc.h"
#include "quillvane/config/app_config.h"
#include "quillvane/screens/about/about_page.h"
#include "quillvane/di/di.h"
#include "quillvane/screens/account/edit_profile_page.h"
#include "quillvane/screens/account/email_verification_page.h"
#include "quillvane/screens/account/forgot_password_page.h"
#include "quillvane/screens/account/login_page.h"
#include "quillvane/screens/account/profile_page.h"
#include "quillvane/screens/account/registration_page.h"
#include "quillvane/services/navigation/navigation_service.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/reachout/reachout_service.h"
#include "quillvane/services/update/app_version.h"
#include "quillvane/services/update/quillvane_upgrader.h"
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

// The snack-bar host of a page, looking into the wrappers around it.
bool showOnPage(Gtk::Widget& page, const std::string& message, AppSnackBarSeverity severity) {
  for (Gtk::Widget* at = &page; at != nullptr;) {
    if (showAppSnackBar(*at, message, severity)) return true;
    auto* bin = dynamic_cast<Gtk::Bin*>(at);
    at = bin ? bin->get_child() : nullptr;
  }
  return false;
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
  hooks.closeThenReplace = [shown](const std::string& route, const std::string& argument) {
    later(shown, [route, argument](NavigationService& navigation) {
      navigation.navigateBack();
      navigation.replaceWith(route, std::any(argument));
    });
  };
  hooks.showSnackBar = [](const std::string& message, AppSnackBarSeverity severity) {
    showNoticeOnFollowingPage([] { return Di::find<NavigationService>(); }, message, severity);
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

std::unique_ptr<Gtk::Widget> buildRegistration(const std::any&, const Shown& shown, std::function<bool()>&) {
  auto bloc = Di::find<ApiBloc>();
  if (!bloc) return nullptr;
  auto controller = std::make_unique<RegistrationPageController>(std::move(bloc), hooksFor(shown));
  return std::make_unique<RegistrationPage>(std::move(controller));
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

// The subject must be the personal information the profile screen passes.
std::unique_ptr<Gtk::Widget> buildEditProfile(const std::any& arguments, const Shown& shown, std::function<bool()>&) {
  const auto& subject = std::any_cast<const schema::UserPersonalInformationEntity&>(arguments);
  auto userBloc = Di::find<UserBloc>();
  if (!userBloc) return nullptr;
  auto controller = std::make_unique<EditProfilePageController>(std::move(userBloc), subject, [shown] {
    later(shown, [](NavigationService& navigation) { navigation.navigateBack(); });
  });
  return std::make_unique<EditProfilePage>(std::move(controller));
}

std::unique_ptr<Gtk::Widget> buildAbout(const std::function<Task<void>(std::string url)>& openUrl) {
  std::shared_ptr<const AppConfig> config = Di::find<AppConfig>();
  if (!config) return nullptr;
  AboutPage::Content content;
  content.website = config->website();
  content.infoMail = config->infoMail();
  content.supportMail = config->supportMail();
  content.releaseNotes = config->releaseNotes();
  content.openUrl = openUrl;
  if (std::shared_ptr<ReachoutService> service = sessionReachoutService()) {
    ReachoutCampaignAboutSectionController::Collaborators feedback;
    feedback.service = std::move(service);
    feedback.preferences = Di::find<PreferenceStore>();
    feedback.apiBloc = Di::find<ApiBloc>();
    feedback.openUrl = campaignOpener(openUrl);
    content.feedback = std::make_unique<ReachoutCampaignAboutSectionController>(std::move(feedback));
  }
  if (!config->appcastUrl().empty()) {
    content.updateChecker = std::make_shared<update::QuillvaneUpgrader>(
        std::make_shared<HttpClient>(), update::AppcastConfiguration(config->appcastUrl()), update::getAppVersion(),
        openUrl);
  }
  return std::make_unique<AboutPage>(std::move(content));
}

}  // namespace

void addAccountRoutes(RouteTable& table, const EscapeWrapper& wrap, std::function<Task<void>(std::string url)> openUrl) {
  table.named["/about"] = guarded("About", wrap,
                                  [openUrl](const std::any&, const Shown&, std::function<bool()>&) {
                                    return buildAbout(openUrl);
                                  });
  table.named["/login"] = guarded("Sign in", wrap, buildLogin);
  table.named["/forgot-password"] = guarded("Forgot password", wrap, buildForgotPassword);
  table.named["/register"] = guarded("Registration", wrap, buildRegistration);
  table.named["/user"] = guarded("Profile", wrap, buildProfile);
}

void showNoticeOnFollowingPage(std::function<std::shared_ptr<NavigationService>()> navigation, std::string message,
                               AppSnackBarSeverity severity) {
  // Below the idle priority that `later` navigates at.
  Glib::signal_idle().connect_once(
      [navigation = std::move(navigation), message = std::move(message), severity] {
        std::shared_ptr<NavigationService> service = navigation ? navigation() : nullptr;
        auto* navigator = service ? dynamic_cast<AppNavigator*>(service->navigator()) : nullptr;
        Gtk::Widget* page = navigator ? navigator->currentPage() : nullptr;
        if (page != nullptr) showOnPage(*page, message, severity);
      },
      Glib::PRIORITY_DEFAULT_IDLE + 10);
}

std::optional<RoutePageBuilder> accountGeneratedRoute(const std::string& name, const EscapeWrapper& wrap) {
  if (name == "/verify-email") return guarded("E-mail verification", wrap, buildVerification);
  if (name == "/user/edit") return guarded("Edit profile", wrap, buildEditProfile);
  return std::nullopt;
}

}  // namespace qv
