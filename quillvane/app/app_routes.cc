#include "quillvane/app/app_routes.h"

#include <any>
#include <memory>
#include <utility>

#include "quillvane/app/account_routes.h"
#include "quillvane/app/my_app.h"
#include "quillvane/app/placeholder_page.h"
#include "quillvane/utils/unhandled_error.h"
#include "quillvane/config/app_config.h"
#include "quillvane/di/di.h"
#include "quillvane/screens/encryption_settings/encryption_settings_view.h"
#include "quillvane/screens/integrations/integrations_page.h"
#include "quillvane/screens/synchronization/synchronization_view.h"
#include "quillvane/screens/task_editor/task_editor_page.h"
#include "quillvane/screens/tracking_settings/full_screen_route.h"
#include "quillvane/screens/tracker/tracker_page.h"
#include "quillvane/widgets/focus/on_escape_run.h"

namespace qv {

namespace {

// Owns the page it wraps. A page that refuses a back request keeps Escape
// to itself; `shownAs`, when given, points at this wrapper while it lives.
class EscapeBackPage : public OnEscapeRun {
 public:
  EscapeBackPage(std::unique_ptr<Gtk::Widget> page, std::function<void()> navigateBack,
                 std::function<bool()> refuseBack = {}, std::shared_ptr<Gtk::Widget*> shownAs = nullptr)
      : OnEscapeRun([navigateBack = std::move(navigateBack), refuseBack = std::move(refuseBack)] {
          try {
            if (!refuseBack || !refuseBack()) navigateBack();
          } catch (...) {
            reportUnhandledError("Going back", std::current_exception());
          }
          return true;
        }),
        page_(std::move(page)),
        shown_as_(std::move(shownAs)) {
    add(*page_);
    page_->show();
    if (shown_as_) *shown_as_ = this;
  }
  ~EscapeBackPage() override {
    if (shown_as_) *shown_as_ = nullptr;
    remove();
  }

