// A notice given by a screen that is about to be replaced reaches the page
// that takes its place, not the page that goes away with it.
#include "quillvane/app/account_routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quillvane/services/navigation/navigation_service.h"
#include "quillvane/widgets/base_scaffold.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv {
namespace {

using testing::initGtkForTests;
using testing::pumpEvents;
using testing::TestWindow;

// A page frame inside a wrapper, as the route table gives every screen.
struct WrappedPage : Gtk::EventBox {
  explicit WrappedPage(const std::string& title, BaseScaffold** shown) : scaffold(title, {}, {}) {
    add(scaffold);
    *shown = &scaffold;
  }
  BaseScaffold scaffold;
};

class AccountNoticeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { initGtkForTests(); }
  void SetUp() override {
    RouteTable routes;
    for (const char* name : {"/login", "/verify-email"}) {
      BaseScaffold** slot = std::string(name) == "/login" ? &login_ : &verification_;
      routes.named[name] = [name, slot](const std::any&) -> std::unique_ptr<Gtk::Widget> {
        return std::make_unique<WrappedPage>(name, slot);
      };
    }
    navigator_ = std::make_unique<AppNavigator>(std::move(routes), "/login", nullptr, *service_);
    window_.add(*navigator_);
    window_.showAndWait();
  }
  void TearDown() override {
    window_.remove();
    navigator_.reset();
  }

  std::function<std::shared_ptr<NavigationService>()> finder() {
    return [service = service_] { return service; };
  }

  std::shared_ptr<NavigationService> service_ = std::make_shared<NavigationService>();
  BaseScaffold* login_ = nullptr;
  BaseScaffold* verification_ = nullptr;
  TestWindow window_;
  std::unique_ptr<AppNavigator> navigator_;
};

TEST_F(AccountNoticeTest, ANoticeGivenJustBeforeAReplaceShowsOnTheFollowingPage) {
  constexpr char kMessage[] = "Please verify your email address before logging in.";
  // The screen's order: the notice first, then the navigation it asks for
  // after its own handler.
  showNoticeOnFollowingPage(finder(), kMessage, AppSnackBarSeverity::warning);
  Glib::signal_idle().connect_once([this] { service_->replaceWith("/verify-email"); });
  ASSERT_TRUE(testing::runUntil([this] { return verification_ != nullptr && navigator_->depth() == 1; }));
  pumpEvents();

  SnackBarQueue& queue = verification_->snackBarHost().queue();
  ASSERT_TRUE(queue.current().has_value()) << "the notice was lost with the replaced page";
  EXPECT_EQ(queue.current()->message, kMessage);
  EXPECT_EQ(queue.current()->severity, AppSnackBarSeverity::warning);
}

TEST_F(AccountNoticeTest, WithoutNavigationTheNoticeStaysOnTheScreenThatGaveIt) {
  showNoticeOnFollowingPage(finder(), "Saved", AppSnackBarSeverity::success);
  pumpEvents();
  ASSERT_TRUE(login_->snackBarHost().queue().current().has_value());
  EXPECT_EQ(login_->snackBarHost().queue().current()->message, "Saved");
}

TEST_F(AccountNoticeTest, NothingIsShownWhileNoNavigatorIsMounted) {
  auto detached = std::make_shared<NavigationService>();
  showNoticeOnFollowingPage([detached] { return detached; }, "Lost", AppSnackBarSeverity::info);
  showNoticeOnFollowingPage([] { return std::shared_ptr<NavigationService>(); }, "Lost", AppSnackBarSeverity::info);
  pumpEvents();
  EXPECT_FALSE(login_->snackBarHost().queue().current().has_value());
}

}  // namespace
}  // namespace qv