 private:
  std::unique_ptr<Gtk::Widget> page_;
  std::shared_ptr<Gtk::Widget*> shown_as_;
};

RoutePageBuilder placeholder(std::string screen, std::function<void()> navigateBack, bool leavesOnEscape) {
  return [screen = std::move(screen), navigateBack = std::move(navigateBack),
          leavesOnEscape](const std::any&) -> std::unique_ptr<Gtk::Widget> {
    auto page = std::make_unique<PlaceholderPage>(screen);
    if (!leavesOnEscape) return page;
    return std::make_unique<EscapeBackPage>(std::move(page), navigateBack);
  };
}

// The root the page is shown in, for the theme mode it owns.
MyApp* rootOf(Gtk::Widget* page) {
  for (Gtk::Widget* widget = page; widget != nullptr; widget = widget->get_parent()) {
    if (auto* root = dynamic_cast<MyApp*>(widget)) return root;
  }
  return nullptr;
}

std::string webAddressOf(const std::shared_ptr<AppConfig>& config) {
  if (!config) return "";
  std::string address = config->website();
  for (std::string_view scheme : {"https://", "http://"}) {
    if (address.starts_with(scheme)) return address.substr(scheme.size());
  }
  return address;
}

// The tracker over the session's services; a session that lacks them gets
// the placeholder, so the frame still opens.
RoutePageBuilder trackerPage(std::function<Task<void>(std::string url)> openUrl) {
  return [openUrl](const std::any&) -> std::unique_ptr<Gtk::Widget> {
    try {
      auto shown_in = std::make_shared<Gtk::Widget*>(nullptr);
      TrackerPage::Options options;
      options.themeMode = [shown_in] {
        MyApp* root = rootOf(*shown_in);
        return root ? root->themeMode() : ThemeMode::system;
      };
      options.onThemeModeChanged = [shown_in](ThemeMode mode) {
        if (MyApp* root = rootOf(*shown_in)) root->updateThemeMode(mode);
      };
      options.webAddress = webAddressOf(Di::find<AppConfig>());
      options.preferences = [] { return Di::find<PreferenceStore>(); };
      options.openUrl = [openUrl](std::string url) -> Task<bool> {
        if (!openUrl) co_return false;
        co_await openUrl(std::move(url));
        co_return true;
      };
      auto page = std::make_unique<TrackerPage>(TrackerServices::fromContainer(), std::move(options));
      *shown_in = page.get();
      return page;
    } catch (...) {
      reportUnhandledError("Opening the tracker", std::current_exception());
      return std::make_unique<PlaceholderPage>("Tracker");
    }
  };
}

// The task editor over the session's services, leaving on Escape; a session
// that lacks them gets the placeholder.
RoutePageBuilder taskEditorPage(std::function<void()> navigateBack) {
  return [navigateBack](const std::any& arguments) -> std::unique_ptr<Gtk::Widget> {
    std::unique_ptr<Gtk::Widget> page;
    try {
      page = std::make_unique<TaskEditorPage>(arguments, [] { return TaskEditorServices::fromContainer(); });
    } catch (...) {
      reportUnhandledError("Opening the task editor", std::current_exception());
      page = std::make_unique<PlaceholderPage>("Task editor");
    }
    return std::make_unique<EscapeBackPage>(std::move(page), navigateBack);
  };
}

// The sync screen over the session's services, leaving on Escape; a session
// that lacks them gets the placeholder.
RoutePageBuilder synchronizationPage(std::function<void()> navigateBack) {
  return [navigateBack](const std::any&) -> std::unique_ptr<Gtk::Widget> {
    std::unique_ptr<Gtk::Widget> page;
    try {
      synchronization::SynchronizationViewServices services = synchronization::SynchronizationViewServices::fromContainer();
      page = std::make_unique<synchronization::SynchronizationPage>(
          true, [services = std::move(services)] { return services; });
    } catch (...) {
      reportUnhandledError("Opening the sync screen", std::current_exception());
      page = std::make_unique<PlaceholderPage>("Synchronization");
    }
    return std::make_unique<EscapeBackPage>(std::move(page), navigateBack);
  };
}

// The data access page over the session's key, sync and access services,
// leaving on Escape; a session that lacks them gets the placeholder.
RoutePageBuilder encryptionSettingsPage(std::function<void()> navigateBack,
                                        std::function<Task<void>(std::string url)> openUrl) {
  return [navigateBack, openUrl](const std::any&) -> std::unique_ptr<Gtk::Widget> {
    std::unique_ptr<Gtk::Widget> page;
    try {
      encryption_settings::EncryptionSettingsViewOptions options;
      std::shared_ptr<AppConfig> config = Di::find<AppConfig>();
      options.guide.guideUrl = (config ? config->website() : std::string()) + encryption_settings::kKeyRotationGuidePath;
      options.guide.openUrl = [openUrl](std::string url) -> Task<bool> {
        if (!openUrl) co_return false;
        co_await openUrl(std::move(url));
        co_return true;
      };
      page = std::make_unique<encryption_settings::EncryptionSettingsPage>(
          encryption_settings::EncryptionSettingsServices::fromContainer(), std::move(options));
    } catch (...) {
      reportUnhandledError("Opening the data access page", std::current_exception());
      page = std::make_unique<PlaceholderPage>("Encryption settings");
    }
    return std::make_unique<EscapeBackPage>(std::move(page), navigateBack);
  };
}

// The integrations page over the session's Jira and Multica services,
// leaving on Escape; a page that cannot be built gets the placeholder.
RoutePageBuilder integrationsPage(std::function<void()> navigateBack) {
  return [navigateBack](const std::any&) -> std::unique_ptr<Gtk::Widget> {
    std::unique_ptr<Gtk::Widget> page;
    try {
      page = std::make_unique<IntegrationsPage>();
    } catch (...) {
      reportUnhandledError("Opening the integrations page", std::current_exception());
      page = std::make_unique<PlaceholderPage>("Integrations");
    }
    return std::make_unique<EscapeBackPage>(std::move(page), navigateBack);
  };
}

}  // namespace

const std::vector<AppRouteName>& appRouteNames() {
  static const std::vector<AppRouteName> names = {
      {"/", "Tracker"},
      {"/taskEditor", "Task editor"},
      {"/about", "About"},
      {"/synchronization", "Synchronization"},
      {"/encryption-settings", "Encryption settings"},
      {"/user", "Profile"},
      {"/register", "Registration"},
      {"/login", "Sign in"},
      {"/forgot-password", "Forgot password"},
      {"/integrations", "Integrations"},
  };
  return names;
}

RouteTable makeAppRoutes(std::function<void()> navigateBack, PageWrapper wrapTracker,
                         std::function<Task<void>(std::string url)> openUrl) {
  RouteTable table;
  for (const AppRouteName& name : appRouteNames()) {
    const bool leavesOnEscape = std::string_view(name.route) != "/";
    table.named.emplace(name.route, placeholder(name.screen, navigateBack, leavesOnEscape));
  }
  table.named["/"] = trackerPage(openUrl);
  table.named["/taskEditor"] = taskEditorPage(navigateBack);
  table.named["/synchronization"] = synchronizationPage(navigateBack);
  table.named["/integrations"] = integrationsPage(navigateBack);
  table.named["/encryption-settings"] = encryptionSettingsPage(navigateBack, openUrl);
  const EscapeWrapper wrapAccount = [navigateBack](std::unique_ptr<Gtk::Widget> page, std::function<bool()> refuseBack,
                                                   std::shared_ptr<Gtk::Widget*> shownAs) -> std::unique_ptr<Gtk::Widget> {
    return std::make_unique<EscapeBackPage>(std::move(page), navigateBack, std::move(refuseBack), std::move(shownAs));
  };
  addAccountRoutes(table, wrapAccount, std::move(openUrl));
  if (wrapTracker) {
    table.named["/"] = [tracker = table.named.at("/"), wrapTracker](const std::any& arguments) {
      return wrapTracker(tracker(arguments));
    };
  }
  table.generate = [wrapAccount, navigateBack](const std::string& name) -> std::optional<RoutePageBuilder> {
    if (auto account = accountGeneratedRoute(name, wrapAccount)) return account;
    if (name == kFullScreenPageRoute) {
      return [navigateBack](const std::any& arguments) -> std::unique_ptr<Gtk::Widget> {
        const auto* builder = std::any_cast<FullScreenPageBuilder>(&arguments);
        if (builder == nullptr || !*builder) return std::make_unique<PlaceholderPage>("Page");
        return std::make_unique<EscapeBackPage>((*builder)(), navigateBack);
      };
    }
    return std::nullopt;
  };
  return table;
}

}  // namespace qv
